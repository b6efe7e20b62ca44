// The words and numbers of a comparison, without the DOM: means and intervals in points, each
// pair's sentence, detail and task description, and what each condition and pair cost.
import { labelBesideKey } from "./format.js";

// Numbers, written with the real minus sign.
const withMinus = (text) => text.replace(/^-/, "\u2212");

// A mean or an interval's limit in points, to one decimal.
function formatPoints(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  const text = value.toFixed(1);
  return withMinus(/^-0\.0$/.test(text) ? "0.0" : text);
}

// A number with its sign written out: "+8", "\u22123", "+0.5", "0".
export const signedNumber = (n) => (n > 0 ? `+${n}` : n < 0 ? `\u2212${-n}` : "0");

export const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function conditionName(condition) {
  return `${condition.key} · ${labelBesideKey(condition.key, condition.label)}`;
}

// ", cut at 0" (or "at 0 and 11") for the ends of its scale an interval was moved in to, as the
// answer's ci95_cut_at names them; "" when none was.
export function cutWords(cutAt) {
  const ends = Array.isArray(cutAt) ? cutAt.filter((end) => typeof end === "number") : [];
  return ends.length ? `, cut at ${ends.map((end) => withMinus(String(end))).join(" and ")}` : "";
}

// Whether a condition's runs all scored the same: an interval closed on the mean says no more
// than that.
export const allScoredAlike = (condition) => Array.isArray(condition.ci95) && condition.ci95[0] === condition.ci95[1] && Number(condition.runs) >= 2;

export function meanDetail(condition) {
  const runs = plural(condition.runs, "run");
  if (allScoredAlike(condition)) return `${condition.runs === 2 ? "both runs" : `all ${runs}`} scored ${formatPoints(condition.mean_points).replace(/\.0$/, "")}`;
  const mean = `mean ${formatPoints(condition.mean_points)} points`;
  if (!Array.isArray(condition.ci95)) {
    return `${mean} (${condition.runs === 1 ? "no interval from a single run" : "no interval"}), ${runs}`;
  }
  return `${mean} (95 % CI ${formatPoints(condition.ci95[0])} to ${formatPoints(condition.ci95[1])}${cutWords(condition.ci95_cut_at)}), ${runs}`;
}

// ---------------------------------------------------------------------------------------------
// A pair's words. The console verifier words a pair in the same text, so these follow its
// rules to the character but one: points to one decimal ("-0.0" as "0.0"), their minus sign the
// real one here where a console writes an ASCII "-"; p-values
// to two significant digits without trailing zeros, below 0.0001 as "< 0.0001"; a tie on the
// exact binary value rounds away from zero, as toFixed and toPrecision round it (0.125 reads
// 0.13).

// Whether a pair ran together in too few runs for anything but a description.
export const tooFewRuns = (pair) => !(Number(pair.runs) >= 2);

// The whole points scale, as a pair's difference spans it.
const SCALE = 11;

// Whether a pair's interval is the whole scale: too few runs to bound its difference (drawn
// without whiskers).
export const unbounded = (pair) => Array.isArray(pair.ci95) && pair.ci95[0] <= -SCALE && pair.ci95[1] >= SCALE;

// The smallest p the sign-flip test can give n runs, 2/2ⁿ, times the pairs Holm's first step
// multiplies the smallest by; at most 1.
export const smallestPossibleP = (runs, pairs) => Math.min(1, Math.max(1, pairs) * 2 ** (1 - runs));

// The fewest runs at which some pair of pairs could be told apart: smallestPossibleP below 0.05.
export function fewestRunsToTellApart(pairs) {
  let n = 1;
  while (smallestPossibleP(n, pairs) >= 0.05) n++;
  return n;
}

// "with 3 runs no pair can be told apart: the smallest possible p is 0.25" and, over several
// pairs, " after Holm over 6 pairs", as the console says it.
export function noPairToldApart(runs, pairs) {
  const holm = pairs > 1 ? ` after Holm over ${plural(pairs, "pair")}` : "";
  return `with ${plural(runs, "run")} no pair can be told apart: the smallest possible p is ${pairP(smallestPossibleP(runs, pairs))}${holm}`;
}

