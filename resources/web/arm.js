// The arm view: why one condition of one run scored what it did. Per task the answer key's claim
// status and answer beside what the agent gave and the reason it scored or not, the T5 file
// against the one the key asks for, the start of the agent's final message, and its log (in
// log_viewer.js). It opens from a run's results (the Lab's or a past run's) and from the Compare
// view, in the view it was opened from, and stays open only while that view still shows what
// it was opened from (views.js asks shownArm()). Everything the agent wrote is hostile text and
// goes in through textContent only; answers are shown as JSON.stringify writes them.
import { ApiError, api, capabilityLost, explain, isCapabilityRefusal } from "./api.js";
import { byId, el, show, setMessage } from "./dom.js";
import { ARM_STATUS_TEXT, MAX_POINTS, conditionLabel, formatDuration, formatNumber, labelBesideKey, shortDigest } from "./format.js";
import { closeLog, initLogViewer, openLog } from "./log_viewer.js";
import { currentView, setView } from "./views.js";

// The arm shown: { runId, key, view ("lab" or "history"), source (the results state or the
// comparison it was opened from), opener (the button that opened it), when (the run's start, in
// words), answer }, or null.
let shown = null;
let asked = 0;

export function initArm() {
  byId("arm-back").addEventListener("click", closeArm);
  initLogViewer();
}

// What views.js needs of the arm shown: the view it belongs in and what it was opened from.
export function shownArm() {
  return shown;
}

export const armPath = (runId, key) => `/api/history/run/${encodeURIComponent(runId)}/arm/${encodeURIComponent(key)}`;

// Opens the arm key of the run runId, over what the current view shows (source); opener (a
// button, or the selector of one, for a button drawn anew when the view comes back) gets the
// focus back when the view is closed; when names the run.
export async function openArm({ runId, key, source, opener, when = "" }) {
  const request = ++asked;
  closeLog();
  shown = { runId, key, view: currentView(), source, opener, when, answer: null };
  byId("arm-title").textContent = `${key} · ${labelBesideKey(key)}`;
  byId("arm-run").replaceChildren(`${when && when !== "—" ? `The run of ${when}` : "The run"} `, el("code", { class: "run-id", text: runId }));
  show(byId("arm-body"), false);
  setMessage(byId("arm-error"), "");
  setView(shown.view);
  byId("arm-title").focus();
  try {
    const answer = await api("GET", armPath(runId, key));
    if (request !== asked || !shown) return;
    if (!answer || typeof answer !== "object") throw new ApiError(200, "unreadable answer from the service");
    shown.answer = answer;
    renderArm(answer);
    show(byId("arm-body"), true);
    const log = answer.log && typeof answer.log === "object" ? answer.log : {};
    await openLog(`${armPath(runId, key)}/log`, log.bytes, log.sha256);
  } catch (error) {
    if (request !== asked) return;
    setMessage(byId("arm-error"), error instanceof ApiError ? explain(error) : "This condition's record could not be read.");
    if (isCapabilityRefusal(error)) capabilityLost();
  }
}

export function closeArm() {
  const was = shown;
  asked++;
  shown = null;
  closeLog();
  if (!was) return;
  setView(was.view);
  const opener = typeof was.opener === "string" ? document.querySelector(was.opener) : was.opener;
  if (opener && opener.isConnected && !opener.disabled) opener.focus();
  else if (!byId("compare-card").hidden) byId("compare-title").focus();
  else if (!byId("results-card").hidden) byId("results-title").focus();
}

// ---------------------------------------------------------------------------------------------
// The view's parts.

// A claim status as the agent or the key wrote it.
const claimText = (value) => (value === null || value === undefined ? "—" : typeof value === "string" ? value : JSON.stringify(value));
// An answer as JSON (a string in quotes, so that "1500" and 1500 read apart).
const answerText = (value) => (value === undefined ? "—" : JSON.stringify(value));

// Why a task scored its point or did not, as short reasons.
export function taskReasons(task) {
  const reasons = [];
  if (!task.given) reasons.push("no answer given");
  else {
    if (!task.claim_status_ok) reasons.push("claim status differs");
    if (!task.answer_ok) reasons.push("answer differs");
  }
  if (task.severe_false_support) reasons.push("severe false support");
  if (!reasons.length && !task.point) reasons.push("not scored");
  return reasons;
}

function renderArm(answer) {
  const facts = byId("arm-facts");
  const tasks = Array.isArray(answer.tasks) ? answer.tasks : [];
  const t5 = answer.t5 && typeof answer.t5 === "object" ? answer.t5 : {};
  const taskPoints = tasks.reduce((sum, task) => sum + (Number(task.point) || 0), 0);
  const total = taskPoints + (Number(t5.point) || 0);
  const fact = (name, value, field) => el("div", { class: "fact" }, [el("dt", { text: name }), el("dd", { "data-field": field }, [value])]);
  // A cancelled arm, or one that never started, has no points to show: only that it failed.
  const noPoints = { cancelled: "cancelled", environment_failure: "did not start" }[answer.status];
  facts.replaceChildren(
    fact("Points", noPoints || `${total} / ${MAX_POINTS}`, "points"),
    fact("Status", el("span", { class: "badge arm-status", "data-status": answer.status, text: ARM_STATUS_TEXT[answer.status] || String(answer.status || "—") }), "status"),
    fact("Duration", formatDuration(answer.duration_ms), "duration_ms"),
    fact("Tokens", formatNumber(answer.reported_tokens), "reported_tokens"),
    fact("Model", answer.observed_model || "—", "observed_model"),
    fact("Exit code", String(answer.exit_code ?? "—"), "exit_code"),
  );
  byId("arm-title").textContent = `${answer.arm || shown.key} · ${labelBesideKey(answer.arm || shown.key, answer.label || conditionLabel(shown.key))}`;

  renderFailure(answer);
  const notes = [];
  if (answer.same_protocol === false) notes.push("This run was made with other benchmark files than this ZEVU Lab's (another protocol).");
  if (tasks.some((task) => !task.expected)) notes.push("The run was scored with another answer key than this ZEVU Lab's, so the expected answers are not shown; the points are those its receipt records.");
  setMessage(byId("arm-note"), notes.join(" "));

  renderTasks(tasks);
  renderT5(t5);

  const message = answer.final_message && typeof answer.final_message === "object" ? answer.final_message : {};
  const bytes = Number(message.bytes) || 0;
  byId("arm-message").textContent = typeof message.text === "string" ? message.text : "";
  show(byId("arm-message"), bytes > 0);
  byId("arm-message-note").textContent =
    bytes === 0
      ? "The agent left no final message."
      : message.truncated
        ? `The first ${formatNumber(byteLength(message.text))} of its ${formatNumber(bytes)} bytes; the whole message is in the arm's folder.`
        : `${formatNumber(bytes)} bytes.`;
}

