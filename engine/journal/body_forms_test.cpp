// The journal's decoders read a body either as a value tree or as a node of a reused
// json::Document; both forms must accept the same bodies with the same records and refuse the
// same ones. And the read-back's attempt table keeps each attempt's identity over many attempts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/journal/attempt_ids.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/journal_readback.h"
#include "engine/journal/observation_codec.h"
#include "engine/journal/replay_test_records.h"
#include "engine/journal/run_events.h"
#include "engine/support/file_io.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;
namespace json = platform::json;

ProviderAttemptRecord startedAttempt(std::uint32_t turn, std::uint32_t physical = 1) {
  ProviderAttemptRecord r;
  r.actorId = "00112233445566778899aabb";
  r.requestSha256 = std::string(64, '5');
  r.logicalTurn = turn;
  r.contextGeneration = 2;
  r.physicalAttempt = physical;
  r.maxAttempts = 3;
  r.attemptId = deriveProviderAttemptId(r.actorId, r.requestSha256, turn, 2, physical);
  return r;
}

ProviderAttemptRecord finishedAttempt(const std::string& attemptId, bool known) {
  ProviderAttemptRecord r;
  r.phase = ProviderAttemptPhase::Finished;
  r.attemptId = attemptId;
  r.outcome = ProviderAttemptOutcome::StreamError;
  if (known) r.metering = ProviderMetering{1, 2, 3, 4};
  return r;
}

std::string attemptBody(const ProviderAttemptRecord& r) {
  std::string out;
  writeProviderAttemptEvent(out, r);
  return out;
}

// Each decoder's outcome as text: the refusal's name, or the record written back.
template <class V>
std::string attemptOutcome(const V& body) {
  auto r = decodeProviderAttemptBody(body);
  if (!r) return std::string("refused ") + std::string(errorName(r.error()));
  return attemptBody(*r) + (providerAttemptPassesIdentityRule(*r) ? " identity" : " no identity");
}
template <class V>
std::string runStartedOutcome(const V& body) {
  auto r = decodeRunStartedBody(body);
  if (!r) return std::string("refused ") + std::string(errorName(r.error()));
  std::string out;
  writeRunStartedBody(out, *r);
  return out;
}
template <class V>
std::string runFinishedOutcome(const V& body) {
  auto r = decodeRunFinishedBody(body);
  if (!r) return std::string("refused ") + std::string(errorName(r.error()));
  std::string out;
  writeRunFinishedBody(out, *r);
  return out;
}
template <class V>
std::string observationOutcome(const V& body) {
  auto r = decodeToolObservationRecord(body);
  if (!r) return std::string("refused ") + std::string(errorName(r.error()));
  return toolObservationBody(*r);
}

enum class BodyKind { Attempt, RunStarted, RunFinished, Observation };

template <class V>
std::string outcomeOf(BodyKind kind, const V& body) {
  switch (kind) {
    case BodyKind::Attempt:
      return attemptOutcome(body);
    case BodyKind::RunStarted:
      return runStartedOutcome(body);
    case BodyKind::RunFinished:
      return runFinishedOutcome(body);
    case BodyKind::Observation:
      return observationOutcome(body);
  }
  return {};
}

struct Sample {
  BodyKind kind;
  std::string text;
};

std::string observationBody(std::string_view kind, const Fields& f) { return "{" + q(kind) + ":" + object(f) + "}"; }

