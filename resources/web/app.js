// The ZEVU Lab page: shows whether the agent is ready and what to do when it is not, starts a
// run, follows it, and shows and downloads its receipt. It talks only to its own origin and sends the local capability, which
// arrives in the address fragment, in a request header with every API call.
import { conditions } from "./conditions.js";
import { answerSentence, runErrorSentence } from "./error_texts.js";

const TOKEN_HEADER = "X-ZEVU-Lab-Token";
const TOKEN_STORE = "zevu-lab.token";
const RUN_STORE = "zevu-lab.run";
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
      if (fromFragment !== load(TOKEN_STORE)) save(RUN_STORE, null);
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

async function api(method, path, body) {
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
  const text = await response.text().catch(() => "");
  if (!response.ok) throw new ApiError(response.status, text.trim());
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    throw new ApiError(response.status, "unreadable answer from the service");
  }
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
    if (error.status === 403 && error.text === "invalid local capability") capabilityLost();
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

function updateStartAvailability() {
  const blocked = statusReady === false;
  show(byId("start-blocked"), blocked);
  byId("start").disabled = blocked || starting;
}

async function startRun(event) {
  event.preventDefault();
  if (starting) return;
  const startError = byId("start-error");
  setMessage(startError, "");
  const arms = chosenArms();
  starting = true;
  const button = byId("start");
  button.textContent = "Starting…";
  updateStartAvailability();
  try {
    const answer = await api("POST", "/api/run", { arms, acknowledge_usage: byId("ack").checked });
    const run = { id: answer.run_id, arms, startedAt: Date.now() };
    save(RUN_STORE, JSON.stringify(run));
    beginFollowing(run, true);
  } catch (error) {
    setMessage(startError, explain(error));
    if (error.status === 412) refreshStatus();
    if (error.status === 403 && error.text === "invalid local capability") capabilityLost();
  } finally {
    starting = false;
    button.textContent = "Start run";
    updateStartAvailability();
  }
}

// ---------------------------------------------------------------------------------------------
// Following a run.

let current = null; // { id, arms, startedAt } of the run shown
let pollTimer = 0;
let clockTimer = 0;
let lastState = null;

function beginFollowing(run, userStarted) {
  stopFollowing();
  current = run;
  lastState = null;
  show(byId("start-card"), false);
  show(byId("results-card"), false);
  show(byId("run-card"), true);
  byId("run-title").textContent = "Run in progress";
  byId("run-id").textContent = `Run ${run.id}`;
  setMessage(byId("run-error"), "");
  setMessage(byId("cancel-error"), "");
  show(byId("cancel"), true);
  byId("cancel").disabled = false;
  show(byId("run-again"), false);
  renderRunState({ run_id: run.id, status: "queued", current_arm: null, completed_arms: [], error: null });
  if (userStarted) byId("run-title").focus();
  clockTimer = setInterval(tickClock, 1000);
  tickClock();
  pollRun();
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
    if (error.status === 404) {
      forgetRun();
      notice.set(
        "That run is no longer known.",
        "ZEVU Lab keeps its list of runs only while it runs; it has probably been restarted. The run folder on disk still holds whatever was written.",
      );
      return;
    }
    if (error.status === 403) {
      stopFollowing();
      if (error.text === "invalid local capability") capabilityLost();
      else notice.set("Request refused.", explain(error));
      return;
    }
    notice.set("Connection problem.", `${explain(error)} Retrying…`);
    pollTimer = setTimeout(pollRun, RETRY_MS);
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

function renderRunState(state) {
  lastState = state;
  const total = requestedArms(state).length;
  const done = Array.isArray(state.completed_arms) ? state.completed_arms : [];
  const summary = runSummary(state, done, total);
  const summaryNode = byId("run-summary");
  if (summaryNode.textContent !== summary) summaryNode.textContent = summary;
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

  const cancellable = state.status === "queued" || state.status === "running";
  byId("cancel").disabled = !cancellable;
  if (state.error) setMessage(byId("run-error"), runErrorSentence(state.error));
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
    renderResults(state);
    show(byId("run-again"), false);
  } else {
    show(byId("run-again"), true);
  }
}

async function cancelRun() {
  if (!current) return;
  const button = byId("cancel");
  button.disabled = true;
  setMessage(byId("cancel-error"), "");
  try {
    await api("POST", `/api/run/${encodeURIComponent(current.id)}/cancel`);
    if (lastState && !TERMINAL.has(lastState.status)) {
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
  save(RUN_STORE, null);
  show(byId("run-card"), false);
  show(byId("results-card"), false);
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

async function downloadReceipt() {
  if (!current) return;
  const note = byId("download-note");
  const button = byId("download");
  button.disabled = true;
  setMessage(note, "");
  try {
    const response = await fetch(`/api/run/${encodeURIComponent(current.id)}/receipt`, {
      headers: { [TOKEN_HEADER]: token },
      cache: "no-store",
      credentials: "same-origin",
    });
    const text = await response.text();
    if (!response.ok) throw new ApiError(response.status, text.trim());
    const blob = new Blob([text], { type: "application/json" });
    const url = URL.createObjectURL(blob);
    const link = el("a", { href: url, download: `ZEVU-Lab-${current.id}-receipt.json`, class: "visually-hidden" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    setMessage(note, `Saved as ZEVU-Lab-${current.id}-receipt.json in your downloads. The same receipt is RECEIPT.json in the output folder.`);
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
// Start-up.

function resumeRun() {
  const stored = load(RUN_STORE);
  if (!stored) return;
  try {
    const run = JSON.parse(stored);
    if (run && typeof run.id === "string" && /^[0-9a-f]{24}$/.test(run.id)) {
      beginFollowing(
        { id: run.id, arms: Array.isArray(run.arms) ? run.arms : [], startedAt: Number(run.startedAt) || Date.now() },
        false,
      );
      return;
    }
  } catch {
    // Unreadable entry: forget it.
  }
  save(RUN_STORE, null);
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
  resumeRun();
}

init();
