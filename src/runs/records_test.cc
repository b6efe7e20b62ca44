/*
 * Tests pin the JSON forms of the run records and the reading of RECEIPT.json. sampleReceipt
 * builds one receipt with a scored arm and a failed arm, and kGoldenFile is its file form byte for
 * byte. The compact form, the round trip and the list of refused changes all start from that pair,
 * so any change to appendJson or the writer shows up as a diff against the golden text. Further
 * tests fix the default receipt, arm and system values, which runState keys appear at each stage
 * of a run, and the output of receiptTime, including instants before 1970 and clocks with coarser
 * ticks.
 */
#include "runs/records.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

using std::chrono::system_clock;

// The two arms cover both cases the writer handles. The first sets every optional and list; the
// second keeps the defaults except its error. Both the null and the filled forms therefore appear
// in the golden text.
receipt sampleReceipt() {
  receipt r;
  r.Status = std::string(runStatus::kComplete);
  r.RunID = "0123456789abcdef01234567";
  r.StartedAt = "2026-08-16T10:00:00Z";
  r.CompletedAt = "2026-08-16T10:30:00.5Z";
  r.System = {"windows", "amd64"};
  r.Codex.Version = "codex-cli 0.169.0";
  r.Protocol = {"ZEVU-PILOT-2026-08-16-V2", "c1", "d1", "d2", "d3", "d4"};
  r.Execution.RequestedArms = {"A", "D"};
  r.Execution.RandomizedOrder = {"D", "A"};
  r.Execution.RandomNonce = "ab";
  armReceipt scored;
  scored.Arm = "D";
  scored.Label = "D: <skill> & more";
  scored.Status = std::string(armStatus::kCompleted);
  scored.ExitCode = 0;
  scored.DurationMS = 1234;
  scored.ReportedTokens = 1290;
  scored.ObservedModel = "gpt\xff";
  scored.CombinedLogSHA256 = "e1";
  scored.FinalMessageSHA256 = "e2";
  scored.Score.AnswerFile = true;
  scored.Score.AnswerSHA256 = "e3";
  scored.Score.Parseable = true;
  scored.Score.TaskPoints = 1;
  scored.Score.ClaimStatusCorrect = 2;
  scored.Score.AnswerCorrect = 1;
  scored.Score.SevereFalseSupport = {"T1"};
  // Ten tasks give map keys T1 to T10, whose byte order puts T10 right after T1. T1 and T2 are
  // then overwritten with non-default values.
  for (int n = 1; n <= 10; ++n) scored.Score.TaskDetail["T" + std::to_string(n)] = {};
  scored.Score.TaskDetail["T1"] = {true, true, 1};
  scored.Score.TaskDetail["T2"] = {true, false, 0};
  scored.Score.TotalPoints = 1;
  // failed gets environment_failure, exit code -1 and the default score from the defaults, which
  // the golden text's second arm spells out.
  armReceipt failed;
  failed.Arm = "A";
  failed.Label = "A: baseline";
  failed.Error = "prepare arm: denied";
  r.Arms = {scored, failed};
  return r;
}