std::vector<Sample> samples() {
  const auto started = startedAttempt(7);
  std::vector<Sample> out = {
      {BodyKind::Attempt, attemptBody(started)},
      {BodyKind::Attempt, attemptBody(finishedAttempt(started.attemptId, true))},
      {BodyKind::Attempt, attemptBody(finishedAttempt(started.attemptId, false))},
      // Texts as byte arrays, integers as strings, reals and words by position.
      {BodyKind::Attempt,
       "{\"finished\":{\"attempt_id\":[" + [] {
         std::string bytes;
         for (int i = 0; i < 64; ++i) bytes += (i != 0 ? ",97" : "97");
         return bytes;
       }() + "],\"outcome\":3,\"metering\":{\"known\":{\"input_tokens\":\"1_000\",\"output_tokens\":2.0e0,"
             "\"cache_read_input_tokens\":\"3e2\",\"cache_creation_input_tokens\":0}}}}"},
      {BodyKind::RunStarted, "{\"started_wall_ns\":-5}"},
      {BodyKind::RunStarted,
       "{\"started_wall_ns\":\"12\",\"prompt\":{\"sha256\":\"" + digest('a') +
           "\",\"sections\":[{\"id\":\"host:x\",\"order\":1,\"origin\":\"host\",\"class\":2,\"sha256\":\"" +
           digest('b') + "\"},{\"id\":[113,58,121],\"order\":\"2\",\"origin\":0,\"class\":\"generated\",\"sha256\":\"" +
           digest('c') + "\"}]}}"},
      {BodyKind::RunFinished, "{\"stop_reason\":\"end_turn\",\"finished_wall_ns\":170141183460469231731687303715884105727}"},
      {BodyKind::RunFinished, "{\"stop_reason\":[255,0],\"finished_wall_ns\":-1}"},
      {BodyKind::Observation, observationBody("dispatch_started", startedFields("d1", 1))},
      {BodyKind::Observation, observationBody("dispatch_finished", finishedFields("d1", 1))},
      // Members in another order than written.
      {BodyKind::Observation,
       observationBody("dispatch_started",
                       [] {
                         Fields f = startedFields("d2", 0);
                         std::reverse(f.begin(), f.end());
                         std::swap(f[1], f[4]);
                         return f;
                       }())},
      {BodyKind::Observation, observationBody("rule_filter", ruleFilterFields("d1", "pre", 2))},
      {BodyKind::Observation, observationBody("formal_decision", formalFields("d1", "pre", "admit"))},
      {BodyKind::Observation,
       observationBody("formal_decision_batch",
                       batchFields("d1", "post", {decisionFields("post_decision", "admit"), decisionFields("post_decision", "fault", 'd')}))},
  };
  return out;
}

// Every sample, and thousands of copies changed at random offsets, decode the same from a tree
// and from one reused document (or are refused by both parsers alike).
TEST(JournalBodyForms, TreeAndDocumentDecodeAlike) {
  json::Document doc;
  std::mt19937 rng(2817);
  constexpr std::string_view kBytes = "{}[]\":,0123456789-+.eE_abcdefxyz \\u";
  int decodedAsRecords = 0;
  int comparedBodies = 0;
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.text);
    {
      auto tree = json::parse(sample.text);
      auto node = doc.parse(sample.text);
      ASSERT_TRUE(tree.has_value() && node.has_value());
      const std::string want = outcomeOf(sample.kind, *tree);
      EXPECT_EQ(want.rfind("refused", 0), std::string::npos) << want;
      EXPECT_EQ(outcomeOf(sample.kind, *node), want);
    }
    for (int round = 0; round < 1500; ++round) {
      std::string text = sample.text;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = kBytes[rng() % kBytes.size()];
            break;
          case 1:
            text.erase(at, 1 + rng() % 4);
            break;
          default:
            text.insert(at, 1, kBytes[rng() % kBytes.size()]);
            break;
        }
        if (text.empty()) text = "{}";
      }
      auto tree = json::parse(text);
      auto node = doc.parse(text);
      ASSERT_EQ(tree.has_value(), node.has_value()) << text;
      if (!tree) continue;
      const std::string want = outcomeOf(sample.kind, *tree);
      ASSERT_EQ(outcomeOf(sample.kind, *node), want) << text;
      ++comparedBodies;
      if (want.rfind("refused", 0) == std::string::npos) ++decodedAsRecords;
    }
  }
  // The mutations reach both sides of the rules.
  EXPECT_GT(comparedBodies, 2000);
  EXPECT_GT(decodedAsRecords, 100);
}

