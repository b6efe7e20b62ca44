// The arm view's log viewer: an arm's combined log, which can run to hundreds of megabytes, read
// a page of 256 KiB at a time by byte range (the first page, the last, the next and the
// previous, or the page the address names), with the matches of a search marked within the
// page loaded; "Next match" searches the whole log on the service (…/log/search, the byte
// offsets of its first 1,000 matches) and goes from one to the next, page by page; the raw log
// downloads whole. The log is the agent's output and so hostile text: it goes in as text nodes
// and <mark> elements made here, never as markup.
import { ApiError, apiRequest, capabilityLost, explain, isCapabilityRefusal, parseAnswer } from "./api.js";
import { placeChanged } from "./address.js";
import { byId, el, saveBlob, setMessage } from "./dom.js";
import { formatNumber } from "./format.js";

export const LOG_PAGE_BYTES = 256 * 1024;
// The most matches marked in a page; more are counted but left unmarked, so that a one-letter
// search in a full page does not make the page crawl.
const MOST_MARKS = 2000;

// The log shown: { path, size, first, end (exclusive: the bytes first..end-1 are shown), text,
// bytes (those of text, as received) }, or null. asked numbers the requests so that only the
// latest one's answer is shown.
let log = null;
let asked = 0;
let matchAt = -1; // the mark scrolled to by "Next match"
// The whole log's search: { query, offsets, more, at (the match shown, from 0, or -1) }, or null.
let found = null;

export function initLogViewer() {
  byId("log-first").addEventListener("click", () => loadRange(0, LOG_PAGE_BYTES - 1));
  byId("log-last").addEventListener("click", () => loadRange(null, LOG_PAGE_BYTES));
  byId("log-next").addEventListener("click", () => log && loadRange(log.end, log.end + LOG_PAGE_BYTES - 1));
  byId("log-previous").addEventListener("click", () => log && loadRange(Math.max(0, log.first - LOG_PAGE_BYTES), log.first - 1));
  byId("log-query").addEventListener("input", () => {
    matchAt = -1;
    found = null;
    renderText();
  });
  byId("log-search").addEventListener("submit", (event) => {
    event.preventDefault();
    nextMatch();
  });
  byId("log-download").addEventListener("click", downloadLog);
}

// The page shown, counted from 1, and how many the log has (a page ends within 256 KiB of
// where the pages of 256 KiB from the start end).
const pageOf = (end) => Math.max(1, Math.ceil(end / LOG_PAGE_BYTES));
const pageCount = (size) => Math.max(1, Math.ceil(size / LOG_PAGE_BYTES));

// The page of the log shown, from 1 (1 when none is).
export function shownLogPage() {
  return log && log.end > 0 ? pageOf(log.end) : 1;
}

// Shows page number (from 1) of the log open; the last page for a number past it.
export function showLogPage(number) {
  if (!log) return Promise.resolve();
  if (!(number > 1)) return loadRange(0, LOG_PAGE_BYTES - 1);
  if (number >= pageCount(log.size)) return loadRange(null, LOG_PAGE_BYTES);
  return loadRange((number - 1) * LOG_PAGE_BYTES, number * LOG_PAGE_BYTES - 1);
}

// Shows the log at path (size bytes and the SHA-256 its receipt records, as the arm view says)
// from its first page.
export function openLog(path, size, sha256) {
  log = { path, size: Number(size) || 0, first: 0, end: 0, text: "", bytes: new Uint8Array(0) };
  matchAt = -1;
  found = null;
  byId("log-query").value = "";
  byId("log-matches").textContent = "";
  byId("log-download-note").textContent = "";
  setMessage(byId("log-error"), "");
  const digest = sha256 ? ` (its receipt records the SHA-256 ${sha256})` : "";
  byId("log-about").textContent = `The agent's output: ${formatNumber(log.size)} bytes${digest}, read ${LOG_PAGE_BYTES / 1024} KiB at a time.`;
  if (log.size === 0) {
    showEmpty();
    return Promise.resolve();
  }
  return loadRange(0, LOG_PAGE_BYTES - 1);
}

// Forgets the log shown and any answer still on its way.
export function closeLog() {
  asked++;
  log = null;
  found = null;
  byId("log-text").replaceChildren();
}

function showEmpty() {
  log.first = 0;
  log.end = 0;
  log.text = "";
  log.bytes = new Uint8Array(0);
  byId("log-range").textContent = "The log is empty.";
  renderText();
  updateButtons();
}

