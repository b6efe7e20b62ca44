// The page words the service's error texts in resources/web/error_texts.js. This reads every
// error text the service can send from its C++ sources and checks that the page's tables hold
// exactly those texts, then checks how the page words a few answers.
//   node tests/browser/error_texts_test.mjs
//
// The sources read are src/**/*.cc and *.h without *_test.cc, *_fuzz.cc, testing/ and
// test_agent/, with comments blanked out. Texts are found in two places:
//
//   Error answers: the text argument of every call writeError(<response>, <text>, <status>),
//   and the Error value of every call writeError(<response>, <error>).
//   A run's and a study's error: every assignment <variable>.Error = <text> (or ->Error) where
//   the variable is declared as a runState or a StudyState. An armReceipt's Error is shown as
//   the service wrote it and is not read.
//
// A text expression is read as:
//   "literal" (adjacent literals joined)   the whole text
//   "literal" + anything                   a prefix; the page matches the rest by prefix
//   a local variable                       every value the enclosing function assigns to it
//   kName                                  the literal kName is defined with
//   a parameter of the enclosing function  the same argument at every call of that function
//                                          (of a lambda named by auto name = [...](...) {...}:
//                                          its calls within the function that declares it)
//   e.message                              the Error value e
// An Error value is read as:
//   v.error()                              the errors of the function whose call v is set from:
//                                          its fail("...") and wrapError("...", e) texts, and
//                                          those of the calls it returns or unwraps with
//                                          tl::unexpected(w.error())
//   a parameter of the enclosing function  the same argument at every call of that function
// Anything else (a ternary, a text built at run time, a type the reading cannot name) makes
// the test fail with the place it could not read, so a new form is never skipped in silence.
import assert from "node:assert/strict";
import { copyFile, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { makeChecks } from "./checks.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The types whose Error member is a run's `error` and a study's (read), and an arm's (shown as
// written).
const RUN_STATE_TYPE = "runState";
const STUDY_STATE_TYPE = "StudyState";
const ARM_RECORD_TYPE = "armReceipt";

// ---------------------------------------------------------------------------------------------
// The page's tables.

// The page's scripts are ES modules written for the browser; Node loads them as such from a
// copy beside a package.json that says so.
export async function loadPageErrorTexts(webDir = path.join(root, "resources/web")) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "zevu-error-texts-"));
  try {
    await writeFile(path.join(dir, "package.json"), '{"type":"module"}\n');
    for (const name of await readdir(webDir)) {
      if (name.endsWith(".js")) await copyFile(path.join(webDir, name), path.join(dir, name));
    }
    return await import(pathToFileURL(path.join(dir, "error_texts.js")).href);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------------------------
// Reading C++ sources.

const KEYWORDS = new Set(
  "if for while switch catch return sizeof alignof decltype static_assert do else new delete throw case co_return co_await noexcept requires".split(" "),
);

// Returns the text with comments blanked (`code`) and, in `masked`, the insides of string and
// character literals blanked too, both the length of text so that offsets agree.
function blank(text) {
  const code = text.split("");
  const masked = text.split("");
  const clear = (from, to, both) => {
    for (let i = from; i < to; i++) {
      if (text[i] === "\n") continue;
      masked[i] = " ";
      if (both) code[i] = " ";
    }
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "/" && text[i + 1] === "/") {
      const end = text.indexOf("\n", i);
      const stop = end < 0 ? text.length : end;
      clear(i, stop, true);
      i = stop;
    } else if (c === "/" && text[i + 1] === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      clear(i, stop, true);
      i = stop;
    } else if (c === "R" && text[i + 1] === '"' && !/\w/.test(text[i - 1] || "")) {
      const open = text.indexOf("(", i);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(`)${delimiter}"`, open);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      clear(i + 1, stop, false);
      i = stop;
    } else if (c === '"' || (c === "'" && !/[0-9A-Fa-f]/.test(text[i - 1] || ""))) {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== "\n") j += text[j] === "\\" ? 2 : 1;
      clear(i + 1, j, false);
      i = j + 1;
    } else {
      i++;
    }
  }
  return { code: code.join(""), masked: masked.join("") };
}

