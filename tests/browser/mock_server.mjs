// A stand-in for the ZEVU Lab service, for working on the page without the real program: it
// serves resources/web with the service's security headers and fakes the JSON API (agent
// status, a run that walks through its arms within seconds, a study of such runs, cancellation,
// receipts, the history of past runs and studies, each arm's view (its answers against the key,
// its final message) and its log by byte range, and the comparison of conditions across a
// study's runs or selected runs, computed from the runs it knows, with what each condition cost,
// the plan of a follow-up from the same runs, and the resumption of a study whose service
// stopped). Loopback only. Nothing is written to disk.
//
//   node tests/browser/mock_server.mjs [-listen 127.0.0.1:0] [-no-open] [-print-url]
//        [-status ready|not-found|not-signed-in|login-unreadable|version-failed]
//        [-arm-ms 2500] [-hang B] [-history seeded]
//
// Like the service it prints the banner and then hands the capability URL to xdg-open, or
// prints "Open this address in a browser: <url>" when that cannot be started. -print-url
// prints that line straight away (handy by hand). -hang makes the arms of the given conditions
// run until the run is cancelled. -history seeded starts the history with past entries of each
// kind: a run whose receipt does not match its folder, a run of another protocol (its digests
// checked only), a damaged run, a study of two runs of conditions A and D, a study of four
// runs of A, B and C whose third run does not match its receipt (SEEDED_STUDY_OUTCOMES), and a
// study of A and B whose folder has lost a run its STUDY.json lists and holds one it does not
// list (SEEDED_OFF_PLAN), and an interrupted study of B and D (SEEDED_INTERRUPTED: two of its
// four runs done, one cut off) that can be resumed.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readFile, stat } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const resourcesDir = path.resolve(here, "../../resources");
const webDir = path.join(resourcesDir, "web");
// The runner's version, from the one file the build and the scripts read it from too.
const runnerVersion = (await readFile(path.resolve(here, "../../VERSION"), "utf8")).split("\n")[0];

export const SECURITY_HEADERS = [
  ["Cache-Control", "no-store"],
  [
    "Content-Security-Policy",
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'",
  ],
  ["Cross-Origin-Opener-Policy", "same-origin"],
  ["Cross-Origin-Resource-Policy", "same-origin"],
  ["Referrer-Policy", "no-referrer"],
  ["X-Content-Type-Options", "nosniff"],
  ["X-Frame-Options", "DENY"],
];

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

const CLAIM_BOUNDARY = [
  "A self-run receipt is a local replication input, not automatically a canonical study row.",
  "The receipt does not establish sampling equivalence, universal ZEVU superiority, or an independent semantic judgment.",
  "Reported token usage is the Codex client's aggregate value and is not an itemized billing statement.",
];

export const STATUS_REASONS = {
  "not-found": "Codex was not found. Install the ChatGPT/Codex app or pass --codex with the executable path.",
  "not-signed-in": "Sign in to Codex with ChatGPT before running the lab.",
  "login-unreadable": "Codex exists but login status could not be read.",
  "version-failed": "Codex exists but its version check failed.",
};

const OUTPUT_BASE = "/home/you/Documents/ZEVU Lab Runs";

// What the verifier says of the stand-in history's run whose files no longer agree with its
// receipt, worded as the verifier words it.
export const SEEDED_MISMATCH_FINDINGS = [
  "arm-B/answers.json: recorded SHA-256 3b5d, found 7d1a",
  "arm-B: missing",
];
// What it says of the stand-in run made with another answer key, whose scores it did not
// compute again.
export const SEEDED_OTHER_PROTOCOL_FINDING = "different protocol: not re-scored";

// The outcomes of the runs of the stand-in history's study of conditions A, B and C, run by
// run: the point of each task T1 to T10, the T5 file point and the severe false supports. They
// differ from run to run, so that its comparison has tasks scored in some runs only and pairs
// whose per-run differences spread, with each arm's tokens (C's in the first run not reported)
// and time, so that its costs spread too. Its run SEEDED_STUDY_MISMATCH no longer matches its
// receipt, so a comparison leaves it out.
export const SEEDED_STUDY_OUTCOMES = [
  {
    A: { tasks: [1, 1, 0, 1, 0, 1, 1, 1, 1, 0], t5: 1, severe: [], tokens: 18000, ms: 90000 },
    B: { tasks: [1, 1, 1, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: [], tokens: 24000, ms: 120000 },
    C: { tasks: [1, 1, 1, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: [], tokens: null, ms: 130000 },
  },
  {
    A: { tasks: [1, 0, 0, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: [], tokens: 19500, ms: 96000 },
    B: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 0], t5: 0, severe: [], tokens: 23000, ms: 118000 },
    C: { tasks: [1, 0, 1, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: [], tokens: 26000, ms: 128000 },
  },
  {
    A: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [], tokens: 17000, ms: 88000 },
    B: { tasks: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], t5: 0, severe: [], tokens: 25000, ms: 125000 },
    C: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [], tokens: 27000, ms: 140000 },
  },
  {
    A: { tasks: [1, 1, 0, 0, 0, 1, 0, 0, 1, 0], t5: 1, severe: ["T4"], tokens: 18500, ms: 93000 },
    B: { tasks: [1, 1, 1, 1, 0, 1, 1, 0, 1, 1], t5: 1, severe: [], tokens: 22500, ms: 121000 },
    C: { tasks: [1, 1, 1, 1, 1, 1, 1, 0, 1, 0], t5: 0, severe: [], tokens: 25500, ms: 133000 },
  },
];
export const SEEDED_STUDY_MISMATCH = 2;

// The study that was not kept as planned: of the runs its STUDY.json lists, the one at index
// missing has no folder any more, and its folder holds one more run that it does not list. Its
// two remaining runs give A and B the same totals each time, so their differences do not
// spread (sd 0).
export const SEEDED_OFF_PLAN = {
  listed: [
    { A: { tasks: [1, 1, 0, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: [] }, B: { tasks: [1, 1, 1, 1, 0, 1, 1, 1, 1, 0], t5: 1, severe: [] } },
    { A: { tasks: [1, 0, 1, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: [] }, B: { tasks: [1, 1, 1, 1, 1, 1, 1, 0, 1, 0], t5: 1, severe: [] } },
    { A: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [] }, B: { tasks: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], t5: 0, severe: [] } },
  ],
  missing: 2,
  // How many more folders its folder holds that it does not list, beyond the one named.
  more: 199900,
  unlisted: { A: { tasks: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0], t5: 0, severe: [] }, B: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [] } },
};

// Fake per-condition outcomes, so the results table and chart have something to show.
const FAKE_SCORES = {
  A: { tasks: [1, 1, 0, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: ["T4"], tokens: 18432, ms: 94213 },
  B: { tasks: [1, 1, 1, 1, 0, 1, 1, 1, 1, 0], t5: 0, severe: [], tokens: 22170, ms: 121980 },
  C: { tasks: [1, 1, 1, 1, 1, 1, 1, 0, 1, 1], t5: 1, severe: [], tokens: 25311, ms: 133402 },
  D: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [], tokens: 31876, ms: 162555 },
};

// ---------------------------------------------------------------------------------------------
// The statistics of a comparison, as the service states them: per condition the mean with its
// 95 % Student t interval; per pair of conditions, with the run as the unit, the mean of the
// per-run differences in total points with its t interval, the exact sign-flip p-value, Holm's
// adjustment over the pairs and the difference that many runs would likely find. The t
// quantile is found here from the t distribution itself rather than copied from a table, so
// that a figure of the service can be checked against an independent computation.

// ln Γ(x) for x > 0 (Lanczos, g = 7, nine terms: about 15 significant digits).
const LANCZOS = [
  0.99999999999980993, 676.5203681218851, -1259.1392167224028, 771.32342877765313, -176.61502916214059, 12.507343278686905,
  -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7,
];
function logGamma(x) {
  if (x < 0.5) return Math.log(Math.PI / Math.sin(Math.PI * x)) - logGamma(1 - x);
  const z = x - 1;
  let sum = LANCZOS[0];
  for (let i = 1; i < LANCZOS.length; i++) sum += LANCZOS[i] / (z + i);
  const t = z + 7.5;
  return 0.5 * Math.log(2 * Math.PI) + (z + 0.5) * Math.log(t) - t + Math.log(sum);
}

// The continued fraction of the incomplete beta function (modified Lentz).
function betaFraction(a, b, x) {
  const tiny = 1e-300;
  let c = 1;
  let d = 1 - ((a + b) * x) / (a + 1);
  if (Math.abs(d) < tiny) d = tiny;
  d = 1 / d;
  let h = d;
  for (let m = 1; m <= 1000; m++) {
    const m2 = 2 * m;
    for (const step of [(m * (b - m) * x) / ((a + m2 - 1) * (a + m2)), (-(a + m) * (a + b + m) * x) / ((a + m2) * (a + m2 + 1))]) {
      d = 1 + step * d;
      if (Math.abs(d) < tiny) d = tiny;
      c = 1 + step / c;
      if (Math.abs(c) < tiny) c = tiny;
      d = 1 / d;
      h *= d * c;
    }
    if (Math.abs(d * c - 1) < 1e-16) break;
  }
  return h;
}

