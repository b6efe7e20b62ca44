// The Compare view's charts and tables, drawn from a comparison's answer without asking the
// service anything: the dot chart (marks with their intervals on one axis, one focusable row per
// entry) behind the means, the tokens each condition used and the forest plot of pairs, what
// each condition took in time, each pair's sentences and costs, the tasks grid and the severe
// false supports.
import { byId, el, svg } from "./dom.js";
import { MAX_POINTS, TASK_IDS } from "./format.js";
import {
  beyondNoise,
  conditionName,
  meanDetail,
  pairDetail,
  pairSentence,
  pairTasks,
  pairTimeSentence,
  pairTokensSentence,
  plural,
  signedNumber,
  timeDetail,
  tokensDetail,
  tooFewRuns,
  unbounded,
} from "./compare_words.js";
import { tallyWords } from "./compare_failures.js";

// A chart of marks with intervals on one axis, one focusable row per entry, drawn into box.
// rows: { data, label, detail, value, low, high, cutAt } (value null: no mark; low and high
// null: no interval; a limit cut at a scale's end, listed in cutAt, ends without a cap); axis:
// { min, max, ticks, tickText, zero, title }.
const TRACK_HEIGHT = 30;
const TRACK_PAD = 3; // percent of the width kept free at each end

function dotChart(box, rows, axis, listLabel) {
  const at = (value) => TRACK_PAD + ((Math.min(axis.max, Math.max(axis.min, value)) - axis.min) / (axis.max - axis.min)) * (100 - 2 * TRACK_PAD);
  const pct = (value) => `${at(value).toFixed(3)}%`;
  const mid = TRACK_HEIGHT / 2;

  const track = (row) => {
    const drawing = svg("svg", { class: "dot-track", width: "100%", height: TRACK_HEIGHT, "aria-hidden": "true", focusable: "false" });
    for (const tick of axis.ticks) drawing.append(svg("line", { class: "dot-grid", x1: pct(tick), x2: pct(tick), y1: 2, y2: TRACK_HEIGHT - 2 }));
    if (axis.zero !== undefined) drawing.append(svg("line", { class: "dot-zero", x1: pct(axis.zero), x2: pct(axis.zero), y1: 0, y2: TRACK_HEIGHT }));
    if (typeof row.value !== "number") {
      // Beside the zero line, not across it.
      const x = axis.zero !== undefined ? pct(axis.zero) : pct(axis.min);
      drawing.append(svg("text", { class: "dot-none", x, dx: 8, y: mid + 4, text: row.none || "" }));
      return drawing;
    }
    if (typeof row.low === "number" && typeof row.high === "number") {
      drawing.append(svg("line", { class: "dot-whisker", x1: pct(row.low), x2: pct(row.high), y1: mid, y2: mid }));
      const cut = Array.isArray(row.cutAt) ? row.cutAt : [];
      for (const end of [row.low, row.high]) {
        // A limit beyond the axis ends at its edge without a cap, as does one cut at the scale.
        if (end >= axis.min && end <= axis.max && !cut.includes(end)) drawing.append(svg("line", { class: "dot-cap", x1: pct(end), x2: pct(end), y1: mid - 7, y2: mid + 7 }));
      }
    }
    drawing.append(svg("circle", { class: "dot-mark", cx: pct(row.value), cy: mid, r: 6 }));
    return drawing;
  };

  const list = el(
    "ol",
    { class: "dot-rows", "aria-label": listLabel },
    rows.map((row) =>
      el("li", { class: `dot-row${typeof row.value === "number" ? "" : " no-mark"}`, tabindex: 0, "aria-label": `${row.label}: ${row.detail}`, ...row.data }, [
        el("div", { class: "dot-text" }, [el("span", { class: "dot-label", text: row.label }), el("span", { class: "dot-detail", "data-field": "detail", text: row.detail })]),
        track(row),
      ]),
    ),
  );
  const scale = svg("svg", { class: "dot-track dot-scale", width: "100%", height: 18, focusable: "false" });
  for (const tick of axis.ticks) scale.append(svg("text", { class: "dot-tick", x: pct(tick), y: 13, "text-anchor": "middle", text: axis.tickText(tick) }));
  const axisRow = el("div", { class: "dot-axis", "aria-hidden": "true" }, [el("span"), el("div", {}, [scale, el("p", { class: "dot-axis-title", text: axis.title })])]);
  box.replaceChildren(list, axisRow);
}

