/*
 * Checks how host replies are decoded: hex digests, answers to questions, and answers to
 * permission requests. Small builders make the request side, a decoder gets a literal or assembled
 * JSON text, and the result is matched against a value or an exact error. The question tests look
 * for distinct errors and pass the response in from outside, while the permission tests share a
 * fixture whose context the answer text must echo. Several cases start from an accepted text and
 * change one detail, so a refusal can be traced to that detail.
 */
#include "engine/core/host_answers.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Byte i is seed + i, wrapped to eight bits, so nearby seeds give different digests: 0x10 starts
// 10 11 12 and 0x11 starts 11 12 13.
Digest32 digestOf(std::uint8_t seed) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i);
  return d;
}

// Adds one question per entry of multis, with the entry as its multi flag, so {1, 0} is a
// multi-select question followed by a single choice. Options are labelled o0, o1 and so on;
// passing 0 leaves a question without options.
tools::UiRequest questions(std::vector<std::uint8_t> multis, std::size_t options = 2) {
  tools::UiRequest request;
  request.kind = tools::UiRequestKind::AskQuestion;
  for (std::uint8_t multi : multis) {
    tools::UiQuestion q;
    q.question = "Which?";
    q.header = "Pick";
    q.multi = multi;
    for (std::size_t i = 0; i < options; ++i) q.options.push_back({"o" + std::to_string(i), "", ""});
    request.questions.push_back(std::move(q));
  }
  return request;
}

TEST(DecodeHex32, TakesExactlySixtyFourLowerCaseHexDigits) {
  const std::string good = hexDigest(digestOf(0xa0));
  EXPECT_THAT(decodeHex32(good), IsOkAndHolds(digestOf(0xa0)));
  std::string upper = good;
  // The seed 0xa0 makes the first digit an 'a', so this changes the case of one digit and nothing
  // else. With a seed whose hex starts with a decimal digit, the text would hold a different value
  // as well.
  upper[0] = 'A';
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case bad[] = {{"upper case", upper}, {"one short", good.substr(1)}, {"one long", good + "0"},
                      {"not hex", std::string(64, 'g')}, {"empty", ""}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decodeHex32(c.text), ErrorIs(Error::InvalidHex));
  }
}

TEST(DecodeQuestionAnswers, RefusesDocumentsOfTheWrongShapeWithTheirOwnErrors) {
  const tools::UiRequest request = questions({0});
  // This permission answer is well formed, so it is refused for answering the wrong kind of
  // request. The later case with the id "AB" fails sooner, on its payload, and so has another
  // error.
  const std::string permission = R"({"permission":{"permission":"allow_once","request_id":")" +
                                 hexDigest(digestOf(1)) + R"(","policy_generation":1}})";
  struct Case {
    std::string_view name;
    std::string text;
    Error want;
  };
  // The expected errors fall into stages: text that does not parse, a document with unknown or
  // ill-typed members, and a readable document that does not fit the request. The last stage gives
  // InvalidUiResponse, as for two values where multi is 0.
  const Case cases[] = {
      {"not JSON", "{\"answers\":", Error::MalformedJson},
      {"empty reply", "", Error::MalformedJson},
      {"a second member", R"({"answers":[{"values":["o0"]}],"extra":1})", Error::InvalidPayload},
      {"a singular answer", R"({"answer":[{"values":["o0"]}]})", Error::UnknownTag},
      {"an answer member other than values", R"({"answers":[{"value":["o0"]}]})", Error::UnknownTag},
      {"no values", R"({"answers":[{}]})", Error::InvalidPayload},
      {"values not texts", R"({"answers":[{"values":[1]}]})", Error::InvalidPayload},
      {"no members", "{}", Error::InvalidPayload},
      {"not an object", "[]", Error::InvalidPayload},
      {"a permission answer", permission, Error::InvalidUiResponse},
      {"a permission answer with a bad id",
       R"({"permission":{"permission":"allow_once","request_id":"AB","policy_generation":1}})",
       Error::InvalidPayload},
      {"too few answers", R"({"answers":[]})", Error::InvalidUiResponse},
      {"two values for a single choice", R"({"answers":[{"values":["o0","o1"]}]})", Error::InvalidUiResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::UiResponse response;
    // A preset answer shows that a refused document leaves the caller's answers as they were.
    response.answers = {"untouched"};
    EXPECT_THAT(decodeQuestionAnswers(request, c.text, response), ErrorIs(c.want));
    EXPECT_EQ(response.answers, std::vector<std::string>{"untouched"});
  }
}

