// The History view's list: the runs and studies of the output folder with their points, status
// and verification, the selection of runs to compare, and a past run opened in the results
// card. The comparison itself lives in compare.js, which reaches the list through the functions
// exported here; the list reaches the comparison through the hooks given to initHistory.
import { ApiError, api, capabilityLost, explain, isCapabilityRefusal, token } from "./api.js";
import { byId, el, show, setMessage } from "./dom.js";
import { MAX_POINTS, formatInstant, labelBesideKey, moreText } from "./format.js";
import { fetchReceipt, receiptPath } from "./results.js";
import { setView } from "./views.js";

const ENTRY_STATUS_TEXT = {
  queued: "Queued",
  running: "Running",
  cancelling: "Cancelling",
  complete: "Complete",
  cancelled: "Cancelled",
  failed: "Failed",
  interrupted: "Interrupted",
};

// Each verdict of the verifier: its mark, and what it says of a run (title) and of a study
// (study), whose STUDY.json is checked against its folder and the runs it lists.
export const VERDICTS = {
  verified: {
    text: "✓ Verified",
    title: "The receipt matches the files in the run's folder.",
    study: "Its STUDY.json matches the study's folder, and every run it lists verifies.",
  },
  mismatch: {
    text: "✗ Mismatch",
    title: "The receipt does not match the files in the run's folder.",
    study: "The study's folder does not match what its STUDY.json records.",
  },
  incomplete: {
    text: "? Incomplete",
    title: "The run's folder lacks what is needed to check its receipt.",
    study: "The study's folder lacks what is needed to check it against its STUDY.json.",
  },
  "digests only": {
    text: "≈ Digests only",
    title: "The receipt and every file match, but the scores were not recomputed: the run used another answer key.",
    study: "Its files match what they record, but some of its runs' scores were not recomputed: they used another answer key.",
  },
};

const OTHER_PROTOCOL_TITLE = "Made with other benchmark files than this ZEVU Lab's; its points are not comparable.";

// A run's points as History shows them: a cancelled arm, or one that never started, has none;
// a runner error counts with its points and says so.
const ARM_FAILURE_TEXT = { runner_error: "runner error", environment_failure: "did not start", cancelled: "cancelled" };

let historyRequest = 0;
let runNumbers = new Map(); // run_id → its number in its study, counted from the study's first run
let historyRuns = new Map(); // run_id → the run entry listed
let historyStudies = new Map(); // study_id → the study entry listed
const selectedRuns = new Set(); // the IDs of the runs selected for a comparison
let pastRun = null; // the results state of the run opened from History (History may instead show a comparison)

// What the list asks of the comparison and of the Lab (main.js sets these): open a comparison,
// stop showing one, and follow a study resumed from here.
const hooks = { openComparison: (request, opener) => {}, closeComparison: () => {}, followStudy: (id, arms, repeats) => {} };

export function initHistory({ openComparison, closeComparison, followStudy }) {
  hooks.openComparison = openComparison;
  hooks.closeComparison = closeComparison;
  hooks.followStudy = followStudy;
  byId("history-refresh").addEventListener("click", () => loadHistory());
  byId("history-list").addEventListener("click", onHistoryClick);
  byId("back-to-history").addEventListener("click", backToHistory);
  byId("history-list").addEventListener("change", onHistoryChange);
  byId("compare-clear").addEventListener("click", clearSelection);
}

// The run or study entry listed under its ID, or undefined.
export const listedRun = (runId) => historyRuns.get(runId);
export const listedStudy = (studyId) => historyStudies.get(studyId);

// The results state of the run opened from History, or null.
export function openedRun() {
  return pastRun;
}

export function closePastRun() {
  pastRun = null;
}

// Opens History on a study that ended: its entry marked and focused, note said above the list.
export function showEndedStudy(studyId, note) {
  pastRun = null;
  hooks.closeComparison();
  setView("history");
  loadHistory({ highlight: studyId, note });
}

