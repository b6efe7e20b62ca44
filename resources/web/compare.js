// The Compare view: conditions compared across the runs of a study or across selected runs, as
// the service computes it. This module asks for the comparison, shows it (its charts and tables
// drawn by compare_charts.js, the runs behind a cell or a pair listed by compare_runs.js), says
// what the study's verification found and which runs were left out and why, and saves the
// downloads.
import { ApiError, apiRequest, capabilityLost, explain, isCapabilityRefusal, parseAnswer } from "./api.js";
import { byId, el, show, setMessage, saveBlob } from "./dom.js";
import { formatInstant, shortDigest } from "./format.js";
import { VERDICTS, closePastRun, listedRun, listedStudy, selectedInListOrder, studyVerification, updateCompareBar, verdictMark } from "./history.js";
import { setView } from "./views.js";
import { plural } from "./compare_words.js";
import { comparedTasks, renderCost, renderMeansChart, renderPairs, renderSevere, renderTaskGrid } from "./compare_charts.js";
import { clearRunLists, initRunLists } from "./compare_runs.js";
import { renderFailures } from "./compare_failures.js";

const COMPARE_VERDICT_WORDS = {
  mismatch: "its receipt does not match the files in its folder",
  incomplete: "its folder lacks what is needed to check its receipt",
  "digests only": "it was made with another answer key, so its scores were not recomputed",
  missing: "listed by the study but its folder is gone",
  "not part of the study": "lies in the study folder but the study does not list it",
  interrupted: "cut off when the ZEVU Lab that ran the study stopped, so it has no result",
};

// The marks of the verdicts only a study gives a run it leaves out.
const STUDY_PLAN_MARKS = {
  missing: "✗ Missing",
  "not part of the study": "✗ Not in the study",
  interrupted: "✗ Interrupted",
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

function renderExcluded(excluded) {
  byId("compare-excluded-list").replaceChildren(
    ...excluded.map((entry) => {
      const mark = VERDICTS[entry.verdict] ? VERDICTS[entry.verdict].text : STUDY_PLAN_MARKS[entry.verdict] || entry.verdict;
      const run = listedRun(entry.run_id);
      return el("li", { "data-run-id": entry.run_id, "data-verdict": entry.verdict }, [
        el("span", { class: "badge verdict", "data-verdict": entry.verdict, text: mark }),
        " ",
        run ? `The run of ${formatInstant(run.started_at)} ` : "The run ",
        el("code", { class: "run-id", text: entry.run_id }),
        `: ${COMPARE_VERDICT_WORDS[entry.verdict] || entry.verdict}.`,
      ]);
    }),
  );
  show(byId("compare-excluded"), excluded.length > 0);
}

function renderComparison({ request, answer }) {
  const runs = Array.isArray(answer.runs) ? answer.runs : [];
  const excluded = Array.isArray(answer.excluded) ? answer.excluded : [];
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
  const considered = runs.length + excluded.length;
  byId("compare-used").textContent = excluded.length ? `${runs.length} of ${plural(considered, "run")} used.` : `${plural(runs.length, "run")} used.`;
  renderExcluded(excluded);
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