TEST(DecodeQuestionAnswers, JoinsMultiSelectValuesAndCopiesSingleOnes) {
  const tools::UiRequest request = questions({1, 0});
  tools::UiResponse response;
  // None of these values is an option label (those are o0 and o1), yet they are accepted: free
  // text is a valid answer. The two values of the first question become one string joined with a
  // comma and a space.
  ASSERT_THAT(decodeQuestionAnswers(request, R"({"answers":[{"values":["a","b"]},{"values":["free text"]}]})",
                                    response),
              IsOk());
  EXPECT_EQ(response.tag, tools::kUiAnswers);
  EXPECT_EQ(response.answers, (std::vector<std::string>{"a, b", "free text"}));
}

TEST(DecodeQuestionAnswers, MultiSelectTakesOneToSixtyFourValues) {
  const tools::UiRequest request = questions({1});
  // Builds one answer with count copies of "v"; a count of 2 gives
  // {"answers":[{"values":["v","v"]}]}. As 64 copies are accepted, repeated values are no reason
  // for refusal.
  const auto answerWith = [](std::size_t count) {
    std::string text = R"({"answers":[{"values":[)";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ",\"v\"" : "\"v\"");
    return text + "]}]}";
  };
  tools::UiResponse response;
  EXPECT_THAT(decodeQuestionAnswers(request, answerWith(0), response), ErrorIs(Error::InvalidUiResponse));
  EXPECT_THAT(decodeQuestionAnswers(request, answerWith(64), response), IsOk());
  EXPECT_THAT(decodeQuestionAnswers(request, answerWith(65), response), ErrorIs(Error::InvalidUiResponse));
}

TEST(DecodeQuestionAnswers, QuestionWithoutOptionsAndNonQuestionRequestsAreRefused) {
  tools::UiResponse response;
  EXPECT_THAT(decodeQuestionAnswers(questions({0}, 0), R"({"answers":[{"values":["x"]}]})", response),
              ErrorIs(Error::InvalidUiResponse));
  tools::UiRequest permission;
  permission.kind = tools::UiRequestKind::Permission;
  EXPECT_THAT(decodeQuestionAnswers(permission, R"({"answers":[]})", response), ErrorIs(Error::UnsupportedUiRequest));
}

// Holds the request that the answers in these tests reply to. The tests may change their context
// freely, since gtest builds a new fixture object for each test.
class PermissionAnswer : public testing::Test {
 protected:
  void SetUp() override {
    context.requestId = digestOf(0x10);
    context.policyGeneration = 3;
    PermissionCandidate candidate;
    candidate.ruleId = digestOf(0x40);
    context.candidate = candidate;
  }

  // The generation 3 is written out here and has to agree with SetUp. The rule id is inserted as
  // raw JSON, so the default is the literal null and a real id must arrive with its quotes, as
  // rule() supplies it.
  std::string answer(std::string_view permission, std::string_view ruleId = "null") const {
    return R"({"permission":")" + std::string(permission) + R"(","request_id":")" + hexDigest(context.requestId) +
           R"(","policy_generation":3,"rule_id":)" + std::string(ruleId) + "}";
  }
  std::string rule() const { return "\"" + hexDigest(context.candidate->ruleId) + "\""; }

  PermissionRequestContext context;
};

TEST_F(PermissionAnswer, DecodesEachResponse) {
  EXPECT_THAT(decodePermissionAnswer(answer("deny_once"), context, true), IsOkAndHolds(kDecisionDenyOnce));
  EXPECT_THAT(decodePermissionAnswer(answer("allow_once"), context, true), IsOkAndHolds(kDecisionAllowOnce));
  // deny_session is accepted although the last argument is false: that flag governs allow_session
  // alone.
  EXPECT_THAT(decodePermissionAnswer(answer("deny_session", rule()), context, false),
              IsOkAndHolds(kDecisionDenySession));
  EXPECT_THAT(decodePermissionAnswer(answer("allow_session", rule()), context, true),
              IsOkAndHolds(kDecisionAllowSession));
  // Members in another order, rule_id absent for a once answer.
  const std::string reordered = R"({"policy_generation":3,"request_id":")" + hexDigest(context.requestId) +
                                R"(","permission":"allow_once"})";
  EXPECT_THAT(decodePermissionAnswer(reordered, context, false), IsOkAndHolds(kDecisionAllowOnce));
}

