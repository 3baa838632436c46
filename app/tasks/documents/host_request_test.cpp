/*
 * Feeds hand-built JSON texts to the two host request entry points and compares the resulting
 * error number, and on success the fields, with the expected ones. The permission builder supplies
 * a document that is accepted as it stands, and most table rows spoil one part of it, so a wrong
 * error points at one rule. Most rows go through readHostRequestDocument, which accepts both the
 * permission and the question form, while parseHostRequest refuses a question that reads well. A
 * result holds an arena, which freeHostRequest gives back; the allocation test counts live blocks
 * to prove it.
 */
#include "app/tasks/documents/host_request.h"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

// The fill letters differ between these constants, so a search for one value in a built document
// cannot land inside another. They are also lower-case hex digits, the form the id and digest
// rules ask for.
const std::string kRequestId(64, 'a');
// The length is exact: the rows with 23 and 25 characters are refused.
const std::string kSessionId(24, 'b');
const std::string kDigest(64, 'c');
const std::string kRule(64, 'd');

// A permission document with one member replaced (or added, or removed with an empty value).
std::string permission(std::string_view tool = "{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" +
                                               std::string(64, '0') + "\"}",
                       std::string_view arguments = "\"{\\\"command\\\":\\\"touch x\\\"}\"",
                       std::string_view responses = "[\"deny_once\",\"allow_once\"]",
                       std::string_view candidate = "null", std::string_view extra = "",
                       std::string_view requestId = {}) {
  // An empty requestId selects the default, so this parameter cannot produce a document with an
  // empty id.
  const std::string id = requestId.empty() ? kRequestId : std::string(requestId);
  // The tool, arguments, responses and candidate are pasted in as raw JSON, so a caller brings the
  // quotes and brackets, and extra must start with its own comma. The run id is written as a
  // number and the policy generation as a string, so the default document already uses both
  // spellings of an integer.
  return "{\"type\":\"permission\",\"request_id\":\"" + id + "\",\"session_id\":\"" + kSessionId +
         "\",\"run_id\":7,\"tool_call_id\":\"toolu_01\",\"tool\":" + std::string(tool) +
         ",\"canonical_arguments_digest\":\"" + kDigest + "\",\"policy_generation\":\"3\",\"arguments_json\":" +
         std::string(arguments) + ",\"responses\":" + std::string(responses) + ",\"candidate\":" +
         std::string(candidate) + std::string(extra) + "}";
}

const std::string kEdit = "{\"namespace\":\"builtin\",\"name\":\"Edit\",\"binding\":\"" + std::string(64, '0') + "\"}";
const std::string kBash = "{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" + std::string(64, '0') + "\"}";
// This is JSON inside a JSON string, hence the double escaping. The document holds
// "{\"command\":\"touch x\"}" with its backslashes, and decoding that string once gives
// {"command":"touch x"}.
const std::string kArgs = "\"{\\\"command\\\":\\\"touch x\\\"}\"";
// The full list in its required order, with ordinals 0 to 3. It is accepted only together with a
// candidate.
const std::string kWithCandidate = "[\"deny_once\",\"deny_session\",\"allow_once\",\"allow_session\"]";

TEST(HostRequestDocument, APermissionRequestReads) {
  HostRequest r = parseHostRequest(systemStateAllocator(), permission());
  // A failed read has no fields worth comparing, so the test stops here on an error.
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.permission.requestId.view(), kRequestId);
  EXPECT_EQ(r.permission.runId, 7u);
  // The document spells this one as the string "3", and the record holds the number.
  EXPECT_EQ(r.permission.policyGeneration, 3u);
  EXPECT_EQ(r.permission.tool.name.view(), "Bash");
  // One level of escaping is gone: the record keeps the decoded text of the arguments, not the
  // JSON string as it was written.
  EXPECT_EQ(r.permission.argumentsJson.view(), "{\"command\":\"touch x\"}");
  ASSERT_EQ(r.permission.responses.count, 2u);
  // The stored value is the ordinal of the word, not its position in the list: allow_once is at
  // index 1 here but has ordinal 2, after deny_once 0 and deny_session 1.
  EXPECT_EQ(r.permission.responses.items[1], 2);
  EXPECT_FALSE(r.permission.candidatePresent);
  freeHostRequest(r);
}

