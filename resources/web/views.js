// The two views, Lab and History, and their tabs. Which card each view shows depends on what the
// other modules hold (the Lab's finished run, the run opened from History, the comparison shown,
// and an arm opened from one of them, shown in its place while that is still what the view shows).
// Those modules import this one to switch views, so main.js hands initViews the functions that
// say what they hold instead of this module importing them back. Each change of view is written
// into the address (address.js), as the place currentPlace() describes.
import { placeChanged } from "./address.js";
import { byId, show } from "./dom.js";
import { hideResults, showResults } from "./results.js";

const VIEWS = ["lab", "history"];
let view = "lab";

// What the views show, asked of the modules that hold it (main.js sets these).
const parts = {
  labResults: () => null, // the state of the finished run whose results the Lab view shows
  pastRun: () => null, // the results state of the run opened from History
  comparison: () => null, // the comparison History shows
  arm: () => null, // the arm view open: { view, source }, source what it was opened from
  loadHistory: () => {}, // loads History's list anew
  logPage: () => 1, // the page of the arm's log shown, from 1
};

export function initViews(given) {
  Object.assign(parts, given);
  for (const name of VIEWS) byId(`tab-${name}`).addEventListener("click", () => chooseView(name));
  document.querySelector('[role="tablist"]').addEventListener("keydown", onTabKey);
}

// "lab" or "history".
export function currentView() {
  return view;
}

export function setView(name) {
  view = name;
  for (const each of VIEWS) {
    const tab = byId(`tab-${each}`);
    const selected = each === name;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    show(byId(`${each}-view`), selected);
  }
  const labResults = parts.labResults();
  const pastRun = parts.pastRun();
  const comparison = parts.comparison();
  // The arm view covers what it was opened from, and only while the view still shows that.
  const arm = parts.arm();
  const source = name === "lab" ? labResults : pastRun || comparison;
  const armHere = Boolean(arm && arm.view === name && source && arm.source === source);
  const armCard = byId("arm-card");
  const panel = byId(`${name}-view`);
  if (armHere && armCard.parentElement !== panel) panel.append(armCard);
  show(armCard, armHere);
  if (name === "lab") {
    if (labResults && !armHere) showResults(labResults, "current");
    else hideResults();
  } else if (pastRun && !armHere) {
    showResults(pastRun, "past");
  } else {
    hideResults();
  }
  show(byId("history-card"), !pastRun && !comparison);
  show(byId("compare-card"), !pastRun && Boolean(comparison) && !armHere);
  placeChanged();
}

// Where the page is, as address.js writes it: the view, what History shows, and the arm (with
// its log's page) shown over it.
export function currentPlace() {
  const place = { view };
  if (view === "history") {
    const pastRun = parts.pastRun();
    const comparison = parts.comparison();
    if (pastRun) place.run = pastRun.run_id;
    else if (comparison && comparison.request.study) place.study = comparison.request.study;
    else if (comparison) place.runs = comparison.request.runs;
  }
  const arm = parts.arm();
  if (arm && arm.view === view && !byId("arm-card").hidden) {
    place.arm = { runId: arm.runId, key: arm.key };
    place.log = parts.logPage();
  }
  return place;
}

function chooseView(name) {
  const again = name === view;
  setView(name);
  if (name === "history" && !parts.pastRun() && !parts.comparison() && !again) parts.loadHistory();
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