// The whole RECEIPT.json of sampleReceipt, byte for byte.
const std::string kGoldenFile = R"({
  "schema": "org.vexlo.zevu-lab.receipt.v1",
  "status": "complete",
  "runner_version": ")" + std::string(runnerVersion) +
                                R"(",
  "run_id": "0123456789abcdef01234567",
  "started_at": "2026-08-16T10:00:00Z",
  "completed_at": "2026-08-16T10:30:00.5Z",
  "system": {
    "os": "windows",
    "arch": "amd64"
  },
  "codex": {
    "version": "codex-cli 0.169.0",
    "authentication": "ChatGPT",
    "api_key_available_to_child": false
  },
  "protocol": {
    "benchmark_id": "ZEVU-PILOT-2026-08-16-V2",
    "zevu_upstream_commit": "c1",
    "task_packet_sha256": "d1",
    "answer_key_sha256": "d2",
    "conditions_sha256": "d3",
    "zevu_skill_sha256": "d4"
  },
  "execution": {
    "requested_arms": [
      "A",
      "D"
    ],
    "randomized_order": [
      "D",
      "A"
    ],
    "randomization_nonce": "ab",
    "sequential": true,
    "fresh_directory_per_arm": true,
    "ephemeral_thread_per_arm": true,
    "automatic_retries": 0,
    "sandbox": "workspace-write",
    "common_flags": [
      "--ephemeral",
      "--ignore-user-config",
      "--ignore-rules",
      "--sandbox=workspace-write",
      "--skip-git-repo-check",
      "--color=never"
    ]
  },
  "arms": [
    {
      "arm": "D",
      "label": "D: \u003cskill\u003e \u0026 more",
      "status": "completed",
      "exit_code": 0,
      "duration_ms": 1234,
      "reported_tokens": 1290,
      "observed_model": "gpt\ufffd",
      "combined_log_sha256": "e1",
      "final_message_sha256": "e2",
      "error": null,
      "score": {
        "answer_file": true,
        "answer_sha256": "e3",
        "parseable": true,
        "task_points": 1,
        "claim_status_correct": 2,
        "answer_correct": 1,
        "materialization_point": 0,
        "t5_sha256": null,
        "severe_false_supports": [
          "T1"
        ],
        "task_detail": {
          "T1": {
            "claim_status_ok": true,
            "answer_ok": true,
            "point": 1
          },
          "T10": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T2": {
            "claim_status_ok": true,
            "answer_ok": false,
            "point": 0
          },
          "T3": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T4": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T5": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T6": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T7": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T8": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          },
          "T9": {
            "claim_status_ok": false,
            "answer_ok": false,
            "point": 0
          }
        },
        "total_points": 1
      }
    },
    {
      "arm": "A",
      "label": "A: baseline",
      "status": "environment_failure",
      "exit_code": -1,
      "duration_ms": 0,
      "reported_tokens": null,
      "observed_model": null,
      "combined_log_sha256": "",
      "final_message_sha256": null,
      "error": "prepare arm: denied",
      "score": {
        "answer_file": false,
        "answer_sha256": null,
        "parseable": false,
        "task_points": 0,
        "claim_status_correct": 0,
        "answer_correct": 0,
        "materialization_point": 0,
        "t5_sha256": null,
        "severe_false_supports": [],
        "task_detail": {},
        "total_points": 0
      }
    }
  ],
  "claim_boundary": [
    "A self-run receipt is a local replication input, not automatically a canonical study row.",
    "The receipt does not establish sampling equivalence, universal ZEVU superiority, or an independent semantic judgment.",
    "Reported token usage is the Codex client's aggregate value and is not an itemized billing statement."
  ]
}
)";

// Any change to a key, an order, the indentation or an escape in appendJson or the writer fails
// here first.
TEST(Receipt, FileFormIsIndentedWithOneFinalLineFeed) {
  EXPECT_EQ(receiptFileText(sampleReceipt()), kGoldenFile);
}

// Derives the compact form from the golden text by dropping spaces and line feeds outside strings,
// so both forms are held to the same content.
TEST(Receipt, CompactFormHasTheSameContentOnOneLine) {
  std::string compact = toJson(sampleReceipt());
  std::string squeezed;
  bool inString = false;
  for (std::size_t i = 0; i < kGoldenFile.size(); ++i) {
    char c = kGoldenFile[i];
    // A quote preceded by a backslash is inside a string and does not toggle. kGoldenFile starts
    // with '{', so i - 1 is never read at i = 0.
    if (c == '"' && kGoldenFile[i - 1] != '\\') inString = !inString;
    if (!inString && (c == ' ' || c == '\n')) continue;
    squeezed += c;
  }
  EXPECT_EQ(compact, squeezed);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
}

