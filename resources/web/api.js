// The page's access to the service: the local capability, which arrives in the address fragment
// and goes back in a request header with every API call, what this tab keeps in session storage
// (the capability and the run or study it follows), the requests themselves, and the sentences
// that tell the person at the keyboard why one failed. It talks only to its own origin.
import { notice } from "./dom.js";
import { answerSentence } from "./error_texts.js";

const TOKEN_HEADER = "X-ZEVU-Lab-Token";
const TOKEN_STORE = "zevu-lab.token";
export const RUN_STORE = "zevu-lab.run";
export const STUDY_STORE = "zevu-lab.study";

// ---------------------------------------------------------------------------------------------
// Session storage (may be unavailable; the page then still works until it is reloaded).

export function load(key) {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function save(key, value) {
  try {
    if (value === null) sessionStorage.removeItem(key);
    else sessionStorage.setItem(key, value);
  } catch {
    // Storage disabled: nothing survives a reload, which is acceptable.
  }
}

// The capability arrives as "#token=<64 hex digits>" and is sent back exactly as received. It
// is kept for this tab only, and taken out of the address bar and the history entry; whatever
// else the fragment says (the view, address.js) stays.
export function fragmentToken() {
  const found = new URLSearchParams(location.hash.slice(1)).get("token");
  return found && found.length <= 256 ? found : null;
}

// Keeps the capability given and forgets the run or study this tab followed when it is not the
// one kept: that was another start of the service.
export function keepToken(given) {
  if (given !== load(TOKEN_STORE)) {
    save(RUN_STORE, null);
    save(STUDY_STORE, null);
  }
  save(TOKEN_STORE, given);
}

// Takes "token=…" out of the address's fragment, in place.
export function dropTokenFromAddress() {
  const params = new URLSearchParams(location.hash.slice(1));
  if (!params.has("token")) return;
  params.delete("token");
  const rest = params.toString();
  history.replaceState(history.state, "", location.pathname + location.search + (rest ? `#${rest}` : ""));
}

function takeToken() {
  const fromFragment = fragmentToken();
  if (fromFragment) keepToken(fromFragment);
  dropTokenFromAddress();
  return load(TOKEN_STORE) || "";
}

export const token = takeToken();

// ---------------------------------------------------------------------------------------------
// API access. Errors are plain-text bodies; ApiError keeps the status and that text.

export class ApiError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
    this.text = text;
  }
}

// Sends a request with the capability (and body, as JSON, when given, and any further headers);
// returns the response of an answer that is not an error.
export async function apiRequest(method, path, body, moreHeaders = {}) {
  const headers = { ...moreHeaders, [TOKEN_HEADER]: token };
  const init = { method, headers, cache: "no-store", credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError(0, "");
  }
  if (!response.ok) throw new ApiError(response.status, (await response.text().catch(() => "")).trim());
  return response;
}

export function parseAnswer(status, text) {
  try {
    return text ? JSON.parse(text) : null;
  } catch {
    throw new ApiError(status, "unreadable answer from the service");
  }
}

export async function api(method, path, body) {
  const response = await apiRequest(method, path, body);
  return parseAnswer(response.status, await response.text().catch(() => ""));
}

// Turns an API failure into a sentence for the person at the keyboard.
export function explain(error) {
  if (!(error instanceof ApiError)) return `Something went wrong in the page: ${error.message}`;
  return answerSentence(error.status, error.text || "");
}

// Whether error is the service refusing this page's access key.
export function isCapabilityRefusal(error) {
  return error instanceof ApiError && error.status === 403 && error.text === "invalid local capability";
}

export function capabilityLost() {
  notice.set(
    "Access key not accepted.",
    "The key in this page does not match the running ZEVU Lab (it changes each time ZEVU Lab starts). Open the address that ZEVU Lab opened or printed at its latest start.",
  );
}
