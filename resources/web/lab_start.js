// The Lab view's start form: the conditions to choose, the number of runs, what a start will
// take (agent runs and, from the past arms of the History, about how long), filling the form
// with a study planned elsewhere, and starting a run or a study. What follows a start belongs to
// lab.js, reached through the hook given to initStartForm.
import { conditions } from "./conditions.js";
import { RUN_STORE, STUDY_STORE, api, capabilityLost, explain, isCapabilityRefusal, save, token } from "./api.js";
import { byId, el, show, setMessage } from "./dom.js";
import { labelBesideKey } from "./format.js";
import { agentReady, refreshStatus } from "./status.js";
import { setView } from "./views.js";
import { fewestRunsToTellApart, noPairToldApart } from "./compare_words.js";

// Follows what was just started (lab.js sets it).
const hooks = { begin: (followed) => {} };

export function initStartForm({ begin }) {
  hooks.begin = begin;
  renderConditions();
  byId("run-form").addEventListener("submit", startRun);
  // A planned study's note holds only for what was planned.
  byId("repeats").addEventListener("input", () => {
    setMessage(byId("start-plan-note"), "");
    updateStartAvailability();
  });
  byId("condition-list").addEventListener("change", () => {
    setMessage(byId("start-plan-note"), "");
    updateEstimate();
  });
}

// Without an access key nothing can start.
export function blockStart() {
  byId("start").disabled = true;
}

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

// ---------------------------------------------------------------------------------------------
// What a start will take.

// The durations (ms) of the past arms whose agent ran to its end, by condition; null until the
// History has been read. Read when an estimate is first wanted (listing the History checks every
// run), and again after a run or a study of this page has ended.
let pastArmTimes = null;
let pastArmsRead = "no"; // "no", "reading" or "yes"

const COUNTED_ARM = new Set(["completed", "runner_error"]);

async function loadPastArms() {
  pastArmsRead = "reading";
  try {
    const answer = await api("GET", "/api/history");
    const times = new Map();
    const addRun = (run) => {
      for (const arm of run && Array.isArray(run.arms) ? run.arms : []) {
        if (!COUNTED_ARM.has(arm.status) || !Number.isFinite(arm.duration_ms)) continue;
        if (!times.has(arm.key)) times.set(arm.key, []);
        times.get(arm.key).push(arm.duration_ms);
      }
    };
    for (const entry of Array.isArray(answer.entries) ? answer.entries : []) {
      if (entry.kind === "run") addRun(entry.run);
      else for (const run of Array.isArray(entry.runs) ? entry.runs : []) addRun(run);
    }
    pastArmTimes = times;
  } catch {
    // Without the History the estimate gives the number of agent runs alone.
  }
  pastArmsRead = "yes";
  updateEstimate();
}

// The past arms changed: read them again when an estimate is next wanted.
export function pastArmsChanged() {
  if (pastArmsRead === "yes") pastArmsRead = "no";
}

// The median time (ms) of the past arms of the conditions keys, or null without any.
export function pastMedianArmMs(keys) {
  if (token && pastArmsRead === "no") loadPastArms();
  const past = pastArmTimes ? keys.flatMap((key) => pastArmTimes.get(key) || []) : [];
  return past.length ? median(past) : null;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// "2 h 10 min", "45 min"; a whole number of minutes, at least 1.
export function roughDuration(ms) {
  const minutes = Math.max(1, Math.round(ms / 60000));
  const hours = Math.floor(minutes / 60);
  if (!hours) return `${minutes} min`;
  return minutes % 60 ? `${hours} h ${minutes % 60} min` : `${hours} h`;
}

const counted = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// "4 conditions × 10 runs = 40 agent runs, about 2 h 10 min at the median arm time of your past
// runs": the median of the past arms of the chosen conditions, times the agent runs.
export function estimateText(arms, repeats, times) {
  const agentRuns = arms.length * repeats;
  const text = `${counted(arms.length, "condition")} × ${counted(repeats, "run")} = ${counted(agentRuns, "agent run")}`;
  const past = times ? arms.flatMap((key) => times.get(key) || []) : [];
  if (!past.length) return text;
  return `${text}, about ${roughDuration(median(past) * agentRuns)} at the median arm time of your past runs`;
}

// Before a study starts, what its comparison could not show: with fewer runs than the sign-flip
// test needs (2/2ⁿ, times the pairs Holm adjusts over), no pair of its conditions can be told
// apart; null when it could, and for a single run.
export function powerText(armCount, repeats) {
  if (armCount < 2 || !(repeats >= 2)) return null;
  const pairs = (armCount * (armCount - 1)) / 2;
  const fewest = fewestRunsToTellApart(pairs);
  if (repeats >= fewest) return null;
  return `Note that ${noPairToldApart(repeats, pairs)}; ${counted(armCount, "condition")} need at least ${fewest} runs before a difference can be called unlikely to be noise.`;
}

function updateEstimate() {
  const arms = chosenArms();
  const repeats = chosenRepeats();
  const shown = arms.length > 0 && Number.isInteger(repeats) && repeats >= 1 && repeats <= 50;
  const estimate = byId("start-estimate");
  estimate.textContent = shown ? `${estimateText(arms, repeats, pastArmTimes)}.` : "";
  show(estimate, shown);
  setMessage(byId("start-power"), shown ? powerText(arms.length, repeats) : "");
  if (shown && token && pastArmsRead === "no") loadPastArms();
}

// Fills the form with a planned study: its conditions and number of runs, and what the plan says
// of them (note, or null). The acknowledgement is left for the person to read and tick.
export function setUpStudy(arms, repeats, note = null) {
  for (const box of document.querySelectorAll('#condition-list input[name="arms"]')) box.checked = arms.includes(box.value);
  byId("repeats").value = String(repeats);
  setMessage(byId("start-error"), "");
  setMessage(byId("start-plan-note"), note);
  updateStartAvailability();
  setView("lab");
  byId("start-title").setAttribute("tabindex", "-1");
  byId("start-title").focus();
}

// The conditions' hint follows the number of runs.
function conditionsHint() {
  const repeats = chosenRepeats();
  if (!(Number.isInteger(repeats) && repeats > 1)) return "Each chosen condition runs once, one after another, in a random order.";
  return `Each chosen condition runs once in each of the ${repeats} runs, one after another, in a random order within each run.`;
}

export function updateStartAvailability() {
  byId("conditions-hint").textContent = conditionsHint();
  updateEstimate();
  const blocked = agentReady() === false;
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
      hooks.begin(run);
    } else {
      const answer = await api("POST", "/api/study", { arms, repeats, acknowledge_usage: acknowledge });
      const study = { kind: "study", id: answer.study_id, arms, repeats, startedAt: Date.now() };
      save(RUN_STORE, null);
      save(STUDY_STORE, JSON.stringify(study));
      hooks.begin(study);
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
