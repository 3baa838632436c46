/*
 * Checks the masking functions, the reading of a current-user body and the mapping of a whole
 * answer to an account error. Most tests walk a table of inputs, many of them in pairs on the two
 * sides of a limit, and trace the row so that a failure names it. Bodies are mostly built by one
 * helper that supplies the required members. One test passes its own scratch document in order to
 * look at what remains of it afterwards.
 */
#include "app/account/identity_hints.h"

#include "app/account/network_attempt.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::account {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(IdentityHints, EmailAddresses) {
  struct Case {
    std::string email;
    std::optional<std::string> hint;  // absent: refused
  };
  // "\xc3@" holds a two-byte lead without its second byte and fails as UTF-8. The domain with its
  // "@" takes 12 bytes, so 308 letters reach the limit of 320 exactly and 309 pass it.
  const std::vector<Case> cases = {
      {"ann@example.com", "a***@example.com"},
      {"", ""},
      {"\xc3\xa9lise@example.com", "\xc3\xa9***@example.com"},  // a two-byte first letter stays whole
      {"\xf0\x9f\x98\x80@x", "\xf0\x9f\x98\x80***@x"},
      {"x@y", "x***@y"},
      {"a@b@example.com", std::nullopt},
      {"ann@", std::nullopt},
      {"@example.com", std::nullopt},
      {"ann.example.com", std::nullopt},
      {"an\tn@example.com", std::nullopt},
      {"ann@example.com\x7f", std::nullopt},
      {"\xc3@example.com", std::nullopt},
      {std::string(308, 'a') + "@example.com", std::string("a***@example.com")},  // 320 bytes
      {std::string(309, 'a') + "@example.com", std::nullopt},                     // 321 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // An empty hint is a result too, expected for the empty address; only an absent one means
    // refusal.
    if (c.hint) {
      EXPECT_THAT(maskEmailAddress(c.email), IsOkAndHolds(*c.hint));
    } else {
      EXPECT_THAT(maskEmailAddress(c.email), ErrorIs(Error::InvalidCurrentUserResponse));
    }
  }
}

TEST(IdentityHints, PhoneNumbers) {
  struct Case {
    std::string phone;
    std::optional<std::string> hint;
  };
  // The limits count digits without the plus sign: 7 and 20 are taken, 6 and 21 refused. A lone
  // "+" leaves no digits, and in "++86..." the second plus is not a digit.
  const std::vector<Case> cases = {
      {"+8613812345678", "+861****5678"},
      {"", ""},
      {"1234567", "123****4567"},
      {"+" + std::string(20, '9'), "+999****9999"},
      {"123456", std::nullopt},
      {"+" + std::string(21, '9'), std::nullopt},
      {"+86 13812345678", std::nullopt},
      {"138-1234-5678", std::nullopt},
      {"++8613812345678", std::nullopt},
      {"+", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone);
    if (c.hint) {
      EXPECT_THAT(maskPhoneNumber(c.phone), IsOkAndHolds(*c.hint));
    } else {
      EXPECT_THAT(maskPhoneNumber(c.phone), ErrorIs(Error::InvalidCurrentUserResponse));
    }
  }
  // The longest hint there is: 1 for the plus, 3 digits, 4 asterisks and 4 digits make 12.
  EXPECT_EQ(maskPhoneNumber("+" + std::string(20, '9'))->size(), 12u);
}

// The members go in just before the closing brace, so a non-empty argument has to start with a
// comma.
std::string body(std::string_view members) {
  return std::string(R"({"sub":"sub-ann","client_id":"orvane","authorization_id":"auth-1")") + std::string(members) +
         "}";
}

