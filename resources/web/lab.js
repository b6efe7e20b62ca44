// The Lab view's run or study in progress (the start form is lab_start.js's): following what
// was started, polling its state, the progress of its arms and runs, cancelling it, and
// following it again after a reload or after it was resumed from History. A run that finishes
// hands its state to the results card; a study that ends (or is found interrupted) goes to
// History through the hook given to initLab.
import { runErrorSentence, studyErrorSentence } from "./error_texts.js";
import { RUN_STORE, STUDY_STORE, api, capabilityLost, explain, isCapabilityRefusal, load, save } from "./api.js";
import { byId, el, show, setMessage, notice } from "./dom.js";
import { ARM_STATUS_TEXT, formatClock, labelBesideKey } from "./format.js";
import { refreshStatus } from "./status.js";
import { initStartForm, median, pastArmsChanged, pastMedianArmMs, roughDuration, updateStartAvailability } from "./lab_start.js";
import { hideResults, resultsShowing, showResults } from "./results.js";
import { currentView, setView } from "./views.js";

const POLL_MS = 1000;
const RETRY_MS = 3000;
const TERMINAL = new Set(["complete", "cancelled", "failed"]);
// A study whose service stopped before it ended: it is over for this page until resumed.
const INTERRUPTED = "interrupted";
// The error of a study that stopped on the agent's usage limit.
const USAGE_LIMIT_STOP = "the agent's usage limit was reached; resume the study when it resets";

// What others do when a study ends (main.js sets it): show it in History with the sentence
// that tells how it ended.
const hooks = { studyEnded: (studyId, note) => {} };

export function initLab({ studyEnded }) {
  hooks.studyEnded = studyEnded;
  initStartForm({ begin: (followed) => beginFollowing(followed, true) });
  byId("cancel").addEventListener("click", cancelRun);
  byId("new-run").addEventListener("click", newRun);
  byId("run-again").addEventListener("click", newRun);
}

// The state of the finished run whose results the Lab view shows, or null.
export function finishedRun() {
  return labResults;
}

// Follows a study this page did not start: one resumed from History.
export function followStudy(id, arms, repeats) {
  const study = { kind: "study", id, arms, repeats, startedAt: Date.now() };
  save(RUN_STORE, null);
  save(STUDY_STORE, JSON.stringify(study));
  setView("lab");
  beginFollowing(study, true);
}

// ---------------------------------------------------------------------------------------------
// Following a run or a study.

// The run or study followed: { kind: "run" | "study", id, arms, startedAt, and for a study
// repeats }. A study's runs are followed through the study's current_run.
let current = null;
let pollTimer = 0;
let clockTimer = 0;
let lastState = null; // the last state of the run shown (for a study, of its current run)
let lastStudy = null; // the last state of the study followed
let labResults = null; // the state of the finished run whose results the Lab view shows

function beginFollowing(followed, userStarted) {
  stopFollowing();
  current = followed;
  lastState = null;
  lastStudy = null;
  labResults = null;
  const study = followed.kind === "study";
  show(byId("start-card"), false);
  show(byId("results-card"), false);
  show(byId("arm-card"), false);
  show(byId("run-card"), true);
  byId("run-title").textContent = study ? "Study in progress" : "Run in progress";
  byId("run-id").textContent = study ? `Study ${followed.id}` : `Run ${followed.id}`;
  byId("cancel").textContent = study ? "Cancel study" : "Cancel run";
  show(byId("study-progress-row"), study);
  setMessage(byId("run-error"), "");
  setMessage(byId("cancel-error"), "");
  show(byId("cancel"), true);
  byId("cancel").disabled = false;
  show(byId("run-again"), false);
  if (study) {
    renderStudyState({ study_id: followed.id, status: "queued", repeats: followed.repeats, completed_runs: 0, current_run: null, run_ids: [], error: null }, null);
  } else {
    renderRunState({ run_id: followed.id, status: "queued", current_arm: null, completed_arms: [], error: null });
  }
  if (userStarted) byId("run-title").focus();
  clockTimer = setInterval(tickClock, 1000);
  tickClock();
  if (study) pollStudy();
  else pollRun();
}

function stopFollowing() {
  clearTimeout(pollTimer);
  clearInterval(clockTimer);
  pollTimer = 0;
  clockTimer = 0;
}

function tickClock() {
  if (!current) return;
  byId("elapsed").textContent = formatClock(Date.now() - current.startedAt);
}