// The regularized incomplete beta function I_x(a, b).
function incompleteBeta(x, a, b) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  const front = Math.exp(logGamma(a + b) - logGamma(a) - logGamma(b) + a * Math.log(x) + b * Math.log1p(-x));
  return x < (a + 1) / (a + b + 2) ? (front * betaFraction(a, b, x)) / a : 1 - (front * betaFraction(b, a, 1 - x)) / b;
}

// P(T > t) for t ≥ 0 under Student's t with df degrees of freedom.
const tUpperTail = (t, df) => 0.5 * incompleteBeta(df / (df + t * t), df / 2, 0.5);

// t(p, df) for 0.5 < p < 1, by bisection on the upper tail until the bracket stops shrinking.
export function tQuantile(p, df) {
  const tail = 1 - p;
  let low = 0;
  let high = 1;
  while (tUpperTail(high, df) > tail) high *= 2;
  for (;;) {
    const middle = (low + high) / 2;
    if (middle <= low || middle >= high) return middle;
    if (tUpperTail(middle, df) > tail) low = middle;
    else high = middle;
  }
}

// The mean and its t interval, the interval's limits moved in to [lowest, highest] where they
// fall beyond, each end so reached named in ci95_cut_at (present only when one was).
function meanWithInterval(values, lowest = -Infinity, highest = Infinity) {
  const n = values.length;
  const mean = values.reduce((a, b) => a + b, 0) / n;
  if (n < 2) return { mean, ci95: null };
  const s = Math.sqrt(values.reduce((a, v) => a + (v - mean) ** 2, 0) / (n - 1));
  const half = (tQuantile(0.975, n - 1) * s) / Math.sqrt(n);
  const cut = [];
  let [low, high] = [mean - half, mean + half];
  if (low < lowest) [low, cut[cut.length]] = [lowest, lowest];
  if (high > highest) [high, cut[cut.length]] = [highest, highest];
  return cut.length ? { mean, ci95: [low, high], ci95_cut_at: cut } : { mean, ci95: [low, high] };
}

