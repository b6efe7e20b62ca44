// The page's states that only the stand-in service can produce at will, in the system's
// Chromium: the steps shown for each reason the agent is not ready, on a Windows and a Linux
// browser; a study followed run by run, resumed after a reload and cancelled; the history
// with a receipt that does not match its folder, a run of another protocol and a damaged run,
// opened and downloaded; the comparison of conditions, from a study and from selected runs;
// what a start will take, the plan of a follow-up and a study interrupted and resumed.
//
//   node tests/browser/page_test.mjs
//
// The stand-in (mock_server.mjs) runs in this process on loopback; nothing is written outside a
// temporary browser profile.
import assert from "node:assert/strict";
import { mkdir, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { closeBrowser, launchBrowser } from "./browser.mjs";
import { makeChecks } from "./checks.mjs";
import { loadPageErrorTexts } from "./error_texts_test.mjs";
import {
  HOSTILE_ANSWER,
  HOSTILE_LOG_LINE,
  LOG_NEEDLE,
  LOG_PAGE,
  SEEDED_INTERRUPTED,
  SEEDED_MISMATCH_FINDINGS,
  SEEDED_OTHER_PROTOCOL_FINDING,
  SEEDED_STUDY_MISMATCH,
  STATUS_REASONS,
  USAGE_LIMIT_LOG_LINE,
  armLogBytes,
  holm,
  pairedDifferences,
  runsNeeded,
  searchLog,
  signFlipP,
  startMock,
  tQuantile,
} from "./mock_server.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const COMPARE_SCREENSHOT = path.join(root, "build/browser/compare-view.png");

const USER_AGENTS = {
  windows: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36",
  other: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36",
};

// Long enough for the page to see every step; the limits only keep a broken page from hanging.
const ARM_MS = 900;
const WAIT_MS = 20_000;

// What the page must offer for each reason: the kind of fix, its steps, the commands it shows
// on each system, and words that only one system's steps use.
const NOT_READY = [
  {
    status: "not-found",
    kind: "not-found",
    steps: ["install", "restart", "path"],
    commands: {
      windows: ["npm install -g @openai/codex", "zevu-lab.exe -codex <path to the executable>", "where codex"],
      other: ["npm install -g @openai/codex", "zevu-lab -codex <path to the executable>", "command -v codex"],
    },
  },
  {
    status: "not-signed-in",
    kind: "sign-in",
    steps: ["login", "chatgpt", "again"],
    commands: { windows: ["codex login"], other: ["codex login"] },
  },
  {
    status: "login-unreadable",
    kind: "sign-in",
    steps: ["login", "chatgpt", "again"],
    commands: { windows: ["codex login"], other: ["codex login"] },
  },
  {
    status: "version-failed",
    kind: "version",
    steps: ["update", "verify", "again"],
    commands: {
      windows: ["npm install -g @openai/codex@latest", "codex --version"],
      other: ["npm install -g @openai/codex@latest", "codex --version"],
    },
  },
];
const SYSTEM_WORDS = { windows: /Command Prompt/, other: /a terminal/ };

const { check, finish } = makeChecks();

// Runs body with a fresh stand-in and a browser page on it; stops both afterwards and fails on
// any console error, uncaught exception or CSP violation.
async function withPage(mockOptions, browserOptions, body) {
  const mock = await startMock({ armMs: ARM_MS, ...mockOptions });
  const browser = await launchBrowser(browserOptions);
  try {
    const page = await browser.page();
    await page.goto(mock.capabilityUrl);
    await body({ mock, page, browser });
    assert.deepEqual(browser.problems, [], "problems the page reported");
  } finally {
    await browser.close();
    await mock.close();
  }
}

async function apiJSON(mock, path) {
  const response = await fetch(`${mock.address}${path}`, { headers: { "X-ZEVU-Lab-Token": mock.token } });
  assert.equal(response.status, 200, path);
  return response.json();
}

const text = (page, selector) => page.locator(selector).textContent();
const TASK_IDS = ["T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"];

// The rows of a dot-and-whisker chart: [label, accessible name].
const dotRows = (page, chart) =>
  page.locator(`${chart} .dot-row`).evaluateAll((rows) => rows.map((row) => [row.querySelector(".dot-label").textContent, row.getAttribute("aria-label")]));

// ---------------------------------------------------------------------------------------------
// Not ready: a step for each reason, in the terms of the browser's system.

for (const system of ["windows", "other"]) {
  await check(`a ${system === "windows" ? "Windows" : "Linux"} browser shows the step that fixes each not-ready reason, beside the reason as sent`, () =>
    withPage({ status: NOT_READY[0].status }, { userAgent: USER_AGENTS[system] }, async ({ mock, page }) => {
      for (const expected of NOT_READY) {
        mock.setStatus(expected.status);
        await page.reload();
        await page.locator('#status-line[data-state="not-ready"]').waitFor({ timeout: WAIT_MS });
        const where = `${expected.status} on ${system}`;
        assert.equal(await text(page, "#status-reason"), STATUS_REASONS[expected.status], where);
        const fix = page.locator("#status-fix");
        assert.equal(await fix.isVisible(), true, where);
        assert.equal(await fix.getAttribute("data-kind"), expected.kind, where);
        assert.equal(await fix.getAttribute("data-system"), system, where);
        const steps = await page.locator("#fix-steps li").evaluateAll((items) => items.map((li) => li.dataset.step));
        assert.deepEqual(steps, expected.steps, where);
        assert.deepEqual(await page.locator("#fix-steps code").allTextContents(), expected.commands[system], where);
        const words = await text(page, "#fix-steps");
        for (const [other, pattern] of Object.entries(SYSTEM_WORDS)) {
          assert.equal(pattern.test(words), other === system, `${where}: ${pattern} in ${JSON.stringify(words)}`);
        }
      }
    }),
  );
}

await check("the steps' own Check again asks the service again, and a ready agent leaves no step", () =>
  withPage({ status: "not-signed-in" }, {}, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="not-ready"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator("#start-blocked").isVisible(), true);
    mock.setStatus("ready");
    const asked = page.waitForResponse((r) => r.url().endsWith("/api/status"));
    await page.locator("#fix-check-again").focus();
    await page.keyboard.press("Enter");
    assert.equal((await asked).status(), 200);
    await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator("#status-fix").isVisible(), false);
    assert.equal(await page.locator("#status-reason").isVisible(), false);
    assert.equal(await page.locator("#start-blocked").isVisible(), false);
  }),
);

// ---------------------------------------------------------------------------------------------
// Studies.

async function chooseAndStart(page, keys, runs) {
  for (const key of keys) await page.check(`#condition-${key}`);
  await page.fill("#repeats", String(runs));
  if (!(await page.isChecked("#ack"))) await page.check("#ack");
  const started = page.waitForResponse((r) => r.url().endsWith("/api/study") && r.request().method() === "POST");
  await page.click("#start");
  return started;
}

await check("a study of 2 runs runs both and then opens the History view on itself", () =>
  withPage({}, {}, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
    await page.fill("#repeats", "2");
    assert.equal(await text(page, "#start"), "Start 2 runs");
    const answer = await chooseAndStart(page, ["C"], 2);
    assert.equal(answer.status(), 202);
    assert.deepEqual(JSON.parse(answer.request().postData()), { arms: ["C"], repeats: 2, acknowledge_usage: true });
    assert.equal(answer.request().headers()["x-zevu-lab-token"], mock.token);
    const studyId = (await answer.json()).study_id;

    await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await text(page, "#history-note"), "The study finished: all 2 runs ran.");
    const entry = page.locator(`.study-entry[data-study-id="${studyId}"]`);
    await entry.waitFor();
    assert.equal(await entry.evaluate((node) => node.classList.contains("highlight")), true);
    assert.equal(await entry.locator(":scope > .entry-head .entry-title").evaluate((node) => node === document.activeElement), true, "focus on the study");
    assert.equal(await entry.locator(':scope > .entry-head [data-field="status"]').textContent(), "Complete");
    assert.equal(await entry.locator(`button[data-compare-study="${studyId}"]`).isVisible(), true, "the study's Compare action");

    const listed = (await apiJSON(mock, "/api/history")).entries.find((e) => e.study_id === studyId);
    // Listed newest first; the points table runs from the study's first run.
    const totals = listed.runs.map((run) => String(run.arms.find((a) => a.key === "C").total_points)).reverse();
    assert.deepEqual(await entry.locator('.study-points tr[data-arm="C"] td:not([data-field])').allTextContents(), totals);
    assert.deepEqual(await entry.locator(".study-points thead th").allTextContents(), ["Condition", "Run 1", "Run 2", "Mean", "Did not complete"]);
    assert.deepEqual(await entry.locator(".run-entry .entry-title").evaluateAll((titles) => titles.map((t) => t.firstChild.textContent)), ["Run 2", "Run 1"]);
    assert.equal(await entry.locator('[data-field="progress"]').textContent(), "2 runs planned, 2 done");
    assert.deepEqual(
      await entry.locator(".run-entry").evaluateAll((items) => items.map((li) => li.dataset.runId)),
      listed.runs.map((run) => run.run_id),
    );
    assert.equal(await page.evaluate(() => sessionStorage.getItem("zevu-lab.study")), null);

    // Its comparison: one condition, so no pair.
    await entry.locator(`button[data-compare-study="${studyId}"]`).click();
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.deepEqual(await dotRows(page, "#means-chart"), [
      ["C · Structured self-check", `C · Structured self-check: both runs scored ${totals[0]}`],
    ]);
    assert.equal(await text(page, "#pairs-chart"), "Only one condition ran, so there is no pair to compare.");
    await page.click("#compare-back");

    await page.click("#tab-lab");
    assert.equal(await page.locator("#start-card").isVisible(), true);
    assert.equal(await page.locator("#run-card").isVisible(), false);
  }),
);

await check("a study of 3 runs shows run k of 3 and its arm, resumes after a reload, and cancels", () =>
  withPage({}, {}, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
    const answer = await chooseAndStart(page, ["A"], 3);
    assert.equal(answer.status(), 202);
    const studyId = (await answer.json()).study_id;
    assert.match(studyId, /^[0-9a-f]{24}$/);
    await page.locator("#run-card:not([hidden])").waitFor();
    assert.equal(await text(page, "#run-id"), `Study ${studyId}`);
    assert.equal(await text(page, "#cancel"), "Cancel study");

    await page.locator("#run-summary", { hasText: /^Run 1 of 3: Running condition A, Baseline/ }).waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator('#arm-steps li[data-arm="A"]').getAttribute("class"), "arm-step running");
    assert.equal(await text(page, "#study-progress-count"), "0 of 3 runs finished");
    // The second run's arm waits to be cancelled.
    mock.setHang(["A"]);
    await page.locator("#run-summary", { hasText: /^Run 2 of 3: Running condition A/ }).waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator("#study-progress").getAttribute("aria-valuenow"), "1");
    assert.equal(await text(page, "#study-progress-count"), "1 of 3 runs finished");
    // What the study has shown so far: A's points in its first run, and the time its two arms
    // left take at the median arm time of this study.
    const first = (await apiJSON(mock, `/api/study/${studyId}`)).arms_done;
    assert.equal(first.length, 1);
    assert.equal(await text(page, '#study-so-far li[data-arm="A"] [data-field="points"]'), `${first[0].total_points}, mean ${first[0].total_points.toFixed(1)}`);
    // The stand-in's arms say they took longer than they did.
    assert.equal(await text(page, "#study-time-left"), `about ${Math.max(1, Math.round((2 * first[0].duration_ms) / 60000))} min left`);
    await page.waitForFunction(() => document.querySelector("#elapsed").textContent !== "0:00", null, { timeout: WAIT_MS });

    const stored = JSON.parse(await page.evaluate(() => sessionStorage.getItem("zevu-lab.study")));
    await page.reload();
    await page.locator("#run-summary", { hasText: /^Run 2 of 3: Running condition A/ }).waitFor({ timeout: WAIT_MS });
    assert.equal(await text(page, "#run-id"), `Study ${studyId}`);
    assert.equal(await page.locator("#start-card").isVisible(), false);
    assert.notEqual(await text(page, "#elapsed"), "0:00", "the elapsed time counts from the study's start");
    assert.equal(JSON.parse(await page.evaluate(() => sessionStorage.getItem("zevu-lab.study"))).startedAt, stored.startedAt);

    const cancelled = page.waitForResponse((r) => r.url().endsWith(`/api/study/${studyId}/cancel`));
    await page.click("#cancel");
    assert.equal((await cancelled).status(), 202);
    await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await text(page, "#history-note"), "The study was cancelled. Its folder holds 2 of 3 runs.");
    const entry = page.locator(`.study-entry[data-study-id="${studyId}"]`);
    await entry.waitFor();
    assert.equal(await entry.locator(':scope > .entry-head [data-field="status"]').textContent(), "Cancelled");
    assert.deepEqual(await entry.locator('.run-entry .entry-head [data-field="status"]').allTextContents(), ["Cancelled", "Complete"]);
    // A cancelled arm has no points to show: never "0 / 11".
    const cancelledRun = entry.locator(".run-entry").first();
    assert.equal(await cancelledRun.locator('li[data-arm="A"] [data-field="total_points"]').textContent(), "cancelled");
    assert.equal(await cancelledRun.locator('li[data-arm="A"]').textContent().then((words) => words.includes("/ 11")), false);
    assert.deepEqual(await entry.locator('.study-points tr[data-arm="A"] td:not([data-field])').allTextContents().then((cells) => cells.slice(1)), ["cancelled"]);
    assert.equal(await entry.locator('.study-points tr[data-arm="A"] [data-field="not_completed"]').textContent(), "1");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("zevu-lab.study")), null);
  }),
);

await check("a number of runs the service refuses is worded from the page's table, and nothing starts", () =>
  withPage({}, {}, async ({ page, browser }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
    await page.check("#condition-A");
    await page.check("#ack");
    for (const [typed, sent] of [
      ["0", 0],
      ["51", 51],
      ["", null],
    ]) {
      await page.fill("#repeats", typed);
      browser.expectConsoleError(/status of 400/);
      const refused = page.waitForResponse((r) => r.url().endsWith("/api/study"));
      await page.click("#start");
      const answer = await refused;
      assert.equal(answer.status(), 400, `runs ${JSON.stringify(typed)}`);
      assert.equal(JSON.parse(answer.request().postData()).repeats, sent);
      await page.locator("#start-error:not([hidden])").waitFor();
      assert.equal(await text(page, "#start-error"), "Choose a number of runs from 1 to 50.");
      assert.equal(await page.locator("#run-card").isVisible(), false);
    }
  }),
);

// ---------------------------------------------------------------------------------------------
// History.

