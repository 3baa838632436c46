/*
 * Checks that tool observation records and their JSON text turn into each other without loss. The
 * sample functions build records, everyKind() lists one of each kind in order of kind number, and
 * the tests send them through toolObservationBody() and back through decodeToolObservationText().
 * Some tests compare whole bodies, some look for exact pieces of text, and some edit a good body
 * by hand to see what the reader refuses. Those edits search for the samples' own values, so
 * changing a sample or the key order can break tests further down.
 */
#include "engine/journal/observation_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/journal/replay_observations.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::journal {
namespace {

// The parentheses matter: they ask for 64 copies of the letter, where braces would build the
// two-character string "@a". The result has the length and alphabet of a SHA-256 in hex, and
// having two different digests lets a test notice swapped fields.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Replay class, target state and root flag differ from what the reader fills in when their keys
// are absent, so ReadingRules can tell a default from a kept value. That test also searches the
// body for agent_depth 2 as text, so the two must change together.
tools::DispatchStarted sampleStarted() {
  tools::DispatchStarted s;
  s.id = "call-1";
  s.requestedName = "Read";
  s.dispatchedName = "Read";
  s.origin = tools::DispatchOrigin::SpeculativePrefetch;
  s.agentDepth = 2;
  // This is 2^64 - 1. Passed through a double it would come out as 18446744073709551616, so
  // finding these exact digits in the body shows that the count stays an integer all the way.
  s.inputBytes = 18446744073709551615ULL;
  s.inputSha256 = kDigestA;
  s.replay = {tools::ReplayKind::Reobservable, tools::ReobservableKind::HostResource, kDigestB};
  s.fileTargetState = tools::FileTargetState::RegularExisting;
  s.withinRoot = false;
  return s;
}

// The argument picks the form of the effect: 0 leaves it out and the body says null, 1 is written
// as file_mutation_v1 and 2 as file_mutation_v2. Both parts are filled in for 1 and 2 alike, so
// what appears in the body depends on the version alone.
tools::DispatchFinished sampleFinished(std::uint8_t effectVersion) {
  tools::DispatchFinished f;
  f.id = "call-1";
  f.requestedName = "Edit";
  f.dispatchedName = "Edit";
  f.agentDepth = 7;
  f.outcome = tools::DispatchOutcome::HostFatal;
  f.errorCode = "Aborted";
  f.elapsedMs = 12;
  f.resultPresent = true;
  f.resultBytes = 40;
  f.resultSha256 = kDigestA;
  if (effectVersion != 0) {
    tools::FileMutationEffect e;
    e.version = effectVersion;
    e.mutation = {1, 2, kDigestA, tools::BeforeState::Known, kDigestB, kDigestA, tools::MutationChange::Changed};
    e.reobservation = {tools::ReobservationState::Mismatched, kDigestB, 9};
    f.effect = e;
    f.effectValid = true;
  }
  return f;
}

// Builds a batch whose size field equals its number of decisions; 0 gives an empty list. The
// values are picked to fill fields, not to make sense together: replayFormalDecisionBatch would
// refuse a recovery action on a Fault, but the codec only reads and writes and lets it through.
FormalDecisionBatchRecord sampleBatch(std::size_t decisions) {
  FormalDecisionBatchRecord b;
  b.dispatchId = "call-1";
  b.phase = DecisionPhase::Post;
  b.actuation = Actuation::Shadow;
  b.projectSha256 = b.bundleSha256 = b.kernelSha256 = b.checkerCallSha256 = kDigestA;
  b.bundleRevision = 3;
  b.checkerBatchSize = static_cast<std::uint32_t>(decisions);
  for (std::size_t i = 0; i < decisions; ++i) {
    FormalBatchDecision d;
    d.operation = DecisionOperation::RecoveryPostDecision;
    d.result = DecisionResult::Fault;
    d.recoveryAction = RecoveryAction::EditExistingFileExact;
    d.candidateId = d.requestSha256 = kDigestB;
    // Even positions carry a verdict and odd ones a failure, so each decision has one of the two
    // optionals set and the other null. With three decisions, 0 and 2 have the verdict and 1 has
    // "timeout".
    if (i % 2 == 0) d.verdictSha256 = kDigestA;
    if (i % 2 == 1) d.checkerFailure = "timeout";
    b.decisions.push_back(d);
  }
  return b;
}

// One record of every kind, with fields away from their defaults where it matters.
std::vector<ToolObservationRecord> everyKind() {
  // The order is part of the contract: the record at position i must be of kind number i, and the
  // key table in GateKindsWriteTheirKeysInTheirOrder is matched to this list by position. A new
  // kind needs its record at its own place here.
  std::vector<ToolObservationRecord> out;
  SystemOneDecisionRecord s1;
  s1.decision = SystemOneDecisionKind::EnumerationIntent;
  s1.questionSet = "quarniks.jev.enumeration-intent.v1";
  s1.outcome = SystemOneOutcome::InvalidRequest;
  s1.requestSha256 = kDigestA;
  // The highest 32-bit value, 2^32 - 1, which would turn negative if it went through a signed
  // 32-bit integer.
  s1.judged = 4294967295U;
  out.push_back({s1});
  RequirementLedgerRecord rl;
  rl.enforced = true;
  rl.nudges = 255;
  out.push_back({rl});
  DeliveryCadenceRecord dc;
  dc.secondThreshold = 40;
  out.push_back({dc});
  ProgressUpdatesRecord pu;
  pu.minSilentMs = 60000;
  out.push_back({pu});
  StallGateRecord sg;
  sg.cause = StallCause::Stale;
  out.push_back({sg});
  CheckGateRecord cg;
  cg.commandSha256 = kDigestB;
  cg.finalVerdict = CheckVerdict::Tainted;
  out.push_back({cg});
  TestIntegrityRecord ti;
  ti.coverage = IntegrityCoverage::GitFailed;
  ti.outcome = IntegrityOutcome::KeptSilent;
  ti.overflow = true;
  out.push_back({ti});
  VerificationFinalGateRecord vf;
  vf.finalClosureTier = 2;
  out.push_back({vf});
  RuleBoundsOverflowRecord rb;
  rb.dispatchId = "call-1";
  rb.projectSha256 = rb.bundleSha256 = kDigestA;
  rb.maxInputBytes = 1u << 20;
  out.push_back({rb});
  TestWeakeningCandidateRecord tw;
  tw.pathSha256 = kDigestB;
  tw.tool = "Edit";
  out.push_back({tw});
  RuleCoverageGapRecord gap;
  gap.projectSha256 = gap.bundleSha256 = kDigestA;
  gap.effectClass = "write";
  gap.matchingRuleCount = 5;
  out.push_back({gap});
  RuleFilterRecord rf;
  rf.operation = RuleFilterOperationWord::ExactEditRecovery;
  rf.projectSha256 = rf.bundleSha256 = rf.kernelSha256 = kDigestA;
  out.push_back({rf});
  FormalDecisionRecord fd;
  fd.candidateId = fd.projectSha256 = fd.bundleSha256 = fd.kernelSha256 = fd.requestSha256 = kDigestA;
  fd.checkerCallSha256 = kDigestB;
  fd.checkerFailure = "checker_nonzero";
  fd.fileTargetState = tools::FileTargetState::Unavailable;
  out.push_back({fd});
  // This batch sits at position 13 with three decisions, and other tests count on both numbers.
  // Three is enough to show both forms of a decision, with a verdict and with a failure.
  out.push_back({sampleBatch(3)});
  out.push_back({sampleStarted()});
  out.push_back({sampleFinished(2)});
  return out;
}

TEST(ObservationCodec, EveryKindRoundTripsUnderItsName) {
  const auto records = everyKind();
  ASSERT_EQ(records.size(), kToolObservationKindCount);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // An ASSERT rather than an EXPECT, since a list out of step with the kind numbers would make
    // the later lookups by position compare the wrong kinds.
    ASSERT_EQ(static_cast<std::size_t>(r.kind()), i);
    const std::string body = toolObservationBody(r);
    SCOPED_TRACE(body);
    // With a start position of 0, rfind can match only at index 0, so this is a test for a prefix.
    // It pins the outer key to the kind's name and schema_version to the first place inside,
    // holding the kind's current version.
    EXPECT_EQ(body.rfind("{\"" + std::string(gateRecordKindName(r.kind())) + "\":{\"schema_version\":\"" +
                             std::string(currentSchemaVersion(r.kind())) + "\"",
                         0),
              0u);
    auto back = decodeToolObservationText(body);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(back->kind(), r.kind());
    // Comparing bytes works for all kinds without needing equality on each record. It can't see a
    // field that the writer leaves out and the reader then loses, because both bodies would lack
    // it.
    EXPECT_EQ(toolObservationBody(*back), body);
  }
  // The gate kinds compare field by field too.
  auto back = decodeToolObservationText(toolObservationBody(records[13]));
  ASSERT_THAT(back, IsOk());
  // Position 13 is the batch, and this sample must be built with the same count as the one in
  // everyKind(). Comparing the record itself also covers fields that a comparison of bodies could
  // miss.
  EXPECT_EQ(std::get<FormalDecisionBatchRecord>(back->record), sampleBatch(3));
}

