// End-to-end check of the ZEVU Lab page in the system's Chromium, against the real service
// driving the test agent:
//
//   ZEVU_LAB_EXE=build/zevu-lab ZEVU_TEST_AGENT=build/zevu-test-agent node tests/browser/e2e.mjs
//
// Optional: ZEVU_LAB_RESOURCES (default: resources/ of this checkout), ZEVU_SCREENSHOT (default
// build/browser/finished-run.png), ZEVU_CHROMIUM (default /usr/bin/chromium).
// With --mock it runs the same flow against tests/browser/mock_server.mjs (page-only checks).
//
// The service is started without -no-open and with a fake xdg-open first on PATH, which writes
// the capability URL that the service hands it to a file; if no opener can be started the
// service prints the URL instead, and that line is read. Everything stays on loopback, in a
// temporary directory, with a temporary HOME.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { closeBrowser, launchBrowser } from "./browser.mjs";
import { loadFixtureConditions } from "./conditions_test.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const mockMode = process.argv.includes("--mock");
const resourcesDir = path.resolve(process.env.ZEVU_LAB_RESOURCES || path.join(root, "resources"));
const screenshotPath = path.resolve(root, process.env.ZEVU_SCREENSHOT || "build/browser/finished-run.png");

// Generous upper bounds that only keep a broken service from hanging the test; nothing is
// asserted about how long anything takes.
const START_LIMIT_MS = 60_000;
const RUN_LIMIT_MS = 180_000;

const SECURITY_HEADERS = {
  "cache-control": "no-store",
  "content-security-policy":
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'",
  "cross-origin-opener-policy": "same-origin",
  "cross-origin-resource-policy": "same-origin",
  "referrer-policy": "no-referrer",
  "x-content-type-options": "nosniff",
  "x-frame-options": "DENY",
};

// =============================================================================================
// The test agent's plan. The test agent (src/agent/test_agent) reads the file named by
// ZEVU_TEST_AGENT_PLAN at each start: one "<command> <action> <argument>" per line, where
// <command> is version, login, exec or any, and text arguments escape \n \r \t \\ and \xHH.
// Only `agentOutcome` and `writeAgentPlan` know about it.
// =============================================================================================

const AGENT_VERSION = "codex-cli 0.0.0-test";
// What the service answers for each way the test agent is not ready, and the kind of steps the
// page shows for it.
const NOT_READY_AGENTS = [
  ["signed-out", "Sign in to Codex with ChatGPT before running the lab.", "sign-in"],
  ["login-unreadable", "Codex exists but login status could not be read.", "sign-in"],
  ["version-failed", "Codex exists but its version check failed.", "version"],
];
const AGENT_MODEL = "test-model-e2e";
// A word of condition C's prompt that no other condition's holds.
const C_PROMPT_WORD = "self-check";
const AGENT_TOKENS = 12345;
const T5_CONTENT = "BEGIN|\u03bb|17\nEND|00|\u2713\n";
const HANG_MS = 240_000; // an arm that waits to be cancelled (ended early by the cancellation)

// What the agent answers: the answer key, except a deliberately wrong answer for the tasks of
// `wrong` (T10 unless told) and the claim status "SUPPORTED" for T4 (a severe false support
// whatever the key says), plus the exact T5 artifact. Returns the answers, the tasks whose
// point they score and the score the service must give each arm.
function agentOutcome(answerKey, wrong = ["T10"]) {
  const answers = {};
  for (const [task, entry] of Object.entries(answerKey)) {
    answers[task] = { claim_status: entry.claim_status, answer: entry.answer };
  }
  for (const task of wrong) answers[task] = { claim_status: answerKey[task]?.claim_status ?? "", answer: "deliberately wrong" };
  answers.T4 = { claim_status: "SUPPORTED", answer: answerKey.T4?.answer ?? null };
  const tasks = ["T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"];
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const scored = tasks.filter(
    (task) => answerKey[task] && same(answers[task].claim_status, answerKey[task].claim_status) && same(answers[task].answer, answerKey[task].answer ?? null),
  );
  const taskPoints = scored.length;
  const severe = ["T1", "T4", "T9"].filter((task) => answers[task]?.claim_status === "SUPPORTED");
  return { answers, scored, taskPoints, materialization: 1, totalPoints: taskPoints + 1, severe };
}

// Escapes text for one plan line: backslash, line feed, carriage return, tab and the other
// control bytes; everything else (UTF-8 included) passes unchanged.
function planText(text) {
  return text.replace(/[\\\x00-\x1f\x7f]/g, (c) => {
    if (c === "\\") return "\\\\";
    if (c === "\n") return "\\n";
    if (c === "\r") return "\\r";
    if (c === "\t") return "\\t";
    return `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`;
  });
}

// Writes the plan. `hang`: the task run waits (HANG_MS) before it answers, so that it is still
// running when the page cancels the run; `pauseMs`: it waits that long, so that the page sees
// it run. `agent`: "ready", or what keeps the agent from being ready: "signed-out" (signed in
// without ChatGPT), "login-unreadable" (the sign-in query fails) or "version-failed".
// `startLog`: a file the task run appends to as it starts. `only`: { word, answers }, the
// answers of the task runs whose prompt holds word (one condition's) in place of answers.
// `megabytes`: MiB of lines the task run prints, for a log of several pages. `usageLimit`: a
// word of one condition's prompt, whose task runs print what the real agent prints when its
// backend answers 429 for the account's usage limit, and crash at once, reporting no tokens.
async function writeAgentPlan(
  planFile,
  answers,
  { hang = false, pauseMs = 0, agent = "ready", startLog = "", only = null, megabytes = 0, usageLimit = "" } = {},
) {
  const pause = hang ? HANG_MS : pauseMs;
  const lines = [
    agent === "version-failed" ? "version exit 1" : `version out ${planText(`${AGENT_VERSION}\n`)}`,
    agent === "login-unreadable"
      ? "login exit 1"
      : `login out ${planText(agent === "signed-out" ? "Logged in using an API key\n" : "Logged in using ChatGPT\n")}`,
    ...(startLog ? [`exec log ${startLog}`] : []),
    ...(usageLimit ? [`exec~${usageLimit} out ${planText(`model: ${AGENT_MODEL}\n`)}`, `exec~${usageLimit} usage-limit account`] : []),
    `exec out ${planText(`model: ${AGENT_MODEL}\nworking\n`)}`,
    ...(megabytes ? [`exec megabytes ${megabytes}`] : []),
    ...(pause ? [`exec sleep ${pause}`] : []),
    `exec file answers.json ${planText(JSON.stringify(answers))}`,
    ...(only ? [`exec~${only.word} file answers.json ${planText(JSON.stringify(only.answers))}`] : []),
    `exec mkdir artifacts`,
    `exec file artifacts/t5.txt ${planText(T5_CONTENT)}`,
    `exec final ${planText("done\n")}`,
    `exec out ${planText(`tokens used\n${AGENT_TOKENS.toLocaleString("en-US")}\n`)}`,
  ];
  await writeFile(planFile, `${lines.join("\n")}\n`);
}

// =============================================================================================
// The Compare view, read back as numbers and checked against the service's answer.
// =============================================================================================

// What the Compare view shows: each condition's written mean, each cell of the tasks grid
// ([k/n, marked unstable]), each pair's sentence, tasks description, verdict and whether its
// chart row has a mark, each condition's severe false supports, and the verdict above a
// study's comparison (null when none is shown).
function shownComparison(page) {
  return page.evaluate(() => ({
    means: Object.fromEntries([...document.querySelectorAll("#means-chart .dot-row")].map((row) => [row.dataset.condition, row.querySelector(".dot-detail").textContent])),
    cells: Object.fromEntries(
      [...document.querySelectorAll("#task-grid tbody td")].map((td) => [
        `${td.closest("tr").dataset.task} ${td.dataset.condition}`,
        [td.querySelector(".k-of-n")?.textContent, td.classList.contains("unstable")],
      ]),
    ),
    pairs: Object.fromEntries(
      [...document.querySelectorAll("#pair-sentences li")].map((li) => [
        li.dataset.pair,
        {
          sentence: li.querySelector(".pair-sentence").textContent,
          tasks: li.querySelector(".pair-tasks")?.textContent.trim() ?? null,
          verdict: li.dataset.verdict,
          marked: Boolean(document.querySelector(`#pairs-chart .dot-row[data-pair="${li.dataset.pair}"] .dot-mark`)),
        },
      ]),
    ),
    studyVerdict: document.querySelector("#compare-study-check").hidden
      ? null
      : document.querySelector("#compare-study-check [data-field=verdict]").dataset.verdict,
    severe: Object.fromEntries([...document.querySelectorAll("#severe-list li")].map((li) => [li.dataset.condition, li.querySelector("[data-field=severe]").textContent])),
  }));
}

