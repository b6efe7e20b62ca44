// The Compare view: conditions compared across the runs of a study or across selected runs, as
// the service computes it. The page only words and draws the numbers of the answer: the means
// chart, what each condition cost (tokens charted, time in words), the tasks grid, the forest
// plot of pairs with their sentences and costs, severe false supports, the study's
// verification, the runs left out, and the downloads. A task cell, and each pair's "where one
// scored and the other did not", list the runs from the comparison's per-task table (its CSV,
// fetched when first asked for), each opening that condition's arm view.
import { ApiError, apiRequest, capabilityLost, explain, isCapabilityRefusal, parseAnswer } from "./api.js";
import { byId, el, svg, show, setMessage, saveBlob } from "./dom.js";
import { MAX_POINTS, TASK_IDS, formatInstant, moreText, shortDigest } from "./format.js";
import { VERDICTS, closePastRun, listedRun, listedStudy, selectedInListOrder, studyVerification, updateCompareBar, verdictMark } from "./history.js";
import { setView } from "./views.js";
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
} from "./compare_words.js";

const COMPARE_VERDICT_WORDS = {
  mismatch: "its receipt does not match the files in its folder",
  incomplete: "its folder lacks what is needed to check its receipt",
  "digests only": "it was made with another answer key, so its scores were not recomputed",
  missing: "listed by the study but its folder is gone",
  "not part of the study": "lies in the study folder but the study does not list it",
  interrupted: "cut off when the ZEVU Lab that ran the study stopped, so it has no result",
  duplicate: "a copy of a run already counted from another folder, so it would count twice",
};

// The marks of the verdicts only a study gives a run it leaves out.
const STUDY_PLAN_MARKS = {
  missing: "✗ Missing",
  "not part of the study": "✗ Not in the study",
  interrupted: "✗ Interrupted",
  duplicate: "✗ Duplicate",
};

// The comparison shown: { request: { study } or { runs }, answer, bytes (the answer as
// received, a Blob), table (once asked for: the promise of its per-task rows) }, or null.
let comparison = null;
let compareAsked = 0;

// Opens an arm's view (main.js sets it).
let openArm = (request) => {};

export function initCompare(hooks = {}) {
  if (hooks.openArm) openArm = hooks.openArm;
  byId("task-grid").addEventListener("click", onGridClick);
  byId("pair-sentences").addEventListener("click", onPairClick);
  byId("task-runs").addEventListener("click", onRunListClick);
  byId("pair-runs").addEventListener("click", onRunListClick);
  byId("compare-selected").addEventListener("click", compareSelected);
  byId("compare-back").addEventListener("click", backFromComparison);
  byId("compare-json").addEventListener("click", () => downloadComparison("json"));
  byId("compare-csv").addEventListener("click", () => downloadComparison("csv"));
}

// The comparison shown, or null.
export function shownComparison() {
  return comparison;
}

export function closeComparison() {
  comparison = null;
}

// Asks for the comparison of request as JSON or (format "csv") as the per-task table; returns
// the response.
function requestComparison(request, format) {
  const query = format === "csv" ? "format=csv" : "";
  if (request.study) {
    return apiRequest("GET", `/api/compare?study=${encodeURIComponent(request.study)}${query ? `&${query}` : ""}`);
  }
  return apiRequest("POST", `/api/compare${query ? `?${query}` : ""}`, { runs: request.runs });
}

export async function openComparison(request, opener) {
  const asked = ++compareAsked;
  setMessage(byId("history-error"), "");
  opener.disabled = true;
  try {
    const bytes = await (await requestComparison(request, "json")).blob();
    const answer = parseAnswer(200, await bytes.text());
    if (!answer || typeof answer !== "object" || Array.isArray(answer)) throw new ApiError(200, "unreadable answer from the service");
    if (asked !== compareAsked) return;
    comparison = { request, answer, bytes };
    closePastRun();
    renderComparison(comparison);
    setView("history");
    byId("compare-title").focus();
  } catch (error) {
    if (asked !== compareAsked) return;
    const message = byId("history-error");
    setMessage(message, explain(error));
    message.scrollIntoView({ block: "nearest" });
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    if (opener.id === "compare-selected") updateCompareBar();
    else opener.disabled = false;
  }
}

