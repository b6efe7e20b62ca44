// The ZEVU Lab page: shows whether the agent is ready and what to do when it is not, starts a
// run or a study of repeated runs, follows it, shows and downloads its receipt, and lists the
// runs and studies of the output folder. It talks only to its own origin and sends the local
// capability, which arrives in the address fragment, in a request header with every API call.
import { conditions } from "./conditions.js";
import { answerSentence, runErrorSentence, studyErrorSentence } from "./error_texts.js";

const TOKEN_HEADER = "X-ZEVU-Lab-Token";
const TOKEN_STORE = "zevu-lab.token";
const RUN_STORE = "zevu-lab.run";
const STUDY_STORE = "zevu-lab.study";
const POLL_MS = 1000;
const RETRY_MS = 3000;
const MAX_POINTS = 11;
const TASK_IDS = ["T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"];
const TERMINAL = new Set(["complete", "cancelled", "failed"]);

const PROTOCOL_FIELDS = [
  ["benchmark_id", "Benchmark"],
  ["zevu_upstream_commit", "Upstream commit"],
  ["task_packet_sha256", "Task packet SHA-256"],
  ["answer_key_sha256", "Answer key SHA-256"],
  ["conditions_sha256", "Conditions SHA-256"],
  ["zevu_skill_sha256", "Skill file SHA-256"],
];

const ARM_STATUS_TEXT = {
  completed: "Completed",
  cancelled: "Cancelled",
  runner_error: "Runner error",
  environment_failure: "Environment failure",
};

const byId = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------------
// Small DOM helpers. Every text from the service goes in through textContent.

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of [].concat(children)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";
function svg(tag, attrs = {}, children = []) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "text") node.textContent = value;
    else node.setAttribute(name, String(value));
  }
  for (const child of children) node.append(child);
  return node;
}

function show(node, visible) {
  node.hidden = !visible;
}

function setMessage(node, text) {
  node.textContent = text || "";
  show(node, Boolean(text));
}

// ---------------------------------------------------------------------------------------------
// Session storage (may be unavailable; the page then still works until it is reloaded).

function load(key) {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function save(key, value) {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, value);
  } catch {
    // Storage disabled: nothing survives a reload, which is acceptable.
  }
}

// The capability arrives as "#token=<64 hex digits>" and is sent back exactly as received. It
// is kept for this tab only, and the fragment is removed from the address bar and the history
// entry.
function takeToken() {
  const hash = location.hash.startsWith("#") ? location.hash.slice(1) : location.hash;
  if (hash) {
    const fromFragment = new URLSearchParams(hash).get("token");
    if (fromFragment && fromFragment.length <= 256) {
      if (fromFragment !== load(TOKEN_STORE)) {
        save(RUN_STORE, null);
        save(STUDY_STORE, null);
      }
      save(TOKEN_STORE, fromFragment);
    }
    history.replaceState(history.state, "", location.pathname + location.search);
  }
  return load(TOKEN_STORE) || "";
}

const token = takeToken();

// ---------------------------------------------------------------------------------------------
// API access. Errors are plain-text bodies; ApiError keeps the status and that text.

class ApiError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
    this.text = text;
  }
}

// Sends a request with the capability (and body, as JSON, when given); returns the response of
// an answer that is not an error.
async function apiRequest(method, path, body) {
  const headers = { [TOKEN_HEADER]: token };
  const init = { method, headers, cache: "no-store", credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError(0, "");
  }
  if (!response.ok) throw new ApiError(response.status, (await response.text().catch(() => "")).trim());
  return response;
}

function parseAnswer(status, text) {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    throw new ApiError(status, "unreadable answer from the service");
  }
}

async function api(method, path, body) {
  const response = await apiRequest(method, path, body);
  return parseAnswer(response.status, await response.text().catch(() => ""));
}

// Turns an API failure into a sentence for the person at the keyboard.
function explain(error) {
  if (!(error instanceof ApiError)) return `Something went wrong in the page: ${error.message}`;
  return answerSentence(error.status, error.text || "");
}

const notice = {
  box: byId("notice"),
  set(title, text) {
    byId("notice-title").textContent = title;
    byId("notice-text").textContent = text;
    show(this.box, true);
  },
  clear() {
    show(this.box, false);
  },
};

// Whether error is the service refusing this page's access key.
function isCapabilityRefusal(error) {
  return error instanceof ApiError && error.status === 403 && error.text === "invalid local capability";
}

function capabilityLost() {
  notice.set(
    "Access key not accepted.",
    "The key in this page does not match the running ZEVU Lab (it changes each time ZEVU Lab starts). Open the address that ZEVU Lab opened or printed at its latest start.",
  );
}

// ---------------------------------------------------------------------------------------------
// Formatting.

