// Takes screenshots of the page's main states against the mock service, for looking at the
// design: not ready (on Linux and on Windows), ready with conditions, running, finished, a
// study in progress, the history, a past run opened from it, a condition's arm view and a
// comparison of selected runs, and a narrow window. The wide comparison and the wide arm view
// are also saved as docs/compare-view.png and docs/arm-view.png, which the README shows.
//   node tests/browser/screenshots.mjs [output folder, default build/browser/screens]
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { closeBrowser, launchBrowser } from "./browser.mjs";
import { startMock } from "./mock_server.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const out = path.resolve(process.argv[2] || path.join(root, "build/browser/screens"));
await mkdir(out, { recursive: true });
await mkdir(path.join(root, "docs"), { recursive: true });

const WINDOWS_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

async function shoot(status, width, steps, { userAgent, history = "seeded" } = {}) {
  const mock = await startMock({ listen: "127.0.0.1:0", status, armMs: 1500, history });
  const browser = await launchBrowser({ width, height: 900, userAgent });
  try {
    const page = await browser.page();
    await page.goto(mock.capabilityUrl);
    await page.locator('#status-line:not([data-state="checking"])').waitFor();
    await steps(page);
  } finally {
    if (browser.problems.length) console.error(browser.problems.join("\n"));
    await browser.close();
    mock.server.close();
  }
}

const file = (name) => path.join(out, name);

await shoot("not-signed-in", 1100, async (page) => {
  await page.screenshot({ path: file("not-ready.png"), fullPage: true });
});

await shoot(
  "not-found",
  1100,
  async (page) => {
    await page.locator("#status-card").screenshot({ path: file("not-found-windows.png") });
  },
  { userAgent: WINDOWS_AGENT },
);

for (const [width, prefix] of [[1100, ""], [400, "narrow-"]]) {
  await shoot("ready", width, async (page) => {
    await page.check("#condition-A");
    await page.check("#condition-C");
    await page.check("#condition-D");
    await page.screenshot({ path: file(`${prefix}ready.png`), fullPage: true });
    await page.check("#ack");
    await page.click("#start");
    await page.locator('.arm-step.done').first().waitFor();
    await page.screenshot({ path: file(`${prefix}running.png`), fullPage: true });
    await page.locator("#results-card:not([hidden])").waitFor({ timeout: 30000 });
    await page.locator("#task-table").evaluate((t) => t.closest("details").open = true);
    await page.screenshot({ path: file(`${prefix}finished.png`), fullPage: true });
    await page.locator("#results-card").screenshot({ path: file(`${prefix}results-card.png`) });
  });

  await shoot("ready", width, async (page) => {
    await page.check("#condition-A");
    await page.check("#condition-B");
    await page.fill("#repeats", "3");
    await page.check("#ack");
    await page.click("#start");
    await page.locator("#run-summary", { hasText: /^Run 2 of 3/ }).waitFor({ timeout: 30000 });
    await page.screenshot({ path: file(`${prefix}study.png`), fullPage: true });
  });

  await shoot("ready", width, async (page) => {
    await page.click("#tab-history");
    await page.locator("#history-list > li").first().waitFor();
    await page.locator("#history-list .findings").first().evaluate((d) => (d.open = true));
    await page.locator("#history-list .study-runs").first().evaluate((d) => (d.open = true));
    await page.screenshot({ path: file(`${prefix}history.png`), fullPage: true });
    await page.locator("#history-list button[data-open-run]").first().click();
    await page.locator("#results-card:not([hidden])").waitFor();
    await page.screenshot({ path: file(`${prefix}past-run.png`), fullPage: true });
  });

  // Condition A of the last run of the study of A, B and C, which missed tasks in each way (a
  // severe false support among them): its tasks against the key, its final message, and its log
  // with a search of the whole log on its first match.
  await shoot("ready", width, async (page) => {
    await page.click("#tab-history");
    const open = page.locator(".study-entry", { hasText: "C (Structured self-check)" }).locator("button[data-open-run]").last();
    await open.evaluate((node) => node.closest("details").setAttribute("open", ""));
    await open.click();
    await page.locator("#results-card:not([hidden])").waitFor();
    await page.locator('#results-body button[data-open-arm="A"]').click();
    await page.locator('#log-text[aria-busy="false"]').waitFor();
    await page.fill("#log-query", "needle");
    await page.press("#log-query", "Enter");
    await page.locator("#log-matches", { hasText: "In the whole log" }).waitFor();
    await page.screenshot({ path: file(`${prefix}arm-view.png`), fullPage: true });
    if (!prefix) await page.locator("#arm-card").screenshot({ path: path.join(root, "docs/arm-view.png") });
  });

  // The runs of both seeded studies compared: a run left out, unstable tasks, pairs that differ
  // and pairs that never ran together.
  await shoot("ready", width, async (page) => {
    await page.click("#tab-history");
    await page.locator("#history-list > li").first().waitFor();
    for (const box of await page.locator(".study-entry input[data-select-run]").all()) {
      await box.evaluate((node) => node.closest("details").setAttribute("open", ""));
      await box.check();
    }
    await page.click("#compare-selected");
    await page.locator("#compare-card:not([hidden])").waitFor();
    // The runs where one condition of a pair scored and the other did not, beside the pair.
    await page.locator('#pair-sentences button[data-where="B-A"]').click();
    await page.locator("#pair-runs [data-loading]").waitFor({ state: "detached" });
    await page.screenshot({ path: file(`${prefix}compare.png`), fullPage: true });
    if (!prefix) await page.screenshot({ path: path.join(root, "docs/compare-view.png"), fullPage: true });
  });
}
await closeBrowser();
console.log(`screenshots in ${out}`);
