// The ZEVU Lab page: shows whether the agent is ready and what to do when it is not, starts a
// run or a study of repeated runs, follows it, shows and downloads its receipt, shows why each
// condition of a run scored what it did, lists the runs and studies of the output folder and
// compares conditions across them. This module only wires the page's modules to one another and
// starts the page; each module says at its top what it owns. A module never imports one that imports it back: where one needs the other the other
// way, it calls a hook set in wire().
import { token } from "./api.js";
import { notice } from "./dom.js";
import { initStatus, refreshStatus, showWithoutKey } from "./status.js";
import { finishedRun, followStudy, initLab, resumeFollowing } from "./lab.js";
import { blockStart, setUpStudy, updateStartAvailability } from "./lab_start.js";
import { initResults } from "./results.js";
import { currentPlace, initViews } from "./views.js";
import { initHistory, loadHistory, openedRun, showEndedStudy } from "./history.js";
import { closeComparison, initCompare, openComparison, shownComparison } from "./compare.js";
import { initPlanner } from "./planner.js";
import { initArm, openArm, shownArm } from "./arm.js";
import { initScrollCues } from "./scroll_cue.js";
import { goToPlace, initAddress, placeAtLoad } from "./address.js";
import { goTo } from "./places.js";
import { shownLogPage } from "./log_viewer.js";

// Where the views are wired to one another: each module's init binds its own elements and takes
// the hooks it calls. A new view is added here.
function wire() {
  initViews({ labResults: finishedRun, pastRun: openedRun, comparison: shownComparison, arm: shownArm, loadHistory, logPage: shownLogPage });
  initAddress({ describe: currentPlace, goTo });
  initStatus({ readinessChanged: updateStartAvailability });
  initLab({ studyEnded: showEndedStudy });
  initResults({ openArm });
  initHistory({ openComparison, closeComparison, followStudy });
  initCompare({ openArm });
  initPlanner({ setUpStudy });
  initArm();
  initScrollCues();
}

function init() {
  wire();
  if (!token) {
    notice.set(
      "No access key.",
      "Open this page through the address that ZEVU Lab opens or prints when it starts; that address carries the key for this session.",
    );
    showWithoutKey();
    blockStart();
    return;
  }
  refreshStatus();
  resumeFollowing();
  // The place the address names: a reload returns to it.
  const place = placeAtLoad();
  if (place) goToPlace(place);
}

init();
