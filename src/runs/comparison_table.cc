/*
 * Renders a Comparison as console text. It starts with a header naming the used and left-out runs.
 * When there are conditions it goes on with a table of each condition's mean and interval, any
 * tampering and failure notes, a cost table and a grid of task tallies, and when there are pairs
 * it adds a sentence for each pair with its task, both-completed and cost lines. Every receipt
 * text printed here (keys, labels, run IDs, reasons, task names) passes through escapeControlBytes
 * first. The name and interval column widths are worked out once from the escaped texts, and the
 * cost table reuses the name width so its rows line up with the first table.
 */
#include "runs/comparison_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"
#include "runs/scoring.h"

namespace zevu {
namespace {

// Rounds with printf's own rules and is used for the two-decimal means and condition intervals;
// figures that must tie-break away from zero go through rounded instead.
std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// value rounded to digits after the point, with a tie on its exact binary value rounded away
// from zero, as the page's numbers are, so that the two say the same; "-0.0" is "0.0".
std::string rounded(double value, int digits) {
  // Enough fraction digits to hold the exact expansion of every double from 2^-66 up.
  char buf[160];
  // Prints the magnitude with 120 fraction digits, so the digit after the kept ones comes from the
  // exact binary value and has not already been rounded; the sign is added back at the end.
  auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed, 120);
  std::string exact(buf, end.ptr);
  const std::size_t point = exact.find('.');
  std::string kept =
      exact.substr(0, point) + exact.substr(point + 1, static_cast<std::size_t>(digits));
  // Only the first dropped digit decides, and 5 or more rounds up. For 0.125 to 2 digits, kept is
  // "012" and the next digit is '5', so it becomes "013" and reads 0.13.
  if (exact[point + 1 + static_cast<std::size_t>(digits)] >= '5') {
    // Carries through trailing 9s, and when every kept digit was 9 a leading 1 is added. For 9.96
    // to 1 digit this goes "99", then "00", then "100", which reads 10.0.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[i - 1];
    }
  }
  // Checked after rounding, so -0.04 to 1 digit gives "00" and prints 0.0 without a minus.
  const bool zero = kept.find_first_not_of('0') == std::string::npos;
  // kept holds the integer digits followed by exactly `digits` fraction digits, so the point goes
  // that many places from the end; with digits 0 no point is inserted.
  if (digits > 0) kept.insert(kept.size() - static_cast<std::size_t>(digits), ".");
  return (value < 0 && !zero ? "-" : "") + kept;
}