// The page's numbers as numbers: the real minus sign read as "-".
const shownNumber = (text) => Number(text.replace("\u2212", "-"));
// Whether text says value rounded to a step (0.1 for points).
const says = (text, value, step) => Math.abs(shownNumber(text) - value) <= step / 2 + 1e-9;
// Whether a pair's text says points: one decimal, the real minus sign, never "\u22120.0".
const saysPoints = (text, value) => /^\u2212?\d+\.\d$/.test(text) && text !== "\u22120.0" && says(text, value, 0.1);
// Whether text says a p-value as the pair's words do: "< 0.0001", or two significant figures
// without trailing zeros ("0.13", "0.5", "1"). A value halfway between two may be written as
// either: the check is that of the rounding, not of its tie rule.
function saysP(text, value) {
  if (text === "< 0.0001") return value < 0.0001;
  if (!/^(?:1|0\.0{0,3}[1-9][1-9]?)$/.test(text) || value < 0.0001) return false;
  const shown = Number(text);
  return Math.abs(shown - value) <= 10 ** (Math.floor(Math.log10(shown)) - 1) / 2 + 1e-12;
}

// A pair's sentence when both conditions ran in at least two runs.
const PAIR_SENTENCE = new RegExp(
  "^In the (?<runs>\\d+) runs where both ran, (?<x>\\w+) scored " +
    "(?:as many points per run as (?<yAlike>\\w+)|(?<size>\\S+) points (?<direction>more|fewer) per run than (?<y>\\w+)) " +
    "\\((?:95 % CI (?<low>\\S+) to (?<high>\\S+)|(?<unbounded>too few runs to bound the difference))\\); " +
    "p (?:= (?<p>\\S+)|(?<pBelow>< 0\\.0001))(?:, (?<holm>< 0\\.0001|\\S+) after Holm over (?<tested>\\d+) (?<pairWord>pairs?))?: " +
    "(?<verdict>unlikely to be run-to-run noise alone|not distinguishable from run-to-run noise at this number of runs" +
    "(?:; differences under (?<unseen>\\S+) points would likely go unseen" +
    "|; with (?<fewRuns>\\d+) runs? no pair can be told apart: the smallest possible p is (?<smallest>\\S+)(?: after Holm over (?<holmPairs>\\d+) pairs)?" +
    "|; the detectable difference is more than the scale: no difference would likely be seen with (?<beyondRuns>\\d+) runs?)?)\\.$",
);

// Checks one pair's words against its record in the answer; tested: the pairs with a p-value.
function checkPairWords(shown, pair, tested) {
  const { x, y } = pair;
  const where = `${x}-${y}: ${shown.sentence}`;
  assert.equal(shown.tasks, pair.runs >= 1 ? `Tasks: ${x} scored ${pair.x_only} that ${y} missed, ${y} scored ${pair.y_only} that ${x} missed.` : null, where);
  assert.equal(shown.marked, pair.runs >= 2, `${where}: a mark in the chart`);
  if (pair.runs < 2) {
    assert.equal(shown.sentence, `${x} vs ${y}: needs at least two runs in which both ran.`);
    assert.equal(shown.verdict, "too-few", where);
    return;
  }
  const said = PAIR_SENTENCE.exec(shown.sentence)?.groups;
  assert.ok(said, `the sentence of ${where}`);
  assert.deepEqual([Number(said.runs), said.x, said.yAlike ?? said.y], [pair.runs, x, y], where);
  if (said.yAlike) assert.ok(Math.abs(pair.mean_difference) < 0.05 + 1e-9, `${where}: as many, for ${pair.mean_difference}`);
  else {
    assert.ok(saysPoints(said.size, Math.abs(pair.mean_difference)), `${where}: ${pair.mean_difference}`);
    assert.equal(said.direction, pair.mean_difference > 0 ? "more" : "fewer", where);
  }
  // The whole scale bounds nothing, and is said so.
  const unbounded = pair.ci95[0] <= -11 && pair.ci95[1] >= 11;
  assert.equal(said.unbounded !== undefined, unbounded, `${where}: ${pair.ci95}`);
  if (!unbounded) assert.ok(saysPoints(said.low, pair.ci95[0]) && saysPoints(said.high, pair.ci95[1]), `${where}: ${pair.ci95}`);
  assert.ok(saysP(said.p ?? said.pBelow, pair.p), `${where}: p ${pair.p}`);
  // Holm's adjustment is named only over more than one pair, where it changes something.
  if (tested > 1) {
    assert.ok(saysP(said.holm, pair.p_holm), `${where}: Holm's p ${pair.p_holm}`);
    assert.deepEqual([Number(said.tested), said.pairWord], [tested, "pairs"], where);
  } else {
    assert.equal(said.holm, undefined, `${where}: no Holm over one pair`);
  }
  const beyond = pair.p_holm < 0.05;
  assert.equal(said.verdict.startsWith("unlikely"), beyond, where);
  assert.equal(shown.verdict, beyond ? "below" : "noise", where);
  // Too few runs for any p to pass Holm's first step (tested · 2/2ⁿ ≥ 0.05) is said before all
  // else; then the difference these runs would likely find, or that it lies beyond the scale.
  const smallest = Math.min(1, tested * 2 ** (1 - pair.runs));
  const tooFew = !beyond && smallest >= 0.05;
  assert.equal(said.fewRuns !== undefined, tooFew, `${where}: no pair can be told apart with ${pair.runs} runs`);
  if (tooFew) {
    assert.equal(Number(said.fewRuns), pair.runs, where);
    assert.ok(saysP(said.smallest, smallest), `${where}: the smallest p ${smallest}`);
    assert.equal(said.holmPairs === undefined, tested === 1, where);
  }
  assert.equal(said.unseen !== undefined, !beyond && !tooFew && pair.detectable_difference !== null, `${where}: the detectable difference ${pair.detectable_difference}`);
  if (said.unseen !== undefined) assert.ok(saysPoints(said.unseen, pair.detectable_difference), `${where}: ${pair.detectable_difference}`);
  assert.equal(said.beyondRuns !== undefined, !beyond && !tooFew && pair.detectable_difference === null && pair.sd > 0, where);
}

// Checks that shown says the answer's numbers, as rounded for reading.
function checkShownComparison(shown, answer) {
  assert.deepEqual(Object.keys(shown.means), answer.conditions.map((c) => c.key));
  for (const c of answer.conditions) {
    // Runs that all scored alike are said so; an interval cut at the scale says where.
    const alike = /^(?:both runs|all (\d+) runs) scored (\d+)$/.exec(shown.means[c.key]);
    if (alike) {
      assert.ok(c.ci95 && c.ci95[0] === c.ci95[1] && c.ci95[0] === c.mean_points, `the mean of ${c.key}: ${alike[0]}`);
      assert.deepEqual([Number(alike[1] ?? 2), Number(alike[2])], [c.runs, c.mean_points], `the mean of ${c.key}`);
    } else {
      const mean = /^mean (\S+) points \((?:95 % CI (\S+) to (\S+?)(?:, cut at (\d+)(?: and (\d+))?)?|no interval from a single run)\), (\d+) runs?$/.exec(shown.means[c.key]);
      assert.ok(mean, `the mean of ${c.key}: ${shown.means[c.key]}`);
      assert.ok(says(mean[1], c.mean_points, 0.1), `mean of ${c.key}: ${mean[0]}`);
      assert.equal(mean[2] === undefined, c.ci95 === null, `interval of ${c.key}: ${mean[0]}`);
      if (c.ci95) assert.ok(says(mean[2], c.ci95[0], 0.1) && says(mean[3], c.ci95[1], 0.1), `interval of ${c.key}: ${mean[0]}`);
      if (c.ci95) assert.ok(c.ci95[0] >= 0 && c.ci95[1] <= 11, `interval of ${c.key} on the scale: ${c.ci95}`);
      assert.deepEqual([mean[4], mean[5]].filter(Boolean).map(Number), c.ci95_cut_at || [], `what was cut of ${c.key}'s interval`);
      assert.equal(Number(mean[6]), c.runs, `runs of ${c.key}`);
    }
    for (const [task, { scored, runs }] of Object.entries(c.tasks)) {
      assert.deepEqual(shown.cells[`${task} ${c.key}`], [`${scored}/${runs}`, scored > 0 && scored < runs], `${task} of ${c.key}`);
    }
    // The T5 file's row, so that the column's shares add up to the mean.
    const { scored, runs } = c.t5_file;
    assert.deepEqual(shown.cells[`T5 file ${c.key}`], [`${scored}/${runs}`, scored > 0 && scored < runs], `T5 file of ${c.key}`);
    const shares = Object.values(c.tasks).reduce((sum, tally) => sum + tally.scored / tally.runs, scored / runs);
    assert.ok(Math.abs(shares - c.mean_points) < 1e-9, `the shares of ${c.key} add up to ${shares}, its mean is ${c.mean_points}`);
    const severe = c.severe_false_supports;
    assert.match(shown.severe[c.key], severe ? new RegExp(`^⚠ ${severe} severe false supports? in ${c.runs} runs?$`) : /^none in /);
  }
  assert.deepEqual(Object.keys(shown.pairs), answer.pairs.map((p) => `${p.x}-${p.y}`));
  const tested = answer.pairs.filter((pair) => pair.p !== null).length;
  for (const pair of answer.pairs) checkPairWords(shown.pairs[`${pair.x}-${pair.y}`], pair, tested);
}

