// What the page says for each error text the service sends. The service answers a refused
// request with a short plain-text body, and gives a failed run or study an `error` text in its
// state; these tables are the one place where the page turns those texts into sentences for the
// person at the keyboard.
//
// An entry names the whole text (`text`) or its fixed beginning (`prefix`; the rest, the
// visitor's own input quoted by the service, goes to `shows`). `shows` is the sentence, a
// function of the rest for a prefix, or null to keep the page's general form: "ZEVU Lab
// answered with an error (<status>: <text>)." for an answer, the text as it is for a run or a
// study.
// tests/browser/error_texts_test.mjs checks that the tables hold exactly the texts the
// service's sources can send.
import { conditions } from "./conditions.js";

const entries = (list) => Object.freeze(list.map((entry) => Object.freeze(entry)));

const REFUSED = "ZEVU Lab refused the request because it did not come from this computer's own page address.";

export const answerTexts = entries([
  // The guards in front of every request.
  { text: "loopback host required", shows: REFUSED },
  {
    text: "invalid local capability",
    shows: "This page's access key is not valid for the running ZEVU Lab. The key changes each time ZEVU Lab starts: open the address it opened or printed at its latest start.",
  },
  { text: "invalid origin", shows: REFUSED },

  // Starting a run.
  { text: "invalid run request", shows: "ZEVU Lab could not read the run request. Reload the page and try again." },
  { text: "usage acknowledgement required", shows: "Please tick the acknowledgement before starting the run." },
  { text: "select between one and four conditions", shows: `Choose at least one condition (at most ${conditions.length}).` },
  {
    prefix: "unknown condition ",
    shows: (condition) => `ZEVU Lab does not offer the condition ${condition}. Reload the page and choose again.`,
  },
  {
    prefix: "duplicate condition ",
    shows: (condition) => `The condition ${condition} was chosen twice. Reload the page and choose again.`,
  },
  {
    text: "Codex not found",
    shows: "Codex was not found on this computer. Install it, or start ZEVU Lab with -codex and the path of the Codex program, then check again.",
  },
  {
    text: "ChatGPT-authenticated Codex login required",
    shows: "Codex is not signed in with ChatGPT. Sign in to Codex with your ChatGPT account, then check again.",
  },
  {
    text: "another run is already active",
    shows: "Another run is already in progress. Wait until it finishes, or cancel it from the page that started it.",
  },
  { text: "could not create run ID", shows: "ZEVU Lab could not create a run identifier. Try again." },
  { text: "could not start run", shows: null },

  // Starting a study: the refusals of a run, and these.
  { text: "repeats must be between 1 and 50", shows: "Choose a number of runs from 1 to 50." },
  { text: "could not create study ID", shows: "ZEVU Lab could not create a study identifier. Try again." },
  { text: "could not start study", shows: null },

  // Starting a study that stops when decided: its design, and raising its cap later.
  { text: "invalid study design", shows: "ZEVU Lab could not read the study's design. Reload the page and try again." },
  { text: "a study has a number of runs or a design, not both", shows: "A study has either a number of runs or a design that stops when decided, not both." },
  { text: "each pair must name two different chosen conditions", shows: "Each pair of the design must name two different conditions chosen for the study." },
  { text: "a pair is named twice", shows: "The design names a pair twice." },
  { text: "a study that stops when decided needs a pair", shows: "A study that stops when decided needs at least one pair of conditions." },
  { text: "every chosen condition must be in a declared pair", shows: "Every chosen condition must be in one of the design's pairs." },
  { text: "the difference that matters must be a multiple of 0.5 from 0.5 to 11", shows: "Choose a difference that matters from 0.5 to 11 points, in steps of 0.5." },
  { text: "the most runs must be from 2 to 50", shows: "Choose the most runs from 2 to 50." },
  { text: "invalid extension request", shows: "ZEVU Lab could not read the request to raise the study's runs. Reload the page and try again." },
  { text: "study has no design to extend", shows: "That study has a fixed number of runs, so its runs cannot be raised." },
  { text: "study has not ended: resume it instead", shows: "That study has not ended: resume it instead." },
  { text: "study is decided or failed", shows: "That study is decided or failed, so its runs cannot be raised." },
  { text: "max_runs must be above the runs allowed so far and at most 50", shows: "Choose more runs than the study allows so far, and at most 50." },

  // Resuming a study whose service stopped: the refusals of a start, and these.
  { text: "study has ended", shows: "That study has already ended, so there is nothing to resume." },
  {
    text: "study was planned with another protocol",
    shows: "That study was planned with other benchmark files (another protocol) than this ZEVU Lab uses, so it cannot be resumed here.",
  },
  {
    text: "study record does not check out",
    shows: "That study's STUDY.json or one of its runs no longer verifies, so it cannot be resumed. Open it in History to see the findings.",
  },
  {
    text: "study is running in another service",
    shows: "That study is running in another ZEVU Lab that uses this output folder, so it cannot be resumed here. Follow it on that ZEVU Lab's page.",
  },
  { prefix: "could not lock the study folder: ", shows: null },

  // Planning a follow-up study.
  { text: "difference must be between 0 and 11", shows: "Enter a difference above 0 and at most 11 points." },
  { text: "no such condition among these runs", shows: "That condition did not run in the runs compared." },

  // An arm's log.
  { text: "log not found", shows: "This arm left no log that can be read." },
  { text: "range not satisfiable", shows: null },
  { text: "empty search", shows: "Type something to search for." },
  { prefix: "search longer than ", shows: (rest) => `Search for at most ${rest}.` },
  { text: "log not readable", shows: "ZEVU Lab could not read this log to the end. Try again." },

  // A history or a comparison stops when its page goes away, so no page ever reads this.
  { text: "request ended", shows: null },

  // Comparing conditions across a study's runs or selected runs.
  { text: "invalid compare request", shows: "ZEVU Lab could not read the comparison request. Reload the page and try again." },
  {
    text: "study not found",
    shows: "That study is not in the output folder any more. Choose “Refresh” and compare again.",
  },
  { text: "select between 1 and 500 runs", shows: "Select at least one run to compare, and at most 500." },
  {
    prefix: "duplicate run ",
    shows: (run) => `The run ${run} was selected twice. Choose “Refresh”, select the runs again and compare.`,
  },
  {
    prefix: "run not found: ",
    shows: (run) => `The run ${run} is not in the output folder any more. Choose “Refresh”, select the runs again and compare.`,
  },
  {
    text: "runs of more than one protocol cannot be compared",
    shows:
      "The selected runs were made with different benchmark files (protocols), so their points cannot be compared. Select runs of one protocol only: runs marked “Other protocol” only with each other.",
  },

  // A run, its cancellation and its receipt.
  { text: "404 page not found", shows: null },
  { text: "receipt not ready", shows: "The receipt is not ready yet." },

  // The router and the HTTP layer, for any request.
  { text: "Method Not Allowed", shows: null },
  { text: "400 Bad Request", shows: null },
  { text: "400 Bad Request: too many Host headers", shows: null },
  { text: "413 Request Entity Too Large", shows: null },
  { text: "431 Request Header Fields Too Large", shows: null },
  { text: "501 Not Implemented", shows: null },
  { text: "500 Internal Server Error", shows: null },

  // Byte ranges of the page's own files, which the page never asks for.
  { text: "invalid range", shows: null },
  { text: "invalid range: failed to overlap", shows: null },
]);