// elsewhere: a study running in another ZEVU Lab on the same output folder.
function statusBadge(status, damaged, elsewhere = false) {
  if (damaged) return el("span", { class: "badge", "data-status": "damaged", "data-field": "status", text: "Damaged" });
  const text = elsewhere ? "Running elsewhere" : ENTRY_STATUS_TEXT[status] || status || "Unknown";
  return el("span", { class: "badge", "data-status": status || "", "data-field": "status", text });
}

// The mark of a verification; of is "run" or "study", whose words its title gives.
export function verdictMark(verification, of = "run") {
  const verdict = verification && verification.verdict;
  const known = VERDICTS[verdict];
  return el("span", {
    class: "badge verdict",
    "data-verdict": verdict || "",
    "data-field": "verdict",
    title: known ? (of === "study" ? known.study : known.title) : undefined,
    text: known ? known.text : "Not checked",
  });
}

function findingsDetails(findings) {
  if (!findings.length) return null;
  return el("details", { class: "findings" }, [
    el("summary", { text: findings.length === 1 ? "1 finding" : `${findings.length} findings` }),
    el("ul", {}, findings.map((finding) => el("li", { text: finding }))),
  ]);
}

// What an arm whose agent reached outside its own folder says: its condition is charged 0
// points for the run.
export const TAMPER_TITLE =
  "Its agent moved its own folder or changed the run folder outside it, so the condition gets no points for this run.";

function tamperMark() {
  return el("span", { class: "badge tamper-mark", "data-field": "tampered", title: TAMPER_TITLE, text: "Charged for tampering" });
}

function armPoints(arm) {
  return typeof arm.total_points === "number" ? String(arm.total_points) : "—";
}

// Whether an arm's points count as its condition's result: it ran to its end.
const armCounts = (arm) => arm.status === "completed" || arm.status === "runner_error";

// An arm's entry in a run's list: its points out of the maximum, or what kept it from any.
function armResult(arm) {
  if (arm.status === "cancelled" || arm.status === "environment_failure") {
    return [el("strong", { class: "arm-failure", "data-field": "total_points", text: ARM_FAILURE_TEXT[arm.status] })];
  }
  return [
    el("strong", { "data-field": "total_points", text: armPoints(arm) }),
    el("span", { class: "muted", text: ` / ${MAX_POINTS}` }),
    arm.status === "runner_error" ? el("span", { class: "arm-failure", "data-field": "arm_status", text: ` · ${ARM_FAILURE_TEXT.runner_error}` }) : null,
  ];
}

// The number of a run listed in a study (its first run is 1), or undefined.
export const studyRunNumber = (runId) => runNumbers.get(runId);

// Whether a run of a study was cut off by a stop of the service that ran it: recorded so at a
// resumption, or the run without a receipt of a study that has not been resumed since.
function cutOff(study, run) {
  const name = String(run.folder || "").split(/[\\/]/).pop();
  const recorded = Array.isArray(study.interrupted_runs) && study.interrupted_runs.includes(name);
  return recorded || (study.status === "interrupted" && run.damaged === true);
}

// The checkbox that selects a run for a comparison; which names the run for a screen reader.
function runSelector(runId, which) {
  const id = `select-${runId}`;
  return el("span", { class: "select-run" }, [
    el("input", { type: "checkbox", id, "data-select-run": runId, checked: selectedRuns.has(runId) }),
    el("label", { for: id }, ["Select", el("span", { class: "visually-hidden", text: ` ${which}` }), " for comparison"]),
  ]);
}

