/*
 * Feeds literal texts to the readers declared in the included header, and also to
 * parseCanonicalDecimalId and parseEmptyArguments, which the bridge methods share with them. No
 * runtime, file or clipboard is involved, so each test stands alone and their order does not
 * matter. Accepted texts have their fields compared, while refused ones are run in loops that
 * expect one given error and trace the text or case name on failure. Size limits are tested as
 * pairs: a valid object padded to exactly the limit passes, and the same object with one more
 * space is refused.
 */
#include "app/commands/argument_readers.h"

#include <string>

#include <gtest/gtest.h>

#include "app/tasks/runtime/task_bridge_methods.h"
#include "tests/support/matchers.h"

namespace app::commands {
namespace {

TEST(CanonicalDecimalIdTest, ReadsOnlyCanonicalDigitsWithin64Bits) {
  EXPECT_THAT(parseCanonicalDecimalId("0"), IsOkAndHolds(0u));
  EXPECT_THAT(parseCanonicalDecimalId("18446744073709551615"), IsOkAndHolds(UINT64_MAX));
  // The last value that fits is 2^64 - 1, so "18446744073709551616" is the smallest overflow. ":"
  // and "/" are the ASCII neighbours of "9" and "0" and catch a digit range check that is off by
  // one at either end.
  for (std::string_view bad : {"00", "01", "+1", "-1", " 1", "1_0", "", "18446744073709551616", "1 ", "1:", "1/", "9a"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseCanonicalDecimalId(bad), ErrorIs(Error::InvalidBridgeId));
  }
}

TEST(EmptyArgumentsTest, PassesAnEmptyObjectAndNothingElse) {
  for (std::string_view good : {"{}", "{ }", "{\n\t\r }"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(parseEmptyArguments(good).has_value());
  }
  // White space is allowed only between the braces: "{ }" passes above, while " {}" and "{} " are
  // refused here.
  for (std::string_view bad : {"{}{}", "null", "[]", "{\"x\":1}", "", "{", "{ ", "{\n", " {}", "{} ", "{ x }"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseEmptyArguments(bad), ErrorIs(Error::InvalidBridgePayload));
  }
  // Two braces and 4,094 spaces make 4,096 bytes, the largest size that passes; the space inserted
  // next makes 4,097.
  std::string padded = "{" + std::string(4094, ' ') + "}";
  EXPECT_TRUE(parseEmptyArguments(padded).has_value());
  padded.insert(1, " ");
  EXPECT_THAT(parseEmptyArguments(padded), ErrorIs(Error::InvalidBridgePayload));
}

TEST(TransferRefTest, ReadsExactlyTheTwoStringMembers) {
  auto ref = parseTransferRef(R"({"batchId":"7","generation":"3"})");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->generation, "3");
  EXPECT_EQ(ref->batchId, "7");
  // In turn: a member given twice, an unknown member, a number where a string is due, a missing
  // member, text after the object, and a value that is no object.
  for (std::string_view bad : {R"({"generation":"3","generation":"3","batchId":"7"})",
                               R"({"generation":"3","batchId":"7","x":1})", R"({"generation":"3","batchId":7})",
                               R"({"generation":"3"})", R"({"generation":"3","batchId":"7"} x)", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseTransferRef(bad), ErrorIs(Error::InvalidBridgePayload));
  }
  // The object is well formed but 4,127 bytes long (31 around the 4,096 digits), so only its size
  // can refuse it.
  std::string big = R"({"generation":"3","batchId":")" + std::string(4096, '1') + "\"}";
  EXPECT_THAT(parseTransferRef(big), ErrorIs(Error::InvalidBridgePayload));
  // A valid reference padded with white space: 4,096 bytes pass, 4,097 do not.
  std::string padded = R"({"generation":"3","batchId":"7"})";
  // The spaces go before the closing brace because nothing may follow the object. The reference
  // has 32 bytes, so 4,064 are added.
  padded.insert(padded.size() - 1, 4096 - padded.size(), ' ');
  EXPECT_TRUE(parseTransferRef(padded).has_value());
  padded.insert(1, " ");
  EXPECT_THAT(parseTransferRef(padded), ErrorIs(Error::InvalidBridgePayload));
}

TEST(TransferChunkTest, FileIndexIsAJsonNumberWithin32Bits) {
  auto chunk = [](std::string_view index) {
    // The index is spliced in as raw JSON, so a caller can also pass a quoted, negative or
    // fractional value. The joined text is a temporary that is gone once the lambda returns; the
    // fields compared below are readable only because the result owns the document they point
    // into.
    return parseTransferChunk(std::string(R"({"batchId":"1","generation":"2","offset":"0","dataBase64":"QQ==","fileIndex":)") +
                              std::string(index) + "}");
  };
  auto good = chunk("4294967295");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->fileIndex, UINT32_MAX);
  EXPECT_EQ(good->batchId, "1");
  EXPECT_EQ(good->generation, "2");
  EXPECT_EQ(good->offset, "0");
  EXPECT_EQ(good->dataBase64, "QQ==");
  // 4294967296 is 2^32, one more than the UINT32_MAX accepted above. "0" in quotes is refused
  // although its digits would fit, because the member must be a JSON number.
  for (std::string_view bad : {"4294967296", "\"0\"", "-1", "1.5", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(chunk(bad), ErrorIs(Error::InvalidBridgePayload));
  }
  // A valid chunk padded with white space: 196,608 bytes pass, 196,609 do not.
  std::string padded = R"({"batchId":"1","generation":"2","offset":"0","dataBase64":"QQ==","fileIndex":0})";
  padded.insert(padded.size() - 1, 196'608 - padded.size(), ' ');
  EXPECT_TRUE(parseTransferChunk(padded).has_value());
  padded.insert(1, " ");
  EXPECT_THAT(parseTransferChunk(padded), ErrorIs(Error::InvalidBridgePayload));
}

TEST(AddRequestTest, ReadsTheSourceWithItsOptionalLists) {
  auto request = parseAddRequest(
      R"({"generation":"4","batchId":"9","source":{"kind":"file_bytes","paths":null,"files":[{"name":"a.txt","sizeBytes":"12"}]}})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->generation, "4");
  EXPECT_EQ(request->batchId, "9");
  EXPECT_EQ(request->source.kind, AddSourceKind::file_bytes);
  // An explicit null is told apart from a member left out, which the two requests below report as
  // absent.
  EXPECT_EQ(request->source.pathsGiven, ListPresence::null);
  EXPECT_EQ(request->source.filesGiven, ListPresence::array);
  ASSERT_EQ(request->source.files.size(), 1u);
  EXPECT_EQ(request->source.files[0].name, "a.txt");
  EXPECT_EQ(request->source.files[0].sizeBytes, "12");

  auto paths = parseAddRequest(R"({"generation":"4","batchId":"9","source":{"kind":"native_paths","paths":["/a","/b"]}})");
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->source.kind, AddSourceKind::native_paths);
  EXPECT_EQ(paths->source.filesGiven, ListPresence::absent);
  ASSERT_EQ(paths->source.paths.size(), 2u);
  EXPECT_EQ(paths->source.paths[1], "/b");

  auto pasted = parseAddRequest(R"({"generation":"4","batchId":"9","source":{"kind":"clipboard"}})");
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(pasted->source.kind, AddSourceKind::clipboard);
  EXPECT_EQ(pasted->source.pathsGiven, ListPresence::absent);
  EXPECT_EQ(pasted->source.filesGiven, ListPresence::absent);

  // The first text shows that a missing "kind" is a fault: the picker default of AddSource::kind
  // does not stand in for it. The file entries are held to exactly two string members, so one
  // without "sizeBytes", with a numeric one, or with a third member refuses the whole request.
  for (std::string_view bad : {
           R"({"generation":"4","batchId":"9","source":{"paths":[]}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"camera"}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"picker","extra":1}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"native_paths","paths":[1]}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"file_bytes","files":[{"name":"a"}]}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"file_bytes","files":[{"name":"a","sizeBytes":1}]}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"file_bytes","files":[{"name":"a","sizeBytes":"1","x":"y"}]}})",
           R"({"generation":"4","batchId":"9","source":"picker"})",
           R"({"generation":"4","source":{"kind":"picker"}})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseAddRequest(bad), ErrorIs(Error::InvalidBridgePayload));
  }
}

// The add request's limit is its own, 16,384 bytes, whatever the request holds; a file that is
// not an object and a source member given twice are refused like any other fault.
TEST(AddRequestTest, HoldsItsOwnSizeLimit) {
  const auto padded = [](std::size_t size) {
    std::string text = R"({"generation":"4","batchId":"9","source":{"kind":"picker"}})";
    // Pads the outer object, not the source. The bare text has 59 bytes and `size` must not be
    // smaller, or the unsigned subtraction wraps around.
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  EXPECT_TRUE(parseAddRequest(padded(16'384)).has_value());
  EXPECT_THAT(parseAddRequest(padded(16'385)), ErrorIs(Error::InvalidBridgePayload));
  // A lone string for "paths" is not taken as a list of one, and a repeated member is refused even
  // when both values agree.
  for (std::string_view bad : {
           R"({"generation":"4","batchId":"9","source":{"kind":"file_bytes","files":[1]}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"picker","kind":"picker"}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"native_paths","paths":"/a"}})",
           R"({"generation":"4","batchId":"9","source":{"kind":"picker"},"source":{"kind":"picker"}})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(parseAddRequest(bad), ErrorIs(Error::InvalidBridgePayload));
  }
}

TEST(PathListTest, JoinsOneToEightAbsolutePaths) {
  std::array<char, kJoinedPathCapacity> buffer{};
  const std::string_view two[] = {"/home/u/a.txt", "/tmp/b\\c"};
  auto joined = joinPathList(two, buffer);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(std::string_view(buffer.data(), *joined), "/home/u/a.txt\n/tmp/b\\c");

  const std::string_view nine[] = {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8", "/9"};
  EXPECT_THAT(joinPathList(nine, buffer), ErrorIs(Error::TooManyFiles));
  // Eight paths of two bytes and seven line feeds give 16 + 7 = 23; no line feed follows the last
  // path.
  EXPECT_THAT(joinPathList(std::span(nine).first(8), buffer), IsOkAndHolds(23u));
  // An empty list gives the same error as one that is too long, not InvalidBridgePayload.
  EXPECT_THAT(joinPathList({}, buffer), ErrorIs(Error::TooManyFiles));

  struct Case {
    std::string_view name, path;
  };
  // The drive letter and backslash forms fail because they do not start with "/", not because they
  // hold a backslash: "/tmp/b\c" was joined above.
  const Case kBad[] = {{"relative", "a/b"}, {"empty", ""}, {"drive letter", "C:\\x"},
                       {"backslash root", "\\\\server\\share"}, {"line feed", "/a\nb"}};
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.name);
    const std::string_view one[] = {c.path};
    EXPECT_THAT(joinPathList(one, buffer), ErrorIs(Error::InvalidBridgePayload));
  }

  // One path of 8,192 bytes fills the buffer to its last byte, so the joined text has no room for
  // a terminator and must be read by the returned length.
  const std::string full = "/" + std::string(kJoinedPathCapacity - 1, 'x');
  const std::string_view fits[] = {full};
  EXPECT_THAT(joinPathList(fits, buffer), IsOkAndHolds(kJoinedPathCapacity));
  // Each half has 4,096 bytes, so the two alone would fit exactly; with the line feed between them
  // they need 8,193.
  const std::string half = "/" + std::string(kJoinedPathCapacity / 2 - 1, 'x');
  const std::string_view overflow[] = {half, half};  // the separator is one byte too many
  EXPECT_THAT(joinPathList(overflow, buffer), ErrorIs(Error::InvalidBridgePayload));
}

TEST(PathLineCounterTest, CountsLinesAndRefusesEmptyOnes) {
  EXPECT_THAT(countPathLines("/a"), IsOkAndHolds(1u));
  EXPECT_THAT(countPathLines("/a\n/b\n/c"), IsOkAndHolds(3u));
  for (std::string_view bad : {"", "\n", "/a\n", "\n/a", "/a\n\n/b"}) {
    // PrintToString escapes the line feeds, so texts that differ only in them can be told apart in
    // a failure message.
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_THAT(countPathLines(bad), ErrorIs(Error::InvalidSelection));
  }
}

}  // namespace
}  // namespace app::commands