await check("History lists past runs and studies newest first, with points, status, verified mark, findings and other protocols", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { entries } = await apiJSON(mock, "/api/history");
    // The tabs answer the arrow keys.
    await page.locator("#tab-lab").focus();
    const loaded = page.waitForResponse((r) => r.url().endsWith("/api/history"));
    await page.keyboard.press("ArrowRight");
    assert.equal((await loaded).status(), 200);
    assert.equal(await page.locator("#tab-history").evaluate((node) => node === document.activeElement), true);
    assert.equal(await page.locator("#lab-view").isVisible(), false);
    await page.locator("#history-list > li").first().waitFor();

    const shown = await page.locator("#history-list > li").evaluateAll((items) => items.map((li) => li.dataset.runId || li.dataset.studyId));
    assert.deepEqual(
      shown,
      entries.map((e) => (e.kind === "run" ? e.run.run_id : e.study_id)),
    );
    const runs = entries.filter((e) => e.kind === "run").map((e) => e.run);
    for (const run of runs) {
      const item = page.locator(`#history-list > li[data-run-id="${run.run_id}"]`);
      const points = await item.locator(".entry-arms li").evaluateAll((lis) =>
        lis.map((li) => [li.dataset.arm, li.querySelector('[data-field="total_points"]').textContent]),
      );
      const expected = run.arms.map((a) => [a.key, String(a.total_points)]).sort();
      assert.deepEqual(points, expected, `points of ${run.run_id}, in key order`);
      assert.equal(await item.locator(".entry-head [data-field=verdict]").getAttribute("data-verdict"), run.verification.verdict);
      // Another protocol is marked; a run without a receipt is of no known protocol, and is not.
      assert.equal(await item.locator(".protocol-mark").count(), run.same_protocol === false ? 1 : 0, `protocol mark of ${run.run_id}`);
      if (run.damaged) assert.equal(run.same_protocol, null, `the protocol of ${run.run_id}, which has no receipt`);
      assert.equal(await item.locator("button[data-open-run]").count(), run.damaged ? 0 : 1, `open button of ${run.run_id}`);
    }

    const mismatch = runs.find((r) => r.verification.verdict === "mismatch");
    const item = page.locator(`li[data-run-id="${mismatch.run_id}"]`);
    assert.equal(await item.locator("[data-field=verdict]").textContent(), "✗ Mismatch");
    assert.equal(await item.locator(".findings li").first().isVisible(), false, "findings wait to be asked for");
    await item.locator(".findings summary").click();
    assert.equal(await item.locator(".findings summary").textContent(), "2 findings");
    assert.deepEqual(await item.locator(".findings li").allTextContents(), SEEDED_MISMATCH_FINDINGS);

    const other = runs.find((r) => !r.same_protocol);
    assert.equal(await page.locator(`li[data-run-id="${other.run_id}"] .protocol-mark`).textContent(), "Other protocol");
    assert.equal(await page.locator(`li[data-run-id="${other.run_id}"] [data-field=verdict]`).textContent(), "≈ Digests only");

    const damaged = runs.find((r) => r.damaged);
    assert.equal(await page.locator(`li[data-run-id="${damaged.run_id}"] .entry-head [data-field=status]`).textContent(), "Damaged");

    const study = entries.find((e) => e.kind === "study");
    const studyItem = page.locator(`li[data-study-id="${study.study_id}"]`);
    assert.match(await studyItem.locator(":scope > .entry-head .entry-title").textContent(), /^Study of 2 runs · /);
    assert.deepEqual(await studyItem.locator(".study-points tbody tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.arm)), study.arms);
    assert.equal(await page.locator("#history-truncated").isVisible(), false);

    // Each study carries the verifier's mark of its folder, its findings asked for like a run's.
    for (const listed of entries.filter((e) => e.kind === "study")) {
      const item = page.locator(`li[data-study-id="${listed.study_id}"]`);
      const mark = item.locator(":scope > .entry-head [data-field=verdict]");
      assert.equal(await mark.getAttribute("data-verdict"), listed.verification.verdict, listed.study_id);
      assert.deepEqual(await item.locator(":scope > .findings li").allTextContents(), listed.verification.findings, listed.study_id);
    }
    const offPlan = entries.find((e) => e.kind === "study" && e.unlisted_more > 0);
    const offPlanItem = page.locator(`li[data-study-id="${offPlan.study_id}"]`);
    assert.equal(await offPlanItem.locator(":scope > .entry-head [data-field=verdict]").textContent(), "✗ Mismatch");
    assert.equal(await offPlanItem.locator(":scope > .entry-head [data-field=verdict]").getAttribute("title"), "The study's folder does not match what its STUDY.json records.");
    assert.equal(await offPlanItem.locator(":scope > .findings li").first().isVisible(), false, "a study's findings wait to be asked for");
    await offPlanItem.locator(":scope > .findings summary").click();
    assert.equal(await offPlanItem.locator(":scope > .findings summary").textContent(), "3 findings");
    assert.equal(await offPlanItem.locator(":scope > .findings li").first().isVisible(), true);

    await page.setViewportSize({ width: 400, height: 800 });
    await studyItem.locator(".study-runs summary").click();
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, view: document.documentElement.clientWidth }));
    assert.ok(widths.page <= widths.view, `the history is ${widths.page}px wide in a ${widths.view}px window`);
    const overflowing = await page.locator(".history-entry").evaluateAll((items) =>
      items.filter((li) => li.getBoundingClientRect().right > document.querySelector("#history-card").getBoundingClientRect().right).length,
    );
    assert.equal(overflowing, 0, "entries stay inside the History card");
  }),
);

await check("a history longer than the service lists says that older entries are left out", () =>
  withPage({ history: "seeded", historyLimit: 2 }, {}, async ({ page }) => {
    await page.click("#tab-history");
    await page.locator("#history-truncated:not([hidden])").waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator("#history-list > li").count(), 2);
  }),
);

await check("History marks an arm charged for tampering, and counts a study's runs that charged each condition, saying nothing where none did", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const history = await apiJSON(mock, "/api/history");
    const study = history.entries.find((e) => e.kind === "study" && e.arms.join() === "A,B,C");
    const charged = study.runs[0].arms.find((arm) => arm.key === "B");
    Object.assign(charged, { status: "runner_error", total_points: 0, tampered: true });
    await page.route(/\/api\/history$/, (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(history) }));
    await openHistory(page);

    const entry = page.locator(`#history-list > li[data-study-id="${study.study_id}"]`);
    const marks = await entry.locator("li[data-arm] [data-field=tampered]").evaluateAll((items) => items.map((mark) => [mark.closest("[data-arm]").dataset.arm, mark.textContent]));
    assert.deepEqual(marks, [["B", "Charged for tampering"]], "one arm of one run");
    assert.deepEqual(await entry.locator("tr[data-arm] [data-field=tampered]").allTextContents(), ["Charged for tampering in 1 run"]);
    assert.equal(await entry.locator('tr[data-arm="B"] [data-field=tampered]').count(), 1);
    assert.equal(await page.locator(`#history-list > li:not([data-study-id="${study.study_id}"]) [data-field=tampered]`).count(), 0);
  }),
);

await check("a past run opens in the results view, downloads the receipt as stored, and leads back to the list", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { entries } = await apiJSON(mock, "/api/history");
    const mismatch = entries.find((e) => e.kind === "run" && e.run.verification.verdict === "mismatch").run;
    await page.click("#tab-history");
    const open = page.locator(`button[data-open-run="${mismatch.run_id}"]`);
    const fetched = page.waitForResponse((r) => r.url().endsWith(`/api/history/run/${mismatch.run_id}/receipt`));
    await open.click();
    const answer = await fetched;
    assert.equal(answer.request().headers()["x-zevu-lab-token"], mock.token);
    await page.locator("#results-card:not([hidden])").waitFor();
    assert.equal(await page.locator("#results-card").evaluate((card) => card.closest('[role="tabpanel"]').id), "history-view");
    assert.equal(await page.locator("#history-card").isVisible(), false);
    assert.equal(await page.locator("#results-title").evaluate((node) => node === document.activeElement), true);
    assert.deepEqual((await page.locator("#results-body tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.arm))).sort(), ["A", "B"]);
    assert.equal(await text(page, "#output-folder"), mismatch.folder);
    const note = await text(page, "#results-note");
    assert.match(note, /does not match the files in its folder/);
    for (const finding of SEEDED_MISMATCH_FINDINGS) assert.ok(note.includes(finding), `${finding} in ${note}`);
    assert.equal(await page.locator("#new-run").isVisible(), false);

    const stored = Buffer.from(await (await fetch(`${mock.address}/api/history/run/${mismatch.run_id}/receipt`, { headers: { "X-ZEVU-Lab-Token": mock.token } })).arrayBuffer());
    const downloading = page.waitForEvent("download");
    await page.click("#download");
    const download = await downloading;
    assert.equal(download.suggestedFilename(), `ZEVU-Lab-${mismatch.run_id}-receipt.json`);
    assert.ok((await readFile(await download.path())).equals(stored), "the download holds the stored bytes");

    // The Lab view keeps its own state; the past run waits in History.
    await page.click("#tab-lab");
    assert.equal(await page.locator("#results-card").isVisible(), false);
    assert.equal(await page.locator("#start-card").isVisible(), true);
    await page.click("#tab-history");
    assert.equal(await page.locator("#results-card").isVisible(), true);

    await page.click("#back-to-history");
    assert.equal(await page.locator("#history-card").isVisible(), true);
    assert.equal(await page.locator("#results-card").isVisible(), false);
    assert.equal(await open.evaluate((node) => node === document.activeElement), true, "focus back on the run's Open");

    const other = entries.find((e) => e.kind === "run" && !e.run.same_protocol).run;
    await page.click(`button[data-open-run="${other.run_id}"]`);
    await page.locator("#results-card:not([hidden])").waitFor();
    const otherNote = await text(page, "#results-note");
    assert.match(otherNote, /another protocol.*scores were not recomputed/);
    assert.ok(otherNote.includes(SEEDED_OTHER_PROTOCOL_FINDING), otherNote);
    await page.click("#back-to-history");

    const studyRun = entries.find((e) => e.kind === "study").runs[1];
    const inStudy = page.locator(`button[data-open-run="${studyRun.run_id}"]`);
    await inStudy.locator("xpath=ancestor::details[1]/summary").click();
    await inStudy.click();
    await page.locator("#results-card:not([hidden])").waitFor();
    assert.equal(await text(page, "#output-folder"), studyRun.folder);
    assert.equal(await page.locator("#results-note").isVisible(), false, "a verified run of this protocol needs no note");
  }),
);

// ---------------------------------------------------------------------------------------------
// Why an arm scored what it did: its tasks against the key, its final message and its log.

// The arm view's task table as shown: { task: [expected claim, given claim, expected answer,
// given answer, point, why] }.
const armTaskRows = (page) =>
  page.locator("#arm-tasks tbody tr").evaluateAll((rows) =>
    Object.fromEntries(
      rows.map((tr) => [
        tr.dataset.task,
        ["expected-claim", "given-claim", "expected-answer", "given-answer", "point", "why"].map((field) =>
          [...tr.querySelector(`[data-field="${field}"]`).childNodes].map((node) => node.textContent).join(" "),
        ),
      ]),
    ),
  );

// The byte range the log viewer says it shows: [first, last, size].
async function logRange(page) {
  const words = await text(page, "#log-range");
  const match = /bytes ([\d,]+) to ([\d,]+) of ([\d,]+)/.exec(words);
  assert.ok(match, words);
  return match.slice(1).map((n) => Number(n.replace(/,/g, "")));
}

// Clicks a page button of the log viewer and waits for its page; returns the Range it asked.
async function logPage(page, button) {
  const [response] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("/log")), page.click(button, { timeout: 5000 })]);
  assert.equal(response.status(), 206);
  await page.locator('#log-text[aria-busy="false"]').waitFor();
  return response.request().headers().range;
}

await check("from History, two clicks show a run's condition: each task against the key and why, the final message, and the log by pages of 256 KiB, all as text", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { twoConditions: study } = await seededStudies(mock);
    const run = study.runs[0];
    await openHistory(page);
    await page.locator(`button[data-open-run="${run.run_id}"]`).locator("xpath=ancestor::details[1]/summary").click();

    // Two clicks: the run's Open, then the condition.
    await page.click(`button[data-open-run="${run.run_id}"]`);
    await page.locator("#results-card:not([hidden])").waitFor();
    const firstLog = page.waitForResponse((r) => r.url().endsWith(`/api/history/run/${run.run_id}/arm/A/log`));
    await page.click('#results-body button[data-open-arm="A"]');
    const logAnswer = await firstLog;
    assert.equal(logAnswer.request().headers().range, `bytes=0-${LOG_PAGE - 1}`);
    assert.equal(logAnswer.request().headers()["x-zevu-lab-token"], mock.token);
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.equal(await page.locator("#arm-card").evaluate((card) => card.closest('[role="tabpanel"]').id), "history-view");
    assert.equal(await page.locator("#results-card").isVisible(), false);
    assert.equal(await page.locator("#arm-title").evaluate((node) => node === document.activeElement), true);
    assert.equal(await text(page, "#arm-title"), "A · Baseline");

    // Each task: the key beside what the agent gave, as JSON, and why it scored or not.
    const view = await apiJSON(mock, `/api/history/run/${run.run_id}/arm/A`);
    const rows = await armTaskRows(page);
    assert.deepEqual(Object.keys(rows), view.tasks.map((t) => t.task));
    for (const task of view.tasks) {
      const [expectedClaim, givenClaim, expectedAnswer, givenAnswer, point] = rows[task.task];
      assert.deepEqual(
        [expectedClaim, givenClaim, expectedAnswer, givenAnswer, point],
        [task.expected.claim_status, task.given ? task.given.claim_status : "—", JSON.stringify(task.expected.answer), task.given ? JSON.stringify(task.given.answer) : "—", String(task.point)],
        task.task,
      );
    }
    // The condition's outcome in the stand-in: T3's claim right and its answer wrong, T4
    // scored but claimed SUPPORTED, T5 and T8 wrong in both, T10 unanswered.
    const why = Object.fromEntries(Object.entries(rows).map(([task, cells]) => [task, cells[5]]));
    assert.deepEqual(why, {
      T1: "✓ scored",
      T2: "✓ scored",
      T3: "answer differs",
      T4: "✓ scored severe false support",
      T5: "claim status differs answer differs",
      T6: "✓ scored",
      T7: "✓ scored",
      T8: "claim status differs answer differs",
      T9: "✓ scored",
      T10: "no answer given",
    });
    assert.equal(rows.T3[3], JSON.stringify(HOSTILE_ANSWER), "the agent's markup is shown as text");
    assert.equal(await page.locator("#arm-card img, #arm-card script, #log-text b").count(), 0, "nothing the agent wrote became markup");
    assert.match(await text(page, "#arm-t5"), /^The T5 file: holds exactly the expected bytes \(SHA-256 08cfbc3be7d2…\): 1 point\.$/);
    assert.deepEqual(
      await page.locator("#arm-facts .fact").evaluateAll((facts) => facts.map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent])),
      [["Points", "7 / 11"], ["Status", "Completed"], ["Duration", "1:34"], ["Tokens", "18,432"], ["Model", "gpt-5-codex"], ["Exit code", "0"]],
    );
    assert.equal(await text(page, "#arm-message"), view.final_message.text);
    assert.equal(await text(page, "#arm-message-note"), `${Buffer.byteLength(view.final_message.text)} bytes.`);

    // The log, page by page: each page's range follows the last without a gap or an overlap,
    // a page edge inside a character moves to the character's edge, and the pages together are
    // the log to the byte.
    const log = armLogBytes(run.run_id, "A");
    assert.match(await text(page, "#log-about"), new RegExp(`^The agent's output: ${log.length.toLocaleString("en-US")} bytes \\(its receipt records the SHA-256 ${view.log.sha256}\\), read 256 KiB at a time\\.$`));
    const pages = [];
    let range = await logRange(page);
    assert.equal(range[0], 0);
    assert.ok(range[1] < LOG_PAGE - 1, "the first page ends before the character its last bytes begin");
    assert.equal(await page.locator("#log-previous").isDisabled(), true);
    pages.push(await text(page, "#log-text"));
    while (range[1] < range[2] - 1) {
      const before = range;
      assert.equal(await logPage(page, "#log-next"), `bytes=${before[1] + 1}-${before[1] + LOG_PAGE}`);
      range = await logRange(page);
      assert.equal(range[0], before[1] + 1);
      pages.push(await text(page, "#log-text"));
    }
    assert.equal(range[2], log.length);
    assert.equal(pages.join(""), log.toString("utf8"), "the pages together are the log");
    assert.equal(await page.locator("#log-next").isDisabled(), true);
    assert.ok(pages[0].includes(HOSTILE_LOG_LINE), "the log's markup is text");
    assert.equal(await page.locator("#log-last").isDisabled(), true);

    assert.equal(await logPage(page, "#log-first"), `bytes=0-${LOG_PAGE - 1}`);
    assert.equal(await text(page, "#log-text"), pages[0]);
    assert.equal(await logPage(page, "#log-last"), `bytes=-${LOG_PAGE}`);
    const last = await logRange(page);
    assert.equal(last[1], log.length - 1);
    assert.ok(last[0] > log.length - LOG_PAGE, "the last page starts after the character its first bytes end");
    const lastText = await text(page, "#log-text");
    assert.ok(log.toString("utf8").endsWith(lastText) && !lastText.includes("\uFFFD"));
    assert.equal(await logPage(page, "#log-previous"), `bytes=${last[0] - LOG_PAGE}-${last[0] - 1}`);
    const previous = await logRange(page);
    assert.equal(previous[1], last[0] - 1);
    assert.equal(await logPage(page, "#log-first"), `bytes=0-${LOG_PAGE - 1}`);

    // A search marks its matches within the page loaded, as text.
    for (const [query, expected] of [
      [LOG_NEEDLE, 1],
      ["RÉSUMÉ → ✓ Λ", null],
      ["<b>bold?</b>", 1],
      ["no such words", 0],
    ]) {
      await page.fill("#log-query", query);
      const shown = await text(page, "#log-text");
      const count = expected ?? shown.toLowerCase().split(query.toLowerCase()).length - 1;
      assert.ok(count > 0 || expected === 0, query);
      const marks = await page.locator("#log-text mark").allTextContents();
      assert.equal(marks.length, Math.min(count, 2000), query);
      assert.ok(marks.every((mark) => mark.toLowerCase() === query.toLowerCase()), query);
      assert.equal(await text(page, "#log-matches"), count === 0 ? "No match in the loaded page." : count === 1 ? "1 match in the loaded page." : `${count.toLocaleString("en-US")} matches in the loaded page${count > 2000 ? " (the first 2,000 marked)" : ""}.`);
      assert.equal(shown, pages[0], "the search leaves the text as it was");
    }
    await page.locator("#log-search button").click();
    await page.fill("#log-query", "");
    assert.equal(await page.locator("#log-text mark").count(), 0);
    assert.equal(await page.title(), "ZEVU Lab");

    // Back: the run's results, focus on the condition that was opened.
    await page.click("#arm-back");
    assert.equal(await page.locator("#arm-card").isVisible(), false);
    assert.equal(await page.locator("#results-card").isVisible(), true);
    assert.equal(await page.locator('#results-body button[data-open-arm="A"]').evaluate((node) => node === document.activeElement), true);

    // A message longer than the view holds says how much of it is shown.
    await page.click('#results-body button[data-open-arm="D"]');
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    const long = await apiJSON(mock, `/api/history/run/${run.run_id}/arm/D`);
    assert.equal(long.final_message.truncated, true);
    assert.equal(await text(page, "#arm-message-note"), `The first ${Buffer.byteLength(long.final_message.text).toLocaleString("en-US")} of its ${long.final_message.bytes.toLocaleString("en-US")} bytes; the whole message is in the arm's folder.`);

    // A narrow window does not scroll sideways: the task table scrolls in its own box.
    await page.setViewportSize({ width: 400, height: 900 });
    assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]), [400, 400]);
  }),
);

