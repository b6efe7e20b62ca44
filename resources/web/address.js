// The address's fragment: where the page is (its place), so that a reload or Back returns to it,
// and a capability pasted into the same tab. A place is { view: "lab" | "history", run (a past
// run opened in History), study or runs (the comparison shown: a study's, or selected runs'),
// arm: { runId, key } (the arm view over what the view shows), log (the log's page, from 1) }.
// It is written as "#view=history&study=…&arm=…/B&log=3"; the Lab with nothing over it is the
// bare address. The capability itself never stays in the address (api.js takes it out).
//
// A new place gets a history entry of its own; a new page of the same log replaces the entry,
// so that Back leaves the log rather than paging back through it. Going to a place (a reload,
// Back or Forward) is done by the hook goTo, which main.js sets (places.js); what the page
// shows is asked of describe. A capability other than this tab's, pasted into the address,
// means another start of the service: the page is loaded anew with it, dropping everything it
// showed of the old one.
import { dropTokenFromAddress, fragmentToken, keepToken, token } from "./api.js";

const hooks = { describe: () => ({ view: "lab" }), goTo: async (place) => {} };
// The place the address named when the page was loaded (api.js has taken the capability out of
// it by now), or null for the bare address. Until the page has gone there, nothing it shows on
// the way is written.
const atLoad = location.hash.length > 1 ? placeFromFragment(location.hash) : null;
let restoring = Boolean(atLoad);
let written = location.hash; // the fragment last written or gone to

export function placeToFragment(place) {
  const params = new URLSearchParams();
  if (place.view === "history") {
    params.set("view", "history");
    if (place.run) params.set("run", place.run);
    else if (place.study) params.set("study", place.study);
    else if (place.runs) params.set("runs", place.runs.join(","));
  } else if (place.arm) {
    params.set("view", "lab");
  }
  if (place.arm) {
    params.set("arm", `${place.arm.runId}/${place.arm.key}`);
    if (place.log > 1) params.set("log", String(place.log));
  }
  const text = params.toString();
  return text ? `#${text}` : "";
}

// The place a fragment names; what it cannot read is left out (an unknown view is the Lab).
export function placeFromFragment(hash) {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const id = (text) => (typeof text === "string" && /^[0-9a-f]{24}$/.test(text) ? text : null);
  const place = { view: params.get("view") === "history" ? "history" : "lab" };
  if (place.view === "history") {
    const run = id(params.get("run"));
    const study = id(params.get("study"));
    const runs = (params.get("runs") || "").split(",").map(id);
    if (run) place.run = run;
    else if (study) place.study = study;
    else if (runs.length && runs.every(Boolean)) place.runs = runs;
  }
  const arm = /^([0-9a-f]{24})\/([A-Za-z0-9_-]{1,16})$/.exec(params.get("arm") || "");
  if (arm) {
    place.arm = { runId: arm[1], key: arm[2] };
    const log = Number(params.get("log"));
    if (Number.isInteger(log) && log > 1) place.log = log;
  }
  return place;
}

const samePlaceButLog = (a, b) => placeToFragment({ ...a, log: 1 }) === placeToFragment({ ...b, log: 1 });

// Writes where the page is now into the address: a new entry for a new place, the same entry for
// another page of the same log. Nothing is written while the page goes to a place.
export function placeChanged() {
  if (restoring || !token) return;
  const place = hooks.describe();
  const hash = placeToFragment(place);
  if (hash === location.hash) return;
  const url = location.pathname + location.search + hash;
  if (samePlaceButLog(place, placeFromFragment(location.hash))) history.replaceState(history.state, "", url);
  else history.pushState(null, "", url);
  written = location.hash;
}

// Goes to place without writing the steps on the way; the address then says where the page is.
export async function goToPlace(place) {
  restoring = true;
  try {
    await hooks.goTo(place);
  } finally {
    restoring = false;
    const hash = placeToFragment(hooks.describe());
    if (hash !== location.hash) history.replaceState(history.state, "", location.pathname + location.search + hash);
    written = location.hash;
  }
}

export function placeAtLoad() {
  return atLoad;
}

function onAddressChange() {
  if (location.hash === written) return;
  written = location.hash;
  const pasted = fragmentToken();
  if (pasted && pasted !== token) {
    // Another start of the service: its page is this page loaded anew with its capability.
    keepToken(pasted);
    dropTokenFromAddress();
    location.reload();
    return;
  }
  dropTokenFromAddress();
  written = location.hash;
  if (token) goToPlace(placeFromFragment(location.hash));
}

export function initAddress(given) {
  Object.assign(hooks, given);
  window.addEventListener("popstate", onAddressChange);
  window.addEventListener("hashchange", onAddressChange);
}
