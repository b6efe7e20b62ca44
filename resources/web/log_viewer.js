// The arm view's log viewer: an arm's combined log, which can run to hundreds of megabytes, read
// a page of 256 KiB at a time by byte range (the first page, the last, the next and the
// previous), with the matches of a search marked within the page loaded. The log is the agent's
// output and so hostile text: it goes in as text nodes and <mark> elements made here, never as
// markup.
import { ApiError, apiRequest, capabilityLost, explain, isCapabilityRefusal } from "./api.js";
import { byId, el, setMessage } from "./dom.js";
import { formatNumber } from "./format.js";

export const LOG_PAGE_BYTES = 256 * 1024;
// The most matches marked in a page; more are counted but left unmarked, so that a one-letter
// search in a full page does not make the page crawl.
const MOST_MARKS = 2000;

// The log shown: { path, size, first, end (exclusive: the bytes first..end-1 are shown), text },
// or null. asked numbers the requests so that only the latest one's answer is shown.
let log = null;
let asked = 0;
let matchAt = -1; // the mark scrolled to by "Next match"

export function initLogViewer() {
  byId("log-first").addEventListener("click", () => loadRange(0, LOG_PAGE_BYTES - 1));
  byId("log-last").addEventListener("click", () => loadRange(null, LOG_PAGE_BYTES));
  byId("log-next").addEventListener("click", () => log && loadRange(log.end, log.end + LOG_PAGE_BYTES - 1));
  byId("log-previous").addEventListener("click", () => log && loadRange(Math.max(0, log.first - LOG_PAGE_BYTES), log.first - 1));
  byId("log-query").addEventListener("input", () => {
    matchAt = -1;
    renderText();
  });
  byId("log-search").addEventListener("submit", (event) => {
    event.preventDefault();
    nextMatch();
  });
}

// Shows the log at path (size bytes and the SHA-256 its receipt records, as the arm view says)
// from its first page.
export function openLog(path, size, sha256) {
  log = { path, size: Number(size) || 0, first: 0, end: 0, text: "" };
  matchAt = -1;
  byId("log-query").value = "";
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
  byId("log-text").replaceChildren();
}

function showEmpty() {
  log.first = 0;
  log.end = 0;
  log.text = "";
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
    matchAt = -1;
    byId("log-range").textContent = describeRange(shown);
    renderText();
    byId("log-text").scrollTop = 0;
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
  return whole ? `The whole log: ${page}.` : `Showing ${page}${first === 0 ? " (the start)" : ""}${end === size ? " (the end)" : ""}.`;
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
  let found = 0;
  for (const match of text.matchAll(pattern)) {
    found++;
    if (found > MOST_MARKS) continue;
    parts.push(document.createTextNode(text.slice(from, match.index)), el("mark", { text: match[0] }));
    from = match.index + match[0].length;
  }
  parts.push(document.createTextNode(text.slice(from)));
  box.replaceChildren(...parts);
  const marked = found > MOST_MARKS ? ` (the first ${formatNumber(MOST_MARKS)} marked)` : "";
  count.textContent =
    found === 0 ? "No match in the loaded page." : `${found === 1 ? "1 match" : `${formatNumber(found)} matches`} in the loaded page${marked}.`;
}

function nextMatch() {
  const marks = byId("log-text").querySelectorAll("mark");
  if (!marks.length) return;
  if (matchAt >= 0 && marks[matchAt]) marks[matchAt].classList.remove("current");
  matchAt = (matchAt + 1) % marks.length;
  marks[matchAt].classList.add("current");
  marks[matchAt].scrollIntoView({ block: "center" });
}