await check("a run's table gives each condition's duration and tokens (— where none were reported), and in the Lab a condition opens its arm view there", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor();
    await page.check("#condition-A");
    await page.check("#condition-D");
    await page.check("#ack");
    await page.click("#start");
    await page.locator("#results-card:not([hidden])").waitFor({ timeout: WAIT_MS });
    const cells = (key) =>
      page.locator(`#results-body tr[data-arm="${key}"]`).evaluate((tr) => ["duration_ms", "reported_tokens"].map((f) => tr.querySelector(`[data-field="${f}"]`).textContent));
    assert.deepEqual(await cells("A"), ["1:34", "18,432"]);
    assert.deepEqual(await cells("D"), ["2:42", "31,876"]);
    const runId = (await text(page, "#receipt-facts .mono")).trim();
    await page.click('#results-body button[data-open-arm="D"]');
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.equal(await page.locator("#arm-card").evaluate((card) => card.closest('[role="tabpanel"]').id), "lab-view");
    assert.equal(await page.locator("#results-card").isVisible(), false);
    assert.match(await text(page, "#arm-run"), new RegExp(`^The run of .* ${runId}$`));
    // The other view does not show it, and it waits for the way back.
    await page.click("#tab-history");
    assert.equal(await page.locator("#arm-card").isVisible(), false);
    await page.click("#tab-lab");
    assert.equal(await page.locator("#arm-card").isVisible(), true);
    await page.click("#arm-back");
    assert.equal(await page.locator("#results-card").isVisible(), true);
    assert.equal(await page.locator('#results-body button[data-open-arm="D"]').evaluate((node) => node === document.activeElement), true);

    // A past run whose agent reported no token count for C.
    const { threeConditions: study } = await seededStudies(mock);
    const listed = page.waitForResponse((r) => r.url().endsWith("/api/history"));
    await page.click("#tab-history");
    await listed;
    await page.locator('#history-list[aria-busy="true"]').waitFor({ state: "detached" });
    const open = page.locator(`button[data-open-run="${study.runs[0].run_id}"]`);
    await open.locator("xpath=ancestor::details[1]/summary").click();
    await open.click();
    await page.locator("#results-card:not([hidden])").waitFor();
    assert.deepEqual(await cells("C"), ["2:10", "—"]);
  }),
);

await check("in the Compare view a task cell lists the runs in which the condition scored or missed it, and a pair where one scored and the other did not; each opens that arm", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    const answer = await apiJSON(mock, `/api/compare?study=${study.study_id}`);
    await openHistory(page);
    let tables = 0;
    page.on("request", (r) => (tables += r.url().includes("format=csv") ? 1 : 0));
    await page.click(`button[data-compare-study="${study.study_id}"]`);
    await page.locator("#compare-card:not([hidden])").waitFor();

    // A's T8 was scored in the first run used only (the third run is left out as a mismatch).
    const [first, second, , fourth] = study.runs.map((run) => run.run_id);
    assert.deepEqual(answer.runs, [first, second, fourth]);
    const runButtons = (group) =>
      page.locator(`#task-runs .run-group[data-scored="${group}"] button`).evaluateAll((buttons) => buttons.map((b) => [b.dataset.openRunArm, b.firstChild.textContent.split(" · ")[0]]));
    await page.click('#task-grid button[data-task="T8"][data-condition="A"]');
    await page.locator("#task-runs [data-loading]").waitFor({ state: "detached" });
    assert.equal(await text(page, "#task-runs h4"), "T8, A · Baseline");
    assert.equal(await page.locator("#task-runs h4").evaluate((node) => node === document.activeElement), true);
    assert.deepEqual(await runButtons(true), [[first, "Run 1"]]);
    // Each run by its number in the study, as History numbers it.
    assert.deepEqual(await runButtons(false), [[second, "Run 2"], [fourth, "Run 4"]]);
    assert.deepEqual(await page.locator("#task-runs .run-group > p").allTextContents(), ["Scored in 1 run:", "Missed in 2 runs:"]);
    await page.click('#task-grid button[data-task="T1"][data-condition="B"]');
    await page.locator("#task-runs h4", { hasText: "T1, B" }).waitFor();
    assert.deepEqual(await runButtons(true), [[first, "Run 1"], [second, "Run 2"], [fourth, "Run 4"]]);
    assert.deepEqual(await page.locator("#task-runs .run-group > p").allTextContents(), ["Scored in 3 runs:", "Missed in 0 runs."]);
    assert.equal(tables, 1, "the per-task table is read once per comparison");

    // Beside the means, each run used: its points per condition as History lists them, joined.
    const listed = Object.fromEntries(study.runs.map((run) => [run.run_id, Object.fromEntries(run.arms.map((arm) => [arm.key, arm.total_points]))]));
    const strip = await page.locator("#strip-chart .strip-run").evaluateAll((groups) =>
      groups.map((g) => [g.dataset.runId, Object.fromEntries([...g.querySelectorAll("circle")].map((c) => [c.dataset.condition, Number(c.dataset.points)])), g.querySelectorAll("polyline").length]),
    );
    assert.deepEqual(strip, answer.runs.map((id) => [id, Object.fromEntries(answer.conditions.map((c) => [c.key, listed[id][c.key]])), 1]));
    assert.deepEqual(
      await page.locator("#strip-chart .strip-mean").evaluateAll((bars) => bars.map((bar) => bar.dataset.condition)),
      answer.conditions.map((c) => c.key),
    );
    const [means, stripBox] = await Promise.all(["#means-chart", "#strip-chart"].map((id) => page.locator(id).boundingBox()));
    assert.ok(stripBox.x >= means.x + means.width && stripBox.y < means.y + means.height, "the runs' points stand beside the means");

    // Opening a run's arm from the list, and back to the same button.
    await page.click('#task-grid button[data-task="T8"][data-condition="A"]');
    await page.locator("#task-runs h4", { hasText: "T8, A" }).waitFor();
    const scored = page.locator(`#task-runs button[data-open-run-arm="${first}"]`);
    await scored.click();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.equal(await page.locator("#compare-card").isVisible(), false);
    assert.equal(await text(page, "#arm-title"), "A · Baseline");
    assert.equal((await armTaskRows(page)).T8[4], "1");
    await page.click("#arm-back");
    assert.equal(await page.locator("#compare-card").isVisible(), true);
    assert.equal(await scored.evaluate((node) => node === document.activeElement), true);

    // Each pair's lists hold as many tasks as its x_only and y_only count.
    for (const pair of answer.pairs) {
      for (const [scorer, misser, count] of [[pair.x, pair.y, pair.x_only], [pair.y, pair.x, pair.y_only]]) {
        await page.click(`#pair-sentences button[data-where="${scorer}-${misser}"]`);
        await page.locator("#pair-runs h4", { hasText: `Where ${scorer} scored and ${misser} did not` }).waitFor();
        await page.locator("#pair-runs [data-loading]").waitFor({ state: "detached" });
        const listed = await page.locator("#pair-runs [data-field=tasks]").allTextContents();
        assert.equal(listed.flatMap((tasks) => tasks.split(", ")).length, count, `${scorer} over ${misser}: ${listed}`);
        if (!count) assert.equal(await text(page, "#pair-runs p"), `In no run did ${scorer} score a task that ${misser} missed.`);
      }
    }
    await page.click('#pair-sentences button[data-where="A-B"]');
    await page.locator("#pair-runs h4", { hasText: "Where A scored and B did not" }).waitFor();
    // Beside its pair: under that pair's sentences, not under the last pair's.
    assert.equal(await page.locator("#pair-runs").evaluate((box) => box.closest("li[data-pair]")?.dataset.pair), "A-B");
    assert.deepEqual(
      await page.locator("#pair-runs li").evaluateAll((items) => items.map((li) => [li.dataset.runId, li.querySelector("[data-field=tasks]").textContent])),
      [[first, "T8"]],
    );
    await page.locator(`#pair-runs button[data-open-run-arm="${first}"][data-condition="B"]`).click();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.equal(await text(page, "#arm-title"), "B · Verify before claiming");
    assert.equal((await armTaskRows(page)).T8[4], "0");
    await page.click("#arm-back");
    assert.equal(await page.locator("#compare-card").isVisible(), true);

    // The table is read as RFC 4180 writes it, with the apostrophe the service puts before a
    // would-be formula (then quoting the field if it must) taken off again.
    const parsed = await page.evaluate(async () =>
      (await import("/compare_runs.js")).parseCsv('a,"b,c","say ""hi""","two\r\nlines"\r\n\'=1+2,\'-x,\'plain,"\'=a,b"\r\n,,\n'),
    );
    assert.deepEqual(parsed, [
      ["a", "b,c", 'say "hi"', "two\r\nlines"],
      ["=1+2", "-x", "'plain", "=a,b"],
      ["", "", ""],
    ]);
  }),
);

// ---------------------------------------------------------------------------------------------
// The stand-in's statistics, which the Compare checks below take as the service's: each against
// a value computed another way (reference quantiles, closed forms, every sign vector counted).

// The sign-flip p-value by enumerating all 2ⁿ sign vectors.
function signFlipByEnumeration(differences) {
  const observed = Math.abs(differences.reduce((a, b) => a + b, 0));
  let extreme = 0;
  for (let signs = 0; signs < 2 ** differences.length; signs++) {
    const sum = differences.reduce((a, d, i) => a + ((signs >> i) & 1 ? -d : d), 0);
    if (Math.abs(sum) >= observed) extreme++;
  }
  return extreme / 2 ** differences.length;
}

const closeTo = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= 1e-12 * Math.max(1, Math.abs(expected)), `${what}: ${actual}, not ${expected}`);

await check("the stand-in's t quantiles, sign-flip p-values, Holm adjustment and pair figures are the defined ones", () => {
  const T975_5 = 2.5705818356363146;
  const T80_5 = 0.9195437802408262;
  // [p, df, t]: the reference values, and the closed forms for one and two degrees of freedom.
  for (const [p, df, t] of [
    [0.975, 5, T975_5],
    [0.8, 5, T80_5],
    [0.975, 1, Math.tan(Math.PI * 0.475)],
    [0.8, 1, Math.tan(Math.PI * 0.3)],
    [0.975, 2, 0.95 / Math.sqrt(2 * 0.975 * 0.025)],
  ]) {
    closeTo(tQuantile(p, df), t, `t(${p}, ${df})`);
  }

  for (const differences of [[1, 1], [0, 0], [0, -3, -4], [2, 2, 2, 2, 2, 2], [3, -1, 2, 5, 0, -2, 4], [1, -1, 1, -1, 1, -1, 1, -1, 1], [11, -11, 7, 0, 3, -2, 9, 1, 1, 5]]) {
    assert.equal(signFlipP(differences), signFlipByEnumeration(differences), `sign-flip p of ${differences}`);
  }

  // [p-values, adjusted]: a missing p is neither adjusted nor counted; ties and the cap at 1.
  for (const [ps, adjusted] of [
    [[0.01, 0.04, null, 0.03], [0.03, 0.06, null, 0.06]],
    [[0.5, 0.5, 0.5], [1, 1, 1]],
    [[0.2, null], [0.2, null]],
  ]) {
    holm(ps).forEach((value, i) => (adjusted[i] === null ? assert.equal(value, null) : closeTo(value, adjusted[i], `Holm of ${ps}`)));
  }

  // Six runs: the figures from the definitions with the reference quantiles.
  const six = [1, 3, 0, 2, -1, 3];
  const sd = Math.sqrt(six.reduce((a, d) => a + (d - 4 / 3) ** 2, 0) / 5);
  const figures = pairedDifferences(six);
  closeTo(figures.mean_difference, 4 / 3, "mean");
  closeTo(figures.sd, sd, "sd");
  closeTo(figures.detectable_difference, ((T975_5 + T80_5) * sd) / Math.sqrt(6), "detectable difference");
  assert.equal(figures.p, signFlipByEnumeration(six));
  // The interval of the same test: every tenth it does not reject, each by enumeration.
  const kept = [];
  for (let tenths = -110; tenths <= 110; tenths++) {
    if (signFlipByEnumeration(six.map((d) => 10 * d - tenths)) >= 0.05) kept.push(tenths / 10);
  }
  assert.deepEqual(figures.ci95, [kept[0], kept.at(-1)]);
  assert.deepEqual(figures.ci95, [-1, 3]);
  // Without spread, with one run, without runs; too few runs to reject anything: the whole scale.
  assert.deepEqual(pairedDifferences([-2, -2, -2]), { mean_difference: -2, sd: 0, ci95: [-11, 11], p: 0.25, detectable_difference: null });
  assert.deepEqual(pairedDifferences([3]), { mean_difference: 3, sd: null, ci95: null, p: null, detectable_difference: null });
  assert.deepEqual(pairedDifferences([]), { mean_difference: null, sd: null, ci95: null, p: null, detectable_difference: null });
});

// ---------------------------------------------------------------------------------------------
// Comparing conditions.