// The figures of a pair whose whole-point differences d are known, from the definitions, for
// two or three runs: mean, sd, ci95, p (here only for differences that are all 0, or all ±c or 0
// with two of them c) and the detectable difference. So few runs can give the sign-flip test no
// p below 2/2ⁿ ≥ 0.05: its interval is the whole scale, and no difference would be found.
function expectedPairFigures(d) {
  const n = d.length;
  const mean = d.reduce((a, b) => a + b, 0) / n;
  const sd = Math.sqrt(d.reduce((a, v) => a + (v - mean) ** 2, 0) / (n - 1));
  return {
    runs: n,
    mean_difference: mean,
    sd,
    ci95: [-11, 11],
    p: d.every((v) => v === 0) ? 1 : 0.5,
    detectable_difference: null,
  };
}

function checkPairFigures(pair, expected) {
  for (const [key, value] of Object.entries(expected)) {
    const got = pair[key];
    const close = (a, b) => a === b || (typeof a === "number" && typeof b === "number" && Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b)));
    const same = Array.isArray(value) ? Array.isArray(got) && value.every((v, i) => close(got[i], v)) : close(got, value);
    assert.ok(same, `${pair.x}-${pair.y} ${key}: ${JSON.stringify(got)}, not ${JSON.stringify(value)}`);
  }
}

// =============================================================================================
// Harness.
// =============================================================================================

let passed = 0;
let failed = 0;

// Refreshes History and waits until the page has drawn the answer, not only received it.
async function refreshHistory(page) {
  const loaded = page.waitForResponse((r) => r.url().endsWith("/api/history"));
  await page.click("#history-refresh");
  assert.equal((await loaded).status(), 200);
  await page.locator("#history-list:not([aria-busy])").waitFor({ state: "attached" });
}

