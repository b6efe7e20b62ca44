// The results card: a finished run's receipt as facts, the per-condition table (each condition
// opening its arm view), the bar chart, the per-task detail and digests, and the receipt's
// download. It shows the run finished in the Lab view ("current") or a run opened from History
// ("past"), and moves into the view that shows it.
import { ApiError, apiRequest, explain } from "./api.js";
import { byId, el, svg, show, setMessage, saveBlob } from "./dom.js";
import { ARM_STATUS_TEXT, MAX_POINTS, TASK_IDS, conditionLabel, formatDuration, formatInstant, formatNumber, labelBesideKey } from "./format.js";

// Whose results the results card shows: "current" (the run finished in the Lab view, whose
// receipt the run's endpoint serves), "past" (a run opened from History, whose receipt the
// history's endpoint serves) or "" (none). The card moves into the view that shows it.
let resultsMode = "";
let resultsState = null; // { run_id, receipt, output_folder, note }

// Opens an arm's view (main.js sets it: the arm view imports the views module, which imports
// this one).
let openArm = (request) => {};

export function initResults(hooks = {}) {
  if (hooks.openArm) openArm = hooks.openArm;
  byId("download").addEventListener("click", downloadReceipt);
  byId("copy-folder").addEventListener("click", copyFolder);
  byId("results-body").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-open-arm]");
    if (!button || !resultsState) return;
    const receipt = resultsState.receipt || {};
    openArm({ runId: receipt.run_id || resultsState.run_id, key: button.dataset.openArm, source: resultsState, opener: `#results-body button[data-open-arm="${CSS.escape(button.dataset.openArm)}"]`, when: formatInstant(receipt.started_at) });
  });
}

// "current", "past" or "": whose results the card shows.
export function resultsShowing() {
  return resultsMode;
}

export function showResults(state, mode) {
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

export function hideResults() {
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

// The arms in the chart's order, by key (the order they ran in is the receipt's run order).
const byKey = (arms) => [...arms].sort((a, b) => (a.arm < b.arm ? -1 : a.arm > b.arm ? 1 : 0));

// The per-condition table: one row per arm, in the chart's order, each marked with its arm
// (data-arm) and each cell with its receipt field (data-field).
function renderTable(arms) {
  const body = byId("results-body");
  body.replaceChildren();
  if (!arms.length) {
    body.append(el("tr", {}, [el("td", { colspan: 10, class: "empty", text: "No arm ran before the run ended." })]));
    return;
  }
  for (const arm of byKey(arms)) {
    const score = arm.score || {};
    const severe = Array.isArray(score.severe_false_supports) ? score.severe_false_supports : [];
    const statusCell = el("td", { "data-field": "status" }, [
      el("span", { class: `badge arm-status`, "data-status": arm.status, text: ARM_STATUS_TEXT[arm.status] || arm.status }),
      arm.error ? el("span", { class: "cell-note", text: arm.error }) : null,
    ]);
    body.append(
      el("tr", { "data-arm": arm.arm, class: severe.length ? "has-severe" : undefined }, [
        el("th", { scope: "row" }, [
          el("button", { type: "button", class: "arm-open", "data-open-arm": arm.arm }, [
            el("span", { class: "choice-key small-key", text: arm.arm }),
            el("span", { class: "arm-open-label", text: labelBesideKey(arm.arm, arm.label) }),
            el("span", { class: "visually-hidden", text: ": why it scored, its final message and its log" }),
          ]),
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
  const bars = byKey(arms);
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
export async function fetchReceipt(path) {
  return (await apiRequest("GET", path)).blob();
}

export function receiptPath(mode, runId) {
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
