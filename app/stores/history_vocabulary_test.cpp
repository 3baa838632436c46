/*
 * Checks the vocabulary tables, the hexadecimal digests and the UTF-8 rules against expected
 * results written out by hand. The vocabulary test runs one table of rows through parseWord and
 * wordOf in both directions, and a second test covers masking and fallback at chosen values. The
 * UTF-8 tests use short byte sequences, which the validity test also places at each offset of a
 * longer text to exercise the block loop. The tests share no state and can run in any order.
 */
#include "app/stores/history_vocabulary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// One row of expectations for a vocabulary. The initializer_list does not own its words; their
// backing array lives as long as the row only because the rows are brace-initialised in place.
struct Table {
  std::string_view name;
  const Vocabulary* vocabulary;
  std::initializer_list<std::string_view> words;  // in value order
  // At or above the word count, but not always above the mask, so a row shows either wrapping or
  // the fallback to the last word.
  std::uint64_t beyond;                           // a value past the table
  std::string_view beyondWord;                    // the word it reads as
};

TEST(HistoryVocabulary, EveryWordParsesToItsValueAndBack) {
  using namespace vocab;
  // The words are spelled out again here, so a reordered or renamed word in the source fails the
  // test. For "protocol", 4 & 0x3 is 0 and reads as the first word; for "coverage", 3 passes the
  // same mask and is limited to index 2. A new vocabulary is covered only once it has a row.
  const Table tables[] = {
      {"protocol", &kProtocol, {"openai_responses", "anthropic_messages", "openai_chat_completions", "gemini_native"}, 4, "openai_responses"},
      {"profile", &kPermissionProfile, {"approval_required", "full_access"}, 2, "approval_required"},
      {"interaction", &kPermissionInteraction, {"interactive", "noninteractive"}, 3, "noninteractive"},
      {"approval mode", &kApprovalMode, {"manual", "auto_review", "full_access"}, 3, "full_access"},
      {"workspace kind", &kWorkspaceKind, {"manual", "automatic"}, 2, "manual"},
      {"run phase", &kRunPhase, {"queued", "running", "waiting_ui", "stopping", "completed", "stopped", "cancelled", "interrupted", "failed"}, 9, "failed"},
      {"run outcome", &kRunOutcome, {"completed", "stopped", "cancelled", "interrupted", "failed", "dependency_contract_failure"}, 7, "dependency_contract_failure"},
      {"run cause", &kRunCause, {"user_cancel", "timeout", "session_close", "app_shutdown", "event_pipeline_failure",
                                 "queue_capacity_failure", "ui_pipeline_failure", "permission_required", "agent_failure",
                                 "provider_failure", "tool_failure", "image_input_unsupported", "stale_catalog",
                                 "skill_not_found", "invalid_skill_arguments", "skill_policy_violation",
                                 "skill_unavailable", "resource_limit", "dependency_contract_failure"}, 31, "dependency_contract_failure"},
      {"coverage", &kCoverage, {"pending", "covered", "excluded"}, 3, "excluded"},
      {"observation", &kFileChangeObservation, {"collecting", "complete", "incomplete"}, 3, "incomplete"},
      {"projection failure", &kEventProjectionFailure, {"consumer_rejected", "dependency_contract_failure"}, 2, "consumer_rejected"},
      {"output kind", &kAssistantOutputKind, {"final", "partial"}, 3, "partial"},
      {"input kind", &kRunInputKind, {"text", "skill", "multimodal"}, 3, "multimodal"},
      {"attachment kind", &kAttachmentKind, {"image", "file"}, 2, "image"},
      {"attachment format", &kAttachmentFormat, {"png", "jpeg", "webp"}, 3, "webp"},
      {"tool state", &kToolState, {"running", "completed", "failed"}, 3, "failed"},
      {"locator kind", &kLocatorKind, {"workspace_path", "absolute_path", "uri"}, 3, "uri"},
      {"change kind", &kFileChangeKind, {"created", "modified", "deleted", "moved"}, 4, "created"},
      {"change status", &kFileChangeStatus, {"applied", "partial"}, 2, "applied"},
      {"compact phase", &kCompactPhase, {"queued", "compacting", "stopping", "compacted", "no_change", "degraded", "aborted", "interrupted", "failed"}, 12, "failed"},
      {"compact cause", &kCompactCause, {"user_cancel", "session_close", "app_shutdown", "resource_limit", "agent_failure", "dependency_contract_failure"}, 6, "dependency_contract_failure"},
      {"ui entry kind", &kUiEntryKind, {"permission"}, 5, "permission"},
      {"ui entry state", &kUiEntryState, {"allowed_once", "allowed_always", "denied", "denied_session", "cancelled"}, 6, "cancelled"},
      {"answered by", &kAnsweredBy, {"user", "reviewer"}, 2, "user"},
      {"namespace", &kToolNamespace, {"builtin", "host", "mcp"}, 3, "mcp"},
      {"decision", &kPolicyDecision, {"deny", "ask", "allow"}, 3, "allow"},
      {"source", &kDecisionSource, {"core_safety", "active_skill", "explicit_deny", "session_deny", "explicit_ask",
                                    "explicit_allow", "session_allow", "builtin_classification", "mode_fallback", "callback"}, 12, "callback"},
      {"callback outcome", &kCallbackOutcome, {"answered", "user_cancelled", "unavailable", "contract_failure"}, 4, "answered"},
      {"terminal kind", &kCheckpointTerminalKind, {"run", "compact", "approval"}, 3, "approval"},
      {"anchor", &kCheckpointAnchor, {"none", "available", "blob_missing", "blob_mismatch"}, 4, "none"},
      {"attempt", &kCheckpointAttempt, {"none", "export_failed", "describe_failed", "cancelled", "resource_limit", "io_failed", "outcome_unknown", "dependency_contract"}, 8, "none"},
  };
  for (const Table& t : tables) {
    // Adds the table's name to a failure message, since the assertions below are the same for each
    // row.
    SCOPED_TRACE(t.name);
    // Counts along with the words, so each word's place in the row is the value it must parse to.
    std::uint8_t value = 0;
    for (std::string_view w : t.words) {
      EXPECT_EQ(parseWord(*t.vocabulary, w), value) << w;
      EXPECT_EQ(wordOf(*t.vocabulary, value), w);
      // Exact matching only: no case folding, no prefixes, no trailing bytes.
      std::string upper(w);
      // Subtracting 32 makes an ASCII lowercase letter uppercase, 'f' (102) to 'F' (70), so this
      // relies on each word starting with a lowercase letter.
      upper[0] = static_cast<char>(upper[0] - 32);
      EXPECT_EQ(parseWord(*t.vocabulary, upper), std::nullopt);
      // Holds only while no table contains a word that is another of its words without the last
      // character.
      EXPECT_EQ(parseWord(*t.vocabulary, w.substr(0, w.size() - 1)), std::nullopt);
      EXPECT_EQ(parseWord(*t.vocabulary, std::string(w) + " "), std::nullopt);
      ++value;
    }
    // Catches a word added to the vocabulary but not to the row, which the loop above would not
    // notice.
    EXPECT_EQ(t.vocabulary->words.size(), t.words.size());
    EXPECT_EQ(wordOf(*t.vocabulary, t.beyond), t.beyondWord);
  }
  EXPECT_EQ(parseRunPhase("waiting_ui"), 2);
  // These values tell the tables apart: "failed" is 4 as an outcome but 8 as a phase, so a
  // function bound to the wrong vocabulary would fail here.
  EXPECT_EQ(parseRunOutcome("failed"), 4);
  EXPECT_EQ(parseRunCause("resource_limit"), 17);
  EXPECT_EQ(parseFileChangeObservation("complete"), 1);
  // The same word is 5 among the run outcomes and 18 among the run causes.
  EXPECT_EQ(parseEventProjectionFailure("dependency_contract_failure"), 1);
  EXPECT_EQ(parseInteraction("noninteractive"), 1);
  EXPECT_EQ(parseProtocol("gemini_native"), 3);
  EXPECT_EQ(parsePermissionProfile("full_access"), 1);
  EXPECT_EQ(parseRunPhase(""), std::nullopt);
}