// One run of the list; number is its place in a study (0 for a run on its own), and a run cut
// off by a stop is shown so and cannot be selected or opened.
function runEntry(run, number, isCutOff = false) {
  const verification = run.verification || {};
  const findings = Array.isArray(verification.findings) ? verification.findings : [];
  const arms = (Array.isArray(run.arms) ? run.arms : []).slice().sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  const damaged = run.damaged === true;
  const when = formatInstant(run.started_at);
  const title = number ? `Run ${number}` : "Run";
  const otherProtocol = run.same_protocol === false;
  return el(
    "li",
    {
      class: `history-entry run-entry${otherProtocol ? " other-protocol" : ""}`,
      "data-kind": "run",
      "data-run-id": run.run_id,
      "data-verdict": verification.verdict,
      "data-protocol": otherProtocol ? "other" : "same",
    },
    [
      el("div", { class: "entry-head" }, [
        el(number ? "h4" : "h3", { class: "entry-title" }, [
          title,
          el("span", { class: "muted" }, [" · ", el("time", { datetime: run.started_at, text: when })]),
        ]),
        el("span", { class: "entry-marks" }, [
          isCutOff
            ? el("span", { class: "badge", "data-status": "cut-off", "data-field": "status", title: "Cut off when the ZEVU Lab that ran the study stopped: it counts for nothing.", text: "Cut off" })
            : statusBadge(run.status, damaged),
          isCutOff ? null : verdictMark(verification),
          otherProtocol ? el("span", { class: "badge protocol-mark", "data-field": "protocol", title: OTHER_PROTOCOL_TITLE, text: "Other protocol" }) : null,
        ]),
      ]),
      arms.length
        ? el(
            "ul",
            { class: "entry-arms", "aria-label": "Points per condition" },
            arms.map((arm) =>
              el("li", { "data-arm": arm.key, "data-status": arm.status }, [
                el("span", { class: "choice-key small-key", text: arm.key }),
                el("span", { class: "entry-arm-label", text: labelBesideKey(arm.key, arm.label) }),
                ...armResult(arm),
                arm.tampered === true ? tamperMark() : null,
              ]),
            ),
          )
        : el("p", { class: "hint", text: isCutOff ? "Cut off when ZEVU Lab stopped: it has no result and counts for nothing." : damaged ? "Its folder could not be read as a run." : "No condition ran." }),
      isCutOff ? null : findingsDetails(findings),
      el("div", { class: "entry-foot" }, [
        run.folder ? el("code", { class: "entry-folder", text: run.folder }) : null,
        el("span", { class: "entry-actions" }, [
          isCutOff ? null : runSelector(run.run_id, `${number ? `run ${number} of the study` : "the run"} of ${when}`),
          damaged || isCutOff
            ? null
            : el("button", { type: "button", class: "button secondary small", "data-open-run": run.run_id }, [
                "Open",
                el("span", { class: "visually-hidden", text: ` the ${number ? `run ${number} of the study` : "run"} of ${when}` }),
              ]),
        ]),
      ]),
    ],
  );
}

// The points table of a study: one row per condition, one column per run in the study's order
// (run 1 first), each cell the arm's points or what kept it from any, then the mean of the
// counted arms of the complete runs and how many of the condition's arms did not complete.
function studyPoints(study, keys, runs) {
  if (!keys.length || !runs.length) return null;
  const ordered = runs.slice().reverse();
  const armOf = (run, key) => (Array.isArray(run.arms) ? run.arms : []).find((a) => a.key === key);
  const complete = ordered.filter((run) => run.status === "complete" && !cutOff(study, run));
  const table = el("table", { class: "study-points" }, [
    el("caption", { class: "visually-hidden", text: `Total points per condition and run, out of ${MAX_POINTS}` }),
    el("thead", {}, [
      el("tr", {}, [
        el("th", { scope: "col", text: "Condition" }),
        ...ordered.map((_, index) => el("th", { scope: "col", class: "num", text: `Run ${index + 1}` })),
        el("th", { scope: "col", class: "num" }, [el("abbr", { title: "Mean of the counted arms of the complete runs", text: "Mean" })]),
        el("th", { scope: "col", class: "num", text: "Did not complete" }),
      ]),
    ]),
    el(
      "tbody",
      {},
      keys.map((key) => {
        const values = complete.map((run) => armOf(run, key)).filter((arm) => arm && armCounts(arm) && typeof arm.total_points === "number").map((arm) => arm.total_points);
        const mean = values.length ? (values.reduce((a, b) => a + b, 0) / values.length).toFixed(1) : "—";
        const failed = ordered.filter((run) => !cutOff(study, run)).map((run) => armOf(run, key)).filter((arm) => arm && arm.status !== "completed");
        // Said only when it happened, which it seldom does.
        const tampered = ordered.filter((run) => (armOf(run, key) || {}).tampered === true).length;
        return el("tr", { "data-arm": key }, [
          el("th", { scope: "row" }, [
            el("span", { class: "choice-key small-key", text: key }),
            el("span", { text: labelBesideKey(key) }),
            tampered ? el("span", { class: "badge tamper-mark", "data-field": "tampered", title: TAMPER_TITLE, text: `Charged for tampering in ${tampered === 1 ? "1 run" : `${tampered} runs`}` }) : null,
          ]),
          ...ordered.map((run) => {
            if (cutOff(study, run)) return el("td", { class: "num muted", text: "cut off" });
            const arm = armOf(run, key);
            if (!arm) return el("td", { class: "num", text: "—" });
            if (!armCounts(arm)) return el("td", { class: "num arm-failure", "data-status": arm.status, text: ARM_FAILURE_TEXT[arm.status] || arm.status });
            const points = typeof arm.total_points === "number" ? String(arm.total_points) : "—";
            return el("td", { class: `num${arm.status === "runner_error" ? " arm-failure" : ""}`, "data-status": arm.status, title: arm.status === "runner_error" ? "Its agent ended in a runner error; its points count." : undefined, text: arm.status === "runner_error" ? `${points} (runner error)` : points });
          }),
          el("td", { class: "num", "data-field": "mean", text: mean }),
          el("td", { class: `num${failed.length ? " arm-failure" : ""}`, "data-field": "not_completed", title: failed.map((arm) => ARM_FAILURE_TEXT[arm.status] || arm.status).join(", ") || undefined, text: String(failed.length) }),
        ]);
      }),
    ),
  ]);
  return el("div", { class: "table-scroll", role: "region", "aria-label": "Points per condition and run", tabindex: 0 }, [table]);
}

