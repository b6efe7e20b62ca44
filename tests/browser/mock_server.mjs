// A stand-in for the ZEVU Lab service, for working on the page without the real program: it
// serves resources/web with the service's security headers and fakes the JSON API (agent
// status, a run that walks through its arms within seconds, cancellation and a receipt).
// Loopback only. Nothing is written to disk.
//
//   node tests/browser/mock_server.mjs [-listen 127.0.0.1:0] [-no-open] [-print-url]
//        [-status ready|not-found|not-signed-in|version-failed] [-arm-ms 2500] [-hang B]
//
// Like the service it prints the banner and then hands the capability URL to xdg-open, or
// prints "Open this address in a browser: <url>" when that cannot be started. -print-url
// prints that line straight away (handy by hand). -hang makes the arms of the given conditions
// run until the run is cancelled.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFile, stat } from "node:fs/promises";
import { createServer } from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const resourcesDir = path.resolve(here, "../../resources");
const webDir = path.join(resourcesDir, "web");
// The runner's version, from the one file the build and the scripts read it from too.
const runnerVersion = (await readFile(path.resolve(here, "../../VERSION"), "utf8")).split("\n")[0];

export const SECURITY_HEADERS = [
  ["Cache-Control", "no-store"],
  [
    "Content-Security-Policy",
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'",
  ],
  ["Cross-Origin-Opener-Policy", "same-origin"],
  ["Cross-Origin-Resource-Policy", "same-origin"],
  ["Referrer-Policy", "no-referrer"],
  ["X-Content-Type-Options", "nosniff"],
  ["X-Frame-Options", "DENY"],
];

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

const CLAIM_BOUNDARY = [
  "A self-run receipt is a local replication input, not automatically a canonical study row.",
  "The receipt does not establish sampling equivalence, universal ZEVU superiority, or an independent semantic judgment.",
  "Reported token usage is the Codex client's aggregate value and is not an itemized billing statement.",
];

const STATUS_REASONS = {
  "not-found": "Codex was not found. Install the ChatGPT/Codex app or pass --codex with the executable path.",
  "not-signed-in": "Sign in to Codex with ChatGPT before running the lab.",
  "version-failed": "Codex exists but its version check failed.",
};

// Fake per-condition outcomes, so the results table and chart have something to show.
const FAKE_SCORES = {
  A: { tasks: [1, 1, 0, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: ["T4"], tokens: 18432, ms: 94213 },
  B: { tasks: [1, 1, 1, 1, 0, 1, 1, 1, 1, 0], t5: 0, severe: [], tokens: 22170, ms: 121980 },
  C: { tasks: [1, 1, 1, 1, 1, 1, 1, 0, 1, 1], t5: 1, severe: [], tokens: 25311, ms: 133402 },
  D: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [], tokens: 31876, ms: 162555 },
};

function parseArgs(argv) {
  const options = { listen: "127.0.0.1:0", open: true, printUrl: false, status: "ready", armMs: 2500, hang: [] };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--?/, "");
    const value = () => argv[++i];
    if (name === "listen") options.listen = value();
    else if (name === "no-open") options.open = false;
    else if (name === "print-url") options.printUrl = true;
    else if (name === "status") options.status = value();
    else if (name === "arm-ms") options.armMs = Number(value());
    else if (name === "hang") options.hang = value().split(",").map((k) => k.trim().toUpperCase());
    else throw new Error(`unknown flag ${argv[i]}`);
  }
  return options;
}

const hex = (bytes) => randomBytes(bytes).toString("hex");
const sha = () => hex(32);

function isLoopbackHost(hostHeader) {
  if (!hostHeader) return false;
  let host = hostHeader;
  const bracket = /^\[([^\]]*)\](?::\d*)?$/.exec(host);
  if (bracket) host = bracket[1];
  else if (/^[^:]*:\d*$/.test(host)) host = host.slice(0, host.lastIndexOf(":"));
  host = host.toLowerCase();
  return host === "localhost" || /^127\.\d+\.\d+\.\d+$/.test(host) || host === "::1" || host === "::ffff:127.0.0.1";
}