// Handles a failed poll of what is followed; returns true when polling should go on.
function pollFailed(error, what) {
  if (error.status === 404) {
    forgetRun();
    notice.set(
      `That ${what} is no longer known.`,
      `ZEVU Lab keeps its list of ${what === "study" ? "studies" : "runs"} only while it runs; it has probably been restarted. The ${what} folder on disk still holds whatever was written, and History lists it.`,
    );
    return false;
  }
  if (error.status === 403) {
    stopFollowing();
    if (isCapabilityRefusal(error)) capabilityLost();
    else notice.set("Request refused.", explain(error));
    return false;
  }
  notice.set("Connection problem.", `${explain(error)} Retrying…`);
  return true;
}

async function pollRun() {
  if (!current) return;
  const run = current;
  try {
    const state = await api("GET", `/api/run/${encodeURIComponent(run.id)}`);
    if (run !== current) return;
    notice.clear();
    renderRunState(state);
    if (TERMINAL.has(state.status)) {
      finish(state);
      return;
    }
    pollTimer = setTimeout(pollRun, POLL_MS);
  } catch (error) {
    if (run !== current) return;
    if (pollFailed(error, "run")) pollTimer = setTimeout(pollRun, RETRY_MS);
  }
}

async function pollStudy() {
  if (!current) return;
  const followed = current;
  try {
    const study = await api("GET", `/api/study/${encodeURIComponent(followed.id)}`);
    let run = null;
    if (study.current_run && !TERMINAL.has(study.status)) {
      try {
        run = await api("GET", `/api/run/${encodeURIComponent(study.current_run)}`);
      } catch (error) {
        // The run may be gone between the two answers; the next poll shows the study's next step.
        if (error.status !== 404) throw error;
      }
    }
    if (followed !== current) return;
    notice.clear();
    renderStudyState(study, run);
    if (TERMINAL.has(study.status) || study.status === INTERRUPTED) {
      endStudy(study);
      return;
    }
    pollTimer = setTimeout(pollStudy, POLL_MS);
  } catch (error) {
    if (followed !== current) return;
    if (pollFailed(error, "study")) pollTimer = setTimeout(pollStudy, RETRY_MS);
  }
}

function requestedArms(state) {
  const fromReceipt = state.receipt && state.receipt.execution && state.receipt.execution.requested_arms;
  if (Array.isArray(fromReceipt) && fromReceipt.length) return fromReceipt;
  if (current && Array.isArray(current.arms) && current.arms.length) return [...current.arms].sort();
  const seen = new Set(state.completed_arms || []);
  if (state.current_arm) seen.add(state.current_arm);
  return [...seen].sort();
}

function runSummary(state, done, total) {
  switch (state.status) {
    case "queued":
      return "Starting the run…";
    case "running":
      if (!state.current_arm || done.includes(state.current_arm)) {
        return done.length >= total && total > 0 ? "All arms finished; writing the receipt…" : "Preparing the next arm…";
      }
      return `Running condition ${state.current_arm}, ${labelBesideKey(state.current_arm)} (arm ${Math.min(done.length + 1, total)} of ${total}).`;
    case "cancelling":
      return "Cancelling: the running agent is being stopped…";
    case "complete":
      return `Run complete: ${done.length} of ${total} arms ran.`;
    case "cancelled":
      return `Run cancelled after ${done.length} of ${total} arms.`;
    case "failed":
      return "The run failed before any arm could start.";
    default:
      return `Status: ${state.status}`;
  }
}

function setSummary(text) {
  const node = byId("run-summary");
  if (node.textContent !== text) node.textContent = text;
}

// Shows the state of a run: on its own, or (summaryPrefix) as the current run of a study.
function renderRunState(state, summaryPrefix = "") {
  lastState = state;
  const total = requestedArms(state).length;
  const done = Array.isArray(state.completed_arms) ? state.completed_arms : [];
  setSummary(summaryPrefix + runSummary(state, done, total));
  byId("run-card").dataset.status = state.status;

  const progress = byId("progress");
  progress.setAttribute("aria-valuemax", String(Math.max(total, 1)));
  progress.setAttribute("aria-valuenow", String(done.length));
  progress.setAttribute("aria-valuetext", `${done.length} of ${total} arms finished`);
  byId("progress-fill").style.width = `${total ? Math.min(100, (done.length / total) * 100) : 0}%`;
  byId("progress-count").textContent = `${done.length} of ${total} finished`;

  const steps = byId("arm-steps");
  steps.replaceChildren();
  const armRecords = new Map(((state.receipt && state.receipt.arms) || []).map((a) => [a.arm, a]));
  for (const key of requestedArms(state)) {
    let phase = "waiting";
    let note = "Waiting";
    if (done.includes(key)) {
      phase = "done";
      const record = armRecords.get(key);
      note = record ? ARM_STATUS_TEXT[record.status] || record.status : "Finished";
      if (record && record.status !== "completed") phase = "problem";
    } else if (state.current_arm === key && !TERMINAL.has(state.status)) {
      phase = "running";
      note = state.status === "cancelling" ? "Stopping" : "Running";
    } else if (TERMINAL.has(state.status)) {
      phase = "skipped";
      note = "Not run";
    }
    steps.append(
      el("li", { class: `arm-step ${phase}`, "data-arm": key }, [
        el("span", { class: "arm-key", text: key }),
        el("span", { class: "arm-label", text: labelBesideKey(key) }),
        el("span", { class: "arm-note", text: note }),
      ]),
    );
  }

  if (!current || current.kind !== "study") {
    const cancellable = state.status === "queued" || state.status === "running";
    byId("cancel").disabled = !cancellable;
  }
  if (state.error) setMessage(byId("run-error"), runErrorSentence(state.error));
}

