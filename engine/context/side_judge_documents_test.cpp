#include "engine/context/side_judge_documents.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using ::testing::ElementsAre;
using ::testing::DoubleEq;

SystemOneQuestion yesNo(std::string id) {
  return SystemOneQuestion{.id = std::move(id),
                           .description = "Is it?",
                           .kind = SystemOneQuestionKind::Boolean,
                           .trueCriterion = "It is.",
                           .falseCriterion = "It is not."};
}

SystemOneQuestion choice(std::string id, std::size_t options) {
  SystemOneQuestion q{.id = std::move(id), .description = "Which one?", .kind = SystemOneQuestionKind::Choice};
  for (std::size_t i = 0; i < options; ++i) {
    q.options.push_back({.label = "o" + std::to_string(i), .criterion = "Option " + std::to_string(i) + "."});
  }
  return q;
}

TEST(SystemOneQuestionSetTest, TheDocumentIsCompactInQuestionAndOptionOrder) {
  SystemOneQuestion boolean = yesNo("dup_check");
  boolean.description = "Say \"yes\"\n\tor no";
  SystemOneQuestion pick{.id = "relation",
                         .description = "Relation?",
                         .kind = SystemOneQuestionKind::Choice,
                         .options = {{"zeta", "Last \\ first."}, {"alpha", "First."}}};
  const std::vector<SystemOneQuestion> questions = {boolean, pick};
  std::string out = "prefix|";
  writeSystemOneQuestionSet(out, "caf\xC3\xA9 \x01", questions);
  EXPECT_EQ(out,
            "prefix|{\"state\":\"caf\xC3\xA9 \\u0001\",\"questions\":{"
            "\"dup_check\":{\"type\":\"boolean\",\"description\":\"Say \\\"yes\\\"\\n\\tor no\","
            "\"criteria\":{\"true\":\"It is.\",\"false\":\"It is not.\"}},"
            "\"relation\":{\"type\":\"enum\",\"description\":\"Relation?\","
            "\"criteria\":{\"zeta\":\"Last \\\\ first.\",\"alpha\":\"First.\"}}}}");
}