TEST(HostRequestDocument, Refusals) {
  // Used with Bash and with Edit below, so the same candidate is refused or accepted by the tool
  // alone.
  const std::string fileTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"file_target\",\"target\":\"/w/a.txt\"}";
  struct Case {
    const char* name;
    std::string document;
    Error want;  // {} for accepted
  };
  // Two kinds of refusal are kept apart. Arguments of "{" are not JSON and give MalformedJson,
  // while "[]" is JSON but no object and gives InvalidPayload. An unknown member is let through
  // once, yet a repeated key is refused even when the key is unknown or sits inside the arguments.
  // The last row has both a repeated member and a bad byte, and the bad byte decides the error, so
  // a repeat must not be reported before the encoding of the rest has been checked.
  const Case kCases[] = {
      {"upper-case request id", permission(kBash, kArgs, "[\"deny_once\",\"allow_once\"]", "null", "",
                                           std::string(64, 'A')), Error::InvalidPayload},
      {"arguments an array", permission(kBash, "\"[]\""), Error::InvalidPayload},
      {"arguments cut", permission(kBash, "\"{\""), Error::MalformedJson},
      {"a file target for Bash", permission(kBash, kArgs, kWithCandidate, fileTarget), Error::InvalidPayload},
      {"a file target for Edit", permission(kEdit, kArgs, kWithCandidate, fileTarget), Error{}},
      {"two responses with a candidate",
       permission(kEdit, kArgs, "[\"deny_once\",\"allow_once\"]", fileTarget), Error::InvalidPayload},
      {"an extra member", permission(kBash, kArgs, "[\"deny_once\",\"allow_once\"]", "null", ",\"note\":1"), Error{}},
      {"a key twice in the arguments", permission(kBash, "\"{\\\"command\\\":\\\"a\\\",\\\"command\\\":\\\"b\\\"}\""),
       Error::InvalidPayload},
      {"an unknown member twice",
       permission(kBash, kArgs, "[\"deny_once\",\"allow_once\"]", "null", ",\"note\":1,\"note\":2"), Error::InvalidPayload},
      {"request id twice",
       permission(kBash, kArgs, "[\"deny_once\",\"allow_once\"]", "null", ",\"request_id\":\"" + kRequestId + "\""),
       Error::InvalidPayload},
      {"a question type", "{\"type\":\"question\"}", Error::UnknownTag},
      {"a question with a second member", "{\"ask_question\":[],\"x\":1}", Error::InvalidPayload},
      {"neither form", "{\"x\":1}", Error::UnknownTag},
      {"not UTF-8", "{\"type\":\"\xFF\"}", Error::MalformedJson},
      {"empty", "", Error::MalformedJson},
      {"not UTF-8 after a member given twice", "{\"type\":\"permission\",\"type\":\"permission\",\"x\":\"\xFF\"}",
       Error::MalformedJson},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRequest r = readHostRequestDocument(systemStateAllocator(), c.document);
    // Accepted rows rely on errorNumber(Error{}) being equal to the error of a successful read,
    // which other tests here compare with 0.
    EXPECT_EQ(r.error, errorNumber(c.want));
    // Refused results are passed in as well, so freeHostRequest has to cope with a record whose
    // read failed.
    freeHostRequest(r);
  }
}

// The same text goes through both entry points: the document reader yields a record of kind 0, and
// parseHostRequest turns that form down with an error of its own.
TEST(HostRequestDocument, AQuestionReadsButIsNotAnsweredByTheApplication) {
  const std::string question =
      "{\"ask_question\":[{\"question\":\"Which?\",\"header\":\"Pick\",\"multi\":false,\"options\":"
      "[{\"label\":\"A\",\"description\":\"first\"},{\"label\":\"B\",\"description\":\"second\",\"preview\":\"b\"}]}]}";
  HostRequest read = readHostRequestDocument(systemStateAllocator(), question);
  ASSERT_EQ(read.error, 0);
  EXPECT_EQ(read.kind, 0);
  ASSERT_EQ(read.questions.count, 1u);
  // The preview is optional. Only the second option carries one, so this also shows that the text
  // lands on the right option.
  EXPECT_EQ(read.questions.items[0].options.items[1].preview.view(), "b");
  freeHostRequest(read);
  // No freeHostRequest follows for this result, because a question refused here has already given
  // its arena back, as the allocation test checks.
  HostRequest parsed = parseHostRequest(systemStateAllocator(), question);
  EXPECT_EQ(parsed.error, errorNumber(Error::UnsupportedUiRequest));
  // Pins the number itself. The comparison above has errorNumber on its expected side and would
  // still pass if the error were renumbered.
  EXPECT_EQ(errorNumber(Error::UnsupportedUiRequest), 838);
}