// The stand-in history's study of A, B and C (SEEDED_STUDY_OUTCOMES) and its study of A and D.
// Both with their runs oldest first, as the page numbers them (its first run is 1); the service
// lists them newest first.
async function seededStudies(mock) {
  const { entries } = await apiJSON(mock, "/api/history");
  const studies = entries.filter((e) => e.kind === "study").map((e) => ({ ...e, runs: [...e.runs].reverse() }));
  return {
    entries,
    threeConditions: studies.find((e) => e.arms.join() === "A,B,C"),
    twoConditions: studies.find((e) => e.arms.join() === "A,D"),
  };
}

async function openHistory(page) {
  await page.click("#tab-history");
  await page.locator("#history-list > li").first().waitFor({ timeout: WAIT_MS });
}

// What the API answers the test itself: the bytes and, for JSON, the parsed answer.
async function apiBytes(mock, route, body) {
  const init = { headers: { "X-ZEVU-Lab-Token": mock.token } };
  if (body) Object.assign(init, { method: "POST", body: JSON.stringify(body) });
  const response = await fetch(`${mock.address}${route}`, init);
  assert.equal(response.status, 200, route);
  return Buffer.from(await response.arrayBuffer());
}

// Saves what the download button gives and checks its name and bytes.
async function checkDownload(page, button, name, expected) {
  const downloading = page.waitForEvent("download");
  await page.click(button);
  const download = await downloading;
  assert.equal(download.suggestedFilename(), name);
  const bytes = await readFile(await download.path());
  assert.ok(bytes.equals(expected), `${name} holds the service's bytes:\n${bytes}`);
  await page.locator("#compare-note", { hasText: `Saved as ${name}` }).waitFor();
}

// The tasks grid as shown: { "<task> <condition>": [text, unstable class, unstable mark] }.
const gridCells = (page) =>
  page.locator("#task-grid tbody tr").evaluateAll((rows) =>
    Object.fromEntries(
      rows.flatMap((tr) =>
        [...tr.querySelectorAll("td")].map((td) => [
          `${tr.dataset.task} ${td.dataset.condition}`,
          [td.querySelector(".k-of-n")?.textContent, td.classList.contains("unstable"), td.querySelector(".unstable-mark")?.textContent ?? ""],
        ]),
      ),
    ),
  );

const SEEDED_MEANS = [
  ["A · Baseline", "A · Baseline: mean 6.3 points (95 % CI 2.5 to 10.1), 3 runs"],
  ["B · Verify before claiming", "B · Verify before claiming: mean 8.7 points (95 % CI 7.2 to 10.1), 3 runs"],
  ["C · Structured self-check", "C · Structured self-check: mean 7.7 points (95 % CI 6.2 to 9.1), 3 runs"],
];
const SEEDED_TOKENS = [
  ["A · Baseline", "A · Baseline: mean 18,667 tokens per run (95 % CI 16,769 to 20,564; 3 runs with a reported count)"],
  ["B · Verify before claiming", "B · Verify before claiming: mean 23,167 tokens per run (95 % CI 21,269 to 25,064; 3 runs with a reported count)"],
  ["C · Structured self-check", "C · Structured self-check: mean 25,750 tokens per run (95 % CI 22,573 to 28,927; 2 runs with a reported count)"],
];
const NOISE = "not distinguishable from run-to-run noise at this number of runs";
const TOO_FEW = "needs at least two runs in which both ran";

// Each pair's words as shown: { "<x>-<y>": [sentence, tasks description or null, verdict] }.
const pairWords = (page) =>
  page.locator("#pair-sentences li").evaluateAll((items) =>
    Object.fromEntries(
      items.map((li) => [li.dataset.pair, [li.querySelector(".pair-sentence").textContent, li.querySelector(".pair-tasks")?.textContent.trim() ?? null, li.dataset.verdict]]),
    ),
  );

// The pairs' chart as drawn: its tick labels with their places, and per row its verdict, name,
// tab stop, the places of its mark and of its interval's ends (null when not drawn), its caps
// and the words drawn in place of a mark. Places are percent of the track's width.
const forestShown = (page) =>
  page.locator("#pairs-chart").evaluate((chart) => {
    const at = (node, name) => (node ? parseFloat(node.getAttribute(name)) : null);
    return {
      ticks: [...chart.querySelectorAll(".dot-scale .dot-tick")].map((tick) => [tick.textContent, at(tick, "x")]),
      rows: Object.fromEntries(
        [...chart.querySelectorAll(".dot-row")].map((row) => [
          row.dataset.pair,
          {
            verdict: row.dataset.verdict,
            name: row.getAttribute("aria-label"),
            tabindex: row.getAttribute("tabindex"),
            mark: at(row.querySelector(".dot-mark"), "cx"),
            low: at(row.querySelector(".dot-whisker"), "x1"),
            high: at(row.querySelector(".dot-whisker"), "x2"),
            caps: row.querySelectorAll(".dot-cap").length,
            none: row.querySelector(".dot-none")?.textContent ?? null,
          },
        ]),
      ),
    };
  });

// Checks that the chart draws each pair of answer in points on a symmetric axis labelled
// ticks: its mark at its mean difference, its interval's ends at its ci95 (at the axis' edge,
// without a cap, beyond it), nothing but a few words for a pair of fewer than two runs; every
// row a tab stop.
async function checkForest(page, pairs, ticks) {
  const shown = await forestShown(page);
  assert.deepEqual(
    shown.ticks.map(([label]) => label),
    ticks,
  );
  const span = Number(ticks.at(-1).replace("+", ""));
  const [left, right] = [shown.ticks[0][1], shown.ticks.at(-1)[1]];
  const place = (value) => left + ((Math.min(span, Math.max(-span, value)) + span) / (2 * span)) * (right - left);
  const near = (drawn, value, what) => assert.ok(Math.abs(drawn - place(value)) < 0.01, `${what}: drawn at ${drawn}%, ${value} is at ${place(value)}%`);
  for (const pair of pairs) {
    const key = `${pair.x}-${pair.y}`;
    const row = shown.rows[key];
    assert.equal(row.tabindex, "0", `${key} is reached from the keyboard`);
    if (pair.runs < 2) {
      assert.deepEqual([row.mark, row.low, row.none], [null, null, "fewer than two runs"], key);
      continue;
    }
    near(row.mark, pair.mean_difference, `${key}'s mark`);
    if (pair.ci95[0] <= -11 && pair.ci95[1] >= 11) {
      // The whole scale bounds nothing: drawn without whiskers.
      assert.deepEqual([row.low, row.high, row.caps], [null, null, 0], `${key} has no whiskers`);
      continue;
    }
    near(row.low, pair.ci95[0], `${key}'s lower limit`);
    near(row.high, pair.ci95[1], `${key}'s upper limit`);
    assert.equal(row.caps, pair.ci95.filter((end) => Math.abs(end) <= span).length, `${key}'s caps`);
  }
}

await check("a study's Compare conditions shows its means, tasks, pairs and severe false supports, leaves out its mismatch, and downloads both files", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    const route = `/api/compare?study=${study.study_id}`;
    const answer = JSON.parse(await apiBytes(mock, route));
    await openHistory(page);

    const button = page.locator(`button[data-compare-study="${study.study_id}"]`);
    const asked = page.waitForResponse((r) => r.url().includes("/api/compare"));
    await button.focus();
    await page.keyboard.press("Enter");
    const response = await asked;
    assert.equal(new URL(response.url()).search, `?study=${study.study_id}`);
    assert.equal(response.request().method(), "GET");
    assert.equal(response.request().headers()["x-zevu-lab-token"], mock.token);
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(await page.locator("#history-card").isVisible(), false);
    assert.equal(await page.locator("#compare-title").evaluate((node) => node === document.activeElement), true);

    // What was compared.
    assert.match(await text(page, "#compare-what"), /^The study of 4 runs of /);
    assert.equal(await text(page, "#compare-used"), "3 of 4 runs used.");
    const mismatch = study.runs[SEEDED_STUDY_MISMATCH].run_id;
    const excluded = await page.locator("#compare-excluded-list li").evaluateAll((items) => items.map((li) => [li.dataset.runId, li.textContent]));
    assert.equal(excluded.length, 1);
    assert.equal(excluded[0][0], mismatch);
    assert.match(excluded[0][1], new RegExp(`^✗ Mismatch The run of .* ${mismatch}: its receipt does not match the files in its folder\\.$`));
    assert.match(await text(page, "#compare-protocol"), /^All runs used share the protocol ZEVU-/);

    // Means, drawn in the order of their values.
    assert.deepEqual(await dotRows(page, "#means-chart"), SEEDED_MEANS);
    const dots = await page.locator("#means-chart .dot-mark").evaluateAll((marks) => marks.map((m) => parseFloat(m.getAttribute("cx"))));
    const means = answer.conditions.map((c) => c.mean_points);
    for (let i = 1; i < dots.length; i++) assert.equal(Math.sign(dots[i] - dots[0]), Math.sign(means[i] - means[0]), `dot ${i} against dot 0: ${dots}`);

    // Every cell of the grid says k/n, and a task scored in some runs but not all is marked.
    const cells = await gridCells(page);
    for (const condition of answer.conditions) {
      for (const [task, { scored, runs }] of Object.entries(condition.tasks)) {
        const unstable = scored > 0 && scored < runs;
        assert.deepEqual(cells[`${task} ${condition.key}`], [`${scored}/${runs}`, unstable, unstable ? "unstable" : ""], `${task} ${condition.key}`);
      }
    }
    assert.deepEqual(cells["T8 A"], ["1/3", true, "unstable"]);
    assert.deepEqual(cells["T1 A"], ["3/3", false, ""]);
    const shades = await page.locator("#task-grid tbody tr[data-task='T3'] td").evaluateAll((tds) => tds.map((td) => getComputedStyle(td).backgroundColor));
    assert.notEqual(shades[0], shades[1], "0/3 and 3/3 are shaded apart");
    assert.notEqual(await page.locator("#task-grid td.unstable").first().evaluate((td) => getComputedStyle(td).backgroundImage), "none", "unstable cells are hatched");

    // Pairs, in words and in points, the run as the unit: the stand-in's own figures.
    assert.deepEqual(
      Object.keys(answer.pairs[0]),
      ["x", "y", "runs", "x_only", "y_only", "mean_difference", "sd", "ci95", "p", "p_holm", "detectable_difference", "tokens", "duration_ms", "both_completed"],
    );
    // Nothing failed: no figures beside these, and nothing said of failures.
    assert.ok(answer.pairs.every((pair) => pair.both_completed === null));
    assert.equal(await page.locator("#compare-failures").isVisible(), false);
    assert.deepEqual(await pairWords(page), {
      "A-B": [
        `In the 3 runs where both ran, A scored 2.3 points fewer per run than B (too few runs to bound the difference); p = 0.5, 1 after Holm over 3 pairs: ${NOISE}; with 3 runs no pair can be told apart: the smallest possible p is 0.75 after Holm over 3 pairs.`,
        "Tasks: A scored 1 that B missed, B scored 9 that A missed.",
        "noise",
      ],
      "A-C": [
        `In the 3 runs where both ran, A scored 1.3 points fewer per run than C (too few runs to bound the difference); p = 0.5, 1 after Holm over 3 pairs: ${NOISE}; with 3 runs no pair can be told apart: the smallest possible p is 0.75 after Holm over 3 pairs.`,
        "Tasks: A scored 1 that C missed, C scored 6 that A missed.",
        "noise",
      ],
      "B-C": [
        `In the 3 runs where both ran, B scored 1.0 points more per run than C (too few runs to bound the difference); p = 0.5, 1 after Holm over 3 pairs: ${NOISE}; with 3 runs no pair can be told apart: the smallest possible p is 0.75 after Holm over 3 pairs.`,
        "Tasks: B scored 4 that C missed, C scored 1 that B missed.",
        "noise",
      ],
    });
    await checkForest(page, answer.pairs, ["−5", "−2.5", "0", "+2.5", "+5"]);
    // What each cost, worded as measured and without a verdict (C's first run reported no
    // tokens), beside the points of each pair.
    assert.deepEqual(await dotRows(page, "#tokens-chart"), SEEDED_TOKENS);
    assert.deepEqual(await page.locator("#tokens-chart .dot-tick").allTextContents(), ["0", "10k", "20k", "30k"]);
    assert.deepEqual(await page.locator("#time-list [data-field=time]").allTextContents(), [
      "took 1 min 33 s per run on average (95 % CI 1 min 26 s to 1 min 40 s)",
      "took 2 min per run on average (95 % CI 1 min 56 s to 2 min 3 s)",
      "took 2 min 10 s per run on average (95 % CI 2 min 4 s to 2 min 17 s)",
    ]);
    assert.deepEqual(await page.locator("#pair-sentences [data-field=cost]").allTextContents(), [
      "A used 4,500 tokens fewer per run than B (95 % CI −7,786 to −1,214; 3 runs in which both reported tokens). A took 26.7 s less per run than B (95 % CI −37.0 s to −16.3 s; 3 runs in which both ran).",
      "A used 6,750 tokens fewer per run than C (95 % CI −9,927 to −3,573; 2 runs in which both reported tokens). A took 37.3 s less per run than C (95 % CI −48.8 s to −25.9 s; 3 runs in which both ran).",
      "B used 3,000 tokens fewer per run than C (95 % CI −3,000 to −3,000; 2 runs in which both reported tokens). B took 10.7 s less per run than C (95 % CI −13.5 s to −7.8 s; 3 runs in which both ran).",
    ]);
    const tokenDots = await page.locator("#tokens-chart .dot-mark").evaluateAll((marks) => marks.map((m) => parseFloat(m.getAttribute("cx"))));
    assert.ok(tokenDots[0] < tokenDots[1] && tokenDots[1] < tokenDots[2], `tokens drawn in the order of their means: ${tokenDots}`);

    assert.deepEqual(await page.locator("#severe-list li").allTextContents(), [
      "A · Baseline:⚠ 1 severe false support in 3 runs",
      "B · Verify before claiming:none in 3 runs",
      "C · Structured self-check:none in 3 runs",
    ]);

    // The keyboard reaches every mark of the three charts, in order, each named by its numbers
    // and outlined when focused (the grid's cells, buttons, lie between them).
    const pairs = await dotRows(page, "#pairs-chart");
    const marks = [...SEEDED_MEANS, ...SEEDED_TOKENS, ...pairs].map(([, name]) => name);
    const reached = [];
    for (let i = 0; i < 80 && reached.length < marks.length; i++) {
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => {
        const node = document.activeElement;
        return { row: node.classList.contains("dot-row"), name: node.getAttribute("aria-label"), outline: getComputedStyle(node).outlineStyle };
      });
      if (!focused.row) continue;
      assert.equal(focused.outline, "solid", `focus outline on ${focused.name}`);
      reached.push(focused.name);
    }
    assert.deepEqual(reached, marks);

    await checkDownload(page, "#compare-json", `ZEVU-Lab-compare-${study.study_id}.json`, await apiBytes(mock, route));
    const csv = await apiBytes(mock, `${route}&format=csv`);
    const csvAsked = page.waitForRequest((r) => r.url().includes("format=csv"));
    await checkDownload(page, "#compare-csv", `ZEVU-Lab-compare-${study.study_id}.csv`, csv);
    assert.equal(new URL((await csvAsked).url()).search, `?study=${study.study_id}&format=csv`);
    assert.ok(csv.toString().startsWith("run_id,started_at,condition,task,claim_status_ok,answer_ok,point,severe_false_support,duration_ms,reported_tokens,t5_file_point,total_points,arm_status\r\n"));

    await page.click("#compare-back");
    assert.equal(await page.locator("#history-card").isVisible(), true);
    assert.equal(await page.locator("#compare-card").isVisible(), false);
    assert.equal(await button.evaluate((node) => node === document.activeElement), true, "focus back on the study's Compare");
  }),
);

