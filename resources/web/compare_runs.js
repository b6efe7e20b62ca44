// The Compare view's lists of runs: the runs behind a task cell of the tasks grid and behind a
// pair's "where one scored and the other did not", read from the comparison's per-task table
// (its CSV, fetched when first asked for and parsed here), each run with buttons that open that
// condition's arm view. The comparison shown and the means to fetch its table and open an arm
// come from the Compare view through initRunLists.
import { ApiError, capabilityLost, explain, isCapabilityRefusal } from "./api.js";
import { byId, el, show } from "./dom.js";
import { formatInstant } from "./format.js";
import { conditionName, plural } from "./compare_words.js";
import { studyRunNumber } from "./history.js";

// shown(): the comparison shown ({ request, answer, table }) or null; requestCsv(request): the
// response carrying its per-task table; openArm(request): opens an arm's view.
const hooks = { shown: () => null, requestCsv: (request) => Promise.reject(new Error("no comparison")), openArm: (request) => {} };

export function initRunLists(given) {
  Object.assign(hooks, given);
  byId("task-grid").addEventListener("click", onGridClick);
  byId("pair-sentences").addEventListener("click", onPairClick);
  byId("task-runs").addEventListener("click", onRunListClick);
  byId("pair-runs").addEventListener("click", onRunListClick);
}

// The fields of CSV text (RFC 4180: quoted fields, doubled quotes, CR LF or LF line ends), with
// the apostrophe the service puts before a field that a spreadsheet would take for a formula
// taken off again.
export function parseCsv(text) {
  const rows = [];
  let row = [];
  let field = "";
  let quoted = false;
  // The service puts the apostrophe first and then quotes the field if it must.
  const endField = () => {
    row.push(field.length > 1 && field[0] === "'" && "=+-@\t\r".includes(field[1]) ? field.slice(1) : field);
    field = "";
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (text[i + 1] === '"') field += text[++i];
      else quoted = false;
    } else if (c === '"' && field === "") {
      quoted = true;
    } else if (c === ",") {
      endField();
    } else if (c === "\n" || (c === "\r" && text[i + 1] === "\n")) {
      if (c === "\r") i++;
      endField();
      rows.push(row);
      row = [];
    } else {
      field += c;
    }
  }
  if (field !== "" || row.length) {
    endField();
    rows.push(row);
  }
  return rows;
}

// The per-task rows of the comparison shown ({ run_id, started_at, condition, task, point }),
// fetched once per comparison; a failed fetch is asked again next time.
function comparisonRows(shown) {
  if (!shown.table) {
    shown.table = hooks.requestCsv(shown.request)
      .then((response) => response.text())
      .then((text) => {
        const [header = [], ...lines] = parseCsv(text);
        const at = Object.fromEntries(header.map((name, index) => [name, index]));
        return lines
          .filter((fields) => fields.length === header.length)
          .map((fields) => ({
            run_id: fields[at.run_id],
            started_at: fields[at.started_at],
            condition: fields[at.condition],
            task: fields[at.task],
            point: fields[at.point] === "1",
            // A table without the column is of counted arms only.
            status: at.arm_status === undefined ? "completed" : fields[at.arm_status],
          }))
          // The figures count only the arms that ran to their end (the failures are listed
          // beside them).
          .filter((row) => row.status === "completed" || row.status === "runner_error");
      })
      .catch((error) => {
        shown.table = null;
        throw error;
      });
  }
  return shown.table;
}

// "Run 2 · 15/12/2026, 10:19:31": a study's run by its number in the study (as History numbers
// it, from the study's first run), any other by its place among the runs used, oldest first.
function runName(shown, runId, startedAt) {
  const runs = Array.isArray(shown.answer.runs) ? shown.answer.runs : [];
  const number = studyRunNumber(runId) ?? (runs.indexOf(runId) >= 0 ? runs.indexOf(runId) + 1 : null);
  return `${number ? `Run ${number}` : "Run"} · ${formatInstant(startedAt)}`;
}

function armButton(shown, row, key, text) {
  return el("button", { type: "button", class: "button secondary small", "data-open-run-arm": row.run_id, "data-condition": key, "data-when": row.started_at ? formatInstant(row.started_at) : undefined }, [
    text,
    el("span", { class: "visually-hidden", text: ` (${key} in ${runName(shown, row.run_id, row.started_at)})` }),
  ]);
}

export function clearRunLists() {
  // A pair's runs open beside it: back home before the pairs are drawn anew.
  byId("pair-sentences").after(byId("pair-runs"));
  for (const id of ["task-runs", "pair-runs"]) {
    byId(id).replaceChildren();
    show(byId(id), false);
  }
}

