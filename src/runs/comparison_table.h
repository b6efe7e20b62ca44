// The comparison of conditions as a table for the console, as zevu-lab-verify -compare prints
// it: the runs used and left out, each condition's mean with its interval, the tasks each
// condition scored in how many of its runs (marking those scored in some runs but not all),
// and each pair in words, run by run, with its discordant tasks as a description. Figures are
// rounded for reading; the JSON form of the same comparison keeps them whole.
//
// A pure function of its argument; texts from the receipts are printed with their control
// bytes escaped.
#pragma once

#include <cstdint>
#include <string>

#include "runs/comparison.h"

namespace zevu {

std::string comparisonTable(const Comparison& comparison);

// What a pair says, as the page says it too: "In the 6 runs where both ran, A scored 1.3 points
// more per run than B (95 % CI 0.1 to 2.6); p = 0.13, 0.38 after Holm over 3 pairs: ...";
// pairsWithP is the number of the comparison's pairs that have a p.
std::string pairSentence(const PairComparison& pair, std::int64_t pairsWithP);

// Why runs this few cannot tell any pair apart, as the page says it too: "with 3 runs no pair
// can be told apart: the smallest possible p is 0.25" and, over several pairs, " after Holm
// over 6 pairs"; smallestP is 2/2ⁿ times pairs, at most 1.
std::string noPairToldApart(std::int64_t runs, double smallestP, std::int64_t pairs);

}  // namespace zevu