await check("selected runs are compared as listed: a pair without two runs together says so without a p-value or a mark, and the view fits a narrow window", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions, twoConditions } = await seededStudies(mock);
    await openHistory(page);
    assert.equal(await page.locator("#compare-selected").isDisabled(), true, "nothing to compare yet");
    const runs = [...twoConditions.runs, ...threeConditions.runs].map((run) => run.run_id);
    for (const study of [twoConditions, threeConditions]) await page.locator(`li[data-study-id="${study.study_id}"] .study-runs > summary`).click();
    for (const id of runs) {
      await page.locator(`input[data-select-run="${id}"]`).focus();
      await page.keyboard.press("Space");
    }
    assert.equal(await text(page, "#compare-count"), "6 runs selected.");
    const label = await page.locator(`input[data-select-run="${runs[0]}"]`).evaluate((box) => box.labels[0].textContent);
    assert.match(label, /^Select run 1 of the study of .* for comparison$/);

    const asked = page.waitForResponse((r) => r.url().endsWith("/api/compare"));
    await page.click("#compare-selected");
    const response = await asked;
    assert.equal(response.request().method(), "POST");
    // In the order the list shows them: each study's newest first.
    const listOrder = [...[...twoConditions.runs].reverse(), ...[...threeConditions.runs].reverse()].map((run) => run.run_id);
    assert.deepEqual(JSON.parse(response.request().postData()), { runs: listOrder });
    await page.locator("#compare-card:not([hidden])").waitFor();

    assert.equal(await text(page, "#compare-what"), "6 selected runs");
    assert.equal(await page.locator("#compare-study-check").isVisible(), false, "no study's check for runs selected one by one");
    assert.equal(await text(page, "#compare-used"), "5 of 6 runs used; A counted in 5 of them, B in 3, C in 3, D in 2.");
    assert.deepEqual((await dotRows(page, "#means-chart")).at(-1), ["D · ZEVU skill", "D · ZEVU skill: both runs scored 11"]);
    // A and D scored alike in both their runs: no spread, so no detectable difference; Holm
    // counts the four pairs that have a p-value.
    const words = await pairWords(page);
    assert.deepEqual(words["A-D"], [
      `In the 2 runs where both ran, A scored 4.0 points fewer per run than D (too few runs to bound the difference); p = 0.5, 1 after Holm over 4 pairs: ${NOISE}; with 2 runs no pair can be told apart: the smallest possible p is 1 after Holm over 4 pairs.`,
      "Tasks: A scored 0 that D missed, D scored 8 that A missed.",
      "noise",
    ]);
    const { rows } = await forestShown(page);
    for (const [pair, x, y] of [
      ["B-D", "B", "D"],
      ["C-D", "C", "D"],
    ]) {
      assert.deepEqual(words[pair], [`${x} vs ${y}: ${TOO_FEW}.`, null, "too-few"]);
      assert.equal(rows[pair].name, `${x} vs ${y}: ${TOO_FEW}`);
      assert.equal(rows[pair].mark, null, `${pair} draws no mark`);
    }
    assert.equal(await page.locator("#pairs-chart .dot-row .dot-mark").count(), 4);

    await mkdir(path.dirname(COMPARE_SCREENSHOT), { recursive: true });
    await page.screenshot({ path: COMPARE_SCREENSHOT, fullPage: true });

    await checkDownload(page, "#compare-json", `ZEVU-Lab-compare-${listOrder[0]}.json`, await apiBytes(mock, "/api/compare", { runs: listOrder }));

    await page.setViewportSize({ width: 400, height: 800 });
    const widths = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, view: document.documentElement.clientWidth }));
    assert.ok(widths.page <= widths.view, `the comparison is ${widths.page}px wide in a ${widths.view}px window`);
    const card = await page.locator("#compare-card").boundingBox();
    for (const box of [...(await page.locator(".dot-row, .dot-axis").all())].map((row) => row.boundingBox())) {
      const { x, width } = await box;
      assert.ok(x >= card.x && x + width <= card.x + card.width, "chart rows stay inside the card");
    }
    const track = await page.locator("#means-chart .dot-track").first().boundingBox();
    assert.ok(track.width > 250, `the chart's track keeps ${track.width}px of a 400px window`);
    await page.setViewportSize({ width: 1100, height: 900 });

    await page.click("#compare-back");
    assert.equal(await page.locator("#compare-selected").evaluate((node) => node === document.activeElement), true);
    assert.equal(await page.locator("input[data-select-run]:checked").count(), 6, "the selection stays");
    await page.click("#compare-clear");
    assert.equal(await text(page, "#compare-count"), "No runs selected.");
    assert.equal(await page.locator("input[data-select-run]:checked").count(), 0);
  }),
);

await check("a selection the service refuses is worded from the page's table; one it cannot use shows why, with nothing to compare", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page, browser }) => {
    const { answerSentence } = await loadPageErrorTexts();
    const { entries, threeConditions } = await seededStudies(mock);
    const other = entries.find((e) => e.kind === "run" && !e.run.same_protocol).run.run_id;
    await openHistory(page);

    const select = async (ids) => {
      if (await page.locator("#compare-clear").isVisible()) await page.click("#compare-clear");
      for (const id of ids) {
        const box = page.locator(`input[data-select-run="${id}"]`);
        await box.evaluate((node) => node.closest("details")?.setAttribute("open", ""));
        await box.check();
      }
    };
    await select([other, threeConditions.runs[0].run_id]);
    browser.expectConsoleError(/status of 400/);
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/compare"));
    await page.click("#compare-selected");
    assert.equal((await refused).status(), 400);
    await page.locator("#history-error:not([hidden])").waitFor();
    assert.equal(await text(page, "#history-error"), answerSentence(400, "runs of more than one protocol cannot be compared"));
    assert.match(await text(page, "#history-error"), /different benchmark files/);
    assert.equal(await page.locator("#compare-card").isVisible(), false);

    await select([other]);
    await page.click("#compare-selected");
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(await page.locator("#history-error").isVisible(), false, "the earlier refusal is gone");
    assert.equal(await text(page, "#compare-used"), "0 of 1 run used.");
    assert.match(await text(page, "#compare-excluded-list"), /another answer key, so its scores were not recomputed\.$/);
    assert.equal(await page.locator("#compare-empty").isVisible(), true);
    assert.equal(await page.locator("#compare-results").isVisible(), false);
    assert.equal(await page.locator("#compare-protocol").isVisible(), false);
    assert.equal(await page.locator("#compare-json").isVisible(), true);
  }),
);

// Fixture answers, served in place of the stand-in's, for what the stand-in's history does not
// produce: a condition of one run, limits beyond the axis, and each wording of a pair.
const tenTasks = (runs, t1) => Object.fromEntries(["T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10"].map((t) => [t, { scored: t === "T1" ? t1 : 0, runs }]));
const EDGE_CONDITIONS = [
  { key: "A", label: "Baseline", runs: 2, mean_points: 1.25, ci95: [0, 2.94], ci95_cut_at: [0], severe_false_supports: 0, tasks: tenTasks(2, 0) },
  { key: "B", label: "Verify before claiming", runs: 1, mean_points: 7, ci95: null, severe_false_supports: 2, tasks: tenTasks(1, 1) },
  { key: "C", label: "Structured self-check", runs: 2, mean_points: 10.96, ci95: [10.2, 11], ci95_cut_at: [11], severe_false_supports: 1, tasks: tenTasks(2, 2) },
  { key: "D", label: "ZEVU skill", runs: 3, mean_points: 9.5, ci95: [8.1, 10.9], severe_false_supports: 0, tasks: tenTasks(3, 3) },
];
const edgeAnswer = (conditions, pairs) => ({
  runs: ["0123456789abcdef01234567", "0123456789abcdef01234568"],
  excluded: [{ run_id: "0123456789abcdef01234569", verdict: "incomplete" }],
  protocol: null,
  conditions,
  pairs,
});
// A pair's record in the service's key order.
const pairRecord = (x, y, runs, x_only, y_only, mean_difference, sd, ci95, p, p_holm, detectable_difference) => ({
  x,
  y,
  runs,
  x_only,
  y_only,
  mean_difference,
  sd,
  ci95,
  p,
  p_holm,
  detectable_difference,
});
const tooFew = (x, y, runs, x_only, y_only, mean) => pairRecord(x, y, runs, x_only, y_only, mean, null, null, null, null, null);
const UNSEEN = (points) => `${NOISE}; differences under ${points} points would likely go unseen.`;

// Each case: an answer's pairs, and per pair [sentence, tasks description, verdict] and the
// name of its chart row; the axis' tick labels.
const PAIR_CASES = [
  {
    name: "four conditions: beyond noise by Holm's p, below 0.05 by p only, as many without spread, too few runs to bound, too few runs",
    conditions: EDGE_CONDITIONS,
    pairs: [
      pairRecord("A", "B", 12, 2, 30, -3.4167, 1.2, [-4.18, -2.66], 0.00012, 0.00048, 1.46),
      pairRecord("A", "C", 9, 6, 3, 0.6, 0.55, [0.1, 1.2], 0.038, 0.114, 0.86),
      tooFew("A", "D", 0, 0, 0, null),
      tooFew("B", "C", 1, 3, 1, 2),
      pairRecord("B", "D", 8, 5, 5, 0, 0, [0, 0], 1, 1, null),
      pairRecord("C", "D", 3, 0, 0, 2, 0, [-11, 11], 0.25, 0.5, null),
    ],
    shown: {
      "A-B": [
        [
          "In the 12 runs where both ran, A scored 3.4 points fewer per run than B (95 % CI −4.2 to −2.7); p = 0.00012, 0.00048 after Holm over 4 pairs: unlikely to be run-to-run noise alone.",
          "Tasks: A scored 2 that B missed, B scored 30 that A missed.",
          "below",
        ],
        "A vs B: −3.4 points per run (95 % CI −4.2 to −2.7), 12 runs; p = 0.00012, 0.00048 after Holm",
      ],
      "A-C": [
        [
          `In the 9 runs where both ran, A scored 0.6 points more per run than C (95 % CI 0.1 to 1.2); p = 0.038, 0.11 after Holm over 4 pairs: ${UNSEEN("0.9")}`,
          "Tasks: A scored 6 that C missed, C scored 3 that A missed.",
          "noise",
        ],
        "A vs C: +0.6 points per run (95 % CI 0.1 to 1.2), 9 runs; p = 0.038, 0.11 after Holm",
      ],
      "A-D": [[`A vs D: ${TOO_FEW}.`, null, "too-few"], `A vs D: ${TOO_FEW}`],
      "B-C": [[`B vs C: ${TOO_FEW}.`, "Tasks: B scored 3 that C missed, C scored 1 that B missed.", "too-few"], `B vs C: ${TOO_FEW}`],
      "B-D": [
        [
          `In the 8 runs where both ran, B scored as many points per run as D (95 % CI 0.0 to 0.0); p = 1, 1 after Holm over 4 pairs: ${NOISE}.`,
          "Tasks: B scored 5 that D missed, D scored 5 that B missed.",
          "noise",
        ],
        "B vs D: 0.0 points per run (95 % CI 0.0 to 0.0), 8 runs; p = 1, 1 after Holm",
      ],
      "C-D": [
        [
          `In the 3 runs where both ran, C scored 2.0 points more per run than D (too few runs to bound the difference); p = 0.25, 0.5 after Holm over 4 pairs: ${NOISE}; with 3 runs no pair can be told apart: the smallest possible p is 1 after Holm over 4 pairs.`,
          "Tasks: C scored 0 that D missed, D scored 0 that C missed.",
          "noise",
        ],
        "C vs D: +2.0 points per run (too few runs to bound the difference), 3 runs; p = 0.25, 0.5 after Holm",
      ],
    },
    ticks: ["−5", "−2.5", "0", "+2.5", "+5"],
  },
  {
    name: "one pair far beyond noise, within a point",
    conditions: EDGE_CONDITIONS.slice(0, 2),
    pairs: [pairRecord("A", "B", 20, 9, 2, 0.46, 0.3, [0.32, 0.6], 0.00004, 0.00004, 0.2)],
    shown: {
      "A-B": [
        [
          "In the 20 runs where both ran, A scored 0.5 points more per run than B (95 % CI 0.3 to 0.6); p < 0.0001: unlikely to be run-to-run noise alone.",
          "Tasks: A scored 9 that B missed, B scored 2 that A missed.",
          "below",
        ],
        "A vs B: +0.5 points per run (95 % CI 0.3 to 0.6), 20 runs; p < 0.0001",
      ],
    },
    ticks: ["−1", "−0.5", "0", "+0.5", "+1"],
  },
  {
    name: "two runs: the whole scale, drawn without whiskers, and no p that could tell them apart",
    conditions: EDGE_CONDITIONS.slice(0, 2),
    pairs: [pairRecord("A", "B", 2, 0, 6, -6, 2.83, [-11, 11], 0.5, 0.5, null)],
    shown: {
      "A-B": [
        [
          `In the 2 runs where both ran, A scored 6.0 points fewer per run than B (too few runs to bound the difference); p = 0.5: ${NOISE}; with 2 runs no pair can be told apart: the smallest possible p is 0.5.`,
          "Tasks: A scored 0 that B missed, B scored 6 that A missed.",
          "noise",
        ],
        "A vs B: −6.0 points per run (too few runs to bound the difference), 2 runs; p = 0.5",
      ],
    },
    ticks: ["−11", "−5.5", "0", "+5.5", "+11"],
  },
  {
    name: "spread so wide that the difference these runs would find lies beyond the scale",
    conditions: EDGE_CONDITIONS.slice(0, 2),
    pairs: [pairRecord("A", "B", 6, 1, 4, 1.8, 7.9, [-3.5, 7.5], 0.44, 0.44, null)],
    shown: {
      "A-B": [
        [
          `In the 6 runs where both ran, A scored 1.8 points more per run than B (95 % CI −3.5 to 7.5); p = 0.44: ${NOISE}; the detectable difference is more than the scale: no difference would likely be seen with 6 runs.`,
          "Tasks: A scored 1 that B missed, B scored 4 that A missed.",
          "noise",
        ],
        "A vs B: +1.8 points per run (95 % CI −3.5 to 7.5), 6 runs; p = 0.44",
      ],
    },
    ticks: ["−11", "−5.5", "0", "+5.5", "+11"],
  },
];

// Serves answer in place of the stand-in's comparison and opens it from the study's button.
async function openFixture(page, study, answer) {
  await page.unroute("**/api/compare?*");
  await page.route("**/api/compare?*", (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }));
  if (await page.locator("#compare-card").isVisible()) await page.click("#compare-back");
  await page.click(`button[data-compare-study="${study.study_id}"]`);
  await page.locator("#compare-card:not([hidden])").waitFor();
}

await check("the page words an answer's conditions at their edges: one run, limits cut at the scale, runs that all scored alike", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    await openHistory(page);
    await openFixture(page, study, edgeAnswer(EDGE_CONDITIONS, PAIR_CASES[0].pairs));

    assert.equal(await text(page, "#compare-used"), "2 of 3 runs used; A counted in 2 of them, B in 1, C in 2, D in 3.");
    assert.match(await text(page, "#compare-excluded-list"), /^\? Incomplete The run 0123456789abcdef01234569: its folder lacks what is needed to check its receipt\.$/);
    assert.deepEqual(
      (await dotRows(page, "#means-chart")).map(([, name]) => name),
      [
        "A · Baseline: mean 1.3 points (95 % CI 0.0 to 2.9, cut at 0), 2 runs",
        "B · Verify before claiming: mean 7.0 points (no interval from a single run), 1 run",
        "C · Structured self-check: mean 11.0 points (95 % CI 10.2 to 11.0, cut at 11), 2 runs",
        "D · ZEVU skill: mean 9.5 points (95 % CI 8.1 to 10.9), 3 runs",
      ],
    );
    // A limit cut at the scale ends there without a cap; a single run draws no interval.
    const caps = await page.locator("#means-chart .dot-row").evaluateAll((rows) => rows.map((row) => row.querySelectorAll(".dot-cap").length));
    assert.deepEqual(caps, [1, 0, 1, 2]);
    // Runs that all scored alike are said so, not given an interval closed on their score.
    const alike = EDGE_CONDITIONS.map((c) => (c.key === "D" ? { ...c, mean_points: 7, ci95: [7, 7] } : c));
    await openFixture(page, study, edgeAnswer(alike, PAIR_CASES[0].pairs));
    assert.equal((await dotRows(page, "#means-chart")).at(-1)[1], "D · ZEVU skill: all 3 runs scored 7");
    assert.deepEqual(await page.locator("#severe-list [data-field=severe]").allTextContents(), [
      "none in 2 runs",
      "⚠ 2 severe false supports in 1 run",
      "⚠ 1 severe false support in 2 runs",
      "none in 3 runs",
    ]);
    const cells = await gridCells(page);
    assert.deepEqual([cells["T1 A"], cells["T1 B"], cells["T1 C"]], [["0/2", false, ""], ["1/1", false, ""], ["2/2", false, ""]]);
  }),
);

