/*
 * Checks the exact bytes of both forms and the refusal of a buffer that is one byte short.
 */
#include "app/account/token_forms.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::account {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(TokenForms, FieldsInOrderAndEncoded) {
  std::vector<char> buffer(kTokenFormBytes);
  // The '/' and '+' of the code and the ':' and '/' of the URI must be escaped, while '-', '.',
  // '_' and '~' stay as they are.
  EXPECT_THAT(writeLoginExchangeForm(buffer, "c/d+e", "v-._~V", 49152),
              IsOkAndHolds(std::string_view(
                  "grant_type=authorization_code&client_id=orvane&code=c%2Fd%2Be&code_verifier=v-._~V"
                  "&redirect_uri=http%3A%2F%2Flocalhost%3A49152%2Fauth%2Fsorvik%2Fcallback")));
  // A space becomes %20, not '+'.
  EXPECT_THAT(writeRefreshForm(buffer, "r t=1"),
              IsOkAndHolds(std::string_view("grant_type=refresh_token&client_id=orvane&refresh_token=r%20t%3D1")));
}

TEST(TokenForms, ABufferTooSmallIsRefusedAtItsEdge) {
  const std::string_view want = "grant_type=refresh_token&client_id=orvane&refresh_token=abc";
  std::vector<char> exact(want.size());
  EXPECT_THAT(writeRefreshForm(exact, "abc"), IsOkAndHolds(want));
  std::vector<char> shorter(want.size() - 1);
  EXPECT_THAT(writeRefreshForm(shorter, "abc"), ErrorIs(Error::BufferTooSmall));
  // A 4,096-byte token of bytes that each take three fits the runtime's buffer.
  std::vector<char> buffer(kTokenFormBytes);
  const auto big = writeRefreshForm(buffer, std::string(4096, '/'));
  ASSERT_TRUE(big.has_value());
  // The text before the token value takes 56 bytes. Each '/' becomes %2F, so 4,096 bytes grow to
  // 12,288 and the body takes 12,344 of the 16,384.
  EXPECT_EQ(big->size(), 56u + 3 * 4096);
  EXPECT_THAT(writeLoginExchangeForm(shorter, "c", "v", 1), ErrorIs(Error::BufferTooSmall));
}

}  // namespace
}  // namespace app::account
