// The Compare view's "Plan a follow-up": for a difference in points, how many runs a new study
// would likely need to tell each pair of the compared conditions apart, as the service works it
// out from the same runs (GET /api/plan for a study, POST /api/plan for chosen runs), in words;
// and "Set up this study", which hands the conditions and the most runs any pair needs to the
// Lab form through the hook given to initPlanner (the person still reads and ticks the
// acknowledgement there).
//
// The plan follows whichever comparison the Compare view shows: it is asked for again each time
// the Compare card appears and each time the difference changes.
import { api, explain } from "./api.js";
import { byId, el, setMessage } from "./dom.js";
import { shownComparison } from "./compare.js";

// The most runs a study may plan: a pair that needs more is said so.
const MOST_RUNS = 50;
const DEFAULT_DIFFERENCE = 1;

const hooks = { setUpStudy: (arms, repeats) => {} };

let planAsked = 0;
let planned = null; // { arms, repeats } for "Set up this study", or null

export function initPlanner({ setUpStudy }) {
  hooks.setUpStudy = setUpStudy;
  const difference = byId("plan-difference");
  difference.value = String(DEFAULT_DIFFERENCE);
  difference.addEventListener("input", () => planShown());
  byId("plan-set-up").addEventListener("click", () => {
    if (planned) hooks.setUpStudy(planned.arms, planned.repeats);
  });
  // The Compare view's module opens and closes its card; the plan follows the card rather than
  // asking that module to call here.
  new MutationObserver(() => {
    if (!byId("compare-card").hidden) planShown();
  }).observe(byId("compare-card"), { attributes: true, attributeFilter: ["hidden"] });
}

const points = (d) => `${d} ${d === 1 ? "point" : "points"}`;

// The sentence for one pair of the plan at difference d.
export function pairPlanText(pair, d) {
  const apart = `To tell ${pair.x} from ${pair.y} by ${points(d)}`;
  if (Number.isInteger(pair.runs_needed)) return `${apart}, about ${pair.runs_needed} runs.`;
  if (Number.isInteger(pair.more_than)) {
    return `${apart}, more than ${pair.more_than} runs, more than one study can hold. A larger difference needs fewer.`;
  }
  return `${pair.x} and ${pair.y}: no estimate yet, since they ran together in fewer than two of these runs.`;
}

function chosenDifference() {
  const text = byId("plan-difference").value.trim();
  const d = text === "" ? NaN : Number(text);
  return Number.isFinite(d) && d > 0 && d <= 11 ? d : null;
}

function render(answer, d) {
  const pairs = Array.isArray(answer.pairs) ? answer.pairs : [];
  byId("plan-list").replaceChildren(
    ...pairs.map((pair) => el("li", { "data-pair": `${pair.x}-${pair.y}`, text: pairPlanText(pair, d) })),
  );
  const needed = pairs.map((pair) => (Number.isInteger(pair.runs_needed) ? pair.runs_needed : Number.isInteger(pair.more_than) ? MOST_RUNS : null));
  const known = needed.filter((n) => n !== null);
  const arms = [...new Set(pairs.flatMap((pair) => [pair.x, pair.y]))].sort();
  planned = known.length ? { arms, repeats: Math.max(...known) } : null;
  byId("plan-set-up").disabled = !planned;
}

async function planShown() {
  const asked = ++planAsked;
  const comparison = shownComparison();
  planned = null;
  byId("plan-set-up").disabled = true;
  setMessage(byId("plan-error"), "");
  byId("plan-list").replaceChildren();
  if (!comparison) return;
  const d = chosenDifference();
  if (d === null) {
    setMessage(byId("plan-error"), "Enter a difference above 0 and at most 11 points.");
    return;
  }
  const request = comparison.request;
  try {
    const answer = request.study
      ? await api("GET", `/api/plan?study=${encodeURIComponent(request.study)}&difference=${encodeURIComponent(String(d))}`)
      : await api("POST", "/api/plan", { runs: request.runs, difference: d });
    if (asked !== planAsked) return;
    render(answer, d);
  } catch (error) {
    if (asked !== planAsked) return;
    setMessage(byId("plan-error"), explain(error));
  }
}
