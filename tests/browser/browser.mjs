// Opens pages in the system's Chromium (never a downloaded one) through playwright-core, each
// check in a browser context of its own, and collects everything the page reports as an error:
// console errors, uncaught exceptions and Content-Security-Policy violations.
//
// One Chromium serves every check of a process: a context shares no cookies, storage or cache
// with another and opens in milliseconds, where starting a browser takes two seconds of a core.
// A script that opens any calls closeBrowser() at its end, or Node keeps waiting on it.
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

let shared = null;

// Ends the shared Chromium, when one was started.
export async function closeBrowser() {
  const starting = shared;
  shared = null;
  if (starting) await (await starting).close().catch(() => {});
}

// userAgent, when given, replaces the browser's own (for a page that words things per system).
export async function launchBrowser({ width = 1100, height = 900, userAgent } = {}) {
  shared ??= chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const context = await (await shared).newContext({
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
    },
  };
}
