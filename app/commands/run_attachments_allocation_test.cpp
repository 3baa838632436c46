// The quoting of an attachment's name and path with each of its allocations refused in turn: a
// program of its own, since it replaces the global operator new. A refusal is OutOfMemory, never
// an exception and never the end of the process, also when the quoted text outgrows the first
// buffer (a name full of quotation marks), where the growth runs inside the noexcept JSON writer.
#include <expected>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/run_attachments.h"
#include "tests/support/thread_refusal.h"

namespace app::commands {
namespace {

TEST(QuoteJsonTextAllocationTest, EveryRefusedAllocationIsOutOfMemory) {
  struct Case {
    const char* name;
    std::string text;
    std::string quoted;
  };
  const std::string quotes(40, '"');
  std::string escaped;
  for (std::size_t i = 0; i < quotes.size(); ++i) escaped += "\\\"";
  const Case cases[] = {
      {"a plain path", "/state/attachments/7/0123456789abcdef0123456789abcdef.txt",
       "\"/state/attachments/7/0123456789abcdef0123456789abcdef.txt\""},
      {"a name that outgrows the first buffer", "n" + quotes + ".txt", "\"n" + escaped + ".txt\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool completed = false;
    long refusals = 0;
    for (long n = 0; n < 64 && !completed; ++n) {
      SCOPED_TRACE(n);
      std::expected<std::string, Error> quoted = std::unexpected(Error::UnknownStatus);
      bool threw = false;
      const bool refused = testing_support::refusingAllocationNumber(n, [&] {
        try {
          quoted = quoteJsonText(c.text);
        } catch (...) {
          threw = true;
        }
      });
      EXPECT_FALSE(threw);
      if (!refused) {
        completed = true;
        ASSERT_TRUE(quoted.has_value());
        EXPECT_EQ(*quoted, c.quoted);
        continue;
      }
      ++refusals;
      ASSERT_FALSE(quoted.has_value());
      EXPECT_EQ(quoted.error(), Error::OutOfMemory);
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(refusals, 1);
  }
  // The long name needs a second buffer (allocation 1): its refusal is the one the writer sees.
  const std::string longName = "n" + quotes;
  std::expected<std::string, Error> quoted = std::unexpected(Error::UnknownStatus);
  EXPECT_TRUE(testing_support::refusingAllocationNumber(1, [&] { quoted = quoteJsonText(longName); }));
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace app::commands