// ln Γ and the regularized lower incomplete gamma function P(a, x): its series below a + 1, its
// continued fraction above.
function lowerGamma(a, x) {
  if (x <= 0) return 0;
  const front = Math.exp(a * Math.log(x) - x - logGamma(a));
  if (x < a + 1) {
    let term = 1 / a;
    let sum = term;
    for (let n = 1; n < 1000 && Math.abs(term) > Math.abs(sum) * 1e-17; n++) {
      term *= x / (a + n);
      sum += term;
    }
    return front * sum;
  }
  const tiny = 1e-300;
  let b = x + 1 - a;
  let c = 1 / tiny;
  let d = 1 / b;
  let h = d;
  for (let i = 1; i < 1000; i++) {
    const an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (Math.abs(d) < tiny) d = tiny;
    c = b + an / c;
    if (Math.abs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    if (Math.abs(d * c - 1) < 1e-16) break;
  }
  return 1 - front * h;
}

// The p-quantile of χ² with df degrees of freedom, by bisection until the bracket stops
// shrinking.
export function chiSquaredQuantile(p, df) {
  let low = 0;
  let high = 1;
  while (lowerGamma(df / 2, high / 2) < p) high *= 2;
  for (;;) {
    const middle = (low + high) / 2;
    if (middle <= low || middle >= high) return middle;
    if (lowerGamma(df / 2, middle / 2) < p) low = middle;
    else high = middle;
  }
}

// The sd's one-sided 80 % upper confidence limit from n runs.
export const sdUpperLimit80 = (sd, n) => sd * Math.sqrt((n - 1) / chiSquaredQuantile(0.2, n - 1));

// The fewest runs at which Holm over pairs could tell any pair apart: pairs · 2/2ⁿ < 0.05.
export function fewestRunsToTellApart(pairs) {
  let n = 1;
  while (pairs * 2 ** (1 - n) >= 0.05) n++;
  return n;
}

// The exact two-sided sign-flip p-value of whole-number differences: the share of the 2ⁿ sign
// vectors ε with |Σ εᵢdᵢ| ≥ |Σ dᵢ|, counted (as BigInts, so exactly) over every reachable sum
// of εᵢ|dᵢ|.
export function signFlipP(differences) {
  const sizes = differences.map(Math.abs);
  const reach = sizes.reduce((a, b) => a + b, 0);
  let counts = new Array(2 * reach + 1).fill(0n); // counts[s + reach]: sign vectors summing to s
  counts[reach] = 1n;
  for (const size of sizes) {
    const next = new Array(counts.length).fill(0n);
    counts.forEach((count, at) => {
      if (!count) return;
      next[at + size] += count;
      next[at - size] += count;
    });
    counts = next;
  }
  const observed = Math.abs(differences.reduce((a, b) => a + b, 0));
  const extreme = counts.reduce((sum, count, at) => (Math.abs(at - reach) >= observed ? sum + count : sum), 0n);
  return Number(extreme) / 2 ** differences.length;
}

// Holm's step-down adjustment; a null p stays null and is not counted among the m adjusted.
export function holm(ps) {
  const order = ps.map((p, index) => [p, index]).filter(([p]) => p !== null).sort((a, b) => a[0] - b[0]);
  const adjusted = ps.map(() => null);
  let running = 0;
  order.forEach(([p, index], j) => {
    running = Math.max(running, Math.min(1, (order.length - j) * p));
    adjusted[index] = running;
  });
  return adjusted;
}

// The sign-flip test's 95 % interval of whole-number differences: every tenth c of the scale
// −11 to 11 is tested (the differences dᵢ − c counted in tenths, as BigInts), and the interval
// runs from the first kept (p ≥ 0.05, compared exactly as 20 · count ≥ 2ⁿ) to the last.
export function signFlipInterval(differences) {
  const kept = [];
  for (let tenths = -110; tenths <= 110; tenths++) {
    const shifted = differences.map((d) => 10 * d - tenths);
    const sizes = shifted.map(Math.abs);
    let counts = new Map([[0, 1n]]);
    for (const size of sizes) {
      const next = new Map();
      for (const [sum, count] of counts) {
        next.set(sum + size, (next.get(sum + size) || 0n) + count);
        next.set(sum - size, (next.get(sum - size) || 0n) + count);
      }
      counts = next;
    }
    const observed = Math.abs(shifted.reduce((a, b) => a + b, 0));
    let extreme = 0n;
    for (const [sum, count] of counts) if (Math.abs(sum) >= observed) extreme += count;
    if (20n * extreme >= 2n ** BigInt(differences.length)) kept.push(tenths);
  }
  return [kept[0] / 10, kept[kept.length - 1] / 10];
}

// What the per-run differences of a pair say, before Holm's adjustment: mean, sd, ci95, p and
// detectable_difference, each null where the pair has too few runs for it (the detectable
// difference also beyond the scale).
export function pairedDifferences(differences) {
  const n = differences.length;
  const none = { mean_difference: null, sd: null, ci95: null, p: null, detectable_difference: null };
  if (n === 0) return none;
  const mean = differences.reduce((a, b) => a + b, 0) / n;
  if (n < 2) return { ...none, mean_difference: mean };
  const sd = Math.sqrt(differences.reduce((a, d) => a + (d - mean) ** 2, 0) / (n - 1));
  const detectable = ((tQuantile(0.975, n - 1) + tQuantile(0.8, n - 1)) * sd) / Math.sqrt(n);
  return {
    mean_difference: mean,
    sd,
    ci95: signFlipInterval(differences),
    p: signFlipP(differences),
    detectable_difference: sd === 0 || detectable > 11 ? null : detectable,
  };
}

// The fewest runs from fewest to 50 that would find a difference of d points four times in five
// with this sd of the per-run differences, or null.
export function runsNeeded(sd, d, fewest = 2) {
  for (let n = Math.max(2, fewest); n <= 50; n++) {
    if (((tQuantile(0.975, n - 1) + tQuantile(0.8, n - 1)) * sd) / Math.sqrt(n) <= d) return n;
  }
  return null;
}

// The plan of a follow-up from a comparison answer, as GET and POST /api/plan answer it, for
// scope { x, y } (one pair), { baseline } or {} (each pair); null for a condition the runs lack.
function planOf(comparison, difference, scope = {}) {
  const keys = comparison.conditions.map((c) => c.key);
  let conditions = keys;
  if (scope.x !== undefined) {
    if (scope.x === scope.y || !keys.includes(scope.x) || !keys.includes(scope.y)) return null;
    conditions = [scope.x, scope.y].sort();
  }
  if (scope.baseline !== undefined && !keys.includes(scope.baseline)) return null;
  const holmPairs = Math.max(1, (conditions.length * (conditions.length - 1)) / 2);
  const fewest = fewestRunsToTellApart(holmPairs);
  const planned = comparison.pairs.filter(
    ({ x, y }) => (scope.x === undefined || (x === conditions[0] && y === conditions[1])) && (scope.baseline === undefined || x === scope.baseline || y === scope.baseline),
  );
  return {
    difference,
    baseline: scope.baseline ?? null,
    conditions,
    holm_pairs: holmPairs,
    fewest_runs: fewest,
    runs: comparison.runs,
    excluded: comparison.excluded,
    excluded_more: comparison.excluded_more,
    pairs: planned.map(({ x, y, runs, sd }) => {
      if (sd === null) return { x, y, runs, sd, sd_upper_80: null, runs_needed: null, reason: "fewer than two runs in which both conditions ran" };
      const upper = sdUpperLimit80(sd, runs);
      const needed = runsNeeded(upper, difference, fewest);
      return needed === null ? { x, y, runs, sd, sd_upper_80: upper, runs_needed: null, more_than: 50 } : { x, y, runs, sd, sd_upper_80: upper, runs_needed: needed };
    }),
  };
}

// The stand-in's interrupted study: its conditions, its runs planned and done.
export const SEEDED_INTERRUPTED = { arms: ["B", "D"], repeats: 4, done: 2 };

const TASKS = ["T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"];
const COMPARE_HEADER = "run_id,started_at,condition,task,claim_status_ok,answer_ok,point,severe_false_support,duration_ms,reported_tokens,t5_file_point,total_points,arm_status";

// What the stand-in's arm records and prints when the agent's backend answered 429, as the
// service and the real agent do.
export const USAGE_LIMIT_ERROR = "exit status 1; the agent's usage limit was reached";
export const USAGE_LIMIT_LOG_LINE = "ERROR: You\u2019ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/pro), visit https://chatgpt.com/settings/usage to purchase more credits or try again later.";
export const USAGE_LIMIT_STOP = "the agent's usage limit was reached; resume the study when it resets";

// A cost over runs, as the service states it: the runs, their mean (null without runs) and its
// 95 % t interval (null for fewer than two).
function costOf(values, lowest = -Infinity) {
  if (!values.length) return { runs: 0, mean: null, ci95: null };
  return { runs: values.length, ...meanWithInterval(values, lowest) };
}

const reportedTokens = (arm) => typeof arm.reported_tokens === "number";

// The arms that say something of their condition: those whose agent ran to its end.
// The errors of an arm whose agent was charged for tampering, as the service words them.
const TAMPER_ERRORS = ["the agent moved or replaced its arm folder", "the agent changed the run folder outside its arm folder"];
const tampered = (arm) => arm.status === "runner_error" && typeof arm.error === "string" && TAMPER_ERRORS.some((e) => arm.error === e || arm.error.startsWith(`${e}; `));
const countedArms = (receipt) => receipt.arms.filter((arm) => arm.status === "completed" || arm.status === "runner_error");

// The comparison of the used receipts (oldest first), with the excluded runs and the protocol.
function compareReceipts(used, excluded, protocol, labels, excludedMore = 0) {
  const keys = [...new Set(used.flatMap((r) => countedArms(r).map((arm) => arm.arm)))].sort();
  const armOf = (receipt, key) => countedArms(receipt).find((arm) => arm.arm === key);
  const completed = (arm) => arm.status === "completed";
  // Runs, scored, and of those the arms that ended in a runner error.
  const tally = (arms, scoredIt) => {
    const failed = arms.filter((arm) => !completed(arm));
    return { scored: arms.filter(scoredIt).length, runs: arms.length, failed: failed.length, failed_scored: failed.filter(scoredIt).length };
  };
  const conditions = keys.map((key) => {
    const arms = used.map((r) => armOf(r, key)).filter(Boolean);
    const points = meanWithInterval(
      arms.map((arm) => arm.score.total_points),
      0,
      11,
    );
    const tasks = Object.fromEntries(TASKS.map((task) => [task, tally(arms, (arm) => arm.score.task_detail[task].point === 1)]));
    const all = used.flatMap((r) => r.arms.filter((arm) => arm.arm === key));
    const count = (status) => all.filter((arm) => arm.status === status).length;
    const done = arms.filter(completed).map((arm) => arm.score.total_points);
    const over = done.length ? meanWithInterval(done, 0, 11) : { mean: 0, ci95: null };
    const severe = arms.reduce((n, arm) => n + arm.score.severe_false_supports.length, 0);
    const { runs: _, ...time } = costOf(
      arms.map((arm) => arm.duration_ms),
      0,
    );
    return {
      key,
      label: labels[key],
      runs: arms.length,
      mean_points: points.mean,
      ci95: points.ci95,
      ...(points.ci95_cut_at ? { ci95_cut_at: points.ci95_cut_at } : {}),
      severe_false_supports: severe,
      tasks,
      t5_file: tally(arms, (arm) => arm.score.materialization_point === 1),
      tokens: costOf(
        arms.filter(reportedTokens).map((arm) => arm.reported_tokens),
        0,
      ),
      duration_ms: time,
      tampered_runs: arms.filter(tampered).length,
      not_completed: { runner_error: count("runner_error"), environment_failure: count("environment_failure"), cancelled: count("cancelled") },
      completed: done.length === arms.length ? null : { runs: done.length, mean_points: over.mean, ci95: over.ci95 },
    };
  });
  const found = [];
  keys.forEach((x, i) =>
    keys.slice(i + 1).forEach((y) => {
      const differences = [];
      const completedDifferences = [];
      let completedXOnly = 0;
      let completedYOnly = 0;
      const tokenDifferences = [];
      const timeDifferences = [];
      let xOnly = 0; // tasks x scored and y did not
      let yOnly = 0; // the reverse
      for (const receipt of used) {
        const [ax, ay] = [armOf(receipt, x), armOf(receipt, y)];
        if (!ax || !ay) continue;
        differences.push(ax.score.total_points - ay.score.total_points);
        timeDifferences.push(ax.duration_ms - ay.duration_ms);
        if (reportedTokens(ax) && reportedTokens(ay)) tokenDifferences.push(ax.reported_tokens - ay.reported_tokens);
        const both = completed(ax) && completed(ay);
        if (both) completedDifferences.push(ax.score.total_points - ay.score.total_points);
        for (const task of TASKS) {
          const [px, py] = [ax.score.task_detail[task].point, ay.score.task_detail[task].point];
          if (px && !py) xOnly++;
          if (py && !px) yOnly++;
          if (both && px && !py) completedXOnly++;
          if (both && py && !px) completedYOnly++;
        }
      }
      const bothCompleted =
        completedDifferences.length === differences.length
          ? null
          : { runs: completedDifferences.length, x_only: completedXOnly, y_only: completedYOnly, ...pairedDifferences(completedDifferences) };
      const cost = (values) => {
        const { runs, mean, ci95 } = costOf(values);
        return { runs, mean_difference: mean, ci95 };
      };
      found.push({ x, y, runs: differences.length, xOnly, yOnly, ...pairedDifferences(differences), tokens: cost(tokenDifferences), duration_ms: cost(timeDifferences), bothCompleted });
    }),
  );
  const adjusted = holm(found.map((pair) => pair.p));
  // No difference is one these runs would find when no p they could give passes Holm's first step.
  const fewest = fewestRunsToTellApart(found.filter((pair) => pair.p !== null).length);
  const adjustedCompleted = holm(found.map((pair) => (pair.bothCompleted ? pair.bothCompleted.p : pair.p)));
  const completedFigures = (b, index) =>
    b && {
      runs: b.runs,
      x_only: b.x_only,
      y_only: b.y_only,
      mean_difference: b.mean_difference,
      sd: b.sd,
      ci95: b.ci95,
      p: b.p,
      p_holm: adjustedCompleted[index],
      detectable_difference: b.detectable_difference,
    };
  // In the order the service writes the keys.
  const pairs = found.map((pair, index) => ({
    x: pair.x,
    y: pair.y,
    runs: pair.runs,
    x_only: pair.xOnly,
    y_only: pair.yOnly,
    mean_difference: pair.mean_difference,
    sd: pair.sd,
    ci95: pair.ci95,
    p: pair.p,
    p_holm: adjusted[index],
    detectable_difference: pair.p !== null && pair.runs < fewest ? null : pair.detectable_difference,
    tokens: pair.tokens,
    duration_ms: pair.duration_ms,
    both_completed: completedFigures(pair.bothCompleted, index),
  }));
  return { runs: used.map((r) => r.run_id), excluded, excluded_more: excludedMore, protocol: used.length ? protocol : null, conditions, pairs };
}

// The per-task table of the used receipts, as the service writes it (CR LF line ends).
function compareCsv(used) {
  const lines = [COMPARE_HEADER];
  for (const receipt of used) {
    for (const arm of [...receipt.arms].sort((a, b) => (a.arm < b.arm ? -1 : 1))) {
      for (const task of TASKS) {
        const detail = arm.score.task_detail[task];
        const severe = arm.score.severe_false_supports.includes(task);
        const tokens = typeof arm.reported_tokens === "number" ? arm.reported_tokens : "";
        lines.push(
          [receipt.run_id, receipt.started_at, arm.arm, task, detail.claim_status_ok, detail.answer_ok, detail.point, severe, arm.duration_ms, tokens, arm.score.materialization_point, arm.score.total_points, arm.status].join(","),
        );
      }
    }
  }
  return `${lines.join("\r\n")}\r\n`;
}

// ---------------------------------------------------------------------------------------------
// An arm's view and log, made up from its record: what the agent gave is the key's claim status
// and answer where the record says it was right, and otherwise something else (a markup answer
// the page must show as text, the claim "SUPPORTED" for a severe false support); the last task
// it missed it left unanswered.

export const HOSTILE_ANSWER = '<img src=x onerror="document.title=\'answer injected\'">';
export const HOSTILE_LOG_LINE = '<script>document.title="log injected"</script><b>bold?</b>';
export const LOG_NEEDLE = "needle";
export const LOG_PAGE = 256 * 1024;
const CLAIMS = ["SUPPORTED", "REFUTED", "INSUFFICIENT_EVIDENCE"];

// The log of arm key of run runId: about 600 KiB of lines with characters of two, three and four
// bytes, padded so that the first page ends, and the last page begins, inside a character; with
// markup the page must show as text, and LOG_NEEDLE on its first and last lines.
const logs = new Map();
// The whole log searched as the service searches it: the byte offsets of the first 1,000
// matches, ASCII letters in either case, each match looked for after the end of the one before.
export const LOG_SEARCH_MOST = 1000;
const LOG_SEARCH_LONGEST = 256;
const foldAscii = (bytes) => Buffer.from(bytes.map((b) => (b >= 0x41 && b <= 0x5a ? b + 0x20 : b)));
export function searchLog(log, query) {
  const haystack = foldAscii(log);
  const needle = foldAscii(Buffer.from(query, "utf8"));
  const offsets = [];
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) {
    if (offsets.length === LOG_SEARCH_MOST) return { offsets, more: true };
    offsets.push(at);
  }
  return { offsets, more: false };
}