// The typed readers agree on every form of integer, text, word and union.
TEST(JournalBodyForms, TypedReadersAgreeOnEveryForm) {
  constexpr std::string_view kWords[] = {"alpha", "beta", "gamma"};
  const char* texts[] = {"0",         "-0",      "7.0",    "7.5",   "1e3",  "\"1_000\"", "\"_1\"", "\"+4\"",
                         "\"7e0\"",   "\"x\"",   "[104,105]", "[256]", "[-1]", "[1.0]",  "true",  "null",
                         "\"beta\"",  "2",       "3",      "\"2\"", "{}",   "{\"a\":1}", "{\"a\":1,\"b\":2}",
                         "[]",        "\"\"",    "\"1e400\"", "-9223372036854775809", "18446744073709551616"};
  json::Document doc;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto tree = json::parse(text);
    auto node = doc.parse(text);
    ASSERT_TRUE(tree.has_value() && node.has_value());
    EXPECT_EQ(readJournalInteger(*node, -1000, 1000000), readJournalInteger(*tree, -1000, 1000000));
    EXPECT_EQ(readJournalText(*node), readJournalText(*tree));
    EXPECT_EQ(readJournalFixedText(*node, 2), readJournalFixedText(*tree, 2));
    EXPECT_EQ(readJournalWord(*node, kWords), readJournalWord(*tree, kWords));
    const auto* treeMember = journalUnionMember(*tree);
    const auto nodeMember = journalUnionMember(*node);
    ASSERT_EQ(nodeMember.has_value(), treeMember != nullptr);
    if (treeMember != nullptr) {
      EXPECT_EQ(nodeMember->key, treeMember->key);
      EXPECT_TRUE(nodeMember->value == treeMember->value);
    }
  }
}

constexpr std::string_view kSession = "0123456789abcdef01234567";
constexpr std::string_view kRun = "00000190000000000000abcd";

std::string envelope(std::uint64_t seq, const std::string& event) {
  return "{\"schema_version\":\"quarniks-tool-observation-journal-v2\",\"sequence\":" + std::to_string(seq) +
         ",\"monotonic_elapsed_ns\":" + std::to_string(seq * 10) + ",\"session_id\":\"" + std::string(kSession) +
         "\",\"run_id\":\"" + std::string(kRun) + "\",\"event\":" + event + "}\n";
}

// A journal of lines built one event at a time, with its sequence.
struct JournalText {
  std::string text;
  std::uint64_t seq = 0;
  void add(const std::string& event) { text += envelope(seq++, event); }
  void runStarted() { add("{\"run_started\":{\"started_wall_ns\":5}}"); }
  void runFinished() { add("{\"run_finished\":{\"stop_reason\":\"end_turn\",\"finished_wall_ns\":9}}"); }
  void attempt(const ProviderAttemptRecord& r) { add("{\"provider_attempt\":" + attemptBody(r) + "}"); }
};

std::expected<JournalReadback, Error> readBack(const JournalText& j) {
  TempDir dir;
  const std::string path = dir.write("tool-observations.jsonl", j.text);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return readToolObservationJournal(fd.get(), kSession);
}