// The number (from 1) of the study's run that is running or comes next.
function studyRunNumber(study) {
  const repeats = Number(study.repeats) || 0;
  const ids = Array.isArray(study.run_ids) ? study.run_ids : [];
  const done = Number(study.completed_runs) || 0;
  const index = study.current_run ? ids.indexOf(study.current_run) : -1;
  const number = index >= 0 ? index + 1 : done + 1;
  return Math.max(1, repeats ? Math.min(number, repeats) : number);
}

// Shows the state of a study and of its current run (run: null between runs).
function renderStudyState(study, run) {
  lastStudy = study;
  const repeats = Number(study.repeats) || (current && current.repeats) || 0;
  const done = Math.min(Number(study.completed_runs) || 0, repeats || Infinity);
  const number = studyRunNumber({ ...study, repeats });

  const progress = byId("study-progress");
  progress.setAttribute("aria-valuemax", String(Math.max(repeats, 1)));
  progress.setAttribute("aria-valuenow", String(done));
  progress.setAttribute("aria-valuetext", `${done} of ${repeats} runs finished`);
  byId("study-progress-fill").style.width = `${repeats ? Math.min(100, (done / repeats) * 100) : 0}%`;
  byId("study-progress-count").textContent = `${done} of ${repeats} runs finished`;

  const prefix = `Run ${number} of ${repeats}: `;
  if (run && !TERMINAL.has(study.status)) {
    // A study being cancelled shows its run as stopping, whatever the run says yet.
    renderRunState(study.status === "cancelling" && !TERMINAL.has(run.status) ? { ...run, status: "cancelling" } : run, prefix);
  } else {
    renderRunState({ run_id: "", status: study.status === "queued" ? "queued" : "running", current_arm: null, completed_arms: [], error: null });
    if (study.status === "queued") setSummary("Starting the study…");
    else if (study.status === "cancelling") setSummary("Cancelling the study…");
    else if (!TERMINAL.has(study.status)) setSummary(`${prefix}starting the run…`);
  }
  byId("run-card").dataset.status = study.status;
  byId("cancel").disabled = !(study.status === "queued" || study.status === "running");
  if (study.error) setMessage(byId("run-error"), studyErrorSentence(study.error));
  renderSoFar(study, run, repeats, done);
}

const COUNTED = new Set(["completed", "runner_error"]);
const NOT_COUNTED_TEXT = { cancelled: "cancelled", environment_failure: "did not start" };

// What a study under way has shown so far: each condition's points in the runs done (a runner
// error marked, an arm that did not run named), and the time left at the median arm time of
// this study's arms, else of the past runs' arms of its conditions.
function renderSoFar(study, run, repeats, done) {
  const keys = current && Array.isArray(current.arms) ? current.arms : [];
  const arms = Array.isArray(study.arms_done) ? study.arms_done : [];
  const list = byId("study-so-far");
  list.replaceChildren(
    ...keys.map((key) => {
      const mine = arms.filter((arm) => arm.key === key);
      const counted = mine.filter((arm) => COUNTED.has(arm.status) && Number.isFinite(arm.total_points));
      const points = mine.map((arm) => (COUNTED.has(arm.status) ? `${arm.total_points}${arm.status === "runner_error" ? " (runner error)" : ""}` : NOT_COUNTED_TEXT[arm.status] || arm.status));
      const mean = counted.length ? `, mean ${(counted.reduce((sum, arm) => sum + arm.total_points, 0) / counted.length).toFixed(1)}` : "";
      return el("li", { "data-arm": key }, [
        el("span", { class: "choice-key small-key", text: key }),
        el("span", { "data-field": "points", text: mine.length ? `${points.join(", ")}${mean}` : "no run done yet" }),
      ]);
    }),
  );
  show(list, keys.length > 0 && arms.length > 0);

  const ended = TERMINAL.has(study.status) || study.status === INTERRUPTED;
  const times = arms.filter((arm) => COUNTED.has(arm.status) && Number.isFinite(arm.duration_ms)).map((arm) => arm.duration_ms);
  const armMs = times.length ? median(times) : pastMedianArmMs(keys);
  const armsDoneNow = run && !TERMINAL.has(run.status) && Array.isArray(run.completed_arms) ? run.completed_arms.length : 0;
  const left = Math.max(0, (repeats - done) * keys.length - armsDoneNow);
  byId("study-time-left").textContent = !ended && armMs !== null && left > 0 ? `about ${roughDuration(armMs * left)} left` : "";
}