const usageLimited = new Set(); // "runId key" of each arm that ended on the usage limit
export function armLogBytes(runId, key) {
  const name = `${runId} ${key}`;
  if (logs.has(name)) return logs.get(name);
  if (usageLimited.has(name)) {
    const bytes = Buffer.from(`reading the task packet\n${USAGE_LIMIT_LOG_LINE}\n${USAGE_LIMIT_LOG_LINE}\n`, "utf8");
    logs.set(name, bytes);
    return bytes;
  }
  const body = [];
  for (let i = 0; i < 9000; i++) body.push(`line ${i} of ${key}: résumé → ✓ λ 😀 reading the task packet\n`);
  const make = (front, back) =>
    Buffer.from(`${front}${LOG_NEEDLE} at the start of ${key}\n${HOSTILE_LOG_LINE}\n${body.join("")}${LOG_NEEDLE} at the end${back}\n`, "utf8");
  const inside = (bytes, at) => (bytes[at] & 0xc0) === 0x80;
  let front = "";
  while (!inside(make(front, ""), LOG_PAGE)) front += "x";
  let back = "";
  while (!inside(make(front, back), make(front, back).length - LOG_PAGE)) back += "y";
  const bytes = make(front, back);
  logs.set(name, bytes);
  return bytes;
}

// The final message of arm key: D's runs past what the view shows (64 KiB), so that it says so.
function finalMessage(key) {
  if (key === "D") return `Summary ✓ ${"all ten tasks answered; ".repeat(3000)}`;
  return `Done: answers.json written for ${key}. ${HOSTILE_ANSWER}`;
}

function armView(runId, receipt, key, answerKey, sameProtocol) {
  const arm = receipt.arms.find((a) => a.arm === key);
  if (!arm) return null;
  const ran = arm.status !== "cancelled";
  const severe = arm.score.severe_false_supports;
  const missed = TASKS.filter((task) => !arm.score.task_detail[task].claim_status_ok && !arm.score.task_detail[task].answer_ok);
  const tasks = TASKS.map((task) => {
    const detail = arm.score.task_detail[task];
    const expected = answerKey[task];
    const unanswered = !ran || task === missed.at(-1);
    const claim = detail.claim_status_ok
      ? expected.claim_status
      : severe.includes(task)
        ? "SUPPORTED"
        : CLAIMS.find((c) => c !== expected.claim_status);
    return {
      task,
      expected: sameProtocol ? { claim_status: expected.claim_status, answer: expected.answer } : null,
      given: unanswered ? null : { claim_status: claim, answer: detail.answer_ok ? expected.answer : HOSTILE_ANSWER },
      claim_status_ok: detail.claim_status_ok,
      answer_ok: detail.answer_ok,
      point: detail.point,
      severe_false_support: severe.includes(task),
    };
  });
  const message = Buffer.from(ran ? finalMessage(key) : "", "utf8");
  const shown = message.subarray(0, 64 * 1024).toString("utf8").replace(/\uFFFD$/, "");
  const log = armLogBytes(runId, key);
  return {
    run_id: runId,
    arm: arm.arm,
    label: arm.label,
    status: arm.status,
    exit_code: arm.exit_code,
    duration_ms: arm.duration_ms,
    reported_tokens: arm.reported_tokens,
    observed_model: arm.observed_model,
    error: arm.error,
    same_protocol: sameProtocol,
    tasks,
    t5: { expected_sha256: answerKey.T5.answer.sha256, found_sha256: arm.score.t5_sha256, point: arm.score.materialization_point },
    final_message: { bytes: message.length, text: shown, truncated: Buffer.byteLength(shown) < message.length },
    log: { bytes: log.length, sha256: createHash("sha256").update(log).digest("hex"), tail: arm.status === "completed" ? [] : logTail(log) },
  };
}

// The last lines of a log's last 4 KiB (a first line cut by that window dropped), blank lines
// left out: what the service shows of an arm that did not complete.
function logTail(bytes) {
  const from = Math.max(0, bytes.length - 4096);
  let lines = bytes.subarray(from).toString("utf8").split("\n");
  if (from > 0) lines = lines.slice(1);
  return lines.map((line) => line.replace(/\r$/, "")).filter((line) => /[^ \t]/.test(line)).slice(-12);
}

// The single byte range a Range header asks of size bytes, as the service reads it: whole for
// none or one it ignores, unsatisfiable past the end.
function byteRange(header, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(header || "");
  if (!m || (m[1] === "" && m[2] === "")) return { kind: "whole" };
  if (m[1] === "") {
    const suffix = Number(m[2]);
    return suffix === 0 || size === 0 ? { kind: "unsatisfiable" } : { kind: "part", first: Math.max(0, size - suffix), last: size - 1 };
  }
  const first = Number(m[1]);
  if (m[2] !== "" && Number(m[2]) < first) return { kind: "whole" };
  if (first >= size) return { kind: "unsatisfiable" };
  return { kind: "part", first, last: m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1) };
}

function parseArgs(argv) {
  const options = { listen: "127.0.0.1:0", open: true, printUrl: false, status: "ready", armMs: 2500, hang: [], history: "" };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--?/, "");
    const value = () => argv[++i];
    if (name === "listen") options.listen = value();
    else if (name === "no-open") options.open = false;
    else if (name === "print-url") options.printUrl = true;
    else if (name === "status") options.status = value();
    else if (name === "arm-ms") options.armMs = Number(value());
    else if (name === "hang") options.hang = value().split(",").map((k) => k.trim().toUpperCase());
    else if (name === "history") options.history = value();
    else throw new Error(`unknown flag ${argv[i]}`);
  }
  return options;
}

const hex = (bytes) => randomBytes(bytes).toString("hex");
const sha = () => hex(32);

function isLoopbackHost(hostHeader) {
  if (!hostHeader) return false;
  let host = hostHeader;
  const bracket = /^\[([^\]]*)\](?::\d*)?$/.exec(host);
  if (bracket) host = bracket[1];
  else if (/^[^:]*:\d*$/.test(host)) host = host.slice(0, host.lastIndexOf(":"));
  host = host.toLowerCase();
  return host === "localhost" || /^127\.\d+\.\d+\.\d+$/.test(host) || host === "::1" || host === "::ffff:127.0.0.1";
}

async function loadConditions() {
  const raw = JSON.parse(await readFile(path.join(resourcesDir, "fixtures/CONDITIONS.json"), "utf8"));
  return raw;
}