// "95 % CI 1.2 to 4.1" or, when it is the whole scale, "too few runs to bound the difference".
function pairInterval(pair) {
  if (unbounded(pair)) return "too few runs to bound the difference";
  const ci = Array.isArray(pair.ci95) ? pair.ci95 : [null, null];
  return `95 % CI ${pairPoints(ci[0])} to ${pairPoints(ci[1])}`;
}

// Points to one decimal, as the console writes them but for the minus sign.
function pairPoints(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  const text = value.toFixed(1);
  return text === "-0.0" ? "0.0" : withMinus(text);
}

// A p-value without its "p": "< 0.0001" or its two significant digits ("0.13", "1").
function pairP(p) {
  if (typeof p !== "number" || !Number.isFinite(p)) return "—";
  return p < 0.0001 ? "< 0.0001" : String(Number(p.toPrecision(2)));
}

// "= 0.13" or "< 0.0001", to follow "p ".
const pairPAfterP = (p) => (typeof p === "number" && p < 0.0001 ? pairP(p) : `= ${pairP(p)}`);

// Whether Holm's adjusted p-value puts the pair's difference beyond run-to-run noise.
export const beyondNoise = (pair) => typeof pair.p_holm === "number" && pair.p_holm < 0.05;

// "A scored 1.3 points more per run than B", "… fewer …" or "A scored as many points per run as B".
function pairHowMuch(pair) {
  const { x, y } = pair;
  const size = pairPoints(Math.abs(pair.mean_difference));
  if (size === "0.0") return `${x} scored as many points per run as ${y}`;
  return `${x} scored ${size} points ${pair.mean_difference > 0 ? "more" : "fewer"} per run than ${y}`;
}

// ", 0.38 after Holm over 3 pairs" after a pair's p; nothing with one pair, where Holm's
// adjustment changes nothing. tested is the number of pairs of the comparison that have a
// p-value (those Holm's adjustment runs over).
const afterHolm = (pair, tested) => (tested > 1 ? `, ${pairP(pair.p_holm)} after Holm over ${plural(tested, "pair")}` : "");

// What a pair says, as one sentence.
export function pairSentence(pair, tested) {
  const { x, y } = pair;
  if (tooFewRuns(pair)) return `${x} vs ${y}: needs at least two runs in which both ran.`;
  const runs = Number(pair.runs);
  let verdict = "unlikely to be run-to-run noise alone";
  if (!beyondNoise(pair)) {
    verdict = "not distinguishable from run-to-run noise at this number of runs";
    if (smallestPossibleP(runs, tested) >= 0.05) verdict += `; ${noPairToldApart(runs, tested)}`;
    else if (typeof pair.detectable_difference === "number") verdict += `; differences under ${pairPoints(pair.detectable_difference)} points would likely go unseen`;
    else if (typeof pair.sd === "number" && pair.sd > 0) verdict += `; the detectable difference is more than the scale: no difference would likely be seen with ${plural(runs, "run")}`;
  }
  return `In the ${pair.runs} runs where both ran, ${pairHowMuch(pair)} (${pairInterval(pair)}); p ${pairPAfterP(pair.p)}${afterHolm(pair, tested)}: ${verdict}.`;
}

// The tasks one scored and the other missed, as a description only (no inference is drawn
// from tasks: the ten tasks of an arm come from one agent call); null when they never ran
// together.
export function pairTasks(pair) {
  const { x, y } = pair;
  if (!(Number(pair.runs) >= 1)) return null;
  return `Tasks: ${x} scored ${pair.x_only} that ${y} missed, ${y} scored ${pair.y_only} that ${x} missed.`;
}

// The short form beside a pair's mark in the chart.
export function pairDetail(pair, tested) {
  if (tooFewRuns(pair)) return "needs at least two runs in which both ran";
  const mean = pairPoints(pair.mean_difference);
  const ci = Array.isArray(pair.ci95) ? ` (${pairInterval(pair)})` : "";
  return `${pair.mean_difference > 0 && mean !== "0.0" ? "+" : ""}${mean} points per run${ci}, ${pair.runs} runs; p ${pairPAfterP(pair.p)}${tested > 1 ? `, ${pairP(pair.p_holm)} after Holm` : ""}`;
}