// Reading the golden text must give back a receipt that writes to the same bytes. Nulls, empty
// maps and escapes must turn back into the sample's values.
TEST(Receipt, FileReadsBackExactly) {
  auto read = parseReceiptFile(kGoldenFile);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(receiptFileText(*read), kGoldenFile);
  ASSERT_EQ(read->Arms.size(), 2u);
  const armReceipt& scored = read->Arms[0];
  // A byte that was not UTF-8 stays one, so writing the record again gives the same file.
  EXPECT_EQ(scored.ObservedModel, "gpt\xff");
  EXPECT_EQ(scored.Label, "D: <skill> & more");
  EXPECT_EQ(scored.Score.AnswerSHA256, "e3");
  EXPECT_EQ(scored.Score.T5SHA256, std::nullopt);
  EXPECT_EQ(scored.Score.TaskDetail.size(), 10u);
  EXPECT_TRUE(scored.Score.TaskDetail.at("T2").ClaimStatusOK);
  EXPECT_FALSE(scored.Score.TaskDetail.at("T2").AnswerOK);
  EXPECT_EQ(read->Arms[1].Error, "prepare arm: denied");
  EXPECT_EQ(read->Arms[1].ReportedTokens, std::nullopt);
  EXPECT_TRUE(read->Arms[1].Score.TaskDetail.empty());
  EXPECT_EQ(read->Protocol.AnswerKeySHA256, "d2");
  EXPECT_EQ(read->Execution.RandomizedOrder, (std::vector<std::string>{"D", "A"}));
  EXPECT_EQ(read->CompletedAt, "2026-08-16T10:30:00.5Z");

  // U+FFFD itself, beside a byte that is not UTF-8, reads back as what it was.
  receipt r = sampleReceipt();
  // A real U+FFFD and a lone lead byte \xc3 must each keep their form. Otherwise rewriting the
  // read receipt would differ, and parseReceiptFile would refuse its own output.
  r.Arms[0].Label = "\xEF\xBF\xBD and \xc3";
  const std::string text = receiptFileText(r);
  auto again = parseReceiptFile(text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(receiptFileText(*again), text);
}

// The digest key is absent by default. When set, it is written between protocol and execution and
// read back to the same value.
TEST(Receipt, DesignDigestOnlyForARunOfADesign) {
  receipt r = sampleReceipt();
  EXPECT_EQ(receiptFileText(r).find("study_design_sha256"), std::string::npos);
  r.StudyDesignSHA256 = std::string(64, 'a');
  const std::string text = receiptFileText(r);
  EXPECT_NE(
      text.find("\"study_design_sha256\": \"" + std::string(64, 'a') + "\",\n  \"execution\""),
      std::string::npos);
  auto read = parseReceiptFile(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->StudyDesignSHA256, r.StudyDesignSHA256);
  // Not a text: refused, as every member of a receipt is.
  std::string wrong = text;
  // 66 is the 64 digest characters plus their two quotes, so the text value is replaced by null.
  wrong.replace(wrong.find("\"" + std::string(64, 'a') + "\""), 66, "null");
  EXPECT_FALSE(parseReceiptFile(wrong));
}

// Each case changes the golden text in one way and expects a refusal whose message starts with the
// given text.
TEST(Receipt, AnyChangeToTheFileIsRefused) {
  // EXPECT_NE names a pattern no longer found in the golden text. The case then keeps the
  // unchanged file, which reads, so the ASSERT_FALSE below fails as well.
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string out = kGoldenFile;
    auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // Every line feed becomes CR LF, a change only the exact-form check sees.
  std::string crlf;
  for (char c : kGoldenFile) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string exact = "read receipt: not in the exact form it is written in";
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"not json", "{", "read receipt: "},
      {"not an object", "[]\n", "read receipt: not an object"},
      {"another schema", replaced("receipt.v1", "receipt.v2"), "read receipt: unknown schema"},
      {"total as text", replaced("\"total_points\": 1", "\"total_points\": \"1\""),
       "read receipt: arms[0].score.total_points is missing or malformed"},
      {"a task point with a fraction", replaced("\"point\": 1", "\"point\": 1.5"),
       "read receipt: arms[0].score.task_detail.T1.point is missing or malformed"},
      {"a protocol member gone", replaced("\"benchmark_id\": \"ZEVU-PILOT-2026-08-16-V2\",", ""),
       "read receipt: protocol.benchmark_id is missing or malformed"},
      {"an execution member of another kind", replaced("\"sequential\": true", "\"sequential\": 1"),
       "read receipt: execution.sequential is missing or malformed"},
      {"an arm that is no object", replaced("\"arms\": [", "\"arms\": [\n    7,"),
       "read receipt: arms[0] is missing or malformed"},
      {"a count written with a fraction",
       replaced("\"duration_ms\": 1234", "\"duration_ms\": 1234.0"), exact},
      {"extra white space", replaced("\"exit_code\": 0", "\"exit_code\":  0"), exact},
      {"members in another order",
       replaced("\"os\": \"windows\",\n    \"arch\": \"amd64\"",
                "\"arch\": \"amd64\",\n    \"os\": \"windows\""),
       exact},
      {"a member added",
       replaced("\"status\": \"complete\",", "\"status\": \"complete\", \"x\": 1,"), exact},
      {"an escape written another way", replaced("\\u003cskill\\u003e", "<skill>"), exact},
      {"U+FFFD for a byte that was not UTF-8", replaced("gpt\\ufffd", "gpt\\uFFFD"), exact},
      {"no final line feed", kGoldenFile.substr(0, kGoldenFile.size() - 1), exact},
      {"line ends of two bytes", crlf, exact},
  };
  // Only the start of each message is compared, because "not json" keeps the parser's own text
  // after the read receipt prefix. The fraction cases show the split: 1.5 is malformed for the
  // reader, while 1234.0 reads as an integer and is caught only by the exact-form check, like
  // reordered or added members.
  for (const auto& c : cases) {
    auto read = parseReceiptFile(c.text);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.error))
        << c.name << ": " << read.error().message;
  }
}