function formatClock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}` : `${minutes}:${seconds}`;
}

function formatDuration(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return formatClock(ms);
}

function formatNumber(n) {
  return typeof n === "number" ? n.toLocaleString() : "—";
}

function formatInstant(text) {
  if (!text) return "—";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function conditionLabel(key, fallback) {
  const found = conditions.find((c) => c.key === key);
  return fallback || (found ? found.label : key);
}

// The label shown next to a key badge: a leading "A: " that repeats the key is left out.
function labelBesideKey(key, label) {
  const text = conditionLabel(key, label);
  if (!key) return text;
  const prefix = new RegExp(`^${key.replace(/[^A-Za-z0-9]/g, "")}\\s*[:.)-]\\s*`);
  return text.replace(prefix, "") || text;
}

function shortDigest(value) {
  return typeof value === "string" && value.length > 16 ? `${value.slice(0, 12)}…` : value || "—";
}

// ---------------------------------------------------------------------------------------------
// Status of the agent.

let statusReady = null; // null: unknown; true/false once the service has answered.
let statusRequest = 0;

function renderStatus(status) {
  const line = byId("status-line");
  statusReady = status.ready === true;
  line.dataset.state = statusReady ? "ready" : "not-ready";
  byId("status-text").textContent = statusReady ? "Ready" : "Not ready";
  setMessage(byId("status-reason"), statusReady ? "" : status.reason || "Codex is not ready.");
  renderFix(statusReady ? null : status);
  byId("codex-found").textContent = status.codex_found ? "Yes" : "No";
  byId("codex-version").textContent = status.codex_version || "—";
  byId("codex-auth").textContent =
    status.authentication === "ChatGPT"
      ? "ChatGPT"
      : status.authentication === "not ChatGPT"
        ? "Not signed in with ChatGPT"
        : "Unknown";

  if (status.runner_version) {
    const pill = byId("runner-version");
    pill.textContent = `Runner ${status.runner_version}`;
    show(pill, true);
  }
  renderProtocol(status.protocol);
  updateStartAvailability();
}

// What keeps the agent from being ready, from the status answer: "not-found", "version",
// "sign-in", or "" when the answer names nothing the page knows a step for.
const SIGN_IN_REASONS = new Set([
  "Codex exists but login status could not be read.",
  "Sign in to Codex with ChatGPT before running the lab.",
]);

function notReadyKind(status) {
  if (status.codex_found === false) return "not-found";
  if (status.reason === "Codex exists but its version check failed.") return "version";
  if (SIGN_IN_REASONS.has(status.reason) || status.authentication === "not ChatGPT") return "sign-in";
  return "";
}

// "windows" or "other": the system this browser runs on, which the service shares.
function userSystem() {
  const platform = navigator.platform || "";
  return /Windows/i.test(navigator.userAgent) || /^Win/i.test(platform) ? "windows" : "other";
}

const command = (text) => el("code", { class: "command", text });

// The steps that make the agent ready, in the terms of the user's system. Each step is a list
// of text and nodes.
function fixSteps(kind, system) {
  const windows = system === "windows";
  const terminal = windows ? "Command Prompt (in the Start menu, type cmd)" : "a terminal";
  const restart = windows
    ? "Then close the ZEVU Lab window and start zevu-lab.exe again: ZEVU Lab looks for Codex when it starts, and opens this page anew."
    : "Then stop ZEVU Lab (Control-C in its terminal) and start it again: ZEVU Lab looks for Codex when it starts, and opens this page anew.";
  switch (kind) {
    case "not-found":
      return [
        { id: "install", parts: [`Install Codex: open ${terminal} and run `, command("npm install -g @openai/codex"), " (npm comes with Node.js)."] },
        { id: "restart", parts: [restart] },
        {
          id: "path",
          parts: windows
            ? ["If Codex is installed where ZEVU Lab does not look, start ZEVU Lab with its path: ", command("zevu-lab.exe -codex <path to the executable>"), ". In Command Prompt, ", command("where codex"), " shows that path."]
            : ["If Codex is installed where ZEVU Lab does not look, start ZEVU Lab with its path: ", command("zevu-lab -codex <path to the executable>"), ". In a terminal, ", command("command -v codex"), " shows that path."],
        },
      ];
    case "version":
      return [
        { id: "update", parts: [`Reinstall or update Codex: open ${terminal} and run `, command("npm install -g @openai/codex@latest"), "."] },
        { id: "verify", parts: ["Check that it answers: ", command("codex --version"), " prints its version."] },
        { id: "again", parts: ["Then choose “Check again”."] },
      ];
    case "sign-in":
      return [
        { id: "login", parts: [`Open ${terminal} and run `, command("codex login"), "."] },
        { id: "chatgpt", parts: ["Choose to sign in with ChatGPT, and finish the sign-in in the browser window it opens."] },
        { id: "again", parts: ["Then choose “Check again”."] },
      ];
    default:
      return [];
  }
}

function renderFix(status) {
  const box = byId("status-fix");
  const kind = status ? notReadyKind(status) : "";
  const system = userSystem();
  const steps = fixSteps(kind, system);
  box.dataset.kind = kind;
  box.dataset.system = system;
  byId("fix-steps").replaceChildren(...steps.map((step) => el("li", { "data-step": step.id }, step.parts)));
  show(box, steps.length > 0);
}

function renderProtocol(protocol) {
  const details = byId("protocol");
  if (!protocol || typeof protocol !== "object") {
    show(details, false);
    return;
  }
  byId("protocol-summary").textContent = protocol.benchmark_id ? `· ${protocol.benchmark_id}` : "";
  const list = byId("protocol-list");
  list.replaceChildren();
  for (const [key, name] of PROTOCOL_FIELDS) {
    const value = protocol[key];
    list.append(
      el("div", { class: "protocol-item" }, [
        el("dt", { text: name }),
        el("dd", {}, [el("code", { class: "digest", text: value || "—", "data-key": key })]),
      ]),
    );
  }
  show(details, true);
}

async function refreshStatus() {
  const request = ++statusRequest;
  const button = byId("check-again");
  const fixButton = byId("fix-check-again");
  button.disabled = true;
  fixButton.disabled = true;
  button.textContent = "Checking…";
  fixButton.textContent = "Checking…";
  byId("status-line").dataset.state = "checking";
  byId("status-text").textContent = "Checking the Codex agent…";
  try {
    const status = await api("GET", "/api/status");
    if (request !== statusRequest) return;
    notice.clear();
    renderStatus(status || {});
  } catch (error) {
    if (request !== statusRequest) return;
    statusReady = null;
    byId("status-line").dataset.state = "unknown";
    byId("status-text").textContent = "Status unknown";
    setMessage(byId("status-reason"), explain(error));
    renderFix(null);
    if (isCapabilityRefusal(error)) capabilityLost();
    updateStartAvailability();
  } finally {
    if (request === statusRequest) {
      for (const node of [button, fixButton]) {
        node.disabled = false;
        node.textContent = "Check again";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The start form.

let starting = false;

function renderConditions() {
  const list = byId("condition-list");
  list.replaceChildren();
  for (const condition of conditions) {
    const id = `condition-${condition.key}`;
    list.append(
      el("div", { class: "choice" }, [
        el("input", { type: "checkbox", id, name: "arms", value: condition.key }),
        el("label", { for: id }, [
          el("span", { class: "choice-key", text: condition.key }),
          el("span", { class: "choice-label", text: labelBesideKey(condition.key, condition.label) }),
        ]),
      ]),
    );
  }
}

function chosenArms() {
  return [...document.querySelectorAll('#condition-list input[name="arms"]:checked')].map((input) => input.value);
}

// The number of runs asked for: 1 starts a single run; anything else (null for an empty or
// unreadable field) starts a study, whose bounds the service checks.
function chosenRepeats() {
  const text = byId("repeats").value.trim();
  return text === "" ? null : Number(text);
}

function startLabel() {
  const repeats = chosenRepeats();
  return repeats === 1 ? "Start run" : Number.isInteger(repeats) && repeats > 1 ? `Start ${repeats} runs` : "Start runs";
}

function updateStartAvailability() {
  const blocked = statusReady === false;
  show(byId("start-blocked"), blocked);
  byId("start").disabled = blocked || starting;
  if (!starting) byId("start").textContent = startLabel();
}

async function startRun(event) {
  event.preventDefault();
  if (starting) return;
  const startError = byId("start-error");
  setMessage(startError, "");
  const arms = chosenArms();
  const repeats = chosenRepeats();
  const acknowledge = byId("ack").checked;
  starting = true;
  const button = byId("start");
  button.textContent = "Starting…";
  updateStartAvailability();
  try {
    if (repeats === 1) {
      const answer = await api("POST", "/api/run", { arms, acknowledge_usage: acknowledge });
      const run = { kind: "run", id: answer.run_id, arms, startedAt: Date.now() };
      save(STUDY_STORE, null);
      save(RUN_STORE, JSON.stringify(run));
      beginFollowing(run, true);
    } else {
      const answer = await api("POST", "/api/study", { arms, repeats, acknowledge_usage: acknowledge });
      const study = { kind: "study", id: answer.study_id, arms, repeats, startedAt: Date.now() };
      save(RUN_STORE, null);
      save(STUDY_STORE, JSON.stringify(study));
      beginFollowing(study, true);
    }
  } catch (error) {
    setMessage(startError, explain(error));
    if (error.status === 412) refreshStatus();
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    starting = false;
    updateStartAvailability();
  }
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
    if (TERMINAL.has(study.status)) {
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
}

function finish(state) {
  stopFollowing();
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
    if (view === "lab") showResults(state, "current");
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
    default:
      return study.error ? `The study failed: ${studyErrorSentence(study.error)}. ${held}` : `The study failed. ${held}`;
  }
}

// A study that ended is shown where its runs are: the History view opens on it, and the Lab
// view is ready for the next start.
function endStudy(study) {
  forgetRun();
  pastRun = null;
  comparison = null;
  setView("history");
  loadHistory({ highlight: study.study_id, note: studyEnding(study) });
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
  if (resultsMode === "current") hideResults();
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

// ---------------------------------------------------------------------------------------------
// Results.

// Whose results the results card shows: "current" (the run finished in the Lab view, whose
// receipt the run's endpoint serves), "past" (a run opened from History, whose receipt the
// history's endpoint serves) or "" (none). The card moves into the view that shows it.
let resultsMode = "";
let resultsState = null; // { run_id, receipt, output_folder, note }

function showResults(state, mode) {
  const card = byId("results-card");
  const panel = byId(mode === "past" ? "history-view" : "lab-view");
  if (card.parentElement !== panel) panel.append(card);
  if (resultsState !== state) setMessage(byId("download-note"), "");
  resultsMode = mode;
  resultsState = state;
  show(byId("new-run"), mode === "current");
  show(byId("back-to-history"), mode === "past");
  setMessage(byId("results-note"), state.note || "");
  renderResults(state);
}

function hideResults() {
  show(byId("results-card"), false);
  resultsMode = "";
  resultsState = null;
}

function renderResults(state) {
  const receipt = state.receipt;
  const arms = Array.isArray(receipt.arms) ? receipt.arms : [];
  const card = byId("results-card");
  const wasHidden = card.hidden;

  const badge = byId("results-status");
  badge.textContent = receipt.status === "complete" ? "Complete" : receipt.status === "cancelled" ? "Cancelled" : receipt.status;
  badge.dataset.status = receipt.status;

  const facts = byId("receipt-facts");
  facts.replaceChildren();
  const order = (receipt.execution && receipt.execution.randomized_order) || [];
  const fact = (name, value, title) =>
    el("div", { class: "fact" }, [el("dt", { text: name }), el("dd", { title }, [value])]);
  facts.append(
    fact("Started", formatInstant(receipt.started_at), receipt.started_at),
    fact("Finished", formatInstant(receipt.completed_at), receipt.completed_at),
    fact("Run order", order.length ? order.join(" → ") : "—"),
    fact("Codex version", (receipt.codex && receipt.codex.version) || "—"),
    fact("Run ID", el("span", { class: "mono", text: receipt.run_id || state.run_id })),
  );

  renderTable(arms);
  renderChart(arms);
  renderTaskDetail(arms);

  const claims = byId("claim-boundary");
  claims.replaceChildren(...(receipt.claim_boundary || []).map((sentence) => el("li", { text: sentence })));

  const folder = state.output_folder || "";
  byId("output-folder").textContent = folder;
  show(byId("folder"), Boolean(folder));

  show(card, true);
  if (wasHidden && document.activeElement === document.body) byId("results-title").focus();
}

function renderTable(arms) {
  const body = byId("results-body");
  body.replaceChildren();
  if (!arms.length) {
    body.append(el("tr", {}, [el("td", { colspan: 10, class: "empty", text: "No arm ran before the run ended." })]));
    return;
  }
  for (const arm of arms) {
    const score = arm.score || {};
    const severe = Array.isArray(score.severe_false_supports) ? score.severe_false_supports : [];
    const statusCell = el("td", { "data-field": "status" }, [
      el("span", { class: `badge arm-status`, "data-status": arm.status, text: ARM_STATUS_TEXT[arm.status] || arm.status }),
      arm.error ? el("span", { class: "cell-note", text: arm.error }) : null,
    ]);
    body.append(
      el("tr", { "data-arm": arm.arm, class: severe.length ? "has-severe" : undefined }, [
        el("th", { scope: "row" }, [
          el("span", { class: "choice-key small-key", text: arm.arm }),
          el("span", { text: labelBesideKey(arm.arm, arm.label) }),
        ]),
        el("td", { class: "num total", "data-field": "total_points" }, [
          el("strong", { text: String(score.total_points ?? 0) }),
          el("span", { class: "muted", text: ` / ${MAX_POINTS}` }),
        ]),
        el("td", { class: "num", "data-field": "task_points", text: `${score.task_points ?? 0} / 10` }),
        el("td", { class: "num", "data-field": "materialization_point", text: String(score.materialization_point ?? 0) }),
        el(
          "td",
          { class: severe.length ? "severe" : "muted", "data-field": "severe_false_supports" },
          severe.length ? [el("span", { class: "severe-flag", text: `⚠ ${severe.join(", ")}` })] : ["None"],
        ),
        statusCell,
        el("td", { class: "num mono", "data-field": "exit_code", text: String(arm.exit_code) }),
        el("td", { class: "num", "data-field": "duration_ms", text: formatDuration(arm.duration_ms) }),
        el("td", { class: "num", "data-field": "reported_tokens", text: formatNumber(arm.reported_tokens) }),
        el("td", { class: "mono", "data-field": "observed_model", text: arm.observed_model || "—" }),
      ]),
    );
  }
}

function renderChart(arms) {
  const box = byId("chart");
  box.replaceChildren();
  const bars = [...arms].sort((a, b) => (a.arm < b.arm ? -1 : a.arm > b.arm ? 1 : 0));
  if (!bars.length) {
    box.append(el("p", { class: "muted", text: "Nothing to chart." }));
    return;
  }
  const left = 30;
  const top = 20;
  const plotHeight = 180;
  const slot = 118;
  const barWidth = 56;
  const width = left + bars.length * slot + 8;
  const height = top + plotHeight + 48;
  const y = (points) => top + plotHeight - (points / MAX_POINTS) * plotHeight;

  const description = bars
    .map((a) => `${a.label || conditionLabel(a.arm)}: ${(a.score && a.score.total_points) ?? 0} of ${MAX_POINTS}`)
    .join("; ");
  const chart = svg("svg", {
    class: "bar-chart",
    viewBox: `0 0 ${width} ${height}`,
    width,
    height,
    role: "img",
    "aria-label": `Total points per condition. ${description}.`,
  });

  for (const tick of [0, 2, 4, 6, 8, 10]) {
    const ty = y(tick);
    chart.append(
      svg("line", { class: tick === 0 ? "axis" : "grid", x1: left, x2: width - 4, y1: ty, y2: ty }),
      svg("text", { class: "tick", x: left - 8, y: ty + 4, "text-anchor": "end", text: String(tick) }),
    );
  }
  chart.append(svg("line", { class: "grid max", x1: left, x2: width - 4, y1: y(MAX_POINTS), y2: y(MAX_POINTS) }));

  bars.forEach((arm, index) => {
    const points = Math.max(0, Math.min(MAX_POINTS, (arm.score && arm.score.total_points) || 0));
    const x = left + index * slot + (slot - barWidth) / 2;
    const barTop = y(points);
    const severe = arm.score && Array.isArray(arm.score.severe_false_supports) && arm.score.severe_false_supports.length;
    const group = svg("g", { class: `bar ${arm.status === "completed" ? "ok" : "problem"}${severe ? " severe" : ""}`, "data-arm": arm.arm });
    group.append(
      svg("title", { text: `${arm.label || conditionLabel(arm.arm)}: ${points} of ${MAX_POINTS} points` }),
      svg("rect", {
        class: "bar-fill",
        x,
        y: points > 0 ? barTop : y(0) - 2,
        width: barWidth,
        height: points > 0 ? y(0) - barTop : 2,
        rx: 4,
      }),
      svg("text", { class: "bar-value", x: x + barWidth / 2, y: (points > 0 ? barTop : y(0)) - 6, "text-anchor": "middle", text: String(points) }),
      svg("text", { class: "bar-key", x: x + barWidth / 2, y: y(0) + 20, "text-anchor": "middle", text: arm.arm }),
      svg("text", {
        class: "bar-label",
        x: x + barWidth / 2,
        y: y(0) + 36,
        "text-anchor": "middle",
        text: shortLabel(arm),
      }),
    );
    chart.append(group);
  });
  box.append(chart);
  show(byId("chart-legend"), bars.some((a) => a.score && (a.score.severe_false_supports || []).length));
}

function shortLabel(arm) {
  const text = labelBesideKey(arm.arm, arm.label);
  return text.length > 19 ? `${text.slice(0, 18)}…` : text;
}

function renderTaskDetail(arms) {
  const table = byId("task-table");
  table.replaceChildren();
  table.append(
    el("thead", {}, [
      el("tr", {}, [el("th", { scope: "col", text: "Condition" }), ...TASK_IDS.map((id) => el("th", { scope: "col", class: "num", text: id }))]),
    ]),
  );
  const body = el("tbody");
  for (const arm of arms) {
    const detail = (arm.score && arm.score.task_detail) || {};
    body.append(
      el("tr", {}, [
        el("th", { scope: "row", text: arm.arm }),
        ...TASK_IDS.map((id) => {
          const t = detail[id];
          let mark = "–";
          let cls = "none";
          let title = `${id}: not scored`;
          if (t) {
            if (t.point) [mark, cls] = ["✓", "point"];
            else if (t.claim_status_ok) [mark, cls] = ["C", "partial"];
            else if (t.answer_ok) [mark, cls] = ["A", "partial"];
            title = `${id}: claim status ${t.claim_status_ok ? "correct" : "wrong"}, answer ${t.answer_ok ? "correct" : "wrong"}`;
          }
          return el("td", { class: `num task ${cls}`, title, "aria-label": title, text: mark });
        }),
      ]),
    );
  }
  table.append(body);

  const digests = byId("digests");
  digests.replaceChildren();
  for (const arm of arms) {
    const score = arm.score || {};
    const rows = [
      ["Combined log", arm.combined_log_sha256],
      ["Final message", arm.final_message_sha256],
      ["Answers file", score.answer_sha256],
      ["T5 artifact", score.t5_sha256],
    ];
    digests.append(
      el("div", { class: "digest-group" }, [
        el("h4", { text: `${arm.label || conditionLabel(arm.arm)} — SHA-256` }),
        el(
          "dl",
          { class: "protocol-list" },
          rows.map(([name, value]) =>
            el("div", { class: "protocol-item" }, [el("dt", { text: name }), el("dd", {}, [el("code", { class: "digest", text: value || "none" })])]),
          ),
        ),
        el("p", { class: "hint", text: `Answers file ${score.answer_file ? "found" : "missing"}, ${score.parseable ? "parseable" : "not parseable"}; claim status correct ${score.claim_status_correct ?? 0}, answer correct ${score.answer_correct ?? 0}.` }),
      ]),
    );
  }
}

// Fetches a receipt as the service stores it; returns its bytes as a Blob.
async function fetchReceipt(path) {
  return (await apiRequest("GET", path)).blob();
}

// Hands bytes to the browser's downloads under name.
function saveBlob(bytes, type, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const link = el("a", { href: url, download: name, class: "visually-hidden" });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function receiptPath(mode, runId) {
  const id = encodeURIComponent(runId);
  return mode === "past" ? `/api/history/run/${id}/receipt` : `/api/run/${id}/receipt`;
}

async function downloadReceipt() {
  if (!resultsState) return;
  const runId = resultsState.run_id;
  const path = receiptPath(resultsMode, runId);
  const note = byId("download-note");
  const button = byId("download");
  button.disabled = true;
  setMessage(note, "");
  try {
    const bytes = await fetchReceipt(path);
    const name = `ZEVU-Lab-${runId}-receipt.json`;
    saveBlob(bytes, "application/json", name);
    setMessage(note, `Saved as ${name} in your downloads. The same receipt is RECEIPT.json in the output folder.`);
  } catch (error) {
    setMessage(note, error instanceof ApiError ? explain(error) : "The receipt could not be saved.");
  } finally {
    button.disabled = false;
  }
}

async function copyFolder() {
  const path = byId("output-folder").textContent;
  const button = byId("copy-folder");
  try {
    await navigator.clipboard.writeText(path);
    button.textContent = "Copied";
  } catch {
    const range = document.createRange();
    range.selectNodeContents(byId("output-folder"));
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    button.textContent = "Selected";
  }
  setTimeout(() => (button.textContent = "Copy"), 2000);
}

// ---------------------------------------------------------------------------------------------
// Views: Lab (status, start, progress, results) and History (past runs and studies).

const VIEWS = ["lab", "history"];
let view = "lab";
let pastRun = null; // the results state of the run opened from History (History may instead show a comparison)

function setView(name) {
  view = name;
  for (const each of VIEWS) {
    const tab = byId(`tab-${each}`);
    const selected = each === name;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    show(byId(`${each}-view`), selected);
  }
  if (name === "lab") {
    if (labResults) showResults(labResults, "current");
    else hideResults();
  } else if (pastRun) {
    showResults(pastRun, "past");
  } else {
    hideResults();
  }
  show(byId("history-card"), !pastRun && !comparison);
  show(byId("compare-card"), !pastRun && Boolean(comparison));
}

function chooseView(name) {
  const again = name === view;
  setView(name);
  if (name === "history" && !pastRun && !comparison && !again) loadHistory();
}

// Arrow keys, Home and End move between the tabs and choose the one they reach.
function onTabKey(event) {
  const index = VIEWS.indexOf(view);
  const next = {
    ArrowRight: (index + 1) % VIEWS.length,
    ArrowLeft: (index + VIEWS.length - 1) % VIEWS.length,
    Home: 0,
    End: VIEWS.length - 1,
  }[event.key];
  if (next === undefined) return;
  event.preventDefault();
  chooseView(VIEWS[next]);
  byId(`tab-${VIEWS[next]}`).focus();
}

// ---------------------------------------------------------------------------------------------
// History.

const ENTRY_STATUS_TEXT = {
  queued: "Queued",
  running: "Running",
  cancelling: "Cancelling",
  complete: "Complete",
  cancelled: "Cancelled",
  failed: "Failed",
};

// Each verdict of the verifier: its mark, and what it says of a run (title) and of a study
// (study), whose STUDY.json is checked against its folder and the runs it lists.
const VERDICTS = {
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

let historyRequest = 0;
let historyRuns = new Map(); // run_id → the run entry listed
let historyStudies = new Map(); // study_id → the study entry listed
const selectedRuns = new Set(); // the IDs of the runs selected for a comparison

function statusBadge(status, damaged) {
  if (damaged) return el("span", { class: "badge", "data-status": "damaged", "data-field": "status", text: "Damaged" });
  return el("span", { class: "badge", "data-status": status || "", "data-field": "status", text: ENTRY_STATUS_TEXT[status] || status || "Unknown" });
}

// The mark of a verification; of is "run" or "study", whose words its title gives.
function verdictMark(verification, of = "run") {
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

function armPoints(arm) {
  return typeof arm.total_points === "number" ? String(arm.total_points) : "—";
}

// The checkbox that selects a run for a comparison; which names the run for a screen reader.
function runSelector(runId, which) {
  const id = `select-${runId}`;
  return el("span", { class: "select-run" }, [
    el("input", { type: "checkbox", id, "data-select-run": runId, checked: selectedRuns.has(runId) }),
    el("label", { for: id }, ["Select", el("span", { class: "visually-hidden", text: ` ${which}` }), " for comparison"]),
  ]);
}

// One run of the list; number is its place in a study (0 for a run on its own).
function runEntry(run, number) {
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
          statusBadge(run.status, damaged),
          verdictMark(verification),
          otherProtocol ? el("span", { class: "badge protocol-mark", "data-field": "protocol", title: OTHER_PROTOCOL_TITLE, text: "Other protocol" }) : null,
        ]),
      ]),
      arms.length
        ? el(
            "ul",
            { class: "entry-arms", "aria-label": "Points per condition" },
            arms.map((arm) =>
              el("li", { "data-arm": arm.key }, [
                el("span", { class: "choice-key small-key", text: arm.key }),
                el("span", { class: "entry-arm-label", text: labelBesideKey(arm.key, arm.label) }),
                el("strong", { "data-field": "total_points", text: armPoints(arm) }),
                el("span", { class: "muted", text: ` / ${MAX_POINTS}` }),
              ]),
            ),
          )
        : el("p", { class: "hint", text: damaged ? "Its folder could not be read as a run." : "No condition ran." }),
      findingsDetails(findings),
      el("div", { class: "entry-foot" }, [
        run.folder ? el("code", { class: "entry-folder", text: run.folder }) : null,
        el("span", { class: "entry-actions" }, [
          runSelector(run.run_id, `${number ? `run ${number} of the study` : "the run"} of ${when}`),
          damaged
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

// The points table of a study: one row per condition, one column per run.
function studyPoints(keys, runs) {
  if (!keys.length || !runs.length) return null;
  const pointsOf = (run, key) => {
    const arm = (Array.isArray(run.arms) ? run.arms : []).find((a) => a.key === key);
    return arm && typeof arm.total_points === "number" ? arm.total_points : null;
  };
  const complete = runs.filter((run) => run.status === "complete");
  const table = el("table", { class: "study-points" }, [
    el("caption", { class: "visually-hidden", text: `Total points per condition and run, out of ${MAX_POINTS}` }),
    el("thead", {}, [
      el("tr", {}, [
        el("th", { scope: "col", text: "Condition" }),
        ...runs.map((_, index) => el("th", { scope: "col", class: "num", text: `Run ${index + 1}` })),
        el("th", { scope: "col", class: "num" }, [el("abbr", { title: "Mean of the complete runs", text: "Mean" })]),
      ]),
    ]),
    el(
      "tbody",
      {},
      keys.map((key) => {
        const values = complete.map((run) => pointsOf(run, key)).filter((v) => v !== null);
        const mean = values.length ? (values.reduce((a, b) => a + b, 0) / values.length).toFixed(1) : "—";
        return el("tr", { "data-arm": key }, [
          el("th", { scope: "row" }, [el("span", { class: "choice-key small-key", text: key }), el("span", { text: labelBesideKey(key) })]),
          ...runs.map((run) => {
            const points = pointsOf(run, key);
            return el("td", { class: "num", text: points === null ? "—" : String(points) });
          }),
          el("td", { class: "num", "data-field": "mean", text: mean }),
        ]);
      }),
    ),
  ]);
  return el("div", { class: "table-scroll", role: "region", "aria-label": "Points per condition and run", tabindex: 0 }, [table]);
}

// A study's verification as listed, or null from a service that does not check studies.
function studyVerification(study) {
  const verification = study && study.verification;
  if (!verification || typeof verification !== "object") return null;
  return { verdict: verification.verdict, findings: Array.isArray(verification.findings) ? verification.findings : [] };
}

function studyEntry(study, highlighted) {
  const runs = Array.isArray(study.runs) ? study.runs : [];
  const verification = studyVerification(study);
  const keys = Array.isArray(study.arms) ? study.arms : [];
  const repeats = Number(study.repeats) || 0;
  const when = formatInstant(study.created_at);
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
        el("span", { class: "entry-marks" }, [statusBadge(study.status, study.damaged === true), verification ? verdictMark(verification, "study") : null]),
      ]),
      el("p", { class: "entry-conditions" }, [
        "Conditions: ",
        keys.map((key) => `${key} (${labelBesideKey(key)})`).join(", ") || "—",
        `. ${runs.length} of ${repeats} runs in its folder.`,
      ]),
      verification ? findingsDetails(verification.findings) : null,
      studyPoints(keys, runs),
      runs.length
        ? el("details", { class: "study-runs", open: highlighted }, [
            el("summary", { text: `The runs of this study (${runs.length})` }),
            el("ol", { class: "history-list" }, runs.map((run, index) => runEntry(run, index + 1))),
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

function renderHistory(answer, highlight) {
  const entries = answer && Array.isArray(answer.entries) ? answer.entries : [];
  const list = byId("history-list");
  historyRuns = new Map();
  historyStudies = new Map();
  const items = [];
  for (const entry of entries) {
    if (entry && entry.kind === "run" && entry.run) {
      historyRuns.set(entry.run.run_id, entry.run);
    } else if (entry && entry.kind === "study") {
      historyStudies.set(entry.study_id, entry);
      for (const run of Array.isArray(entry.runs) ? entry.runs : []) historyRuns.set(run.run_id, run);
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
async function loadHistory({ highlight = "", note = "" } = {}) {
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

async function openPastRun(run, button) {
  setMessage(byId("history-error"), "");
  button.disabled = true;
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
    comparison = null;
    setView("history");
    byId("results-title").focus();
  } catch (error) {
    setMessage(byId("history-error"), error instanceof ApiError ? explain(error) : "The receipt of that run could not be read.");
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    button.disabled = false;
  }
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
  const compare = event.target.closest("button[data-compare-study]");
  if (compare) {
    openComparison({ study: compare.dataset.compareStudy }, compare);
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
function selectedInListOrder() {
  return [...byId("history-list").querySelectorAll("input[data-select-run]")].map((box) => box.dataset.selectRun).filter((id) => selectedRuns.has(id));
}

function updateCompareBar() {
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

// ---------------------------------------------------------------------------------------------
// Comparing conditions: across the runs of a study or across selected runs, as the service
// computes it. The page only words and draws the numbers of the answer.

const COMPARE_VERDICT_WORDS = {
  mismatch: "its receipt does not match the files in its folder",
  incomplete: "its folder lacks what is needed to check its receipt",
  "digests only": "it was made with another answer key, so its scores were not recomputed",
  missing: "listed by the study but its folder is gone",
  "not part of the study": "lies in the study folder but the study does not list it",
};

// The marks of the verdicts only a study gives a run it leaves out.
const STUDY_PLAN_MARKS = {
  missing: "✗ Missing",
  "not part of the study": "✗ Not in the study",
};

// The comparison shown: { request: { study } or { runs }, answer, bytes (the answer as
// received, a Blob) }, or null.
let comparison = null;
let compareAsked = 0;

// Asks for the comparison of request as JSON or (format "csv") as the per-task table; returns
// the response.
function requestComparison(request, format) {
  const query = format === "csv" ? "format=csv" : "";
  if (request.study) {
    return apiRequest("GET", `/api/compare?study=${encodeURIComponent(request.study)}${query ? `&${query}` : ""}`);
  }
  return apiRequest("POST", `/api/compare${query ? `?${query}` : ""}`, { runs: request.runs });
}

async function openComparison(request, opener) {
  const asked = ++compareAsked;
  setMessage(byId("history-error"), "");
  opener.disabled = true;
  try {
    const bytes = await (await requestComparison(request, "json")).blob();
    const answer = parseAnswer(200, await bytes.text());
    if (!answer || typeof answer !== "object" || Array.isArray(answer)) throw new ApiError(200, "unreadable answer from the service");
    if (asked !== compareAsked) return;
    comparison = { request, answer, bytes };
    pastRun = null;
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

// Numbers, written with the real minus sign.
const withMinus = (text) => text.replace(/^-/, "\u2212");

// A mean or an interval's limit in points, to one decimal.
function formatPoints(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  const text = value.toFixed(1);
  return withMinus(/^-0\.0$/.test(text) ? "0.0" : text);
}

// A number with its sign written out: "+8", "\u22123", "+0.5", "0".
const signedNumber = (n) => (n > 0 ? `+${n}` : n < 0 ? `\u2212${-n}` : "0");

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

function conditionName(condition) {
  return `${condition.key} · ${labelBesideKey(condition.key, condition.label)}`;
}

function meanDetail(condition) {
  const runs = plural(condition.runs, "run");
  const mean = `mean ${formatPoints(condition.mean_points)} points`;
  if (!Array.isArray(condition.ci95)) {
    return `${mean} (${condition.runs === 1 ? "no interval from a single run" : "no interval"}), ${runs}`;
  }
  return `${mean} (95 % CI ${formatPoints(condition.ci95[0])} to ${formatPoints(condition.ci95[1])}), ${runs}`;
}

// ---------------------------------------------------------------------------------------------
// A pair's words. The console verifier words a pair in the same text, so these follow its
// rules to the character: points to one decimal with an ASCII "-" ("-0.0" as "0.0"), p-values
// to two significant digits without trailing zeros, below 0.0001 as "< 0.0001"; a tie on the
// exact binary value rounds away from zero, as toFixed and toPrecision round it (0.125 reads
// 0.13).

// Whether a pair ran together in too few runs for anything but a description.
const tooFewRuns = (pair) => !(Number(pair.runs) >= 2);

// Points to one decimal, as the console writes them.
function pairPoints(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  const text = value.toFixed(1);
  return text === "-0.0" ? "0.0" : text;
}

// A p-value without its "p": "< 0.0001" or its two significant digits ("0.13", "1").
function pairP(p) {
  if (typeof p !== "number" || !Number.isFinite(p)) return "—";
  return p < 0.0001 ? "< 0.0001" : String(Number(p.toPrecision(2)));
}

// "= 0.13" or "< 0.0001", to follow "p ".
const pairPAfterP = (p) => (typeof p === "number" && p < 0.0001 ? pairP(p) : `= ${pairP(p)}`);

// Whether Holm's adjusted p-value puts the pair's difference beyond run-to-run noise.
const beyondNoise = (pair) => typeof pair.p_holm === "number" && pair.p_holm < 0.05;

// "A scored 1.3 points more per run than B", "… fewer …" or "A scored as many points per run as B".
function pairHowMuch(pair) {
  const { x, y } = pair;
  const size = pairPoints(Math.abs(pair.mean_difference));
  if (size === "0.0") return `${x} scored as many points per run as ${y}`;
  return `${x} scored ${size} points ${pair.mean_difference > 0 ? "more" : "fewer"} per run than ${y}`;
}

// What a pair says, as one sentence; tested is the number of pairs of the comparison that have
// a p-value (those Holm's adjustment runs over).
function pairSentence(pair, tested) {
  const { x, y } = pair;
  if (tooFewRuns(pair)) return `${x} vs ${y}: needs at least two runs in which both ran.`;
  const ci = Array.isArray(pair.ci95) ? pair.ci95 : [null, null];
  const verdict = beyondNoise(pair)
    ? "unlikely to be run-to-run noise alone"
    : "not distinguishable from run-to-run noise at this number of runs" +
      (typeof pair.detectable_difference === "number" ? `; differences under ${pairPoints(pair.detectable_difference)} points would likely go unseen` : "");
  return (
    `In the ${pair.runs} runs where both ran, ${pairHowMuch(pair)} (95 % CI ${pairPoints(ci[0])} to ${pairPoints(ci[1])}); ` +
    `p ${pairPAfterP(pair.p)}, ${pairP(pair.p_holm)} after Holm over ${plural(tested, "pair")}: ${verdict}.`
  );
}

// The tasks one scored and the other missed, as a description only (no inference is drawn
// from tasks: the ten tasks of an arm come from one agent call); null when they never ran
// together.
function pairTasks(pair) {
  const { x, y } = pair;
  if (!(Number(pair.runs) >= 1)) return null;
  return `Tasks: ${x} scored ${pair.x_only} that ${y} missed, ${y} scored ${pair.y_only} that ${x} missed.`;
}

// The short form beside a pair's mark in the chart.
function pairDetail(pair) {
  if (tooFewRuns(pair)) return "needs at least two runs in which both ran";
  const mean = pairPoints(pair.mean_difference);
  const ci = Array.isArray(pair.ci95) ? ` (95 % CI ${pairPoints(pair.ci95[0])} to ${pairPoints(pair.ci95[1])})` : "";
  return `${pair.mean_difference > 0 && mean !== "0.0" ? "+" : ""}${mean} points per run${ci}, ${pair.runs} runs; p ${pairPAfterP(pair.p)}, ${pairP(pair.p_holm)} after Holm`;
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
      return el("li", { "data-pair": `${pair.x}-${pair.y}`, "data-verdict": pairVerdict(pair), class: pairVerdict(pair) }, [
        el("span", { class: "pair-sentence", text: pairSentence(pair, tested) }),
        tasks ? el("span", { class: "pair-tasks", text: ` ${tasks}` }) : null,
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
          [el("span", { class: "k-of-n", text: `${scored}/${runs}` }), unstable ? el("span", { class: "unstable-mark", text: "unstable" }) : null],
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
  const verification = request.study ? studyVerification(historyStudies.get(request.study)) : null;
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
      const run = historyRuns.get(entry.run_id);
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
    const study = historyStudies.get(request.study);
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
  show(byId("compare-empty"), conditions.length === 0);
  show(byId("compare-results"), conditions.length > 0);
  setMessage(byId("compare-note"), "");
  if (!conditions.length) return;

  const tasks = comparedTasks(conditions);
  renderMeansChart(conditions);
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
// Start-up.

// Follows again the study or run that this tab started before it was reloaded.
function resumeFollowing() {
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

function init() {
  renderConditions();
  byId("run-form").addEventListener("submit", startRun);
  byId("check-again").addEventListener("click", refreshStatus);
  byId("fix-check-again").addEventListener("click", refreshStatus);
  byId("cancel").addEventListener("click", cancelRun);
  byId("download").addEventListener("click", downloadReceipt);
  byId("new-run").addEventListener("click", newRun);
  byId("run-again").addEventListener("click", newRun);
  byId("copy-folder").addEventListener("click", copyFolder);
  byId("repeats").addEventListener("input", updateStartAvailability);
  for (const name of VIEWS) byId(`tab-${name}`).addEventListener("click", () => chooseView(name));
  document.querySelector('[role="tablist"]').addEventListener("keydown", onTabKey);
  byId("history-refresh").addEventListener("click", () => loadHistory());
  byId("history-list").addEventListener("click", onHistoryClick);
  byId("back-to-history").addEventListener("click", backToHistory);
  byId("history-list").addEventListener("change", onHistoryChange);
  byId("compare-selected").addEventListener("click", compareSelected);
  byId("compare-clear").addEventListener("click", clearSelection);
  byId("compare-back").addEventListener("click", backFromComparison);
  byId("compare-json").addEventListener("click", () => downloadComparison("json"));
  byId("compare-csv").addEventListener("click", () => downloadComparison("csv"));

  if (!token) {
    notice.set(
      "No access key.",
      "Open this page through the address that ZEVU Lab opens or prints when it starts; that address carries the key for this session.",
    );
    byId("status-line").dataset.state = "unknown";
    byId("status-text").textContent = "Status unknown";
    byId("check-again").disabled = true;
    byId("start").disabled = true;
    return;
  }
  refreshStatus();
  resumeFollowing();
}

init();
