/*
 * Tests the list reader end to end: JSON text is parsed into a document, the reader runs over its
 * root, and the result or the error is compared. A small helper keeps document and list together,
 * since the declarations are views into the document. One test covers order and exact texts, a
 * table walks the faults and options, and the last one counts blocks taken from a watched memory
 * resource.
 */
#include "app/attachments/file_declarations.h"

#include <gtest/gtest.h>

#include "platform/json/document.h"
#include "tests/support/watched_memory.h"

namespace app::attachments {
namespace {

// The list as a document that keeps repeated keys, so the reader's own rule for them shows.
struct Read {
  platform::json::Document document;
  // Starts as an error that the table uses to mean "read", so a text that fails to parse shows up
  // as an unread list. Being an error also means the later assignment move-constructs the vector,
  // which keeps its memory resource.
  std::expected<std::pmr::vector<FileDeclaration>, Error> list = std::unexpected(Error::UnknownStatus);
  Read(std::string_view text, FileListOptions options, std::pmr::memory_resource* memory = std::pmr::get_default_resource()) {
    platform::json::Limits limits;
    // With the parser's own refusal on, a repeated key would fail in parse and never reach the
    // reader's DuplicateField, keepFirst or keepLast paths.
    limits.refuseDuplicateKeys = false;
    auto root = document.parse(text, limits);
    EXPECT_TRUE(root.has_value()) << text;
    if (root) list = parseReceiveFileList(*root, memory, options);
  }
};

TEST(FileDeclarations, ReadsNamesAndSizesAsSentInArrayOrder) {
  // The second element has its members swapped, and the third has empty texts, which count as
  // present: an empty string is not a MissingField.
  Read read(R"([{"name":"shot.jpeg","sizeBytes":"12"},{"sizeBytes":"01","name":"a/b"},{"name":"","sizeBytes":""}])", {});
  ASSERT_TRUE(read.list.has_value());
  ASSERT_EQ(read.list->size(), 3u);
  EXPECT_EQ((*read.list)[0].name, "shot.jpeg");
  EXPECT_EQ((*read.list)[0].sizeText, "12");
  EXPECT_EQ((*read.list)[1].name, "a/b");  // the admission refuses it, not the reader
  EXPECT_EQ((*read.list)[1].sizeText, "01");
  EXPECT_EQ((*read.list)[2].name, "");
  // The texts are slices of the document, not copies.
  const std::string_view text = read.document.text();
  EXPECT_GE((*read.list)[0].name.data(), text.data());
  EXPECT_LT((*read.list)[0].name.data(), text.data() + text.size());
  EXPECT_TRUE(Read("[]", {}).list->empty());
}

TEST(FileDeclarations, FaultsAndOptionsTable) {
  constexpr FileListOptions strict{};
  constexpr FileListOptions first{RepeatedMember::keepFirst, false};
  constexpr FileListOptions last{RepeatedMember::keepLast, false};
  constexpr FileListOptions skip{RepeatedMember::refuse, true};
  struct Case {
    const char* text;
    FileListOptions options;
    Error error;            // UnknownStatus: read
    const char* name = "";  // of the last element read
    const char* size = "";
  };
  // {"name":"a","size":"1"} appears twice: strict stops at the unknown "size", while skip passes
  // over it and then finds "sizeBytes" missing.
  const Case cases[] = {
      {R"({"name":"a","sizeBytes":"1"})", strict, Error::UnexpectedToken},
      {R"("files")", strict, Error::UnexpectedToken},
      {R"(null)", strict, Error::UnexpectedToken},
      {R"(["a"])", strict, Error::UnexpectedToken},
      {R"([{"name":"a","sizeBytes":"1"},[]])", strict, Error::UnexpectedToken},
      {R"([{"name":"a","sizeBytes":1}])", strict, Error::UnexpectedToken},
      {R"([{"name":null,"sizeBytes":"1"}])", strict, Error::UnexpectedToken},
      {R"([{"name":"a"}])", strict, Error::MissingField},
      {R"([{"sizeBytes":"1"}])", strict, Error::MissingField},
      {R"([{}])", skip, Error::MissingField},
      {R"([{"name":"a","size":"1"}])", strict, Error::UnknownField},
      {R"([{"name":"a","sizeBytes":"1","kind":"x"}])", strict, Error::UnknownField},
      {R"([{"name":"a","size":"1"}])", skip, Error::MissingField},
      {R"([{"name":"a","sizeBytes":"1","kind":{"x":[1]}}])", skip, Error::UnknownStatus, "a", "1"},
      {R"([{"name":"a","sizeBytes":"1","name":"b"}])", strict, Error::DuplicateField},
      {R"([{"name":"a","sizeBytes":"1","sizeBytes":"2"}])", skip, Error::DuplicateField},
      {R"([{"name":"a","sizeBytes":"1","name":"b"}])", first, Error::UnknownStatus, "a", "1"},
      {R"([{"name":"a","sizeBytes":"1","name":"b"}])", last, Error::UnknownStatus, "b", "1"},
      {R"([{"sizeBytes":"1","sizeBytes":"2","name":"a"}])", last, Error::UnknownStatus, "a", "2"},
      {R"([{"name":"a","sizeBytes":"1","name":2}])", first, Error::UnexpectedToken},
      {R"([{"name":"a","sizeBytes":"1","x":1}])", last, Error::UnknownField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Read read(c.text, c.options);
    if (c.error != Error::UnknownStatus) {
      ASSERT_FALSE(read.list.has_value());
      EXPECT_EQ(read.list.error(), c.error);
      continue;
    }
    // The message is evaluated when the assertion fails, so error() is not called on a list that
    // holds a value.
    ASSERT_TRUE(read.list.has_value()) << errorName(read.list.error());
    ASSERT_FALSE(read.list->empty());
    EXPECT_EQ(read.list->back().name, c.name);
    EXPECT_EQ(read.list->back().sizeText, c.size);
  }
}

// The list comes from the caller's memory; a refusal is OutOfMemory and leaves nothing taken.
TEST(FileDeclarations, ARefusedListIsOutOfMemory) {
  testing_support::WatchedMemory memory;
  const char* text = R"([{"name":"a","sizeBytes":"1"},{"name":"b","sizeBytes":"2"}])";
  // The first request is the reserve for two declarations, so the refusal comes before an element
  // is read.
  memory.refuseAt(0);
  {
    Read read(text, {}, &memory);
    ASSERT_FALSE(read.list.has_value());
    EXPECT_EQ(read.list.error(), Error::OutOfMemory);
  }
  EXPECT_EQ(memory.refused(), 1u);
  EXPECT_EQ(memory.liveBlocks(), 0u);
  memory.refuseAt(-1);
  Read read(text, {}, &memory);
  ASSERT_TRUE(read.list.has_value());
  EXPECT_EQ(read.list->size(), 2u);
  // One reserve for both elements means one block; moving the list out of the reader and into Read
  // takes no second one.
  EXPECT_EQ(memory.liveBlocks(), 1u);
}

}  // namespace
}  // namespace app::attachments
