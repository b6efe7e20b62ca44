// The Compare view's "Plan a follow-up": for a difference in points, how many runs a new study
// would likely need to tell pairs of the compared conditions apart, as the service works it out
// from the same runs (GET /api/plan for a study, POST /api/plan for chosen runs), for each pair,
// one pair, or each condition against a baseline; in words, with the fewest runs the verdict's
// sign-flip test needs and the sd each pair is planned with; and "Set up this study", which hands
// the planned conditions and runs to the Lab form through the hook given to initPlanner (the
// person still reads and ticks the acknowledgement there).
//
// The plan follows whichever comparison the Compare view shows: it is asked for again each time
// the Compare card appears and each time the difference or what it is planned for changes.
import { api, explain } from "./api.js";
import { byId, el, setMessage } from "./dom.js";
import { shownComparison } from "./compare.js";
import { noPairToldApart, plural } from "./compare_words.js";

// The most runs a study may plan: a pair that needs more is said so.
const MOST_RUNS = 50;
const DEFAULT_DIFFERENCE = 1;

const hooks = { setUpStudy: (arms, repeats, note) => {} };

let planAsked = 0;
let planned = null; // { arms, repeats, note } for "Set up this study", or null

export function initPlanner({ setUpStudy }) {
  hooks.setUpStudy = setUpStudy;
  const difference = byId("plan-difference");
  difference.value = String(DEFAULT_DIFFERENCE);
  difference.addEventListener("input", () => planShown());
  byId("plan-for").addEventListener("change", () => planShown());
  byId("plan-set-up").addEventListener("click", () => {
    if (planned) hooks.setUpStudy(planned.arms, planned.repeats, planned.note);
  });
  // The Compare view's module opens and closes its card; the plan follows the card rather than
  // asking that module to call here.
  new MutationObserver(() => {
    if (!byId("compare-card").hidden) {
      offerScopes();
      planShown();
    }
  }).observe(byId("compare-card"), { attributes: true, attributeFilter: ["hidden"] });
}

const points = (d) => `${d} ${d === 1 ? "point" : "points"}`;
const figure = (n) => n.toFixed(2);

// "planned with an sd of 1.23, the one-sided 80 % upper limit of the sd of 0.58 from 3 runs".
function sdWords(pair) {
  if (typeof pair.sd_upper_80 !== "number" || typeof pair.sd !== "number") return "";
  if (pair.sd === 0) return ` (no spread in ${plural(pair.runs, "run")})`;
  return ` (planned with an sd of ${figure(pair.sd_upper_80)}, the one-sided 80 % upper limit of the sd of ${figure(pair.sd)} from ${plural(pair.runs, "run")})`;
}

// The sentence for one pair of the plan at difference d; fewest is the fewest runs at which the
// planned study's verdict could tell any pair apart.
export function pairPlanText(pair, d, fewest) {
  const apart = `To tell ${pair.x} from ${pair.y} by ${points(d)}`;
  if (Number.isInteger(pair.runs_needed)) {
    const floor = pair.runs_needed === fewest ? ", the fewest that can tell a pair apart" : "";
    return `${apart}, about ${pair.runs_needed} runs${floor}${sdWords(pair)}.`;
  }
  if (Number.isInteger(pair.more_than)) {
    return `${apart}, more than ${pair.more_than} runs: more than one study can hold${sdWords(pair)}. A larger difference needs fewer.`;
  }
  return `${pair.x} and ${pair.y}: no estimate yet, since they ran together in fewer than two of these runs.`;
}

// What the whole plan rests on: the fewest runs the sign-flip test behind the verdict needs
// (2/2ⁿ, times the pairs Holm adjusts over), and the sd taken at its upper limit.
export function planNote(answer) {
  const fewest = Number(answer.fewest_runs);
  const pairs = Number(answer.holm_pairs) || 1;
  if (!Number.isInteger(fewest) || fewest < 2) return "";
  const study = Array.isArray(answer.conditions) ? `a study of ${plural(answer.conditions.length, "condition")}` : "the study";
  return (
    `Planned for the sign-flip test the verdict uses: in ${study}, ${noPairToldApart(fewest - 1, pairs)}, so no plan is below ${fewest} runs. ` +
    "Each pair's sd is taken at its one-sided 80 % upper confidence limit, since an sd from a few runs is itself uncertain."
  );
}

