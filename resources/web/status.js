// The Agent card: whether the Codex agent is ready, the steps that make it ready in the terms of
// the user's system, the facts the service found, and the protocol fingerprint. Others learn the
// agent's readiness through agentReady() and, when it changes, through the hook given to
// initStatus.
import { api, explain, isCapabilityRefusal, capabilityLost } from "./api.js";
import { byId, el, show, setMessage, notice } from "./dom.js";

const PROTOCOL_FIELDS = [
  ["benchmark_id", "Benchmark"],
  ["zevu_upstream_commit", "Upstream commit"],
  ["task_packet_sha256", "Task packet SHA-256"],
  ["answer_key_sha256", "Answer key SHA-256"],
  ["conditions_sha256", "Conditions SHA-256"],
  ["zevu_skill_sha256", "Skill file SHA-256"],
];

let statusReady = null; // null: unknown; true/false once the service has answered.
let statusRequest = 0;

// What others do when the agent's readiness may have changed (main.js sets it).
const hooks = { readinessChanged: () => {} };

export function initStatus({ readinessChanged }) {
  hooks.readinessChanged = readinessChanged;
  byId("check-again").addEventListener("click", refreshStatus);
  byId("fix-check-again").addEventListener("click", refreshStatus);
}

// Whether the agent is ready: null while unknown, else true or false as the service answered.
export function agentReady() {
  return statusReady;
}

// Without an access key nothing can be checked: the card says so and offers no check.
export function showWithoutKey() {
  byId("status-line").dataset.state = "unknown";
  byId("status-text").textContent = "Status unknown";
  byId("check-again").disabled = true;
}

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
  hooks.readinessChanged();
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

export async function refreshStatus() {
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
    hooks.readinessChanged();
  } finally {
    if (request === statusRequest) {
      for (const node of [button, fixButton]) {
        node.disabled = false;
        node.textContent = "Check again";
      }
    }
  }
}
