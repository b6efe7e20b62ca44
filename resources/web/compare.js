// The Compare view: conditions compared across the runs of a study or across selected runs, as
// the service computes it. This module asks for the comparison, shows it (its charts and tables
// drawn by compare_charts.js, the runs behind a cell or a pair listed by compare_runs.js), says
// what the study's verification found and which runs were left out and why, and saves the
// downloads.
import { ApiError, apiRequest, capabilityLost, explain, isCapabilityRefusal, parseAnswer } from "./api.js";
import { byId, el, show, setMessage, saveBlob } from "./dom.js";
import { formatInstant, moreText, shortDigest, theRunOf } from "./format.js";
import { VERDICTS, closePastRun, listedRun, listedStudy, selectedInListOrder, studyVerification, updateCompareBar, verdictMark } from "./history.js";
import { setView } from "./views.js";
import { conditionName, plural } from "./compare_words.js";
import { comparedTasks, renderCost, renderMeansChart, renderPairs, renderSevere, renderTaskGrid } from "./compare_charts.js";
import { clearRunLists, initRunLists } from "./compare_runs.js";
import { renderStripPlot, runPoints } from "./compare_strip.js";
import { renderFailures } from "./compare_failures.js";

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
  initRunLists({ shown: () => comparison, requestCsv: (request) => requestComparison(request, "csv"), openArm: (request) => openArm(request) });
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

// Whether the comparison shown is that of request ({ study } or { runs }).
export function showsComparison(request) {
  if (!comparison) return false;
  const shown = comparison.request;
  return request.study ? shown.study === request.study : !shown.study && String(shown.runs) === String(request.runs);
}

// Asks for the comparison of request and shows it; opener (when given) is the button that
// asked, disabled meanwhile.
export async function openComparison(request, opener = null) {
  const asked = ++compareAsked;
  setMessage(byId("history-error"), "");
  if (opener) opener.disabled = true;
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
    if (!opener || opener.id === "compare-selected") updateCompareBar();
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
  // replaceChildren writes a null as the text "null": what is absent is left out first.
  const parts = [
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
  ];
  box.replaceChildren(...parts.filter(Boolean));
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
      folder ? "The folder " : `${theRunOf(run && run.started_at)} `,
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

// "; each condition counted in 1 of them" or "; A counted in 2 of them, B in 3", where a
// condition counts fewer runs than were used (it did not run in each, or failed in some), so
// that "2 runs used" is not read as two runs of each.
function countedPerCondition(conditions, used) {
  const counted = conditions.map((c) => [c.key, Number(c.runs) || 0]);
  if (!counted.length || counted.every(([, n]) => n === used)) return "";
  if (counted.every(([, n]) => n === counted[0][1])) return `; each condition counted in ${counted[0][1]} of them`;
  return `; ${counted.map(([key, n], index) => (index ? `${key} in ${n}` : `${key} counted in ${n} of them`)).join(", ")}`;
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
  const used = left
    ? `${runs.length} of ${considered.toLocaleString("en-US")} ${considered === 1 ? "run" : "runs"} used`
    : `${plural(runs.length, "run")} used`;
  byId("compare-used").textContent = `${used}${countedPerCondition(conditions, runs.length)}.`;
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
  renderStripPlot(byId("strip-chart"), conditions, runPoints(runs, conditions.map((c) => c.key), listedRun));
  renderFailures(conditions, pairs);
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