TEST(SystemOneQuestionSetTest, RuleViolationsAreInvalidRequests) {
  struct Case {
    const char* name;
    std::function<void(std::vector<SystemOneQuestion>&, std::string&)> edit;
    bool valid;
  };
  const Case kCases[] = {
      {"the base set", [](auto&, auto&) {}, true},
      {"id with a capital", [](auto& q, auto&) { q[0].id = "Needs"; }, false},
      {"id starting with a digit", [](auto& q, auto&) { q[0].id = "1abc"; }, false},
      {"empty id", [](auto& q, auto&) { q[0].id = ""; }, false},
      {"id with a dash", [](auto& q, auto&) { q[0].id = "a-b"; }, false},
      {"64-byte id", [](auto& q, auto&) { q[0].id = std::string(64, 'a'); }, true},
      {"65-byte id", [](auto& q, auto&) { q[0].id = std::string(65, 'a'); }, false},
      {"repeated id", [](auto& q, auto&) { q[1].id = q[0].id; }, false},
      {"blank description", [](auto& q, auto&) { q[0].description = " \t\r\n"; }, false},
      {"1,024-byte criterion", [](auto& q, auto&) { q[0].trueCriterion = std::string(1024, 'x'); }, true},
      {"1,025-byte criterion", [](auto& q, auto&) { q[0].trueCriterion = std::string(1025, 'x'); }, false},
      {"empty false criterion", [](auto& q, auto&) { q[0].falseCriterion = ""; }, false},
      {"one option", [](auto& q, auto&) { q[1] = choice("pick", 1); }, false},
      {"26 options", [](auto& q, auto&) { q[1] = choice("pick", 26); }, true},
      {"27 options", [](auto& q, auto&) { q[1] = choice("pick", 27); }, false},
      {"repeated label", [](auto& q, auto&) { q[1].options[1].label = q[1].options[0].label; }, false},
      {"label with a capital", [](auto& q, auto&) { q[1].options[0].label = "Yes"; }, false},
      {"blank option criterion", [](auto& q, auto&) { q[1].options[1].criterion = "  "; }, false},
      {"empty state", [](auto&, auto& s) { s.clear(); }, false},
      {"6,144-byte state", [](auto&, auto& s) { s.assign(6144, 's'); }, true},
      {"6,145-byte state", [](auto&, auto& s) { s.assign(6145, 's'); }, false},
      {"no questions", [](auto& q, auto&) { q.clear(); }, false},
      {"six questions",
       [](auto& q, auto&) {
         for (int i = 0; i < 4; ++i) q.push_back(yesNo("q" + std::to_string(i)));
       },
       true},
      {"seven questions",
       [](auto& q, auto&) {
         for (int i = 0; i < 5; ++i) q.push_back(yesNo("q" + std::to_string(i)));
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<SystemOneQuestion> questions = {yesNo("needs"), choice("pick", 3)};
    std::string state = "User request: x";
    c.edit(questions, state);
    if (c.valid) {
      EXPECT_THAT(validateSystemOneQuestionSet(state, questions), IsOk());
    } else {
      EXPECT_THAT(validateSystemOneQuestionSet(state, questions), ErrorIs(Error::InvalidRequest));
    }
  }
}

TEST(SystemOneAnswerTest, AnswerDocumentsAreReadByTheRulesInOrder) {
  struct Case {
    const char* name;
    std::string_view probabilities;  // the "probabilities" of "yes"; "pick" answers 0.2/0.8
    std::optional<Error> want;
  };
  const Case kCases[] = {
      {"floats", R"({"true":0.25,"false":0.75})", std::nullopt},
      {"integers", R"({"true":1,"false":0})", std::nullopt},
      {"sum off by 0.005", R"({"true":0.6,"false":0.405})", std::nullopt},
      {"sum off by 0.02", R"({"true":0.6,"false":0.42})", Error::ProbabilityInvalid},
      {"a string is no number", R"({"true":"0.7","false":0.3})", Error::ProbabilityInvalid},
      {"null", R"({"true":null,"false":1})", Error::ProbabilityInvalid},
      {"a boolean", R"({"true":true,"false":0})", Error::ProbabilityInvalid},
      {"above 1", R"({"true":1.005,"false":0})", Error::ProbabilityInvalid},
      {"below 0", R"({"true":1,"false":-0.005})", Error::ProbabilityInvalid},
      {"an integer wider than 64 bits", R"({"true":18446744073709551616,"false":0})", Error::ProbabilityInvalid},
      {"an extra key", R"({"true":0.5,"false":0.5,"maybe":0})", Error::AnswerTypeMismatch},
      {"a key missing", R"({"true":1})", Error::AnswerTypeMismatch},
      {"a wrong key", R"({"true":0.5,"no":0.5})", Error::AnswerTypeMismatch},
      {"not an object", R"([0.5,0.5])", Error::MalformedResponse},
  };
  const std::vector<SystemOneQuestion> questions = {yesNo("yes"), choice("pick", 2)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string(R"({"answers":{"yes":{"probabilities":)") + std::string(c.probabilities) +
                             R"(},"pick":{"probabilities":{"o1":0.8,"o0":0.2}}},"model":"m1","usage":{"tariff":"none"}})";
    auto got = parseSystemOneAnswer(questions, body);
    if (c.want) {
      EXPECT_THAT(got, ErrorIs(*c.want));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->answers.size(), 2u);
      EXPECT_EQ(got->answers[0].probabilities.size(), 1u);
      EXPECT_THAT(got->answers[1].probabilities, ElementsAre(DoubleEq(0.2), DoubleEq(0.8)));  // option order
      EXPECT_EQ(got->model, "m1");
      EXPECT_EQ(got->tariff, "none");
    }
  }
}

TEST(SystemOneAnswerTest, TheEnvelopeDecidesBeforeTheAnswers) {
  const std::string good = R"("answers":{"yes":{"probabilities":{"true":0.9,"false":0.1}}})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<Error> want;
    std::string model = "unknown";
    std::string tariff = "";
  };
  const Case kCases[] = {
      {"not JSON", "{\"answers\":", Error::MalformedResponse},
      {"a repeated key", "{" + good + "," + good + "}", Error::MalformedResponse},
      {"the root an array", "[]", Error::MalformedResponse},
      {"an error key", "{\"error\":null," + good + "}", Error::ServiceRejected},
      {"partial errors", "{\"partial_errors\":{\"yes\":\"x\"}," + good + "}", Error::ServiceRejected},
      {"partial errors not an object", "{\"partial_errors\":[]," + good + "}", Error::ServiceRejected},
      {"empty partial errors", "{\"partial_errors\":{}," + good + "}", std::nullopt},
      {"no answers", R"({"model":"m"})", Error::MalformedResponse},
      {"answers not an object", R"({"answers":[]})", Error::MalformedResponse},
      {"the answer missing", R"({"answers":{"other":{}}})", Error::AnswerMissing},
      {"the answer not an object", R"({"answers":{"yes":1}})", Error::MalformedResponse},
      {"no probabilities", R"({"answers":{"yes":{}}})", Error::AnswerMissing},
      {"model and tariff", "{" + good + R"(,"model":"judge-small","usage":{"tariff":"free"}})", std::nullopt,
       "judge-small", "free"},
      {"an empty model", "{" + good + R"(,"model":"","usage":{"tariff":7}})", std::nullopt, "unknown", ""},
      {"usage not an object", "{" + good + R"(,"usage":"none"})", std::nullopt, "unknown", ""},
  };
  const std::vector<SystemOneQuestion> questions = {yesNo("yes")};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseSystemOneAnswer(questions, c.body);
    if (c.want) {
      EXPECT_THAT(got, ErrorIs(*c.want));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_THAT(got->answers[0].probabilities, ElementsAre(DoubleEq(0.9)));
      EXPECT_EQ(got->model, c.model);
      EXPECT_EQ(got->tariff, c.tariff);
    }
  }
}