// The read-back's body reader takes every kind as this writer writes it.
TEST(ObservationCodec, TheReadBackReadsEveryKindAsWritten) {
  for (const auto& r : everyKind()) {
    const std::string body = toolObservationBody(r);
    SCOPED_TRACE(body);
    // This goes by way of a parsed JSON value into decodeToolObservationBody(), a different entry
    // point from the text decoder used in the other tests.
    auto parsed = platform::json::parse(body);
    ASSERT_TRUE(parsed.has_value());
    auto decoded = decodeToolObservationBody(*parsed);
    ASSERT_THAT(decoded, IsOk());
    // The tag and the kind are compared as plain numbers, so the two enumerations have to keep the
    // same order. A kind added in the middle of one must be added at the same place in the other.
    EXPECT_EQ(static_cast<int>(decoded->tag), static_cast<int>(r.kind()));
  }
}

// Looks for pieces of text rather than whole bodies, to fix the spelling of nulls, enum names,
// large numbers, replay classes and both effect versions. A round trip alone wouldn't notice if
// writer and reader changed a spelling together.
TEST(ObservationCodec, WritesTheFixedForms) {
  tools::DispatchFinished plain = sampleFinished(0);
  plain.errorCode.reset();
  const std::string body = toolObservationBody({plain});
  EXPECT_NE(body.find("\"error_code\":null"), std::string::npos);
  EXPECT_NE(body.find("\"effect\":null"), std::string::npos);
  EXPECT_NE(body.find("\"outcome\":\"host_fatal\""), std::string::npos);

  const std::string started = toolObservationBody({sampleStarted()});
  // The comma after the digits proves that the number ends there, with no quotes, fraction or
  // exponent.
  EXPECT_NE(started.find("\"input_bytes\":18446744073709551615,"), std::string::npos);
  EXPECT_NE(started.find("\"replay\":{\"reobservable\":{\"kind\":\"host_resource\",\"receipt_sha256\":\"" + kDigestB +
                         "\"}}"),
            std::string::npos);

  tools::DispatchStarted odd = sampleStarted();
  // The byte 0xff can't occur in UTF-8, so the name can't be written as a JSON string. The writer
  // falls back to an array of byte values, here 97 for the letter a and 255. The explicit length
  // states that the text is exactly two bytes.
  odd.requestedName = std::string("a\xff", 2);
  odd.replay = {};
  const std::string oddBody = toolObservationBody({odd});
  EXPECT_NE(oddBody.find("\"requested_name\":[97,255]"), std::string::npos);
  EXPECT_NE(oddBody.find("\"replay\":{\"never\":{}}"), std::string::npos);
  odd.replay.kind = tools::ReplayKind::ReadOnly;
  EXPECT_NE(toolObservationBody({odd}).find("\"replay\":{\"read_only\":{}}"), std::string::npos);
  auto back = decodeToolObservationText(oddBody);
  ASSERT_THAT(back, IsOk());
  // The reader turns the array back into the same two bytes, so a name that isn't valid text
  // survives the journal unchanged.
  EXPECT_EQ(std::get<tools::DispatchStarted>(back->record).requestedName, std::string("a\xff", 2));

  const std::string v1 = toolObservationBody({sampleFinished(1)});
  EXPECT_NE(v1.find("\"effect\":{\"file_mutation_v1\":{\"path_sha256\":\"" + kDigestA + "\",\"before_state\":\"known\""),
            std::string::npos);
  // The two braces close file_mutation_v1 and then effect, straight after the change field. That
  // shows version 1 writes no reobservation although the sample has one.
  EXPECT_NE(v1.find("\"change\":\"changed\"}}"), std::string::npos);
  const std::string v2 = toolObservationBody({sampleFinished(2)});
  EXPECT_NE(v2.find("\"effect\":{\"file_mutation_v2\":{\"mutation\":{\"path_sha256\""), std::string::npos);
  // Here the braces close reobservation, file_mutation_v2 and effect, so in version 2 the
  // reobservation comes last, after a mutation object of its own.
  EXPECT_NE(v2.find("\"reobservation\":{\"state\":\"mismatched\",\"observed_sha256\":\"" + kDigestB +
                    "\",\"observed_bytes\":9}}}"),
            std::string::npos);
}

