#include "app/attachments/file_declarations.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace app::attachments {
namespace {

TEST(FileDeclarations, ReadsNamesAndSizesAndRefusesAnythingElse) {
  const auto good = platform::json::parse(
      R"([{"name":"shot.jpeg","sizeBytes":"12"},{"sizeBytes":"01","name":"a/b"}])");
  ASSERT_TRUE(good.has_value());
  const auto read = readFileDeclarations(*good);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "shot.jpeg");
  EXPECT_EQ((*read)[0].sizeText, "12");
  EXPECT_EQ((*read)[1].name, "a/b");  // the admission refuses it, not the reader
  EXPECT_EQ((*read)[1].sizeText, "01");
  EXPECT_TRUE(readFileDeclarations(*platform::json::parse("[]"))->empty());

  const char* bad[] = {
      R"({"name":"a","sizeBytes":"1"})",
      R"([{"name":"a"}])",
      R"([{"name":"a","sizeBytes":1}])",
      R"([{"name":null,"sizeBytes":"1"}])",
      R"([{"name":"a","sizeBytes":"1","kind":"x"}])",
      R"([{"name":"a","size":"1"}])",
      R"(["a"])",
      R"("files")",
  };
  for (const char* text : bad) {
    const auto parsed = platform::json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(readFileDeclarations(*parsed).error(), Error::InvalidBridgePayload) << text;
  }
}

}  // namespace
}  // namespace app::attachments