// A study's verification as listed, or null from a service that does not check studies.
export function studyVerification(study) {
  const verification = study && study.verification;
  if (!verification || typeof verification !== "object") return null;
  return { verdict: verification.verdict, findings: Array.isArray(verification.findings) ? verification.findings : [] };
}

// What a study's folder says of its progress: "interrupted after 2 of 3 runs: resume to
// continue" while it waits to be resumed, else "3 runs planned, 3 done, 1 cut off".
function studyProgress(study, runs, repeats) {
  const cut = runs.filter((run) => cutOff(study, run)).length;
  const done = Math.min(repeats, runs.filter((run) => !cutOff(study, run) && typeof run.status === "string").length);
  if (study.status === "interrupted") return `interrupted after ${done} of ${plural(repeats, "run")}: resume to continue`;
  return `${plural(repeats, "run")} planned, ${done} done${cut ? `, ${cut} cut off` : ""}`;
}

const plural = (n, one) => `${n} ${n === 1 ? one : `${one}s`}`;

// Whether all a study's check found is that its runs have not all ended: what an interrupted
// study's progress already says.
const onlyNotEnded = (verification) =>
  verification && verification.verdict === "incomplete" && verification.findings.length > 0 && verification.findings.every((f) => / \(the study has not ended\)$/.test(f));