// Default-built records go through the writer only and are not read back. What is pinned is that
// an unset optional still gets its key with null, an empty list still gets its brackets, and
// default enum values are written by name.
TEST(ObservationCodec, GateRecordsWriteTheirNullsAndDefaults) {
  FormalDecisionRecord fd;
  const std::string body = toolObservationBody({fd});
  EXPECT_NE(body.find("\"checker_call_sha256\":null,\"checker_verdict_sha256\":null"), std::string::npos);
  EXPECT_NE(body.find("\"verdict_sha256\":null,\"checker_failure\":null"), std::string::npos);
  EXPECT_NE(toolObservationBody({FormalDecisionBatchRecord{}}).find("\"decisions\":[]}}"), std::string::npos);
  EXPECT_NE(toolObservationBody({StallGateRecord{}}).find("\"cause\":\"none\""), std::string::npos);
  EXPECT_NE(toolObservationBody({CheckGateRecord{}}).find("\"final_verdict\":\"not_run\""), std::string::npos);
  EXPECT_NE(toolObservationBody({SystemOneDecisionRecord{}}).find("\"model\":\"\""), std::string::npos);
}

// Every gate kind writes its keys in one fixed order, which readers of the journal rely on.
TEST(ObservationCodec, GateKindsWriteTheirKeysInTheirOrder) {
  struct Kind {
    std::string name;
    std::vector<std::string> keys;
  };
  // Rows 0 to 13 follow the order of everyKind(). The last row is not a record kind: it gives the
  // keys of one element of the batch's decisions list.
  const std::vector<Kind> kinds = {
      {"system_one_decision", {"schema_version", "decision", "question_set", "mode", "outcome", "actuated", "request_sha256", "model", "elapsed_ms", "question_count", "state_bytes", "judged", "positive", "changed"}},
      {"requirement_ledger", {"schema_version", "enforced", "prompt_emitted", "items_total", "items_open_at_final", "mutations_occurred", "nudges", "max_nudges"}},
      {"delivery_cadence", {"schema_version", "enforced", "exploration_calls", "mutations_occurred", "levels_reached", "nudges", "max_nudges", "first_threshold", "second_threshold"}},
      {"progress_updates", {"schema_version", "enforced", "silent_rounds_threshold", "min_silent_ms", "max_silent_rounds", "decisions", "nudges", "max_nudges"}},
      {"stall_gate", {"schema_version", "enforced", "repeat_rounds_threshold", "repeat_calls_threshold", "stale_rounds_threshold", "rounds", "progress_rounds", "max_stale_rounds", "max_repeats", "forgotten", "decisions", "max_decisions", "cause", "decided_round"}},
      {"check_gate", {"schema_version", "enforced", "command_sha256", "checks", "continuations", "max_continuations", "final_verdict", "final_passed", "final_total", "unchecked_changes", "stop_hook_blocks"}},
      {"test_integrity", {"schema_version", "enforced", "coverage", "scans", "nudges", "max_nudges", "outcome", "files_weakened", "files_weakened_peak", "removed_lines", "removed_assert_lines", "skip_markers_added", "deleted_files", "support_files_changed", "post_nudge_new_files", "unverified_files", "overflow"}},
      {"verification_final_gate", {"schema_version", "enforced", "mutations_occurred", "obligation_met", "nudges", "max_nudges", "tier1_verifications", "tier2_verifications", "redundant_verifications", "final_closure_tier", "reopened_after_verification", "known_failing"}},
      {"rule_bounds_overflow", {"schema_version", "dispatch_id", "tool", "candidate_id", "input_bytes", "max_input_bytes", "agent_depth", "max_agent_depth", "project_sha256", "bundle_sha256", "bundle_revision"}},
      {"test_weakening_candidate", {"schema_version", "dispatch_id", "path_sha256", "tool", "assert_tokens_touched", "last_verification_failed"}},
      {"rule_coverage_gap", {"schema_version", "dispatch_id", "tool", "effect_class", "project_sha256", "bundle_sha256", "bundle_revision", "active_rule_count", "matching_rule_count"}},
      {"rule_filter", {"schema_version", "dispatch_id", "phase", "operation", "project_sha256", "bundle_sha256", "bundle_revision", "kernel_sha256", "active_rule_count", "checker_rule_count", "statically_pruned_rule_count", "proof"}},
      {"formal_decision", {"schema_version", "dispatch_id", "phase", "actuation", "file_target_state", "within_root", "result", "candidate_id", "project_sha256", "bundle_sha256", "bundle_revision", "kernel_sha256", "request_sha256", "checker_call_sha256", "checker_verdict_sha256", "checker_batch_size", "verdict_sha256", "checker_failure", "checker_elapsed_ns", "checker_bytes"}},
      {"formal_decision_batch", {"schema_version", "dispatch_id", "phase", "actuation", "file_target_state", "within_root", "project_sha256", "bundle_sha256", "bundle_revision", "kernel_sha256", "checker_call_sha256", "checker_verdict_sha256", "checker_batch_size", "checker_elapsed_ns", "checker_bytes", "decisions"}},
      {"decision_object", {"operation", "result", "recovery_action", "candidate_id", "request_sha256", "verdict_sha256", "checker_failure"}},
  };
  ASSERT_EQ(kinds.size(), 15u);
  // Relies on the parsed object keeping its members in the order of the text. The value passed in
  // must be an object, since the result of asObject() is dereferenced at once.
  auto keysOf = [](const platform::json::Value& object) {
    std::vector<std::string> out;
    for (const auto& m : *object.asObject()) out.push_back(m.key);
    return out;
  };
  const auto records = everyKind();
  // Stops before positions 14 and 15, the two dispatch records, which have no row in the table.
  for (std::size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(kinds[i].name);
    auto parsed = platform::json::parse(toolObservationBody(records[i]));
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->asObject()->size(), 1u);
    const auto& outer = parsed->asObject()->front();
    EXPECT_EQ(outer.key, kinds[i].name);
    EXPECT_EQ(keysOf(outer.value), kinds[i].keys);
    if (i == 13) {
      const auto* decisions = outer.value.find("decisions");
      // Three elements are expected because everyKind() uses sampleBatch(3). Their optionals are
      // set differently, yet all must show the same seven keys, so an unset verdict or failure may
      // not drop its key.
      ASSERT_TRUE(decisions != nullptr && decisions->isArray() && decisions->size() == 3u);
      for (const auto& d : *decisions->asArray()) EXPECT_EQ(keysOf(d), kinds[14].keys);
    }
  }
}