// Fills box with a heading and, once the table is read, what fill makes of its rows.
async function showRunList(box, title, fill) {
  const shown = hooks.shown();
  const heading = el("h4", { tabindex: -1, text: title });
  const body = el("div", {}, [el("p", { class: "muted", "data-loading": true, text: "Reading the runs…" })]);
  box.replaceChildren(heading, body);
  show(box, true);
  heading.focus();
  try {
    const rows = await comparisonRows(shown);
    if (shown !== hooks.shown() || !body.isConnected) return;
    body.replaceChildren(...fill(shown, rows));
  } catch (error) {
    if (shown !== hooks.shown() || !body.isConnected) return;
    body.replaceChildren(el("p", { class: "message error", role: "alert", text: error instanceof ApiError ? explain(error) : "The runs could not be read." }));
    if (isCapabilityRefusal(error)) capabilityLost();
  }
}

function onGridClick(event) {
  const button = event.target.closest("button.grid-open");
  if (!button || !hooks.shown()) return;
  const { task, condition: key } = button.dataset;
  const condition = (hooks.shown().answer.conditions || []).find((c) => c.key === key) || { key };
  showRunList(byId("task-runs"), `${task}, ${conditionName(condition)}`, (shown, rows) => {
    const mine = rows.filter((row) => row.task === task && row.condition === key);
    const group = (scored) => {
      const runs = mine.filter((row) => row.point === scored);
      const failed = runs.filter((row) => row.status === "runner_error").length;
      const words = `${scored ? "Scored" : "Missed"} in ${plural(runs.length, "run")}${failed ? ` (${failed} of them ended in a runner error)` : ""}${runs.length ? ":" : "."}`;
      const name = (row) => `${runName(shown, row.run_id, row.started_at)}${row.status === "runner_error" ? " · runner error" : ""}`;
      return el("div", { class: "run-group", "data-scored": String(scored) }, [
        el("p", { text: words }),
        runs.length ? el("ul", { class: "run-buttons" }, runs.map((row) => el("li", {}, [armButton(shown, row, key, name(row))]))) : null,
      ]);
    };
    return [group(true), group(false)];
  });
}

function onPairClick(event) {
  const button = event.target.closest("button[data-where]");
  if (!button || !hooks.shown()) return;
  const { scored, missed } = button.dataset;
  // Beside the pair asked about, under its sentences.
  button.closest("li[data-pair]").append(byId("pair-runs"));
  showRunList(byId("pair-runs"), `Where ${scored} scored and ${missed} did not`, (shown, rows) => {
    const point = new Map(rows.map((row) => [`${row.run_id} ${row.condition} ${row.task}`, row]));
    const found = [];
    for (const runId of Array.isArray(shown.answer.runs) ? shown.answer.runs : []) {
      const tasks = rows.filter((row) => row.run_id === runId && row.condition === scored && row.point).filter((row) => {
        const other = point.get(`${runId} ${missed} ${row.task}`);
        return other && !other.point;
      });
      if (tasks.length) found.push(tasks);
    }
    if (!found.length) return [el("p", { class: "muted", text: `In no run did ${scored} score a task that ${missed} missed.` })];
    return [
      el(
        "ul",
        { class: "where-list" },
        found.map((tasks) => {
          const row = tasks[0];
          // A task missed because the agent crashed is the crash's doing, and is said so.
          const crashed = [scored, missed].filter((key) => rows.some((r) => r.run_id === row.run_id && r.condition === key && r.status === "runner_error"));
          const note = crashed.length ? ` (${crashed.join(" and ")} ended in a runner error)` : "";
          return el("li", { "data-run-id": row.run_id, "data-failed": crashed.length ? "true" : undefined }, [
            el("span", { class: "where-run", text: `${runName(shown, row.run_id, row.started_at)}${note}: ` }),
            el("span", { "data-field": "tasks", text: tasks.map((t) => t.task).join(", ") }),
            " ",
            armButton(shown, row, scored, `Open ${scored}`),
            " ",
            armButton(shown, row, missed, `Open ${missed}`),
          ]);
        }),
      ),
    ];
  });
}

function onRunListClick(event) {
  const button = event.target.closest("button[data-open-run-arm]");
  if (!button || !hooks.shown()) return;
  hooks.openArm({ runId: button.dataset.openRunArm, key: button.dataset.condition, source: hooks.shown(), opener: button, when: button.dataset.when });
}
