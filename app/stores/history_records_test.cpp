/*
 * Turns a sample workbench with two tasks into an image, writes each task as a JSON record and
 * checks the record reader and writer against that text. Most tests edit or rebuild one of the two
 * records, read it strictly or leniently, and then compare the error, a field or the bytes written
 * again. The JSON writer is also driven directly over fixed buffers, with the expected bytes
 * written by hand or made by a slow reference function. The fixture shares one counting allocator,
 * which must have no live block left after each of its tests. Unescaped texts of a read record are
 * views into the payload, so a test that looks at them must keep the payload string alive.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_reader.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/task_record_text_test.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace app {
namespace {

using testing_sample::writtenTaskRecord;

// Each test gets a freshly built sample, image and pair of records, so a test may edit its copies
// freely. The two records complement each other: task 7 has runs, compacts, history entries and a
// checkpoint to edit, while task 8 has its optional parts null and its lists empty, which keeps
// its text short and its fragments easy to match.
class HistoryRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steps depend on each other: the image is built from the sample's workbench, and the two
    // texts are written from the image. The fatal assertions stop here when the build fails or the
    // task count differs, because tasks[0] and tasks[1] are indexed without another check.
    sample = testing_sample::makeSampleWorkbench(alloc.allocator());
    auto built = buildTaskHistoryImage(*sample->wb);
    ASSERT_TRUE(built.has_value());
    image = *built;
    ASSERT_EQ(image.tasks.count, 2u);
    task7 = writtenTaskRecord(image.tasks[0]);
    task8 = writtenTaskRecord(image.tasks[1]);
  }
  void TearDown() override {
    // The image's own arrays came from the counting allocator, so they must go back before the
    // count is taken. The count also covers the arenas of the test body, which are out of scope by
    // now; an arena that kept a block after a failed read would show up here.
    freeWorkbenchImage(image);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the sample was
  // made with this allocator.
  TestStateAllocator alloc;
  std::unique_ptr<testing_sample::SampleWorkbench> sample;
  WorkbenchImage image;
  // The written forms of tasks[0] and tasks[1]. Tests search them for literal fragments such as
  // "id":12, so changing a value in the sample can break edits in tests that have nothing to do
  // with that value.
  std::string task7, task8;
};

// The round trip is the base for the tests below: because reading and writing again gives the same
// bytes, they can compare a whole record by comparing its text with task7 or task8, without
// listing fields.
TEST_F(HistoryRecordsTest, ARecordWrittenReadStrictlyAndWrittenAgainIsByteIdentical) {
  const HistoryLimits limits = buildHistoryLimits(*sample->wb);
  for (const std::string* payload : {&task7, &task8}) {
    HistoryArena arena(alloc.allocator());
    auto read = readTaskRecord(arena, *payload, ReadMode::Strict);
    ASSERT_TRUE(read.has_value()) << errorName(read.error()) << "\n" << *payload;
    EXPECT_TRUE(validateTaskImage(*read, limits).has_value());
    // payload points at one of the two members, so comparing its address tells which image task it
    // came from. The record that was read must get the same verdict from the invariants as the
    // image it was written from.
    EXPECT_EQ(validateTaskImage(*read, limits).has_value(), validateTaskImage(image.tasks[payload == &task7 ? 0 : 1], limits).has_value());
    EXPECT_EQ(writtenTaskRecord(*read), *payload);
  }
}

// Two kinds of check on the stored form: the 22 keys of task 8 are found one after another, then
// literal fragments of both records pin down how single values are spelled.
TEST_F(HistoryRecordsTest, TheTaskRecordHasItsKeysInOrderAndItsValuesInTheirStoredForms) {
  // Task 8: nothing optional present.
  const char* keys[] = {"id", "recent_order", "completion_seen_run_id", "workspace_id", "workspace_epoch",
                        "workspace_root", "title", "title_redacted", "archived", "permission_profile",
                        "permission_interaction", "permission_review_delegated", "approval_revision", "binding",
                        "next_run_generation", "active_operation", "runs", "compacts", "ui_history", "checkpoint",
                        "checkpoint_anchor", "checkpoint_attempt"};
  std::size_t at = 0;
  for (const char* k : keys) {
    // The first key follows the opening brace and the others follow a comma, so the prefix depends
    // on whether anything was found yet. For "id" the match is at 0 and the search goes on from 1;
    // from there on the comma form is used. Including the quotes and the colon keeps "checkpoint"
    // from matching "checkpoint_anchor".
    const std::string quoted = std::string(at == 0 ? "{\"" : ",\"") + k + "\":";
    const std::size_t found = task8.find(quoted, at);
    ASSERT_NE(found, std::string::npos) << k;
    // Each key only at the top level, in order: the next key comes after this one.
    EXPECT_GE(found, at) << k;
    at = found + 1;
  }
  for (const char* fragment : {"\"completion_seen_run_id\":null", "\"active_operation\":null", "\"checkpoint\":null",
                               "\"runs\":[]", "\"compacts\":[]", "\"ui_history\":[]",
                               "\"checkpoint_anchor\":\"blob_missing\"", "\"checkpoint_attempt\":\"io_failed\""})
    EXPECT_NE(task8.find(fragment), std::string::npos) << fragment;
  // Stronger than a check on separators: the writer puts no space between tokens, and the texts of
  // task 8 hold none either. A sample title with a space in it would fail here.
  EXPECT_EQ(task8.find(' '), std::string::npos);

  for (const char* fragment :
       {"\"title\":[255]", "\"generation\":9007199254740993,", "\"next_run_generation\":18446744073709551615,",
        "\"completion_seen_run_id\":11", "\"active_operation\":{\"kind\":\"run\",\"id\":13}",
        "\"text\":\"fix the \\\"quoted\\\" bug\\n\\ttabbed \\u0001 control\"",
        "\"assistant\":\"Looking...\xE2\x82\xAC Done.\"", "\"range\":{\"start\":{\"line\":12,\"column\":1},",
        "\"from_display_path\":\"docs/old.md\"", "\"artifact\":null", "\"argument_values\":[\"a\",\"\"]",
        "\"attachments\":null", "\"format\":null", "\"outcome\":null,\"cause\":null",
        "\"anchor\":{\"terminal\":{\"kind\":\"compact\",\"id\":1},\"binding_epoch\":4}}",
        "\"next_activity_order\":8,\"commentary_orders\":[1]}"})
    EXPECT_NE(task7.find(fragment), std::string::npos) << fragment << "\n" << task7;
}

// Each text is written once with room to spare and then with every smaller room from 0 up, so that
// a missing bounds check at any step of an escape or a number shows.
TEST(HistoryJsonWriter, EscapesByTheHistoryRulesAndFailsWhenOutOfRoom) {
  struct Case { std::string_view text, want; };
  // The texts with control bytes or no bytes carry an explicit length, because a string_view made
  // from a bare literal would stop at the first zero byte. Note that 0x7F is passed through
  // unescaped, that the slash is not escaped, and that a cut sequence after a good letter turns
  // the whole text into numbers: "a" and 0xC3 give [97,195].
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      // Nothing but controls: six bytes out for each one in, so the room for the worst case
      // is needed exactly.
      {std::string_view("\x01\x02\x1e", 3), "\"\\u0001\\u0002\\u001e\""},
      {"\xC3\xA9/", "\"\xC3\xA9/\""},
      {"\xFF", "[255]"},
      {"a\xC3", "[97,195]"},
      {std::string_view("", 0), "\"\""},
  };
  for (const Case& c : cases) {
    // The longest expected result is the one of three control bytes: two quotes and three times
    // six bytes, 20 in all, well within the buffer.
    char buf[64];
    HistoryJsonWriter w(buf, sizeof buf);
    w.text(ByteText{c.text.data(), c.text.size()});
    ASSERT_EQ(w.finish(), c.want.size());
    EXPECT_EQ(std::string_view(buf, w.size()), c.want);
    // One byte less fails, and so does every call after that.
    for (std::size_t room = 0; room < c.want.size(); ++room) {
      HistoryJsonWriter small(buf, room);
      small.text(ByteText{c.text.data(), c.text.size()});
      // Lack of room is remembered and reported by finish(), so callers can write a whole record
      // and check once at the end. The size must still stay within the room given, even after the
      // failure.
      EXPECT_THAT(small.finish(), ErrorIs(Error::NoSpaceLeft)) << room;
      EXPECT_LE(small.size(), room);
    }
  }
  char buf[80];
  HistoryJsonWriter w(buf, sizeof buf);
  // The caller gives keys and values in order and leaves commas and colons to the writer. The mix
  // here covers the first and later places of an object and of an array, an empty object as the
  // last element, and a member that follows a closed array, where the comma must come back.
  w.beginObject();
  w.key("max");
  w.u64(18446744073709551615ULL);
  w.key("list");
  w.beginArray();
  w.u64(0);
  w.null();
  w.boolean(true);
  // A ByteText with a null pointer is an absent value and gives null. The table above has the
  // other case: a text of length zero with a pointer gives a pair of quotes.
  w.text(ByteText{});
  w.beginObject();
  w.endObject();
  w.endArray();
  w.key("f");
  w.boolean(false);
  w.endObject();
  EXPECT_EQ(std::string_view(buf, w.size()), "{\"max\":18446744073709551615,\"list\":[0,null,true,null,{}],\"f\":false}");
}

// The rules written out byte by byte, to hold the block-wise writer against.
std::string referenceText(std::string_view text) {
  std::string out;
  // The form is decided for the text as a whole before any byte is written. One bad byte anywhere
  // makes all of it an array, in which a quote is the number 34 and not an escape.
  if (!isValidUtf8(text)) {
    out = "[";
    // The cast matters where char is signed: without it 0xFF would come out as -1 and not as 255.
    for (std::size_t i = 0; i < text.size(); ++i)
      out += (i > 0 ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
    return out + "]";
  }
  out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Compares the writer with referenceText for 16 inserts at 41 positions each. The first ten
// inserts are valid UTF-8 and exercise the string form. The last six are not: a stray byte, two
// cut sequences, an encoded surrogate, an overlong slash and a code point above U+10FFFF.
TEST(HistoryJsonWriter, LongTextsMatchTheRulesWhereverTheSpecialBytesFall) {
  // Each insert placed at every position of a 40-byte ASCII text, so that it falls inside, at
  // the edge of and after the 16-byte blocks the writer scans.
  const std::string_view inserts[] = {"\"", "\\", "\n", std::string_view("\0", 1), "\x1f", "\x7f", " ",
                                      "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80",
                                      "\xFF", "\xC3", "\xE2\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"};
  // Room for the worst case: 44 bytes written as numbers take at most four characters each, with
  // two brackets 178.
  std::vector<char> buf(512);
  for (std::string_view insert : inserts) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text(40, 'a');
      // The letter depends on the position, so a block copied to the wrong place or copied twice
      // changes the result. With one repeated letter such a mistake would go unseen.
      for (std::size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + k % 26);
      text.insert(at, insert);
      // A second special byte later on, so that a run is cut twice.
      if (at + 20 < text.size()) text[at + 20] = '"';
      SCOPED_TRACE(testing::PrintToString(text));
      const std::string want = referenceText(text);
      HistoryJsonWriter w(buf.data(), buf.size());
      w.text(ByteText{text.data(), text.size()});
      ASSERT_EQ(w.finish(), want.size());
      EXPECT_EQ(std::string_view(buf.data(), w.size()), want);
      // Exactly the room it needs (the checked path): the same bytes. Any less fails.
      HistoryJsonWriter exact(buf.data(), want.size());
      exact.text(ByteText{text.data(), text.size()});
      ASSERT_EQ(exact.finish(), want.size());
      EXPECT_EQ(std::string_view(buf.data(), exact.size()), want);
      // Half the room fails somewhere in the middle, one byte less fails at the very end, where
      // the closing quote or bracket no longer fits.
      for (std::size_t room : {want.size() / 2, want.size() - 1}) {
        HistoryJsonWriter small(buf.data(), room);
        small.text(ByteText{text.data(), text.size()});
        EXPECT_THAT(small.finish(), ErrorIs(Error::NoSpaceLeft)) << room;
      }
    }
  }
  // A text not UTF-8 that follows a member: the comma and the key stay, the string goes.
  const std::string bad = std::string(30, 'x') + "\"\xFF";
  // The bad byte comes last, after thirty plain bytes and a quote, so a writer that had begun a
  // string must take back all of it, the escape included. The member after it is an ordinary
  // string again: the array form holds for one text and not for the rest of the object.
  HistoryJsonWriter w(buf.data(), buf.size());
  w.beginObject();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.text(ByteText{bad.data(), bad.size()});
  w.key("c");
  w.text(ByteText{"ok", 2});
  w.endObject();
  ASSERT_TRUE(w.finish().has_value());
  EXPECT_EQ(std::string_view(buf.data(), w.size()), "{\"a\":1,\"b\":" + referenceText(bad) + ",\"c\":\"ok\"}");
}

// The 65 brackets would fit the 256 bytes many times over, so the failure comes from the depth
// alone. It is reported with the same error as lack of room, and a caller cannot tell the two
// apart from finish().
TEST(HistoryJsonWriter, NestingPast64FailsTheWriter) {
  char buf[256];
  HistoryJsonWriter w(buf, sizeof buf);
  for (int i = 0; i < 64; ++i) w.beginArray();
  // Checked before the next call, to show that 64 open levels are still accepted and that the 65th
  // is the one that fails.
  EXPECT_FALSE(w.failed());
  w.beginArray();
  EXPECT_THAT(w.finish(), ErrorIs(Error::NoSpaceLeft));
}

// Goes through the record writers and not the JSON writer directly, so it shows that they pass a
// failure on from any place: before the first byte, inside a nested record, or at the last closing
// brace.
TEST_F(HistoryRecordsTest, AWriterOutOfRoomFailsAtEveryLength) {
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, task7.size() / 2, task7.size() - 1}) {
    std::string out(room, '\0');
    HistoryJsonWriter w(out.data(), out.size());
    EXPECT_THAT(writeTaskRecordJson(w, image.tasks[0]), ErrorIs(Error::NoSpaceLeft)) << room;
  }
  // The run and token-usage writers answer the same; with room enough a run is written as the
  // task record holds it.
  const RunRecord& run = image.tasks[0].runs[0];
  // A run is a part of the task record, so a buffer as long as the whole record is enough for it.
  std::string whole(task7.size(), '\0');
  HistoryJsonWriter fits(whole.data(), whole.size());
  ASSERT_TRUE(writeRunRecordJson(fits, run).has_value());
  const std::string runJson = whole.substr(0, fits.size());
  // Finding the run's text inside the task's text shows that the run writer gives the same bytes
  // alone as it does nested in an array.
  EXPECT_NE(task7.find(runJson), std::string::npos) << runJson;
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, runJson.size() / 2, runJson.size() - 1}) {
    std::string out(room, '\0');
    HistoryJsonWriter w(out.data(), out.size());
    EXPECT_THAT(writeRunRecordJson(w, run), ErrorIs(Error::NoSpaceLeft)) << room;
    // The cap of 40 keeps the room too small in each case: the four quoted keys of a usage take 14
    // + 15 + 25 + 29 = 83 bytes by themselves. Without it, half the length of a run could be
    // enough for a usage and the expected failure would not come. The buffer is shared with the
    // writer above, whose output is no longer needed.
    HistoryJsonWriter u(out.data(), std::min<std::size_t>(room, 40));
    EXPECT_THAT(writeTokenUsageJson(u, run.usage), ErrorIs(Error::NoSpaceLeft)) << room;
  }
}

// One table, both readings: each case edits a written record and names what each mode gives.
struct ReaderCase {
  std::string_view name;
  int base;  // 7 or 8
  // The first occurrence of from is replaced by to, and an empty to removes it. A fragment that
  // also occurs earlier in the record needs a neighbour to single it out, as "cause":null does
  // with the key that follows it in a compact.
  std::string_view from, to;
  std::optional<Error> strict, lenient;  // nullopt: the read succeeds
};

// Replaces the first occurrence only. A fragment that is not there fails the test but does not
// stop it, and the text comes back unchanged; without that check a case that expects success would
// pass on a record that was not edited at all.
std::string edit(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(HistoryRecordsTest, TheReaderTableInBothModes) {
  // A repeat is refused in both modes, an unknown key in strict mode only. When a record has both,
  // the order decides: for color given twice, the strict reader stops at the first color with
  // UnknownField, while the lenient one skips it and meets the repeat.
  constexpr auto U = Error::UnknownField;
  constexpr auto D = Error::DuplicateField;
  // Two unknown keys that differ only past the 64th byte, both written with an escape.
  const std::string longKeys = "{\"" + std::string(70, 'k') + "\\u0031\":1,\"" + std::string(70, 'k') +
                               "\\u0032\":2,\"id\":8";
  // An unknown value nested to the deepest level a payload may reach (256 with the record's
  // own object), and one level deeper.
  const std::string deepest = "{\"color\":" + std::string(255, '[') + std::string(255, ']') + ",\"id\":8";
  // With the record's own object this makes 257 levels. It is a SyntaxError in both modes, so the
  // depth limit also holds for values that are merely skipped, and in strict mode it comes before
  // UnknownField.
  const std::string tooDeep = "{\"color\":" + std::string(256, '[') + std::string(256, ']') + ",\"id\":8";
  // An unknown key's value is read through before the key is refused, so faults inside it win in
  // strict mode too: 1e400 gives Overflow and an inner repeat gives DuplicateField. For numbers, a
  // fraction is InvalidNumber, while a negative or too large value is Overflow; for 32-bit fields
  // that begins at 4294967296. A binding_epoch moved out of its anchor is unknown to the strict
  // reader, whereas the lenient one skips it and then misses it in the anchor.
  const ReaderCase cases[] = {
      {"an unknown key twice", 8, "{\"id\":8", "{\"color\":1,\"color\":2,\"id\":8", U, D},
      {"an unknown key twice, once escaped", 8, "{\"id\":8", "{\"color\":1,\"colo\\u0072\":2,\"id\":8", U, D},
      {"a known key twice, once escaped", 8, "\"title\":\"second\"",
       "\"title\":\"second\",\"\\u0074itle\":\"second\"", D, D},
      {"long escaped unknown keys that differ late", 8, "{\"id\":8", longKeys, U, std::nullopt},
      {"a repeat deep inside an unknown value of a run", 7, "\"id\":12,",
       "\"id\":12,\"extra\":[{\"a\":[{\"b\":1,\"c\":{\"b\":1},\"b\":1}]}],", D, D},
      {"the same key in sibling objects of an unknown value", 8, "{\"id\":8",
       "{\"color\":[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}],\"id\":8", U, std::nullopt},
      {"a number beyond a double in an unknown value", 8, "{\"id\":8", "{\"color\":[1e400],\"id\":8",
       Error::Overflow, Error::Overflow},
      {"a number too small for a double in an unknown value", 8, "{\"id\":8", "{\"color\":-1e-400,\"id\":8", U,
       std::nullopt},
      {"invalid UTF-8 in an unknown value", 8, "{\"id\":8", "{\"color\":\"\xFF\",\"id\":8", Error::SyntaxError,
       Error::SyntaxError},
      {"a bad escape in an unknown value", 8, "{\"id\":8", "{\"color\":\"\\x\",\"id\":8", Error::SyntaxError,
       Error::SyntaxError},
      // A control byte inside a string must be escaped; written as it is, the text is no JSON.
      {"a raw line feed in a text", 8, "\"title\":\"second\"", "\"title\":\"sec\nond\"", Error::SyntaxError,
       Error::SyntaxError},
      {"a raw tab in an unknown value", 8, "{\"id\":8", "{\"color\":\"a\tb\",\"id\":8", Error::SyntaxError,
       Error::SyntaxError},
      {"an unknown value at the deepest level", 8, "{\"id\":8", deepest, U, std::nullopt},
      {"an unknown value one level deeper", 8, "{\"id\":8", tooDeep, Error::SyntaxError, Error::SyntaxError},
      {"an extra key", 8, "{\"id\":8", "{\"color\":\"red\",\"id\":8", U, std::nullopt},
      {"an extra key in a run", 7, "\"id\":12,", "\"id\":12,\"extra\":[1,{\"a\":null}],", U, std::nullopt},
      {"an extra key in a tool row", 7, "\"id\":\"tool-2\",", "\"id\":\"tool-2\",\"note\":1,", U, std::nullopt},
      {"an extra key in a compact", 7, "\"after_run_id\":11,", "\"after_run_id\":11,\"x\":0,", U, std::nullopt},
      {"title twice", 8, "\"title\":\"second\"", "\"title\":\"second\",\"title\":\"second\"", D, D},
      {"name twice in a tool row", 7, "\"name\":\"Bash\"", "\"name\":\"Bash\",\"name\":\"Bash\"", D, D},
      {"runs null", 8, "\"runs\":[]", "\"runs\":null", Error::UnexpectedToken, Error::UnexpectedToken},
      {"compacts null", 8, "\"compacts\":[]", "\"compacts\":null", Error::UnexpectedToken, Error::UnexpectedToken},
      {"tools null", 7, "\"tools\":[]", "\"tools\":null", Error::UnexpectedToken, Error::UnexpectedToken},
      {"title null", 8, "\"title\":\"second\"", "\"title\":null", Error::UnexpectedToken, Error::UnexpectedToken},
      {"a flag as a number", 8, "\"archived\":true", "\"archived\":1", Error::UnexpectedToken, Error::UnexpectedToken},
      {"a permission request id as a number", 7, "\"request_id\":\"agent-req-0\"", "\"request_id\":7",
       Error::UnexpectedToken, Error::UnexpectedToken},
      {"no active_operation", 8, "\"active_operation\":null,", "", Error::MissingField, Error::MissingField},
      {"no runs", 8, "\"runs\":[],", "", Error::MissingField, Error::MissingField},
      {"no outcome in a run", 7, "\"outcome\":null,", "", Error::MissingField, Error::MissingField},
      {"no cause in a compact", 7, "\"cause\":null,\"before_context_tokens\"", "\"before_context_tokens\"",
       Error::MissingField, Error::MissingField},
      {"no callback_outcome", 7, ",\"callback_outcome\":null}", "}", Error::MissingField, Error::MissingField},
      {"no size_bytes", 7, "\"size_bytes\":1234,", "", Error::MissingField, Error::MissingField},
      {"no cache_read_input_tokens", 7, "\"cache_read_input_tokens\":7,", "", Error::MissingField,
       Error::MissingField},
      {"a range without end", 7, ",\"end\":{\"line\":14,\"column\":7}", "", Error::MissingField, Error::MissingField},
      {"workspace_id 17.5", 8, "\"workspace_id\":5", "\"workspace_id\":17.5", Error::InvalidNumber,
       Error::InvalidNumber},
      {"workspace_id -1", 8, "\"workspace_id\":5", "\"workspace_id\":-1", Error::Overflow, Error::Overflow},
      {"workspace_id 2^64", 8, "\"workspace_id\":5", "\"workspace_id\":18446744073709551616", Error::Overflow,
       Error::Overflow},
      {"workspace_id 1e20", 8, "\"workspace_id\":5", "\"workspace_id\":1e20", Error::Overflow, Error::Overflow},
      {"workspace_id 1e400", 8, "\"workspace_id\":5", "\"workspace_id\":1e400", Error::Overflow, Error::Overflow},
      {"workspace_id \"12a\"", 8, "\"workspace_id\":5", "\"workspace_id\":\"12a\"", Error::InvalidCharacter,
       Error::InvalidCharacter},
      {"workspace_id \"\"", 8, "\"workspace_id\":5", "\"workspace_id\":\"\"", Error::InvalidCharacter,
       Error::InvalidCharacter},
      {"workspace_id \"1.5\"", 8, "\"workspace_id\":5", "\"workspace_id\":\"1.5\"", Error::InvalidNumber,
       Error::InvalidNumber},
      {"item_count 2^32", 7, "\"item_count\":31,", "\"item_count\":4294967296,", Error::Overflow, Error::Overflow},
      {"line 2^32", 7, "\"line\":12,", "\"line\":4294967296,", Error::Overflow, Error::Overflow},
      {"line 12.5", 7, "\"line\":12,", "\"line\":12.5,", Error::InvalidNumber, Error::InvalidNumber},
      {"a byte value 256", 7, "\"title\":[255]", "\"title\":[256]", Error::Overflow, Error::Overflow},
      {"a byte value as text", 7, "\"title\":[255]", "\"title\":[\"x\"]", Error::InvalidCharacter,
       Error::InvalidCharacter},
      {"a second value after the record", 8, "\"io_failed\"}", "\"io_failed\"} {}", Error::SyntaxError,
       Error::SyntaxError},
      {"not JSON", 8, "{\"id\":8", "{id:8", Error::SyntaxError, Error::SyntaxError},
      {"a number as a key", 8, "{\"id\":8", "{7:1,\"id\":8", Error::SyntaxError, Error::SyntaxError},
      {"null as a key", 8, "{\"id\":8", "{null:1,\"id\":8", Error::SyntaxError, Error::SyntaxError},
      {"an object as a key in a run", 7, "\"id\":12,", "{}:1,\"id\":12,", Error::SyntaxError, Error::SyntaxError},
      {"a trailing comma", 8, "\"io_failed\"}", "\"io_failed\",}", Error::SyntaxError, Error::SyntaxError},
      {"a cut record", 8, "\"checkpoint_attempt\":\"io_failed\"}", "\"checkpoint_attempt\":\"io_f",
       Error::UnexpectedEndOfInput, Error::UnexpectedEndOfInput},
      {"a syntax fault after a type fault", 8, "\"io_failed\"}", "\"io_failed\"}x", Error::SyntaxError,
       Error::SyntaxError},
      {"binding_epoch beside anchor", 7, "\"anchor\":{\"terminal\":{\"kind\":\"compact\",\"id\":1},\"binding_epoch\":4}",
       "\"binding_epoch\":4,\"anchor\":{\"terminal\":{\"kind\":\"compact\",\"id\":1}}", U, Error::MissingField},
      {"a duplicate inside a skipped value", 8, "{\"id\":8", "{\"color\":{\"a\":1,\"a\":2},\"id\":8", D, D},
      // A value of another kind is UnexpectedToken only when it is JSON: a misspelt literal or a
      // malformed number in its place is not, and a record cut inside one ends early.
      {"a misspelt literal where a text belongs", 8, "\"title\":\"second\"", "\"title\":nul,\"x\":1",
       Error::SyntaxError, Error::SyntaxError},
      {"a misspelt literal where a number belongs", 8, "\"workspace_id\":5", "\"workspace_id\":fals",
       Error::SyntaxError, Error::SyntaxError},
      {"a malformed number where a text belongs", 8, "\"title\":\"second\"", "\"title\":01",
       Error::SyntaxError, Error::SyntaxError},
      {"a malformed number where an array belongs", 8, "\"runs\":[]", "\"runs\":-", Error::SyntaxError,
       Error::SyntaxError},
      {"a literal where an object belongs", 8, "\"binding\":{", "\"binding\":tru{", Error::SyntaxError,
       Error::SyntaxError},
      {"a record cut inside a literal where a text belongs", 8, "\"checkpoint_attempt\":\"io_failed\"}",
       "\"checkpoint_attempt\":nu", Error::UnexpectedEndOfInput, Error::UnexpectedEndOfInput},
      {"a literal where a text belongs", 8, "\"title\":\"second\"", "\"title\":true", Error::UnexpectedToken,
       Error::UnexpectedToken},
      {"a string where a flag belongs", 8, "\"archived\":true", "\"archived\":\"true\"", Error::UnexpectedToken,
       Error::UnexpectedToken},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable that outlives both reads, since the record's unescaped texts point into
    // it when it is written again below.
    const std::string payload = edit(c.base == 7 ? task7 : task8, c.from, c.to);
    for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
      SCOPED_TRACE(mode == ReadMode::Strict ? "strict" : "lenient");
      const std::optional<Error>& want = mode == ReadMode::Strict ? c.strict : c.lenient;
      // A new arena for each read, so that nothing built by a failed or earlier reading can reach
      // the next one.
      HistoryArena arena(alloc.allocator());
      auto read = readTaskRecord(arena, payload, mode);
      if (want) {
        EXPECT_THAT(read, ErrorIs(*want));
      } else {
        ASSERT_TRUE(read.has_value()) << errorName(read.error());
        // Skipping the unknown key reads the record as if the key were absent.
        EXPECT_EQ(writtenTaskRecord(*read), c.base == 7 ? task7 : task8);
      }
    }
  }
}

// Covers two freedoms that hold even in strict mode: keys that may be missing, and numbers in
// other spellings than the writer's.
TEST_F(HistoryRecordsTest, MissingKeysTakeTheirDefaultsAndNumbersReadInEveryForm) {
  // get picks the field to look at. The lambdas capture nothing, which is what lets them turn into
  // plain function pointers.
  struct Case { std::string_view name; std::string_view from, to; std::uint64_t (*get)(const TaskImage&); std::uint64_t want; };
  // A number counts by its value and not by its spelling: 1.7e1 and 17.0 are whole and read as 17,
  // and -0 is accepted as 0 although -1 is not. Digits in quotes are read as well, up to 2^64 - 1.
  // A missing approval_revision gives 1 and not 0, the same default as in TaskImage.
  const Case cases[] = {
      {"no approval_revision", "\"approval_revision\":5,", "", [](const TaskImage& t) { return t.approvalRevision; }, 1},
      {"workspace_id \"17\"", "\"workspace_id\":5", "\"workspace_id\":\"17\"", [](const TaskImage& t) { return t.workspaceId; }, 17},
      {"workspace_id 17.0", "\"workspace_id\":5", "\"workspace_id\":17.0", [](const TaskImage& t) { return t.workspaceId; }, 17},
      {"workspace_id 1.7e1", "\"workspace_id\":5", "\"workspace_id\":1.7e1", [](const TaskImage& t) { return t.workspaceId; }, 17},
      {"workspace_id -0", "\"workspace_id\":5", "\"workspace_id\":-0", [](const TaskImage& t) { return t.workspaceId; }, 0},
      {"id as the 20-digit string", "\"id\":8", "\"id\":\"18446744073709551615\"", [](const TaskImage& t) { return t.id; }, 18446744073709551615ULL},
      {"no permission_review_delegated", "\"permission_review_delegated\":false,", "", [](const TaskImage& t) -> std::uint64_t { return t.permissionReviewDelegated; }, 0},
      {"no completion_seen_run_id", "\"completion_seen_run_id\":null,", "", [](const TaskImage& t) -> std::uint64_t { return t.completionSeenRunId.present; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryArena arena(alloc.allocator());
    // The edited text is a temporary that is gone after this statement, and unescaped texts would
    // still point into it. The getters therefore return numbers and flags, which are held in the
    // record itself.
    auto read = readTaskRecord(arena, edit(task8, c.from, c.to), ReadMode::Strict);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    EXPECT_EQ(c.get(*read), c.want);
  }
  HistoryArena arena(alloc.allocator());
  // Each member is removed together with the comma before it, because checkpoint_attempt is the
  // last one and has no comma after it. A comma left over would be a SyntaxError and hide what is
  // tested.
  std::string noAnchor = edit(edit(task8, ",\"checkpoint_anchor\":\"blob_missing\"", ""), ",\"checkpoint_attempt\":\"io_failed\"", "");
  auto read = readTaskRecord(arena, edit(noAnchor, ",\"checkpoint\":null", ""), ReadMode::Strict);
  ASSERT_TRUE(read.has_value()) << errorName(read.error());
  // The two words default to "none" as real texts, not to absent values, so code that compares
  // them needs no case for a missing key.
  EXPECT_EQ(read->checkpointAnchor.view(), "none");
  EXPECT_EQ(read->checkpointAttempt.view(), "none");
  EXPECT_EQ(read->hasCheckpoint, 0);

  // Nested defaults: a UI entry with only its required keys, a tool row without file_refs, a
  // run without the default-null keys, an input without attachments.
  std::string nested = task7;
  // Each edit hits the first match, which decides where the checks below look: the second history
  // entry, the second tool row of the first run, and the second run for the null times and file
  // changes.
  nested = edit(nested, ",\"agent_request_id\":\"agent-req-1\",\"permission\":null,\"answered_by\":\"user\",\"review_reason\":null", "");
  nested = edit(nested, ",\"file_refs\":null", "");
  nested = edit(nested, "\"elapsed_ms\":null,\"submitted_at_unix_ms\":null,", "");
  nested = edit(nested, "\"file_change_observation\":null,\"file_changes\":null,", "");
  nested = edit(nested, "\"attachments\":null,", "");
  nested = edit(nested, ",\"commentary_orders\":[1]", "");
  HistoryArena arena2(alloc.allocator());
  auto got = readTaskRecord(arena2, nested, ReadMode::Strict);
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  const UiHistoryRecord& e = got->uiHistory[1];
  // A missing agent_request_id becomes an empty text that is present, unlike answered_by, which
  // becomes absent. The writer would give a pair of quotes for the first and null for the second.
  EXPECT_TRUE(e.agentRequestId.present());
  EXPECT_EQ(e.agentRequestId.size, 0u);
  EXPECT_EQ(e.hasPermission, 0);
  EXPECT_FALSE(e.answeredBy.present());
  EXPECT_EQ(got->runs[0].tools[1].hasFileRefs, 0);
  EXPECT_EQ(got->runs[1].elapsedMs.present, 0);
  EXPECT_EQ(got->runs[1].hasFileChanges, 0);
  EXPECT_EQ(got->runs[0].input.hasAttachments, 0);
  // A run written before the commentary's places were kept has none; so has one that says null.
  EXPECT_EQ(got->runs[0].hasCommentaryOrders, 0);
  // Losing the places must not lose the commentary: the run still has its one piece.
  EXPECT_EQ(got->runs[0].commentaryEnds.count, 1u);
  HistoryArena arena4(alloc.allocator());
  auto nulled = readTaskRecord(arena4, edit(task7, "\"commentary_orders\":[1]", "\"commentary_orders\":null"), ReadMode::Strict);
  ASSERT_TRUE(nulled.has_value());
  EXPECT_EQ(nulled->runs[0].hasCommentaryOrders, 0);
  HistoryArena arena5(alloc.allocator());
  auto kept = readTaskRecord(arena5, task7, ReadMode::Strict);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->runs[0].hasCommentaryOrders, 1);
  ASSERT_EQ(kept->runs[0].commentaryOrders.count, 1u);
  EXPECT_EQ(kept->runs[0].commentaryOrders[0], 1u);
  // "file_refs":[] is an empty list, not an absent one.
  HistoryArena arena3(alloc.allocator());
  auto empty = readTaskRecord(arena3, edit(task7, "\"file_refs\":null", "\"file_refs\":[]"), ReadMode::Strict);
  ASSERT_TRUE(empty.has_value());
  // The flag and not the count tells the two apart, since the count is 0 in both. The writer needs
  // the difference to give [] or null back as it was.
  EXPECT_EQ(empty->runs[0].tools[1].hasFileRefs, 1);
  EXPECT_EQ(empty->runs[0].tools[1].fileRefs.count, 0u);
}

// Every counter of the task record and of its nested objects is read at its full 64 bits: the
// largest value, written where task 7 has a small one, reads back into its own field.
TEST_F(HistoryRecordsTest, EveryCounterOfTheTaskRecordReadsAtItsFullWidth) {
  using Get = std::uint64_t (*)(const TaskImage&);
  struct Case { std::string_view from, to; Get get; };
  // Fragments take in a neighbour where a key occurs more than once: execution_generation followed
  // by protocol is the one of the binding, not of a run. The value, 2^64 - 1, is beyond what a
  // double holds exactly and too large for a signed 64-bit integer, so a detour through either
  // would show. next_run_generation has no case because the sample already stores this value
  // there.
  const Case cases[] = {
      {"\"recent_order\":10,", "\"recent_order\":18446744073709551615,",
       [](const TaskImage& t) { return t.recentOrder; }},
      {"\"workspace_id\":3,", "\"workspace_id\":18446744073709551615,",
       [](const TaskImage& t) { return t.workspaceId; }},
      {"\"workspace_epoch\":2,", "\"workspace_epoch\":18446744073709551615,",
       [](const TaskImage& t) { return t.workspaceEpoch; }},
      {"\"approval_revision\":3,", "\"approval_revision\":18446744073709551615,",
       [](const TaskImage& t) { return t.approvalRevision; }},
      {"\"completion_seen_run_id\":11", "\"completion_seen_run_id\":18446744073709551615",
       [](const TaskImage& t) { return t.completionSeenRunId.value; }},
      {"\"binding\":{\"epoch\":4,", "\"binding\":{\"epoch\":18446744073709551615,",
       [](const TaskImage& t) { return t.binding.epoch; }},
      {"\"execution_generation\":2,\"protocol\"", "\"execution_generation\":18446744073709551615,\"protocol\"",
       [](const TaskImage& t) { return t.binding.executionGeneration; }},
      {"\"active_operation\":{\"kind\":\"run\",\"id\":13}",
       "\"active_operation\":{\"kind\":\"run\",\"id\":18446744073709551615}",
       [](const TaskImage& t) { return t.activeOperation.id; }},
      {"\"blob\":{\"generation\":2,", "\"blob\":{\"generation\":18446744073709551615,",
       [](const TaskImage& t) { return t.checkpoint.blobGeneration; }},
      {"\"byte_size\":4096", "\"byte_size\":18446744073709551615",
       [](const TaskImage& t) { return t.checkpoint.blobByteSize; }},
      {"\"last_run_id\":11", "\"last_run_id\":18446744073709551615",
       [](const TaskImage& t) { return t.checkpoint.lastRunId; }},
      {"\"last_compact_id\":1", "\"last_compact_id\":18446744073709551615",
       [](const TaskImage& t) { return t.checkpoint.lastCompactId; }},
      {"\"terminal\":{\"kind\":\"compact\",\"id\":1}",
       "\"terminal\":{\"kind\":\"compact\",\"id\":18446744073709551615}",
       [](const TaskImage& t) { return t.checkpoint.terminalId; }},
      {"\"binding_epoch\":4}", "\"binding_epoch\":18446744073709551615}",
       [](const TaskImage& t) { return t.checkpoint.bindingEpoch; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    HistoryArena arena(alloc.allocator());
    auto read = readTaskRecord(arena, edit(task7, c.from, c.to), ReadMode::Strict);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    EXPECT_EQ(c.get(*read), 18446744073709551615ULL);
  }
}

// A string's end is the first quote after an even run of backslashes; escapes decode to their
// bytes, runs of plain bytes between them kept as they are.
TEST_F(HistoryRecordsTest, TitlesWithBackslashRunsReadBackToTheirBytes) {
  // json is what stands in the record, quotes included, and bytes is what the title must hold
  // after decoding.
  struct Case {
    std::string_view json, bytes;
  };
  // In the first case two backslashes stand before the last quote, so it ends the string. In the
  // second, three stand before the inner quote: two make one backslash and the third escapes the
  // quote. In the Unicode case the pair d83d de00 joins into one four-byte character, while the
  // lone d800 becomes U+FFFD.
  const Case cases[] = {
      {R"("a\\")", "a\\"},
      {R"("\\\"")", "\\\""},
      {R"("x\\\\\"y\\")", "x\\\\\"y\\"},
      {R"("\"\"")", "\"\""},
      {R"("\u00e9 \ud83d\ude00 \ud800")", "\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
      {R"("plain \/ and \b\f\n\r\t")", "plain / and \b\f\n\r\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    HistoryArena arena(alloc.allocator());
    // The payload is a temporary here and the title is looked at after it is gone. That works
    // because every case has an escape, so the title is built in the arena; a title without one
    // would be a view into freed memory and needs a named payload.
    auto read = readTaskRecord(arena, edit(task8, "\"title\":\"second\"", "\"title\":" + std::string(c.json)),
                               ReadMode::Strict);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    EXPECT_EQ(read->title.view(), c.bytes);
  }
}

namespace json = platform::json;

// Every object of the written task 7, by a path of member names and element indexes, with the
// keys that have a default when missing.
struct RecordAt {
  std::string_view name;
  std::vector<std::string> path;  // digits index an array
  std::vector<std::string_view> defaulted;
};

// Follows path from root and returns a pointer into that tree, or null when a member is missing. A
// step that begins with a digit must meet an array with that many elements, which is not checked
// here. An empty path gives the root itself. The pointer is good only while the tree above it is
// left unchanged.
json::Value* walk(json::Value& root, const std::vector<std::string>& path) {
  json::Value* at = &root;
  for (const std::string& step : path) {
    if (!step.empty() && std::isdigit(static_cast<unsigned char>(step[0])))
      at = &(*at->asArray())[std::stoul(step)];
    else
      at = at->find(step);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const std::vector<RecordAt>& recordsOfTask7() {
  // The third part lists keys that may be missing even in strict mode. Being allowed to be null is
  // something else: outcome may be null in a run but is not listed, so leaving it out is an error.
  // A key added to a record with a default belongs in this table, otherwise the test that removes
  // each key expects MissingField for it.
  static const std::vector<RecordAt> records = {
      {"task", {}, {"completion_seen_run_id", "permission_review_delegated", "approval_revision", "checkpoint",
                    "checkpoint_anchor", "checkpoint_attempt"}},
      {"binding", {"binding"}, {}},
      {"active operation", {"active_operation"}, {}},
      {"run", {"runs", "0"}, {"elapsed_ms", "submitted_at_unix_ms", "finished_at_unix_ms", "file_change_observation",
                              "file_changes", "commentary_orders"}},
      {"text input", {"runs", "0", "input"}, {"attachments"}},
      {"skill input", {"runs", "1", "input"}, {"attachments"}},
      {"attachment", {"runs", "2", "input", "attachments", "0"}, {"format"}},
      {"usage", {"runs", "0", "usage"}, {}},
      {"tool row", {"runs", "0", "tools", "0"}, {"file_refs"}},
      {"file reference", {"runs", "0", "tools", "0", "file_refs", "0"}, {"range"}},
      {"range", {"runs", "0", "tools", "0", "file_refs", "0", "range"}, {}},
      {"line and column", {"runs", "0", "tools", "0", "file_refs", "0", "range", "end"}, {}},
      {"file change", {"runs", "0", "file_changes", "0"}, {}},
      {"artifact", {"runs", "0", "file_changes", "0", "artifact"}, {}},
      {"compact", {"compacts", "0"}, {}},
      {"compact usage", {"compacts", "0", "usage"}, {}},
      {"ui entry", {"ui_history", "0"}, {"agent_request_id", "permission", "answered_by", "review_reason"}},
      {"permission", {"ui_history", "0", "permission"}, {"canonical_arguments_digest"}},
      {"checkpoint", {"checkpoint"}, {}},
      {"blob", {"checkpoint", "blob"}, {}},
      {"session", {"checkpoint", "session"}, {}},
      {"anchor", {"checkpoint", "anchor"}, {}},
      {"terminal", {"checkpoint", "anchor", "terminal"}, {}},
  };
  return records;
}

// Removes one key at a time from each object in the table and reads the rest strictly. The table
// decides the expected result, so a key that silently becomes optional fails just as one that
// becomes required.
TEST_F(HistoryRecordsTest, EveryKeyOfEveryRecordIsRequiredOrHasItsDefault) {
  auto parsed = json::parse(task7);
  ASSERT_TRUE(parsed.has_value());
  std::size_t keys = 0;
  for (const RecordAt& record : recordsOfTask7()) {
    SCOPED_TRACE(record.name);
    json::Value* object = walk(*parsed, record.path);
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(object->isObject());
    for (std::size_t i = 0; i < object->size(); ++i) {
      // The key is removed from a copy of the whole tree, found again by its path. object belongs
      // to the original and drives the loop, so erasing there would shift the indexes and leave
      // later rounds with keys missing from earlier ones.
      json::Value copy = *parsed;
      json::Value::Object& members = *walk(copy, record.path)->asObject();
      const std::string key = members[i].key;
      SCOPED_TRACE(key);
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      const bool hasDefault =
          std::find(record.defaulted.begin(), record.defaulted.end(), key) != record.defaulted.end();
      HistoryArena arena(alloc.allocator());
      auto read = readTaskRecord(arena, json::write(copy), ReadMode::Strict);
      if (hasDefault) EXPECT_TRUE(read.has_value()) << errorName(read.error());
      else EXPECT_THAT(read, ErrorIs(Error::MissingField));
      ++keys;
    }
  }
  // One term per entry of the table, in its order, 178 in all. It guards against an object that
  // has fewer keys in the sample than its record has, and a new key fails here until its term is
  // raised.
  EXPECT_EQ(keys, 22u + 4 + 2 + 30 + 9 + 9 + 5 + 4 + 14 + 7 + 2 + 2 + 11 + 4 + 11 + 4 + 13 + 11 + 3 + 3 + 4 + 2 + 2);
}

// A run record and the records inside it that the table above does not reach by key name:
// every key written, in the record's own order.
TEST_F(HistoryRecordsTest, ARunAndItsInputUsageAndAttachmentsAreWrittenInKeyOrder) {
  auto parsed = json::parse(task7);
  ASSERT_TRUE(parsed.has_value());
  // Returns the keys in the order of the text, which the parsed object keeps. A path that leads
  // nowhere gives an empty list, so the comparison fails with a readable difference and does not
  // touch a null pointer.
  const auto keysAt = [&](const std::vector<std::string>& path) {
    std::vector<std::string> keys;
    json::Value* object = walk(*parsed, path);
    if (object == nullptr || !object->isObject()) return keys;
    for (const auto& member : *object->asObject()) keys.push_back(member.key);
    return keys;
  };
  const std::vector<std::string> run = {
      "id", "coverage", "generation", "execution_generation", "execution_protocol", "execution_model",
      "permission_profile", "permission_interaction", "input", "assistant", "assistant_redacted", "commentary_ends",
      "assistant_output_kind", "assistant_output_start", "elapsed_ms", "submitted_at_unix_ms", "finished_at_unix_ms",
      "phase", "outcome", "cause", "usage", "tools", "file_change_observation", "file_changes", "diagnostic",
      "diagnostic_truncated", "diagnostic_redacted", "event_projection_failure", "next_activity_order",
      "commentary_orders"};
  const std::vector<std::string> input = {"kind",         "text",            "skill_id",    "catalog_revision",
                                          "invocation_name", "display_name", "argument_values", "attachments",
                                          "redacted"};
  const std::vector<std::string> attachment = {"kind", "format", "display_name", "size_bytes", "redacted"};
  const std::vector<std::string> usage = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                          "cache_creation_input_tokens"};
  // The three runs differ in their input and in which values are null, yet they must have the same
  // keys: absent values are written as null and not left out.
  for (const char* at : {"0", "1", "2"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(keysAt({"runs", at}), run);
    EXPECT_EQ(keysAt({"runs", at, "input"}), input);
    EXPECT_EQ(keysAt({"runs", at, "usage"}), usage);
  }
  EXPECT_EQ(keysAt({"runs", "2", "input", "attachments", "0"}), attachment);
  EXPECT_EQ(keysAt({"compacts", "0", "usage"}), usage);

  // A run's tool rows, their file references with a range, and its file changes with an artifact.
  const std::vector<std::string> tool = {"id",         "order",           "name",          "input",
                                         "progress",   "content",         "state",         "is_error",
                                         "elapsed_ms", "input_truncated", "progress_truncated",
                                         "content_truncated", "redacted", "file_refs"};
  const std::vector<std::string> fileRef = {"id", "title", "display_path", "kind", "locator_kind", "locator", "range"};
  const std::vector<std::string> change = {"id",           "order",        "kind",          "status",
                                           "display_path", "from_display_path", "before_bytes", "after_bytes",
                                           "artifact",     "diff_complete", "redacted"};
  const std::vector<std::string> artifact = {"run_generation", "change_order", "digest", "byte_size"};
  EXPECT_EQ(keysAt({"runs", "0", "tools", "0"}), tool);
  EXPECT_EQ(keysAt({"runs", "0", "tools", "0", "file_refs", "0"}), fileRef);
  EXPECT_EQ(keysAt({"runs", "0", "tools", "0", "file_refs", "0", "range"}), (std::vector<std::string>{"start", "end"}));
  EXPECT_EQ(keysAt({"runs", "0", "tools", "0", "file_refs", "0", "range", "end"}),
            (std::vector<std::string>{"line", "column"}));
  EXPECT_EQ(keysAt({"runs", "0", "file_changes", "0"}), change);
  EXPECT_EQ(keysAt({"runs", "0", "file_changes", "0", "artifact"}), artifact);
}

// "commentary_ends" is always an array: null is refused in both readings, and an empty array
// reads as no commentary.
TEST_F(HistoryRecordsTest, CommentaryEndsAreAnArrayNeverNull) {
  auto parsed = json::parse(task7);
  ASSERT_TRUE(parsed.has_value());
  for (const char* value : {"null", "[]"}) {
    SCOPED_TRACE(value);
    json::Value copy = *parsed;
    // The value is replaced in the tree rather than by a text edit, so the test does not depend on
    // which ends the sample holds.
    walk(copy, {"runs", "0"})->set("commentary_ends", json::parse(value).value());
    const std::string payload = json::write(copy);
    for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient}) {
      HistoryArena arena(alloc.allocator());
      auto read = readTaskRecord(arena, payload, mode);
      if (std::string_view(value) == "null") {
        // Unlike commentary_orders, where null stands for a run without kept places, this list has
        // no flag to record an absent value.
        EXPECT_THAT(read, ErrorIs(Error::UnexpectedToken));
      } else {
        ASSERT_TRUE(read.has_value()) << errorName(read.error());
        EXPECT_EQ(read->runs[0].commentaryEnds.count, 0u);
      }
    }
  }
}

TEST_F(HistoryRecordsTest, AnUnknownKeyInAnyRecordIsRefusedStrictlyAndSkippedLeniently) {
  auto parsed = json::parse(task7);
  ASSERT_TRUE(parsed.has_value());
  for (const RecordAt& record : recordsOfTask7()) {
    SCOPED_TRACE(record.name);
    json::Value copy = *parsed;
    // The value holds an object in an array in an object, so the lenient reader must skip it by
    // structure; stopping at the first closing brace would lose its place in the record around it.
    walk(copy, record.path)->set("zz_unknown", json::parse("{\"deep\":[1,{\"x\":null}]}").value());
    const std::string payload = json::write(copy);
    HistoryArena arena(alloc.allocator());
    // Both readings use one arena, so the strict one, which fails partway, must leave it fit for
    // the next.
    EXPECT_THAT(readTaskRecord(arena, payload, ReadMode::Strict), ErrorIs(Error::UnknownField));
    auto lenient = readTaskRecord(arena, payload, ReadMode::Lenient);
    ASSERT_TRUE(lenient.has_value()) << errorName(lenient.error());
    // The payload has been through the JSON library, so this equality also needs that library to
    // keep integers beyond 2^53 exact and members in order.
    EXPECT_EQ(writtenTaskRecord(*lenient), task7);
  }
}

TEST_F(HistoryRecordsTest, KeysInAnyOrderAndWhitespaceReadTheSame) {
  // Reverse the order of the top-level keys of task 8 and pad every separator with whitespace.
  std::string body = task8.substr(1, task8.size() - 2);
  std::vector<std::string> members;
  int depth = 0;
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      // Skips the byte after a backslash, so that an escaped quote does not end the string.
      // Brackets and commas inside strings must not count, which is why this state is handled
      // before the depth.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == ',' && depth == 0) {
      members.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last member has no comma after it and is still missing when the loop ends.
  members.push_back(body.substr(start));
  ASSERT_EQ(members.size(), 22u);
  std::string shuffled = " {\n";
  // i is unsigned, so it is tested before it is lowered: the body sees 21 down to 0, and i > 0
  // then means that another member follows and needs its comma. Together with the ends, the
  // padding uses the four whitespace bytes JSON knows: space, tab, line feed and carriage return.
  for (std::size_t i = members.size(); i-- > 0;) {
    shuffled += "\t" + members[i];
    if (i > 0) shuffled += " ,\r\n";
  }
  shuffled += "\n} \n";
  HistoryArena arena(alloc.allocator());
  auto read = readTaskRecord(arena, shuffled, ReadMode::Strict);
  ASSERT_TRUE(read.has_value()) << errorName(read.error());
  EXPECT_EQ(writtenTaskRecord(*read), task8);
}

TEST_F(HistoryRecordsTest, TextsWithoutEscapesViewThePayloadAndTheOthersAreBuiltInTheArena) {
  // A copy of its own, because the test overwrites it later while task7 is still needed for
  // comparison.
  std::string payload = task7;
  HistoryArena arena(alloc.allocator());
  auto read = readTaskRecord(arena, payload, ReadMode::Strict);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(writtenTaskRecord(*read), task7);
  const auto inPayload = [&](ByteText t) {
    return t.data >= payload.data() && t.data < payload.data() + payload.size();
  };
  EXPECT_TRUE(inPayload(read->runs[0].tools[0].name));
  EXPECT_TRUE(inPayload(read->workspaceRoot));
  // A byte array and a string with escapes are built: they outlive the payload's bytes.
  const ByteText& escaped = read->runs[0].input.text;
  ASSERT_EQ(escaped.view(), "fix the \"quoted\" bug\n\ttabbed \x01 control");
  EXPECT_FALSE(inPayload(escaped));
  EXPECT_FALSE(inPayload(read->title));
  // Overwriting in place keeps the buffer and its address, so views remain valid pointers and show
  // the new bytes. The tool name is still four bytes long but now reads xxxx, which proves that it
  // is a view; the title and the escaped text keep their bytes. The comparison with task7 had to
  // come before this.
  std::fill(payload.begin(), payload.end(), 'x');
  EXPECT_EQ(read->title.view(), "\xFF");
  EXPECT_EQ(escaped.view(), "fix the \"quoted\" bug\n\ttabbed \x01 control");
  EXPECT_EQ(read->runs[0].tools[0].name.view(), "xxxx");
}

TEST_F(HistoryRecordsTest, AReaderOutOfMemoryFailsWithOutOfMemory) {
  // Refuses the first, second and third request in turn, so that the failure falls at different
  // stages of the read. The counts are reset first, so that n is counted from this read and not
  // from the requests of SetUp.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    alloc.resetCounts();
    alloc.refuseRequest(n);
    HistoryArena arena(alloc.allocator());
    auto read = readTaskRecord(arena, task7, ReadMode::Strict);
    // A read that succeeds made fewer than n requests, so a larger n would not reach it either.
    if (read.has_value()) break;
    EXPECT_THAT(read, ErrorIs(Error::OutOfMemory));
  }
  alloc.refuseRequest(0);
}

TEST(HistoryJsonReader, ARecordMustBeAnObject) {
  for (std::string_view payload : {"null", "[]", "\"x\"", "7", "true"}) {
    HistoryArena arena(systemStateAllocator());
    // These are valid JSON but of another kind, hence UnexpectedToken and not SyntaxError, and the
    // lenient mode makes no exception for them.
    EXPECT_THAT(readTaskRecord(arena, payload, ReadMode::Lenient), ErrorIs(Error::UnexpectedToken)) << payload;
  }
  HistoryArena arena(systemStateAllocator());
  EXPECT_THAT(readTaskRecord(arena, "", ReadMode::Strict), ErrorIs(Error::UnexpectedEndOfInput));
  // The text ends inside the value of an unknown key. Strict mode also reports the early end and
  // not the unknown key, because the value is read to its end first.
  for (ReadMode mode : {ReadMode::Strict, ReadMode::Lenient})
    EXPECT_THAT(readTaskRecord(arena, "{\"color\":[1,{\"a\":", mode), ErrorIs(Error::UnexpectedEndOfInput));
  // The three bytes are a UTF-8 byte order mark. It is not JSON whitespace and is not skipped, so
  // the record must begin without it.
  EXPECT_THAT(readTaskRecord(arena, "\xEF\xBB\xBF{}", ReadMode::Strict), ErrorIs(Error::SyntaxError));
}

}  // namespace
}  // namespace app