function studyEntry(study, highlighted) {
  const runs = Array.isArray(study.runs) ? study.runs : [];
  const listedVerification = studyVerification(study);
  const verification = study.status === "interrupted" && onlyNotEnded(listedVerification) ? null : listedVerification;
  const keys = Array.isArray(study.arms) ? study.arms : [];
  const repeats = Number(study.repeats) || 0;
  const when = formatInstant(study.created_at);
  const elsewhere = study.status === "running" && study.in_another_service === true;
  return el(
    "li",
    {
      class: `history-entry study-entry${highlighted ? " highlight" : ""}`,
      "data-kind": "study",
      "data-study-id": study.study_id,
      "data-verdict": verification ? verification.verdict : undefined,
    },
    [
      el("div", { class: "entry-head" }, [
        el("h3", { class: "entry-title", tabindex: highlighted ? -1 : undefined }, [
          `Study of ${repeats} runs`,
          el("span", { class: "muted" }, [" · ", el("time", { datetime: study.created_at, text: when })]),
        ]),
        el("span", { class: "entry-marks" }, [
          statusBadge(study.status, study.damaged === true, elsewhere),
          verification ? verdictMark(verification, "study") : null,
        ]),
      ]),
      el("p", { class: "entry-conditions" }, [
        "Conditions: ",
        keys.map((key) => `${key} (${labelBesideKey(key)})`).join(", ") || "—",
        " · ",
        el("span", { "data-field": "progress", text: studyProgress(study, runs, repeats) }),
      ]),
      verification ? findingsDetails(verification.findings) : null,
      studyUnlisted(study),
      studyStops(study),
      elsewhere
        ? el("p", {
            class: "hint",
            "data-field": "elsewhere",
            text: "This study is running in another ZEVU Lab that uses this output folder. Follow it on that ZEVU Lab's page; it can be resumed here only if that ZEVU Lab stops before the study ends.",
          })
        : null,
      study.status === "interrupted" ? resumeControls(study, runs, repeats, when) : null,
      studyPoints(study, keys, runs),
      runs.length
        ? el("details", { class: "study-runs", open: highlighted }, [
            el("summary", { text: `The runs of this study (${runs.length})` }),
            // Newest first, each numbered from the study's first run.
            el("ol", { class: "history-list", reversed: true }, runs.map((run, index) => runEntry(run, runs.length - index, cutOff(study, run)))),
          ])
        : null,
      el("div", { class: "entry-foot" }, [
        study.folder ? el("code", { class: "entry-folder", text: study.folder }) : null,
        el("button", { type: "button", class: "button secondary small", "data-compare-study": study.study_id }, [
          "Compare conditions",
          el("span", { class: "visually-hidden", text: ` of the study of ${when}` }),
        ]),
      ]),
    ],
  );
}

// The folders in the study's folder that its STUDY.json does not list (the first ones by name,
// and how many more), or null.
function studyUnlisted(study) {
  const names = Array.isArray(study.unlisted) ? study.unlisted : [];
  const more = Number.isInteger(study.unlisted_more) && study.unlisted_more > 0 ? study.unlisted_more : 0;
  if (!names.length && !more) return null;
  const total = names.length + more;
  return el("details", { class: "unlisted-folders", "data-field": "unlisted" }, [
    el("summary", { text: `${total === 1 ? "1 folder" : `${total.toLocaleString("en-US")} folders`} in its folder that the study does not list` }),
    el("ul", {}, [...names.map((name) => el("li", {}, [el("code", { text: name })])), more ? el("li", { text: moreText(more) }) : null]),
  ]);
}

// What STUDY.json records of the stops of the study's service and its resumptions, or null.
function studyStops(study) {
  const cut = Array.isArray(study.interrupted_runs) ? study.interrupted_runs.length : 0;
  const resumed = Array.isArray(study.resumed_at) ? study.resumed_at.length : 0;
  if (!cut && !resumed) return null;
  const parts = [];
  if (cut) parts.push(`${cut === 1 ? "1 run was" : `${cut} runs were`} cut off when ZEVU Lab stopped, and count for nothing`);
  if (resumed) parts.push(`resumed ${resumed === 1 ? "once" : `${resumed} times`}`);
  const text = parts.join("; ");
  return el("p", { class: "entry-stops", "data-field": "stops", text: `${text[0].toUpperCase()}${text.slice(1)}.` });
}

// A study whose service stopped before it ended: what resuming it will take, the
// acknowledgement, and "Resume".
function resumeControls(study, runs, repeats, when) {
  const listed = runs.filter((run) => run.status === "complete" || run.status === "cancelled").length;
  const left = Math.max(0, repeats - Math.min(listed, repeats));
  const keys = Array.isArray(study.arms) ? study.arms : [];
  const ackId = `resume-ack-${study.study_id}`;
  return el("div", { class: "resume", "data-resume": study.study_id }, [
    el("p", {
      class: "hint",
      text: `The ZEVU Lab that ran this study stopped before it ended. Resuming runs the rest in the same folder: about ${left} more ${left === 1 ? "run" : "runs"} of ${keys.length} ${keys.length === 1 ? "condition" : "conditions"}.`,
    }),
    el("div", { class: "ack" }, [
      el("input", { type: "checkbox", id: ackId, "data-resume-ack": study.study_id }),
      el("label", { for: ackId, text: "I understand that the remaining runs call the agent and use my plan's usage." }),
    ]),
    el("button", { type: "button", class: "button primary small", "data-resume-study": study.study_id }, [
      "Resume",
      el("span", { class: "visually-hidden", text: ` the study of ${when}` }),
    ]),
    el("p", { class: "message error", "data-resume-error": study.study_id, role: "alert", hidden: true }),
  ]);
}