export async function startMock(given) {
  // historyLimit: the most entries the history answers with; more set its "truncated".
  const options = { status: "ready", armMs: 2500, hang: [], history: "", historyLimit: 200, listen: "127.0.0.1:0", ...given };
  const bundle = await loadConditions();
  const answerKey = JSON.parse(await readFile(path.join(resourcesDir, "fixtures/ANSWER_KEY.json"), "utf8"));
  const token = hex(32);
  const runs = new Map();
  const studies = new Map();
  const receipts = new Map(); // run_id → the text of its RECEIPT.json
  const records = new Map(); // run_id → { receipt, verdict, sameProtocol } of each listed run
  // study_id → the run IDs its STUDY.json lists, for a study whose folder no longer holds just
  // those; any other study lists the runs in its folder.
  const plans = new Map();
  // study_id → the run IDs its STUDY.json records as interrupted: left out as "interrupted".
  const cutRuns = new Map();
  const history = []; // newest first
  let activeRun = "";
  let activeStudy = "";
  const protocol = {
    benchmark_id: bundle.benchmark_id,
    zevu_upstream_commit: bundle.upstream_commit,
    task_packet_sha256: sha(),
    answer_key_sha256: sha(),
    conditions_sha256: sha(),
    zevu_skill_sha256: sha(),
  };

  function send(res, status, body, type) {
    res.writeHead(status, { "Content-Type": type });
    res.end(body);
  }
  const sendError = (res, text, status) => send(res, status, `${text}\n`, "text/plain; charset=utf-8");
  const sendJSON = (res, status, value) =>
    send(res, status, `${JSON.stringify(value).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026")}\n`, "application/json; charset=utf-8");

  function statusAnswer() {
    const answer = {
      ready: false,
      codex_found: options.status !== "not-found",
      codex_version: options.status === "not-found" ? "" : options.status === "version-failed" ? "unknown" : "codex-cli 0.169.0",
      authentication: options.status === "ready" ? "ChatGPT" : options.status === "not-signed-in" ? "not ChatGPT" : "",
    };
    if (options.status === "ready") answer.ready = true;
    else answer.reason = STATUS_REASONS[options.status] || "Codex exists but login status could not be read.";
    answer.runner_version = runnerVersion;
    answer.protocol = protocol;
    return answer;
  }

  // An arm's record; fake (default: the condition's FAKE_SCORES) gives its outcome.
  // An arm whose agent crashed on the usage limit: a runner error with no answers and no token
  // count, as the real agent leaves it.
  function usageLimitRecord(runId, key) {
    usageLimited.add(`${runId} ${key}`);
    const record = armRecord(key, false, { tasks: Array(10).fill(0), t5: 0, severe: [], ms: 2100, tokens: null });
    return { ...record, status: "runner_error", exit_code: 1, observed_model: null, final_message_sha256: null, error: USAGE_LIMIT_ERROR };
  }

  function armRecord(key, cancelled, fake = FAKE_SCORES[key] || FAKE_SCORES.A) {
    const detail = {};
    ["T1", "T10", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9"].forEach((id) => {
      const n = Number(id.slice(1)) - 1;
      const point = cancelled ? 0 : fake.tasks[n];
      detail[id] = { claim_status_ok: point === 1 || n === 2, answer_ok: point === 1, point };
    });
    const taskPoints = cancelled ? 0 : fake.tasks.reduce((a, b) => a + b, 0);
    const materialization = cancelled ? 0 : fake.t5;
    return {
      arm: key,
      label: bundle.conditions[key].label,
      status: cancelled ? "cancelled" : "completed",
      exit_code: cancelled ? 1 : 0,
      duration_ms: cancelled ? 4210 : fake.ms ?? (FAKE_SCORES[key] || FAKE_SCORES.A).ms,
      reported_tokens: cancelled ? null : fake.tokens === undefined ? (FAKE_SCORES[key] || FAKE_SCORES.A).tokens : fake.tokens,
      observed_model: cancelled ? null : "gpt-5-codex",
      combined_log_sha256: sha(),
      final_message_sha256: cancelled ? null : sha(),
      error: cancelled ? "cancelled by visitor" : null,
      score: {
        answer_file: !cancelled,
        answer_sha256: cancelled ? null : sha(),
        parseable: !cancelled,
        task_points: taskPoints,
        claim_status_correct: cancelled ? 0 : taskPoints + 1,
        answer_correct: taskPoints,
        materialization_point: materialization,
        t5_sha256: cancelled ? null : sha(),
        severe_false_supports: cancelled ? [] : fake.severe,
        task_detail: detail,
        total_points: taskPoints + materialization,
      },
    };
  }

  function makeReceipt(runId, arms, startedAt) {
    return {
      schema: "org.vexlo.zevu-lab.receipt.v1",
      status: "running",
      runner_version: runnerVersion,
      run_id: runId,
      started_at: startedAt.toISOString(),
      completed_at: null,
      system: { os: "windows", arch: "amd64" },
      codex: { version: "codex-cli 0.169.0", authentication: "ChatGPT", api_key_available_to_child: false },
      protocol,
      execution: {
        requested_arms: [...arms],
        randomized_order: [...arms].sort(() => Math.random() - 0.5),
        randomization_nonce: hex(32),
        sequential: true,
        fresh_directory_per_arm: true,
        ephemeral_thread_per_arm: true,
        automatic_retries: 0,
        sandbox: "workspace-write",
        common_flags: ["--ephemeral", "--ignore-user-config", "--ignore-rules", "--sandbox=workspace-write", "--skip-git-repo-check", "--color=never"],
      },
      arms: [],
      claim_boundary: CLAIM_BOUNDARY,
    };
  }

  const stampOf = (date) => date.toISOString().replace(/[-:]/g, "").replace(/\.\d+Z$/, "Z");
  const receiptFileText = (receipt) => `${JSON.stringify(receipt, null, 2)}\n`;

  // A run as the history lists it, from its receipt; the run is kept for comparisons too.
  function historyRun(receipt, folder, verification = { verdict: "verified", findings: [] }, sameProtocol = true) {
    records.set(receipt.run_id, { receipt, verdict: verification.verdict, sameProtocol });
    return {
      run_id: receipt.run_id,
      folder,
      started_at: receipt.started_at,
      status: receipt.status,
      arms: receipt.arms.map((a) => ({ key: a.arm, label: a.label, total_points: a.score.total_points, status: a.status, duration_ms: a.duration_ms, tampered: tampered(a) })),
      same_protocol: sameProtocol,
      damaged: false,
      verification,
    };
  }

  // Runs `run` through arms; its folder lies in base. onEnd(run) follows the receipt.
  function driveRun(run, arms, base, onEnd) {
    const startedAt = new Date();
    const receipt = makeReceipt(run.state.run_id, arms, startedAt);
    const order = receipt.execution.randomized_order;
    const finish = () => {
      receipt.completed_at = new Date().toISOString();
      receipt.status = run.cancelled ? "cancelled" : "complete";
      run.state.current_arm = null;
      run.state.status = receipt.status;
      run.state.receipt = receipt;
      const folder = run.state.output_folder;
      delete run.state.output_folder;
      run.state.output_folder = folder;
      receipts.set(run.state.run_id, receiptFileText(receipt));
      if (activeRun === run.state.run_id) activeRun = "";
      onEnd(run);
    };
    const nextArm = (index) => {
      if (run.cancelled || index >= order.length) {
        finish();
        return;
      }
      const key = order[index];
      run.state.current_arm = key;
      if (!(options.hang || []).includes(key)) run.armTimer = setTimeout(() => endArm(key, index, false), options.armMs);
      run.endCurrent = () => {
        clearTimeout(run.armTimer);
        run.armTimer = setTimeout(() => endArm(key, index, true), 400);
      };
    };
    const endArm = (key, index, cancelled) => {
      run.endCurrent = null;
      const limited = !cancelled && run.usageLimit && run.usageLimit(key);
      receipt.arms.push(limited ? usageLimitRecord(receipt.run_id, key) : armRecord(key, cancelled));
      run.state.completed_arms.push(key);
      nextArm(index + 1);
    };
    setTimeout(() => {
      if (run.cancelled) return finish();
      run.state.status = "running";
      run.state.output_folder = `${base}/${stampOf(startedAt)}_${run.state.run_id}`;
      nextArm(0);
    }, 300);
  }

  function newRun() {
    const id = hex(12);
    const run = { state: { run_id: id, status: "queued", current_arm: null, completed_arms: [], error: null }, cancelled: false };
    runs.set(id, run);
    activeRun = id;
    return run;
  }

  function cancelRun(run) {
    if (run.state.status === "queued" || run.state.status === "running") {
      run.cancelled = true;
      run.state.status = "cancelling";
      if (run.endCurrent) run.endCurrent();
    }
  }

  // Runs the study's runs one after another; the study is listed in the history from its start.
  // A resumed study goes on in its listed entry (resumed), which is in the history already.
  function driveStudy(study, arms, resumed = null) {
    const created = new Date();
    const listed = resumed || {
      kind: "study",
      study_id: study.state.study_id,
      folder: "",
      created_at: created.toISOString(),
      status: "running",
      arms: [...arms],
      repeats: study.state.repeats,
      interrupted_runs: [],
      resumed_at: [],
      in_another_service: false,
      damaged: false,
      verification: { verdict: "verified", findings: [] },
      runs: [],
    };
    const end = (status) => {
      study.state.status = status;
      study.state.current_run = null;
      listed.status = status;
      if (activeStudy === study.state.study_id) activeStudy = "";
    };
    const nextRun = () => {
      if (study.cancelled) return end("cancelled");
      if (study.state.completed_runs >= study.state.repeats) return end("complete");
      const run = newRun();
      study.current = run;
      study.state.current_run = run.state.run_id;
      study.state.run_ids.push(run.state.run_id);
      // options.usageLimit: { key, run } — that condition's arm in that run of the study (from 1)
      // ends on the agent's usage limit.
      const number = study.state.run_ids.length;
      if (options.usageLimit && options.usageLimit.run === number) run.usageLimit = (key) => key === options.usageLimit.key;
      driveRun(run, arms, listed.folder, (ended) => {
        study.current = null;
        study.state.completed_runs++;
        study.state.current_run = null;
        listed.runs.unshift(historyRun(ended.state.receipt, ended.state.output_folder));
        for (const arm of ended.state.receipt.arms) {
          study.state.arms_done.push({ run_id: ended.state.run_id, key: arm.arm, total_points: arm.score.total_points, status: arm.status, duration_ms: arm.duration_ms });
        }
        // The agent's usage limit stops the study after this run, resumable, as the service does.
        const limited = ended.state.receipt.arms.some((arm) => arm.status === "runner_error" && String(arm.error).includes("the agent's usage limit was reached"));
        if (limited && study.state.completed_runs < study.state.repeats && !study.cancelled) {
          if (plans.has(listed.study_id)) plans.get(listed.study_id).push(ended.state.run_id);
          study.current = null;
          study.state.status = "failed";
          study.state.error = USAGE_LIMIT_STOP;
          listed.status = "interrupted";
          if (activeStudy === study.state.study_id) activeStudy = "";
          return;
        }
        // A resumed study's record lists the runs it adds.
        if (plans.has(listed.study_id)) plans.get(listed.study_id).push(ended.state.run_id);
        // A cancel of the study's current run is a cancel of the study.
        if (ended.state.status === "cancelled") study.cancelled = true;
        setTimeout(nextRun, 200);
      });
    };
    setTimeout(() => {
      if (study.cancelled) return end("cancelled");
      study.state.status = "running";
      if (resumed) {
        listed.status = "running";
        listed.resumed_at.push(new Date().toISOString());
      } else {
        listed.folder = `${OUTPUT_BASE}/${stampOf(created)}_study_${study.state.study_id}`;
        history.unshift(listed);
      }
      study.state.output_folder = listed.folder;
      nextRun();
    }, 300);
  }

  // Reads a start request's body: the allowed keys in any letter case. Returns the request or
  // sends the refusal a run and a study share and returns null.
  async function readStart(req, res, keys, refusal, withArms = true) {
    let body = "";
    for await (const chunk of req) body += chunk;
    let request;
    try {
      request = JSON.parse(body);
      if (request !== null && (typeof request !== "object" || Array.isArray(request))) throw new Error();
      for (const k of Object.keys(request || {})) if (!keys.includes(k.toLowerCase())) throw new Error();
    } catch {
      sendError(res, refusal, 400);
      return null;
    }
    if (!request || request.acknowledge_usage !== true) {
      sendError(res, "usage acknowledgement required", 400);
      return null;
    }
    if (!withArms) return request;
    const arms = Array.isArray(request.arms) ? request.arms : [];
    const known = Object.keys(bundle.conditions);
    if (arms.length === 0 || arms.length > known.length) {
      sendError(res, "select between one and four conditions", 400);
      return null;
    }
    const normalised = [];
    for (const entry of arms) {
      const key = String(entry ?? "").trim().toUpperCase();
      if (!known.includes(key)) {
        sendError(res, `unknown condition ${JSON.stringify(String(entry ?? ""))}`, 400);
        return null;
      }
      if (normalised.includes(key)) {
        sendError(res, `duplicate condition ${JSON.stringify(key)}`, 400);
        return null;
      }
      normalised.push(key);
    }
    normalised.sort();
    return { ...request, arms: normalised };
  }

  // The refusals of an agent that is not ready and of a slot that is taken; true when sent.
  function refuseStart(res) {
    if (options.status === "not-found") sendError(res, "Codex not found", 412);
    else if (options.status !== "ready") sendError(res, "ChatGPT-authenticated Codex login required", 412);
    else if (activeRun || activeStudy) sendError(res, "another run is already active", 409);
    else return false;
    return true;
  }

  async function handleApi(req, res, pathname) {
    if ((req.headers["x-zevu-lab-token"] || "") !== token) return sendError(res, "invalid local capability", 403);
    const origin = req.headers.origin;
    if (origin) {
      let ok = false;
      try {
        ok = isLoopbackHost(new URL(origin).host);
      } catch {
        ok = false;
      }
      if (!ok) return sendError(res, "invalid origin", 403);
    }
    const reading = req.method === "GET" || req.method === "HEAD";
    if (pathname === "/api/status" && reading) {
      return setTimeout(() => sendJSON(res, 200, statusAnswer()), 150);
    }
    if (pathname === "/api/run" && req.method === "POST") {
      const request = await readStart(req, res, ["arms", "acknowledge_usage"], "invalid run request");
      if (!request || refuseStart(res)) return;
      const run = newRun();
      driveRun(run, request.arms, OUTPUT_BASE, (ended) => history.unshift({ kind: "run", run: historyRun(ended.state.receipt, ended.state.output_folder) }));
      return sendJSON(res, 202, { run_id: run.state.run_id });
    }
    if (pathname === "/api/study" && req.method === "POST") {
      const request = await readStart(req, res, ["arms", "acknowledge_usage", "repeats"], "invalid run request");
      if (!request) return;
      if (!Number.isInteger(request.repeats) || request.repeats < 1 || request.repeats > 50) {
        return sendError(res, "repeats must be between 1 and 50", 400);
      }
      if (refuseStart(res)) return;
      const id = hex(12);
      const study = {
        state: { study_id: id, status: "queued", repeats: request.repeats, completed_runs: 0, current_run: null, run_ids: [], output_folder: "", error: null, in_another_service: false, arms_done: [] },
        cancelled: false,
        current: null,
      };
      studies.set(id, study);
      activeStudy = id;
      driveStudy(study, request.arms);
      return sendJSON(res, 202, { study_id: id });
    }
    const resumeMatch = /^\/api\/study\/([^/]+)\/resume$/.exec(pathname);
    if (resumeMatch && req.method === "POST") {
      const request = await readStart(req, res, ["acknowledge_usage"], "invalid run request", false);
      if (!request || refuseStart(res)) return;
      const id = decodeURIComponent(resumeMatch[1]);
      const listed = history.find((entry) => entry.kind === "study" && entry.study_id === id);
      if (!listed) return sendError(res, "study not found", 404);
      if (listed.in_another_service) return sendError(res, "study is running in another service", 409);
      if (listed.status !== "interrupted") return sendError(res, "study has ended", 409);
      // In the study's order, oldest first; the arms done are read back from their receipts.
      const doneRuns = listed.runs.filter((run) => run.status === "complete").reverse();
      const done = doneRuns.map((run) => run.run_id);
      const armsDone = doneRuns.flatMap((run) => records.get(run.run_id).receipt.arms.map((arm) => ({ run_id: run.run_id, key: arm.arm, total_points: arm.score.total_points, status: arm.status, duration_ms: arm.duration_ms })));
      const study = {
        state: { study_id: id, status: "queued", repeats: listed.repeats, completed_runs: done.length, current_run: null, run_ids: done, output_folder: listed.folder, error: null, in_another_service: false, arms_done: armsDone },
        cancelled: false,
        current: null,
      };
      studies.set(id, study);
      activeStudy = id;
      driveStudy(study, listed.arms, listed);
      return sendJSON(res, 202, { study_id: id });
    }
    if (pathname === "/api/plan" && (reading || req.method === "POST")) return answerComparison(req, res, true);
    const studyMatch = /^\/api\/study\/([^/]+)(\/cancel)?$/.exec(pathname);
    if (studyMatch) {
      const study = studies.get(decodeURIComponent(studyMatch[1]));
      const earlier = history.find((entry) => entry.kind === "study" && entry.study_id === decodeURIComponent(studyMatch[1]));
      if (!study && earlier && !studyMatch[2] && reading) {
        const done = earlier.runs.filter((run) => run.status === "complete").map((run) => run.run_id).reverse();
        return sendJSON(res, 200, {
          study_id: earlier.study_id,
          status: earlier.status,
          repeats: earlier.repeats,
          completed_runs: done.length,
          current_run: null,
          run_ids: done,
          output_folder: earlier.folder,
          error: null,
          in_another_service: earlier.in_another_service === true,
          arms_done: [],
        });
      }
      if (studyMatch[2] && req.method === "POST") {
        if (!study) return sendError(res, "404 page not found", 404);
        if (study.state.status === "queued" || study.state.status === "running") {
          study.cancelled = true;
          study.state.status = "cancelling";
          if (study.current) cancelRun(study.current);
        }
        return sendJSON(res, 202, { status: "cancelling" });
      }
      if (!studyMatch[2] && reading) {
        if (!study) return sendError(res, "404 page not found", 404);
        return sendJSON(res, 200, study.state);
      }
    }
    const match = /^\/api\/run\/([^/]+)(\/cancel|\/receipt)?$/.exec(pathname);
    if (match) {
      const run = runs.get(decodeURIComponent(match[1]));
      const action = match[2] || "";
      if (action === "/cancel" && req.method === "POST") {
        if (!run) return sendError(res, "404 page not found", 404);
        cancelRun(run);
        return sendJSON(res, 202, { status: "cancelling" });
      }
      if (action === "/receipt" && reading) {
        if (!run || !run.state.receipt) return sendError(res, "receipt not ready", 404);
        res.setHeader("Content-Disposition", `attachment; filename="ZEVU-Lab-${run.state.run_id}-receipt.json"`);
        return sendJSON(res, 200, run.state.receipt);
      }
      if (action === "" && reading) {
        if (!run) return sendError(res, "404 page not found", 404);
        return sendJSON(res, 200, run.state);
      }
    }
    if (pathname === "/api/history" && reading) {
      return sendJSON(res, 200, { entries: history.slice(0, options.historyLimit), truncated: history.length > options.historyLimit });
    }
    const armMatch = /^\/api\/history\/run\/([^/]+)\/arm\/([^/]+)(\/log(\/search)?)?$/.exec(pathname);
    if (armMatch && reading) {
      const id = decodeURIComponent(armMatch[1]);
      const key = decodeURIComponent(armMatch[2]);
      const text = receipts.get(id);
      if (text === undefined) return sendError(res, "404 page not found", 404);
      const record = records.get(id);
      const view = armView(id, JSON.parse(text), key, answerKey, record ? record.sameProtocol : true);
      if (!view) return sendError(res, "404 page not found", 404);
      if (!armMatch[3]) return sendJSON(res, 200, view);
      const log = armLogBytes(id, key);
      if (armMatch[4]) {
        const query = new URL(req.url, "http://127.0.0.1").searchParams.get("q") || "";
        if (!query) return sendError(res, "empty search", 400);
        if (Buffer.byteLength(query) > LOG_SEARCH_LONGEST) return sendError(res, `search longer than ${LOG_SEARCH_LONGEST} bytes`, 400);
        return sendJSON(res, 200, { ...searchLog(log, query), log_bytes: log.length });
      }
      const range = byteRange(req.headers.range, log.length);
      res.setHeader("Accept-Ranges", "bytes");
      if (range.kind === "unsatisfiable") {
        res.setHeader("Content-Range", `bytes */${log.length}`);
        return sendError(res, "range not satisfiable", 416);
      }
      if (range.kind === "whole") return send(res, 200, log, "text/plain; charset=utf-8");
      res.setHeader("Content-Range", `bytes ${range.first}-${range.last}/${log.length}`);
      return send(res, 206, log.subarray(range.first, range.last + 1), "text/plain; charset=utf-8");
    }
    const receiptMatch = /^\/api\/history\/run\/([^/]+)\/receipt$/.exec(pathname);
    if (receiptMatch && reading) {
      const id = decodeURIComponent(receiptMatch[1]);
      const text = receipts.get(id);
      if (text === undefined) return sendError(res, "404 page not found", 404);
      res.setHeader("Content-Disposition", `attachment; filename="ZEVU-Lab-${id}-receipt.json"`);
      return send(res, 200, text, "application/json; charset=utf-8");
    }
    if (pathname === "/api/compare" && (reading || req.method === "POST")) return answerComparison(req, res);
    if (reading) return serveStatic(req, res, pathname);
    res.setHeader("Allow", "GET, HEAD");
    return sendError(res, "Method Not Allowed", 405);
  }

  // The runs of a comparison: those that verify and are not kept out, oldest first, and the
  // others with their verdict. offered: [{ id, keptOut }], keptOut the study's verdict that
  // keeps a run out whatever its own. Returns { used, excluded } or { refusal } for runs of
  // more than one protocol among those not kept out.
  function selectRuns(offered) {
    const chosen = offered.map(({ id, keptOut }) => ({ id, keptOut, record: records.get(id) }));
    const candidates = chosen.filter((c) => !c.keptOut && c.record.receipt);
    const protocols = new Set(candidates.map((c) => JSON.stringify(c.record.receipt.protocol)));
    if (protocols.size > 1) return { refusal: "runs of more than one protocol cannot be compared" };
    const usable = (c) => !c.keptOut && c.record.receipt && c.record.verdict === "verified";
    const used = chosen.filter(usable).map((c) => c.record.receipt);
    used.sort((a, b) => (a.started_at < b.started_at ? -1 : a.started_at > b.started_at ? 1 : 0));
    const excluded = chosen
      .filter((c) => !usable(c))
      .sort((a, b) => (a.id < b.id ? -1 : 1))
      .map((c) => ({ run_id: c.id, verdict: c.keptOut || c.record.verdict }));
    return { used, excluded };
  }

  // A study's runs as planned: those its STUDY.json lists ("missing" when its folder is gone),
  // then every other run in its folder, kept out as "not part of the study".
  function offerStudyRuns(study) {
    const present = study.runs.map((run) => run.run_id);
    const cut = cutRuns.get(study.study_id) || [];
    const listed = plans.get(study.study_id) || present;
    return [
      ...listed.map((id) => ({ id, keptOut: present.includes(id) ? null : "missing" })),
      ...cut.map((id) => ({ id, keptOut: "interrupted" })),
      ...present.filter((id) => !listed.includes(id) && !cut.includes(id)).map((id) => ({ id, keptOut: "not part of the study" })),
    ];
  }

  // GET /api/compare?study=<id> and POST /api/compare {"runs": [...]}, as JSON or, with
  // format=csv, as the per-task table.
  // With plan, GET and POST /api/plan: the same runs, and the difference to plan for.
  async function answerComparison(req, res, plan = false) {
    const invalid = "invalid compare request";
    const badDifference = "difference must be between 0 and 11";
    const query = new URL(req.url, "http://127.0.0.1").searchParams;
    const format = plan ? "json" : query.get("format") ?? "json";
    if (format !== "json" && format !== "csv") return sendError(res, invalid, 400);
    let difference = null;
    const scope = {};
    let offered;
    let excludedMore = 0;
    let name;
    if (req.method === "POST") {
      let body = "";
      for await (const chunk of req) body += chunk;
      let request;
      try {
        request = JSON.parse(body);
      } catch {
        return sendError(res, invalid, 400);
      }
      const extras = plan ? ["difference", "x", "y", "baseline"] : [];
      const members = request && typeof request === "object" ? 1 + extras.filter((name) => name in request).length : 1;
      const runIds = request && typeof request === "object" && !Array.isArray(request) && Object.keys(request).length === members ? request.runs : undefined;
      if (plan) difference = request && typeof request === "object" ? request.difference : null;
      if (plan && request && typeof request === "object") {
        for (const name of ["x", "y", "baseline"]) {
          if (!(name in request)) continue;
          if (typeof request[name] !== "string") return sendError(res, invalid, 400);
          scope[name] = request[name];
        }
      }
      if (!Array.isArray(runIds) || !runIds.every((id) => typeof id === "string" && /^[0-9a-f]{24}$/.test(id))) return sendError(res, invalid, 400);
      if (runIds.length < 1 || runIds.length > 500) return sendError(res, "select between 1 and 500 runs", 400);
      const twice = runIds.find((id, index) => runIds.indexOf(id) !== index);
      if (twice) return sendError(res, `duplicate run ${twice}`, 400);
      const unknown = runIds.find((id) => !records.has(id));
      if (unknown) return sendError(res, `run not found: ${unknown}`, 404);
      offered = runIds.map((id) => ({ id, keptOut: null }));
      name = runIds[0];
    } else {
      const studyId = query.get("study");
      if (studyId === null) return sendError(res, invalid, 400);
      if (plan) difference = /^[0-9.eE+-]+$/.test(query.get("difference") || "") ? Number(query.get("difference")) : null;
      for (const name of ["x", "y", "baseline"]) if (plan && query.get(name) !== null) scope[name] = query.get(name);
      const study = history.find((entry) => entry.kind === "study" && entry.study_id === studyId);
      if (!study) return sendError(res, "study not found", 404);
      offered = offerStudyRuns(study);
      excludedMore = study.unlisted_more || 0;
      name = studyId;
    }
    if (plan && !(typeof difference === "number" && Number.isFinite(difference) && difference > 0 && difference <= 11)) {
      return sendError(res, badDifference, 400);
    }
    if (plan && (("x" in scope) !== ("y" in scope) || ("x" in scope && "baseline" in scope))) return sendError(res, invalid, 400);
    const selection = selectRuns(offered);
    if (selection.refusal) return sendError(res, selection.refusal, 400);
    if (format === "csv") {
      res.setHeader("Content-Disposition", `attachment; filename="ZEVU-Lab-compare-${name}.csv"`);
      return send(res, 200, compareCsv(selection.used), "text/csv; charset=utf-8");
    }
    const labels = Object.fromEntries(Object.entries(bundle.conditions).map(([key, c]) => [key, c.label]));
    const comparison = compareReceipts(selection.used, selection.excluded, protocol, labels, excludedMore);
    if (!plan) return sendJSON(res, 200, comparison);
    const planned = planOf(comparison, difference, scope);
    return planned ? sendJSON(res, 200, planned) : sendError(res, "no such condition among these runs", 400);
  }

  // Past entries of each kind, older than anything started later.
  function seedHistory() {
    const now = Date.now();
    const day = 86_400_000;
    const past = (keys, age, { verification, sameProtocol = true, base = OUTPUT_BASE, outcomes = {} } = {}) => {
      const startedAt = new Date(now - age);
      const receipt = makeReceipt(hex(12), keys, startedAt);
      receipt.arms = receipt.execution.randomized_order.map((key) => armRecord(key, false, outcomes[key]));
      receipt.status = "complete";
      receipt.completed_at = new Date(startedAt.getTime() + 9 * 60_000).toISOString();
      if (!sameProtocol) receipt.protocol = { ...protocol, task_packet_sha256: sha(), answer_key_sha256: sha() };
      receipts.set(receipt.run_id, receiptFileText(receipt));
      return historyRun(receipt, `${base}/${stampOf(startedAt)}_${receipt.run_id}`, verification, sameProtocol);
    };
    const verified = { verdict: "verified", findings: [] };
    // A complete study of the conditions keys, made age ago, with the runs in its folder, each
    // { outcomes, verification } (run by run; all verified when only a count is given).
    const study = (keys, age, runs, verification = verified) => {
      const createdAt = new Date(now - age);
      const studyId = hex(12);
      const folder = `${OUTPUT_BASE}/${stampOf(createdAt)}_study_${studyId}`;
      const made = typeof runs === "number" ? Array.from({ length: runs }, () => ({})) : runs;
      return {
        kind: "study",
        study_id: studyId,
        folder,
        created_at: createdAt.toISOString(),
        status: "complete",
        arms: keys,
        repeats: made.length,
        interrupted_runs: [],
        resumed_at: [],
        in_another_service: false,
        damaged: false,
        verification,
        runs: made.map((run, index) => past(keys, age - (index + 1) * 11 * 60_000, { base: folder, ...run })),
      };
    };
    const folderName = (run) => run.folder.slice(run.folder.lastIndexOf("/") + 1);

    const compared = study(
      ["A", "B", "C"],
      6 * day,
      SEEDED_STUDY_OUTCOMES.map((outcomes, index) => ({
        outcomes,
        verification: index === SEEDED_STUDY_MISMATCH ? { verdict: "mismatch", findings: ["arm-C/answers.json: recorded SHA-256 9f2e, found 41ac"] } : undefined,
      })),
    );
    compared.verification = { verdict: "mismatch", findings: [`runs not verified: ${folderName(compared.runs[SEEDED_STUDY_MISMATCH])}`] };

    // Its folder as planned plus a run STUDY.json does not list; then a listed run's folder goes.
    const offPlan = study(["A", "B"], 8 * day, [...SEEDED_OFF_PLAN.listed, SEEDED_OFF_PLAN.unlisted].map((outcomes) => ({ outcomes })));
    offPlan.repeats = SEEDED_OFF_PLAN.listed.length;
    plans.set(offPlan.study_id, offPlan.runs.slice(0, offPlan.repeats).map((run) => run.run_id));
    const unlisted = offPlan.runs.at(-1);
    const [missing] = offPlan.runs.splice(SEEDED_OFF_PLAN.missing, 1);
    records.delete(missing.run_id);
    receipts.delete(missing.run_id);
    // The service names the first folders it does not list and counts the others.
    offPlan.unlisted = [folderName(unlisted)];
    offPlan.unlisted_more = SEEDED_OFF_PLAN.more;
    offPlan.verification = {
      verdict: "mismatch",
      findings: [
        `${folderName(unlisted)}: a run folder STUDY.json does not list`,
        `and ${SEEDED_OFF_PLAN.more.toLocaleString("en-US")} more`,
        `runs not verified: ${folderName(missing)}`,
      ],
    };

    // Its service stopped during its third run: two runs listed, the third cut off, no receipt.
    const interrupted = study(SEEDED_INTERRUPTED.arms, 5 * day, SEEDED_INTERRUPTED.done);
    interrupted.status = "interrupted";
    interrupted.repeats = SEEDED_INTERRUPTED.repeats;
    const cutAt = new Date(now - 5 * day + 40 * 60_000);
    const cutId = hex(12);
    records.set(cutId, { receipt: null, verdict: "incomplete", sameProtocol: true });
    interrupted.runs.push({
      run_id: cutId,
      folder: `${interrupted.folder}/${stampOf(cutAt)}_${cutId}`,
      started_at: null,
      status: null,
      arms: [],
      same_protocol: null,
      damaged: true,
      verification: { verdict: "incomplete", findings: ["RECEIPT.json: missing"] },
    });
    interrupted.interrupted_runs = [`${stampOf(cutAt)}_${cutId}`];
    plans.set(interrupted.study_id, interrupted.runs.slice(0, SEEDED_INTERRUPTED.done).map((run) => run.run_id));
    cutRuns.set(interrupted.study_id, [cutId]);

    const damagedAt = new Date(now - 3 * day);
    const damagedId = hex(12);
    records.set(damagedId, { receipt: null, verdict: "incomplete", sameProtocol: true });
    history.push(
      { kind: "run", run: past(["A", "B"], day, { verification: { verdict: "mismatch", findings: SEEDED_MISMATCH_FINDINGS } }) },
      {
        kind: "run",
        run: past(["C"], 2 * day, { sameProtocol: false, verification: { verdict: "digests only", findings: [SEEDED_OTHER_PROTOCOL_FINDING] } }),
      },
      {
        kind: "run",
        run: {
          run_id: damagedId,
          folder: `${OUTPUT_BASE}/${stampOf(damagedAt)}_${damagedId}`,
          started_at: damagedAt.toISOString(),
          status: null,
          arms: [],
          same_protocol: null,
          damaged: true,
          verification: { verdict: "incomplete", findings: ["RECEIPT.json: missing"] },
        },
      },
      study(["A", "D"], 4 * day, 2),
      compared,
      interrupted,
      offPlan,
    );
    // The service lists a study's runs newest first.
    for (const entry of history) if (entry.kind === "study") entry.runs.reverse();
  }

  async function serveStatic(req, res, pathname) {
    let relative = decodeURIComponent(pathname);
    if (relative.endsWith("/")) relative += "index.html";
    const file = path.join(webDir, path.normalize(relative));
    if (!file.startsWith(webDir + path.sep)) return sendError(res, "404 page not found", 404);
    try {
      const info = await stat(file);
      if (!info.isFile()) return sendError(res, "404 page not found", 404);
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
        "Last-Modified": info.mtime.toUTCString(),
      });
      res.end(req.method === "HEAD" ? undefined : body);
    } catch {
      sendError(res, "404 page not found", 404);
    }
  }

  const server = createServer((req, res) => {
    if (!isLoopbackHost(req.headers.host)) return sendError(res, "loopback host required", 403);
    for (const [name, value] of SECURITY_HEADERS) res.setHeader(name, value);
    const pathname = new URL(req.url, "http://127.0.0.1").pathname;
    const handler = pathname.startsWith("/api/") ? handleApi(req, res, pathname) : req.method === "GET" || req.method === "HEAD" ? serveStatic(req, res, pathname) : null;
    if (handler === null) {
      res.setHeader("Allow", "GET, HEAD");
      return sendError(res, "Method Not Allowed", 405);
    }
    handler.catch((error) => {
      console.error(error);
      if (!res.headersSent) sendError(res, "internal error", 500);
    });
  });

  const separator = options.listen.lastIndexOf(":");
  const host = options.listen.slice(0, separator) || "127.0.0.1";
  if (!isLoopbackHost(options.listen)) throw new Error("refusing non-loopback listen address");
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(Number(options.listen.slice(separator + 1)), host, resolve);
  });
  const address = `http://${host}:${server.address().port}`;
  if (options.history === "seeded") seedHistory();
  return {
    server,
    token,
    address,
    capabilityUrl: `${address}/#token=${token}`,
    history,
    // Changes what the status answer says, as if the visitor had fixed (or broken) the agent.
    setStatus(status) {
      options.status = status;
    },
    // Makes the arms of the given conditions that start from now on run until cancelled.
    setHang(keys) {
      options.hang = keys;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const mock = await startMock(options);
  process.stdout.write(`ZEVU Lab ${runnerVersion} (mock)\nLocal-only address: ${mock.address}\nResults stay on this computer. Press Control-C to stop.\n`);
  if (options.printUrl) {
    process.stdout.write(`Open this address in a browser: ${mock.capabilityUrl}\n`);
  } else if (options.open) {
    setTimeout(() => {
      const opener = spawn("xdg-open", [mock.capabilityUrl], { stdio: "ignore", detached: true });
      opener.on("error", () => process.stdout.write(`Open this address in a browser: ${mock.capabilityUrl}\n`));
      opener.unref();
    }, 250);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
}