export function renderMeansChart(conditions) {
  const rows = conditions.map((c) => ({
    data: { "data-condition": c.key },
    label: conditionName(c),
    detail: meanDetail(c),
    value: c.mean_points,
    low: Array.isArray(c.ci95) ? c.ci95[0] : null,
    high: Array.isArray(c.ci95) ? c.ci95[1] : null,
    cutAt: c.ci95_cut_at,
  }));
  const ticks = Array.from({ length: MAX_POINTS + 1 }, (_, i) => i);
  dotChart(byId("means-chart"), rows, { min: 0, max: MAX_POINTS, ticks, tickText: String, title: `Mean total points (0 to ${MAX_POINTS})` }, "Mean points per condition");
}

// A round step for an axis from 0 to at least top: 1, 2 or 5 times a power of ten, four or
// five steps in all.
function roundStep(top) {
  const rough = top / 4;
  const power = 10 ** Math.floor(Math.log10(rough));
  return [1, 2, 5, 10].map((m) => m * power).find((step) => step >= rough) || 10 * power;
}

const shortTokens = (n) => (n >= 1e6 ? `${n / 1e6}M` : n >= 1000 ? `${n / 1000}k` : String(n));

// What each condition cost: its mean tokens charted with their interval (from 0; a lower limit
// below it ends at the edge), and its time in words.
export function renderCost(conditions) {
  const rows = conditions.map((c) => {
    const tokens = c.tokens && typeof c.tokens === "object" ? c.tokens : {};
    return {
      data: { "data-condition": c.key },
      label: conditionName(c),
      detail: tokensDetail(c),
      value: typeof tokens.mean === "number" ? tokens.mean : null,
      low: Array.isArray(tokens.ci95) ? tokens.ci95[0] : null,
      high: Array.isArray(tokens.ci95) ? tokens.ci95[1] : null,
      cutAt: tokens.ci95_cut_at,
      none: "no token count",
    };
  });
  const drawn = rows.flatMap((row) => [row.value, row.high]).filter((v) => typeof v === "number" && Number.isFinite(v));
  const step = roundStep(Math.max(1, ...drawn));
  const top = step * Math.max(1, Math.ceil(Math.max(1, ...drawn) / step));
  const ticks = Array.from({ length: Math.round(top / step) + 1 }, (_, i) => i * step);
  dotChart(byId("tokens-chart"), rows, { min: 0, max: top, ticks, tickText: shortTokens, title: "Mean tokens per run, as the agent reported them" }, "Mean tokens per condition");
  byId("time-list").replaceChildren(
    ...conditions.map((c) =>
      el("li", { "data-condition": c.key }, [el("span", { class: "severe-name", text: `${conditionName(c)}:` }), el("span", { "data-field": "time", text: timeDetail(c) })]),
    ),
  );
}

// The half-width of the pairs' axis, in points: the smallest of a few round spans that holds
// every mean and interval drawn, at most the whole 0 to 11 scale (a limit beyond it ends at the
// edge).
function pairSpan(pairs) {
  const drawn = pairs.filter((p) => !tooFewRuns(p)).flatMap((p) => [p.mean_difference, ...(Array.isArray(p.ci95) && !unbounded(p) ? p.ci95 : [])]);
  const widest = Math.max(0, ...drawn.filter((v) => typeof v === "number" && Number.isFinite(v)).map(Math.abs));
  return [1, 2, 5, MAX_POINTS].find((span) => widest <= span) || MAX_POINTS;
}

// The verdict a pair's row carries: beyond noise by Holm's p, within it, or too few runs.
const pairVerdict = (pair) => (tooFewRuns(pair) ? "too-few" : beyondNoise(pair) ? "below" : "noise");