// The rules of each member, one case a rule; the accepted cases show the boundary passes.
TEST(HostRequestDocument, EachMemberRuleRefusesWhatBreaksIt) {
  const std::string exactWithTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"exact_arguments\",\"target\":\"a\"}";
  // An exact_arguments candidate must carry a target member whose value is null. Leaving the
  // member out, as noTarget does, is refused, and so is giving it a string.
  const std::string exact = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"exact_arguments\",\"target\":null}";
  const std::string emptyTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"file_target\",\"target\":\"\"}";
  const std::string fileTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"file_target\",\"target\":\"/w/a\"}";
  const std::string shortRule = "{\"rule_id\":\"" + kRule.substr(1) + "\",\"scope\":\"exact_arguments\",\"target\":null}";
  const std::string noTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"exact_arguments\"}";
  // A tool outside builtin carries a binding that is not all zeros.
  const std::string hostEdit = "{\"namespace\":\"host\",\"name\":\"Edit\",\"binding\":\"" + std::string(64, 'e') + "\"}";
  // With Edit, this is the second builtin tool for which a file target is accepted. The host tool
  // named Edit shows that the name alone is not enough, since the namespace counts too.
  const std::string write = "{\"namespace\":\"builtin\",\"name\":\"Write\",\"binding\":\"" + std::string(64, '0') + "\"}";
  // Enough for a document with a candidate; allow_session may be left out. Without a candidate the
  // same list is refused.
  const std::string three = "[\"deny_once\",\"deny_session\",\"allow_once\"]";
  const std::string two = "[\"deny_once\",\"allow_once\"]";
  // Changes the first match only. If the text is not found, the expectation prints it before
  // doc.replace throws on npos, so a row that no longer fits the builder cannot pass by leaving
  // the document unchanged.
  const auto replaced = [](std::string doc, std::string_view from, std::string_view to) {
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return doc.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string document;
    Error want;  // {} for accepted
  };
  // Rows come in pairs around a limit where there is one: a tool call id of 4096 bytes passes and
  // one of 4097 does not. Missing members give InvalidPayload, while cut text, a lost colon or a
  // lone surrogate gives MalformedJson. Responses may be words or ordinals, and an ordinal may be
  // a string, so [0,"2"] means deny_once and allow_once. Ordinal 4 is past the last one, 3, and
  // 2.0 is refused although its value is whole. With a candidate, allow_session needs deny_session
  // beside it.
  const Case kCases[] = {
      {"session id of 23", replaced(permission(), kSessionId, kSessionId.substr(1)), Error::InvalidPayload},
      {"session id of 25", replaced(permission(), kSessionId, kSessionId + "b"), Error::InvalidPayload},
      {"request id of 63", permission(kBash, kArgs, two, "null", "", kRequestId.substr(1)), Error::InvalidPayload},
      {"run id 0", replaced(permission(), "\"run_id\":7", "\"run_id\":0"), Error::InvalidPayload},
      {"run id as a string", replaced(permission(), "\"run_id\":7", "\"run_id\":\"7\""), Error{}},
      {"policy generation 0", replaced(permission(), "\"policy_generation\":\"3\"", "\"policy_generation\":0"),
       Error::InvalidPayload},
      {"empty tool call id", replaced(permission(), "\"toolu_01\"", "\"\""), Error::InvalidPayload},
      {"tool call id of 4096", replaced(permission(), "\"toolu_01\"", "\"" + std::string(4096, 't') + "\""), Error{}},
      {"tool call id of 4097", replaced(permission(), "\"toolu_01\"", "\"" + std::string(4097, 't') + "\""),
       Error::InvalidPayload},
      {"digest in upper case", replaced(permission(), kDigest, std::string(64, 'C')), Error::InvalidPayload},
      {"empty arguments", permission(kBash, "\"\""), Error::InvalidPayload},
      {"a member missing", replaced(permission(), ",\"candidate\":null", ""), Error::InvalidPayload},
      {"candidate a string", permission(kBash, kArgs, two, "\"x\""), Error::InvalidPayload},
      {"a candidate without its target", permission(kEdit, kArgs, three, noTarget), Error::InvalidPayload},
      {"exact arguments with a target", permission(kBash, kArgs, three, exactWithTarget), Error::InvalidPayload},
      {"exact arguments, three responses", permission(kBash, kArgs, three, exact), Error{}},
      {"a rule id of 63", permission(kBash, kArgs, three, shortRule), Error::InvalidPayload},
      {"a file target for a host tool named Edit", permission(hostEdit, kArgs, three, fileTarget),
       Error::InvalidPayload},
      {"exact arguments for a host tool named Edit", permission(hostEdit, kArgs, three, exact), Error{}},
      {"a file target for Write", permission(write, kArgs, three, fileTarget), Error{}},
      {"an empty file target", permission(kEdit, kArgs, three, emptyTarget), Error::InvalidPayload},
      {"three responses without a candidate", permission(kBash, kArgs, three), Error::InvalidPayload},
      {"responses out of order", permission(kBash, kArgs, "[\"allow_once\",\"deny_once\"]"), Error::InvalidPayload},
      {"allow session without deny session",
       permission(kBash, kArgs, "[\"deny_once\",\"allow_once\",\"allow_session\"]", exact), Error::InvalidPayload},
      {"an unknown response word", permission(kBash, kArgs, "[\"deny_once\",\"allow_always\"]"), Error::InvalidPayload},
      {"responses by their ordinals", permission(kBash, kArgs, "[0,\"2\"]"), Error{}},
      {"four responses by their ordinals", permission(kEdit, kArgs, "[\"0\",1,2,3]", exact), Error{}},
      {"a response ordinal past the last", permission(kBash, kArgs, "[0,4]"), Error::InvalidPayload},
      {"a response ordinal in float form", permission(kBash, kArgs, "[0,2.0]"), Error::InvalidPayload},
      {"a response that is neither word nor ordinal", permission(kBash, kArgs, "[0,true]"), Error::InvalidPayload},
      {"a type other than permission", replaced(permission(), "\"type\":\"permission\"", "\"type\":\"ask\""),
       Error::UnknownTag},
      {"not an object", "[1]", Error::InvalidPayload},
      {"cut", "{\"type\":", Error::MalformedJson},
      {"a member without its colon", "{\"type\" \"permission\"}", Error::MalformedJson},
      {"a lone surrogate escape", replaced(permission(), "\"toolu_01\"", "\"\\ud800\""), Error::MalformedJson},
      {"arguments without a colon", permission(kBash, "\"{\\\"a\\\" 1}\""), Error::MalformedJson},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRequest r = readHostRequestDocument(systemStateAllocator(), c.document);
    EXPECT_EQ(r.error, errorNumber(c.want));
    freeHostRequest(r);
  }
}