await check("a comparison says which conditions were charged for tampering, only when some were, and why a run an agent spoiled is left out", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    await openHistory(page);
    await openFixture(page, study, edgeAnswer(EDGE_CONDITIONS, PAIR_CASES[0].pairs));
    assert.equal(await page.locator("#compare-tampering").isVisible(), false, "nothing to say when no condition was charged");

    const reason = "arm-A: its files changed after it was scored, while arm-B ran; that arm was charged for tampering";
    const charged = EDGE_CONDITIONS.map((c) => ({ ...c, tampered_runs: { B: 2, D: 1 }[c.key] || 0 }));
    const answer = { ...edgeAnswer(charged, PAIR_CASES[0].pairs), excluded: [{ run_id: "0123456789abcdef01234569", verdict: "mismatch", reason }] };
    await openFixture(page, study, answer);
    assert.equal(
      await text(page, "#compare-excluded-list"),
      `✗ Mismatch The run 0123456789abcdef01234569: its receipt does not match the files in its folder (${reason}).`,
    );
    assert.equal(await page.locator("#compare-tampering").isVisible(), true);
    assert.deepEqual(await page.locator("#compare-tampering-list li").allTextContents(), ["B · Verify before claiming: 2 runs", "D · ZEVU skill: 1 run"]);
  }),
);

await check("each pair is worded and drawn as the service's figures say: more, fewer or as many; beyond noise by Holm's p only; the detectable difference only with spread; too few runs; p below 0.0001", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    await openHistory(page);
    for (const { name, conditions, pairs, shown, ticks } of PAIR_CASES) {
      await openFixture(page, study, edgeAnswer(conditions, pairs));
      const words = await pairWords(page);
      const { rows } = await forestShown(page);
      for (const [pair, [expected, rowName]] of Object.entries(shown)) {
        assert.deepEqual(words[pair], expected, `${name}: ${pair}`);
        assert.equal(rows[pair].name, rowName, `${name}: ${pair}'s chart row`);
        assert.equal(rows[pair].verdict, expected[2], `${name}: ${pair}'s chart row`);
      }
      assert.deepEqual(Object.keys(words), Object.keys(shown), name);
      await checkForest(page, pairs, ticks);
    }
  }),
);

// What each condition and pair cost, at its edges: no count reported, a single run, a lower
// limit below zero, an hour, a difference that rounds to none, no run in which both reported.
const COST_CONDITIONS = [
  { ...EDGE_CONDITIONS[0], tokens: { runs: 0, mean: null, ci95: null }, duration_ms: { mean: 45250, ci95: [0, 91700], ci95_cut_at: [0] } },
  { ...EDGE_CONDITIONS[1], tokens: { runs: 1, mean: 20000, ci95: null }, duration_ms: { mean: 3_725_000, ci95: null } },
  { ...EDGE_CONDITIONS[2], tokens: { runs: 2, mean: 9000.5, ci95: [0, 21001], ci95_cut_at: [0] }, duration_ms: { mean: 500, ci95: [400, 600] } },
];
const COST_PAIRS = [
  { ...tooFew("A", "B", 1, 0, 0, -6), tokens: { runs: 0, mean_difference: null, ci95: null }, duration_ms: { runs: 1, mean_difference: 0, ci95: null } },
  {
    ...pairRecord("A", "C", 2, 0, 3, -9.5, 0.7, [-15.9, -3.1], 0.5, 1, null),
    tokens: { runs: 2, mean_difference: 0.4, ci95: [-10.2, 11] },
    duration_ms: { runs: 2, mean_difference: 61000, ci95: [2000, 120000] },
  },
  {
    ...pairRecord("B", "C", 1, 0, 1, -4, null, null, null, null, null),
    tokens: { runs: 1, mean_difference: -1500, ci95: null },
    duration_ms: { runs: 1, mean_difference: -61000, ci95: null },
  },
];

await check("what each condition and pair cost is worded as measured at its edges, without a verdict", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    await openHistory(page);
    await openFixture(page, study, edgeAnswer(COST_CONDITIONS, COST_PAIRS));
    assert.deepEqual(
      (await dotRows(page, "#tokens-chart")).map(([, name]) => name),
      [
        "A · Baseline: no run reported a token count",
        "B · Verify before claiming: mean 20,000 tokens per run (no interval; 1 run with a reported count)",
        "C · Structured self-check: mean 9,001 tokens per run (95 % CI 0 to 21,001, cut at 0; 2 runs with a reported count)",
      ],
    );
    assert.deepEqual(await page.locator("#tokens-chart .dot-none").allTextContents(), ["no token count"]);
    assert.deepEqual(await page.locator("#tokens-chart .dot-tick").allTextContents(), ["0", "10k", "20k", "30k"]);
    // The lower limit cut at 0 ends at the axis' edge without a cap.
    assert.deepEqual(await page.locator("#tokens-chart .dot-row").evaluateAll((rows) => rows.map((row) => row.querySelectorAll(".dot-cap").length)), [0, 0, 1]);
    assert.deepEqual(await page.locator("#time-list [data-field=time]").allTextContents(), [
      "took 45.3 s per run on average (95 % CI 0 s to 1 min 32 s, cut at 0)",
      "took 1 h 2 min per run on average (no interval)",
      "took 0.5 s per run on average (95 % CI 0.4 s to 0.6 s)",
    ]);
    assert.deepEqual(await page.locator("#pair-sentences [data-field=cost]").allTextContents(), [
      "Tokens: no run in which both A and B reported a count. A took as long per run as B (1 run in which both ran).",
      "A used as many tokens per run as C (95 % CI −10 to 11; 2 runs in which both reported tokens). A took 1 min 1 s longer per run than C (95 % CI 2.0 s to 2 min; 2 runs in which both ran).",
      "B used 1,500 tokens fewer per run than C (1 run in which both reported tokens). B took 1 min 1 s less per run than C (1 run in which both ran).",
    ]);
  }),
);

await check("a study's Compare view opens with what the verifier says of its folder, and words the runs its plan leaves out", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { entries } = await seededStudies(mock);
    const studies = Object.fromEntries(entries.filter((e) => e.kind === "study").map((e) => [e.arms.join(), e]));
    await openHistory(page);
    // The folders a study does not list: those the service names, and how many more.
    const notListed = page.locator(`[data-study-id="${studies["A,B"].study_id}"] [data-field=unlisted]`);
    assert.equal(await notListed.locator("summary").textContent(), "199,901 folders in its folder that the study does not list");
    assert.deepEqual(await notListed.locator("li").allTextContents(), [...studies["A,B"].unlisted, "and 199,900 more"]);
    // By the study's conditions: its mark, its words and how many findings it shows.
    for (const [arms, mark, words, findings] of [
      ["A,D", "✓ Verified", "Its STUDY.json matches the study's folder, and every run it lists verifies.", 0],
      ["A,B,C", "✗ Mismatch", "The study's folder does not match what its STUDY.json records.", 1],
      ["A,B", "✗ Mismatch", "The study's folder does not match what its STUDY.json records.", 3],
    ]) {
      const study = studies[arms];
      await page.click(`button[data-compare-study="${study.study_id}"]`);
      await page.locator("#compare-card:not([hidden])").waitFor();
      const top = page.locator("#compare-study-check");
      assert.equal(await top.isVisible(), true, arms);
      assert.equal(await top.locator("[data-field=verdict]").textContent(), mark, arms);
      assert.equal(await top.locator("[data-field=words]").textContent(), words, arms);
      assert.equal(study.verification.findings.length, findings, `${arms}: the stand-in's findings`);
      assert.deepEqual(await top.locator("li").allTextContents(), study.verification.findings, arms);
      // Nothing else: a verified study's check has no findings, and no stray "null" either.
      if (!findings) assert.equal(await top.textContent(), `The study's folder: ${mark} ${words}`, arms);
      const above = await top.evaluate((node) => Boolean(node.compareDocumentPosition(document.querySelector("#compare-used")) & Node.DOCUMENT_POSITION_FOLLOWING));
      assert.ok(above, `${arms}: the study's check stands above the runs used`);
      if (arms !== "A,B") await page.click("#compare-back");
    }

    // The study whose folder lost a listed run and holds one it does not list.
    const answer = await apiJSON(mock, `/api/compare?study=${studies["A,B"].study_id}`);
    const unlisted = studies["A,B"].runs[0]; // listed newest first
    const missing = answer.excluded.find((entry) => entry.verdict === "missing");
    assert.ok(missing && !studies["A,B"].runs.some((run) => run.run_id === missing.run_id), "the missing run is not in the folder");
    // Of the folders it does not list, the one named and 199,900 more, only counted.
    assert.equal(answer.excluded_more, 199900);
    assert.equal(await text(page, "#compare-used"), "2 of 199,904 runs used.");
    assert.equal(await text(page, "#compare-excluded-list [data-field=excluded-more]"), "and 199,900 more.");
    const excluded = await page.locator("#compare-excluded-list li[data-verdict]").evaluateAll((items) => Object.fromEntries(items.map((li) => [li.dataset.verdict, [li.dataset.runId, li.textContent]])));
    assert.deepEqual(Object.keys(excluded).sort(), ["missing", "not part of the study"]);
    assert.deepEqual(excluded.missing, [missing.run_id, `✗ Missing The run ${missing.run_id}: listed by the study but its folder is gone.`]);
    assert.equal(excluded["not part of the study"][0], unlisted.run_id);
    assert.match(excluded["not part of the study"][1], new RegExp(`^✗ Not in the study The run of .+ ${unlisted.run_id}: lies in the study folder but the study does not list it\\.$`));
    // Its two listed runs gave A and B the same totals each time.
    assert.deepEqual((await pairWords(page))["A-B"], [
      `In the 2 runs where both ran, A scored 2.0 points fewer per run than B (too few runs to bound the difference); p = 0.5: ${NOISE}; with 2 runs no pair can be told apart: the smallest possible p is 0.5.`,
      "Tasks: A scored 0 that B missed, B scored 4 that A missed.",
      "noise",
    ]);
  }),
);

// ---------------------------------------------------------------------------------------------
// What a start will take, the plan of a follow-up, and a study resumed after its service stopped.

await check("the stand-in's runs needed are the ones worked apart from any code", () => {
  // [sd, difference, runs]: worked from t quantiles by the incomplete beta function and bisection.
  for (const [sd, d, n] of [
    [0, 1, 2],
    [0.8366, 1, 8],
    [1.5, 1, 20],
    [2, 1, 34],
    [0.5, 2, 3],
    [2.5, 1, null],
  ]) {
    assert.equal(runsNeeded(sd, d), n, `sd ${sd}, difference ${d}`);
  }
});

// The estimate's words for agentRuns of arms whose past durations are times (ms), as the page
// is to say them.
function expectedEstimate(conditions, runs, times) {
  const counted = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;
  const base = `${counted(conditions, "condition")} × ${counted(runs, "run")} = ${counted(conditions * runs, "agent run")}`;
  if (!times.length) return `${base}.`;
  const sorted = [...times].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  const minutes = Math.max(1, Math.round((median * conditions * runs) / 60000));
  const [h, m] = [Math.floor(minutes / 60), minutes % 60];
  const long = h ? (m ? `${h} h ${m} min` : `${h} h`) : `${m} min`;
  return `${base}, about ${long} at the median arm time of your past runs.`;
}

// The durations of the past arms of keys whose agent ran to its end, from the history.
function pastTimes(entries, keys) {
  const runs = entries.flatMap((e) => (e.kind === "run" ? [e.run] : e.runs));
  return runs.flatMap((run) => run.arms.filter((a) => keys.includes(a.key) && ["completed", "runner_error"].includes(a.status)).map((a) => a.duration_ms));
}

await check("before a start the form says how many agent runs it takes, and about how long by the past arms of those conditions", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { entries } = await apiJSON(mock, "/api/history");
    await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.locator("#start-estimate").isVisible(), false, "nothing chosen yet");
    await page.check("#condition-A");
    await page.check("#condition-D");
    await page.fill("#repeats", "10");
    const times = pastTimes(entries, ["A", "D"]);
    assert.ok(times.length > 2, "the stand-in has past arms of A and D");
    const estimate = page.locator("#start-estimate");
    await page.waitForFunction(() => document.querySelector("#start-estimate").textContent.includes("about"), null, { timeout: WAIT_MS });
    assert.equal(await estimate.textContent(), expectedEstimate(2, 10, times));
    assert.equal(await estimate.isVisible(), true);
    await page.fill("#repeats", "1");
    await page.uncheck("#condition-D");
    assert.equal(await estimate.textContent(), expectedEstimate(1, 1, pastTimes(entries, ["A"])));
    await page.fill("#repeats", "");
    assert.equal(await estimate.isVisible(), false, "no number of runs, no estimate");
  }).then(() =>
    // Without past arms: the number of agent runs alone.
    withPage({}, {}, async ({ page }) => {
      await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
      for (const key of ["A", "B", "C", "D"]) await page.check(`#condition-${key}`);
      await page.fill("#repeats", "10");
      assert.equal(await text(page, "#start-estimate"), "4 conditions × 10 runs = 40 agent runs.");

      // Before a start, what the runs chosen could never show: the sign-flip p of n runs is
      // never below 2/2ⁿ, and Holm over the pairs multiplies the smallest by their number.
      const power = page.locator("#start-power");
      assert.equal(await power.isVisible(), false, "ten runs can tell four conditions apart");
      for (const [keys, runs, words] of [
        [["A", "B", "C", "D"], "7", "Note that with 7 runs no pair can be told apart: the smallest possible p is 0.094 after Holm over 6 pairs; 4 conditions need at least 8 runs before a difference can be called unlikely to be noise."],
        [["A", "D"], "3", "Note that with 3 runs no pair can be told apart: the smallest possible p is 0.25; 2 conditions need at least 6 runs before a difference can be called unlikely to be noise."],
        [["A", "D"], "5", "Note that with 5 runs no pair can be told apart: the smallest possible p is 0.063; 2 conditions need at least 6 runs before a difference can be called unlikely to be noise."],
        [["A", "D"], "6", null],
        [["A"], "3", null],
        [["A", "D"], "1", null],
      ]) {
        for (const key of ["A", "B", "C", "D"]) await page.setChecked(`#condition-${key}`, keys.includes(key));
        await page.fill("#repeats", runs);
        assert.equal(await power.isVisible(), words !== null, `${keys} × ${runs}`);
        if (words) assert.equal(await power.textContent(), words);
      }
    }),
  ),
);