// How many bytes at the start of bytes continue a character begun before them (at most three).
function leadingContinuation(bytes) {
  let n = 0;
  while (n < 3 && n < bytes.length && (bytes[n] & 0xc0) === 0x80) n++;
  return n;
}

// How many bytes at the end of bytes begin a character whose rest lies beyond them.
function trailingPartial(bytes) {
  for (let back = 1; back <= Math.min(4, bytes.length); back++) {
    const byte = bytes[bytes.length - back];
    if ((byte & 0xc0) === 0x80) continue; // a continuation byte: its lead is further back
    const length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Loads bytes first..last of the log (first null: the last `last` bytes), cut to whole
// characters where the page's edge falls inside one (bytes the page leaves out at an edge belong
// to the page beside it, which starts or ends there); invalid bytes show as U+FFFD.
async function loadRange(first, last) {
  if (!log) return;
  const shown = log;
  const request = ++asked;
  const header = first === null ? `bytes=-${last}` : `bytes=${first}-${last}`;
  setBusy(true);
  setMessage(byId("log-error"), "");
  try {
    let response;
    try {
      response = await apiRequest("GET", shown.path, undefined, { Range: header });
    } catch (error) {
      // Past the end: the log is shorter than the view said. Its last page, if it has one.
      if (!(error instanceof ApiError && error.status === 416)) throw error;
      if (request !== asked) return;
      if (first === null) showEmpty();
      else loadRange(null, LOG_PAGE_BYTES);
      return;
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (request !== asked) return;
    let start = 0;
    let size = bytes.length;
    const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get("Content-Range") || "");
    if (response.status === 206 && range) {
      start = Number(range[1]);
      size = Number(range[3]);
    }
    const end = start + bytes.length;
    const skip = start > 0 ? leadingContinuation(bytes) : 0;
    const cut = end < size ? trailingPartial(bytes.subarray(skip)) : 0;
    const kept = bytes.subarray(skip, bytes.length - cut);
    shown.size = size;
    shown.first = start + skip;
    shown.end = end - cut;
    shown.text = new TextDecoder("utf-8", { fatal: false }).decode(kept);
    shown.bytes = kept;
    matchAt = -1;
    byId("log-range").textContent = describeRange(shown);
    renderText();
    byId("log-text").scrollTop = 0;
    placeChanged();
  } catch (error) {
    if (request !== asked) return;
    setMessage(byId("log-error"), error instanceof ApiError ? explain(error) : "The log could not be read.");
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    if (request === asked) setBusy(false);
  }
}

function describeRange({ first, end, size }) {
  if (end <= first) return `Bytes ${formatNumber(first)} of ${formatNumber(size)}: nothing in this page.`;
  const whole = first === 0 && end === size;
  const page = `bytes ${formatNumber(first)} to ${formatNumber(end - 1)} of ${formatNumber(size)}`;
  if (whole) return `The whole log: ${page}.`;
  return `Page ${formatNumber(pageOf(end))} of ${formatNumber(pageCount(size))}: showing ${page}${first === 0 ? " (the start)" : ""}${end === size ? " (the end)" : ""}.`;
}

function setBusy(busy) {
  byId("log-text").setAttribute("aria-busy", String(busy));
  updateButtons(busy);
}

function updateButtons(busy = false) {
  const atStart = !log || log.first === 0;
  const atEnd = !log || log.end >= log.size;
  byId("log-first").disabled = busy || atStart;
  byId("log-previous").disabled = busy || atStart;
  byId("log-next").disabled = busy || atEnd;
  byId("log-last").disabled = busy || atEnd;
}

// The page's text with each match of the search (case-insensitive) in a <mark>.
function renderText() {
  const box = byId("log-text");
  const text = log ? log.text : "";
  const query = byId("log-query").value;
  const count = byId("log-matches");
  if (!query) {
    box.replaceChildren(document.createTextNode(text));
    count.textContent = "";
    return;
  }
  // Searched in the text itself, so that each mark covers exactly the characters that matched.
  const pattern = new RegExp(query.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "giu");
  const parts = [];
  let from = 0;
  let inPage = 0;
  for (const match of text.matchAll(pattern)) {
    inPage++;
    if (inPage > MOST_MARKS) continue;
    parts.push(document.createTextNode(text.slice(from, match.index)), el("mark", { text: match[0], "data-at": match.index }));
    from = match.index + match[0].length;
  }
  parts.push(document.createTextNode(text.slice(from)));
  box.replaceChildren(...parts);
  if (found && found.at >= 0) {
    count.textContent = wholeLogWords(found);
    return;
  }
  const marked = inPage > MOST_MARKS ? ` (the first ${formatNumber(MOST_MARKS)} marked)` : "";
  count.textContent =
    inPage === 0 ? "No match in the loaded page." : `${inPage === 1 ? "1 match" : `${formatNumber(inPage)} matches`} in the loaded page${marked}.`;
}

// "In the whole log: match 3 of 17." (of the first 1,000 where the service found more).
function wholeLogWords({ offsets, more, at }) {
  if (!offsets.length) return "No match in the whole log.";
  const of = more ? `the first ${formatNumber(offsets.length)}` : formatNumber(offsets.length);
  return `In the whole log: match ${formatNumber(at + 1)} of ${of}.`;
}

// "Next match": the whole log is searched on the service for a new query; each further press
// goes to the next of its matches (after the last, the first again), loading its page.
async function nextMatch() {
  if (!log) return;
  const query = byId("log-query").value;
  if (!query) return;
  const shown = log;
  if (!found || found.query !== query) {
    const request = ++asked;
    setBusy(true);
    setMessage(byId("log-error"), "");
    try {
      const response = await apiRequest("GET", `${shown.path}/search?q=${encodeURIComponent(query)}`);
      const answer = parseAnswer(response.status, await response.text());
      if (request !== asked) return;
      const offsets = answer && Array.isArray(answer.offsets) ? answer.offsets.filter((n) => Number.isInteger(n) && n >= 0) : [];
      found = { query, offsets, more: Boolean(answer && answer.more), at: -1 };
    } catch (error) {
      if (request !== asked) return;
      setMessage(byId("log-error"), error instanceof ApiError ? explain(error) : "The log could not be searched.");
      if (isCapabilityRefusal(error)) capabilityLost();
      return;
    } finally {
      if (request === asked) setBusy(false);
    }
  }
  if (!found.offsets.length) {
    byId("log-matches").textContent = wholeLogWords(found);
    return;
  }
  found.at = (found.at + 1) % found.offsets.length;
  const offset = found.offsets[found.at];
  if (offset < shown.first || offset >= shown.end) {
    const first = Math.floor(offset / LOG_PAGE_BYTES) * LOG_PAGE_BYTES;
    await loadRange(first, first + LOG_PAGE_BYTES - 1);
    if (log !== shown || !found) return;
  }
  renderText();
  markCurrent(offset);
}

// Marks as current the match that begins at byte offset of the log, in the page shown.
function markCurrent(offset) {
  if (!log || offset < log.first || offset >= log.end) return;
  // The characters before it: the page's bytes up to it, decoded as the page was.
  const index = new TextDecoder("utf-8", { fatal: false }).decode(log.bytes.subarray(0, offset - log.first)).length;
  const marks = [...byId("log-text").querySelectorAll("mark")];
  const at = marks.findIndex((mark) => Number(mark.dataset.at) >= index);
  if (at < 0) return;
  matchAt = at;
  marks[at].classList.add("current");
  marks[at].scrollIntoView({ block: "center" });
}

// Saves the whole log, as the agent wrote it, to the browser's downloads.
async function downloadLog() {
  if (!log) return;
  const shown = log;
  const note = byId("log-download-note");
  const button = byId("log-download");
  button.disabled = true;
  note.textContent = "Downloading…";
  try {
    const response = await apiRequest("GET", shown.path);
    const bytes = await response.blob();
    if (log !== shown) return;
    // "…/run/<id>/arm/<key>/log" names the file.
    const [, runId, key] = /\/run\/([^/]+)\/arm\/([^/]+)\/log$/.exec(shown.path) || [];
    const name = `ZEVU-Lab-${decodeURIComponent(runId || "run")}-${decodeURIComponent(key || "arm").replace(/[^A-Za-z0-9_-]/g, "_")}-codex-combined.log`;
    saveBlob(bytes, "text/plain", name);
    note.textContent = `Saved as ${name} in your downloads.`;
  } catch (error) {
    if (log !== shown) return;
    note.textContent = error instanceof ApiError ? explain(error) : "The log could not be downloaded.";
    if (isCapabilityRefusal(error)) capabilityLost();
  } finally {
    button.disabled = false;
  }
}