// The arguments and a file target may hold up to 1 MiB each, and not a byte more.
TEST(HostRequestDocument, ArgumentsAndTargetsStopAtOneMebibyte) {
  // This is 1024 times 1024 bytes.
  constexpr std::size_t kMiB = 1'048'576;
  // {"a":"xxx…"}: eight bytes around the filler.
  const auto arguments = [](std::size_t bytes) { return "\"{\\\"a\\\":\\\"" + std::string(bytes - 8, 'x') + "\\\"}\""; };
  // The count covers the target's value alone, and the filler needs no escaping, so its length is
  // the same before and after decoding.
  const auto target = [](std::size_t bytes) {
    return "{\"rule_id\":\"" + kRule + "\",\"scope\":\"file_target\",\"target\":\"" + std::string(bytes, 'f') + "\"}";
  };
  struct Case {
    const char* name;
    std::string document;
    Error want;
  };
  // The limit applies to decoded text. For arguments of 1 MiB the filler is 1,048,568 bytes plus
  // the eight around it, and the six bytes of outer quotes and backslashes in the document do not
  // count. The target rows use Edit and the full response list, so that size is the only thing
  // left to refuse.
  const Case kCases[] = {
      {"arguments of 1 MiB", permission(kBash, arguments(kMiB)), Error{}},
      {"arguments of 1 MiB and a byte", permission(kBash, arguments(kMiB + 1)), Error::InvalidPayload},
      {"a target of 1 MiB", permission(kEdit, kArgs, kWithCandidate, target(kMiB)), Error{}},
      {"a target of 1 MiB and a byte", permission(kEdit, kArgs, kWithCandidate, target(kMiB + 1)), Error::InvalidPayload},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRequest r = readHostRequestDocument(systemStateAllocator(), c.document);
    EXPECT_EQ(r.error, errorNumber(c.want));
    freeHostRequest(r);
  }
}

