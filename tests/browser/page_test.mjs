// The page's states that only the stand-in service can produce at will, in the system's
// Chromium: the steps shown for each reason the agent is not ready, on a Windows and a Linux
// browser; a study followed run by run, resumed after a reload and cancelled; and the history
// with a receipt that does not match its folder, a run of another protocol and a damaged run,
// opened and downloaded.
//
//   node tests/browser/page_test.mjs
//
// The stand-in (mock_server.mjs) runs in this process on loopback; nothing is written outside a
// temporary browser profile.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { launchBrowser } from "./browser.mjs";
import { makeChecks } from "./checks.mjs";
import { SEEDED_MISMATCH_FINDINGS, SEEDED_OTHER_PROTOCOL_FINDING, STATUS_REASONS, startMock } from "./mock_server.mjs";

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

    const listed = (await apiJSON(mock, "/api/history")).entries.find((e) => e.study_id === studyId);
    const totals = listed.runs.map((run) => String(run.arms.find((a) => a.key === "C").total_points));
    assert.deepEqual(await entry.locator('.study-points tr[data-arm="C"] td:not([data-field])').allTextContents(), totals);
    assert.deepEqual(
      await entry.locator(".run-entry").evaluateAll((items) => items.map((li) => li.dataset.runId)),
      listed.runs.map((run) => run.run_id),
    );
    assert.equal(await page.evaluate(() => sessionStorage.getItem("zevu-lab.study")), null);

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
    assert.deepEqual(await entry.locator('.run-entry .entry-head [data-field="status"]').allTextContents(), ["Complete", "Cancelled"]);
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
      assert.equal(await item.locator(".protocol-mark").count(), run.same_protocol ? 0 : 1, `protocol mark of ${run.run_id}`);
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

finish();