// The finished part stays filled in while the kind changes to DispatchStarted, so the second check
// shows that the kind field decides which part is taken, not which part holds data.
TEST(ObservationCodec, ExecutorRecordsTakeTheirKind) {
  tools::ObservationRecord r;
  r.kind = tools::ObservationKind::DispatchFinished;
  r.finished = sampleFinished(0);
  EXPECT_EQ(toolObservationOf(r).kind(), ToolObservationKind::DispatchFinished);
  r.kind = tools::ObservationKind::DispatchStarted;
  EXPECT_EQ(toolObservationOf(r).kind(), ToolObservationKind::DispatchStarted);
}

// A dispatch_started body with one field replaced by raw JSON text.
std::string startedWith(std::string_view key, std::string_view raw) {
  std::string body = toolObservationBody({sampleStarted()});
  // The quotes and the colon keep a short key from matching inside a longer one: "id" with its
  // opening quote isn't found in a key that merely ends in those letters.
  const std::string needle = "\"" + std::string(key) + "\":";
  auto at = body.find(needle);
  if (at == std::string::npos) return body;
  auto valueStart = at + needle.size();
  // The sample's replaced fields are scalars or strings: cut to the next ',' or '}'.
  std::size_t end = valueStart;
  // For a quoted value the end is one past the closing quote, and escapes are not considered. For
  // agent_depth the other branch takes the single digit 2, so startedWith("agent_depth", "7.5")
  // swaps 2 for 7.5 and leaves the rest as it was.
  if (body[end] == '"') {
    end = body.find('"', end + 1) + 1;
  } else {
    while (body[end] != ',' && body[end] != '}') ++end;
  }
  return body.substr(0, valueStart) + std::string(raw) + body.substr(end);
}

