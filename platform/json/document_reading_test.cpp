#include <gtest/gtest.h>

#include <string>

#include "platform/json/document.h"
#include "tests/support/matchers.h"
#include "tests/support/watched_memory.h"

namespace platform::json {
namespace {

// A document read once and then given a larger text whose blocks are refused one by one: the
// refused parse answers OutOfMemory and leaves the document's text either as it was or empty,
// never a length over no bytes, so that a wipe (which every reader of secrets makes on its way
// out) and the next parse find a sound document.
TEST(JsonDocumentReading, ARefusedSecondParseLeavesASoundText) {
  const std::string first = R"({"access_token":"first-secret"})";
  const std::string second = R"({"access_token":")" + std::string(4000, 's') + R"(","n":[1,2,{"x":null}]})";
  std::size_t refusals = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100) << "a parse that takes blocks without end";
    SCOPED_TRACE("block " + std::to_string(n));
    testing_support::WatchedMemory memory;
    {
      Document doc(&memory);
      ASSERT_THAT(doc.parse(first), IsOk());
      memory.refuseAt(n);
      auto root = doc.parse(second);
      if (memory.refused() == 0) {
        ASSERT_THAT(root, IsOk());
        EXPECT_EQ(root->find("access_token")->asString()->size(), 4000u);
        break;
      }
      ++refusals;
      EXPECT_THAT(root, ErrorIs(ParseError{ParseErrorCode::OutOfMemory, 0}));
      const std::string_view kept = doc.text();
      ASSERT_TRUE(kept.empty() || memory.owns(kept.data(), kept.size()))
          << "the text names " << kept.size() << " bytes the document does not hold";
      doc.wipe();
      EXPECT_EQ(doc.text().find_first_not_of('\0'), std::string_view::npos);
      memory.refuseAt(-1);
      auto again = doc.parse(second);
      ASSERT_THAT(again, IsOk());
      EXPECT_EQ(again->find("n")->size(), 3u);
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
  // The node room and the text copy at the least.
  EXPECT_GE(refusals, 2u);
}

}  // namespace
}  // namespace platform::json