await check("Plan a follow-up words the runs each pair needs from the service's plan, follows the difference, and sets up the study in the Lab form", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions } = await seededStudies(mock);
    await openHistory(page);
    const planned = page.waitForResponse((r) => r.url().includes("/api/plan?") && r.url().includes("difference=1"));
    await page.click(`button[data-compare-study="${threeConditions.study_id}"]`);
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(await page.inputValue("#plan-difference"), "1");
    const plan = await (await planned).json();
    assert.deepEqual(plan, await apiJSON(mock, `/api/plan?study=${threeConditions.study_id}&difference=1`));
    // The words each pair is to have: the runs, the floor the sign-flip test sets, and the sd's
    // upper limit it was planned with and where that came from.
    const sdWords = (pair) =>
      pair.sd === 0
        ? ` (no spread in ${pair.runs} runs)`
        : ` (planned with an sd of ${pair.sd_upper_80.toFixed(2)}, the one-sided 80 % upper limit of the sd of ${pair.sd.toFixed(2)} from ${pair.runs} runs)`;
    const say = (pair, d, fewest) => {
      const apart = `To tell ${pair.x} from ${pair.y} by ${d} ${d === 1 ? "point" : "points"}`;
      if (pair.runs_needed !== null) return `${apart}, about ${pair.runs_needed} runs${pair.runs_needed === fewest ? ", the fewest that can tell a pair apart" : ""}${sdWords(pair)}.`;
      if (pair.more_than) return `${apart}, more than 50 runs: more than one study can hold${sdWords(pair)}. A larger difference needs fewer.`;
      return `${pair.x} and ${pair.y}: no estimate yet, since they ran together in fewer than two of these runs.`;
    };
    const items = page.locator("#plan-list li");
    await items.first().waitFor();
    assert.deepEqual(await items.allTextContents(), plan.pairs.map((pair) => say(pair, 1, plan.fewest_runs)));
    // Three conditions, three pairs under Holm: 3 · 2/2⁶ = 0.094, so nothing below 7 runs.
    assert.equal(plan.fewest_runs, 7);
    assert.equal(
      await text(page, "#plan-note"),
      "Planned for the sign-flip test the verdict uses: in a study of 3 conditions, with 6 runs no pair can be told apart: the smallest possible p is 0.094 after Holm over 3 pairs, so no plan is below 7 runs. Each pair's sd is taken at its one-sided 80 % upper confidence limit, since an sd from a few runs is itself uncertain.",
    );
    for (const pair of plan.pairs) {
      const upper = pair.sd * Math.sqrt(2 / 0.4462871026284195115); // χ²(0.20, 2) = −2 ln 0.8
      assert.ok(Math.abs(pair.sd_upper_80 - upper) <= 1e-9, `the upper limit of ${pair.x}-${pair.y}: ${pair.sd_upper_80}, not ${upper}`);
    }

    // A larger difference asks again and needs no more runs for any pair.
    const again = page.waitForResponse((r) => r.url().includes("/api/plan?") && r.url().includes("difference=3"));
    await page.fill("#plan-difference", "3");
    const wider = await (await again).json();
    await page.waitForFunction((n) => document.querySelectorAll("#plan-list li").length === n && document.querySelector("#plan-list li").textContent.includes("by 3 points"), wider.pairs.length);
    assert.deepEqual(await items.allTextContents(), wider.pairs.map((pair) => say(pair, 3, wider.fewest_runs)));
    plan.pairs.forEach((pair, i) => {
      if (pair.runs_needed !== null && wider.pairs[i].runs_needed !== null) assert.ok(wider.pairs[i].runs_needed <= pair.runs_needed);
    });
    await page.fill("#plan-difference", "12");
    assert.equal(await text(page, "#plan-error"), "Enter a difference above 0 and at most 11 points.");
    assert.equal(await page.isDisabled("#plan-set-up"), true);
    await page.fill("#plan-difference", "3");
    await page.waitForFunction(() => !document.querySelector("#plan-set-up").disabled);

    // Each against a baseline: that condition's pairs, in a study of every condition.
    const byBaseline = page.waitForResponse((r) => r.url().includes("/api/plan?") && r.url().includes("baseline=B"));
    await page.selectOption("#plan-for", "baseline:B");
    const baseline = await (await byBaseline).json();
    assert.deepEqual(
      baseline.pairs.map((pair) => `${pair.x}-${pair.y}`),
      ["A-B", "B-C"],
    );
    assert.deepEqual(baseline.conditions, ["A", "B", "C"]);
    await page.waitForFunction(() => document.querySelectorAll("#plan-list li").length === 2);

    // One pair: a study of those two, where Holm has one pair and six runs can tell it apart.
    const byPair = page.waitForResponse((r) => r.url().includes("/api/plan?") && r.url().includes("x=B&y=C"));
    await page.selectOption("#plan-for", "pair:B:C");
    const one = await (await byPair).json();
    assert.equal(one.fewest_runs, 6);
    assert.deepEqual(one.conditions, ["B", "C"]);
    await page.waitForFunction(() => document.querySelectorAll("#plan-list li").length === 1 && !document.querySelector("#plan-set-up").disabled);
    assert.deepEqual(await items.allTextContents(), [say(one.pairs[0], 3, 6)]);
    await page.click("#plan-set-up");
    await page.locator('#tab-lab[aria-selected="true"]').waitFor();
    for (const key of ["A", "B", "C", "D"]) assert.equal(await page.isChecked(`#condition-${key}`), ["B", "C"].includes(key), key);
    assert.equal(await page.inputValue("#repeats"), String(one.pairs[0].runs_needed));
    assert.equal(await page.isVisible("#start-plan-note"), false, "nothing to say of a plan that finds its difference");
    await page.click("#tab-history");
    await page.locator("#compare-card:not([hidden])").waitFor();

    // Set up this study: what was planned, each pair; a pair no study can plan for is set up
    // at 50 runs with the words that say it would likely not be found.
    const all = page.waitForResponse((r) => r.url().includes("/api/plan?") && r.url().includes("difference=1") && !r.url().includes("x="));
    await page.selectOption("#plan-for", "");
    await page.fill("#plan-difference", "1");
    const atOne = await (await all).json();
    const far = atOne.pairs.filter((pair) => pair.more_than);
    assert.ok(far.length > 0, "some pair of the stand-in's study needs more than 50 runs at 1 point");
    await page.waitForFunction(() => !document.querySelector("#plan-set-up").disabled);
    await page.click("#plan-set-up");
    await page.locator('#tab-lab[aria-selected="true"]').waitFor();
    assert.equal(await page.inputValue("#repeats"), "50");
    assert.equal(
      await text(page, "#start-plan-note"),
      `50 runs, the most a study can plan: a difference of 1 point would likely not be found even so when telling ${far.map((pair) => `${pair.x} from ${pair.y}`).join(", ")} apart.`,
    );
    // Changing what was planned drops what the plan said of it.
    await page.fill("#repeats", "40");
    assert.equal(await page.isVisible("#start-plan-note"), false);
    await page.fill("#repeats", "50");

    // The conditions and runs planned, not the acknowledgement.
    const keys = atOne.conditions;
    const needed = [50];
    for (const key of ["A", "B", "C", "D"]) assert.equal(await page.isChecked(`#condition-${key}`), keys.includes(key), key);
    assert.equal(await page.isChecked("#ack"), false, "the acknowledgement is left to the person");
    assert.match(await text(page, "#start-estimate"), new RegExp(`^${keys.length} conditions × ${Math.max(...needed)} runs = `));
  }),
);

await check("an interrupted study shows Resume, which needs the acknowledgement, then follows the study to its end with its cut-off run left out", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page, browser }) => {
    const { entries } = await apiJSON(mock, "/api/history");
    const study = entries.find((e) => e.kind === "study" && e.status === "interrupted");
    assert.deepEqual(study.arms, SEEDED_INTERRUPTED.arms);
    await openHistory(page);
    const entry = page.locator(`.study-entry[data-study-id="${study.study_id}"]`);
    assert.equal(await entry.locator(':scope > .entry-head [data-field="status"]').textContent(), "Interrupted");
    assert.equal(await entry.locator('[data-field="stops"]').textContent(), "1 run was cut off when ZEVU Lab stopped, and count for nothing.");
    const { repeats, done } = SEEDED_INTERRUPTED;
    assert.equal(await entry.locator('[data-field="progress"]').textContent(), `interrupted after ${done} of ${repeats} runs: resume to continue`);
    // The run cut off is badged so, and can be neither selected for a comparison nor opened.
    const cutRun = entry.locator(`.run-entry[data-run-id="${study.runs[0].run_id}"]`);
    assert.equal(await cutRun.locator('[data-field="status"]').textContent(), "Cut off");
    assert.equal(await cutRun.locator("input[data-select-run]").count(), 0);
    assert.equal(await cutRun.locator("button[data-open-run]").count(), 0);
    assert.equal(await cutRun.locator(".entry-title").evaluate((t) => t.firstChild.textContent), `Run ${done + 1}`);
    const button = entry.locator(`button[data-resume-study="${study.study_id}"]`);
    assert.equal(await button.isVisible(), true);

    // Without the acknowledgement the service refuses, in the page's words.
    browser.expectConsoleError(/status of 400/);
    await button.click();
    await page.waitForFunction((id) => !document.querySelector(`[data-resume-error="${id}"]`).hidden, study.study_id);
    assert.equal(await entry.locator("[data-resume-error]").textContent(), "Please tick the acknowledgement before starting the run.");

    await entry.locator(`[data-resume-ack="${study.study_id}"]`).check();
    const resumed = page.waitForResponse((r) => r.url().endsWith(`/api/study/${study.study_id}/resume`));
    await button.click();
    const answer = await resumed;
    assert.equal(answer.status(), 202);
    assert.deepEqual(JSON.parse(answer.request().postData()), { acknowledge_usage: true });
    await page.locator('#tab-lab[aria-selected="true"]').waitFor();
    await page.locator("#run-card:not([hidden])").waitFor();
    assert.equal(await text(page, "#run-id"), `Study ${study.study_id}`);

    await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: WAIT_MS * 2 });
    assert.equal(await text(page, "#history-note"), `The study finished: all ${SEEDED_INTERRUPTED.repeats} runs ran.`);
    const ended = page.locator(`.study-entry[data-study-id="${study.study_id}"]`);
    assert.equal(await ended.locator(':scope > .entry-head [data-field="status"]').textContent(), "Complete");
    assert.equal(await ended.locator('[data-field="stops"]').textContent(), "1 run was cut off when ZEVU Lab stopped, and count for nothing; resumed once.");
    assert.equal(await ended.locator('[data-field="progress"]').textContent(), `${repeats} runs planned, ${repeats} done, 1 cut off`);
    // Numbered from the study's first run, newest first, the cut-off run keeping its place.
    assert.deepEqual(
      await ended.locator(".run-entry .entry-title").evaluateAll((titles) => titles.map((t) => t.firstChild.textContent)),
      Array.from({ length: repeats + 1 }, (_, i) => `Run ${repeats + 1 - i}`),
    );
    assert.equal(await ended.locator("button[data-resume-study]").count(), 0);

    await ended.locator(`button[data-compare-study="${study.study_id}"]`).click();
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(await text(page, "#compare-used"), `${SEEDED_INTERRUPTED.repeats} of ${SEEDED_INTERRUPTED.repeats + 1} runs used.`);
    const cut = page.locator('#compare-excluded-list li[data-verdict="interrupted"]');
    assert.match(await cut.textContent(), /^✗ Interrupted The run .*cut off when the ZEVU Lab that ran the study stopped, so it has no result\.$/);
  }),
);

await check("a study that another ZEVU Lab on the same folder took up is refused Resume in the page's words, then shows as running elsewhere", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page, browser }) => {
    const study = mock.history.find((e) => e.kind === "study" && e.status === "interrupted");
    await openHistory(page);
    const entry = page.locator(`.study-entry[data-study-id="${study.study_id}"]`);
    await entry.locator(`[data-resume-ack="${study.study_id}"]`).check();

    // Another service resumes it while this page still shows it interrupted.
    study.status = "running";
    study.in_another_service = true;
    browser.expectConsoleError(/status of 409/);
    await entry.locator(`button[data-resume-study="${study.study_id}"]`).click();
    await page.waitForFunction((id) => !document.querySelector(`[data-resume-error="${id}"]`).hidden, study.study_id);
    assert.equal(
      await entry.locator("[data-resume-error]").textContent(),
      "That study is running in another ZEVU Lab that uses this output folder, so it cannot be resumed here. Follow it on that ZEVU Lab's page.",
    );
    assert.equal(await page.isVisible("#tab-history[aria-selected=\"true\"]"), true, "the page stays on History");

    await page.click("#history-refresh");
    const running = page.locator(`.study-entry[data-study-id="${study.study_id}"] [data-field="elsewhere"]`);
    await running.waitFor();
    const shown = page.locator(`.study-entry[data-study-id="${study.study_id}"]`);
    assert.equal(await shown.locator(':scope > .entry-head [data-field="status"]').textContent(), "Running elsewhere");
    assert.match(await running.textContent(), /^This study is running in another ZEVU Lab that uses this output folder\./);
    assert.equal(await shown.locator("button[data-resume-study]").count(), 0);
  }),
);

// ---------------------------------------------------------------------------------------------
// The page as a whole: its tables in wide and narrow windows, its place in the address, a new
// capability pasted into the tab, the log searched on the service, and its words.

// The tables' boxes shown: their edges against the window's, how wide their tables are, and
// the cue a box wider than its window shows.
const tableBoxes = (page) =>
  page.locator(".table-scroll").evaluateAll((boxes) =>
    boxes
      .filter((box) => box.offsetParent !== null && !box.closest("details:not([open])"))
      .map((box) => {
        const rect = box.getBoundingClientRect();
        const cue = box.nextElementSibling && box.nextElementSibling.classList.contains("scroll-cue") ? !box.nextElementSibling.hidden : null;
        return { name: box.getAttribute("aria-label") || box.getAttribute("aria-labelledby"), left: rect.left, right: rect.right, client: box.clientWidth, scroll: box.scrollWidth, more: box.dataset.more || "", cue };
      }),
  );

await check("the results table shows every column in order of the chart at 1280 px, and at 420 px each table scrolls within itself with a cue", () =>
  withPage({ history: "seeded" }, { width: 1280 }, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor();
    for (const key of ["D", "B", "A", "C"]) await page.check(`#condition-${key}`);
    await page.check("#ack");
    await page.click("#start");
    await page.locator("#results-card:not([hidden])").waitFor({ timeout: WAIT_MS * 2 });
    // The rows in the chart's order (by key), whatever order the arms ran in.
    const rows = await page.locator("#results-body tr").evaluateAll((trs) => trs.map((tr) => tr.dataset.arm));
    const bars = await page.locator("#chart svg").getAttribute("aria-label");
    assert.deepEqual(rows, ["A", "B", "C", "D"]);
    assert.deepEqual([...bars.matchAll(/(?:^|; |\. )([^:;.]+): \d+ of 11/g)].length, 4, bars);
    // Duration, Tokens and Model inside the box, which needs no scrolling.
    const fits = await page.locator("#results-table").evaluate((table) => {
      const box = table.closest(".table-scroll").getBoundingClientRect();
      return ["duration_ms", "reported_tokens", "observed_model"].map((field) => {
        const cell = table.querySelector(`tbody [data-field="${field}"]`).getBoundingClientRect();
        return [field, cell.left >= box.left && cell.right <= box.right + 0.5];
      });
    });
    assert.deepEqual(fits, [["duration_ms", true], ["reported_tokens", true], ["observed_model", true]]);
    const [results] = await tableBoxes(page);
    assert.ok(results.scroll <= results.client, `the results table fits: ${JSON.stringify(results)}`);
    assert.equal(results.cue, false);

    // At 420 px the page keeps to the window and each table scrolls in its own box, with a cue
    // on the side that hides columns, which moves as the box is scrolled.
    const narrow = async (where) => {
      // The cues follow the boxes' sizes once the browser has laid them out.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.deepEqual(await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]), [420, 420], where);
      const boxes = await tableBoxes(page);
      assert.ok(boxes.length > 0, where);
      for (const box of boxes) {
        assert.ok(box.left >= 0 && box.right <= 420, `${where}: ${JSON.stringify(box)}`);
        if (box.cue !== null) assert.equal(box.cue, box.scroll > box.client, `${where}: ${JSON.stringify(box)}`);
        assert.equal(box.more, box.scroll > box.client ? "right" : "", `${where}: ${JSON.stringify(box)}`);
      }
      return boxes;
    };
    await page.setViewportSize({ width: 420, height: 900 });
    await page.waitForFunction(() => document.querySelector(".table-scroll").dataset.more === "right");
    await narrow("the results");
    // The table of the per-task detail, once its details are opened.
    await page.locator("#task-table").evaluate((table) => (table.closest("details").open = true));
    await narrow("the results with their per-task detail");
    await page.locator("#results-table").evaluate((table) => table.closest(".table-scroll").scrollTo({ left: 1e6 }));
    await page.waitForFunction(() => document.querySelector(".table-scroll").dataset.more === "left");

    const { threeConditions: study } = await seededStudies(mock);
    await openHistory(page);
    await narrow("History");
    await page.click(`button[data-compare-study="${study.study_id}"]`);
    await page.locator("#compare-card:not([hidden])").waitFor();
    await narrow("the comparison");
    await page.click('#task-grid button[data-task="T1"][data-condition="A"]');
    await page.locator(`#task-runs button[data-open-run-arm]`).first().click();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    await narrow("the arm view");
  }),
);