// Thousands of attempts open at once in one Run (the table grows several times), finished in
// another order; then faults at the end of such a Run, and a second Run using the same ids.
TEST(JournalReadback, ManyOpenAttemptsKeepTheirIdentities) {
  constexpr std::uint32_t kOpen = 3000;
  std::vector<ProviderAttemptRecord> started;
  for (std::uint32_t turn = 1; turn <= kOpen; ++turn) started.push_back(startedAttempt(turn));
  JournalText base;
  base.runStarted();
  for (const auto& r : started) base.attempt(r);
  for (std::uint32_t i = 0; i < kOpen; i += 2) base.attempt(finishedAttempt(started[i].attemptId, true));

  struct Case {
    const char* name;
    void (*tail)(JournalText&, const std::vector<ProviderAttemptRecord>&);
    bool accepted;
    bool noRunOpen;
  };
  const Case cases[] = {
      {"rest finished in reverse, run finished",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) {
         for (std::size_t i = s.size() - 1; i < s.size(); i -= 2) j.attempt(finishedAttempt(s[i].attemptId, false));
         j.runFinished();
       },
       true, true},
      {"one still pending: run open",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) {
         for (std::size_t i = 3; i < s.size(); i += 2) j.attempt(finishedAttempt(s[i].attemptId, false));
       },
       true, false},
      {"one still pending at run finished",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) {
         for (std::size_t i = 3; i < s.size(); i += 2) j.attempt(finishedAttempt(s[i].attemptId, false));
         j.runFinished();
       },
       false, false},
      {"a started id again, after it finished",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) { j.attempt(s[0]); }, false, false},
      {"a started id again, still pending",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) { j.attempt(s[kOpen - 1]); }, false, false},
      {"finished twice",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) {
         j.attempt(finishedAttempt(s[2].attemptId, false));
       },
       false, false},
      {"finished, never started",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>&) {
         j.attempt(finishedAttempt(startedAttempt(kOpen + 1).attemptId, false));
       },
       false, false},
      {"the same ids in the next run",
       [](JournalText& j, const std::vector<ProviderAttemptRecord>& s) {
         for (std::size_t i = 1; i < s.size(); i += 2) j.attempt(finishedAttempt(s[i].attemptId, true));
         j.runFinished();
         j.runStarted();
         j.attempt(s[0]);
         j.attempt(s[1]);
         j.attempt(finishedAttempt(s[1].attemptId, true));
         j.attempt(finishedAttempt(s[0].attemptId, true));
         j.runFinished();
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalText j = base;
    c.tail(j, started);
    auto r = readBack(j);
    if (!c.accepted) {
      EXPECT_THAT(r, ErrorIs(Error::InvalidRecord));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(r->records, j.seq);
    EXPECT_EQ(r->noRunOpen, c.noRunOpen);
  }
}

// A started attempt whose id is not its derivation, or whose id is written in upper case, is
// refused; the same attempt as derived is accepted.
TEST(JournalReadback, StartedAttemptIdsMustBeTheirDerivation) {
  const auto good = startedAttempt(1, 2);
  auto otherTurn = good;
  otherTurn.logicalTurn = 3;
  auto upper = good;
  for (char& c : upper.attemptId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto otherPhysical = good;
  otherPhysical.physicalAttempt = 1;
  struct Case {
    const char* name;
    ProviderAttemptRecord record;
    bool accepted;
  };
  const Case cases[] = {
      {"derived", good, true},
      {"another turn", otherTurn, false},
      {"another physical attempt", otherPhysical, false},
      {"upper-case id", upper, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalText j;
    j.runStarted();
    j.attempt(c.record);
    j.attempt(finishedAttempt(c.record.attemptId, true));
    j.runFinished();
    auto r = readBack(j);
    if (c.accepted) {
      EXPECT_TRUE(r.has_value());
    } else {
      EXPECT_THAT(r, ErrorIs(Error::InvalidRecord));
    }
  }
}


// The writer's attempt lines, and thousands of random changes of them, get the same verdicts
// and leave the same state whether the reader takes them straight or, with a leading space
// (which only the document reads), through the document.
// A written line, changed: as it is, with a space, a carriage return, a brace or a letter after
// it, and with its last byte gone.
std::vector<std::string> endChanges(const std::string& line) {
  return {line, line + " ", line + "\r", line + "}", line + "x", line.substr(0, line.size() - 1)};
}

// The line with the first occurrence of from replaced by to (unchanged without one).
std::string replacedIn(std::string line, std::string_view from, std::string_view to) {
  if (const auto at = line.find(from); at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// Two states decide the same next lines alike.
void expectSameVerdicts(JournalReadState& a, JournalReadState& b, std::span<const std::string> lines) {
  for (const std::string& line : lines) {
    const auto x = checkJournalLine(a, line);
    const auto y = checkJournalLine(b, line);
    ASSERT_EQ(x.has_value(), y.has_value()) << line;
    if (!x) {
      ASSERT_EQ(x.error(), y.error()) << line;
    }
  }
}

// One or two random edits of a written line: a byte replaced, bytes dropped or a byte added
// (from the given bytes), or another digit in a number, which changes the value and keeps the
// form.
void editWrittenLine(std::string& text, std::mt19937& rng, std::string_view bytes) {
  const int edits = 1 + static_cast<int>(rng() % 2);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 5) {
      case 0:
        text[at] = bytes[rng() % bytes.size()];
        break;
      case 1:
        text.erase(at, 1 + rng() % 3);
        break;
      case 2:
        text.insert(at, 1, bytes[rng() % bytes.size()]);
        break;
      default: {
        std::size_t d = at;
        while (d < text.size() && (text[d] < '0' || text[d] > '9')) ++d;
        if (d < text.size()) text[d] = static_cast<char>('0' + rng() % 10);
        break;
      }
    }
  }
}

TEST(JournalReadback, WrittenAttemptLinesReadStraightAsThroughTheDocument) {
  const auto pending = startedAttempt(1);
  const auto next = startedAttempt(2, 2);
  auto writtenLine = [](std::uint64_t seq, JournalRecordKind kind, const std::string& body) {
    std::string out;
    appendJournalLine(out, seq, 100 + seq, kSession, kRun, JournalEvent{kind, body});
    out.pop_back();
    return out;
  };
  std::string runStartedBody;
  writeRunStartedBody(runStartedBody, RunStartedBody{5, std::nullopt});
  std::string runFinishedBody;
  writeRunFinishedBody(runFinishedBody, RunFinishedBody{"end_turn", 9});
  // Run open, `pending` started; the line under test is the third.
  auto freshState = [&] {
    JournalReadState s;
    s.sessionId = std::string(kSession);
    s.rules = makeJournalRules();
    EXPECT_TRUE(checkJournalLine(s, writtenLine(0, JournalRecordKind::RunStarted, runStartedBody)).has_value());
    EXPECT_TRUE(checkJournalLine(s, writtenLine(1, JournalRecordKind::ProviderAttempt, attemptBody(pending))));
    return s;
  };
  const std::string originals[] = {
      writtenLine(2, JournalRecordKind::ProviderAttempt, attemptBody(next)),
      writtenLine(2, JournalRecordKind::ProviderAttempt, attemptBody(finishedAttempt(pending.attemptId, true))),
      writtenLine(2, JournalRecordKind::ProviderAttempt, attemptBody(finishedAttempt(pending.attemptId, false))),
  };
  std::mt19937 rng(1931);
  constexpr std::string_view kBytes = "0123456789abcdefABCDEF\"\\ {}[],:_-+.eu\x7f\xc3";
  int accepted = 0;
  int refused = 0;
  for (const std::string& original : originals) {
    // Fixed changes at the ends first, then random ones.
    auto replaced = [&original](std::string_view from, std::string_view to) { return replacedIn(original, from, to); };
    // Numbers past a field's width (some wrap to the written value modulo 2^32 or 2^64).
    std::vector<std::string> fixed = endChanges(original);
    fixed.insert(fixed.end(), {
        replaced("\"input_tokens\":1,", "\"input_tokens\":99999999999999999999,"),
        replaced("\"input_tokens\":1,", "\"input_tokens\":18446744073709551615,"),
        replaced("\"input_tokens\":1,", "\"input_tokens\":18446744073709551617,"),
        replaced("\"context_generation\":2,", "\"context_generation\":4294967298,"),
        replaced("\"context_generation\":2,", "\"context_generation\":18446744073709551618,"),
        replaced("\"context_generation\":2,", "\"context_generation\":02,")});
    for (int round = 0; round < 700; ++round) {
      std::string text = round < static_cast<int>(fixed.size()) ? fixed[round] : original;
      if (round >= static_cast<int>(fixed.size())) editWrittenLine(text, rng, kBytes);
      SCOPED_TRACE(text);
      JournalReadState straight = freshState();
      JournalReadState throughDocument = freshState();
      const auto a = checkJournalLine(straight, text);
      const auto b = checkJournalLine(throughDocument, " " + text);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) {
        ASSERT_EQ(a.error(), b.error());
        ++refused;
      } else {
        ++accepted;
      }
      ASSERT_EQ(straight.expectedSequence, throughDocument.expectedSequence);
      ASSERT_EQ(straight.attempts.pending(), throughDocument.attempts.pending());
      // What the line left behind decides the same next lines.
      const std::uint64_t seq = straight.expectedSequence;
      const std::string after[] = {
          writtenLine(seq, JournalRecordKind::ProviderAttempt, attemptBody(finishedAttempt(pending.attemptId, true))),
          writtenLine(seq, JournalRecordKind::ProviderAttempt, attemptBody(finishedAttempt(next.attemptId, true))),
          writtenLine(seq, JournalRecordKind::RunFinished, runFinishedBody),
      };
      expectSameVerdicts(straight, throughDocument, after);
    }
  }
  EXPECT_GT(accepted, 150);
  EXPECT_GT(refused, 1000);
}


// A fixed-size text of the written form is taken as it stands only when every byte is plain
// printable ASCII: a control byte, a quote, a backslash or a byte that is no UTF-8 leaves the
// line to the document, which refuses it. The session id is the one such text that no later
// check narrows to hex, so each byte is tried there at every position of its 24.
TEST(JournalReadback, WrittenSessionIdBytesAreJudgedAsTheDocumentJudgesThem) {
  const std::string placeholder(24, 'S');
  std::string written;
  appendJournalLine(written, 1, 200, placeholder, kRun,
                    JournalEvent{JournalRecordKind::ProviderAttempt, attemptBody(startedAttempt(1))});
  written.pop_back();
  struct Case {
    char byte;
    bool accepted;
  };
  const Case cases[] = {
      {'\x01', false}, {'\x1f', false}, {'"', false},    {'\\', false}, {'\x80', false},
      {'\xff', false}, {' ', true},      {'!', true},     {'#', true},    {'[', true},
      {']', true},      {'~', true},      {'\x7f', true},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < placeholder.size(); ++at) {
      std::string session(24, 'a');
      session[at] = c.byte;
      const std::string line = replacedIn(written, placeholder, session);
      SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c.byte)) << " at "
                                      << at);
      JournalReadState s;
      s.sessionId = session;
      s.expectedSequence = 1;
      s.runOpen = true;
      s.runId = std::string(kRun);
      const auto checked = checkJournalLine(s, line);
      EXPECT_EQ(checked.has_value(), c.accepted);
      EXPECT_EQ(s.attempts.pending(), c.accepted ? 1u : 0u);
    }
  }
}