// The choices of what to plan for, from the conditions of the comparison shown: each pair, each
// against a baseline, or one pair. A choice still offered stays chosen.
function offerScopes() {
  const select = byId("plan-for");
  const comparison = shownComparison();
  const keys = comparison && Array.isArray(comparison.answer.conditions) ? comparison.answer.conditions.map((c) => c.key).sort() : [];
  const kept = select.value;
  const options = [el("option", { value: "", text: "each pair" })];
  if (keys.length > 2) {
    options.push(el("optgroup", { label: "Each against a baseline" }, keys.map((key) => el("option", { value: `baseline:${key}`, text: `each against ${key}` }))));
  }
  if (keys.length > 1) {
    const pairs = keys.flatMap((x, i) => keys.slice(i + 1).map((y) => el("option", { value: `pair:${x}:${y}`, text: `${x} vs ${y} only` })));
    options.push(el("optgroup", { label: "One pair" }, pairs));
  }
  select.replaceChildren(...options);
  select.value = [...select.querySelectorAll("option")].some((option) => option.value === kept) ? kept : "";
}

// The scope chosen, as the request's members: {}, { baseline } or { x, y }.
function chosenScope() {
  const [kind, first, second] = byId("plan-for").value.split(":");
  if (kind === "baseline" && first) return { baseline: first };
  if (kind === "pair" && first && second) return { x: first, y: second };
  return {};
}

function chosenDifference() {
  const text = byId("plan-difference").value.trim();
  const d = text === "" ? NaN : Number(text);
  return Number.isFinite(d) && d > 0 && d <= 11 ? d : null;
}

// What "Set up this study" hands the Lab form: the planned conditions and the most runs a pair
// needs; a pair no study can plan for is set up at the most runs, saying that it would likely
// not be found.
export function plannedStudy(answer, d) {
  const pairs = Array.isArray(answer.pairs) ? answer.pairs : [];
  const needed = pairs.filter((pair) => Number.isInteger(pair.runs_needed)).map((pair) => pair.runs_needed);
  const farOff = pairs.filter((pair) => Number.isInteger(pair.more_than));
  if (!needed.length && !farOff.length) return null;
  const arms = Array.isArray(answer.conditions) ? [...answer.conditions] : [...new Set(pairs.flatMap((pair) => [pair.x, pair.y]))].sort();
  if (!farOff.length) return { arms, repeats: Math.max(...needed), note: null };
  const which = farOff.map((pair) => `${pair.x} from ${pair.y}`).join(", ");
  return {
    arms,
    repeats: MOST_RUNS,
    note: `${MOST_RUNS} runs, the most a study can plan: a difference of ${points(d)} would likely not be found even so when telling ${which} apart.`,
  };
}

function render(answer, d) {
  const pairs = Array.isArray(answer.pairs) ? answer.pairs : [];
  byId("plan-note").textContent = planNote(answer);
  byId("plan-list").replaceChildren(
    ...pairs.map((pair) => el("li", { "data-pair": `${pair.x}-${pair.y}`, text: pairPlanText(pair, d, Number(answer.fewest_runs)) })),
  );
  planned = plannedStudy(answer, d);
  byId("plan-set-up").disabled = !planned;
}

async function planShown() {
  const asked = ++planAsked;
  const comparison = shownComparison();
  planned = null;
  byId("plan-set-up").disabled = true;
  setMessage(byId("plan-error"), "");
  byId("plan-note").textContent = "";
  byId("plan-list").replaceChildren();
  if (!comparison) return;
  const d = chosenDifference();
  if (d === null) {
    setMessage(byId("plan-error"), "Enter a difference above 0 and at most 11 points.");
    return;
  }
  const request = comparison.request;
  const scope = chosenScope();
  try {
    const query = Object.entries(scope)
      .map(([name, value]) => `&${name}=${encodeURIComponent(value)}`)
      .join("");
    const answer = request.study
      ? await api("GET", `/api/plan?study=${encodeURIComponent(request.study)}&difference=${encodeURIComponent(String(d))}${query}`)
      : await api("POST", "/api/plan", { runs: request.runs, difference: d, ...scope });
    if (asked !== planAsked) return;
    render(answer, d);
  } catch (error) {
    if (asked !== planAsked) return;
    setMessage(byId("plan-error"), explain(error));
  }
}