TEST(IdentityHints, CurrentUserBodyGivesTheMaskedIdentity) {
  // The unknown member "extra" is there to show that it does not refuse the body.
  auto got = readCurrentUserBody(
      body(R"(,"name":"Ann","email":"ann@example.com","phone_number":"+8613812345678","extra":[1])"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->accountId, "sub-ann");
  EXPECT_EQ(got->displayName, "Ann");
  EXPECT_EQ(got->emailHint, "a***@example.com");
  EXPECT_EQ(got->phoneHint, "+861****5678");
  // The body says nothing about a limit, so the field stays unset.
  EXPECT_FALSE(got->concurrencyLimit.has_value());

  // Unusable optional members empty their field and keep the identity.
  got = readCurrentUserBody(body(R"(,"name":")" + std::string(257, 'n') +
                                 R"(","email":"a@b@c","phone_number":"123456")"));
  // The name is one byte too long, the address has two "@" and the number six digits, yet the
  // identity is still given.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->displayName, "");
  EXPECT_EQ(got->emailHint, "");
  EXPECT_EQ(got->phoneHint, "");
  got = readCurrentUserBody(body(R"(,"name":null,"email":null,"phone_number":null)"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->displayName, "");
  EXPECT_EQ(got->emailHint, "");
  EXPECT_EQ(got->phoneHint, "");
  // A display name of another kind is dropped.
  got = readCurrentUserBody(body(R"(,"name":7)"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->displayName, "");
  // The other side of the limit: 256 bytes are kept whole, where 257 gave an empty name.
  got = readCurrentUserBody(body(R"(,"name":")" + std::string(256, 'n') + "\""));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->displayName.size(), 256u);
}

// The display name is kept only as a string of at most 256 bytes of valid UTF-8; anything else
// leaves it empty.
TEST(IdentityHints, TheDisplayNameIsKeptOnlyAsShortValidUtf8) {
  // The row of 256 bytes ends in a two-byte letter (254 + 2), which shows that the limit counts
  // bytes and not characters. The last three rows are short, so only the UTF-8 check can drop
  // them.
  const struct {
    const char* name;
    std::optional<std::string> value;
    bool kept;
  } cases[] = {
      {"absent or not a string", std::nullopt, false},
      {"256 bytes", std::string(254, 'n') + "\xc3\xa9", true},
      {"257 bytes", std::string(257, 'n'), false},
      {"a cut sequence", "Ann \xc3", false},
      {"an encoded surrogate", "Ann \xed\xa0\x80", false},
      {"an overlong slash", "Ann \xc0\xaf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the table's string, which outlives the call.
    const std::optional<std::string_view> value =
        c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(takeDisplayName(value), c.kept ? *c.value : std::string());
  }
}

// The full address and number exist only in the scratch document, which is zeroed whether the
// body was taken or refused.
TEST(IdentityHints, TheScratchDocumentIsZeroedOnEveryPath) {
  const std::string personal = R"(,"email":"ann@example.com","phone_number":"+8613812345678")";
  // The refusals happen at different depths: at the client check, at the missing authorization
  // after it, and in the parser, which rejects the repeated "sub".
  const struct {
    const char* name;
    std::string body;
    bool taken;
  } cases[] = {
      {"taken", body(personal), true},
      {"refused client", R"({"sub":"s","client_id":"Orvane","authorization_id":"a")" + personal + "}", false},
      {"refused authorization", R"({"sub":"s","client_id":"orvane")" + personal + "}", false},
      {"repeated member", body(personal + R"(,"sub":"t")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owned by the test so that its buffer can still be read after the call.
    platform::json::Document scratch;
    EXPECT_EQ(readCurrentUserBody(c.body, scratch).has_value(), c.taken);
    const std::string_view left = scratch.text();
    // The wipe keeps the length and clears the contents. Without this check an empty buffer would
    // pass the next one without proving anything.
    EXPECT_EQ(left.size(), c.body.size()) << "the body went through the scratch document";
    EXPECT_EQ(left.find_first_not_of('\0'), std::string_view::npos);
  }
}

TEST(IdentityHints, CurrentUserBodiesThatBreakARuleAreRefused) {
  // The rows cover an empty body, wrong JSON shapes, required members that are missing, empty, too
  // long or of the wrong kind, a repeated member and a body over 16,384 bytes.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "{",
      R"({"client_id":"orvane","authorization_id":"a"})",
      R"({"sub":"","client_id":"orvane","authorization_id":"a"})",
      R"({"sub":")" + std::string(257, 's') + R"(","client_id":"orvane","authorization_id":"a"})",
      R"({"sub":"s","client_id":"Orvane","authorization_id":"a"})",
      R"({"sub":"s","client_id":"orvane"})",
      R"({"sub":"s","client_id":"orvane","authorization_id":""})",
      R"({"sub":7,"client_id":"orvane","authorization_id":"a"})",
      R"({"sub":"s","sub":"t","client_id":"orvane","authorization_id":"a"})",
      body(R"(,"pad":")" + std::string(16'384, 'p') + "\""),
      // The address and the number are strings or null, nothing else.
      body(R"(,"email":7)"),
      body(R"(,"email":["ann@example.com"])"),
      body(R"(,"phone_number":8613812345678)"),
      body(R"(,"phone_number":false)"),
  };
  for (const std::string& b : bad) {
    SCOPED_TRACE(b.substr(0, 80));
    const auto got = readCurrentUserBody(b);
    // Has to stop the test, because reading the error of a result that holds a value is undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AccountErrorCode::sorvik_protocol_invalid);
  }
  // Member names are matched whole: "sub2" neither repeats nor replaces "sub".
  EXPECT_TRUE(readCurrentUserBody(body(R"(,"sub2":")" + std::string(256, 's') + "\"")).has_value());
}

// The bounds of the two required texts: 256 bytes are taken, 257 refuse the answer.
TEST(IdentityHints, RequiredTextsUpTo256Bytes) {
  const std::string s256(256, 's'), s257(257, 's');
  const auto answer = [](const std::string& sub, const std::string& authorization) {
    return readCurrentUserBody(R"({"sub":")" + sub + R"(","client_id":"orvane","authorization_id":")" + authorization + "\"}");
  };
  // Both texts are at their limit together, so neither takes room from the other.
  const auto got = answer(s256, s256);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->accountId, s256);
  EXPECT_EQ(answer(s256, s257).error(), AccountErrorCode::sorvik_protocol_invalid);
  // A single byte is well within the length, so it is the UTF-8 check that refuses it.
  EXPECT_EQ(answer("s", "\xff").error(), AccountErrorCode::sorvik_protocol_invalid);
}