// An arm that did not complete: its error, and the last lines of its log that say why (the
// lines the agent marked as errors stand out).
function renderFailure(answer) {
  const failed = answer.status !== "completed" && (answer.error || answer.status);
  show(byId("arm-failure"), Boolean(failed));
  if (!failed) return;
  byId("arm-failure-error").textContent = answer.error ? `The arm ended with: ${answer.error}.` : `The arm ended as: ${ARM_STATUS_TEXT[answer.status] || answer.status}.`;
  const log = answer.log && typeof answer.log === "object" ? answer.log : {};
  const tail = Array.isArray(log.tail) ? log.tail.filter((line) => typeof line === "string") : [];
  byId("arm-tail-note").textContent = tail.length ? `The last ${tail.length === 1 ? "line" : `${tail.length} lines`} of its log:` : "Its log holds nothing that says why.";
  byId("arm-log-tail").replaceChildren(...tail.map((line) => el("span", { class: /^\s*(error|fatal)\b/i.test(line) ? "log-error-line" : undefined, text: `${line}\n` })));
  show(byId("arm-log-tail"), tail.length > 0);
}

const byteLength = (text) => (typeof text === "string" ? new TextEncoder().encode(text).length : 0);

function renderTasks(tasks) {
  const head = el("thead", {}, [
    el("tr", {}, [
      el("th", { scope: "col", rowspan: 2, text: "Task" }),
      el("th", { scope: "colgroup", colspan: 2, text: "Claim status" }),
      el("th", { scope: "colgroup", colspan: 2, text: "Answer" }),
      el("th", { scope: "col", rowspan: 2, class: "num", text: "Point" }),
      el("th", { scope: "col", rowspan: 2, text: "Why" }),
    ]),
    el("tr", {}, [
      el("th", { scope: "col", text: "Expected" }),
      el("th", { scope: "col", text: "Given" }),
      el("th", { scope: "col", text: "Expected" }),
      el("th", { scope: "col", text: "Given" }),
    ]),
  ]);
  const rows = tasks.map((task) => {
    const expected = task.expected && typeof task.expected === "object" ? task.expected : null;
    const given = task.given && typeof task.given === "object" ? task.given : null;
    const reasons = taskReasons(task);
    const point = Number(task.point) === 1;
    return el("tr", { "data-task": task.task, class: `${point ? "scored" : "missed"}${task.severe_false_support ? " has-severe" : ""}` }, [
      el("th", { scope: "row", text: String(task.task) }),
      el("td", { class: "claim", "data-field": "expected-claim", text: expected ? claimText(expected.claim_status) : "—" }),
      el("td", { class: `claim${given && !task.claim_status_ok ? " differs" : ""}`, "data-field": "given-claim", text: given ? claimText(given.claim_status) : "—" }),
      el("td", { class: "answer", "data-field": "expected-answer" }, [el("code", { text: expected ? answerText(expected.answer) : "—" })]),
      el("td", { class: `answer${given && !task.answer_ok ? " differs" : ""}`, "data-field": "given-answer" }, [el("code", { text: given ? answerText(given.answer) : "—" })]),
      el("td", { class: "num", "data-field": "point", text: point ? "1" : "0" }),
      el("td", { class: "why", "data-field": "why" }, [
        point ? el("span", { class: "why-ok", text: "✓ scored" }) : null,
        ...reasons.map((reason) => el("span", { class: `why-reason${reason === "severe false support" ? " severe" : ""}`, text: reason })),
      ]),
    ]);
  });
  byId("arm-tasks").replaceChildren(
    el("caption", { class: "visually-hidden", text: "Each task: the answer key's claim status and answer beside the agent's, its point and why" }),
    head,
    el("tbody", {}, rows),
  );
}

function renderT5(t5) {
  const point = Number(t5.point) === 1;
  const box = byId("arm-t5");
  box.dataset.point = point ? "1" : "0";
  const words = point
    ? `holds exactly the expected bytes (SHA-256 ${shortDigest(t5.expected_sha256)}): 1 point.`
    : t5.found_sha256
      ? `its SHA-256 is ${shortDigest(t5.found_sha256)}, not the expected ${shortDigest(t5.expected_sha256)}: no point.`
      : `not found in the arm's folder: no point.`;
  box.replaceChildren(el("strong", { text: "The T5 file: " }), words);
}