function finish(state) {
  stopFollowing();
  pastArmsChanged();
  const receipt = state.receipt;
  if (receipt && receipt.started_at && receipt.completed_at) {
    const ms = new Date(receipt.completed_at) - new Date(receipt.started_at);
    if (Number.isFinite(ms)) byId("elapsed").textContent = formatClock(ms);
  }
  byId("run-title").textContent =
    state.status === "complete" ? "Run finished" : state.status === "cancelled" ? "Run cancelled" : "Run failed";
  show(byId("cancel"), false);
  if (state.status === "failed") {
    setMessage(byId("run-error"), state.error ? `The run failed: ${runErrorSentence(state.error)}.` : "The run failed.");
  }
  if (receipt) {
    labResults = state;
    if (currentView() === "lab") showResults(state, "current");
    show(byId("run-again"), false);
  } else {
    show(byId("run-again"), true);
  }
}

// The sentence that tells how a study ended.
function studyEnding(study) {
  const repeats = Number(study.repeats) || 0;
  const done = Number(study.completed_runs) || 0;
  const held = `Its folder holds ${done} of ${repeats} runs.`;
  switch (study.status) {
    case "complete":
      return `The study finished: all ${repeats} runs ran.`;
    case "cancelled":
      return `The study was cancelled. ${held}`;
    case INTERRUPTED:
      return `The study was interrupted: the ZEVU Lab that ran it stopped. ${held} Choose “Resume” to run the rest.`;
    default:
      // Stopped so as not to spend its remaining runs on failures: resumable from History.
      if (study.error === USAGE_LIMIT_STOP) return `The study stopped after a run in which the agent's usage limit was reached; resume the study when it resets. ${held}`;
      return study.error ? `The study failed: ${studyErrorSentence(study.error)}. ${held}` : `The study failed. ${held}`;
  }
}

// A study that ended is shown where its runs are: the History view opens on it, and the Lab
// view is ready for the next start.
function endStudy(study) {
  pastArmsChanged();
  forgetRun();
  hooks.studyEnded(study.study_id, studyEnding(study));
}

async function cancelRun() {
  if (!current) return;
  const followed = current;
  const button = byId("cancel");
  button.disabled = true;
  setMessage(byId("cancel-error"), "");
  try {
    await api("POST", `/api/${followed.kind === "study" ? "study" : "run"}/${encodeURIComponent(followed.id)}/cancel`);
    if (followed !== current) return;
    if (followed.kind === "study") {
      if (lastStudy && !TERMINAL.has(lastStudy.status)) {
        renderStudyState({ ...lastStudy, status: "cancelling" }, lastState && lastState.run_id ? lastState : null);
      }
    } else if (lastState && !TERMINAL.has(lastState.status)) {
      renderRunState({ ...lastState, status: "cancelling" });
    }
  } catch (error) {
    setMessage(byId("cancel-error"), explain(error));
    button.disabled = false;
  }
}

function forgetRun() {
  stopFollowing();
  current = null;
  lastState = null;
  lastStudy = null;
  labResults = null;
  save(RUN_STORE, null);
  save(STUDY_STORE, null);
  show(byId("run-card"), false);
  show(byId("study-progress-row"), false);
  if (resultsShowing() === "current") hideResults();
  show(byId("start-card"), true);
  updateStartAvailability();
}

function newRun() {
  forgetRun();
  setMessage(byId("start-error"), "");
  setMessage(byId("download-note"), "");
  refreshStatus();
  byId("start-title").setAttribute("tabindex", "-1");
  byId("start-title").focus();
}

// Follows again the study or run that this tab started before it was reloaded.
export function resumeFollowing() {
  for (const [key, kind] of [
    [STUDY_STORE, "study"],
    [RUN_STORE, "run"],
  ]) {
    const stored = load(key);
    if (!stored) continue;
    try {
      const entry = JSON.parse(stored);
      if (entry && typeof entry.id === "string" && /^[0-9a-f]{24}$/.test(entry.id)) {
        const followed = { kind, id: entry.id, arms: Array.isArray(entry.arms) ? entry.arms : [], startedAt: Number(entry.startedAt) || Date.now() };
        if (kind === "study") followed.repeats = Number(entry.repeats) || 0;
        beginFollowing(followed, false);
        return;
      }
    } catch {
      // Unreadable entry: forget it.
    }
    save(key, null);
  }
}