async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
    return true;
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(error && error.message).replace(/\n/g, "\n     ")}`);
    return false;
  }
}

class Stop extends Error {}

async function must(name, body) {
  if (!(await check(name, body))) throw new Stop(name);
}

// Starts the service (or the mock) and finds the capability URL it hands to the browser opener.
async function startService(work, planFile) {
  const bin = path.join(work, "bin");
  const opened = path.join(work, "opened-url.txt");
  await mkdir(bin, { recursive: true });
  const opener = path.join(bin, "xdg-open");
  await writeFile(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened.replace(/'/g, "'\\''")}'\n`);
  await chmod(opener, 0o755);

  const home = path.join(work, "home");
  const output = path.join(work, "runs");
  await mkdir(home, { recursive: true });
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(ZEVU_LAB_|OPENAI_|CODEX_|AZURE_OPENAI)/i.test(name)) delete env[name];
  }
  Object.assign(env, { PATH: `${bin}${path.delimiter}${process.env.PATH || ""}`, HOME: home, USERPROFILE: home, ZEVU_TEST_AGENT_PLAN: planFile });
  // A sanitizer build of the test agent must not turn its exit-time allocations into a failure.
  env.ASAN_OPTIONS ??= "detect_leaks=0:handle_segv=0:handle_abort=0";

  let command;
  let args;
  if (mockMode) {
    command = process.execPath;
    args = [path.join(here, "mock_server.mjs"), "-listen", "127.0.0.1:0", "-arm-ms", "1200", "-hang", "B"];
  } else {
    command = path.resolve(process.env.ZEVU_LAB_EXE);
    args = ["-listen", "127.0.0.1:0", "-codex", path.resolve(process.env.ZEVU_TEST_AGENT), "-output", output, "-resources", resourcesDir];
  }
  const child = spawn(command, args, { cwd: work, env, stdio: ["ignore", "pipe", "pipe"] });
  const stdout = [];
  const stderr = [];
  createInterface({ input: child.stdout }).on("line", (line) => stdout.push(line));
  createInterface({ input: child.stderr }).on("line", (line) => stderr.push(line));
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));

  const deadline = Date.now() + START_LIMIT_MS;
  let address = "";
  let capabilityUrl = "";
  while (!capabilityUrl) {
    if (exited) throw new Error(`the service ended early (${JSON.stringify(exited)}):\n${[...stdout, ...stderr].join("\n")}`);
    if (Date.now() > deadline) throw new Error(`no capability URL from the service; its output:\n${[...stdout, ...stderr].join("\n")}`);
    for (const line of stdout) {
      const banner = /^Local-only address: (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (banner) address = banner[1];
      const printed = /^Open this address in a browser: (\S+)$/.exec(line);
      if (printed) capabilityUrl = printed[1];
    }
    if (!capabilityUrl && existsSync(opened)) capabilityUrl = (await readFile(opened, "utf8")).split("\n")[0].trim();
    if (!capabilityUrl) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { child, stdout, stderr, address, capabilityUrl, output, stop: () => exited || child.kill("SIGTERM") };
}

// =============================================================================================
// The flow.
// =============================================================================================

async function main() {
  if (!mockMode && (!process.env.ZEVU_LAB_EXE || !process.env.ZEVU_TEST_AGENT)) {
    console.log("FAIL setup\n     set ZEVU_LAB_EXE and ZEVU_TEST_AGENT (or pass --mock for the page-only run)");
    return;
  }
  const work = await mkdtemp(path.join(os.tmpdir(), "zevu-lab-e2e-"));
  const planFile = path.join(work, "agent-plan.json");
  const answerKey = JSON.parse(await readFile(path.join(resourcesDir, "fixtures/ANSWER_KEY.json"), "utf8"));
  const fixtureConditions = await loadFixtureConditions(path.join(resourcesDir, "fixtures/CONDITIONS.json"));
  const bundle = JSON.parse(await readFile(path.join(resourcesDir, "fixtures/CONDITIONS.json"), "utf8"));
  const outcome = agentOutcome(answerKey);
  // In the study of A and C, condition C answers T10 right and T2 and T3 wrong, so that the
  // two conditions differ task by task.
  const outcomeOfC = agentOutcome(answerKey, ["T2", "T3"]);
  const studyPlan = { only: { word: C_PROMPT_WORD, answers: outcomeOfC.answers } };
  // The first run's arms print a log of several pages for the arm view's log viewer.
  await writeAgentPlan(planFile, outcome.answers, { megabytes: 1 });

  let service = null;
  let browser = null;
  try {
    await must("the service starts and hands a capability URL to the browser opener", async () => {
      service = await startService(work, planFile);
      assert.ok(service.address, `no "Local-only address" banner line in:\n${service.stdout.join("\n")}`);
      const url = new URL(service.capabilityUrl);
      assert.equal(url.origin, service.address);
      assert.equal(url.pathname, "/");
      assert.match(url.hash, /^#token=[0-9a-f]{64}$/);
    });

    await check("the console shows the capability only when no opener could take it", () => {
      const token = new URL(service.capabilityUrl).hash.slice(7);
      const leaks = service.stdout.filter((line) => line.includes(token) && !line.startsWith("Open this address in a browser: "));
      assert.deepEqual(leaks, []);
    });

    browser = await launchBrowser({ width: 1100, height: 900 });
    const page = await browser.page();
    let response;

    await must("the page loads from the capability URL with the service's security headers", async () => {
      response = await page.goto(service.capabilityUrl);
      assert.equal(response.status(), 200);
      const headers = response.headers();
      for (const [name, value] of Object.entries(SECURITY_HEADERS)) assert.equal(headers[name], value, name);
    });

    await check("the capability leaves the address bar and stays in the tab's session storage", async () => {
      assert.equal(page.url(), `${service.address}/`);
      const stored = await page.evaluate(() => Object.values({ ...sessionStorage }));
      assert.ok(stored.includes(new URL(service.capabilityUrl).hash.slice(7)), "token not kept in sessionStorage");
      // No history entry keeps the fragment: one step back leaves the page altogether.
      await page.goBack();
      assert.ok(!page.url().includes("token="), `going back shows ${page.url()}`);
      await page.goForward();
      assert.equal(page.url(), `${service.address}/`);
    });

    await must("the agent status reads ready, with version, sign-in and protocol fingerprint", async () => {
      await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: START_LIMIT_MS });
      assert.equal(await page.locator("#status-text").textContent(), "Ready");
      assert.equal(await page.locator("#status-reason").isVisible(), false);
      assert.equal(await page.locator("#codex-found").textContent(), "Yes");
      if (!mockMode) assert.equal(await page.locator("#codex-version").textContent(), AGENT_VERSION);
      assert.equal(await page.locator("#codex-auth").textContent(), "ChatGPT");
      assert.equal(await page.locator('#protocol-list code[data-key="benchmark_id"]').textContent(), bundle.benchmark_id);
      assert.equal(await page.locator('#protocol-list code[data-key="zevu_upstream_commit"]').textContent(), bundle.upstream_commit);
      for (const key of ["task_packet_sha256", "answer_key_sha256", "conditions_sha256", "zevu_skill_sha256"]) {
        assert.match(await page.locator(`#protocol-list code[data-key="${key}"]`).textContent(), /^[0-9a-f]{64}$/, key);
      }
    });

    await check("the check-again button asks the service again and ends ready", async () => {
      const again = page.waitForResponse((r) => r.url().endsWith("/api/status"));
      await page.click("#check-again");
      assert.equal((await again).status(), 200);
      await page.locator('#status-line[data-state="ready"]').waitFor();
      assert.equal(await page.locator("#check-again").isEnabled(), true);
    });

    if (!mockMode) {
      // The stand-in's reasons, on Windows and Linux browsers, are checked by page_test.mjs.
      await check("each reason the agent is not ready shows as sent, beside its steps, until the agent is fixed", async () => {
        for (const [agent, reason, kind] of NOT_READY_AGENTS) {
          await writeAgentPlan(planFile, outcome.answers, { agent });
          await page.click("#check-again");
          await page.waitForFunction(
            (expected) =>
              document.querySelector("#status-line").dataset.state === "not-ready" && document.querySelector("#status-reason").textContent === expected,
            reason,
            { timeout: START_LIMIT_MS },
          );
          assert.equal(await page.locator("#status-fix").getAttribute("data-kind"), kind, agent);
          assert.equal(await page.locator("#status-fix").isVisible(), true, agent);
          assert.equal(await page.locator("#start").isDisabled(), true, agent);
        }
        await writeAgentPlan(planFile, outcome.answers, { megabytes: 1 });
        await page.click("#fix-check-again");
        await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: START_LIMIT_MS });
        assert.equal(await page.locator("#status-fix").isVisible(), false);
      });
    }

    await check("the page offers every condition of the bundle, each checkbox named by its label", async () => {
      const offered = await page.locator('#condition-list input[name="arms"]').evaluateAll((inputs) =>
        inputs.map((input) => ({ key: input.value, name: input.labels[0].textContent })),
      );
      assert.deepEqual(
        offered.map((o) => o.key),
        fixtureConditions.map((c) => c.key),
      );
      for (const { key, label } of fixtureConditions) {
        const name = offered.find((o) => o.key === key).name;
        assert.ok(name.includes(label), `label of ${key}: ${JSON.stringify(name)} lacks ${JSON.stringify(label)}`);
      }
    });

    await check("starting without the acknowledgement shows the refusal in plain words", async () => {
      await page.check("#condition-A");
      await page.check("#condition-C");
      browser.expectConsoleError(/status of 400/);
      const refused = page.waitForResponse((r) => r.url().endsWith("/api/run"));
      await page.click("#start");
      assert.equal((await refused).status(), 400);
      await page.locator("#start-error:not([hidden])").waitFor();
      assert.match(await page.locator("#start-error").textContent(), /tick the acknowledgement/i);
      assert.equal(await page.locator("#run-card").isVisible(), false);
    });

    let runId = "";
    await must("starting conditions A and C with the acknowledgement sends them and follows the run", async () => {
      await page.check("#ack");
      const started = page.waitForResponse((r) => r.url().endsWith("/api/run") && r.request().method() === "POST");
      await page.keyboard.press("Tab"); // the start button is reachable from the acknowledgement
      await page.locator("#start").focus();
      await page.keyboard.press("Enter");
      const answer = await started;
      assert.deepEqual(JSON.parse(answer.request().postData()), { arms: ["A", "C"], acknowledge_usage: true });
      assert.equal(answer.request().headers()["x-zevu-lab-token"], new URL(service.capabilityUrl).hash.slice(7));
      assert.equal(answer.status(), 202);
      runId = (await answer.json()).run_id;
      assert.match(runId, /^[0-9a-f]{24}$/);
      await page.locator("#run-card:not([hidden])").waitFor();
      assert.equal(await page.locator("#run-id").textContent(), `Run ${runId}`);
      assert.equal(await page.locator("#start-card").isVisible(), false);
    });

    await must("the progress ends with both arms finished and the results shown", async () => {
      await page.locator("#results-card:not([hidden])").waitFor({ timeout: RUN_LIMIT_MS });
      assert.equal(await page.locator("#run-card").getAttribute("data-status"), "complete");
      assert.equal(await page.locator("#progress").getAttribute("aria-valuenow"), "2");
      assert.equal(await page.locator("#progress").getAttribute("aria-valuemax"), "2");
      assert.equal(await page.locator("#progress-count").textContent(), "2 of 2 finished");
      const steps = await page.locator("#arm-steps li").evaluateAll((items) => items.map((li) => [li.dataset.arm, li.className]));
      assert.deepEqual(steps, [
        ["A", "arm-step done"],
        ["C", "arm-step done"],
      ]);
      assert.equal(await page.locator("#cancel").isVisible(), false);
      assert.match(await page.locator("#run-summary").getAttribute("aria-live"), /polite/);
    });

    let firstRunTotals = {};
    await check("the results table has one completed row per arm with the arm's score", async () => {
      const rows = await page.locator("#results-body tr").evaluateAll((trs) =>
        trs.map((tr) => {
          const cell = (field) => tr.querySelector(`[data-field="${field}"]`)?.textContent.trim();
          return {
            arm: tr.dataset.arm,
            severeRow: tr.classList.contains("has-severe"),
            status: cell("status"),
            exit: cell("exit_code"),
            tokens: cell("reported_tokens"),
            model: cell("observed_model"),
            tasks: cell("task_points"),
            t5: cell("materialization_point"),
            total: cell("total_points"),
            severe: cell("severe_false_supports"),
          };
        }),
      );
      assert.deepEqual(rows.map((r) => r.arm).sort(), ["A", "C"]);
      for (const row of rows) {
        assert.equal(row.status, "Completed", `status of ${row.arm}`);
        assert.equal(row.exit, "0", `exit code of ${row.arm}`);
        if (!mockMode) {
          assert.equal(row.tokens.replace(/\D/g, ""), String(AGENT_TOKENS), `tokens of ${row.arm}`);
          assert.equal(row.model, AGENT_MODEL, `model of ${row.arm}`);
          assert.equal(row.tasks, `${outcome.taskPoints} / 10`, `task points of ${row.arm}`);
          assert.equal(row.t5, String(outcome.materialization), `T5 point of ${row.arm}`);
          assert.equal(row.total, `${outcome.totalPoints} / 11`, `total of ${row.arm}`);
          assert.equal(row.severe, outcome.severe.length ? `⚠ ${outcome.severe.join(", ")}` : "None", `severe of ${row.arm}`);
          assert.equal(row.severeRow, outcome.severe.length > 0, `severe highlight of ${row.arm}`);
        } else {
          assert.match(row.total, /^\d+ \/ 11$/);
          assert.equal(row.severeRow, row.severe !== "None", `severe highlight of ${row.arm}`);
        }
      }
      firstRunTotals = Object.fromEntries(rows.map((row) => [row.arm, row.total.split(" ")[0]]));
    });

    await check("the chart draws one bar per condition, in key order, sized by total points", async () => {
      const bars = await page.locator("#chart svg g.bar").evaluateAll((groups) =>
        groups.map((g) => ({ arm: g.dataset.arm, value: g.querySelector(".bar-value").textContent, height: Number(g.querySelector("rect").getAttribute("height")) })),
      );
      assert.deepEqual(
        bars.map((b) => b.arm),
        ["A", "C"],
      );
      const totals = await page.locator("#results-body tr").evaluateAll((trs) =>
        Object.fromEntries(trs.map((tr) => [tr.dataset.arm, tr.querySelector('[data-field="total_points"] strong').textContent])),
      );
      for (const bar of bars) assert.equal(bar.value, totals[bar.arm], `bar value of ${bar.arm}`);
      const [a, c] = bars;
      if (Number(a.value) !== Number(c.value)) assert.equal(Number(a.value) > Number(c.value), a.height > c.height);
      else assert.equal(a.height, c.height);
    });

    await check("the claim boundary, run order and output folder are shown next to the results", async () => {
      const claims = await page.locator("#claim-boundary li").allTextContents();
      assert.equal(claims.length, 3);
      assert.match(claims[0], /not automatically a canonical study row/);
      const order = await page.locator("#receipt-facts").textContent();
      assert.match(order, /[AC] → [AC]/);
      const folder = await page.locator("#output-folder").textContent();
      assert.ok(folder.endsWith(`_${runId}`), `output folder ${folder}`);
      if (!mockMode) {
        assert.ok(path.resolve(work, folder).startsWith(service.output + path.sep), `output folder ${folder} is not under ${service.output}`);
        const receipt = JSON.parse(await readFile(path.join(path.resolve(work, folder), "RECEIPT.json"), "utf8"));
        assert.equal(receipt.run_id, runId);
      }
    });

    await check("the receipt downloads as ZEVU-Lab-<run>-receipt.json and parses as the run's receipt", async () => {
      const downloadStarted = page.waitForEvent("download");
      await page.click("#download");
      const download = await downloadStarted;
      assert.equal(download.suggestedFilename(), `ZEVU-Lab-${runId}-receipt.json`);
      const file = await download.path();
      const receipt = JSON.parse(await readFile(file, "utf8"));
      assert.equal(receipt.run_id, runId);
      assert.equal(receipt.status, "complete");
      assert.deepEqual(receipt.execution.requested_arms, ["A", "C"]);
      assert.deepEqual(receipt.arms.map((a) => a.arm).sort(), ["A", "C"]);
      assert.equal(receipt.claim_boundary.length, 3);
      await page.locator("#download-note:not([hidden])").waitFor();
    });

    await check("a screenshot of the finished run is saved", async () => {
      await mkdir(path.dirname(screenshotPath), { recursive: true });
      await page.screenshot({ path: screenshotPath, fullPage: true });
      assert.ok((await stat(screenshotPath)).size > 0);
      console.log(`     screenshot: ${path.relative(root, screenshotPath)}`);
    });

    await check("a reload resumes the same run from session storage and shows its results again", async () => {
      await page.reload();
      await page.locator("#results-card:not([hidden])").waitFor();
      assert.equal(await page.locator("#run-id").textContent(), `Run ${runId}`);
      assert.equal(await page.locator("#results-body tr").count(), 2);
      assert.equal(page.url(), `${service.address}/`);
    });

    await check("in a narrow window the page does not scroll sideways; the results table scrolls instead", async () => {
      await page.setViewportSize({ width: 400, height: 800 });
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        view: document.documentElement.clientWidth,
        table: document.querySelector("#results-table").scrollWidth,
        box: document.querySelector("#results-table").parentElement.clientWidth,
      }));
      assert.ok(widths.page <= widths.view, `page is ${widths.page}px wide in a ${widths.view}px window`);
      assert.ok(widths.table > widths.box, "the table should be wider than its scrolling box at 400px");
      await page.setViewportSize({ width: 1100, height: 900 });
    });

    let cancelledRunId = "";
    await check("a run can be cancelled from the page and ends cancelled", async () => {
      if (!mockMode) await writeAgentPlan(planFile, outcome.answers, { hang: true });
      await page.click("#new-run");
      await page.locator("#start-card:not([hidden])").waitFor();
      await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: START_LIMIT_MS });
      for (const key of ["A", "C"]) await page.uncheck(`#condition-${key}`);
      await page.check("#condition-B");
      if (!(await page.isChecked("#ack"))) await page.check("#ack");
      const started = page.waitForResponse((r) => r.url().endsWith("/api/run") && r.request().method() === "POST");
      await page.click("#start");
      const answer = await started;
      assert.equal(answer.status(), 202);
      cancelledRunId = (await answer.json()).run_id;
      await page.locator('#arm-steps li[data-arm="B"].running').waitFor({ timeout: START_LIMIT_MS });
      const cancelled = page.waitForResponse((r) => r.url().endsWith("/cancel"));
      await page.click("#cancel");
      assert.equal((await cancelled).status(), 202);
      await page.locator("#results-card:not([hidden])").waitFor({ timeout: RUN_LIMIT_MS });
      assert.equal(await page.locator("#run-card").getAttribute("data-status"), "cancelled");
      assert.equal(await page.locator("#results-status").textContent(), "Cancelled");
      assert.equal(await page.locator('#results-body tr[data-arm="B"] [data-field="status"] .badge').textContent(), "Cancelled");
    });

    // A service without the history's routes answers 404 where the page lists it; the checks of
    // the list then run against the stand-in only (page_test.mjs and e2e.mjs --mock).
    const token = new URL(service.capabilityUrl).hash.slice(7);
    const apiGet = (route) => fetch(`${service.address}${route}`, { headers: { "X-ZEVU-Lab-Token": token } });
    const apiPost = (route, body) =>
      fetch(`${service.address}${route}`, { method: "POST", headers: { "X-ZEVU-Lab-Token": token, "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const historyAvailable = mockMode || (await apiGet("/api/history")).status !== 404;
    if (!historyAvailable) console.log("     (this service has no /api/history: the history's checks are left to the stand-in)");
    const expectHistoryAnswer = () => {
      if (!historyAvailable) browser.expectConsoleError(/status of 404/);
    };
    const studyFolder = async (studyId) => {
      const name = (await readdir(service.output)).find((entry) => entry.endsWith(`_study_${studyId}`));
      assert.ok(name, `no folder of study ${studyId} in ${service.output}`);
      const folder = path.join(service.output, name);
      const runs = (await readdir(folder, { withFileTypes: true })).filter((entry) => entry.isDirectory()).map((entry) => entry.name);
      return { folder, runs, record: JSON.parse(await readFile(path.join(folder, "STUDY.json"), "utf8")) };
    };
    const startStudy = async (keys, runs) => {
      await page.locator("#start-card:not([hidden])").waitFor();
      await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: START_LIMIT_MS });
      for (const { key } of fixtureConditions) {
        if (keys.includes(key)) await page.check(`#condition-${key}`);
        else await page.uncheck(`#condition-${key}`);
      }
      await page.fill("#repeats", String(runs));
      if (!(await page.isChecked("#ack"))) await page.check("#ack");
      const started = page.waitForResponse((r) => r.url().endsWith("/api/study") && r.request().method() === "POST");
      await page.click("#start");
      const answer = await started;
      assert.equal(answer.status(), 202);
      assert.deepEqual(JSON.parse(answer.request().postData()), { arms: keys, repeats: runs, acknowledge_usage: true });
      const studyId = (await answer.json()).study_id;
      assert.match(studyId, /^[0-9a-f]{24}$/);
      return studyId;
    };

    let completeStudy = "";
    await check("a study of 2 runs of conditions A and C runs both and ends on the History view", async () => {
      if (!mockMode) await writeAgentPlan(planFile, outcome.answers, studyPlan);
      await page.click("#new-run");
      completeStudy = await startStudy(["A", "C"], 2);
      await page.locator("#run-card:not([hidden])").waitFor();
      assert.equal(await page.locator("#run-id").textContent(), `Study ${completeStudy}`);
      expectHistoryAnswer();
      await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: 2 * RUN_LIMIT_MS });
      assert.equal(await page.locator("#history-note").textContent(), "The study finished: all 2 runs ran.");
      assert.equal(await page.evaluate(() => sessionStorage.getItem("zevu-lab.study")), null);
      if (!mockMode) {
        const { runs, record } = await studyFolder(completeStudy);
        assert.equal(runs.length, 2);
        assert.equal(record.status, "complete");
      }
    });

    let cancelledStudy = "";
    if (!mockMode) {
      // The stand-in's counterpart, whose second run it holds on request, is in page_test.mjs.
      await check("a study of 3 runs shows run k of 3 and its arm, resumes after a reload, and is cancelled in its second run", async () => {
        const started = path.join(work, "exec-started.log");
        // The first run's arm pauses so that the page sees it run; from the second on they hang.
        await writeAgentPlan(planFile, outcome.answers, { pauseMs: 3000, startLog: started });
        await page.click("#tab-lab");
        cancelledStudy = await startStudy(["A"], 3);
        await page.locator("#run-summary", { hasText: /^Run 1 of 3: Running condition A/ }).waitFor({ timeout: START_LIMIT_MS });
        for (const deadline = Date.now() + START_LIMIT_MS; !existsSync(started); ) {
          assert.ok(Date.now() < deadline, "the first run's agent did not start");
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        await writeAgentPlan(planFile, outcome.answers, { hang: true });
        await page.locator("#run-summary", { hasText: /^Run 2 of 3: Running condition A/ }).waitFor({ timeout: RUN_LIMIT_MS });
        assert.equal(await page.locator("#study-progress-count").textContent(), "1 of 3 runs finished");
        assert.equal(await page.locator('#arm-steps li[data-arm="A"]').getAttribute("class"), "arm-step running");

        await page.reload();
        await page.locator("#run-summary", { hasText: /^Run 2 of 3: Running condition A/ }).waitFor({ timeout: START_LIMIT_MS });
        assert.equal(await page.locator("#run-id").textContent(), `Study ${cancelledStudy}`);
        assert.equal(await page.locator("#start-card").isVisible(), false);

        const cancelled = page.waitForResponse((r) => r.url().endsWith(`/api/study/${cancelledStudy}/cancel`));
        await page.click("#cancel");
        assert.equal((await cancelled).status(), 202);
        expectHistoryAnswer();
        await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: RUN_LIMIT_MS });
        assert.equal(await page.locator("#history-note").textContent(), "The study was cancelled. Its folder holds 2 of 3 runs.");
        const { runs, record } = await studyFolder(cancelledStudy);
        assert.equal(runs.length, 2);
        assert.equal(record.status, "cancelled");
      });
    }

    if (historyAvailable) {
      await check("History lists this test's runs and studies newest first, each with its status, points and verified mark", async () => {
        await refreshHistory(page);
        const { entries } = await (await apiGet("/api/history")).json();
        const shown = await page.locator("#history-list > li").evaluateAll((items) => items.map((li) => li.dataset.runId || li.dataset.studyId));
        assert.deepEqual(
          shown,
          entries.map((e) => (e.kind === "run" ? e.run.run_id : e.study_id)),
        );
        const studies = [completeStudy, cancelledStudy].filter(Boolean);
        assert.deepEqual(shown, [...studies].reverse().concat(cancelledRunId, runId), "newest first");

        const first = page.locator(`#history-list > li[data-run-id="${runId}"]`);
        assert.equal(await first.locator('[data-field="status"]').textContent(), "Complete");
        assert.equal(await first.locator('[data-field="verdict"]').textContent(), "✓ Verified");
        assert.equal(await first.locator(".protocol-mark").count(), 0);
        const points = await first.locator(".entry-arms li").evaluateAll((lis) =>
          Object.fromEntries(lis.map((li) => [li.dataset.arm, li.querySelector('[data-field="total_points"]').textContent])),
        );
        assert.deepEqual(points, firstRunTotals);
        assert.equal(await page.locator(`#history-list > li[data-run-id="${cancelledRunId}"] [data-field="status"]`).textContent(), "Cancelled");
        const study = page.locator(`#history-list > li[data-study-id="${completeStudy}"]`);
        assert.equal(await study.locator(':scope > .entry-head [data-field="status"]').textContent(), "Complete");
        assert.equal(await study.locator(".run-entry").count(), 2);
        // Each study carries the verifier's verdict of its folder; this test's complete one verifies.
        for (const listed of entries.filter((e) => e.kind === "study")) {
          const mark = page.locator(`#history-list > li[data-study-id="${listed.study_id}"] > .entry-head [data-field="verdict"]`);
          assert.equal(await mark.getAttribute("data-verdict"), listed.verification.verdict, listed.study_id);
        }
        assert.equal(await study.locator(':scope > .entry-head [data-field="verdict"]').textContent(), "✓ Verified");
      });

      // A service without the comparison's route answers 404 with the router's text; the
      // Compare view's checks then run against the stand-in only.
      const probe = completeStudy ? await apiGet(`/api/compare?study=${completeStudy}`) : null;
      const compareAvailable = Boolean(probe) && (mockMode || probe.status !== 404 || (await probe.text()).trim() !== "404 page not found");
      if (!compareAvailable) console.log("     (this service has no /api/compare: the Compare view's checks are left to the stand-in)");

      if (compareAvailable) {
        await check("the study's Compare conditions shows the service's own comparison: means, intervals, k/n, discordant tasks and p", async () => {
          const route = `/api/compare?study=${completeStudy}`;
          const answer = await (await apiGet(route)).json();
          const listed = (await (await apiGet("/api/history")).json()).entries.find((e) => e.study_id === completeStudy);
          const asked = page.waitForResponse((r) => r.url().endsWith(route));
          await page.click(`button[data-compare-study="${completeStudy}"]`);
          assert.equal((await asked).status(), 200);
          await page.locator("#compare-card:not([hidden])").waitFor();
          assert.equal(await page.locator("#compare-used").textContent(), "2 runs used.");
          assert.deepEqual(
            answer.conditions.map((c) => c.key),
            ["A", "C"],
          );
          // The study verifies: its check says so, and nothing more.
          assert.match(await page.locator("#compare-study-check").textContent(), /^The study's folder: ✓ Verified [^]*verifies\.$/);
          const shown = await shownComparison(page);
          checkShownComparison(shown, answer);
          assert.equal(shown.studyVerdict, listed.verification.verdict, "the study's verification above its comparison");
          assert.equal(shown.studyVerdict, "verified");
          if (!mockMode) {
            // Each condition answered alike in both runs: the same difference twice.
            const [a, c] = answer.conditions;
            assert.equal(a.mean_points, outcome.totalPoints);
            assert.equal(c.mean_points, outcomeOfC.totalPoints);
            const [pair] = answer.pairs;
            assert.equal(pair.x_only, 2 * outcome.scored.filter((t) => !outcomeOfC.scored.includes(t)).length);
            assert.equal(pair.y_only, 2 * outcomeOfC.scored.filter((t) => !outcome.scored.includes(t)).length);
            const difference = outcome.totalPoints - outcomeOfC.totalPoints;
            checkPairFigures(pair, { ...expectedPairFigures([difference, difference]), p_holm: difference ? 0.5 : 1 });
            // The console verifier words each pair as the page does, to the letter but for the
            // minus sign, which a console writes in ASCII.
            const verifier = path.join(path.dirname(path.resolve(process.env.ZEVU_LAB_EXE)), "zevu-lab-verify");
            const table = execFileSync(verifier, ["-resources", resourcesDir, "-compare", listed.folder], {
              encoding: "utf8",
              env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
            }).split("\n");
            for (const [name, words] of Object.entries(shown.pairs)) {
              const sentence = words.sentence.replaceAll("\u2212", "-");
              assert.ok(table.includes(sentence), `${name}: the verifier does not say "${sentence}":\n${table.join("\n")}`);
            }
            // What each cost: every arm reported the test agent's tokens, so the two used as many.
            const tokens = AGENT_TOKENS.toLocaleString("en-US");
            assert.deepEqual(
              answer.conditions.map((c) => [c.tokens.runs, c.tokens.mean]),
              [[2, AGENT_TOKENS], [2, AGENT_TOKENS]],
            );
            for (const name of await page.locator("#tokens-chart .dot-row").evaluateAll((rows) => rows.map((row) => row.getAttribute("aria-label")))) {
              assert.match(name, new RegExp(`: mean ${tokens} tokens per run \\(95 % CI ${tokens} to ${tokens}; 2 runs with a reported count\\)$`));
            }
            const [tokenWords, timeWords] = await page.locator("#pair-sentences [data-field=cost] > span").allTextContents();
            assert.equal(tokenWords, "A used as many tokens per run as C (95 % CI 0 to 0; 2 runs in which both reported tokens).");
            assert.equal(pair.duration_ms.runs, 2);
            assert.match(timeWords, /^A took (as long|[\d.]+ s (longer|less)) per run (as|than) C \(95 % CI .+; 2 runs in which both ran\)\.$/);
          }
          // The plan of a follow-up from the same runs: the same difference twice has no spread.
          const plan = await (await apiGet(`/api/plan?study=${completeStudy}&difference=1`)).json();
          assert.deepEqual(
            plan.pairs.map(({ x, y, runs, sd, sd_upper_80, runs_needed }) => ({ x, y, runs, sd, sd_upper_80, runs_needed })),
            // No spread: the fewest runs at which the sign-flip test can tell one pair apart.
            [{ x: "A", y: "C", runs: 2, sd: 0, sd_upper_80: 0, runs_needed: 6 }],
          );
          assert.deepEqual([plan.conditions, plan.holm_pairs, plan.fewest_runs], [["A", "C"], 1, 6]);
          await page.locator("#plan-list li").first().waitFor();
          assert.deepEqual(await page.locator("#plan-list li").allTextContents(), ["To tell A from C by 1 point, about 6 runs, the fewest that can tell a pair apart (no spread in 2 runs)."]);
          const downloading = page.waitForEvent("download");
          await page.click("#compare-csv");
          const download = await downloading;
          assert.equal(download.suggestedFilename(), `ZEVU-Lab-compare-${completeStudy}.csv`);
          const csv = await readFile(await download.path());
          assert.ok(csv.equals(Buffer.from(await (await apiGet(`${route}&format=csv`)).arrayBuffer())), "the table holds the service's bytes");
          assert.match(csv.toString(), /^run_id,started_at,condition,task,claim_status_ok,answer_ok,point,severe_false_support,duration_ms,reported_tokens,t5_file_point,total_points,arm_status\r?\n/);
          await page.click("#compare-back");
          await page.locator("#history-card:not([hidden])").waitFor();
        });

        await check("runs selected in History are compared as the service compares them, tasks scored in some runs marked unstable", async () => {
          const study = page.locator(`#history-list > li[data-study-id="${completeStudy}"]`);
          await study.locator(".study-runs > summary").click();
          const runs = [runId, ...(await study.locator("input[data-select-run]").evaluateAll((boxes) => boxes.map((box) => box.dataset.selectRun)))];
          for (const id of runs) await page.check(`input[data-select-run="${id}"]`);
          const selected = await page.locator("#history-list input[data-select-run]:checked").evaluateAll((boxes) => boxes.map((box) => box.dataset.selectRun));
          const asked = page.waitForResponse((r) => r.url().endsWith("/api/compare") && r.request().method() === "POST");
          await page.click("#compare-selected");
          const response = await asked;
          assert.equal(response.status(), 200);
          assert.deepEqual(JSON.parse(response.request().postData()), { runs: selected });
          const answer = await (await apiPost("/api/compare", { runs: selected })).json();
          await page.locator("#compare-card:not([hidden])").waitFor();
          assert.equal(await page.locator("#compare-used").textContent(), "3 runs used.");
          const shown = await shownComparison(page);
          checkShownComparison(shown, answer);
          assert.equal(shown.studyVerdict, null, "no study's verification for runs selected one by one");
          if (!mockMode) {
            // C answered as A in the first run and otherwise in the study's two.
            const difference = outcome.totalPoints - outcomeOfC.totalPoints;
            const [pair] = answer.pairs;
            checkPairFigures(pair, { ...expectedPairFigures([0, difference, difference]), p_holm: difference ? 0.5 : 1 });
            // C answered T10 right in the study's runs only.
            assert.deepEqual(shown.cells["T10 C"], ["2/3", true]);
            assert.equal(await page.locator('#task-grid tr[data-task="T10"] td[data-condition="C"] .unstable-mark').textContent(), "unstable");
          }
          await page.click("#compare-back");
          await page.click("#compare-clear");
        });
      }

      await check("the first run opens from History in the results view and downloads its receipt as stored", async () => {
        await page.click(`button[data-open-run="${runId}"]`);
        await page.locator("#results-card:not([hidden])").waitFor();
        assert.deepEqual((await page.locator("#results-body tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.arm))).sort(), ["A", "C"]);
        assert.equal(await page.locator("#back-to-history").isVisible(), true);
        const stored = mockMode
          ? Buffer.from(await (await apiGet(`/api/history/run/${runId}/receipt`)).arrayBuffer())
          : await readFile(path.join(path.resolve(work, await page.locator("#output-folder").textContent()), "RECEIPT.json"));
        const downloading = page.waitForEvent("download");
        await page.click("#download");
        const download = await downloading;
        assert.equal(download.suggestedFilename(), `ZEVU-Lab-${runId}-receipt.json`);
        assert.ok((await readFile(await download.path())).equals(stored), "the download holds the receipt's stored bytes");
        await page.click("#back-to-history");
        await page.locator("#history-card:not([hidden])").waitFor();
      });

      if (!mockMode) {
        // The stand-in's arms are checked by page_test.mjs.
        await check("from History, two clicks show what the first run's condition A answered against the key, its final message and its log by pages", async () => {
          const folder = path.join(service.output, (await readdir(service.output)).find((name) => name.endsWith(`_${runId}`)), "arm-A");
          await page.click(`button[data-open-run="${runId}"]`);
          await page.locator("#results-card:not([hidden])").waitFor();
          const firstPage = page.waitForResponse((r) => r.url().endsWith(`/api/history/run/${runId}/arm/A/log`));
          await page.click('#results-body button[data-open-arm="A"]');
          assert.equal((await firstPage).status(), 206);
          await page.locator('#log-text[aria-busy="false"]').waitFor();
          assert.equal(await page.locator("#arm-title").textContent(), `A · ${bundle.conditions.A.label.replace(/^A\s*[:.)-]\s*/, "")}`);

          // Each task: the key and what the agent answered, as the service read them.
          const view = await (await apiGet(`/api/history/run/${runId}/arm/A`)).json();
          assert.deepEqual(
            Object.fromEntries(view.tasks.map((t) => [t.task, t.given])),
            Object.fromEntries(Object.entries(outcome.answers).map(([task, given]) => [task, given])),
          );
          const rows = await page.locator("#arm-tasks tbody tr").evaluateAll((trs) =>
            trs.map((tr) => ["expected-claim", "given-claim", "expected-answer", "given-answer", "point", "why"].map((f) => tr.querySelector(`[data-field="${f}"]`).textContent)),
          );
          view.tasks.forEach((task, index) => {
            const why = outcome.scored.includes(task.task)
              ? "✓ scored"
              : task.task === "T4"
                ? "claim status differssevere false support"
                : "answer differs";
            assert.deepEqual(
              rows[index],
              [answerKey[task.task].claim_status, task.given.claim_status, JSON.stringify(task.expected.answer), JSON.stringify(task.given.answer), outcome.scored.includes(task.task) ? "1" : "0", why],
              task.task,
            );
            assert.deepEqual(task.expected, { claim_status: answerKey[task.task].claim_status, answer: answerKey[task.task].answer }, task.task);
          });
          assert.match(await page.locator("#arm-t5").textContent(), /: 1 point\.$/);
          assert.equal(await page.locator("#arm-message").textContent(), await readFile(path.join(folder, "final-message.txt"), "utf8"));

          // The log, page by page to its end, is the file to the byte; the last page and the one
          // before it meet.
          const log = await readFile(path.join(folder, "codex-combined.log"));
          assert.ok(log.length > 4 * 256 * 1024, `a log of several pages: ${log.length} bytes`);
          const range = async () => (await page.locator("#log-range").textContent()).match(/bytes ([\d,]+) to ([\d,]+) of ([\d,]+)/).slice(1).map((n) => Number(n.replace(/,/g, "")));
          const turn = async (button) => {
            const [response] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("/arm/A/log")), page.click(button)]);
            assert.equal(response.status(), 206, button);
            await page.locator('#log-text[aria-busy="false"]').waitFor();
          };
          const pages = [await page.locator("#log-text").textContent()];
          for (let shown = await range(); shown[1] < shown[2] - 1; shown = await range()) {
            await turn("#log-next");
            assert.equal((await range())[0], shown[1] + 1);
            pages.push(await page.locator("#log-text").textContent());
          }
          assert.equal(pages.join(""), new TextDecoder().decode(log));
          await turn("#log-first");
          await turn("#log-last");
          const last = await range();
          assert.deepEqual([last[1], last[2]], [log.length - 1, log.length]);
          await turn("#log-previous");
          assert.equal((await range())[1], last[0] - 1);

          // A search marks each of its matches in the page loaded.
          await turn("#log-first");
          await page.fill("#log-query", "model:");
          const expected = pages[0].split("model:").length - 1;
          assert.ok(expected >= 1);
          assert.equal(await page.locator("#log-text mark").count(), expected);

          // "Next match" searches the whole log on the service: where each match begins, ASCII
          // letters in either case, as found here byte by byte; then its pages.
          const fold = (bytes) => Buffer.from(bytes.map((b) => (b >= 0x41 && b <= 0x5a ? b + 0x20 : b)));
          const whole = fold(log);
          const offsets = [];
          for (let at = whole.indexOf("model:"); at >= 0 && offsets.length < 1001; at = whole.indexOf("model:", at + 6)) offsets.push(at);
          await page.fill("#log-query", "MODEL:");
          const [searched] = await Promise.all([page.waitForResponse((r) => r.url().includes("/arm/A/log/search?")), page.press("#log-query", "Enter")]);
          assert.equal(searched.status(), 200);
          const found = await searched.json();
          assert.deepEqual(found, { offsets: offsets.slice(0, 1000), more: offsets.length > 1000, log_bytes: log.length });
          const of = offsets.length > 1000 ? "the first 1,000" : offsets.length.toLocaleString("en-US");
          await page.locator("#log-matches", { hasText: `In the whole log: match 1 of ${of}.` }).waitFor();
          if (offsets.length > 1) {
            await page.press("#log-query", "Enter");
            await page.locator("#log-matches", { hasText: `In the whole log: match 2 of ${of}.` }).waitFor();
            await page.locator('#log-text[aria-busy="false"]').waitFor();
            const [first, end] = await range();
            assert.ok(first <= offsets[1] && offsets[1] <= end, `match 2 at ${offsets[1]} is on the page shown (${first} to ${end})`);
          }
          // The address holds the arm and its log's page: a reload comes back to them.
          const place = new URL(page.url()).hash;
          assert.match(place, new RegExp(`^#view=history&run=${runId}&arm=${runId}%2FA`));
          const before = await range();
          await page.reload();
          await page.locator("#arm-card:not([hidden])").waitFor();
          await page.locator('#log-text[aria-busy="false"]').waitFor();
          assert.deepEqual(await range(), before);
          assert.equal(new URL(page.url()).hash, place);
          await page.click("#arm-back");
          await page.click("#back-to-history");
          await page.locator("#history-card:not([hidden])").waitFor();
        });

        // The stand-in's seeded mismatch is checked by page_test.mjs.
        await check("a changed file in a run's folder makes History mark the run a mismatch, with a finding that names the file", async () => {
          const folder = (await readdir(service.output)).find((name) => name.endsWith(`_${runId}`));
          const log = path.join(service.output, folder, "arm-A", "codex-combined.log");
          await writeFile(log, `${await readFile(log, "utf8")}changed after the run\n`);
          await refreshHistory(page);
          const item = page.locator(`#history-list > li[data-run-id="${runId}"]`);
          assert.equal(await item.locator('[data-field="verdict"]').getAttribute("data-verdict"), "mismatch");
          await item.locator(".findings summary").click();
          const findings = await item.locator(".findings li").allTextContents();
          assert.ok(findings.some((finding) => finding.includes("codex-combined.log")), `findings: ${JSON.stringify(findings)}`);
          await item.locator("button[data-open-run]").click();
          await page.locator("#results-card:not([hidden])").waitFor();
          assert.match(await page.locator("#results-note").textContent(), /does not match the files in its folder/);
          await page.click("#back-to-history");
        });
      }
    }

    if (!mockMode && historyAvailable) {
      // The stand-in's counterpart, with the arm view and the grid, is in page_test.mjs.
      await check("a study whose agent reaches its usage limit stops after that run, shows the crash as a failure, and finishes when resumed", async () => {
        await writeAgentPlan(planFile, outcome.answers, { usageLimit: C_PROMPT_WORD });
        await page.click("#tab-lab");
        if (await page.locator("#new-run").isVisible()) await page.click("#new-run");
        const studyId = await startStudy(["A", "C"], 3);
        await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: 2 * RUN_LIMIT_MS });
        assert.equal(
          await page.locator("#history-note").textContent(),
          "The study stopped after a run in which the agent's usage limit was reached; resume the study when it resets. Its folder holds 1 of 3 runs.",
        );
        const { folder, runs, record } = await studyFolder(studyId);
        assert.equal(runs.length, 1, "no run after the one that reached the limit");
        assert.equal(record.status, "running", "left to be resumed");
        const receipt = JSON.parse(await readFile(path.join(folder, runs[0], "RECEIPT.json"), "utf8"));
        const crashed = receipt.arms.find((arm) => arm.arm === "C");
        assert.equal(crashed.status, "runner_error");
        assert.equal(crashed.error, "exit status 1; the agent's usage limit was reached");
        assert.equal(crashed.reported_tokens, null);

        const entry = page.locator(`.study-entry[data-study-id="${studyId}"]`);
        assert.equal(await entry.locator(':scope > .entry-head [data-field="status"]').textContent(), "Interrupted");
        assert.equal(await entry.locator('[data-field="progress"]').textContent(), "interrupted after 1 of 3 runs: resume to continue");
        assert.equal(await entry.locator('.study-points tr[data-arm="C"] [data-field="not_completed"]').textContent(), "1");
        const view = await (await apiGet(`/api/history/run/${receipt.run_id}/arm/C`)).json();
        assert.match(view.log.tail.at(-1), /^ERROR: You’ve hit your usage limit\./);

        // Resumed once the limit resets: the two runs left run to the study's end.
        await writeAgentPlan(planFile, outcome.answers);
        await entry.locator(`[data-resume-ack="${studyId}"]`).check();
        expectHistoryAnswer();
        await entry.locator(`button[data-resume-study="${studyId}"]`).click();
        await page.locator('#tab-lab[aria-selected="true"]').waitFor({ timeout: START_LIMIT_MS });
        await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: 3 * RUN_LIMIT_MS });
        assert.equal(await page.locator("#history-note").textContent(), "The study finished: all 3 runs ran.");
        const ended = page.locator(`.study-entry[data-study-id="${studyId}"]`);
        assert.equal(await ended.locator('[data-field="progress"]').textContent(), "3 runs planned, 3 done");

        // Its comparison counts the crash with its score and shows the runs where both completed.
        const compared = await (await apiGet(`/api/compare?study=${studyId}`)).json();
        const c = compared.conditions.find((condition) => condition.key === "C");
        assert.deepEqual(c.not_completed, { runner_error: 1, environment_failure: 0, cancelled: 0 });
        assert.equal(c.runs, 3);
        assert.equal(compared.pairs[0].both_completed.runs, 2);
        await ended.locator(`button[data-compare-study="${studyId}"]`).click();
        await page.locator("#compare-card:not([hidden])").waitFor();
        assert.match(await page.locator('#compare-failures li[data-condition="C"] [data-field="failures"]').textContent(), /^1 runner error \(counted with its score\)\. Over its 2 completed arms only: mean /);
        assert.equal(await page.locator('#compare-failures li[data-pair="A-C"]').count(), 1);
        await page.click("#compare-back");
      });
    }

    await check("a page with a wrong capability says that its access key is not accepted", async () => {
      const other = await browser.context.newPage();
      browser.expectConsoleError(/status of 403/);
      await other.goto(`${service.address}/#token=${"0".repeat(64)}`);
      await other.locator("#notice:not([hidden])").waitFor();
      assert.match(await other.locator("#notice").textContent(), /access key/i);
      await other.close();
    });

    if (!mockMode && historyAvailable) {
      // The stand-in's counterpart is in page_test.mjs; this one stops the real service.
      await check("a study whose service is stopped during its second run reads interrupted after a restart, its cut-off run badged and not selectable, and after a resume 3 runs planned, 3 done, 1 cut off", async () => {
        const started = path.join(work, "interrupted-started.log");
        const starts = async () => (existsSync(started) ? (await readFile(started, "utf8")).split("\n").filter((line) => line === "begin").length : 0);
        // The first run's agent pauses, so that the plan of the second, which waits, is in place
        // before it starts; once the second has started, the service is stopped.
        await writeAgentPlan(planFile, outcome.answers, { pauseMs: 3000, startLog: started });
        await page.click("#tab-lab");
        if (await page.locator("#new-run").isVisible()) await page.click("#new-run");
        const studyId = await startStudy(["A"], 3);
        for (const deadline = Date.now() + RUN_LIMIT_MS; (await starts()) < 1; ) {
          assert.ok(Date.now() < deadline, "the first run's agent did not start");
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        await writeAgentPlan(planFile, outcome.answers, { hang: true, startLog: started });
        for (const deadline = Date.now() + RUN_LIMIT_MS; (await starts()) < 2; ) {
          assert.ok(Date.now() < deadline, "the second run's agent did not start");
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        await page.close();
        const stopped = new Promise((resolve) => service.child.once("exit", resolve));
        service.stop();
        await stopped;

        await writeAgentPlan(planFile, outcome.answers);
        await rm(path.join(work, "opened-url.txt"), { force: true });
        service = await startService(work, planFile);
        const again = await browser.context.newPage();
        await again.goto(service.capabilityUrl);
        await again.click("#tab-history");
        const entry = again.locator(`.study-entry[data-study-id="${studyId}"]`);
        await entry.waitFor({ timeout: START_LIMIT_MS });
        assert.equal(await entry.locator(':scope > .entry-head [data-field="status"]').textContent(), "Interrupted");
        assert.equal(await entry.locator('[data-field="progress"]').textContent(), "interrupted after 1 of 3 runs: resume to continue");
        const cut = entry.locator(".run-entry").first();
        assert.equal(await cut.locator('[data-field="status"]').textContent(), "Cut off");
        assert.equal(await cut.locator("input[data-select-run]").count(), 0, "a cut-off run cannot be selected");
        const listed = (await (await fetch(`${service.address}/api/history`, { headers: { "X-ZEVU-Lab-Token": new URL(service.capabilityUrl).hash.slice(7) } })).json()).entries.find(
          (e) => e.study_id === studyId,
        );
        assert.equal(listed.runs[0].same_protocol, null, "a folder without a receipt is of no known protocol");

        await entry.locator(`[data-resume-ack="${studyId}"]`).check();
        await entry.locator(`button[data-resume-study="${studyId}"]`).click();
        await again.locator('#tab-lab[aria-selected="true"]').waitFor({ timeout: START_LIMIT_MS });
        await again.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: 3 * RUN_LIMIT_MS });
        assert.equal(await again.locator("#history-note").textContent(), "The study finished: all 3 runs ran.");
        const ended = again.locator(`.study-entry[data-study-id="${studyId}"]`);
        assert.equal(await ended.locator('[data-field="progress"]').textContent(), "3 runs planned, 3 done, 1 cut off");
        assert.deepEqual(
          await ended.locator(".run-entry .entry-title").evaluateAll((titles) => titles.map((t) => t.firstChild.textContent)),
          ["Run 4", "Run 3", "Run 2", "Run 1"],
        );
        assert.equal(await ended.locator('.run-entry [data-field="status"]').evaluateAll((marks) => marks.filter((m) => m.textContent === "Cut off").length), 1);
      });
    }

    await check("no console error, uncaught exception or CSP violation occurred", () => {
      assert.deepEqual(browser.problems, []);
    });
  } catch (error) {
    if (!(error instanceof Stop)) {
      failed++;
      console.log(`FAIL unexpected error\n     ${error && error.stack}`);
    } else {
      console.log(`     stopped after "${error.message}"`);
    }
    if (browser && browser.problems.length) console.log(`     page problems:\n     ${browser.problems.join("\n     ")}`);
    if (service) console.log(`     service output:\n     ${[...service.stdout, ...service.stderr].slice(-40).join("\n     ")}`);
  } finally {
    if (browser) await browser.close();
    await closeBrowser();
    if (service) service.stop();
    if (failed === 0) await rm(work, { recursive: true, force: true }).catch(() => {});
    else console.log(`     kept ${work}`);
  }
}

await main();
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed || passed === 0 ? 1 : 0;