// A p-value to two significant digits, trailing zeros dropped, or "< 0.0001".
std::string pFigure(double p) {
  if (p < 0.0001) return "< 0.0001";
  if (p >= 1) return "1";
  // This first pass at 12 places only locates the first nonzero digit; its distance from the
  // point, plus one, is the number of places that keeps two significant digits. For 0.001953125
  // the first nonzero digit is the third after the point, so the value is rounded to 4 places as
  // 0.0020.
  std::string text = rounded(p, 12);
  const std::size_t first = text.find_first_not_of("0.");
  text = rounded(p, static_cast<int>(first - text.find('.')) + 1);
  // Trailing zeros go first and then a bare point, so 0.0020 reads 0.002 and 0.50 reads 0.5.
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// A text longer than width is kept whole, so a column can overflow but is never truncated.
std::string padRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Same as padRight but right-aligned; used for counts, means and task cells.
std::string padLeft(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// Only exactly 1 takes the singular; 0 and 2 both take the plural.
std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ", cut at 0" (or "at 0 and 11") for the scale's ends an interval was moved in to; nothing when
// none was.
std::string cutWords(const std::vector<double>& cutAt) {
  std::string out;
  for (std::size_t i = 0; i < cutAt.size(); ++i) {
    // Each cut point is printed as a whole number, the first after ", cut at " and each further
    // one after " and ".
    out += (i == 0 ? ", cut at " : " and ") + rounded(cutAt[i], 0);
  }
  return out;
}

// A cost's mean and interval as "<mean> (<low> to <high>)", in units scaled by scale and
// rounded to digits; "none" without a mean.
std::string costFigure(const CostEstimate& cost, double scale, int digits) {
  // Without a mean the interval is not looked at.
  if (!cost.Mean) return "none";
  // A scale of 1000 turns milliseconds into seconds. 61250 ms at one digit is 61.25, an exact
  // binary tie, so it reads 61.3.
  std::string out = rounded(*cost.Mean / scale, digits);
  if (cost.CI95) {
    out += " (" + rounded(cost.CI95->low / scale, digits) + " to " +
           rounded(cost.CI95->high / scale, digits) + cutWords(cost.CI95CutAt) + ")";
  }
  return out;
}

// A condition's interval: "<low> to <high>" (with what was cut), "all 3 runs scored 7" when its
// runs all scored the same, or "none from one run".
std::string meanInterval(const ConditionComparison& c) {
  if (!c.CI95) return "none from one run";
  // An interval of zero width means every run scored alike, so the mean is printed as a whole
  // number, with "both runs" for exactly two.
  if (c.CI95->low == c.CI95->high) {
    return (c.Runs == 2 ? std::string("both runs") : "all " + std::to_string(c.Runs) + " runs") +
           " scored " + rounded(c.MeanPoints, 0);
  }
  // Otherwise the ends get two decimals, like the mean column, followed by any cut points.
  return fixed(c.CI95->low, 2) + " to " + fixed(c.CI95->high, 2) + cutWords(c.CI95CutAt);
}

// Whether a pair's interval is the whole scale: too few runs to bound its difference.
bool wholeScale(const Interval& ci) {
  // True only when the interval reaches both -kMaxTotalPoints and +kMaxTotalPoints; pairSentence
  // then words it as unbounded instead of printing the ends.
  return ci.low <= -static_cast<double>(kMaxTotalPoints) &&
         ci.high >= static_cast<double>(kMaxTotalPoints);
}

// A tally as "scored/runs", marked "*" when its completed arms scored the task in some runs
// but not all, and "!" when only a runner error made them differ: a failure, not a task that
// comes and goes.
std::string tallyCell(const TaskTally& tally) {
  // These counts leave the failed arms out, and "*" is chosen when the completed arms disagree
  // among themselves. For the tally {1, 2, 1, 0} the completed arms give 1 of 1, so it is not "*",
  // but 1 of 2 overall differs, so it reads 1/2!.
  const std::int64_t completedScored = tally.Scored - tally.FailedScored;
  const std::int64_t completedRuns = tally.Runs - tally.Failed;
  const bool unstable = completedScored > 0 && completedScored < completedRuns;
  const bool failed = !unstable && tally.Scored > 0 && tally.Scored < tally.Runs;
  // The third character is a mark or a space, so every cell has the same width; the grid strips
  // the spaces left at line ends.
  return std::to_string(tally.Scored) + "/" + std::to_string(tally.Runs) +
         (unstable ? "*"
          : failed ? "!"
                   : " ");
}

// "B: 1 runner error, 1 cancelled", or nothing when every arm of the condition completed.
std::string failuresOf(const ConditionComparison& c) {
  // Parts come in a fixed order (runner errors, environment failures, cancels) and zero counts are
  // skipped.
  std::vector<std::string> parts;
  if (c.NotCompleted.RunnerError)
    parts.push_back(plural(c.NotCompleted.RunnerError, "runner error", "runner errors"));
  if (c.NotCompleted.EnvironmentFailure) {
    parts.push_back(
        plural(c.NotCompleted.EnvironmentFailure, "environment failure", "environment failures"));
  }
  if (c.NotCompleted.Cancelled)
    parts.push_back(std::to_string(c.NotCompleted.Cancelled) + " cancelled");
  if (parts.empty()) return "";
  std::string out = escapeControlBytes(c.Key) + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

}  // namespace

std::string noPairToldApart(std::int64_t runs, double smallestP, std::int64_t pairs) {
  return "with " + plural(runs, "run", "runs") +
         " no pair can be told apart: the smallest possible p is " + pFigure(smallestP) +
         (pairs > 1 ? " after Holm over " + plural(pairs, "pair", "pairs") : "");
}

std::string comparisonTable(const Comparison& c) {
  std::string out = "Compared " + plural(static_cast<std::int64_t>(c.Runs.size()), "run", "runs");
  // Left-out runs are listed with their verdict and optional reason. The moreText note goes after
  // them, preceded by a space instead of a comma when no run was listed before it.
  if (c.Excluded.empty() && c.ExcludedMore == 0) {
    out += "; none left out.\n";
  } else {
    out += "; left out:";
    for (std::size_t i = 0; i < c.Excluded.size(); ++i) {
      out += (i == 0 ? " " : ", ") + escapeControlBytes(c.Excluded[i].RunID) + " (" +
             c.Excluded[i].Verdict +
             (c.Excluded[i].Reason ? ": " + escapeControlBytes(*c.Excluded[i].Reason) : "") + ")";
    }
    if (c.ExcludedMore > 0) out += (c.Excluded.empty() ? " " : ", ") + moreText(c.ExcludedMore);
    out += ".\n";
  }
  // Without conditions only the header is returned; an empty Comparison gives "Compared 0 runs;
  // none left out.\n".
  if (c.Conditions.empty()) return out;

  // The name column is as wide as the longest escaped "key  label" and never narrower than its
  // heading; the names are kept for the cost table.
  std::size_t nameWidth = std::string("Condition").size();
  std::vector<std::string> names;
  for (const auto& cond : c.Conditions) {
    names.push_back(escapeControlBytes(cond.Key) + "  " + escapeControlBytes(cond.Label));
    nameWidth = std::max(nameWidth, names.back().size());
  }
  std::vector<std::string> intervals;
  // The interval column is at least 18 wide and grows to the longest interval text, for example 22
  // for "0.00 to 2.10, cut at 0".
  std::size_t ciWidth = 18;
  for (const auto& cond : c.Conditions) {
    intervals.push_back(meanInterval(cond));
    ciWidth = std::max(ciWidth, intervals.back().size());
  }
  out += "\n" + padRight("Condition", nameWidth) + "  Runs  Mean points  " +
         padRight("95 % CI (t)", ciWidth) + "  Severe false supports\n";
  for (std::size_t i = 0; i < c.Conditions.size(); ++i) {
    const auto& cond = c.Conditions[i];
    // Runs and mean are right-aligned to the widths of their headings, 4 and 11.
    out += padRight(names[i], nameWidth) + "  " + padLeft(std::to_string(cond.Runs), 4) + "  " +
           padLeft(fixed(cond.MeanPoints, 2), 11) + "  " + padRight(intervals[i], ciWidth) + "  " +
           std::to_string(cond.SevereFalseSupports) + "\n";
  }

  // Said only when it happened, which it seldom does.
  std::string charged;
  // Each condition with tampered runs is named with its count, separated by commas.
  for (std::size_t i = 0; i < c.Conditions.size(); ++i) {
    const auto& cond = c.Conditions[i];
    if (cond.TamperedRuns == 0) continue;
    charged += (charged.empty() ? "" : ", ") + escapeControlBytes(cond.Key) + " in " +
               plural(cond.TamperedRuns, "run", "runs");
  }
  if (!charged.empty()) {
    out +=
        "Charged for tampering (the agent moved its arm folder or changed the run folder "
        "outside it; 0 points in that run): " +
        charged + ".\n";
  }
  std::vector<std::string> failures;
  for (const auto& cond : c.Conditions) {
    if (auto text = failuresOf(cond); !text.empty()) failures.push_back(text);
  }
  if (!failures.empty()) {
    out += "\nArms that did not complete (runner errors count with their score):\n";
    for (const auto& text : failures) out += "  " + text + "\n";
    // Completed-only means are printed for every condition that has a Completed figure, not only
    // for those listed above.
    for (const auto& cond : c.Conditions) {
      if (!cond.Completed) continue;
      out += "  " + escapeControlBytes(cond.Key) + " over its completed arms only: " +
             (cond.Completed->Runs ? fixed(cond.Completed->MeanPoints, 2) + " mean points from " +
                                         plural(cond.Completed->Runs, "arm", "arms")
                                   : std::string("no completed arm")) +
             "\n";
    }
  }

  out += "\nCost per arm: mean (95 % CI (t)); tokens over the arms whose agent reported them\n";
  out += padRight("Condition", nameWidth) + "  " + padRight("Tokens", 30) + "  Duration (s)\n";
  for (std::size_t i = 0; i < c.Conditions.size(); ++i) {
    const auto& cond = c.Conditions[i];
    // Tokens are shown whole with their arm count and padded to 30; durations are divided by 1000
    // into seconds with one digit.
    out += padRight(names[i], nameWidth) + "  " +
           padRight(costFigure(cond.Tokens, 1, 0) + ", " + plural(cond.Tokens.Runs, "arm", "arms"),
                    30) +
           "  " + costFigure(cond.DurationMS, 1000, 1) + "\n";
  }

  out +=
      "\nTasks scored: runs that scored the task / runs of the condition"
      " (* scored in some completed runs but not all; ! missed only in a runner error)\n";
  constexpr std::size_t kCell = 9;
  constexpr std::size_t kTaskColumn = 7;  // "T5 file"
  out += padRight("Task", kTaskColumn);
  for (const auto& cond : c.Conditions) out += padLeft(escapeControlBytes(cond.Key), kCell);
  out += "\n";
  // Task rows follow the first condition's task list, and each condition's tally is read at the
  // same position. Every condition must therefore list the same tasks in the same order, and at
  // least as many.
  const auto& tasks = c.Conditions.front().Tasks;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    out += padRight(escapeControlBytes(tasks[t].first), kTaskColumn);
    for (const auto& cond : c.Conditions) out += padLeft(tallyCell(cond.Tasks[t].second), kCell);
    while (out.back() == ' ') out.pop_back();
    out += "\n";
  }
  // The artifact's point, so that a column's shares add up to the condition's mean.
  out += padRight("T5 file", kTaskColumn);
  for (const auto& cond : c.Conditions) out += padLeft(tallyCell(cond.T5File), kCell);
  while (out.back() == ' ') out.pop_back();
  out += "\n";

  if (c.Pairs.empty()) return out;
  std::int64_t withP = 0;
  // Only pairs that have a p count toward Holm, and each sentence gets the same count, so the
  // header and the sentences agree.
  for (const auto& p : c.Pairs) withP += p.P ? 1 : 0;
  // Holm's adjustment over one pair changes nothing, and is not named.
  out +=
      "\nPairs of conditions, over the runs in which both ran (points per run; the 95 % CI is "
      "the sign-flip test's" +
      (withP > 1 ? "; p adjusted by Holm over " + plural(withP, "pair", "pairs") : std::string()) +
      ")\n";
  for (const auto& p : c.Pairs) {
    out += pairSentence(p, withP) + "\n";
    // A pair that never ran together gets only its sentence, without task, both-completed or cost
    // lines.
    if (p.Runs == 0) continue;
    const std::string x = escapeControlBytes(p.X);
    const std::string y = escapeControlBytes(p.Y);
    out += "  Tasks: " + x + " scored " + std::to_string(p.XOnly) + " that " + y + " missed, " + y +
           " scored " + std::to_string(p.YOnly) + " that " + x + " missed.\n";
    // The both-completed line appears only when that figure exists, and its interval, p and Holm p
    // are each optional.
    if (const auto& b = p.BothCompleted) {
      if (b->Runs == 0 || !b->MeanDifference) {
        out += "  In no run did both complete.\n";
      } else {
        out += "  Where both completed (" + plural(b->Runs, "run", "runs") + "): " + x + " minus " +
               y + " = " + rounded(*b->MeanDifference, 1) + " points per run" +
               (b->CI95 ? " (95 % CI " + rounded(b->CI95->low, 1) + " to " +
                              rounded(b->CI95->high, 1) + ")"
                        : std::string()) +
               (b->P ? "; p = " + pFigure(*b->P) : std::string()) +
               (b->PHolm ? ", " + pFigure(*b->PHolm) + " after Holm" : std::string()) + ".\n";
      }
    }
    out += "  Cost, " + x + " minus " + y + " per run: tokens " + costFigure(p.Tokens, 1, 0) +
           " over " + plural(p.Tokens.Runs, "run", "runs") + " where both reported them; seconds " +
           costFigure(p.DurationMS, 1000, 1) + ".\n";
  }
  return out;
}

std::string pairSentence(const PairComparison& p, std::int64_t pairsWithP) {
  const std::string x = escapeControlBytes(p.X);
  const std::string y = escapeControlBytes(p.Y);
  // Any missing figure, or fewer than two shared runs, gives the short refusal; every later step
  // relies on these optionals being set.
  if (p.Runs < 2 || !p.MeanDifference || !p.CI95 || !p.P || !p.PHolm) {
    return x + " vs " + y + ": needs at least two runs in which both ran.";
  }
  const double mean = *p.MeanDifference;
  // The size is rounded before it is compared with "0.0", so any mean under 0.05 in size reads as
  // "as many points", and 4/3 reads 1.3 more.
  const std::string size = rounded(std::fabs(mean), 1);
  std::string out = "In the " + std::to_string(p.Runs) + " runs where both ran, ";
  if (size == "0.0") {
    out += x + " scored as many points per run as " + y;
  } else {
    out +=
        x + " scored " + size + " points " + (mean > 0 ? "more" : "fewer") + " per run than " + y;
  }
  const std::string holm = pairsWithP > 1 ? ", " + pFigure(*p.PHolm) + " after Holm over " +
                                                plural(pairsWithP, "pair", "pairs")
                                          : "";
  const std::string ci = wholeScale(*p.CI95) ? "too few runs to bound the difference"
                                             : "95 % CI " + rounded(p.CI95->low, 1) + " to " +
                                                   rounded(p.CI95->high, 1);
  // A p under 0.0001 prints as "p < 0.0001", without "= ".
  out += " (" + ci + "); p " + (*p.P < 0.0001 ? "" : "= ") + pFigure(*p.P) + holm + ": ";
  // The verdict rests on the Holm-adjusted p, not on the plain one.
  if (*p.PHolm < 0.05) return out + "unlikely to be run-to-run noise alone.";
  out += "not distinguishable from run-to-run noise at this number of runs";
  // Computes the smallest Holm p these runs could reach: the pair count (at least 1) times the
  // sign-flip minimum, capped at 1. The tests expect 0.094 for 7 runs over 6 pairs.
  const double smallest = std::min(
      1.0, static_cast<double>(std::max<std::int64_t>(1, pairsWithP)) * smallestSignFlipP(p.Runs));
  // When even that minimum cannot pass 0.05, no detectable difference is named. Otherwise the
  // detectable difference is given if there is one, or, when there is spread but no figure, it is
  // said to lie beyond the scale. With no spread, nothing more is said.
  if (smallest >= 0.05) {
    out += "; " + noPairToldApart(p.Runs, smallest, pairsWithP);
  } else if (p.DetectableDifference) {
    out += "; differences under " + rounded(*p.DetectableDifference, 1) +
           " points would likely go unseen";
  } else if (p.SD && *p.SD > 0) {
    out +=
        "; the detectable difference is more than the scale: no difference would likely be "
        "seen with " +
        std::to_string(p.Runs) + " runs";
  }
  return out + ".";
}

}  // namespace zevu