// ---------------------------------------------------------------------------------------------
// What a condition cost: tokens (as the agent reported them) and time, worded as measured, with
// no verdict: the comparison tests points only.

// A whole number of tokens with thousands separators and the real minus sign.
export function formatTokens(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  const rounded = Math.round(value);
  return withMinus((Object.is(rounded, -0) ? 0 : rounded).toLocaleString("en-US"));
}

// A time in words: "42.5 s", "1 min 34 s", "1 h 2 min"; negative (an interval's lower limit)
// with the real minus sign.
export function timeWords(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
  const sign = ms < 0 ? "\u2212" : "";
  const total = Math.abs(ms) / 1000;
  if (total < 60) {
    const seconds = total.toFixed(1);
    return seconds === "0.0" ? "0 s" : `${sign}${seconds} s`;
  }
  const whole = Math.round(total);
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const seconds = whole % 60;
  if (hours) return `${sign}${hours} h ${minutes} min`;
  return `${sign}${minutes} min${seconds ? ` ${seconds} s` : ""}`;
}

const interval = (ci, write, cutAt) => (Array.isArray(ci) ? `95 % CI ${write(ci[0])} to ${write(ci[1])}${cutWords(cutAt)}` : null);

// "mean 18,432 tokens per run (95 % CI 15,120 to 21,744; 4 runs with a reported count)" and its
// forms without runs or without an interval.
export function tokensDetail(condition) {
  const tokens = condition.tokens && typeof condition.tokens === "object" ? condition.tokens : {};
  const runs = Number(tokens.runs) || 0;
  if (!runs || typeof tokens.mean !== "number") return "no run reported a token count";
  const reported = `${plural(runs, "run")} with a reported count`;
  const ci = interval(tokens.ci95, formatTokens, tokens.ci95_cut_at);
  return `mean ${formatTokens(tokens.mean)} tokens per run (${ci ? `${ci}; ` : "no interval; "}${reported})`;
}

// "took 1 min 34 s per run on average (95 % CI 1 min 20 s to 1 min 48 s)".
export function timeDetail(condition) {
  const time = condition.duration_ms && typeof condition.duration_ms === "object" ? condition.duration_ms : {};
  if (typeof time.mean !== "number") return "no time measured";
  const ci = interval(time.ci95, timeWords, time.ci95_cut_at);
  return `took ${timeWords(time.mean)} per run on average${ci ? ` (${ci})` : " (no interval)"}`;
}

// A pair's difference in tokens, X − Y per run: "A used 750 tokens more per run than B (95 % CI
// −1,156 to 2,656; 2 runs in which both reported tokens)".
export function pairTokensSentence(pair) {
  const { x, y } = pair;
  const tokens = pair.tokens && typeof pair.tokens === "object" ? pair.tokens : {};
  const runs = Number(tokens.runs) || 0;
  if (!runs || typeof tokens.mean_difference !== "number") return `Tokens: no run in which both ${x} and ${y} reported a count.`;
  const size = formatTokens(Math.abs(tokens.mean_difference));
  const how = size === "0" ? `${x} used as many tokens per run as ${y}` : `${x} used ${size} tokens ${tokens.mean_difference > 0 ? "more" : "fewer"} per run than ${y}`;
  const where = `${plural(runs, "run")} in which both reported tokens`;
  const ci = interval(tokens.ci95, formatTokens);
  return `${how} (${ci ? `${ci}; ` : ""}${where}).`;
}

// A pair's difference in time, X − Y per run: "A took 12.3 s longer per run than B (95 % CI …;
// 4 runs in which both ran)".
export function pairTimeSentence(pair) {
  const { x, y } = pair;
  const time = pair.duration_ms && typeof pair.duration_ms === "object" ? pair.duration_ms : {};
  const runs = Number(time.runs) || 0;
  if (!runs || typeof time.mean_difference !== "number") return `Time: no run in which both ${x} and ${y} ran.`;
  const size = timeWords(Math.abs(time.mean_difference));
  const how = size === "0 s" ? `${x} took as long per run as ${y}` : `${x} took ${size} ${time.mean_difference > 0 ? "longer" : "less"} per run than ${y}`;
  const ci = interval(time.ci95, timeWords);
  return `${how} (${ci ? `${ci}; ` : ""}${plural(runs, "run")} in which both ran).`;
}