function compareSelected() {
  const runs = selectedInListOrder();
  if (runs.length) openComparison({ runs }, byId("compare-selected"));
}

function backFromComparison() {
  const shown = comparison;
  comparison = null;
  setView("history");
  const opener =
    shown && shown.request.study
      ? byId("history-list").querySelector(`button[data-compare-study="${CSS.escape(shown.request.study)}"]`)
      : byId("compare-selected");
  if (opener && !opener.disabled) opener.focus();
  else byId("history-title").focus();
}

// A chart of marks with intervals on one axis, one focusable row per entry, drawn into box.
// rows: { data, label, detail, value, low, high } (value null: no mark; low and high null: no
// interval); axis: { min, max, ticks, tickText, zero, title }.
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
      for (const end of [row.low, row.high]) {
        // A limit beyond the axis ends at its edge without a cap.
        if (end >= axis.min && end <= axis.max) drawing.append(svg("line", { class: "dot-cap", x1: pct(end), x2: pct(end), y1: mid - 7, y2: mid + 7 }));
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

function renderMeansChart(conditions) {
  const rows = conditions.map((c) => ({
    data: { "data-condition": c.key },
    label: conditionName(c),
    detail: meanDetail(c),
    value: c.mean_points,
    low: Array.isArray(c.ci95) ? c.ci95[0] : null,
    high: Array.isArray(c.ci95) ? c.ci95[1] : null,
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
function renderCost(conditions) {
  const rows = conditions.map((c) => {
    const tokens = c.tokens && typeof c.tokens === "object" ? c.tokens : {};
    return {
      data: { "data-condition": c.key },
      label: conditionName(c),
      detail: tokensDetail(c),
      value: typeof tokens.mean === "number" ? tokens.mean : null,
      low: Array.isArray(tokens.ci95) ? tokens.ci95[0] : null,
      high: Array.isArray(tokens.ci95) ? tokens.ci95[1] : null,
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
  const drawn = pairs.filter((p) => !tooFewRuns(p)).flatMap((p) => [p.mean_difference, ...(Array.isArray(p.ci95) ? p.ci95 : [])]);
  const widest = Math.max(0, ...drawn.filter((v) => typeof v === "number" && Number.isFinite(v)).map(Math.abs));
  return [1, 2, 5, MAX_POINTS].find((span) => widest <= span) || MAX_POINTS;
}

// The verdict a pair's row carries: beyond noise by Holm's p, within it, or too few runs.
const pairVerdict = (pair) => (tooFewRuns(pair) ? "too-few" : beyondNoise(pair) ? "below" : "noise");

function renderPairs(pairs) {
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
    detail: pairDetail(pair),
    value: tooFewRuns(pair) || typeof pair.mean_difference !== "number" ? null : pair.mean_difference,
    low: Array.isArray(pair.ci95) ? pair.ci95[0] : null,
    high: Array.isArray(pair.ci95) ? pair.ci95[1] : null,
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
function comparedTasks(conditions) {
  const first = conditions.find((c) => c.tasks && typeof c.tasks === "object");
  const ids = first ? Object.keys(first.tasks) : [];
  return ids.length ? ids : TASK_IDS;
}

function renderTaskGrid(conditions, tasks) {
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
      ...conditions.map((c) => {
        const tally = c.tasks && c.tasks[task];
        if (!tally) return el("td", { class: "num grid-cell", "data-condition": c.key, text: "—" });
        const { scored, runs } = tally;
        const unstable = scored > 0 && scored < runs;
        const cell = el(
          "td",
          {
            class: `num grid-cell${unstable ? " unstable" : ""}`,
            "data-condition": c.key,
            title: `${task}, ${conditionName(c)}: scored in ${scored} of ${plural(runs, "run")}${unstable ? " (unstable)" : ""}`,
          },
          [
            el("button", { type: "button", class: "grid-open", "data-task": task, "data-condition": c.key, "aria-label": `${task}, ${conditionName(c)}: scored in ${scored} of ${plural(runs, "run")}${unstable ? ", unstable" : ""}; list the runs` }, [
              el("span", { class: "k-of-n", text: `${scored}/${runs}` }),
              unstable ? el("span", { class: "unstable-mark", text: "unstable" }) : null,
            ]),
          ],
        );
        cell.style.setProperty("--share", String(runs > 0 ? Math.min(1, Math.max(0, scored / runs)) : 0));
        return cell;
      }),
    ]),
  );
  table.replaceChildren(
    el("caption", { class: "visually-hidden", text: "Runs that scored each task's point, out of each condition's runs" }),
    el("thead", {}, [head]),
    el("tbody", {}, rows),
  );
}

function renderSevere(conditions) {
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

// At the top of a study's comparison: what the verifier says of the study's folder, with its
// findings unless it verifies. Hidden for runs selected one by one.
function renderStudyCheck(request) {
  const box = byId("compare-study-check");
  const verification = request.study ? studyVerification(listedStudy(request.study)) : null;
  show(box, Boolean(verification));
  if (!verification) {
    box.replaceChildren();
    return;
  }
  const known = VERDICTS[verification.verdict];
  const findings = verification.verdict === "verified" ? [] : verification.findings;
  box.dataset.verdict = verification.verdict || "";
  box.replaceChildren(
    el("p", { class: "compare-study-verdict" }, [
      "The study's folder: ",
      verdictMark(verification, "study"),
      " ",
      el("span", { "data-field": "words", text: known ? known.study : "The verifier gave a verdict this page does not know." }),
    ]),
    findings.length
      ? el("div", { class: "compare-study-findings" }, [
          el("p", { text: findings.length === 1 ? "Finding:" : "Findings:" }),
          el("ul", {}, findings.map((finding) => el("li", { text: finding }))),
        ])
      : null,
  );
}

// Each folder left out, by its own name, and how many more the service counted without naming.
function renderExcluded(excluded, more) {
  const items = excluded.map((entry) => {
    const mark = VERDICTS[entry.verdict] ? VERDICTS[entry.verdict].text : STUDY_PLAN_MARKS[entry.verdict] || entry.verdict;
    // A folder whose name is no run's is named as a folder.
    const folder = typeof entry.folder === "string" && entry.folder && !entry.folder.endsWith(`_${entry.run_id}`) ? entry.folder : "";
    const run = folder ? null : listedRun(entry.run_id);
    return el("li", { "data-run-id": entry.run_id, "data-folder": entry.folder || undefined, "data-verdict": entry.verdict }, [
      el("span", { class: "badge verdict", "data-verdict": entry.verdict, text: mark }),
      " ",
      folder ? "The folder " : run ? `The run of ${formatInstant(run.started_at)} ` : "The run ",
      el("code", { class: "run-id", text: folder || entry.run_id }),
      `: ${COMPARE_VERDICT_WORDS[entry.verdict] || entry.verdict}`,
      // Why, when a later arm's agent changed an earlier arm's files.
      typeof entry.reason === "string" && entry.reason ? el("span", { "data-field": "reason", text: ` (${entry.reason})` }) : null,
      ".",
    ]);
  });
  if (more > 0) items.push(el("li", { "data-field": "excluded-more", text: `${moreText(more)}.` }));
  byId("compare-excluded-list").replaceChildren(...items);
  show(byId("compare-excluded"), items.length > 0);
}

// Which conditions were charged for tampering, and in how many runs; hidden when none was, as
// is usual.
function renderTampering(conditions) {
  const charged = conditions.filter((c) => Number(c.tampered_runs) > 0);
  byId("compare-tampering-list").replaceChildren(
    ...charged.map((c) =>
      el("li", { "data-condition": c.key }, [
        el("span", { class: "severe-name", text: `${conditionName(c)}:` }),
        el("span", { "data-field": "tampered", text: ` ${plural(Number(c.tampered_runs), "run")}` }),
      ]),
    ),
  );
  show(byId("compare-tampering"), charged.length > 0);
}

function renderComparison({ request, answer }) {
  const runs = Array.isArray(answer.runs) ? answer.runs : [];
  const excluded = Array.isArray(answer.excluded) ? answer.excluded : [];
  const excludedMore = Number.isInteger(answer.excluded_more) && answer.excluded_more > 0 ? answer.excluded_more : 0;
  const conditions = Array.isArray(answer.conditions) ? answer.conditions : [];
  const pairs = Array.isArray(answer.pairs) ? answer.pairs : [];

  let what;
  if (request.study) {
    const study = listedStudy(request.study);
    what = study ? `The study of ${plural(Number(study.repeats) || 0, "run")} of ${formatInstant(study.created_at)}` : `The study ${request.study}`;
  } else {
    what = `${plural(request.runs.length, "selected run")}`;
  }
  byId("compare-what").textContent = what;
  renderStudyCheck(request);
  const left = excluded.length + excludedMore;
  const considered = runs.length + left;
  byId("compare-used").textContent = left
    ? `${runs.length} of ${considered.toLocaleString("en-US")} ${considered === 1 ? "run" : "runs"} used.`
    : `${plural(runs.length, "run")} used.`;
  renderExcluded(excluded, excludedMore);
  renderTampering(conditions);
  const protocol = answer.protocol;
  setMessage(
    byId("compare-protocol"),
    protocol && typeof protocol === "object"
      ? `All runs used share the protocol ${protocol.benchmark_id || "—"} (answer key SHA-256 ${shortDigest(protocol.answer_key_sha256)}).`
      : "",
  );
  clearRunLists();
  show(byId("compare-empty"), conditions.length === 0);
  show(byId("compare-results"), conditions.length > 0);
  setMessage(byId("compare-note"), "");
  if (!conditions.length) return;

  const tasks = comparedTasks(conditions);
  renderMeansChart(conditions);
  renderCost(conditions);
  renderTaskGrid(conditions, tasks);
  renderPairs(pairs);
  renderSevere(conditions);
}

function comparisonFileName(request, extension) {
  const id = request.study || request.runs[0] || "selection";
  return `ZEVU-Lab-compare-${id.replace(/[^A-Za-z0-9_-]/g, "_")}.${extension}`;
}

// Saves the comparison shown: format "json", its answer as received, or "csv", its per-task
// table as the service writes it.
async function downloadComparison(format) {
  if (!comparison) return;
  const shown = comparison;
  const note = byId("compare-note");
  const button = byId(`compare-${format}`);
  button.disabled = true;
  setMessage(note, "");
  try {
    const name = comparisonFileName(shown.request, format);
    if (format === "json") saveBlob(shown.bytes, "application/json", name);
    else saveBlob(await (await requestComparison(shown.request, "csv")).blob(), "text/csv", name);
    setMessage(note, `Saved as ${name} in your downloads.`);
  } catch (error) {
    setMessage(note, error instanceof ApiError ? explain(error) : "The table could not be saved.");
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    button.disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// The runs behind a task cell and behind a pair's tasks, from the comparison's per-task table.

// The fields of CSV text (RFC 4180: quoted fields, doubled quotes, CR LF or LF line ends), with
// the apostrophe the service puts before a field that a spreadsheet would take for a formula
// taken off again.
export function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = "";
  let quoted = false;
  // The service puts the apostrophe first and then quotes the field if it must.
  const endField = () => {
    row.push(field.length > 1 && field[0] === "'" && "=+-@\t\r".includes(field[1]) ? field.slice(1) : field);
    field = "";
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') field += text[++i];
      else quoted = false;
    } else if (c === '"' && field === "") {
      quoted = true;
    } else if (c === ",") {
      endField();
    } else if (c === "\n" || (c === "\r" && text[i + 1] === "\n")) {
      if (c === "\r") i++;
      endField();
      rows.push(row);
      row = [];
    } else {
      field += c;
    }
  }
  if (field !== "" || row.length) {
    endField();
    rows.push(row);
  }
  return rows;
}

// The per-task rows of the comparison shown ({ run_id, started_at, condition, task, point }),
// fetched once per comparison; a failed fetch is asked again next time.
function comparisonRows(shown) {
  if (!shown.table) {
    shown.table = requestComparison(shown.request, "csv")
      .then((response) => response.text())
      .then((text) => {
        const [header = [], ...lines] = parseCsv(text);
        const at = Object.fromEntries(header.map((name, index) => [name, index]));
        return lines
          .filter((fields) => fields.length === header.length)
          .map((fields) => ({
            run_id: fields[at.run_id],
            started_at: fields[at.started_at],
            condition: fields[at.condition],
            task: fields[at.task],
            point: fields[at.point] === "1",
          }));
      })
      .catch((error) => {
        shown.table = null;
        throw error;
      });
  }
  return shown.table;
}

// "Run 2 · 15/12/2026, 10:19:31": the run's place among the runs used, oldest first.
function runName(shown, runId, startedAt) {
  const runs = Array.isArray(shown.answer.runs) ? shown.answer.runs : [];
  const index = runs.indexOf(runId);
  return `${index >= 0 ? `Run ${index + 1}` : "Run"} · ${formatInstant(startedAt)}`;
}

function armButton(shown, row, key, text) {
  return el("button", { type: "button", class: "button secondary small", "data-open-run-arm": row.run_id, "data-condition": key, "data-when": formatInstant(row.started_at) }, [
    text,
    el("span", { class: "visually-hidden", text: ` (${key} in ${runName(shown, row.run_id, row.started_at)})` }),
  ]);
}

function clearRunLists() {
  for (const id of ["task-runs", "pair-runs"]) {
    byId(id).replaceChildren();
    show(byId(id), false);
  }
}

// Fills box with a heading and, once the table is read, what fill makes of its rows.
async function showRunList(box, title, fill) {
  const shown = comparison;
  const heading = el("h4", { tabindex: -1, text: title });
  const body = el("div", {}, [el("p", { class: "muted", "data-loading": true, text: "Reading the runs…" })]);
  box.replaceChildren(heading, body);
  show(box, true);
  heading.focus();
  try {
    const rows = await comparisonRows(shown);
    if (shown !== comparison || !body.isConnected) return;
    body.replaceChildren(...fill(shown, rows));
  } catch (error) {
    if (shown !== comparison || !body.isConnected) return;
    body.replaceChildren(el("p", { class: "message error", role: "alert", text: error instanceof ApiError ? explain(error) : "The runs could not be read." }));
    if (isCapabilityRefusal(error)) capabilityLost();
  }
}

function onGridClick(event) {
  const button = event.target.closest("button.grid-open");
  if (!button || !comparison) return;
  const { task, condition: key } = button.dataset;
  const condition = (comparison.answer.conditions || []).find((c) => c.key === key) || { key };
  showRunList(byId("task-runs"), `${task}, ${conditionName(condition)}`, (shown, rows) => {
    const mine = rows.filter((row) => row.task === task && row.condition === key);
    const group = (scored) => {
      const runs = mine.filter((row) => row.point === scored);
      const words = `${scored ? "Scored" : "Missed"} in ${plural(runs.length, "run")}${runs.length ? ":" : "."}`;
      return el("div", { class: "run-group", "data-scored": String(scored) }, [
        el("p", { text: words }),
        runs.length ? el("ul", { class: "run-buttons" }, runs.map((row) => el("li", {}, [armButton(shown, row, key, runName(shown, row.run_id, row.started_at))]))) : null,
      ]);
    };
    return [group(true), group(false)];
  });
}

function onPairClick(event) {
  const button = event.target.closest("button[data-where]");
  if (!button || !comparison) return;
  const { scored, missed } = button.dataset;
  showRunList(byId("pair-runs"), `Where ${scored} scored and ${missed} did not`, (shown, rows) => {
    const point = new Map(rows.map((row) => [`${row.run_id} ${row.condition} ${row.task}`, row]));
    const found = [];
    for (const runId of Array.isArray(shown.answer.runs) ? shown.answer.runs : []) {
      const tasks = rows.filter((row) => row.run_id === runId && row.condition === scored && row.point).filter((row) => {
        const other = point.get(`${runId} ${missed} ${row.task}`);
        return other && !other.point;
      });
      if (tasks.length) found.push(tasks);
    }
    if (!found.length) return [el("p", { class: "muted", text: `In no run did ${scored} score a task that ${missed} missed.` })];
    return [
      el(
        "ul",
        { class: "where-list" },
        found.map((tasks) => {
          const row = tasks[0];
          return el("li", { "data-run-id": row.run_id }, [
            el("span", { class: "where-run", text: `${runName(shown, row.run_id, row.started_at)}: ` }),
            el("span", { "data-field": "tasks", text: tasks.map((t) => t.task).join(", ") }),
            " ",
            armButton(shown, row, scored, `Open ${scored}`),
            " ",
            armButton(shown, row, missed, `Open ${missed}`),
          ]);
        }),
      ),
    ];
  });
}

function onRunListClick(event) {
  const button = event.target.closest("button[data-open-run-arm]");
  if (!button || !comparison) return;
  openArm({ runId: button.dataset.openRunArm, key: button.dataset.condition, source: comparison, opener: button, when: button.dataset.when });
}
