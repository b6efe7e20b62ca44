// How the page writes the benchmark's numbers, times and names: the points scale, the task IDs,
// an arm's status, durations, instants, and a condition's label beside its key.
import { conditions } from "./conditions.js";

export const MAX_POINTS = 11;
export const TASK_IDS = ["T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"];

export const ARM_STATUS_TEXT = {
  completed: "Completed",
  cancelled: "Cancelled",
  runner_error: "Runner error",
  environment_failure: "Environment failure",
};

export function formatClock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}` : `${minutes}:${seconds}`;
}

export function formatDuration(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "—";
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return formatClock(ms);
}

export function formatNumber(n) {
  return typeof n === "number" ? n.toLocaleString() : "—";
}

export function formatInstant(text) {
  if (!text) return "—";
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

// "The run of 15/12/2026, 10:19:31", or "The run" when its start is not known (never "of —").
export function theRunOf(startedAt) {
  const when = startedAt ? formatInstant(startedAt) : "—";
  return when === "—" ? "The run" : `The run of ${when}`;
}

export function conditionLabel(key, fallback) {
  const found = conditions.find((c) => c.key === key);
  return fallback || (found ? found.label : key);
}

// The label shown next to a key badge: a leading "A: " that repeats the key is left out.
export function labelBesideKey(key, label) {
  const text = conditionLabel(key, label);
  if (!key) return text;
  const prefix = new RegExp(`^${key.replace(/[^A-Za-z0-9]/g, "")}\\s*[:.)-]\\s*`);
  return text.replace(prefix, "") || text;
}

export function shortDigest(value) {
  return typeof value === "string" && value.length > 16 ? `${value.slice(0, 12)}…` : value || "—";
}

// What stands for the things a list leaves unnamed: "and 199,900 more", as the service words it.
export function moreText(count) {
  return `and ${Number(count).toLocaleString("en-US")} more`;
}