// Starts from one good body and changes a single thing for most cases, so a refusal can be traced
// to that change. The edited strings depend on the sample's values and on the writer leaving no
// spaces.
TEST(ObservationCodec, ReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  const std::string good = toolObservationBody({sampleStarted()});
  std::string duplicate = good;
  // The body ends in two braces, one for the record and one for the outer object. Inserting two
  // characters before the end puts the new member inside the record. The repeated key has the same
  // value as the first and is refused all the same.
  duplicate.insert(duplicate.size() - 2, ",\"agent_depth\":2");
  std::string unknown = good;
  unknown.insert(unknown.size() - 2, ",\"colour\":1");
  std::string missing = good;
  {
    // The leading comma goes too, so the text is still valid JSON and the absent key is the one
    // thing wrong with it.
    auto at = missing.find(",\"agent_depth\":2");
    missing.erase(at, std::string(",\"agent_depth\":2").size());
  }
  std::string noDefaults = good;
  {
    // Cuts the body at replay, which drops that key and those written after it, the target state
    // and the root flag, and then closes both objects again.
    auto at = noDefaults.find(",\"replay\"");
    noDefaults = noDefaults.substr(0, at) + "}}";
    // 48 is the length of the member with its comma: 16 for the quoted key, 1 for the colon, 30
    // for the quoted version and 1 for the comma. A version text of another length needs another
    // number here.
    noDefaults.replace(noDefaults.find("\"schema_version\":\"quarniks-tool-observation-v2\","), 48, "");
  }
  // Numbers are judged by value and range: 7.0 and "7" both count as 7, while 7.5, 256 and -1
  // don't fit an 8-bit depth. Enums may come by name or by number, with 1 the last origin. Text
  // may come as a byte array, so [99,49] reads as "c1", but 256 is no byte. A boolean can't be
  // given as 1.
  const Case cases[] = {
      {"as written", good, true},
      {"duplicate key", duplicate, false},
      {"unknown key", unknown, false},
      {"missing required key", missing, false},
      {"defaulted keys absent", noDefaults, true},
      {"depth 7.5", startedWith("agent_depth", "7.5"), false},
      {"depth \"7\"", startedWith("agent_depth", "\"7\""), true},
      {"depth 7.0", startedWith("agent_depth", "7.0"), true},
      {"depth 256", startedWith("agent_depth", "256"), false},
      {"depth -1", startedWith("agent_depth", "-1"), false},
      {"depth null", startedWith("agent_depth", "null"), false},
      {"depth \"x\"", startedWith("agent_depth", "\"x\""), false},
      {"origin by number", startedWith("origin", "1"), true},
      {"origin out of list", startedWith("origin", "\"elsewhere\""), false},
      {"origin number out of list", startedWith("origin", "2"), false},
      {"digest too short", startedWith("input_sha256", "\"abc\""), false},
      {"within_root as number", startedWith("within_root", "1"), false},
      {"text as byte array", startedWith("id", "[99,49]"), true},
      {"text as bad byte array", startedWith("id", "[99,256]"), false},
      {"unknown kind", "{\"dispatch_paused\":{}}", false},
      {"two kinds", "{\"stall_gate\":{},\"check_gate\":{}}", false},
      {"not an object", "[]", false},
      {"empty union", "{}", false},
      {"replay with payload", startedWith("replay", "{\"never\":{\"x\":1}}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.body);
    auto r = decodeToolObservationText(c.body);
    if (c.accepted) {
      EXPECT_THAT(r, IsOk());
    } else {
      // Bad JSON shapes and bad values must give the same error, so callers need to handle only
      // InvalidRecord.
      EXPECT_THAT(r, ErrorIs(Error::InvalidRecord));
    }
  }
  auto seven = decodeToolObservationText(startedWith("agent_depth", "\"7\""));
  ASSERT_THAT(seven, IsOk());
  // Being accepted isn't enough; the quoted digit must also arrive as the number 7.
  EXPECT_EQ(std::get<tools::DispatchStarted>(seven->record).agentDepth, 7);
  auto defaults = decodeToolObservationText(noDefaults);
  ASSERT_THAT(defaults, IsOk());
  const auto& d = std::get<tools::DispatchStarted>(defaults->record);
  // The sample held a reobservable replay, a regular existing target and a root flag of false, so
  // these values can come only from the reader's defaults.
  EXPECT_EQ(d.schemaVersion, tools::kToolObservationSchema);
  EXPECT_EQ(d.replay.kind, tools::ReplayKind::Never);
  EXPECT_EQ(d.fileTargetState, tools::FileTargetState::Unobserved);
  EXPECT_TRUE(d.withinRoot);
}

// Separates two rules for keys that may hold null. checker_call_sha256 may be left out and then
// counts as null, while verdict_sha256 and effect must be there even when their value is null.
TEST(ObservationCodec, NullableKeysMustBePresentUnlessDefaulted) {
  FormalDecisionRecord fd;
  fd.candidateId = fd.projectSha256 = fd.bundleSha256 = fd.kernelSha256 = fd.requestSha256 = kDigestA;
  // The digests are filled in and the untouched body is decoded first, so a later refusal can be
  // put down to the erased key.
  ASSERT_THAT(decodeToolObservationText(toolObservationBody({fd})), IsOk());
  std::string body = toolObservationBody({fd});
  std::string noCall = body;
  noCall.erase(noCall.find("\"checker_call_sha256\":null,"), std::string("\"checker_call_sha256\":null,").size());
  EXPECT_THAT(decodeToolObservationText(noCall), IsOk());
  std::string noVerdict = body;
  // The opening quote in the search text is needed: checker_verdict_sha256 is written earlier,
  // ends in the same letters and is null too, so without the quote the wrong part would be erased.
  noVerdict.erase(noVerdict.find("\"verdict_sha256\":null,"), std::string("\"verdict_sha256\":null,").size());
  EXPECT_THAT(decodeToolObservationText(noVerdict), ErrorIs(Error::InvalidRecord));
  tools::DispatchFinished f = sampleFinished(0);
  std::string fin = toolObservationBody({f});
  fin.erase(fin.find("\"effect\":null,"), std::string("\"effect\":null,").size());
  EXPECT_THAT(decodeToolObservationText(fin), ErrorIs(Error::InvalidRecord));
}

// Random records of every kind: whatever the writer produces, the reader accepts, and the
// record it gives back writes the same bytes.
TEST(ObservationCodec, WhateverIsWrittenReadsBack) {
  // The seed is fixed and the standard fixes this generator's sequence, so a failing record comes
  // up again on the next run. Adding or moving a call to rng() changes every later value.
  std::mt19937_64 rng(20261221);
  // Gives 0 to 11 bytes of any value, so empty text, quotes, control characters and invalid UTF-8
  // all turn up and both forms of text get used.
  auto text = [&] {
    std::string s;
    const auto n = rng() % 12;
    for (std::uint64_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng() % 256));
    return s;
  };
  // Digits come in both cases, so the codec has to take upper-case hex and write it back as it
  // was. The replay is stricter: its tests refuse an upper-case idempotent key.
  auto digest = [&] {
    std::string s(64, '0');
    for (auto& c : s) c = "0123456789abcdefABCDEF"[rng() % 22];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    auto records = everyKind();
    for (auto& r : records) {
      // Four kinds get random values; the others pass through each round with their sample values.
      // A new kind needs a branch here to be varied.
      std::visit(
          [&](auto& rec) {
            using T = std::decay_t<decltype(rec)>;
            if constexpr (std::is_same_v<T, tools::DispatchStarted>) {
              rec.id = text();
              rec.requestedName = text();
              rec.agentDepth = static_cast<std::uint8_t>(rng());
              rec.inputBytes = rng();
              rec.inputSha256 = digest();
              // The moduli here and below must not exceed the number of values in each enum, or
              // the cast would make a value that has no name to write. A newly added value is
              // covered only once its modulus is raised.
              rec.replay.kind = static_cast<tools::ReplayKind>(rng() % 4);
              rec.replay.digest = digest();
              rec.fileTargetState = static_cast<tools::FileTargetState>(rng() % 5);
            } else if constexpr (std::is_same_v<T, tools::DispatchFinished>) {
              rec.errorCode = rng() % 2 ? std::optional<std::string>(text()) : std::nullopt;
              rec.outcome = static_cast<tools::DispatchOutcome>(rng() % 6);
              rec.elapsedMs = rng();
              if (rng() % 3 == 0) rec.effect.reset();
              // After a reset there is no version to set. Otherwise it becomes 1 or 2, and with 1
              // the sample's reobservation is present but not written.
              if (rec.effect) rec.effect->version = static_cast<std::uint8_t>(1 + rng() % 2);
            } else if constexpr (std::is_same_v<T, FormalDecisionBatchRecord>) {
              // Replaces the whole record with a batch of 0 to 4 decisions, so the other random
              // fields have to be set after it.
              rec = sampleBatch(rng() % 5);
              rec.dispatchId = text();
              rec.checkerElapsedNs = rng();
            } else if constexpr (std::is_same_v<T, SystemOneDecisionRecord>) {
              rec.model = text();
              // Random text here shows that the codec passes on any schema version for this kind
              // without judging it.
              rec.schemaVersion = text();
              rec.elapsedMs = rng();
            }
          },
          r.record);
      const std::string body = toolObservationBody(r);
      SCOPED_TRACE(body);
      auto back = decodeToolObservationText(body);
      ASSERT_THAT(back, IsOk());
      // Bodies are compared, not records, because a record may hold data that its form doesn't
      // write, such as a digest beside a "never" replay. Such data is rightly absent from the
      // record read back.
      ASSERT_EQ(toolObservationBody(*back), body);
    }
  }
}

}  // namespace
}  // namespace engine::journal
