// Going to a place the address names (address.js): on a reload, and on Back or Forward. A place
// is opened as a person would open it, step by step: History's list, then the past run or the
// comparison in it (or the Lab's finished run), then the arm over it, then the log's page. What
// is already shown is kept rather than asked for again. An arm of the Lab's run that the Lab no
// longer shows (after a reload, or once another run started) opens over that run in History.
import { closeArm, openArm, shownArm } from "./arm.js";
import { openComparison, showsComparison, shownComparison } from "./compare.js";
import { formatInstant } from "./format.js";
import { listRuns, listStudy, listedRun, openPastRunById, openedRun, showHistoryList } from "./history.js";
import { finishedRun } from "./lab.js";
import { showLogPage, shownLogPage } from "./log_viewer.js";
import { setView } from "./views.js";

const runIdOf = (results) => (results ? (results.receipt && results.receipt.run_id) || results.run_id : null);
const startOf = (results) => (results && results.receipt ? results.receipt.started_at : null);

// Whether the arm view shows wanted ({ runId, key }) in view.
function showsArm(wanted, view) {
  const arm = shownArm();
  return Boolean(arm && wanted && arm.runId === wanted.runId && arm.key === wanted.key && arm.view === view && !document.getElementById("arm-card").hidden);
}

export async function goTo(place) {
  const wanted = place.arm || null;
  const labResults = finishedRun();
  if (place.view === "lab" && wanted && runIdOf(labResults) !== wanted.runId) {
    return goTo({ view: "history", run: wanted.runId, arm: wanted, log: place.log });
  }
  if (shownArm() && !showsArm(wanted, place.view)) closeArm();

  let source = null;
  let started = null;
  if (place.view === "lab") {
    setView("lab");
    source = labResults;
    started = startOf(labResults);
  } else if (place.run) {
    await openPastRunById(place.run);
    source = openedRun();
    started = startOf(source);
  } else if (place.study || place.runs) {
    const request = place.study ? { study: place.study } : { runs: place.runs };
    if (!showsComparison(request)) {
      await (place.study ? listStudy(place.study) : listRuns(place.runs));
      await openComparison(request);
    } else {
      setView("history");
    }
    source = shownComparison();
    started = wanted && listedRun(wanted.runId) ? listedRun(wanted.runId).started_at : null;
  } else {
    showHistoryList();
  }

  if (!wanted || !source) return;
  if (!showsArm(wanted, place.view)) {
    await openArm({ runId: wanted.runId, key: wanted.key, source, opener: null, when: started ? formatInstant(started) : "" });
  }
  if ((place.log || 1) !== shownLogPage()) await showLogPage(place.log || 1);
}
