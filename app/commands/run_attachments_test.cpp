#include "app/commands/run_attachments.h"

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace app::commands {
namespace {

TEST(QuoteJsonTextTest, QuotesAndEscapes) {
  EXPECT_THAT(quoteJsonText("a\"b\\c"), IsOkAndHolds(std::string(R"("a\"b\\c")")));
}

}  // namespace
}  // namespace app::commands
