// A stand-in for the ZEVU Lab service, for working on the page without the real program: it
// serves resources/web with the service's security headers and fakes the JSON API (agent
// status, a run that walks through its arms within seconds, a study of such runs, cancellation,
// receipts and the history of past runs and studies). Loopback only. Nothing is written to disk.
//
//   node tests/browser/mock_server.mjs [-listen 127.0.0.1:0] [-no-open] [-print-url]
//        [-status ready|not-found|not-signed-in|login-unreadable|version-failed]
//        [-arm-ms 2500] [-hang B] [-history seeded]
//
// Like the service it prints the banner and then hands the capability URL to xdg-open, or
// prints "Open this address in a browser: <url>" when that cannot be started. -print-url
// prints that line straight away (handy by hand). -hang makes the arms of the given conditions
// run until the run is cancelled. -history seeded starts the history with past entries of each
// kind: a run whose receipt does not match its folder, a run of another protocol (its digests
// checked only), a damaged run and a study of two runs.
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

export const STATUS_REASONS = {
  "not-found": "Codex was not found. Install the ChatGPT/Codex app or pass --codex with the executable path.",
  "not-signed-in": "Sign in to Codex with ChatGPT before running the lab.",
  "login-unreadable": "Codex exists but login status could not be read.",
  "version-failed": "Codex exists but its version check failed.",
};

const OUTPUT_BASE = "/home/you/Documents/ZEVU Lab Runs";

// The findings of the seeded run whose receipt does not match its folder.
export const SEEDED_MISMATCH_FINDINGS = [
  "arm-B/answers.json: SHA-256 differs from the receipt",
  "arm-B/artifacts/t5.txt: missing",
];
// The finding of the seeded run of another protocol, whose scores could not be recomputed.
export const SEEDED_OTHER_PROTOCOL_FINDING = "different protocol: not re-scored";

// Fake per-condition outcomes, so the results table and chart have something to show.
const FAKE_SCORES = {
  A: { tasks: [1, 1, 0, 1, 0, 1, 1, 0, 1, 0], t5: 1, severe: ["T4"], tokens: 18432, ms: 94213 },
  B: { tasks: [1, 1, 1, 1, 0, 1, 1, 1, 1, 0], t5: 0, severe: [], tokens: 22170, ms: 121980 },
  C: { tasks: [1, 1, 1, 1, 1, 1, 1, 0, 1, 1], t5: 1, severe: [], tokens: 25311, ms: 133402 },
  D: { tasks: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1], t5: 1, severe: [], tokens: 31876, ms: 162555 },
};

function parseArgs(argv) {
  const options = { listen: "127.0.0.1:0", open: true, printUrl: false, status: "ready", armMs: 2500, hang: [], history: "" };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--?/, "");
    const value = () => argv[++i];
    if (name === "listen") options.listen = value();
    else if (name === "no-open") options.open = false;
    else if (name === "print-url") options.printUrl = true;
    else if (name === "status") options.status = value();
    else if (name === "arm-ms") options.armMs = Number(value());
    else if (name === "hang") options.hang = value().split(",").map((k) => k.trim().toUpperCase());
    else if (name === "history") options.history = value();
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