async function resumeStudy(button) {
  const id = button.dataset.resumeStudy;
  const box = byId(`resume-ack-${id}`);
  const message = button.parentElement.querySelector("[data-resume-error]");
  const study = historyStudies.get(id);
  setMessage(message, "");
  button.disabled = true;
  try {
    await api("POST", `/api/study/${encodeURIComponent(id)}/resume`, { acknowledge_usage: Boolean(box && box.checked) });
    hooks.followStudy(id, study && Array.isArray(study.arms) ? study.arms : [], study ? Number(study.repeats) || 0 : 0);
  } catch (error) {
    setMessage(message, explain(error));
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    button.disabled = false;
  }
}

function renderHistory(answer, highlight) {
  const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
  const list = byId("history-list");
  historyRuns = new Map();
  historyStudies = new Map();
  runNumbers = new Map();
  const items = [];
  for (const entry of entries) {
    if (entry && entry.kind === "run" && entry.run) {
      historyRuns.set(entry.run.run_id, entry.run);
    } else if (entry && entry.kind === "study") {
      historyStudies.set(entry.study_id, entry);
      const runs = Array.isArray(entry.runs) ? entry.runs : [];
      runs.forEach((run, index) => {
        historyRuns.set(run.run_id, run);
        runNumbers.set(run.run_id, runs.length - index);
      });
    }
  }
  // A selection keeps only the runs still listed.
  for (const id of [...selectedRuns]) if (!historyRuns.has(id)) selectedRuns.delete(id);
  for (const entry of entries) {
    if (entry && entry.kind === "run" && entry.run) items.push(runEntry(entry.run, 0));
    else if (entry && entry.kind === "study") items.push(studyEntry(entry, entry.study_id === highlight));
  }
  list.replaceChildren(...items);
  updateCompareBar();
  show(byId("history-empty"), items.length === 0);
  show(byId("history-truncated"), Boolean(answer && answer.truncated));
  const marked = highlight && list.querySelector(".study-entry.highlight .entry-title");
  if (marked) {
    marked.focus();
    marked.scrollIntoView({ block: "nearest" });
  }
}

// Loads the list; highlight names a study to mark and focus, note is said above the list.
export async function loadHistory({ highlight = "", note = "" } = {}) {
  const request = ++historyRequest;
  const list = byId("history-list");
  const button = byId("history-refresh");
  setMessage(byId("history-note"), note);
  if (!token) {
    setMessage(byId("history-error"), "Without an access key the history cannot be read.");
    return;
  }
  list.setAttribute("aria-busy", "true");
  button.disabled = true;
  button.textContent = "Loading…";
  try {
    const answer = await api("GET", "/api/history");
    if (request !== historyRequest) return;
    setMessage(byId("history-error"), "");
    renderHistory(answer, highlight);
  } catch (error) {
    if (request !== historyRequest) return;
    setMessage(byId("history-error"), explain(error));
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    if (request === historyRequest) {
      list.removeAttribute("aria-busy");
      button.disabled = false;
      button.textContent = "Refresh";
    }
  }
}

// What the results of a past run must say beside its scores: another protocol, and a receipt
// that does not check out.
function pastRunNote(run) {
  const parts = [];
  if (run.same_protocol === false) parts.push("This run was made with other benchmark files than this ZEVU Lab's (another protocol); its points are not comparable.");
  const verification = run.verification || {};
  const findings = Array.isArray(verification.findings) ? verification.findings : [];
  if (verification.verdict === "mismatch") parts.push("Its receipt does not match the files in its folder.");
  else if (verification.verdict === "incomplete") parts.push("Its folder lacks what is needed to check its receipt.");
  else if (verification.verdict === "digests only") parts.push("Its receipt matches its files, but its scores were not recomputed.");
  if (verification.verdict !== "verified" && findings.length) parts.push(`Findings: ${findings.join("; ")}.`);
  return parts.join(" ");
}