export const runErrorTexts = entries([
  { text: "could not start run", shows: null },
  { text: "run failed on an internal error", shows: null },
  { text: "could not randomize arm order", shows: null },
  { text: "could not create the local run folder", shows: null },
  { text: "run completed but the durable receipt could not be written", shows: null },
  {
    text: "receipt too large",
    shows: "The run's receipt would have been larger than ZEVU Lab reads back, so no receipt was written and the run counts for nothing.",
  },
]);

export const studyErrorTexts = entries([
  { text: "could not start study", shows: null },
  { text: "study failed on an internal error", shows: null },
  { text: "could not create the local study folder", shows: null },
  { text: "could not lock the study folder", shows: null },
  {
    text: "study is running in another service",
    shows: "Its lock file was removed or replaced while it ran, and another ZEVU Lab took the study up, so it stopped here",
  },
  { text: "could not write the study record", shows: null },
  { text: "could not start run", shows: null },
  { text: "a run of the study failed", shows: "A run of the study failed, so the study stopped there" },
  {
    text: "the agent's usage limit was reached; resume the study when it resets",
    shows: "The agent's usage limit was reached; resume the study when it resets",
  },
  {
    prefix: "no durable receipt for run ",
    shows: (run) => `Run ${run} of the study left no receipt on disk, so the study stopped there`,
  },
]);

// The entry of table for text: the one naming it whole, else the one whose prefix begins it.
export function findEntry(table, text) {
  return (
    table.find((entry) => entry.text === text) ||
    table.find((entry) => entry.prefix !== undefined && text.startsWith(entry.prefix))
  );
}

function sentenceOf(entry, text) {
  if (!entry || entry.shows === null) return null;
  if (typeof entry.shows === "function") return entry.shows(text.slice(entry.prefix.length));
  return entry.shows;
}

// The sentence for an error answer of the given status (0: the service could not be reached)
// and text (the answer's body without its line feed).
export function answerSentence(status, text) {
  if (status === 0) {
    return "ZEVU Lab cannot be reached. Is it still running? Start it again if you closed its window.";
  }
  return (
    sentenceOf(findEntry(answerTexts, text), text) ??
    `ZEVU Lab answered with an error (${status}${text ? `: ${text}` : ""}).`
  );
}

// The text shown for a run's `error`.
export function runErrorSentence(text) {
  return sentenceOf(findEntry(runErrorTexts, text), text) ?? text;
}

// The text shown for a study's `error`.
export function studyErrorSentence(text) {
  return sentenceOf(findEntry(studyErrorTexts, text), text) ?? text;
}