TEST(HistoryVocabulary, MaskedValuesTakeTheLastWordAndTheWordFunctionsMask) {
  // 9 fits in the four-bit mask, so it is the limit to the last index, 8, that gives "failed".
  EXPECT_EQ(wordOf(vocab::kRunPhase, 9), "failed");
  EXPECT_EQ(wordOf(vocab::kRunPhase, 0x14), "completed");  // masked to four bits: 4
  // A compaction's phase has no field width: past four bits it is still "failed".
  EXPECT_EQ(wordOf(vocab::kCompactPhase, 0x13), "failed");
  EXPECT_EQ(wordOf(vocab::kCompactPhase, 0xFF), "failed");
  // 7 survives the three-bit mask and falls back to index 5, while 8 in the next line wraps to 0.
  EXPECT_EQ(runOutcomeWord(7), "dependency_contract_failure");
  EXPECT_EQ(runOutcomeWord(8), "completed");
  // 18 is the last word's own value and 19 the first one that needs the fallback, so the two lines
  // cover both sides of the table's end.
  EXPECT_EQ(runCauseWord(18), "dependency_contract_failure");
  EXPECT_EQ(runCauseWord(19), "dependency_contract_failure");
  // 34 & 0x1F is 2.
  EXPECT_EQ(runCauseWord(32 + 2), "session_close");
  EXPECT_EQ(activeOperationWord(0), std::nullopt);
  EXPECT_EQ(activeOperationWord(1), "run");
  EXPECT_EQ(activeOperationWord(2), "compact");
  EXPECT_EQ(activeOperationWord(3), std::nullopt);
  // Runs over all sixteen values of the phase field. Values 9 to 15 have no word of their own but
  // count as terminal, in line with wordOf reading them as "failed". The int cast prints a number
  // instead of a character.
  for (std::uint8_t v = 0; v < 16; ++v) EXPECT_EQ(isTerminalRunPhase(v), v >= 4 && v <= 15) << int(v);
}