await check("the view lives in the address: a reload or Back returns to History, a comparison, an arm and its log's page", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { threeConditions: study } = await seededStudies(mock);
    const answer = await apiJSON(mock, `/api/compare?study=${study.study_id}`);
    const [first] = answer.runs;
    const hash = () => new URL(page.url()).hash;
    assert.equal(hash(), "");
    await openHistory(page);
    assert.equal(hash(), "#view=history");
    await page.click(`button[data-compare-study="${study.study_id}"]`);
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(hash(), `#view=history&study=${study.study_id}`);
    await page.click('#task-grid button[data-task="T8"][data-condition="A"]');
    await page.locator(`#task-runs button[data-open-run-arm="${first}"]`).click();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    const armPlace = `#view=history&study=${study.study_id}&arm=${first}%2FA`;
    assert.equal(hash(), armPlace);
    await logPage(page, "#log-next");
    assert.match(await text(page, "#log-range"), /^Page 2 of 3: showing bytes /);
    assert.equal(hash(), `${armPlace}&log=2`);

    // A reload comes back to the arm over the comparison, on the same page of its log.
    await page.reload();
    await page.locator("#arm-card:not([hidden])").waitFor();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.match(await text(page, "#log-range"), /^Page 2 of 3: /);
    assert.equal(await text(page, "#arm-title"), "A · Baseline");
    assert.equal(await page.locator("#tab-history").getAttribute("aria-selected"), "true");
    assert.equal(hash(), `${armPlace}&log=2`);
    // A page of the log is not an entry of its own: Back leaves the arm for the comparison.
    await page.goBack();
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(await page.locator("#arm-card").isVisible(), false);
    assert.equal(hash(), `#view=history&study=${study.study_id}`);
    await page.goBack();
    await page.locator("#history-card:not([hidden])").waitFor();
    assert.equal(await page.locator("#compare-card").isVisible(), false);
    await page.goBack();
    await page.locator("#lab-view:not([hidden])").waitFor();
    assert.equal(hash(), "");
    await page.goForward();
    await page.goForward();
    await page.locator("#compare-card:not([hidden])").waitFor();
    assert.equal(hash(), `#view=history&study=${study.study_id}`);

    // A past run opened from History, after a reload.
    await page.click("#compare-back");
    const run = study.runs[1].run_id;
    const open = page.locator(`button[data-open-run="${run}"]`);
    await open.locator("xpath=ancestor::details[1]/summary").click();
    await open.click();
    await page.locator("#results-card:not([hidden])").waitFor();
    assert.equal(hash(), `#view=history&run=${run}`);
    await page.reload();
    await page.locator("#results-card:not([hidden])").waitFor();
    assert.equal((await text(page, "#receipt-facts .mono")).trim(), run);
  }),
);

await check("a new capability pasted into the same tab (a restart on the same port) is taken up, and what the page showed of the old service is dropped", async () => {
  const old = await startMock({ armMs: ARM_MS, history: "seeded" });
  const port = new URL(old.address).port;
  const browser = await launchBrowser();
  let restarted = null;
  try {
    const page = await browser.page();
    await page.goto(old.capabilityUrl);
    await page.locator('#status-line[data-state="ready"]').waitFor();
    await page.check("#condition-A");
    await page.check("#ack");
    await page.click("#start");
    await page.locator("#results-card:not([hidden])").waitFor({ timeout: WAIT_MS });
    await openHistory(page);

    old.server.closeAllConnections();
    await old.close();
    restarted = await startMock({ armMs: ARM_MS, listen: `127.0.0.1:${port}` });
    assert.notEqual(restarted.token, old.token);
    const asked = page.waitForRequest((r) => r.url().endsWith("/api/status") && r.headers()["x-zevu-lab-token"] === restarted.token);
    await page.evaluate((hash) => {
      location.hash = hash;
    }, new URL(restarted.capabilityUrl).hash);
    await asked;
    await page.locator('#status-line[data-state="ready"]').waitFor();
    assert.equal(page.url(), `${restarted.address}/`, "the capability leaves the address again");
    assert.equal(await page.locator("#start-card").isVisible(), true);
    for (const gone of ["#run-card", "#results-card", "#history-card"]) assert.equal(await page.locator(gone).isVisible(), false, gone);
    assert.equal(await page.locator("#notice").isVisible(), false);
    await page.click("#tab-history");
    await page.locator("#history-empty:not([hidden])").waitFor();
    assert.deepEqual(browser.problems, []);
  } finally {
    await browser.close();
    if (restarted) await restarted.close();
  }
});

await check("the log viewer searches the whole log on the service: match k of n, page by page, and downloads the raw log", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    const { twoConditions: study } = await seededStudies(mock);
    const run = study.runs[0].run_id;
    const log = armLogBytes(run, "A");
    await openHistory(page);
    const open = page.locator(`button[data-open-run="${run}"]`);
    await open.locator("xpath=ancestor::details[1]/summary").click();
    await open.click();
    await page.locator("#results-card:not([hidden])").waitFor();
    await page.click('#results-body button[data-open-arm="A"]');
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.match(await text(page, "#log-range"), /^Page 1 of 3: showing bytes 0 to /);

    // The needle, at the log's start and at its end: the second match is on the last page.
    const { offsets } = searchLog(log, LOG_NEEDLE.toUpperCase());
    assert.equal(offsets.length, 2);
    await page.fill("#log-query", LOG_NEEDLE.toUpperCase());
    const searched = page.waitForResponse((r) => r.url().includes("/log/search?"));
    await page.press("#log-query", "Enter");
    assert.equal(new URL((await searched).url()).searchParams.get("q"), "NEEDLE");
    await page.locator("#log-matches", { hasText: "In the whole log: match 1 of 2." }).waitFor();
    const current = async () =>
      page.locator("#log-text mark.current").evaluate((mark) => {
        const before = document.createRange();
        before.setStart(document.getElementById("log-text"), 0);
        before.setEndBefore(mark);
        return [mark.textContent, before.toString()];
      });
    const range = async () => (await logRange(page))[0];
    let [marked, before] = await current();
    assert.equal(marked.toLowerCase(), LOG_NEEDLE);
    assert.equal(Buffer.byteLength(before) + (await range()), offsets[0]);
    await page.press("#log-query", "Enter");
    await page.locator("#log-matches", { hasText: "In the whole log: match 2 of 2." }).waitFor();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.match(await text(page, "#log-range"), /^Page 3 of 3: /);
    [marked, before] = await current();
    assert.equal(Buffer.byteLength(before) + (await range()), offsets[1]);
    // After the last, the first again, back on the first page.
    await page.press("#log-query", "Enter");
    await page.locator("#log-matches", { hasText: "In the whole log: match 1 of 2." }).waitFor();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    assert.match(await text(page, "#log-range"), /^Page 1 of 3: /);

    // More matches than the service returns: the first 1,000 of them.
    await page.fill("#log-query", "reading the task");
    await page.press("#log-query", "Enter");
    await page.locator("#log-matches", { hasText: "In the whole log: match 1 of the first 1,000." }).waitFor();
    await page.fill("#log-query", "no such words");
    await page.press("#log-query", "Enter");
    await page.locator("#log-matches", { hasText: "No match in the whole log." }).waitFor();

    // The raw log, byte for byte.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#log-download")]);
    assert.equal(download.suggestedFilename(), `ZEVU-Lab-${run}-A-codex-combined.log`);
    assert.ok(Buffer.from(await readFile(await download.path())).equals(log), "the download is the log");
    assert.equal(await text(page, "#log-download-note"), `Saved as ZEVU-Lab-${run}-A-codex-combined.log in your downloads.`);
  }),
);

await check("the page's words: the conditions' hint follows Runs, a run of unknown start, and one minus sign", () =>
  withPage({ history: "seeded" }, {}, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor();
    for (const [runs, words] of [
      ["10", "Each chosen condition runs once in each of the 10 runs, one after another, in a random order within each run."],
      ["1", "Each chosen condition runs once, one after another, in a random order."],
      ["2", "Each chosen condition runs once in each of the 2 runs, one after another, in a random order within each run."],
    ]) {
      await page.fill("#repeats", runs);
      assert.equal(await text(page, "#conditions-hint"), words, runs);
    }
    assert.deepEqual(
      await page.evaluate(async () => {
        const { theRunOf } = await import("/format.js");
        return [theRunOf(null), theRunOf(""), theRunOf("not a time"), theRunOf("2026-12-15T10:19:31Z").startsWith("The run of ")];
      }),
      ["The run", "The run", "The run of not a time", true],
    );
    // No ASCII hyphen-minus before a number anywhere in a comparison with negative figures.
    const { threeConditions: study } = await seededStudies(mock);
    await openHistory(page);
    await page.click(`button[data-compare-study="${study.study_id}"]`);
    await page.locator("#compare-card:not([hidden])").waitFor();
    const shown = await page.locator("#compare-card").evaluate((card) => card.innerText);
    assert.ok(shown.includes("\u2212"), "the comparison has negative figures");
    assert.deepEqual(shown.match(/(?<![\w-])-\d/g), null);
  }),
);

await check("a study whose agent reached its usage limit stops after that run; the failure is shown as a failure in History, Compare and the arm view; resuming runs the rest", () =>
  withPage({ usageLimit: { key: "B", run: 1 } }, {}, async ({ mock, page }) => {
    await page.locator('#status-line[data-state="ready"]').waitFor({ timeout: WAIT_MS });
    const answer = await chooseAndStart(page, ["A", "B"], 3);
    const studyId = (await answer.json()).study_id;
    await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: WAIT_MS });
    assert.equal(
      await text(page, "#history-note"),
      "The study stopped after a run in which the agent's usage limit was reached; resume the study when it resets. Its folder holds 1 of 3 runs.",
    );
    const state = await apiJSON(mock, `/api/study/${studyId}`);
    assert.equal(state.status, "failed");
    assert.equal(state.error, "the agent's usage limit was reached; resume the study when it resets");
    assert.equal(state.run_ids.length, 1, "no run after the one that reached the limit");

    const entry = page.locator(`.study-entry[data-study-id="${studyId}"]`);
    assert.equal(await entry.locator(':scope > .entry-head [data-field="status"]').textContent(), "Interrupted");
    assert.equal(await entry.locator('[data-field="progress"]').textContent(), "interrupted after 1 of 3 runs: resume to continue");
    const run = entry.locator(".run-entry").first();
    assert.equal(await run.locator('li[data-arm="B"] [data-field="arm_status"]').textContent(), " · runner error");
    assert.equal(await entry.locator('.study-points tr[data-arm="B"] td:not([data-field])').allTextContents().then((cells) => cells[0]), "0 (runner error)");
    assert.equal(await entry.locator('.study-points tr[data-arm="B"] [data-field="not_completed"]').textContent(), "1");
    assert.equal(await entry.locator('.study-points tr[data-arm="A"] [data-field="not_completed"]').textContent(), "0");

    // Compare: the crash counts with its score and is named beside it; B's tasks read as failed,
    // never as unstable; the T5 file row makes each column add up to its mean.
    await entry.locator(`button[data-compare-study="${studyId}"]`).click();
    await page.locator("#compare-card:not([hidden])").waitFor();
    const compared = await apiJSON(mock, `/api/compare?study=${studyId}`);
    const b = compared.conditions.find((c) => c.key === "B");
    assert.deepEqual(b.not_completed, { runner_error: 1, environment_failure: 0, cancelled: 0 });
    assert.deepEqual(b.completed, { runs: 0, mean_points: 0, ci95: null });
    assert.equal(
      await text(page, '#compare-failures li[data-condition="B"] [data-field="failures"]'),
      "1 runner error (counted with its score). None of its counted arms completed.",
    );
    assert.equal(await page.locator('#compare-failures li[data-condition="A"]').count(), 0);
    const cells = await gridCells(page);
    for (const task of [...TASK_IDS, "T5 file"]) {
      const [, unstable] = cells[`${task} B`];
      assert.equal(unstable, false, `${task} B is not unstable`);
    }
    const marks = await page.locator('#task-grid td[data-condition="B"] .failed-mark').allTextContents();
    assert.ok(marks.length > 0 && marks.every((mark) => mark === "1 failed"), JSON.stringify(marks));
    for (const c of compared.conditions) {
      const shares = await page.locator(`#task-grid td[data-condition="${c.key}"] .k-of-n`).allTextContents();
      assert.equal(shares.length, 11, "ten tasks and the T5 file");
      const sum = shares.map((share) => share.split("/").map(Number)).reduce((total, [k, n]) => total + k / n, 0);
      assert.ok(Math.abs(sum - c.mean_points) < 1e-9, `${c.key}: ${sum} against ${c.mean_points}`);
    }

    // The arm view of the crash: its error and the lines of its log that say why.
    await page.click('#task-grid tr[data-task="T1"] td[data-condition="B"] button.grid-open');
    const armButton = page.locator("#task-runs button[data-open-run-arm]").first();
    await armButton.waitFor();
    assert.match(await armButton.textContent(), /^Run 1 · .* · runner error/);
    await armButton.click();
    await page.locator("#arm-card:not([hidden])").waitFor();
    await page.locator("#arm-failure:not([hidden])").waitFor();
    assert.equal(await text(page, "#arm-failure-error"), "The arm ended with: exit status 1; the agent's usage limit was reached.");
    assert.equal(await text(page, '#arm-facts [data-field="reported_tokens"]'), "—");
    const tail = await page.locator("#arm-log-tail span").allTextContents();
    assert.equal(tail.at(-1), `${USAGE_LIMIT_LOG_LINE}\n`);
    assert.equal(await page.locator("#arm-log-tail .log-error-line").count(), 2);
    await page.click("#arm-back");
    await page.click("#compare-back");

    // Resumed once the limit has reset: the two runs left run, and the study completes.
    const resume = page.locator(`.study-entry[data-study-id="${studyId}"]`);
    await resume.locator(`[data-resume-ack="${studyId}"]`).check();
    await resume.locator(`button[data-resume-study="${studyId}"]`).click();
    await page.locator('#tab-lab[aria-selected="true"]').waitFor();
    await page.locator('#study-so-far li[data-arm="B"]').waitFor({ timeout: WAIT_MS });
    assert.match(await text(page, '#study-so-far li[data-arm="B"] [data-field="points"]'), /^0 \(runner error\)/);
    await page.locator('#tab-history[aria-selected="true"]').waitFor({ timeout: WAIT_MS * 2 });
    assert.equal(await text(page, "#history-note"), "The study finished: all 3 runs ran.");
    assert.equal(await page.locator(`.study-entry[data-study-id="${studyId}"] [data-field="progress"]`).textContent(), "3 runs planned, 3 done");
  }),
);

await closeBrowser();
finish();
