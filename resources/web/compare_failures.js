// What failed in a comparison, shown beside its figures and never hidden by them: per condition,
// its arms that did not complete (a runner error still counts with its score; a cancelled arm,
// or one that never started, counts nothing), its mean over its completed arms where that
// differs, and each pair's figures over the runs in which both arms completed where those
// differ. Also the words of a task cell, which tell a failure from a task that comes and goes.
import { byId, el, show } from "./dom.js";
import { conditionName, pairSentence, plural } from "./compare_words.js";

const pointsText = (value) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(1) : "—");

// A condition's arms that did not complete, as the comparison counts them.
export function notCompleted(condition) {
  const n = condition && condition.not_completed && typeof condition.not_completed === "object" ? condition.not_completed : {};
  const count = (name) => (Number.isInteger(n[name]) ? n[name] : 0);
  return { runnerError: count("runner_error"), environmentFailure: count("environment_failure"), cancelled: count("cancelled") };
}

// "1 runner error (counted with its score), 1 cancelled (not counted)", or "" when none failed.
export function failureWords({ runnerError, environmentFailure, cancelled }) {
  const parts = [];
  if (runnerError) parts.push(`${plural(runnerError, "runner error")} (counted with ${runnerError === 1 ? "its" : "their"} score)`);
  if (environmentFailure) parts.push(`${plural(environmentFailure, "environment failure")} (not counted)`);
  if (cancelled) parts.push(`${cancelled} cancelled (not counted)`);
  return parts.join(", ");
}

// What a task cell of the grid says: its k/n, and its mark. A task that the condition's
// completed arms scored in some runs but not all is "unstable"; one missed only by arms that
// ended in a runner error is marked with those failures instead.
export function tallyWords(tally) {
  const scored = Number(tally.scored) || 0;
  const runs = Number(tally.runs) || 0;
  const failed = Number(tally.failed) || 0;
  const failedScored = Number(tally.failed_scored) || 0;
  const completedScored = scored - failedScored;
  const completedRuns = runs - failed;
  const unstable = completedScored > 0 && completedScored < completedRuns;
  const failedMissed = failed - failedScored;
  const mark = unstable ? "unstable" : failedMissed > 0 ? `${failedMissed} failed` : null;
  const why = failed ? `; ${plural(failed, "run")} ended in a runner error` : "";
  return { scored, runs, unstable, failed: failedMissed > 0 && !unstable, mark, why };
}

export function renderFailures(conditions, pairs) {
  const box = byId("compare-failures");
  const items = [];
  for (const c of conditions) {
    const words = failureWords(notCompleted(c));
    if (!words) continue;
    const completed = c.completed && typeof c.completed === "object" ? c.completed : null;
    const over = completed
      ? Number(completed.runs) > 0
        ? ` Over its ${plural(completed.runs, "completed arm")} only: mean ${pointsText(completed.mean_points)} points.`
        : " None of its counted arms completed."
      : "";
    items.push(el("li", { "data-condition": c.key }, [el("strong", { text: `${conditionName(c)}: ` }), el("span", { "data-field": "failures", text: `${words}.${over}` })]));
  }
  const withP = pairs.filter((p) => typeof p.p === "number").length;
  for (const pair of pairs) {
    const both = pair.both_completed && typeof pair.both_completed === "object" ? pair.both_completed : null;
    if (!both) continue;
    const sentence = pairSentence({ ...both, x: pair.x, y: pair.y }, withP).replace("where both ran", "where both completed");
    items.push(el("li", { "data-pair": `${pair.x}-${pair.y}` }, [el("strong", { text: `${pair.x} vs ${pair.y}, over the runs where both completed: ` }), el("span", { "data-field": "both-completed", text: sentence })]));
  }
  box.replaceChildren(
    ...(items.length
      ? [
          el("h4", { text: "Arms that did not complete" }),
          el("p", { class: "hint", text: "A runner error counts with the points it scored, as every figure above counts it; these show what the failures did." }),
          el("ul", { class: "failure-list" }, items),
        ]
      : []),
  );
  show(box, items.length > 0);
}