const OPENERS = { "(": ")", "[": "]", "{": "}" };

// The offset of the bracket that closes the one at open, in masked text.
function closing(masked, open) {
  const stack = [];
  for (let i = open; i < masked.length; i++) {
    const c = masked[i];
    if (OPENERS[c]) stack.push(OPENERS[c]);
    else if (c === ")" || c === "]" || c === "}") {
      if (stack.pop() !== c) return -1;
      if (stack.length === 0) return i;
    }
  }
  return -1;
}

// Splits masked[from, to) at its top-level commas; with angles, <...> nests too (for parameter
// lists, where < is never a comparison). Returns [start, end] pairs.
function splitTopLevel(masked, from, to, angles) {
  const parts = [];
  let depth = 0;
  let start = from;
  for (let i = from; i < to; i++) {
    const c = masked[i];
    if ("([{".includes(c) || (angles && c === "<")) depth++;
    else if (")]}".includes(c) || (angles && c === ">" && masked[i - 1] !== "-")) depth--;
    else if (c === "," && depth === 0) {
      parts.push([start, i]);
      start = i + 1;
    }
  }
  if (masked.slice(start, to).trim() || parts.length) parts.push([start, to]);
  return parts;
}

const NAMED_PARAMETER =
  /^(?:(?:const|volatile|struct|class|typename|unsigned|signed|long|short)\s+)*([A-Za-z_][\w:]*)(?:\s*<[^]*>)?(?:\s+const)?(?:\s*[&*]+\s*|\s+)(?:const\s+)?([A-Za-z_]\w*)(?:\s*\[[^\]]*\])?$/;

// The name a parameter declaration declares, or "" when it is not one.
function parameterName(declaration) {
  const text = declaration.replace(/\s+/g, " ").trim().replace(/\s*=[^]*$/, "");
  const match = NAMED_PARAMETER.exec(text);
  return match && !KEYWORDS.has(match[1]) ? match[2] : "";
}

// Whether an argument list is a declaration's parameters rather than a call's arguments.
function isDeclaration(firstArgument) {
  const text = firstArgument.replace(/\s+/g, " ").trim();
  return parameterName(text) !== "" || /[&*]$/.test(text) || /^const\b/.test(text);
}

class SourceFile {
  constructor(file, text) {
    this.file = file;
    this.text = text;
    ({ code: this.code, masked: this.masked } = blank(text));
    this.definitions = this.findDefinitions();
  }

  lineOf(offset) {
    return this.text.slice(0, offset).split("\n").length;
  }

  where(offset) {
    return `${this.file}:${this.lineOf(offset)}`;
  }