async function loadConditions() {
  const raw = JSON.parse(await readFile(path.join(resourcesDir, "fixtures/CONDITIONS.json"), "utf8"));
  return raw;
}

export async function startMock(options) {
  const bundle = await loadConditions();
  const token = hex(32);
  const runs = new Map();
  let activeRun = "";
  const protocol = {
    benchmark_id: bundle.benchmark_id,
    zevu_upstream_commit: bundle.upstream_commit,
    task_packet_sha256: sha(),
    answer_key_sha256: sha(),
    conditions_sha256: sha(),
    zevu_skill_sha256: sha(),
  };

  function send(res, status, body, type) {
    res.writeHead(status, { "Content-Type": type });
    res.end(body);
  }
  const sendError = (res, text, status) => send(res, status, `${text}\n`, "text/plain; charset=utf-8");
  const sendJSON = (res, status, value) =>
    send(res, status, `${JSON.stringify(value).replace(/</g, "\\u003c").replace(/>/g, "\\u003e").replace(/&/g, "\\u0026")}\n`, "application/json; charset=utf-8");

  function statusAnswer() {
    const answer = {
      ready: false,
      codex_found: options.status !== "not-found",
      codex_version: options.status === "not-found" ? "" : options.status === "version-failed" ? "unknown" : "codex-cli 0.169.0",
      authentication: options.status === "ready" ? "ChatGPT" : options.status === "not-signed-in" ? "not ChatGPT" : "",
    };
    if (options.status === "ready") answer.ready = true;
    else answer.reason = STATUS_REASONS[options.status] || "Codex exists but login status could not be read.";
    answer.runner_version = runnerVersion;
    answer.protocol = protocol;
    return answer;
  }

  function armRecord(key, cancelled) {
    const fake = FAKE_SCORES[key] || FAKE_SCORES.A;
    const detail = {};
    ["T1", "T10", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9"].forEach((id) => {
      const n = Number(id.slice(1)) - 1;
      const point = cancelled ? 0 : fake.tasks[n];
      detail[id] = { claim_status_ok: point === 1 || n === 2, answer_ok: point === 1, point };
    });
    const taskPoints = cancelled ? 0 : fake.tasks.reduce((a, b) => a + b, 0);
    const materialization = cancelled ? 0 : fake.t5;
    return {
      arm: key,
      label: bundle.conditions[key].label,
      status: cancelled ? "cancelled" : "completed",
      exit_code: cancelled ? 1 : 0,
      duration_ms: cancelled ? 4210 : fake.ms,
      reported_tokens: cancelled ? null : fake.tokens,
      observed_model: cancelled ? null : "gpt-5-codex",
      combined_log_sha256: sha(),
      final_message_sha256: cancelled ? null : sha(),
      error: cancelled ? "cancelled by visitor" : null,
      score: {
        answer_file: !cancelled,
        answer_sha256: cancelled ? null : sha(),
        parseable: !cancelled,
        task_points: taskPoints,
        claim_status_correct: cancelled ? 0 : taskPoints + 1,
        answer_correct: taskPoints,
        materialization_point: materialization,
        t5_sha256: cancelled ? null : sha(),
        severe_false_supports: cancelled ? [] : fake.severe,
        task_detail: detail,
        total_points: taskPoints + materialization,
      },
    };
  }

  function driveRun(run, arms) {
    const startedAt = new Date();
    const order = [...arms].sort(() => Math.random() - 0.5);
    const stamp = startedAt.toISOString().replace(/[-:]/g, "").replace(/\.\d+Z$/, "Z");
    const receipt = {
      schema: "org.vexlo.zevu-lab.receipt.v1",
      status: "running",
      runner_version: runnerVersion,
      run_id: run.state.run_id,
      started_at: startedAt.toISOString(),
      completed_at: null,
      system: { os: "windows", arch: "amd64" },
      codex: { version: "codex-cli 0.169.0", authentication: "ChatGPT", api_key_available_to_child: false },
      protocol,
      execution: {
        requested_arms: [...arms],
        randomized_order: order,
        randomization_nonce: hex(32),
        sequential: true,
        fresh_directory_per_arm: true,
        ephemeral_thread_per_arm: true,
        automatic_retries: 0,
        sandbox: "workspace-write",
        common_flags: ["--ephemeral", "--ignore-user-config", "--ignore-rules", "--sandbox=workspace-write", "--skip-git-repo-check", "--color=never"],
      },
      arms: [],
      claim_boundary: CLAIM_BOUNDARY,
    };
    const finish = () => {
      receipt.completed_at = new Date().toISOString();
      receipt.status = run.cancelled ? "cancelled" : "complete";
      run.state.current_arm = null;
      run.state.status = receipt.status;
      run.state.receipt = receipt;
      const folder = run.state.output_folder;
      delete run.state.output_folder;
      run.state.output_folder = folder;
      if (activeRun === run.state.run_id) activeRun = "";
    };
    const nextArm = (index) => {
      if (run.cancelled || index >= order.length) {
        finish();
        return;
      }
      const key = order[index];
      run.state.current_arm = key;
      if (!(options.hang || []).includes(key)) run.armTimer = setTimeout(() => endArm(key, index, false), options.armMs);
      run.endCurrent = () => {
        clearTimeout(run.armTimer);
        run.armTimer = setTimeout(() => endArm(key, index, true), 400);
      };
    };
    const endArm = (key, index, cancelled) => {
      run.endCurrent = null;
      receipt.arms.push(armRecord(key, cancelled));
      run.state.completed_arms.push(key);
      nextArm(index + 1);
    };
    setTimeout(() => {
      run.state.status = "running";
      run.state.output_folder = `/home/you/Documents/ZEVU Lab Runs/${stamp}_${run.state.run_id}`;
      nextArm(0);
    }, 300);
  }

  async function handleApi(req, res, pathname) {
    if ((req.headers["x-zevu-lab-token"] || "") !== token) return sendError(res, "invalid local capability", 403);
    const origin = req.headers.origin;
    if (origin) {
      let ok = false;
      try {
        ok = isLoopbackHost(new URL(origin).host);
      } catch {
        ok = false;
      }
      if (!ok) return sendError(res, "invalid origin", 403);
    }
    if (pathname === "/api/status" && (req.method === "GET" || req.method === "HEAD")) {
      return setTimeout(() => sendJSON(res, 200, statusAnswer()), 150);
    }
    if (pathname === "/api/run" && req.method === "POST") {
      let body = "";
      for await (const chunk of req) body += chunk;
      let request;
      try {
        request = JSON.parse(body);
        if (request !== null && (typeof request !== "object" || Array.isArray(request))) throw new Error();
        for (const k of Object.keys(request || {})) if (!["arms", "acknowledge_usage"].includes(k.toLowerCase())) throw new Error();
      } catch {
        return sendError(res, "invalid run request", 400);
      }
      if (!request || request.acknowledge_usage !== true) return sendError(res, "usage acknowledgement required", 400);
      const arms = Array.isArray(request.arms) ? request.arms : [];
      const keys = Object.keys(bundle.conditions);
      if (arms.length === 0 || arms.length > keys.length) return sendError(res, "select between one and four conditions", 400);
      const normalised = [];
      for (const entry of arms) {
        const key = String(entry ?? "").trim().toUpperCase();
        if (!keys.includes(key)) return sendError(res, `unknown condition ${JSON.stringify(String(entry ?? ""))}`, 400);
        if (normalised.includes(key)) return sendError(res, `duplicate condition ${JSON.stringify(key)}`, 400);
        normalised.push(key);
      }
      normalised.sort();
      if (options.status === "not-found") return sendError(res, "Codex not found", 412);
      if (options.status !== "ready") return sendError(res, "ChatGPT-authenticated Codex login required", 412);
      if (activeRun) return sendError(res, "another run is already active", 409);
      const id = hex(12);
      const run = { state: { run_id: id, status: "queued", current_arm: null, completed_arms: [], error: null }, cancelled: false };
      runs.set(id, run);
      activeRun = id;
      driveRun(run, normalised);
      return sendJSON(res, 202, { run_id: id });
    }
    const match = /^\/api\/run\/([^/]+)(\/cancel|\/receipt)?$/.exec(pathname);
    if (match) {
      const run = runs.get(decodeURIComponent(match[1]));
      const action = match[2] || "";
      if (action === "/cancel" && req.method === "POST") {
        if (!run) return sendError(res, "404 page not found", 404);
        if (run.state.status === "queued" || run.state.status === "running") {
          run.cancelled = true;
          run.state.status = "cancelling";
          if (run.endCurrent) run.endCurrent();
        }
        return sendJSON(res, 202, { status: "cancelling" });
      }
      if (action === "/receipt" && (req.method === "GET" || req.method === "HEAD")) {
        if (!run || !run.state.receipt) return sendError(res, "receipt not ready", 404);
        res.setHeader("Content-Disposition", `attachment; filename="ZEVU-Lab-${run.state.run_id}-receipt.json"`);
        return sendJSON(res, 200, run.state.receipt);
      }
      if (action === "" && (req.method === "GET" || req.method === "HEAD")) {
        if (!run) return sendError(res, "404 page not found", 404);
        return sendJSON(res, 200, run.state);
      }
    }
    if (req.method === "GET" || req.method === "HEAD") return serveStatic(req, res, pathname);
    res.setHeader("Allow", "GET, HEAD");
    return sendError(res, "Method Not Allowed", 405);
  }

  async function serveStatic(req, res, pathname) {
    let relative = decodeURIComponent(pathname);
    if (relative.endsWith("/")) relative += "index.html";
    const file = path.join(webDir, path.normalize(relative));
    if (!file.startsWith(webDir + path.sep)) return sendError(res, "404 page not found", 404);
    try {
      const info = await stat(file);
      if (!info.isFile()) return sendError(res, "404 page not found", 404);
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream",
        "Last-Modified": info.mtime.toUTCString(),
      });
      res.end(req.method === "HEAD" ? undefined : body);
    } catch {
      sendError(res, "404 page not found", 404);
    }
  }

  const server = createServer((req, res) => {
    if (!isLoopbackHost(req.headers.host)) return sendError(res, "loopback host required", 403);
    for (const [name, value] of SECURITY_HEADERS) res.setHeader(name, value);
    const pathname = new URL(req.url, "http://127.0.0.1").pathname;
    const handler = pathname.startsWith("/api/") ? handleApi(req, res, pathname) : req.method === "GET" || req.method === "HEAD" ? serveStatic(req, res, pathname) : null;
    if (handler === null) {
      res.setHeader("Allow", "GET, HEAD");
      return sendError(res, "Method Not Allowed", 405);
    }
    handler.catch((error) => {
      console.error(error);
      if (!res.headersSent) sendError(res, "internal error", 500);
    });
  });

  const separator = options.listen.lastIndexOf(":");
  const host = options.listen.slice(0, separator) || "127.0.0.1";
  if (!isLoopbackHost(options.listen)) throw new Error("refusing non-loopback listen address");
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(Number(options.listen.slice(separator + 1)), host, resolve);
  });
  const address = `http://${host}:${server.address().port}`;
  return { server, token, address, capabilityUrl: `${address}/#token=${token}` };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const mock = await startMock(options);
  process.stdout.write(`ZEVU Lab ${runnerVersion} (mock)\nLocal-only address: ${mock.address}\nResults stay on this computer. Press Control-C to stop.\n`);
  if (options.printUrl) {
    process.stdout.write(`Open this address in a browser: ${mock.capabilityUrl}\n`);
  } else if (options.open) {
    setTimeout(() => {
      const opener = spawn("xdg-open", [mock.capabilityUrl], { stdio: "ignore", detached: true });
      opener.on("error", () => process.stdout.write(`Open this address in a browser: ${mock.capabilityUrl}\n`));
      opener.unref();
    }, 250);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
}