// Every answer of the current-user request: statuses at the edges of their ranges, the 401
// words, and each channel failure.
TEST(IdentityHints, EveryAnswerOfTheCurrentUserRequest) {
  const std::string valid = body("");
  // A set channel is a failure of the transfer itself; with none, the status and the body decide.
  // The 401 words count under 401 only, as the row with 403 shows, and the pairs 499/500 and
  // 599/600 mark the ends of the range read as service unavailable.
  const struct {
    std::optional<Error> channel;
    std::uint16_t status;
    std::string body;
    AccountErrorCode code;  // none: the identity
  } cases[] = {
      {std::nullopt, 200, valid, AccountErrorCode::none},
      {std::nullopt, 200, "", AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 401, R"({"error":"user_not_found"})", AccountErrorCode::sorvik_unauthorized},
      {std::nullopt, 401, R"({"error":"authorization_revoked"})", AccountErrorCode::sorvik_unauthorized},
      {std::nullopt, 401, R"({"error":"invalid_grant"})", AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 401, valid, AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 403, R"({"error":"user_not_found"})", AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 201, valid, AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 404, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 429, "{}", AccountErrorCode::sorvik_rate_limited},
      {std::nullopt, 499, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {std::nullopt, 500, "{}", AccountErrorCode::sorvik_service_unavailable},
      {std::nullopt, 599, "{}", AccountErrorCode::sorvik_service_unavailable},
      {std::nullopt, 600, "{}", AccountErrorCode::sorvik_protocol_invalid},
      {Error::NetworkFailed, 0, "", AccountErrorCode::sorvik_service_unavailable},
      {Error::NetworkNotSent, 0, "", AccountErrorCode::sorvik_service_unavailable},
      {Error::Cancelled, 0, "", AccountErrorCode::user_cancelled},
      {Error::CancelledNotSent, 0, "", AccountErrorCode::user_cancelled},
      {Error::DeadlineExceeded, 0, "", AccountErrorCode::deadline_exceeded},
      {Error::DeadlineExceededNotSent, 0, "", AccountErrorCode::deadline_exceeded},
      {Error::ResponseTooLarge, 200, valid, AccountErrorCode::sorvik_protocol_invalid},
      {Error::ProtocolFailed, 0, "", AccountErrorCode::sorvik_protocol_invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << (c.channel ? errorName(*c.channel) : "") << " " << c.body);
    // The row with ResponseTooLarge passes status 200 and a valid body as well, so the channel
    // failure must win over both.
    const auto got = readCurrentUserAnswer(c.channel, c.status, c.body);
    // The code none marks the rows that should give an identity; there the id is compared, since
    // there is no error to read.
    if (c.code == AccountErrorCode::none) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->accountId, "sub-ann");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.code);
    }
  }
}

}  // namespace
}  // namespace app::account