export function renderPairs(pairs) {
  const box = byId("pairs-chart");
  const sentences = byId("pair-sentences");
  if (!pairs.length) {
    box.replaceChildren(el("p", { class: "muted", text: "Only one condition ran, so there is no pair to compare." }));
    sentences.replaceChildren();
    return;
  }
  const span = pairSpan(pairs);
  const tested = pairs.filter((pair) => typeof pair.p === "number").length;
  const rows = pairs.map((pair) => ({
    data: { "data-pair": `${pair.x}-${pair.y}`, "data-verdict": pairVerdict(pair) },
    label: `${pair.x} vs ${pair.y}`,
    detail: pairDetail(pair, tested),
    value: tooFewRuns(pair) || typeof pair.mean_difference !== "number" ? null : pair.mean_difference,
    // The whole scale bounds nothing: no whiskers.
    low: Array.isArray(pair.ci95) && !unbounded(pair) ? pair.ci95[0] : null,
    high: Array.isArray(pair.ci95) && !unbounded(pair) ? pair.ci95[1] : null,
    // Short enough for a narrow window's track; the row's detail says it in full.
    none: "fewer than two runs",
  }));
  const ticks = [-span, -span / 2, 0, span / 2, span];
  const axis = { min: -span, max: span, ticks, tickText: signedNumber, zero: 0, title: "Difference in total points per run (first minus second)" };
  dotChart(box, rows, axis, "Differences between pairs of conditions");
  sentences.replaceChildren(
    ...pairs.map((pair) => {
      const tasks = pairTasks(pair);
      const where = (scored, missed) =>
        el("button", { type: "button", class: "button secondary small", "data-where": `${scored}-${missed}`, "data-scored": scored, "data-missed": missed, text: `Where ${scored} scored and ${missed} did not` });
      return el("li", { "data-pair": `${pair.x}-${pair.y}`, "data-verdict": pairVerdict(pair), class: pairVerdict(pair) }, [
        el("span", { class: "pair-sentence", text: pairSentence(pair, tested) }),
        tasks ? el("span", { class: "pair-tasks", text: ` ${tasks}` }) : null,
        el("span", { class: "pair-cost", "data-field": "cost" }, [
          el("span", { "data-field": "tokens", text: pairTokensSentence(pair) }),
          " ",
          el("span", { "data-field": "time", text: pairTimeSentence(pair) }),
        ]),
        Number(pair.runs) >= 1 ? el("span", { class: "pair-where" }, [where(pair.x, pair.y), where(pair.y, pair.x)]) : null,
      ]);
    }),
  );
}

// The task IDs of the answer, in its order.
export function comparedTasks(conditions) {
  const first = conditions.find((c) => c.tasks && typeof c.tasks === "object");
  const ids = first ? Object.keys(first.tasks) : [];
  return ids.length ? ids : TASK_IDS;
}

const T5_FILE = "T5 file";

// A cell of the tasks grid: k/n, shaded by the share, marked "unstable" or with the runs that
// failed (tallyWords); listed is whether the cell opens the list of its runs.
function taskCell(task, c, tally, listed) {
  if (!tally || typeof tally !== "object") return el("td", { class: "num grid-cell", "data-condition": c.key, text: "—" });
  const { scored, runs, unstable, failed, mark, why } = tallyWords(tally);
  const words = `${task}, ${conditionName(c)}: scored in ${scored} of ${plural(runs, "run")}${why}${unstable ? " (unstable)" : ""}`;
  const content = [el("span", { class: "k-of-n", text: `${scored}/${runs}` }), mark ? el("span", { class: failed ? "failed-mark" : "unstable-mark", text: mark }) : null];
  const cell = el(
    "td",
    { class: `num grid-cell${unstable ? " unstable" : ""}${failed ? " failed" : ""}`, "data-condition": c.key, title: words },
    listed ? [el("button", { type: "button", class: "grid-open", "data-task": task, "data-condition": c.key, "aria-label": `${words}; list the runs` }, content)] : content,
  );
  cell.style.setProperty("--share", String(runs > 0 ? Math.min(1, Math.max(0, scored / runs)) : 0));
  return cell;
}

export function renderTaskGrid(conditions, tasks) {
  const table = byId("task-grid");
  const head = el("tr", {}, [
    el("th", { scope: "col", text: "Task" }),
    ...conditions.map((c) =>
      el("th", { scope: "col", class: "num", "data-condition": c.key }, [el("span", { class: "grid-head", text: conditionName(c) }), el("span", { class: "grid-runs", text: plural(c.runs, "run") })]),
    ),
  ]);
  const rows = tasks.map((task) =>
    el("tr", { "data-task": task }, [
      el("th", { scope: "row", text: task }),
      ...conditions.map((c) => taskCell(task, c, c.tasks && c.tasks[task], true)),
    ]),
  );
  // The T5 artifact's point, so that a column's shares add up to the condition's mean.
  rows.push(el("tr", { "data-task": T5_FILE }, [el("th", { scope: "row", text: T5_FILE }), ...conditions.map((c) => taskCell(T5_FILE, c, c.t5_file, false))]));
  table.replaceChildren(
    el("caption", { class: "visually-hidden", text: "Runs that scored each task's point, out of each condition's runs" }),
    el("thead", {}, [head]),
    el("tbody", {}, rows),
  );
}

export function renderSevere(conditions) {
  byId("severe-list").replaceChildren(
    ...conditions.map((c) => {
      const count = Number(c.severe_false_supports) || 0;
      return el("li", { "data-condition": c.key, class: count ? "severe" : undefined }, [
        el("span", { class: "severe-name", text: `${conditionName(c)}:` }),
        el("span", { "data-field": "severe", text: `${count ? `⚠ ${plural(count, "severe false support")}` : "none"} in ${plural(c.runs, "run")}` }),
      ]);
    }),
  );
}
