// Launches the system's Chromium (never a downloaded one) through playwright-core, in a fresh
// throw-away profile, and collects everything the page reports as an error: console errors,
// uncaught exceptions and Content-Security-Policy violations.
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.ZEVU_CHROMIUM || "/usr/bin/chromium";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// Reports each securitypolicyviolation event as a console error the test can see.
const REPORT_CSP_VIOLATIONS = () => {
  document.addEventListener("securitypolicyviolation", (event) => {
    console.error(`CSP violation: ${event.violatedDirective} blocked ${event.blockedURI || "(inline)"}`);
  });
};

// userAgent, when given, replaces the browser's own (for a page that words things per system).
export async function launchBrowser({ width = 1100, height = 900, userAgent } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "zevu-lab-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width, height },
    acceptDownloads: true,
    colorScheme: "light",
    reducedMotion: "reduce",
    ...(userAgent ? { userAgent } : {}),
  });
  await context.addInitScript(REPORT_CSP_VIOLATIONS);
  const problems = [];
  const allowed = [];
  const watch = (page) => {
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const text = message.text();
      const index = allowed.findIndex((pattern) => pattern.test(text));
      if (index >= 0) {
        allowed.splice(index, 1);
        return;
      }
      problems.push(`console error: ${text}`);
    });
    page.on("pageerror", (error) => problems.push(`uncaught exception: ${error.message}`));
  };
  context.on("page", watch);
  context.pages().forEach(watch);
  return {
    context,
    problems,
    // The next console error that matches pattern is expected (for example the browser's own
    // "Failed to load resource" line when a request is meant to be refused).
    expectConsoleError(pattern) {
      allowed.push(pattern);
    },
    async page() {
      return context.pages()[0] || context.newPage();
    },
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true }).catch(() => {});
    },
  };
}
