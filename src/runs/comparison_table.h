// The comparison of conditions as a table for the console, as zevu-lab-verify -compare prints
// it: the runs used and left out, each condition's mean with its interval, the tasks each
// condition scored in how many of its runs (marking those scored in some runs but not all),
// and each pair's discordant counts, difference and p-value in words. Figures are rounded for
// reading; the JSON form of the same comparison keeps them whole.
//
// A pure function of its argument; texts from the receipts are printed with their control
// bytes escaped.
#pragma once

#include <string>

#include "runs/comparison.h"

namespace zevu {

std::string comparisonTable(const Comparison& comparison);

}  // namespace zevu