export async function startMock(given) {
  // historyLimit: the most entries the history answers with; more set its "truncated".
  const options = { status: "ready", armMs: 2500, hang: [], history: "", historyLimit: 200, listen: "127.0.0.1:0", ...given };
  const bundle = await loadConditions();
  const token = hex(32);
  const runs = new Map();
  const studies = new Map();
  const receipts = new Map(); // run_id → the text of its RECEIPT.json
  const history = []; // newest first
  let activeRun = "";
  let activeStudy = "";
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

  function makeReceipt(runId, arms, startedAt) {
    return {
      schema: "org.vexlo.zevu-lab.receipt.v1",
      status: "running",
      runner_version: runnerVersion,
      run_id: runId,
      started_at: startedAt.toISOString(),
      completed_at: null,
      system: { os: "windows", arch: "amd64" },
      codex: { version: "codex-cli 0.169.0", authentication: "ChatGPT", api_key_available_to_child: false },
      protocol,
      execution: {
        requested_arms: [...arms],
        randomized_order: [...arms].sort(() => Math.random() - 0.5),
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
  }

  const stampOf = (date) => date.toISOString().replace(/[-:]/g, "").replace(/\.\d+Z$/, "Z");
  const receiptFileText = (receipt) => `${JSON.stringify(receipt, null, 2)}\n`;

  // A run as the history lists it, from its receipt.
  function historyRun(receipt, folder, verification = { verdict: "verified", findings: [] }, sameProtocol = true) {
    return {
      run_id: receipt.run_id,
      folder,
      started_at: receipt.started_at,
      status: receipt.status,
      arms: receipt.arms.map((a) => ({ key: a.arm, label: a.label, total_points: a.score.total_points })),
      same_protocol: sameProtocol,
      damaged: false,
      verification,
    };
  }

  // Runs `run` through arms; its folder lies in base. onEnd(run) follows the receipt.
  function driveRun(run, arms, base, onEnd) {
    const startedAt = new Date();
    const receipt = makeReceipt(run.state.run_id, arms, startedAt);
    const order = receipt.execution.randomized_order;
    const finish = () => {
      receipt.completed_at = new Date().toISOString();
      receipt.status = run.cancelled ? "cancelled" : "complete";
      run.state.current_arm = null;
      run.state.status = receipt.status;
      run.state.receipt = receipt;
      const folder = run.state.output_folder;
      delete run.state.output_folder;
      run.state.output_folder = folder;
      receipts.set(run.state.run_id, receiptFileText(receipt));
      if (activeRun === run.state.run_id) activeRun = "";
      onEnd(run);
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
      if (run.cancelled) return finish();
      run.state.status = "running";
      run.state.output_folder = `${base}/${stampOf(startedAt)}_${run.state.run_id}`;
      nextArm(0);
    }, 300);
  }

  function newRun() {
    const id = hex(12);
    const run = { state: { run_id: id, status: "queued", current_arm: null, completed_arms: [], error: null }, cancelled: false };
    runs.set(id, run);
    activeRun = id;
    return run;
  }

  function cancelRun(run) {
    if (run.state.status === "queued" || run.state.status === "running") {
      run.cancelled = true;
      run.state.status = "cancelling";
      if (run.endCurrent) run.endCurrent();
    }
  }

  // Runs the study's runs one after another; the study is listed in the history from its start.
  function driveStudy(study, arms) {
    const created = new Date();
    const listed = {
      kind: "study",
      study_id: study.state.study_id,
      folder: "",
      created_at: created.toISOString(),
      status: "running",
      arms: [...arms],
      repeats: study.state.repeats,
      damaged: false,
      runs: [],
    };
    const end = (status) => {
      study.state.status = status;
      study.state.current_run = null;
      listed.status = status;
      if (activeStudy === study.state.study_id) activeStudy = "";
    };
    const nextRun = () => {
      if (study.cancelled) return end("cancelled");
      if (study.state.completed_runs >= study.state.repeats) return end("complete");
      const run = newRun();
      study.current = run;
      study.state.current_run = run.state.run_id;
      study.state.run_ids.push(run.state.run_id);
      driveRun(run, arms, listed.folder, (ended) => {
        study.current = null;
        study.state.completed_runs++;
        study.state.current_run = null;
        listed.runs.push(historyRun(ended.state.receipt, ended.state.output_folder));
        // A cancel of the study's current run is a cancel of the study.
        if (ended.state.status === "cancelled") study.cancelled = true;
        setTimeout(nextRun, 200);
      });
    };
    setTimeout(() => {
      if (study.cancelled) return end("cancelled");
      study.state.status = "running";
      listed.folder = `${OUTPUT_BASE}/${stampOf(created)}_study_${study.state.study_id}`;
      study.state.output_folder = listed.folder;
      history.unshift(listed);
      nextRun();
    }, 300);
  }

  // Reads a start request's body: the allowed keys in any letter case. Returns the request or
  // sends the refusal a run and a study share and returns null.
  async function readStart(req, res, keys, refusal) {
    let body = "";
    for await (const chunk of req) body += chunk;
    let request;
    try {
      request = JSON.parse(body);
      if (request !== null && (typeof request !== "object" || Array.isArray(request))) throw new Error();
      for (const k of Object.keys(request || {})) if (!keys.includes(k.toLowerCase())) throw new Error();
    } catch {
      sendError(res, refusal, 400);
      return null;
    }
    if (!request || request.acknowledge_usage !== true) {
      sendError(res, "usage acknowledgement required", 400);
      return null;
    }
    const arms = Array.isArray(request.arms) ? request.arms : [];
    const known = Object.keys(bundle.conditions);
    if (arms.length === 0 || arms.length > known.length) {
      sendError(res, "select between one and four conditions", 400);
      return null;
    }
    const normalised = [];
    for (const entry of arms) {
      const key = String(entry ?? "").trim().toUpperCase();
      if (!known.includes(key)) {
        sendError(res, `unknown condition ${JSON.stringify(String(entry ?? ""))}`, 400);
        return null;
      }
      if (normalised.includes(key)) {
        sendError(res, `duplicate condition ${JSON.stringify(key)}`, 400);
        return null;
      }
      normalised.push(key);
    }
    normalised.sort();
    return { ...request, arms: normalised };
  }

  // The refusals of an agent that is not ready and of a slot that is taken; true when sent.
  function refuseStart(res) {
    if (options.status === "not-found") sendError(res, "Codex not found", 412);
    else if (options.status !== "ready") sendError(res, "ChatGPT-authenticated Codex login required", 412);
    else if (activeRun || activeStudy) sendError(res, "another run is already active", 409);
    else return false;
    return true;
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
    const reading = req.method === "GET" || req.method === "HEAD";
    if (pathname === "/api/status" && reading) {
      return setTimeout(() => sendJSON(res, 200, statusAnswer()), 150);
    }
    if (pathname === "/api/run" && req.method === "POST") {
      const request = await readStart(req, res, ["arms", "acknowledge_usage"], "invalid run request");
      if (!request || refuseStart(res)) return;
      const run = newRun();
      driveRun(run, request.arms, OUTPUT_BASE, (ended) => history.unshift({ kind: "run", run: historyRun(ended.state.receipt, ended.state.output_folder) }));
      return sendJSON(res, 202, { run_id: run.state.run_id });
    }
    if (pathname === "/api/study" && req.method === "POST") {
      const request = await readStart(req, res, ["arms", "acknowledge_usage", "repeats"], "invalid run request");
      if (!request) return;
      if (!Number.isInteger(request.repeats) || request.repeats < 1 || request.repeats > 50) {
        return sendError(res, "repeats must be between 1 and 50", 400);
      }
      if (refuseStart(res)) return;
      const id = hex(12);
      const study = {
        state: { study_id: id, status: "queued", repeats: request.repeats, completed_runs: 0, current_run: null, run_ids: [], output_folder: "", error: null },
        cancelled: false,
        current: null,
      };
      studies.set(id, study);
      activeStudy = id;
      driveStudy(study, request.arms);
      return sendJSON(res, 202, { study_id: id });
    }
    const studyMatch = /^\/api\/study\/([^/]+)(\/cancel)?$/.exec(pathname);
    if (studyMatch) {
      const study = studies.get(decodeURIComponent(studyMatch[1]));
      if (studyMatch[2] && req.method === "POST") {
        if (!study) return sendError(res, "404 page not found", 404);
        if (study.state.status === "queued" || study.state.status === "running") {
          study.cancelled = true;
          study.state.status = "cancelling";
          if (study.current) cancelRun(study.current);
        }
        return sendJSON(res, 202, { status: "cancelling" });
      }
      if (!studyMatch[2] && reading) {
        if (!study) return sendError(res, "404 page not found", 404);
        return sendJSON(res, 200, study.state);
      }
    }
    const match = /^\/api\/run\/([^/]+)(\/cancel|\/receipt)?$/.exec(pathname);
    if (match) {
      const run = runs.get(decodeURIComponent(match[1]));
      const action = match[2] || "";
      if (action === "/cancel" && req.method === "POST") {
        if (!run) return sendError(res, "404 page not found", 404);
        cancelRun(run);
        return sendJSON(res, 202, { status: "cancelling" });
      }
      if (action === "/receipt" && reading) {
        if (!run || !run.state.receipt) return sendError(res, "receipt not ready", 404);
        res.setHeader("Content-Disposition", `attachment; filename="ZEVU-Lab-${run.state.run_id}-receipt.json"`);
        return sendJSON(res, 200, run.state.receipt);
      }
      if (action === "" && reading) {
        if (!run) return sendError(res, "404 page not found", 404);
        return sendJSON(res, 200, run.state);
      }
    }
    if (pathname === "/api/history" && reading) {
      return sendJSON(res, 200, { entries: history.slice(0, options.historyLimit), truncated: history.length > options.historyLimit });
    }
    const receiptMatch = /^\/api\/history\/run\/([^/]+)\/receipt$/.exec(pathname);
    if (receiptMatch && reading) {
      const id = decodeURIComponent(receiptMatch[1]);
      const text = receipts.get(id);
      if (text === undefined) return sendError(res, "404 page not found", 404);
      res.setHeader("Content-Disposition", `attachment; filename="ZEVU-Lab-${id}-receipt.json"`);
      return send(res, 200, text, "application/json; charset=utf-8");
    }
    if (reading) return serveStatic(req, res, pathname);
    res.setHeader("Allow", "GET, HEAD");
    return sendError(res, "Method Not Allowed", 405);
  }

  // Past entries of each kind, older than anything started later.
  function seedHistory() {
    const now = Date.now();
    const day = 86_400_000;
    const past = (keys, age, { verification, sameProtocol = true, base = OUTPUT_BASE } = {}) => {
      const startedAt = new Date(now - age);
      const receipt = makeReceipt(hex(12), keys, startedAt);
      receipt.arms = receipt.execution.randomized_order.map((key) => armRecord(key, false));
      receipt.status = "complete";
      receipt.completed_at = new Date(startedAt.getTime() + 9 * 60_000).toISOString();
      if (!sameProtocol) receipt.protocol = { ...protocol, task_packet_sha256: sha(), answer_key_sha256: sha() };
      receipts.set(receipt.run_id, receiptFileText(receipt));
      return historyRun(receipt, `${base}/${stampOf(startedAt)}_${receipt.run_id}`, verification, sameProtocol);
    };
    const damagedAt = new Date(now - 3 * day);
    const damagedId = hex(12);
    const studyAt = new Date(now - 4 * day);
    const studyId = hex(12);
    const studyFolder = `${OUTPUT_BASE}/${stampOf(studyAt)}_study_${studyId}`;
    history.push(
      { kind: "run", run: past(["A", "B"], day, { verification: { verdict: "mismatch", findings: SEEDED_MISMATCH_FINDINGS } }) },
      {
        kind: "run",
        run: past(["C"], 2 * day, { sameProtocol: false, verification: { verdict: "digests only", findings: [SEEDED_OTHER_PROTOCOL_FINDING] } }),
      },
      {
        kind: "run",
        run: {
          run_id: damagedId,
          folder: `${OUTPUT_BASE}/${stampOf(damagedAt)}_${damagedId}`,
          started_at: damagedAt.toISOString(),
          status: null,
          arms: [],
          same_protocol: true,
          damaged: true,
          verification: { verdict: "incomplete", findings: ["RECEIPT.json: missing"] },
        },
      },
      {
        kind: "study",
        study_id: studyId,
        folder: studyFolder,
        created_at: studyAt.toISOString(),
        status: "complete",
        arms: ["A", "D"],
        repeats: 2,
        damaged: false,
        runs: [past(["A", "D"], 4 * day - 60_000, { base: studyFolder }), past(["A", "D"], 4 * day - 12 * 60_000, { base: studyFolder })],
      },
    );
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
  if (options.history === "seeded") seedHistory();
  return {
    server,
    token,
    address,
    capabilityUrl: `${address}/#token=${token}`,
    history,
    // Changes what the status answer says, as if the visitor had fixed (or broken) the agent.
    setStatus(status) {
      options.status = status;
    },
    // Makes the arms of the given conditions that start from now on run until cancelled.
    setHang(keys) {
      options.hang = keys;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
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