TEST_F(PermissionAnswer, RefusesEveryAnswerThatDoesNotFitTheRequest) {
  std::string upper = answer("allow_once");
  const std::size_t at = upper.find(hexDigest(context.requestId));
  // Digest bytes 0x1a to 0x1f put letters into the id, so upper-casing its 64 digits really
  // changes the text.
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string shortId = answer("allow_once");
  // The index found in upper is valid here too, because both strings started as the same answer.
  shortId.erase(at, 1);
  PermissionRequestContext earlier = context;
  earlier.requestId = digestOf(0x11);
  const std::string fromEarlier = R"({"permission":"allow_once","request_id":")" + hexDigest(earlier.requestId) +
                                  R"(","policy_generation":3})";
  struct Case {
    std::string_view name;
    std::string text;
    bool offered;
  };
  // A case that must fail for its content has offered set to true, so that the flag cannot be the
  // cause. Only the allow_session case sets it to false, with a matching rule id, to leave the
  // flag as the sole reason.
  const Case cases[] = {
      {"request id in upper case", upper, true},
      {"request id one character short", shortId, true},
      {"request id of an earlier request", fromEarlier, true},
      {"another policy generation", R"({"permission":"allow_once","request_id":")" + hexDigest(context.requestId) +
                                        R"(","policy_generation":4})",
       true},
      {"allow_session not offered", answer("allow_session", rule()), false},
      {"deny_once with a rule id", answer("deny_once", rule()), true},
      {"deny_session with another rule id", answer("deny_session", "\"" + hexDigest(digestOf(9)) + "\""), true},
      {"deny_session without rule id", answer("deny_session"), true},
      {"unknown response", answer("allow_forever"), true},
      {"unknown member", R"({"permission":"allow_once","request_id":")" + hexDigest(context.requestId) +
                             R"(","policy_generation":3,"note":1})",
       true},
      {"missing request id", R"({"permission":"allow_once","policy_generation":3})", true},
      {"duplicate member", R"({"permission":"allow_once","permission":"allow_once","request_id":")" +
                               hexDigest(context.requestId) + R"(","policy_generation":3})",
       true},
      {"generation as text", R"({"permission":"allow_once","request_id":")" + hexDigest(context.requestId) +
                                 R"(","policy_generation":"3"})",
       true},
      {"trailing content", answer("allow_once") + "x", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the question decoder, this one reports the same error for broken JSON, empty text and
    // a mismatched request.
    EXPECT_THAT(decodePermissionAnswer(c.text, context, c.offered), ErrorIs(Error::InvalidResponse));
  }
}

TEST_F(PermissionAnswer, SessionAnswerNeedsACandidate) {
  context.candidate.reset();
  // The id is spelled out because rule() reads the candidate that was just removed. It equals the
  // removed candidate's id, so the refusal comes from the missing candidate and not from a wrong
  // id.
  EXPECT_THAT(decodePermissionAnswer(answer("deny_session", "\"" + hexDigest(digestOf(0x40)) + "\""), context, true),
              ErrorIs(Error::InvalidResponse));
}

TEST_F(PermissionAnswer, AnswerOfExactlyTheLimitIsDecodedAndOneByteMoreIsRefused) {
  std::string text = answer("allow_once");
  // Spaces before the closing brace are JSON whitespace, so the text grows to the exact limit
  // without changing its meaning. One more space then makes length the only reason to refuse.
  text.insert(text.size() - 1, std::string(kPermissionAnswerMaxBytes - text.size(), ' '));
  ASSERT_EQ(text.size(), kPermissionAnswerMaxBytes);
  EXPECT_THAT(decodePermissionAnswer(text, context, false), IsOkAndHolds(kDecisionAllowOnce));
  text.insert(text.size() - 1, " ");
  EXPECT_THAT(decodePermissionAnswer(text, context, false), ErrorIs(Error::InvalidResponse));
}

}  // namespace
}  // namespace engine::core
