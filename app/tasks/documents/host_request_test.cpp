#include "app/tasks/documents/host_request.h"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

const std::string kRequestId(64, 'a');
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
  const std::string id = requestId.empty() ? kRequestId : std::string(requestId);
  return "{\"type\":\"permission\",\"request_id\":\"" + id + "\",\"session_id\":\"" + kSessionId +
         "\",\"run_id\":7,\"tool_call_id\":\"toolu_01\",\"tool\":" + std::string(tool) +
         ",\"canonical_arguments_digest\":\"" + kDigest + "\",\"policy_generation\":\"3\",\"arguments_json\":" +
         std::string(arguments) + ",\"responses\":" + std::string(responses) + ",\"candidate\":" +
         std::string(candidate) + std::string(extra) + "}";
}

const std::string kEdit = "{\"namespace\":\"builtin\",\"name\":\"Edit\",\"binding\":\"" + std::string(64, '0') + "\"}";
const std::string kBash = "{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" + std::string(64, '0') + "\"}";
const std::string kArgs = "\"{\\\"command\\\":\\\"touch x\\\"}\"";
const std::string kWithCandidate = "[\"deny_once\",\"deny_session\",\"allow_once\",\"allow_session\"]";

TEST(HostRequestDocument, APermissionRequestReads) {
  HostRequest r = parseHostRequest(systemStateAllocator(), permission());
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.permission.requestId.view(), kRequestId);
  EXPECT_EQ(r.permission.runId, 7u);
  EXPECT_EQ(r.permission.policyGeneration, 3u);
  EXPECT_EQ(r.permission.tool.name.view(), "Bash");
  EXPECT_EQ(r.permission.argumentsJson.view(), "{\"command\":\"touch x\"}");
  ASSERT_EQ(r.permission.responses.count, 2u);
  EXPECT_EQ(r.permission.responses.items[1], 2);
  EXPECT_FALSE(r.permission.candidatePresent);
  freeHostRequest(r);
}

TEST(HostRequestDocument, Refusals) {
  const std::string fileTarget = "{\"rule_id\":\"" + kRule + "\",\"scope\":\"file_target\",\"target\":\"/w/a.txt\"}";
  struct Case {
    const char* name;
    std::string document;
    Error want;  // {} for accepted
  };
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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HostRequest r = readHostRequestDocument(systemStateAllocator(), c.document);
    EXPECT_EQ(r.error, errorNumber(c.want));
    freeHostRequest(r);
  }
}

TEST(HostRequestDocument, AQuestionReadsButIsNotAnsweredByTheApplication) {
  const std::string question =
      "{\"ask_question\":[{\"question\":\"Which?\",\"header\":\"Pick\",\"multi\":false,\"options\":"
      "[{\"label\":\"A\",\"description\":\"first\"},{\"label\":\"B\",\"description\":\"second\",\"preview\":\"b\"}]}]}";
  HostRequest read = readHostRequestDocument(systemStateAllocator(), question);
  ASSERT_EQ(read.error, 0);
  EXPECT_EQ(read.kind, 0);
  ASSERT_EQ(read.questions.count, 1u);
  EXPECT_EQ(read.questions.items[0].options.items[1].preview.view(), "b");
  freeHostRequest(read);
  HostRequest parsed = parseHostRequest(systemStateAllocator(), question);
  EXPECT_EQ(parsed.error, errorNumber(Error::UnsupportedUiRequest));
  EXPECT_EQ(errorNumber(Error::UnsupportedUiRequest), 838);
}

}  // namespace
}  // namespace app
