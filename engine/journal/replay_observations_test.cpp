/*
 * Tests how dispatch_finished records are read and replayed, what shape an observation body must
 * have, and whether a whole journal file reads back under the same rules. Events are pushed as
 * JSON text through a LiveReplay, whose Run must be started first and can finish only when no
 * dispatch or filter is left open. The tests use that last rule as a probe: trying to finish the
 * Run shows whether a dispatch is still open after a record was accepted or refused.
 */
#include "engine/journal/replay_observations.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/journal/replay_test_records.h"
#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;
using namespace engine::journal::testing;

// Holds the finished event text rather than a field list, so that a case can also contain a body
// no field list would give, such as one with a repeated key or two kinds.
struct Variant {
  const char* name;
  std::string event;
  bool accepted;
};

// Each variant of a dispatch_finished is read after a dispatch_started of depth 7.
TEST(ReplayDispatchFinished, ReadingRulesOnTheFinishedRecord) {
  // Depth 7 must match the start pushed in the loop below, because the depth is part of the
  // dispatch identity.
  const Fields base = finishedFields("call-1", 7);
  const std::string mutation =
      "{\"path_sha256\":" + q(digest('d')) + ",\"before_state\":\"known\",\"before_sha256\":" + q(digest('e')) +
      ",\"after_sha256\":" + q(digest('f')) + ",\"before_bytes\":1,\"after_bytes\":2,\"change\":\"changed\"}";
  const std::string reobservation = "{\"state\":\"matched\",\"observed_sha256\":" + q(digest('f')) +
                                    ",\"observed_bytes\":2}";
  auto v = [&](const char* name, const Fields& f, bool accepted) {
    return Variant{name, observation("dispatch_finished", f), accepted};
  };
  // The depth cases show that form and value are separate matters: "7", 7.0 and "7e0" all read as
  // 7 and match the start, 7.5 is not an integer, 256 is too large, and 6 is well formed but
  // belongs to another identity. A result digest is held to 64 elements, not to hex characters, so
  // 64 times z passes and 63 times b does not. The names, origin and id cases are readable too and
  // fail only against the started dispatch. The last case repeats the id with the same value, so
  // the repetition alone is refused.
  const Variant cases[] = {
      v("as written", base, true),
      v("no schema reads the current one", with(base, "schema_version", ""), true),
      v("version 1 schema", with(base, "schema_version", q("quarniks-tool-observation-v1")), true),
      v("version 3 schema", with(base, "schema_version", q("quarniks-tool-observation-v3")), false),
      v("depth 256", with(base, "agent_depth", "256"), false),
      v("depth as a string", with(base, "agent_depth", q("7")), true),
      v("depth as an integral real", with(base, "agent_depth", "7.0"), true),
      v("depth as an integral real in a string", with(base, "agent_depth", q("7e0")), true),
      v("depth as a fraction in a string", with(base, "agent_depth", q("7.5")), false),
      v("depth 7.5", with(base, "agent_depth", "7.5"), false),
      v("outcome by number", with(base, "outcome", "1"), true),
      v("outcome in capitals", with(base, "outcome", q("TOOL_ERROR")), false),
      v("error code omitted", with(base, "error_code", ""), false),
      v("error code text", with(base, "error_code", q("Timeout")), true),
      v("effect omitted", with(base, "effect", ""), false),
      v("63-character result digest", with(base, "result_sha256", q(std::string(63, 'b'))), false),
      v("64 non-hex characters", with(base, "result_sha256", q(std::string(64, 'z'))), true),
      v("digest as byte array", with(base, "result_sha256", "[" + [] {
          // Builds a JSON array of 64 numbers, with a comma before each but the first; a digest
          // may be written this way as well as in a string.
          std::string s;
          for (int i = 0; i < 64; ++i) s += (i ? ",98" : "98");
          return s;
        }() + "]"), true),
      v("mutation v1", with(base, "effect", "{\"file_mutation_v1\":" + mutation + "}"), true),
      v("mutation v2", with(base, "effect", "{\"file_mutation_v2\":{\"mutation\":" + mutation +
                                                ",\"reobservation\":" + reobservation + "}}"), true),
      v("mutation v2 without reobservation",
        with(base, "effect", "{\"file_mutation_v2\":{\"mutation\":" + mutation + "}}"), false),
      v("mutation missing a field", with(base, "effect", "{\"file_mutation_v1\":{\"path_sha256\":" +
                                                             q(digest('d')) + "}}"), false),
      v("unknown effect version", with(base, "effect", "{\"file_mutation_v3\":" + mutation + "}"), false),
      v("extra key", with(base, "extra", "1"), false),
      v("requested name differs", with(base, "requested_name", q("Write")), false),
      v("dispatched name differs", with(base, "dispatched_name", q("Write")), false),
      v("origin differs", with(base, "origin", q("speculative_prefetch")), false),
      v("depth differs", with(base, "agent_depth", "6"), false),
      v("unknown id", with(base, "id", q("call-2")), false),
      {"the same key twice",
       "{\"tool_observation\":{\"dispatch_finished\":" + object(base).insert(1, "\"id\":\"call-1\",") + "}}", false},
  };
  for (const Variant& c : cases) {
    SCOPED_TRACE(c.name);
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    // Every case gets its own open dispatch, so an accepted finish in one case cannot make the
    // next one fail as a second finish.
    ASSERT_THAT(r.push(observation("dispatch_started", startedFields("call-1", 7))), IsOk());
    if (c.accepted) {
      EXPECT_THAT(r.push(c.event), IsOk());
      // Finishing the Run proves that the accepted record really closed the dispatch, not just
      // that it was read.
      EXPECT_THAT(r.finishRun(), IsOk());
    } else {
      EXPECT_THAT(r.push(c.event), ErrorIs(Error::InvalidRecord));
      // The refusal changed nothing: the dispatch is still open and can finish properly.
      EXPECT_THAT(r.finishRun(), ErrorIs(Error::InvalidRecord));
      // The unchanged record must now be accepted, which shows that the refusal came from the
      // variant and not from the setup.
      EXPECT_THAT(r.push(observation("dispatch_finished", base)), IsOk());
      EXPECT_THAT(r.finishRun(), IsOk());
    }
  }
}