TEST(RedactSecretsInTextTest, HomeAndLongTokensAreReplaced) {
  const std::string token40 = "sk-ant-" + std::string(33, 'Q');
  struct Case {
    const char* name;
    std::string text;
    std::string home;
    std::string want;
  };
  const Case kCases[] = {
      {"plain text", "list the files", "/home/ana", "list the files"},
      {"home anywhere", "in /home/ana/src and x/home/ana", "/home/ana", "in ~/src and x~"},
      {"a one-byte home is kept", "a/b", "/", "a/b"},
      {"an empty home", "a/b", "", "a/b"},
      {"a long token at the start", token40 + " used", "", "[redacted] used"},
      {"after a boundary", "key=" + token40 + ";", "", "key=[redacted];"},
      {"inside a word it stays", "x" + token40, "", "x" + token40},
      {"16 bytes are redacted", "ghp_123456789012", "", "[redacted]"},
      {"15 bytes stay", "ghp_12345678901", "", "ghp_12345678901"},
      {"an access key", "(AKIAABCDEFGHIJKLMNOP)", "", "([redacted])"},
      {"a mixed-case prefix", "AIzaSyA-0123456789abcdef", "", "[redacted]"},
      {"case matters", "AKIA" + std::string(16, 'X') + " akia" + std::string(16, 'x'), "",
       "[redacted] akia" + std::string(16, 'x')},
      {"a token ends at a boundary", "\"xoxb-1234567890-abc\",ok", "", "\"[redacted]\",ok"},
      {"home inside a token", "sk-proj-/home/ana/abcdefghij", "/home/ana", "[redacted]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "s:";
    redactSecretsInText(out, c.text, c.home);
    EXPECT_EQ(out, "s:" + c.want);
  }
}

TEST(RedactSecretsInTextTest, TextsAreCutAt1200BytesOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t wantBytes;
  };
  // 1,199 ASCII bytes then a three-byte character: its lead byte is byte 1,200.
  const Case kCases[] = {
      {"1,200 bytes stay whole", std::string(1200, 'a'), 1200},
      {"1,201 bytes lose one", std::string(1201, 'a'), 1200},
      {"a character across the cut", std::string(1199, 'a') + euro + std::string(98, 'b'), 1199},
      {"a character ending at the cut", std::string(1197, 'a') + euro + std::string(100, 'b'), 1200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    redactSecretsInText(out, c.text, "");
    EXPECT_EQ(out.size(), c.wantBytes);
    EXPECT_EQ(out, c.text.substr(0, c.wantBytes));
  }
}

TEST(RedactSecretsInTextTest, TheBoundariesAndPrefixesHaveTheirForm) {
  const std::string boundaries = "\t\n\r \"'(),:;<=>[]`{}";
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(isRedactionBoundary(static_cast<unsigned char>(b)),
              boundaries.find(static_cast<char>(b)) != std::string::npos);
  }
  const auto prefixes = systemOneTokenPrefixes();
  ASSERT_EQ(prefixes.size(), 15u);
  int fourByteKeys = 0;
  for (const std::string_view p : prefixes) {
    SCOPED_TRACE(std::string(p));
    EXPECT_GE(p.size(), 3u);
    EXPECT_LE(p.size(), 11u);
    const bool endsInSeparator = p.back() == '-' || p.back() == '_';
    if (!endsInSeparator) {
      EXPECT_EQ(p.size(), 4u);
      ++fourByteKeys;
    }
    for (const char c : p) EXPECT_FALSE(isRedactionBoundary(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(fourByteKeys, 3);
}

}  // namespace
}  // namespace engine::context
