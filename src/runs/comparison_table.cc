#include "runs/comparison_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace zevu {
namespace {

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// A difference in points of 100, with its sign.
std::string signedPoints(double fraction) {
  double points = fraction * 100;
  std::string text = fixed(points, 1);
  if (text == "-0.0") text = "0.0";
  return points > 0 && text != "0.0" ? "+" + text : text;
}

std::string pValue(double p) {
  if (p < 0.0001) return "< 0.0001";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", p);
  return std::string("= ") + buf;
}

std::string padRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string padLeft(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string comparisonTable(const Comparison& c) {
  std::string out = "Compared " + plural(static_cast<std::int64_t>(c.Runs.size()), "run", "runs");
  if (c.Excluded.empty()) {
    out += "; none left out.\n";
  } else {
    out += "; left out as not verified:";
    for (std::size_t i = 0; i < c.Excluded.size(); ++i) {
      out += (i == 0 ? " " : ", ") + escapeControlBytes(c.Excluded[i].RunID) + " (" +
             c.Excluded[i].Verdict + ")";
    }
    out += ".\n";
  }
  if (c.Conditions.empty()) return out;

  std::size_t nameWidth = std::string("Condition").size();
  std::vector<std::string> names;
  for (const auto& cond : c.Conditions) {
    names.push_back(escapeControlBytes(cond.Key) + "  " + escapeControlBytes(cond.Label));
    nameWidth = std::max(nameWidth, names.back().size());
  }
  out += "\n" + padRight("Condition", nameWidth) +
         "  Runs  Mean points  95 % CI (t)         Severe false supports\n";
  for (std::size_t i = 0; i < c.Conditions.size(); ++i) {
    const auto& cond = c.Conditions[i];
    std::string ci = cond.CI95 ? fixed(cond.CI95->low, 2) + " to " + fixed(cond.CI95->high, 2)
                               : "none from one run";
    out += padRight(names[i], nameWidth) + "  " + padLeft(std::to_string(cond.Runs), 4) + "  " +
           padLeft(fixed(cond.MeanPoints, 2), 11) + "  " + padRight(ci, 18) + "  " +
           std::to_string(cond.SevereFalseSupports) + "\n";
  }

  out +=
      "\nTasks scored: runs that scored the task / runs of the condition"
      " (* scored in some runs but not all)\n";
  constexpr std::size_t kCell = 9;
  out += padRight("Task", 6);
  for (const auto& cond : c.Conditions) out += padLeft(escapeControlBytes(cond.Key), kCell);
  out += "\n";
  const auto& tasks = c.Conditions.front().Tasks;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    out += padRight(escapeControlBytes(tasks[t].first), 6);
    for (const auto& cond : c.Conditions) {
      const TaskTally& tally = cond.Tasks[t].second;
      bool unstable = tally.Scored > 0 && tally.Scored < tally.Runs;
      out += padLeft(
          std::to_string(tally.Scored) + "/" + std::to_string(tally.Runs) + (unstable ? "*" : " "),
          kCell);
    }
    while (out.back() == ' ') out.pop_back();
    out += "\n";
  }

  if (c.Pairs.empty()) return out;
  out += "\nPairs: one pair per run and task where both conditions ran\n";
  for (const auto& p : c.Pairs) {
    const std::string x = escapeControlBytes(p.X);
    const std::string y = escapeControlBytes(p.Y);
    out += x + " vs " + y + ": ";
    if (!p.Difference) {
      out += "never ran in the same run, nothing to compare\n";
      continue;
    }
    out += plural(p.Pairs, "pair", "pairs") + "; " + x + " scored " +
           plural(p.XOnly, "task", "tasks") + " that " + y + " missed, " + y + " scored " +
           std::to_string(p.YOnly) + " that " + x + " missed; difference " +
           signedPoints(*p.Difference) + " points of 100";
    if (p.CI95) {
      out += " (95 % CI " + signedPoints(p.CI95->low) + " to " + signedPoints(p.CI95->high) + ")";
    }
    out += "; McNemar p " + pValue(p.McNemarP) +
           (p.McNemarP < 0.05 ? ": unlikely to be run-to-run noise alone\n"
                              : ": not distinguishable from noise at this sample size\n");
  }
  return out;
}

}  // namespace zevu