TEST(HistoryVocabulary, DigestsAreLowercaseHexHighNibbleFirst) {
  std::uint8_t digest[32] = {};
  char out[64];
  hexEncodeDigest(out, digest);
  // The length is passed explicitly because `out` has no terminator.
  EXPECT_EQ(std::string(out, 64), std::string(64, '0'));
  // 0xAB would come out as "ba" with the nibbles swapped, 0x0F shows that a leading zero is kept,
  // and the last byte checks that the output reaches positions 62 and 63.
  digest[0] = 0xAB;
  digest[1] = 0x0F;
  digest[31] = 0xF0;
  hexEncodeDigest(out, digest);
  EXPECT_EQ(std::string(out, 4), "ab0f");
  EXPECT_EQ(std::string(out + 62, 2), "f0");
}

TEST(HistoryUtf8, CharacterLengthsFollowTheLeadByteAndStopAtTheEnd) {
  struct Case { std::string_view text; std::size_t at, want; };
  // Covers bytes that lead no sequence (80, F8, FF) and sequences cut by the end: F0 9F at
  // position 1 asks for 4 bytes and gets 2. "\xE2" "ab" is split into two literals because the hex
  // escape would otherwise take in the letters.
  const Case cases[] = {
      {"a", 0, 1}, {"\xC3\xA9", 0, 2}, {"\xE2\x82\xAC", 0, 3}, {"\xF0\x9F\x98\x80", 0, 4},
      {"\x80", 0, 1}, {"\xF8\x80\x80\x80\x80", 0, 1}, {"\xFF", 0, 1}, {"\xE2\x82", 0, 2},
      {"x\xF0\x9F", 1, 2}, {"\xE2" "ab", 0, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8CharLength(c.text, c.at), c.want) << ::testing::PrintToString(c.text);
}

TEST(HistoryUtf8, ValidityIsStrict) {
  struct Case { std::string_view text; bool valid; };
  // The valid entries include the upper limits U+10FFFF (F4 8F BF BF) and U+FFFF. The invalid ones
  // include overlong forms (C0 80, E0 80 80), the surrogate U+D800 (ED A0 80), U+110000 (F4 90 80
  // 80) and a cut sequence (E2 82).
  const Case cases[] = {
      {"", true}, {"plain ascii text longer than eight", true}, {"\xC3\xA9t\xC3\xA9", true},
      {"\xF4\x8F\xBF\xBF", true}, {"\xEF\xBF\xBF", true},
      {"\xFF", false}, {"\xC0\x80", false}, {"\xE0\x80\x80", false}, {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false}, {"abcdefgh\x80", false}, {"\xC3" "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  // The same inside a longer ASCII text at every offset, so that each falls inside, across and
  // after the 16-byte blocks; a lone continuation byte after a character as well.
  std::vector<Case> longer(std::begin(cases), std::end(cases));
  // The stray 80 directly follows an accepted character, so it must not be passed over as one of
  // that character's bytes.
  longer.push_back({"\xC3\xA9\x80", false});
  longer.push_back({"\xE2\x80\x94\xC3\xA9", true});
  for (const Case& c : longer) {
    // Includes 40, which appends the case, so E2 82 is tested both cut by the end and followed by
    // 'x'. With 40 filler bytes only the 34-byte ASCII case reaches 64 and goes to the parser's
    // check; the others stay in the local loops.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text(40, 'x');
      text.insert(at, c.text);
      EXPECT_EQ(isValidUtf8(text), c.valid) << ::testing::PrintToString(text);
    }
  }
  // The text has three bytes: 1 is before the lead byte, 2 inside the character, 3 the end, and 4
  // past it.
  EXPECT_TRUE(isUtf8Boundary("a\xC3\xA9", 1));
  EXPECT_FALSE(isUtf8Boundary("a\xC3\xA9", 2));
  EXPECT_TRUE(isUtf8Boundary("a\xC3\xA9", 3));
  EXPECT_FALSE(isUtf8Boundary("a\xC3\xA9", 4));
}

}  // namespace
}  // namespace app