tools::DispatchStarted startedDispatch(const std::string& id, tools::ReplayClass replay = {}) {
  tools::DispatchStarted r;
  r.id = id;
  r.requestedName = "Read";
  r.dispatchedName = "Read";
  r.inputBytes = 2;
  r.inputSha256 = std::string(64, 'a');
  r.replay = std::move(replay);
  return r;
}

tools::DispatchFinished finishedDispatch(const std::string& id, std::optional<std::string> errorCode) {
  tools::DispatchFinished r;
  r.id = id;
  r.requestedName = "Read";
  r.dispatchedName = "Read";
  r.outcome = errorCode ? tools::DispatchOutcome::ToolError : tools::DispatchOutcome::Succeeded;
  r.errorCode = std::move(errorCode);
  r.elapsedMs = 4;
  r.resultPresent = true;
  r.resultBytes = 9;
  r.resultSha256 = std::string(64, 'b');
  return r;
}

// The journal's rules, writing down the tool observation record each line hands them: the
// one the reader decoded (read straight) or the one the decoder reads from the body.
class RecordingRules final : public JournalLineRules {
 public:
  explicit RecordingRules(std::string& seen) : seen_(seen) {}
  std::expected<void, Error> checkAndApply(const JournalLine& line) override {
    if (line.kind == JournalRecordKind::ToolObservation) {
      if (line.observation != nullptr) {
        seen_ = toolObservationBody(*line.observation);
      } else {
        auto r = visitJournalBody(line, [](const auto& body) { return decodeToolObservationRecord(body); });
        seen_ = r ? toolObservationBody(*r) : "refused";
      }
    }
    return inner_->checkAndApply(line);
  }
  bool idle() const noexcept override { return inner_->idle(); }