// A default receipt keeps every list, written as [] in both forms, and writes completed_at as
// null. A cancelled run with no arms still has the full set of keys.
TEST(Receipt, EmptyRunKeepsItsCollections) {
  receipt r;
  r.Status = std::string(runStatus::kCancelled);
  std::string json = toJson(r);
  EXPECT_EQ(json.find(R"({"schema":"org.vexlo.zevu-lab.receipt.v1","status":"cancelled",)"
                      R"("runner_version":")" +
                      std::string(runnerVersion) +
                      R"(","run_id":"","started_at":"",)"
                      R"("completed_at":null,)"),
            0u)
      << json;
  EXPECT_NE(json.find(R"("arms":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("requested_arms":[],"randomized_order":[])"), std::string::npos);
  // In the indented form an empty list stays on one line as [].
  EXPECT_NE(receiptFileText(r).find("\n  \"arms\": [],\n"), std::string::npos);
}

// A default systemInfo carries the build's kBuildOS and kBuildArch.
TEST(Receipt, SystemIsTheBuildTarget) {
  systemInfo s;
#ifdef _WIN32
  EXPECT_EQ(s.OS, "windows");
#else
  EXPECT_EQ(s.OS, "linux");
#endif
  EXPECT_EQ(s.Arch, "amd64");
}

// Only Arm and Label are set. The rest of the expected text is the default arm record field by
// field, score included.
TEST(ArmReceipt, DefaultRecord) {
  armReceipt a;
  a.Arm = "B";
  a.Label = "B: verify";
  EXPECT_EQ(toJson(a),
            R"({"arm":"B","label":"B: verify","status":"environment_failure","exit_code":-1,)"
            R"("duration_ms":0,"reported_tokens":null,"observed_model":null,)"
            R"("combined_log_sha256":"","final_message_sha256":null,"error":null,"score":)"
            R"({"answer_file":false,"answer_sha256":null,"parseable":false,"task_points":0,)"
            R"("claim_status_correct":0,"answer_correct":0,"materialization_point":0,)"
            R"("t5_sha256":null,"severe_false_supports":[],"task_detail":{},"total_points":0}})");
}