  // Every function definition: a name, its parameter list and a body in braces.
  findDefinitions() {
    const found = [];
    for (const match of this.masked.matchAll(/\b([A-Za-z_]\w*)\s*\(/g)) {
      const name = match[1];
      if (KEYWORDS.has(name)) continue;
      const open = match.index + match[0].length - 1;
      const close = closing(this.masked, open);
      if (close < 0) continue;
      const after = /^(?:\s|const\b|noexcept\b|override\b|final\b)*(?:->[^{;()]*)?\{/.exec(this.masked.slice(close + 1));
      if (!after) continue;
      const bodyStart = close + after[0].length;
      const bodyEnd = closing(this.masked, bodyStart);
      if (bodyEnd < 0) continue;
      const qualifier = /(\w+)\s*::\s*$/.exec(this.masked.slice(Math.max(0, match.index - 200), match.index));
      const parameters = splitTopLevel(this.masked, open + 1, close, true).map(([s, e]) =>
        parameterName(this.masked.slice(s, e)),
      );
      found.push({ source: this, name, owner: qualifier ? qualifier[1] : "", parameters, bodyStart, bodyEnd });
    }
    // A lambda given a name, auto name = [captures](parameters) { body }, is a function of that
    // name too, called only within the function that declares it (its scope).
    const functions = [...found];
    for (const match of this.masked.matchAll(/\bauto\s+([A-Za-z_]\w*)\s*=\s*\[[^\]]*\]\s*/g)) {
      const name = match[1];
      let at = match.index + match[0].length;
      let parameters = [];
      if (this.masked[at] === "(") {
        const close = closing(this.masked, at);
        if (close < 0) continue;
        parameters = splitTopLevel(this.masked, at + 1, close, true).map(([s, e]) => parameterName(this.masked.slice(s, e)));
        at = close + 1;
      }
      const after = /^(?:\s|mutable\b|constexpr\b|noexcept\b)*(?:->[^{;()]*)?\{/.exec(this.masked.slice(at));
      if (!after) continue;
      const bodyStart = at + after[0].length;
      const bodyEnd = closing(this.masked, bodyStart - 1);
      if (bodyEnd < 0) continue;
      const around = functions.filter((d) => d.bodyStart < match.index && match.index < d.bodyEnd).sort((a, b) => b.bodyStart - a.bodyStart)[0];
      const scope = around ? [around.bodyStart, around.bodyEnd] : [0, this.masked.length];
      found.push({ source: this, name, owner: "", parameters, bodyStart, bodyEnd, scope });
    }
    return found;
  }

  // Definitions whose body holds offset, innermost first.
  enclosing(offset) {
    return this.definitions
      .filter((d) => d.bodyStart < offset && offset < d.bodyEnd)
      .sort((a, b) => b.bodyStart - a.bodyStart);
  }

  // Every call of a function named name in [from, to): its offset and argument texts.
  calls(name, from = 0, to = this.masked.length) {
    const found = [];
    const pattern = new RegExp(`\\b${name}\\s*\\(`, "g");
    pattern.lastIndex = from;
    for (let match; (match = pattern.exec(this.masked)) && match.index < to; ) {
      const open = match.index + match[0].length - 1;
      const close = closing(this.masked, open);
      if (close < 0) continue;
      if (/^(?:\s|const\b|noexcept\b|override\b|final\b)*\{/.test(this.masked.slice(close + 1))) continue;
      const args = splitTopLevel(this.masked, open + 1, close, false).map(([s, e]) => ({
        code: this.code.slice(s, e).trim(),
        masked: this.masked.slice(s, e).trim(),
      }));
      if (args.length && isDeclaration(args[0].masked)) continue;
      const before = this.masked.slice(Math.max(0, match.index - 100), match.index);
      found.push({ offset: match.index, args, owner: /(\w+)\s*(?:\.|->)\s*$/.exec(before)?.[1] || "" });
    }
    return found;
  }

  // The declared type of variable name, from its last declaration before offset.
  typeOf(name, offset) {
    const pattern = new RegExp(`([A-Za-z_][\\w:]*(?:\\s*<[^;{}()]*>)?)[\\s&*]+${name}\\s*[,)=;{(\\[]`, "g");
    let type = "";
    for (const match of this.masked.slice(0, offset).matchAll(pattern)) {
      if (!KEYWORDS.has(match[1])) type = match[1];
    }
    return type;
  }

  // The class of variable name before offset, without namespace or template arguments.
  classOf(name, offset) {
    return this.typeOf(name, offset).replace(/<[^]*$/, "").split("::").pop();
  }
}

// Reads a C++ string literal sequence at the start of code: its text and what follows it.
function readLiteral(code) {
  const pattern = /^\s*(?:u8|[LuU])?"((?:[^"\\\n]|\\.)*)"/;
  let rest = code;
  let text = "";
  let match;
  let any = false;
  while ((match = pattern.exec(rest))) {
    any = true;
    text += match[1].replace(/\\(x[0-9A-Fa-f]+|[0-7]{1,3}|.)/g, (_, e) => {
      if (e[0] === "x") return String.fromCharCode(parseInt(e.slice(1), 16));
      if (/^[0-7]/.test(e)) return String.fromCharCode(parseInt(e, 8));
      return { n: "\n", t: "\t", r: "\r", a: "\x07", b: "\b", f: "\f", v: "\v" }[e] ?? e;
    });
    rest = rest.slice(match[0].length);
  }
  return any ? { text, rest: rest.trim() } : null;
}

// Reads the error texts of a set of sources (objects of file and text). Returns `answers`,
// `runErrors` and `studyErrors` as Maps from "text:<t>" or "prefix:<p>" to the places that send
// it, and `unreadable`, the places whose text could not be read.
export function readServiceTexts(sources) {
  const files = sources.map(({ file, text }) => new SourceFile(file, text));
  const answers = new Map();
  const runErrors = new Map();
  const studyErrors = new Map();
  const unreadable = [];
  const definitionsNamed = (name) => files.flatMap((f) => f.definitions.filter((d) => d.name === name));

  const add = (into, kind, value, where) => {
    const key = `${kind}:${value}`;
    if (!into.has(key)) into.set(key, new Set());
    into.get(key).add(where);
  };

  // A parameter of the innermost function around offset that declares name.
  const parameterAt = (source, offset, name) => {
    for (const definition of source.enclosing(offset)) {
      const index = definition.parameters.indexOf(name);
      if (index >= 0) return { definition, index };
    }
    return null;
  };

  // Runs read(source, offset, argument) on the same argument of every call of the function the
  // parameter belongs to. A parameter of entry itself (the function whose calls are being
  // read, as writeError's Error overload passes its error on) adds nothing new.
  const forwarded = (parameter, entry, read) => {
    const { definition } = parameter;
    if (definition.name === entry) return;
    for (const source of definition.scope ? [definition.source] : files) {
      for (const call of source.calls(definition.name, ...(definition.scope || []))) {
        const argument = call.args[parameter.index];
        if (argument) read(source, call.offset, argument);
      }
    }
  };

  const readText = (into, entry, source, offset, argument, seen = new Set()) => {
    const where = source.where(offset);
    const literal = readLiteral(argument.code);
    if (literal && literal.rest === "") return add(into, "text", literal.text, where);
    if (literal && literal.rest.startsWith("+")) return add(into, "prefix", literal.text, where);
    const member = /^([^]*?)\s*(?:\.|->)\s*message$/.exec(argument.masked);
    if (member) {
      const error = { code: argument.code.slice(0, member[1].length), masked: member[1] };
      return readError(into, entry, source, offset, error, seen);
    }
    if (/^[A-Za-z_]\w*$/.test(argument.masked)) {
      const name = argument.masked;
      const parameter = parameterAt(source, offset, name);
      if (parameter) {
        return forwarded(parameter, entry, (s, o, a) => readText(into, entry, s, o, a, seen));
      }
      // A local variable: every value the outermost function around offset assigns to it.
      const around = source.enclosing(offset).at(-1);
      if (around) {
        const assigned = new RegExp(`\\b${name}\\s*=(?!=)`, "g");
        const values = [];
        for (const match of source.masked.slice(around.bodyStart, around.bodyEnd).matchAll(assigned)) {
          const from = around.bodyStart + match.index + match[0].length;
          const end = source.masked.indexOf(";", from);
          values.push({ offset: from, code: source.code.slice(from, end).trim(), masked: source.masked.slice(from, end).trim() });
        }
        if (values.length) {
          for (const value of values) readText(into, entry, source, value.offset, value, seen);
          return;
        }
      }
      // A constant, kName: the literal it is defined with, wherever that is.
      for (const candidate of /^k[A-Z]/.test(name) ? [source, ...files] : []) {
        const definition = new RegExp(`\\b${name}\\s*(?:\\[\\s*\\])?\\s*(?:=|\\{)\\s*(?=")`).exec(candidate.masked);
        const value = definition && readLiteral(candidate.code.slice(definition.index + definition[0].length));
        if (value) return add(into, "text", value.text, where);
      }
    }
    unreadable.push(`${where}: ${argument.code}`);
  };

  // The errors that the function called to set variable name before offset can return.
  const readProducer = (into, entry, source, offset, name, seen) => {
    const around = source.enclosing(offset)[0];
    const from = around ? around.bodyStart : 0;
    const pattern = new RegExp(
      `\\b${name}\\s*=(?!=)\\s*((?:[A-Za-z_]\\w*\\s*(?:\\.|->|::)\\s*)*)([A-Za-z_]\\w*)\\s*(?:<[^;()]*>\\s*)?\\(`,
      "g",
    );
    let last = null;
    for (const match of source.masked.slice(from, offset).matchAll(pattern)) last = match;
    if (!last) return false;
    const chain = last[1].replace(/\s+/g, "");
    const owner = /^([A-Za-z_]\w*)(?:\.|->)/.exec(chain);
    readFunction(into, entry, last[2], owner ? source.classOf(owner[1], from + last.index) : "", seen);
    return true;
  };

  const readError = (into, entry, source, offset, argument, seen = new Set()) => {
    const value = /^([A-Za-z_]\w*)\s*(?:\.|->)\s*error\s*\(\s*\)$/.exec(argument.masked);
    if (value && readProducer(into, entry, source, offset, value[1], seen)) return;
    if (/^[A-Za-z_]\w*$/.test(argument.masked)) {
      const parameter = parameterAt(source, offset, argument.masked);
      if (parameter) return forwarded(parameter, entry, (s, o, a) => readError(into, entry, s, o, a, seen));
    }
    unreadable.push(`${source.where(offset)}: the error ${argument.code}`);
  };

  // The errors a function can return: its fail and wrapError texts, and those of the calls it
  // returns or unwraps. Every definition of that name counts, or those of owner when known.
  const readFunction = (into, entry, name, owner, seen) => {
    let definitions = definitionsNamed(name);
    const owned = definitions.filter((d) => d.owner === owner);
    if (owner && owned.length) definitions = owned;
    for (const definition of definitions) {
      if (seen.has(definition)) continue;
      seen.add(definition);
      const { source, bodyStart, bodyEnd } = definition;
      for (const call of source.calls("fail", bodyStart, bodyEnd)) {
        if (call.args[0]) readText(into, entry, source, call.offset, call.args[0], seen);
      }
      for (const call of source.calls("wrapError", bodyStart, bodyEnd)) {
        const context = call.args[0] && readLiteral(call.args[0].code);
        if (context && context.rest === "") add(into, "prefix", `${context.text}: `, source.where(call.offset));
        else unreadable.push(`${source.where(call.offset)}: wrapError(${call.args.map((a) => a.code).join(", ")})`);
      }
      for (const call of source.calls("unexpected", bodyStart, bodyEnd)) {
        if (call.args[0]) readError(into, entry, source, call.offset, call.args[0], seen);
      }
      const body = source.masked.slice(bodyStart, bodyEnd);
      const returned = /\breturn\s+((?:[A-Za-z_]\w*\s*(?:\.|->)\s*)?)([A-Za-z_]\w*)\s*\(/g;
      for (const match of body.matchAll(returned)) {
        if (["fail", "wrapError", "unexpected"].includes(match[2])) continue;
        const object = /^([A-Za-z_]\w*)/.exec(match[1])?.[1];
        readFunction(into, entry, match[2], object ? source.classOf(object, bodyStart + match.index) : "", seen);
      }
    }
  };

  for (const source of files) {
    for (const call of source.calls("writeError")) {
      if (call.args.length === 2) readError(answers, "writeError", source, call.offset, call.args[1]);
      else if (call.args.length >= 2) readText(answers, "writeError", source, call.offset, call.args[1]);
    }
    for (const match of source.masked.matchAll(/\b([A-Za-z_]\w*)\s*(?:\.|->)\s*Error\s*=(?!=)/g)) {
      const end = source.masked.indexOf(";", match.index);
      const value = { code: source.code.slice(match.index + match[0].length, end).trim() };
      value.masked = source.masked.slice(match.index + match[0].length, end).trim();
      const type = source.typeOf(match[1], match.index);
      if (new RegExp(`\\b${ARM_RECORD_TYPE}\\b`).test(type)) continue;
      if (new RegExp(`\\b${RUN_STATE_TYPE}\\b`).test(type)) readText(runErrors, "", source, match.index, value);
      else if (new RegExp(`\\b${STUDY_STATE_TYPE}\\b`).test(type)) readText(studyErrors, "", source, match.index, value);
      else unreadable.push(`${source.where(match.index)}: ${match[0].replace(/\s*=$/, "")} of type "${type || "unknown"}"`);
    }
  }
  return { answers, runErrors, studyErrors, unreadable };
}

export async function loadServiceSources(dir = path.join(root, "src")) {
  const sources = [];
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile() || !/\.(cc|h)$/.test(entry.name) || /_(test|fuzz)\.cc$/.test(entry.name)) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    const file = path.relative(root, full).split(path.sep).join("/");
    if (/(^|\/)(testing|test_agent)\//.test(file)) continue;
    sources.push({ file, text: await readFile(full, "utf8") });
  }
  return sources.sort((a, b) => (a.file < b.file ? -1 : 1));
}

// ---------------------------------------------------------------------------------------------
// Checks.

const keyOf = (entry) => (entry.prefix !== undefined ? `prefix:${entry.prefix}` : `text:${entry.text}`);
const show = (key) => {
  const [kind, ...rest] = key.split(":");
  return `${kind} ${JSON.stringify(rest.join(":"))}`;
};

// Lists the texts the service sends that the table lacks and the entries it never sends.
function compare(sent, table, name) {
  const entries = new Set(table.map(keyOf));
  const problems = [];
  for (const [key, places] of sent) {
    if (!entries.has(key)) problems.push(`${show(key)} (sent at ${[...places].join(", ")}) has no entry in ${name}`);
  }
  for (const key of entries) {
    if (!sent.has(key)) problems.push(`${name} has an entry for ${show(key)}, which the service never sends`);
  }
  return problems;
}

// A fixture in the shapes the service's sources use, to show that the reading finds each.
const FIXTURE = [
  {
    file: "answers.cc",
    text: `
void writeError(Response& response, std::string_view text, int status);
void writeError(Response& response, const Error& error) {
  writeError(response, error.message, httpStatus(error.kind));
}`,
  },
  {
    file: "handlers.cc",
    text: `
constexpr std::string_view kGone = "gone for good";
namespace {
Result<int> parse(std::string_view body) {
  auto invalid = [] { return fail("bad \\"body\\"", ErrorKind::invalidRequest); };
  if (body.empty()) return invalid();
  if (body[0] == '"') return fail("quoted " + std::string(body), ErrorKind::invalidRequest);
  return checkMore(body, [](const std::function<bool(int)>& f) { return f(1); });
}
}  // namespace
Result<int> checkMore(std::string_view body, int limit) {
  if (auto r = load(body); !r) return wrapError("load body", r.error());
  return 1;
}
Result<int> Registry::admit() { return fail("busy", ErrorKind::conflict); }
Result<std::string> Registry::start(const Body& body) {
  auto admitted = admit();
  if (!admitted) return tl::unexpected(admitted.error());
  return fail("could not start");
}
Result<std::string> Other::start() { return fail("not this one"); }
void answerAndClose(int status, std::string_view text) {
  Response response;
  writeError(response, text, status);  // writeError(response, "in a comment", 1)
}
void handle(Registry& registry, const Request& request, Response& response) {
  auto parsed = parse(request.body);
  if (!parsed) return api::writeError(response, parsed.error());
  auto id = registry.start(
      [&](int x) { return x; });
  if (!id) return writeError(response, id.error());
  if (request.body.size() > 9) return answerAndClose(413, "too " "large");
  writeError(response, kGone, 404);
  writeError(response, request.ok ? "yes" : "no", 400);
  auto checked = registry.check();
  if (!checked) return answerAndClose(400, checked.error().message);
}
Result<int> Registry::check() { return fail("unchecked", ErrorKind::invalidRequest); }
std::optional<int> ids(const Request& request, Response& response) {
  auto refuse = [&](std::string_view text, int status = 400) {
    writeError(response, text, status);
    return std::nullopt;
  };
  if (request.body.empty()) return refuse("no ids");
  return refuse("duplicate id " + request.body);
}
void echo(Response& response) {
  std::string reply;
  writeError(response, reply, 500);
}`,
  },
  {
    file: "server.cc",
    text: `
void Connection::refuse(int status) {
  std::string_view text = "too big";
  std::string reply = "somebody else's";
  Response response;
  writeError(response, text, status);
}
void Connection::fail() { refuse(431); }`,
  },
  {
    file: "runs.cc",
    text: `
void Registry::failRun(const std::string& runID, const std::string& message) {
  (void)update(runID, [&](runState& state) { state.Error = message; });
}
void drive(Registry& registry, const std::string& runID) {
  registry.failRun(runID, "run broke");
  armReceipt record;
  record.Error = "an arm's own words";
  (void)registry.update(runID, [&](runState& state) { state.Error = "written late"; });
  auto other = make();
  other->Error = "who knows";
}`,
  },
  {
    file: "studies.cc",
    text: `
void failStudy(Registry& registry, const std::string& studyID, const std::string& message) {
  (void)registry.updateStudy(studyID, [&](StudyState& state) { state.Error = message; });
}
void driveStudy(Registry& registry, const std::string& studyID) {
  if (!registry.ready()) return failStudy(registry, studyID, "no folder");
  std::string failure;
  for (int k = 0; k < 3; ++k) {
    if (k == 1) failure = "first try";
    else if (failure == "") failure = "second try";
  }
  (void)registry.updateStudy(studyID, [&](StudyState& state) {
    if (!failure.empty()) state.Error = failure;
    else state.Error = "record lost";
  });
}
void guessStudy(Registry& registry, const std::string& studyID) {
  std::string why = describe(studyID);
  (void)registry.updateStudy(studyID, [&](StudyState& state) { state.Error = why; });
}`,
  },
];

async function main() {
  const { check, finish } = makeChecks();

  const page = await loadPageErrorTexts();
  const service = readServiceTexts(await loadServiceSources());

  await check("the reading of the sources finds each form of error text", () => {
    const read = readServiceTexts(FIXTURE);
    assert.deepEqual([...read.answers.keys()].sort(), [
      "prefix:duplicate id ",
      'prefix:load body: ',
      "prefix:quoted ",
      "text:bad \"body\"",
      "text:busy",
      "text:could not start",
      "text:gone for good",
      "text:no ids",
      "text:too big",
      "text:too large",
      "text:unchecked",
    ]);
    assert.deepEqual([...read.runErrors.keys()].sort(), ["text:run broke", "text:written late"]);
    assert.deepEqual([...read.studyErrors.keys()].sort(), ["text:first try", "text:no folder", "text:record lost", "text:second try"]);
    assert.deepEqual(read.unreadable, [
      'handlers.cc:34: request.ok ? "yes" : "no"',
      "handlers.cc:49: reply",
      'runs.cc:11: other->Error of type "auto"',
      "studies.cc:18: describe(studyID)",
    ]);
    assert.deepEqual([...read.answers.get("text:too large")], ["handlers.cc:32"]);
  });

  await check("every error text in the service's sources can be read", () => {
    assert.deepEqual(
      service.unreadable,
      [],
      "make these texts literals or constants, or teach tests/browser/error_texts_test.mjs their form",
    );
  });

  await check("the page's tables are well formed and no text matches two entries", () => {
    for (const [name, table] of [
      ["answerTexts", page.answerTexts],
      ["runErrorTexts", page.runErrorTexts],
      ["studyErrorTexts", page.studyErrorTexts],
    ]) {
      const keys = new Set();
      for (const entry of table) {
        const described = JSON.stringify(entry);
        assert.ok((typeof entry.text === "string") !== (typeof entry.prefix === "string"), `${name}: ${described} needs a text or a prefix`);
        const expected = entry.prefix !== undefined ? ["function", "object"] : ["string", "object"];
        assert.ok(expected.includes(typeof entry.shows) && (typeof entry.shows !== "object" || entry.shows === null), `${name}: shows of ${described}`);
        assert.ok(!keys.has(keyOf(entry)), `${name}: ${show(keyOf(entry))} is listed twice`);
        keys.add(keyOf(entry));
      }
      for (const prefix of table.filter((e) => e.prefix !== undefined).map((e) => e.prefix)) {
        for (const other of table) {
          const text = other.prefix ?? other.text;
          if (other.prefix !== prefix) {
            assert.ok(!text.startsWith(prefix), `${name}: ${JSON.stringify(text)} also begins with the prefix ${JSON.stringify(prefix)}`);
          }
        }
      }
    }
  });

  await check("every error answer of the service has an entry in answerTexts, and no other text does", () => {
    const problems = compare(service.answers, page.answerTexts, "answerTexts (resources/web/error_texts.js)");
    assert.deepEqual(problems, []);
  });

  await check("every run error of the service has an entry in runErrorTexts, and no other text does", () => {
    const problems = compare(service.runErrors, page.runErrorTexts, "runErrorTexts (resources/web/error_texts.js)");
    assert.deepEqual(problems, []);
  });

  await check("every study error of the service has an entry in studyErrorTexts, and no other text does", () => {
    const problems = compare(service.studyErrors, page.studyErrorTexts, "studyErrorTexts (resources/web/error_texts.js)");
    assert.deepEqual(problems, []);
  });

  await check("the page words answers by their whole text or their prefix", () => {
    const cases = [
      [403, "invalid origin", "ZEVU Lab refused the request because it did not come from this computer's own page address."],
      [400, "select between one and four conditions", "Choose at least one condition (at most 4)."],
      [400, 'unknown condition "Z\\x01é"', 'ZEVU Lab does not offer the condition "Z\\x01é". Reload the page and choose again.'],
      [400, 'duplicate condition "A"', 'The condition "A" was chosen twice. Reload the page and choose again.'],
      [400, 'unknown condition ""', 'ZEVU Lab does not offer the condition "". Reload the page and choose again.'],
      [400, "400 Bad Request: too many Host headers", "ZEVU Lab answered with an error (400: 400 Bad Request: too many Host headers)."],
      [400, "400 Bad Request", "ZEVU Lab answered with an error (400: 400 Bad Request)."],
      [200, "unreadable answer from the service", "ZEVU Lab answered with an error (200: unreadable answer from the service)."],
      [502, "", "ZEVU Lab answered with an error (502)."],
      [400, "unknown conditions", "ZEVU Lab answered with an error (400: unknown conditions)."],
      [0, "", "ZEVU Lab cannot be reached. Is it still running? Start it again if you closed its window."],
    ];
    for (const [status, text, sentence] of cases) {
      assert.equal(page.answerSentence(status, text), sentence, `${status} ${JSON.stringify(text)}`);
    }
  });

  await check("the page shows a run's or a study's error as the service wrote it unless its table words it", () => {
    for (const [table, sentence] of [
      [page.runErrorTexts, page.runErrorSentence],
      [page.studyErrorTexts, page.studyErrorSentence],
    ]) {
      for (const entry of table) {
        if (entry.prefix === undefined) {
          assert.equal(sentence(entry.text), entry.shows ?? entry.text);
        } else {
          const rest = "0123456789abcdef01234567";
          assert.equal(sentence(entry.prefix + rest), entry.shows(rest));
        }
      }
      assert.equal(sentence("a new failure"), "a new failure");
    }
  });

  finish();
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}