// Opens the results of run; button (when given) is the one that asked, disabled meanwhile.
async function openPastRun(run, button = null) {
  setMessage(byId("history-error"), "");
  if (button) button.disabled = true;
  try {
    const bytes = await fetchReceipt(receiptPath("past", run.run_id));
    let receipt;
    try {
      receipt = JSON.parse(await bytes.text());
    } catch {
      throw new Error("unreadable receipt");
    }
    if (!receipt || typeof receipt !== "object") throw new Error("unreadable receipt");
    pastRun = { run_id: run.run_id, receipt, output_folder: run.folder || "", note: pastRunNote(run) };
    hooks.closeComparison();
    setView("history");
    byId("results-title").focus();
  } catch (error) {
    setMessage(byId("history-error"), error instanceof ApiError ? explain(error) : "The receipt of that run could not be read.");
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    if (button) button.disabled = false;
  }
}

// Lists History when it has not been read yet (or lacks what is asked for), so that what the
// address names can be opened with its listed facts.
async function ensureListed(listed) {
  if (!listed()) await loadHistory();
}

// Opens the past run runId in History, as its button in the list would (address.js's places).
export async function openPastRunById(runId) {
  await ensureListed(() => historyRuns.has(runId));
  const run = historyRuns.get(runId);
  if (!run) {
    setView("history");
    return;
  }
  if (!pastRun || pastRun.run_id !== runId) await openPastRun(run);
}

// Reads the list when the study or the runs to compare are not in it yet.
export const listStudy = (studyId) => ensureListed(() => historyStudies.has(studyId));
export const listRuns = (runIds) => ensureListed(() => runIds.every((id) => historyRuns.has(id)));

// History's list with nothing opened over it.
export function showHistoryList() {
  pastRun = null;
  hooks.closeComparison();
  setView("history");
  if (!historyRuns.size) loadHistory();
}

function backToHistory() {
  const runId = pastRun && pastRun.run_id;
  pastRun = null;
  setView("history");
  const button = runId && byId("history-list").querySelector(`button[data-open-run="${CSS.escape(runId)}"]`);
  if (button) {
    const study = button.closest("details");
    if (study) study.open = true;
    button.focus();
  } else {
    byId("history-title").focus();
  }
}

function onHistoryClick(event) {
  const resume = event.target.closest("button[data-resume-study]");
  if (resume) {
    resumeStudy(resume);
    return;
  }
  const compare = event.target.closest("button[data-compare-study]");
  if (compare) {
    hooks.openComparison({ study: compare.dataset.compareStudy }, compare);
    return;
  }
  const button = event.target.closest("button[data-open-run]");
  if (!button) return;
  const run = historyRuns.get(button.dataset.openRun);
  if (run) openPastRun(run, button);
}

function onHistoryChange(event) {
  const box = event.target.closest("input[data-select-run]");
  if (!box) return;
  if (box.checked) selectedRuns.add(box.dataset.selectRun);
  else selectedRuns.delete(box.dataset.selectRun);
  updateCompareBar();
}

// The selected runs in the order the list shows them.
export function selectedInListOrder() {
  return [...byId("history-list").querySelectorAll("input[data-select-run]")].map((box) => box.dataset.selectRun).filter((id) => selectedRuns.has(id));
}

export function updateCompareBar() {
  const count = selectedRuns.size;
  byId("compare-count").textContent = count === 0 ? "No runs selected." : count === 1 ? "1 run selected." : `${count} runs selected.`;
  byId("compare-selected").disabled = count === 0;
  show(byId("compare-clear"), count > 0);
}

function clearSelection() {
  selectedRuns.clear();
  for (const box of byId("history-list").querySelectorAll("input[data-select-run]")) box.checked = false;
  updateCompareBar();
  byId("history-title").focus();
}
