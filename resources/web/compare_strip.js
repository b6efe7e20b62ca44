// The Compare view's strip plot, beside the means: each run's total points per condition as a
// dot in that condition's column, the dots of one run joined by a line (the conditions of a run
// ran together, and the comparison pairs them run by run), and each condition's mean as a bar
// across its column. The points are those History lists for each run used; an arm that did not
// complete is drawn hollow. It describes, and tests nothing.
import { el, svg } from "./dom.js";
import { MAX_POINTS } from "./format.js";

const COLUMN = 56;
const LEFT = 34;
const TOP = 12;
const PLOT = 200;
const BOTTOM = 34;

const y = (points) => TOP + PLOT - (Math.max(0, Math.min(MAX_POINTS, points)) / MAX_POINTS) * PLOT;

// The points of each run used: [{ runId, number (from 1, oldest first), arms: { key: { points,
// completed } } }], from the runs as History lists them (listed(runId), or undefined).
export function runPoints(runIds, keys, listed) {
  return runIds.map((runId, index) => {
    const run = listed(runId);
    const arms = {};
    for (const arm of run && Array.isArray(run.arms) ? run.arms : []) {
      if (keys.includes(arm.key) && typeof arm.total_points === "number") arms[arm.key] = { points: arm.total_points, completed: arm.status === "completed" };
    }
    return { runId, number: index + 1, arms };
  });
}

// Draws into box the runs (runPoints) of conditions ([{ key, mean_points }]).
export function renderStripPlot(box, conditions, runs) {
  const keys = conditions.map((c) => c.key);
  const width = LEFT + keys.length * COLUMN + 8;
  const height = TOP + PLOT + BOTTOM;
  const drawn = runs.filter((run) => keys.some((key) => run.arms[key]));
  const words = drawn.map((run) => `run ${run.number}: ${keys.filter((key) => run.arms[key]).map((key) => `${key} ${run.arms[key].points}`).join(", ")}`);
  const chart = svg("svg", {
    class: "strip-plot",
    viewBox: `0 0 ${width} ${height}`,
    width,
    height,
    role: "img",
    "aria-label": `Total points of each run per condition, the conditions of a run joined: ${words.join("; ") || "no run"}.`,
  });
  for (const tick of [0, 2, 4, 6, 8, 10]) {
    chart.append(
      svg("line", { class: tick === 0 ? "axis" : "grid", x1: LEFT, x2: width - 4, y1: y(tick), y2: y(tick) }),
      svg("text", { class: "tick", x: LEFT - 8, y: y(tick) + 4, "text-anchor": "end", text: String(tick) }),
    );
  }
  const center = (index) => LEFT + index * COLUMN + COLUMN / 2;
  keys.forEach((key, index) => chart.append(svg("text", { class: "strip-key", x: center(index), y: TOP + PLOT + 20, "text-anchor": "middle", text: key })));
  // Runs side by side within a column, so that equal points stay apart.
  const spread = Math.min(24, COLUMN - 28);
  const offset = (runIndex) => (drawn.length > 1 ? -spread / 2 + (spread * runIndex) / (drawn.length - 1) : 0);
  drawn.forEach((run, runIndex) => {
    const at = keys.map((key, index) => (run.arms[key] ? [center(index) + offset(runIndex), y(run.arms[key].points), key] : null)).filter(Boolean);
    const group = svg("g", { class: "strip-run", "data-run-id": run.runId, "data-run": run.number });
    group.append(svg("title", { text: `Run ${run.number}: ${at.map(([, , key]) => `${key} ${run.arms[key].points}`).join(", ")}` }));
    if (at.length > 1) group.append(svg("polyline", { class: "strip-join", points: at.map(([x, py]) => `${x.toFixed(1)},${py.toFixed(1)}`).join(" ") }));
    for (const [x, py, key] of at) {
      const arm = run.arms[key];
      group.append(svg("circle", { class: `strip-dot${arm.completed ? "" : " failed"}`, cx: x.toFixed(1), cy: py.toFixed(1), r: 4.5, "data-condition": key, "data-points": arm.points }));
    }
    chart.append(group);
  });
  conditions.forEach((c, index) => {
    if (typeof c.mean_points !== "number") return;
    chart.append(svg("line", { class: "strip-mean", "data-condition": c.key, x1: center(index) - COLUMN / 2 + 8, x2: center(index) + COLUMN / 2 - 8, y1: y(c.mean_points), y2: y(c.mean_points) }));
  });
  box.replaceChildren(
    el("p", { class: "strip-title", text: "Each run's points" }),
    el("div", { class: "chart-box" }, [chart]),
    el("p", { class: "hint strip-legend", text: "A dot per run and condition, a run's dots joined; the bar is the mean. A hollow dot: the arm did not complete." }),
  );
}