TEST(ReplayDispatchFinished, FinishesOnlyAStartedDispatchOnce) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  // Nothing has been started yet, so the lookup of the dispatch fails.
  EXPECT_THAT(r.push(observation("dispatch_finished", finishedFields("a"))), ErrorIs(Error::InvalidRecord));
  ASSERT_THAT(r.push(observation("dispatch_started", startedFields("a"))), IsOk());
  EXPECT_THAT(r.push(observation("dispatch_started", startedFields("a"))), ErrorIs(Error::InvalidRecord));
  ASSERT_THAT(r.push(observation("dispatch_finished", finishedFields("a"))), IsOk());
  // The first finish removed the entry, so this fails in the same way as a finish without a start.
  EXPECT_THAT(r.push(observation("dispatch_finished", finishedFields("a"))), ErrorIs(Error::InvalidRecord));
  // Started once per Run: even after it finished, the id cannot start again in this Run.
  EXPECT_THAT(r.push(observation("dispatch_started", startedFields("a"))), ErrorIs(Error::InvalidRecord));
  ASSERT_THAT(r.finishRun(), IsOk());
  // The ids already started do not carry over into a new Run, so "a" may be used again here.
  ASSERT_THAT(r.startRun(), IsOk());
  EXPECT_THAT(r.push(observation("dispatch_started", startedFields("a"))), IsOk());
  EXPECT_THAT(r.finishRun(), ErrorIs(Error::InvalidRecord));  // still open
  EXPECT_FALSE(r.idle());
}

// The body must hold exactly one key, and that key must name a known kind. The case with two kinds
// uses two records that are well formed on their own, so only their number is at fault.
TEST(ReplayBody, TheBodyIsAOneKeyUnionOfKnownKinds) {
  const Variant cases[] = {
      {"empty body", "{\"tool_observation\":{}}", false},
      {"two kinds",
       "{\"tool_observation\":{\"dispatch_started\":" + object(startedFields("a")) +
           ",\"dispatch_finished\":" + object(finishedFields("a")) + "}}",
       false},
      {"unknown kind", "{\"tool_observation\":{\"dispatch_paused\":{}}}", false},
      {"not an object", "{\"tool_observation\":[]}", false},
      {"known kind", observation("dispatch_started", startedFields("a")), true},
  };
  for (const Variant& c : cases) {
    SCOPED_TRACE(c.name);
    LiveReplay r;
    ASSERT_THAT(r.startRun(), IsOk());
    auto got = r.push(c.event);
    if (c.accepted) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, ErrorIs(Error::InvalidRecord));
    }
  }
  // This replay has no started Run. The event is the one accepted in the table above, so the
  // missing Run is the only reason to refuse it.
  LiveReplay idle;
  EXPECT_THAT(idle.push(observation("dispatch_started", startedFields("a"))), ErrorIs(Error::InvalidRecord));
}

// The read-back of a whole file uses the same replay: a file the live check built reads back,
// and one whose Run ends with a filter never consumed is refused.
TEST(ReplayReadback, WholeFilesReadBackThroughTheReplay) {
  LiveReplay r;
  ASSERT_THAT(r.startRun(), IsOk());
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("a", "pre", 0))), IsOk());
  ASSERT_THAT(r.push(observation("dispatch_started", startedFields("a"))), IsOk());
  // A dispatch named by a rule filter needs its post filter (or formal decisions) to finish.
  EXPECT_THAT(r.push(observation("dispatch_finished", finishedFields("a"))), ErrorIs(Error::InvalidRecord));
  // The refused finish left the Run usable: once the post filter is there, the very same finish
  // record is accepted.
  ASSERT_THAT(r.push(observation("rule_filter", ruleFilterFields("a", "post", 0))), IsOk());
  ASSERT_THAT(r.push(observation("dispatch_finished", finishedFields("a"))), IsOk());
  ASSERT_THAT(r.finishRun(), IsOk());

  // The file is read inside the lambda, while the temporary directory and the descriptor both
  // still exist; the result is returned by value.
  auto read = [](const std::string& text) {
    TempDir dir;
    const std::string path = dir.write("tool-observations.jsonl", text);
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return readToolObservationJournal(fd.get(), kSessionId, ReadbackOptions{makeReplayRules});
  };
  auto whole = read(r.text);
  ASSERT_TRUE(whole.has_value()) << errorName(whole.error());
  // The six are the Run start, the pre filter, the dispatch start, the post filter, the accepted
  // dispatch finish and the Run finish. The refused finish is not among them, so a refused push
  // adds nothing to the text.
  EXPECT_EQ(whole->records, 6u);
  EXPECT_TRUE(whole->noRunOpen);

  // These lines are put together by hand because the live replay would refuse to finish such a Run
  // and so could not produce them. The filter is valid in itself; it is the Run finish that makes
  // the file unacceptable, as no dispatch has used the filter by then.
  std::string unconsumed = journalLine(0, kRunStarted) + "\n" +
                           journalLine(1, observation("rule_filter", ruleFilterFields("a", "post", 0))) + "\n" +
                           journalLine(2, kRunFinished) + "\n";
  EXPECT_THAT(read(unconsumed), ErrorIs(Error::InvalidRecord));
}

}  // namespace
}  // namespace engine::journal