 private:
  std::string& seen_;
  std::unique_ptr<JournalLineRules> inner_ = makeJournalRules();
};

// The writer's dispatch lines (both kinds, each replay form the reader takes straight, with and
// without an error code), and thousands of random changes of them, get the same verdicts and
// leave the same state, and hand the rules the same record, whether the reader takes them straight or, with a leading space (which
// only the document reads), through the document.
TEST(JournalReadback, WrittenDispatchLinesReadStraightAsThroughTheDocument) {
  auto writtenLine = [](std::uint64_t seq, JournalRecordKind kind, const std::string& body) {
    std::string out;
    appendJournalLine(out, seq, 100 + seq, kSession, kRun, JournalEvent{kind, body});
    out.pop_back();
    return out;
  };
  auto observation = [&](std::uint64_t seq, ToolObservationPayload record) {
    return writtenLine(seq, JournalRecordKind::ToolObservation, toolObservationBody(ToolObservationRecord{std::move(record)}));
  };
  std::string runStartedBody;
  writeRunStartedBody(runStartedBody, RunStartedBody{5, std::nullopt});
  std::string runFinishedBody;
  writeRunFinishedBody(runFinishedBody, RunFinishedBody{"end_turn", 9});
  // Run open, "toolu_1" started; the line under test is the third.
  auto freshState = [&](std::string& seen) {
    JournalReadState s;
    s.sessionId = std::string(kSession);
    s.rules = std::make_unique<RecordingRules>(seen);
    EXPECT_TRUE(checkJournalLine(s, writtenLine(0, JournalRecordKind::RunStarted, runStartedBody)).has_value());
    EXPECT_TRUE(checkJournalLine(s, observation(1, startedDispatch("toolu_1"))).has_value());
    return s;
  };
  tools::ReplayClass readOnly;
  readOnly.kind = tools::ReplayKind::ReadOnly;
  tools::ReplayClass idempotent;
  idempotent.kind = tools::ReplayKind::Idempotent;
  idempotent.digest = std::string(64, 'c');
  const std::string originals[] = {
      observation(2, startedDispatch("toolu_2")),
      observation(2, startedDispatch("toolu_2", readOnly)),
      observation(2, startedDispatch("toolu_2", idempotent)),
      observation(2, finishedDispatch("toolu_1", std::nullopt)),
      observation(2, finishedDispatch("toolu_1", "not_found")),
  };
  std::mt19937 rng(2711);
  constexpr std::string_view kBytes = "0123456789abcdefABCDEF\"\\ {}[],:_-+.eunlt\x7f\xc3";
  int accepted = 0;
  int refused = 0;
  for (const std::string& original : originals) {
    auto replaced = [&original](std::string_view from, std::string_view to) { return replacedIn(original, from, to); };
    // Fixed changes at the ends, numbers past a field's width (some wrap to the written value
    // modulo 2^8 or 2^64), other forms of a value, and texts past the straight reader's length.
    std::vector<std::string> fixed = endChanges(original);
    fixed.insert(fixed.end(), {
        replaced("\"agent_depth\":0,", "\"agent_depth\":255,"),
        replaced("\"agent_depth\":0,", "\"agent_depth\":256,"),
        replaced("\"agent_depth\":0,", "\"agent_depth\":00,"),
        replaced("\"agent_depth\":0,", "\"agent_depth\":18446744073709551616,"),
        replaced("\"input_bytes\":2,", "\"input_bytes\":99999999999999999999,"),
        replaced("\"input_bytes\":2,", "\"input_bytes\":18446744073709551615,"),
        replaced("\"input_bytes\":2,", "\"input_bytes\":18446744073709551618,"),
        replaced("\"elapsed_ms\":4,", "\"elapsed_ms\":18446744073709551620,"),
        replaced("\"elapsed_ms\":4,", "\"elapsed_ms\":4.0,"),
        replaced("\"result_bytes\":9,", "\"result_bytes\":\"9\","),
        replaced("\"error_code\":null", "\"error_code\":\"x\""),
        replaced("\"error_code\":null", "\"error_code\":nul"),
        replaced("\"within_root\":true", "\"within_root\":false"),
        replaced("\"within_root\":true", "\"within_root\":tru"),
        replaced("\"effect_valid\":false", "\"effect_valid\":true"),
        replaced("\"effect\":null", "\"effect\":{}"),
        replaced("\"origin\":\"authoritative\"", "\"origin\":\"speculative_prefetch\""),
        replaced("\"outcome\":\"succeeded\"", "\"outcome\":\"host_fatal\""),
        replaced("\"outcome\":\"succeeded\"", "\"outcome\":\"succeed\""),
        replaced("{\"never\":{}}", "{\"never\":{},\"read_only\":{}}"),
        replaced("{\"never\":{}}", "{\"reobservable\":{\"kind\":\"file_target\",\"receipt_sha256\":\"" +
                                   std::string(64, 'd') + "\"}}"),
        replaced("\"toolu_2\"", "\"" + std::string(64, 'i') + "\""),
        replaced("\"toolu_2\"", "\"" + std::string(65, 'i') + "\""),
        replaced("\"toolu_1\"", "\"toolu_\\u0031\""),
        replaced("\"Read\"", "\"Write\""),
        replaced("\"quarniks-tool-observation-v2\"", "\"quarniks-tool-observation-v1\"")});
    for (int round = 0; round < 500; ++round) {
      std::string text = round < static_cast<int>(fixed.size()) ? fixed[round] : original;
      if (round >= static_cast<int>(fixed.size())) editWrittenLine(text, rng, kBytes);
      SCOPED_TRACE(text);
      std::string seenStraight;
      std::string seenThroughDocument;
      JournalReadState straight = freshState(seenStraight);
      JournalReadState throughDocument = freshState(seenThroughDocument);
      seenStraight.clear();
      seenThroughDocument.clear();
      const auto a = checkJournalLine(straight, text);
      const auto b = checkJournalLine(throughDocument, " " + text);
      ASSERT_EQ(a.has_value(), b.has_value());
      ASSERT_EQ(seenStraight, seenThroughDocument);
      if (!a) {
        ASSERT_EQ(a.error(), b.error());
        ++refused;
      } else {
        ++accepted;
      }
      ASSERT_EQ(straight.expectedSequence, throughDocument.expectedSequence);
      // What the line left behind decides the same next lines: finishing either dispatch (with
      // the names it was started with, or another), starting one again, closing the Run.
      const std::uint64_t seq = straight.expectedSequence;
      auto renamed = finishedDispatch("toolu_2", std::nullopt);
      renamed.dispatchedName = "Write";
      const std::string after[] = {
          observation(seq, finishedDispatch("toolu_1", std::nullopt)),
          observation(seq, renamed),
          observation(seq, finishedDispatch("toolu_2", std::nullopt)),
          observation(seq, startedDispatch("toolu_2")),
          writtenLine(seq, JournalRecordKind::RunFinished, runFinishedBody),
      };
      expectSameVerdicts(straight, throughDocument, after);
    }
  }
  EXPECT_GT(accepted, 150);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace engine::journal
