// Matchers for values of the form std::expected<T, E>, so tests assert the specific error or
// the specific value rather than "it failed" or "it worked".
//
//   EXPECT_THAT(parse("x"), ErrorIs(Error::SyntaxError));
//   EXPECT_THAT(parse("1"), IsOkAndHolds(1));
//   EXPECT_THAT(write(path), IsOk());
#pragma once

#include <expected>
#include <ostream>
#include <type_traits>

#include <gmock/gmock.h>

namespace testing_support {

template <typename E>
void printErrorTo(const E& e, std::ostream* os) {
  if (os == nullptr) return;  // gmock passes no stream when nobody reads the explanation
  if constexpr (requires { errorName(e); }) {
    *os << errorName(e);
  } else if constexpr (std::is_enum_v<E>) {
    *os << static_cast<long long>(e);
  } else {
    *os << ::testing::PrintToString(e);
  }
}

MATCHER_P(ErrorIs, want, "") {
  if (arg.has_value()) {
    *result_listener << "holds a value, not an error";
    return false;
  }
  if (!(arg.error() == want)) {
    *result_listener << "error is ";
    testing_support::printErrorTo(arg.error(), result_listener->stream());
    return false;
  }
  return true;
}

MATCHER(IsOk, "") {
  if (!arg.has_value()) {
    *result_listener << "error is ";
    testing_support::printErrorTo(arg.error(), result_listener->stream());
    return false;
  }
  return true;
}

MATCHER_P(IsOkAndHolds, matcher, "") {
  if (!arg.has_value()) {
    *result_listener << "error is ";
    testing_support::printErrorTo(arg.error(), result_listener->stream());
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

}  // namespace testing_support

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