TEST(HostRequestDocument, QuestionTextsMustBeUtf8AndTheirMembersPresent) {
  // The label is pasted as raw JSON so that it can be a string or an array of byte values. The
  // tail holds the multi member, so an empty tail removes it.
  const auto question = [](std::string_view label, std::string_view tail = ",\"multi\":true") {
    return "{\"ask_question\":[{\"question\":\"Q\",\"header\":\"H\"" + std::string(tail) +
           ",\"options\":[{\"label\":" + std::string(label) + ",\"description\":\"d\"}]}]}";
  };
  HostRequest ok = readHostRequestDocument(systemStateAllocator(), question("[65,66]"));
  ASSERT_EQ(ok.error, 0);
  // A text may be given as an array of bytes: 65 and 66 are A and B.
  EXPECT_EQ(ok.questions.items[0].options.items[0].label.view(), "AB");
  // A preview that is left out reads as an empty text and is no error.
  EXPECT_EQ(ok.questions.items[0].options.items[0].preview.view(), "");
  EXPECT_TRUE(ok.questions.items[0].multi);
  freeHostRequest(ok);
  // Byte 255 cannot occur in UTF-8. The other two documents drop multi and give it as a number,
  // which is not taken for a boolean.
  for (const std::string& bad : {question("[255]"), question("\"A\"", ""), question("\"A\"", ",\"multi\":1")}) {
    HostRequest r = readHostRequestDocument(systemStateAllocator(), bad);
    EXPECT_EQ(r.error, errorNumber(Error::InvalidPayload)) << bad;
    freeHostRequest(r);
  }
}

// Every block of a record comes from the caller's allocator: a refusal at any of them is
// OutOfMemory with nothing left behind, and freeHostRequest gives all of them back.
TEST(HostRequestDocument, ARefusedAllocationIsOutOfMemoryAndLeavesNothing) {
  const std::string fileTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"file_target\",\"target\":\"/w/a.txt\"}";
  const std::string question =
      "{\"ask_question\":[{\"question\":\"Which?\",\"header\":\"Pick\",\"multi\":false,\"options\":"
      "[{\"label\":\"A\",\"description\":\"first\",\"preview\":\"p\"}]}]}";
  // One document of each form, because the two fill different parts of the record and so allocate
  // different blocks.
  for (const std::string& document : {permission(kEdit, kArgs, kWithCandidate, fileTarget), question}) {
    TestStateAllocator a;
    // Bounded, so a document the reader refuses for another reason fails here instead of looping.
    std::uint64_t n = 1;
    // Each turn refuses one request later than the turn before. If a read makes five requests, n
    // from 1 to 5 must end in OutOfMemory, and n = 6 succeeds because the read never gets as far
    // as the refused request.
    for (; n <= 10'000; ++n) {
      // The counts start afresh so that n refers to the requests of the coming read, not to those
      // of earlier turns.
      a.resetCounts();
      a.refuseRequest(n);
      HostRequest r = readHostRequestDocument(a.allocator(), document);
      if (r.error == 0) {
        // Shows that the record took its blocks from this allocator; otherwise the zero after
        // freeing would prove nothing.
        EXPECT_GT(a.liveBlocks(), 0u);
        freeHostRequest(r);
        EXPECT_EQ(a.liveBlocks(), 0u);
        break;
      }
      ASSERT_EQ(r.error, errorNumber(Error::OutOfMemory)) << n;
      // Checked without calling freeHostRequest, so the failed read must have released its arena
      // and blocks by itself.
      EXPECT_FALSE(r.arena.active());
      EXPECT_EQ(a.liveBlocks(), 0u) << n;
    }
    // The loop ends at 1 if the first read succeeds, and then no refusal would have been tested.
    // If no read succeeds, n ends at 10,001 and the next line fails.
    EXPECT_GT(n, 1u);
    EXPECT_LE(n, 10'000u) << "the document is never read";
  }
  // A question refused by parseHostRequest gives its arena back first.
  TestStateAllocator a;
  HostRequest parsed = parseHostRequest(a.allocator(), question);
  EXPECT_EQ(parsed.error, errorNumber(Error::UnsupportedUiRequest));
  EXPECT_FALSE(parsed.arena.active());
  EXPECT_EQ(a.liveBlocks(), 0u);
}

}  // namespace
}  // namespace app
