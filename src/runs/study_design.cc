/*
 * Builds, checks and replays a study design. planDesign turns the chosen arms and a request into
 * pairs, plus a plan for each pair whose numbers are stored as short decimal text. readDesign
 * checks the shape of a design read back, and designFaults checks its values. designDigest hashes
 * the JSON that appendJson writes. replayDesign feeds each run's point differences into a
 * SequentialReplay in the design's pair order. designFigures and conditionsToRun read that replay
 * by the same pair index, so design.Pairs and the replay's states must stay aligned.
 */
#include "runs/study_design.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/json_members.h"
#include "platform/digest.h"
#include "runs/comparison.h"

namespace zevu {

namespace {

// A number with at most four decimals, trailing zeros and a bare point dropped: "2", "0.75".
std::string shortDecimal(double value) {
  // 2.0 prints as "2.0000", loses its zeros to "2." and then the point, giving "2". 0.75 gives
  // "0.75", and zero ends as "0".
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::string pairKey(const std::string& x, const std::string& y) { return x + "-" + y; }

std::optional<std::int64_t> pointsDifference(const receipt& run, const std::string& x,
                                             const std::string& y) {
  // If an arm name occurs twice, the last match is used. A pair gets nothing for this run when
  // either arm is missing or fails armCounts.
  const armReceipt* armX = nullptr;
  const armReceipt* armY = nullptr;
  for (const auto& arm : run.Arms) {
    if (arm.Arm == x) armX = &arm;
    if (arm.Arm == y) armY = &arm;
  }
  if (!armX || !armY || !armCounts(*armX) || !armCounts(*armY)) return std::nullopt;
  return armX->Score.TotalPoints - armY->Score.TotalPoints;
}

void appendJson(JsonWriter& w, const DesignPairPlan& v) {
  w.beginObject();
  w.member("sd_points", v.SDPoints);
  w.member("sd_from_runs", v.SDFromRuns);
  w.member("rho", v.Rho);
  w.endObject();
}

// The members are written in a fixed order and designDigest hashes this text, so renaming or
// reordering a member changes every digest.
void appendJson(JsonWriter& w, const StudyDesign& v) {
  w.beginObject();
  w.member("kind", v.Kind);
  w.key("pairs");
  w.beginArray();
  for (const auto& [x, y] : v.Pairs) w.stringList({x, y});
  w.endArray();
  w.member("alpha", v.Alpha);
  w.member("futility_alpha", v.FutilityAlpha);
  w.member("delta_points", v.DeltaPoints);
  w.member("plan", v.Plan);
  w.member("max_runs", v.MaxRuns);
  w.member("drop_decided_conditions", v.DropDecidedConditions);
  w.endObject();
}

std::string designDigest(const StudyDesign& design) { return sha256Hex(toJson(design)); }

// The MemberReader is checked once, after every member is read, and r.bad() names what failed.
Result<StudyDesign> readDesign(const JsonValue& value) {
  if (value.kind() != JsonValue::Kind::object) return fail("read design: not an object");
  MemberReader r(value);
  StudyDesign out;
  out.Kind = r.text("kind");
  if (const JsonValue* pairs = r.array("pairs")) {
    for (const auto& pair : pairs->asArray()) {
      const bool twoTexts = pair.kind() == JsonValue::Kind::array && pair.asArray().size() == 2 &&
                            pair.asArray()[0].kind() == JsonValue::Kind::string &&
                            pair.asArray()[1].kind() == JsonValue::Kind::string;
      if (!twoTexts) return fail("read design: pairs is malformed");
      out.Pairs.emplace_back(pair.asArray()[0].asString(), pair.asArray()[1].asString());
    }
  }
  out.Alpha = r.text("alpha");
  out.FutilityAlpha = r.text("futility_alpha");
  out.DeltaPoints = r.text("delta_points");
  r.recordMap("plan", [&](const std::string& name, MemberReader& p) {
    DesignPairPlan plan;
    plan.SDPoints = p.text("sd_points");
    plan.SDFromRuns = p.texts("sd_from_runs");
    plan.Rho = p.text("rho");
    out.Plan.emplace(name, std::move(plan));
  });
  out.MaxRuns = r.integer("max_runs");
  out.DropDecidedConditions = r.boolean("drop_decided_conditions");
  if (!r.ok()) return fail("read design: " + r.bad() + " is missing or malformed");
  if (out.Kind != kSequentialDesignKind) return fail("read design: unknown kind");
  // Every declared pair is planned, and nothing else is: the replay needs each pair's ρ.
  if (out.Plan.size() != out.Pairs.size()) return fail("read design: plan does not match pairs");
  // Each pair must find its plan under pairKey with a ρ that parses; otherwise replayDesign would
  // fall back to ρ 1.0.
  for (const auto& [x, y] : out.Pairs) {
    auto plan = out.Plan.find(pairKey(x, y));
    if (plan == out.Plan.end() || !parseDesignDecimal(plan->second.Rho)) {
      return fail("read design: plan does not match pairs");
    }
  }
  if (!parseDesignDecimal(out.DeltaPoints)) return fail("read design: delta_points is malformed");
  return out;
}

// Requested pairs are put in order within themselves and then sorted, so the same pairs given in
// any order give the same design and digest; a pair named in both orders is a duplicate. Without a
// request, every two arms are paired in the arms' own order.
Result<StudyDesign> planDesign(const std::vector<std::string>& arms, const DesignRequest& request,
                               const SpreadOf& spreadOf) {
  StudyDesign design;
  if (request.Pairs) {
    std::set<std::pair<std::string, std::string>> seen;
    for (auto [x, y] : *request.Pairs) {
      const bool known = std::count(arms.begin(), arms.end(), x) == 1 &&
                         std::count(arms.begin(), arms.end(), y) == 1 && x != y;
      if (!known)
        return fail("each pair must name two different chosen conditions",
                    ErrorKind::invalidRequest);
      if (y < x) std::swap(x, y);
      if (!seen.insert({x, y}).second)
        return fail("a pair is named twice", ErrorKind::invalidRequest);
      design.Pairs.emplace_back(x, y);
    }
    std::sort(design.Pairs.begin(), design.Pairs.end());
  } else {
    for (std::size_t i = 0; i < arms.size(); ++i) {
      for (std::size_t j = i + 1; j < arms.size(); ++j) design.Pairs.emplace_back(arms[i], arms[j]);
    }
  }
  if (design.Pairs.empty())
    return fail("a study that stops when decided needs a pair", ErrorKind::invalidRequest);
  // An arm in no pair would never be compared, and conditionsToRun would drop it.
  for (const auto& arm : arms) {
    const bool paired = std::any_of(design.Pairs.begin(), design.Pairs.end(), [&](const auto& p) {
      return p.first == arm || p.second == arm;
    });
    if (!paired)
      return fail("every chosen condition must be in a declared pair", ErrorKind::invalidRequest);
  }
  // Doubling must give a whole number, so 1.5 gives 3 and passes while 1.25 gives 2.5 and fails.
  // The negated range test also rejects NaN.
  const double twice = request.DeltaPoints * 2;
  if (!(request.DeltaPoints >= 0.5 && request.DeltaPoints <= 11) || twice != std::floor(twice)) {
    return fail("the difference that matters must be a multiple of 0.5 from 0.5 to 11",
                ErrorKind::invalidRequest);
  }
  if (request.MaxRuns < kMinDesignRuns || request.MaxRuns > kMaxDesignRuns) {
    return fail("the most runs must be from 2 to 50", ErrorKind::invalidRequest);
  }
  design.DeltaPoints = shortDecimal(request.DeltaPoints);
  design.MaxRuns = request.MaxRuns;
  design.DropDecidedConditions = request.DropDecidedConditions;
  // The SD comes from the pair's past runs when spreadOf has them, otherwise the default; it is
  // clamped and written short. ρ is computed from that written SD parsed back, so designFaults,
  // which starts from the text, recomputes the same figure.
  for (const auto& [x, y] : design.Pairs) {
    DesignPairPlan plan;
    double sd = kDefaultDesignSD;
    if (auto spread = spreadOf ? spreadOf(x, y) : std::nullopt) {
      sd = spread->sd;
      plan.SDFromRuns = spread->runs;
    }
    plan.SDPoints = shortDecimal(std::clamp(sd, kMinDesignSD, kMaxDesignSD));
    plan.Rho = designRho(request.DeltaPoints, *parseDesignDecimal(plan.SDPoints));
    design.Plan.emplace(pairKey(x, y), std::move(plan));
  }
  return design;
}

// Collects every fault instead of stopping at the first. Numbers must round-trip through
// shortDecimal, so "2.50" is refused where "2.5" passes. A plan with a bad SD skips its ρ checks.
// ρ must have six characters and fall within kRhoTolerance of the recomputed value.
std::vector<std::string> designFaults(const StudyDesign& design) {
  std::vector<std::string> faults;
  auto delta = parseDesignDecimal(design.DeltaPoints);
  if (!delta || shortDecimal(*delta) != design.DeltaPoints || *delta < 0.5 || *delta > 11 ||
      *delta * 2 != std::floor(*delta * 2)) {
    faults.push_back("design: delta_points " + design.DeltaPoints +
                     " is not a difference a design may state");
  }
  if (design.Alpha != kDesignAlpha || design.FutilityAlpha != kDesignFutilityAlpha) {
    faults.push_back("design: alpha and futility_alpha differ from this design's");
  }
  if (design.MaxRuns < kMinDesignRuns || design.MaxRuns > kMaxDesignRuns) {
    faults.push_back("design: max_runs " + std::to_string(design.MaxRuns) + " is out of bounds");
  }
  for (const auto& [name, plan] : design.Plan) {
    auto sd = parseDesignDecimal(plan.SDPoints);
    auto rho = parseDesignDecimal(plan.Rho);
    if (!sd || shortDecimal(*sd) != plan.SDPoints || *sd < kMinDesignSD || *sd > kMaxDesignSD) {
      faults.push_back("design: sd_points of " + name + " is " + plan.SDPoints +
                       ", not a spread a design may plan with");
      continue;
    }
    if (!delta || !rho || plan.Rho.size() != 6) {
      faults.push_back("design: rho of " + name + " is malformed");
      continue;
    }
    const double expected = std::clamp(std::exp(-*delta / (*sd * *sd)), 0.05, 0.99);
    if (std::fabs(*rho - expected) > kRhoTolerance) {
      faults.push_back("design: rho of " + name + " is " + plan.Rho + ", recomputed " +
                       designRho(*delta, *sd));
    }
  }
  return faults;
}

// A missing plan or an unreadable ρ falls back to 1.0, and an unreadable delta falls back to 0.
// Delta becomes half points by doubling, so 1.5 gives 3.
SequentialReplay replayDesign(const StudyDesign& design, const std::vector<receipt>& runs) {
  std::vector<double> rho;
  for (const auto& [x, y] : design.Pairs) {
    auto plan = design.Plan.find(pairKey(x, y));
    rho.push_back(plan == design.Plan.end() ? 1.0
                                            : parseDesignDecimal(plan->second.Rho).value_or(1.0));
  }
  const auto delta = parseDesignDecimal(design.DeltaPoints).value_or(0);
  SequentialReplay replay(rho, static_cast<std::int64_t>(delta * 2));
  for (const auto& run : runs) {
    std::vector<std::optional<std::int64_t>> halfPoints;
    for (const auto& [x, y] : design.Pairs) {
      auto d = pointsDifference(run, x, y);
      halfPoints.push_back(d ? std::optional<std::int64_t>(2 * *d) : std::nullopt);
    }
    replay.addRun(halfPoints);
  }
  return replay;
}

void appendJson(JsonWriter& w, const DesignPairFigures& v) {
  w.beginObject();
  w.member("x", v.X);
  w.member("y", v.Y);
  w.member("e", v.E);
  w.member("e_holm", v.EHolm);
  w.member("f_plus", v.FPlus);
  w.member("f_minus", v.FMinus);
  w.member("anytime_p", v.AnytimeP);
  w.member("decision", v.Decision);
  w.member("decided_at_run", v.DecidedAtRun);
  w.member("direction", v.Direction);
  w.endObject();
}

// Stops at the shorter of the two lists. Decision stays empty for an undecided pair, and Direction
// names X or Y only once the pair differs.
std::vector<DesignPairFigures> designFigures(const StudyDesign& design,
                                             const SequentialReplay& replay) {
  std::vector<DesignPairFigures> out;
  for (std::size_t k = 0; k < design.Pairs.size() && k < replay.pairs().size(); ++k) {
    const PairState& state = replay.pairs()[k];
    DesignPairFigures f;
    f.X = design.Pairs[k].first;
    f.Y = design.Pairs[k].second;
    f.E = state.e;
    f.EHolm = state.eHolm;
    f.FPlus = state.fPlus;
    f.FMinus = state.fMinus;
    f.AnytimeP = replay.anytimeP(k);
    const PairDecision& d = state.decision;
    if (d.differs && d.withinDelta) {
      f.Decision = "both";
    } else if (d.differs) {
      f.Decision = "differs";
    } else if (d.withinDelta) {
      f.Decision = "within_delta";
    }
    f.DecidedAtRun = d.decidedAtRun;
    if (d.differs) f.Direction = d.xHigher ? f.X : f.Y;
    out.push_back(std::move(f));
  }
  return out;
}

// With dropping off, every arm runs. Otherwise an arm keeps running while any of its pairs is
// undecided, and an arm in no pair is dropped.
std::vector<std::string> conditionsToRun(const StudyDesign& design,
                                         const std::vector<std::string>& arms,
                                         const SequentialReplay& replay) {
  if (!design.DropDecidedConditions) return arms;
  std::vector<std::string> out;
  for (const auto& arm : arms) {
    bool allDecided = true;
    for (std::size_t k = 0; k < design.Pairs.size(); ++k) {
      const auto& [x, y] = design.Pairs[k];
      if ((x == arm || y == arm) && !replay.pairs()[k].decision.decided()) allDecided = false;
    }
    if (!allDecided) out.push_back(arm);
  }
  return out;
}

}  // namespace zevu