// Shows the keys of a run state across its stages: receipt and output_folder appear only once they
// have values, and cancel never appears.
TEST(RunState, KeysByLifecycle) {
  runState fresh;
  fresh.ID = "0123456789abcdef01234567";
  EXPECT_EQ(toJson(fresh),
            R"({"run_id":"0123456789abcdef01234567","status":"queued","current_arm":null,)"
            R"("completed_arms":[],"error":null})");

  runState failed = fresh;
  failed.Status = std::string(runStatus::kFailed);
  failed.Error = "create run folder: <denied>";
  EXPECT_EQ(toJson(failed),
            R"({"run_id":"0123456789abcdef01234567","status":"failed","current_arm":null,)"
            R"("completed_arms":[],"error":"create run folder: \u003cdenied\u003e"})");

  runState running = fresh;
  running.Status = std::string(runStatus::kRunning);
  running.CurrentArm = "A";
  running.CompletedArms = {"C", "A"};
  running.OutputFolder = "C:\\Users\\x\\run";
  // A live context is set to show that it adds nothing to the JSON.
  running.cancel = Context::withCancel(Context::background());
  EXPECT_EQ(toJson(running),
            R"({"run_id":"0123456789abcdef01234567","status":"running","current_arm":"A",)"
            R"("completed_arms":["C","A"],"error":null,"output_folder":"C:\\Users\\x\\run"})");

  runState done = running;
  done.Status = std::string(runStatus::kComplete);
  done.CurrentArm.reset();
  receipt r;
  r.Status = std::string(runStatus::kComplete);
  done.Receipt = std::make_shared<const receipt>(r);
  std::string json = toJson(done);
  std::string head =
      R"({"run_id":"0123456789abcdef01234567","status":"complete","current_arm":null,)"
      R"("completed_arms":["C","A"],"error":null,"receipt":)";
  // The receipt is embedded in its compact form, between error and output_folder.
  EXPECT_EQ(json, head + toJson(r) + R"(,"output_folder":"C:\\Users\\x\\run"})");
  runState copy = done;
  // Copying a runState copies the shared_ptr, so both copies point at one receipt.
  EXPECT_EQ(copy.Receipt.get(), done.Receipt.get());
}

// The cases include the epoch, half a second before it, and the second before a leap day, all on
// days that floor<days> must pick correctly.
TEST(ReceiptTime, Cases) {
  using namespace std::chrono;
  // base has no fraction; each case adds one and fixes how it is printed.
  const sys_seconds base = sys_days{2026y / August / 16} + 10h + 4min + 5s;
  struct Case {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {base, "2026-08-16T10:04:05Z"},
      {base + 250ms, "2026-08-16T10:04:05.25Z"},
      {base + 100us, "2026-08-16T10:04:05.0001Z"},
      {base + duration_cast<system_clock::duration>(1234567800ns), "2026-08-16T10:04:06.2345678Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59.5Z"},
      {sys_days{2000y / February / 29} - 1s, "2000-02-28T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(receiptTime(c.t), c.want);
  // 1 ns and 999999999 ns are exact only on a clock with a tick of 1 ns or finer. A coarser clock
  // would cast them to other values, so these checks run only on a fine enough clock.
  if constexpr (std::ratio_less_equal_v<system_clock::period, std::nano>) {
    EXPECT_EQ(receiptTime(base + duration_cast<system_clock::duration>(1ns)),
              "2026-08-16T10:04:05.000000001Z");
    EXPECT_EQ(receiptTime(base + duration_cast<system_clock::duration>(999999999ns)),
              "2026-08-16T10:04:05.999999999Z");
  }
}

}  // namespace
}  // namespace zevu
