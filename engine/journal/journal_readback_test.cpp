/*
 * Writes small journal texts to a temporary directory, reads them back through
 * readToolObservationJournal and compares the error or the counts that come out. The line builder
 * makes well-formed records, so a test spoils one property at a time. Most cases go through one
 * helper that reads without line rules; the link and size checks open the file themselves because
 * they depend on the file, not its text.
 */
#include "engine/journal/journal_readback.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/journal/journal_file.h"
#include "engine/support/file_io.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;

constexpr std::string_view kSession = "0123456789abcdef01234567";
constexpr std::string_view kRun = "00000190000000000000abcd";

// Takes the event as raw JSON, so a case can pass a malformed body. Elapsed time is ten times the
// sequence (sequence 2 gives 20), so it rises with the sequence and is not itself a fault.
std::string line(std::uint64_t seq, std::string_view event, std::string_view session = kSession) {
  return "{\"schema_version\":\"quarniks-tool-observation-journal-v2\",\"sequence\":" + std::to_string(seq) +
         ",\"monotonic_elapsed_ns\":" + std::to_string(seq * 10) + ",\"session_id\":\"" + std::string(session) +
         "\",\"run_id\":\"" + std::string(kRun) + "\",\"event\":" + std::string(event) + "}\n";
}
const std::string kStarted = "{\"run_started\":{\"started_wall_ns\":5}}";
// The negative finish time, earlier than the start's 5, is deliberate: the accepted forms below
// include this line, so wall times may be negative and run backwards.
const std::string kFinished = "{\"run_finished\":{\"stop_reason\":\"end_turn\",\"finished_wall_ns\":-7}}";

// The envelope tables use placeholder bodies: read with no line rules.
std::unique_ptr<JournalLineRules> noLineRules() { return nullptr; }

std::expected<JournalReadback, Error> readText(const TempDir& dir, const std::string& text) {
  const std::string path = dir.write("tool-observations.jsonl", text);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return readToolObservationJournal(fd.get(), kSession, ReadbackOptions{&noLineRules});
}

TEST(JournalReadback, DamagedFilesAreRefusedWithTheirError) {
  const std::string whole = line(0, kStarted) + line(1, kFinished);
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  // Sequences start at 0, so "finish without run" has the right number and fails only for want of
  // an open Run. In "sequence gap", 2 arrives where 1 is due.
  const Case cases[] = {
      {"no final line feed", whole.substr(0, whole.size() - 1), Error::PartialRecord},
      {"foreign session", line(0, kStarted, "ffffffffffffffffffffffff"), Error::InvalidRecord},
      {"sequence gap", line(0, kStarted) + line(2, kFinished), Error::InvalidRecord},
      {"unknown key", line(0, "{\"run_started\":{\"started_wall_ns\":5,\"x\":1}}"), Error::InvalidRecord},
      {"duplicate key", line(0, "{\"run_started\":{\"started_wall_ns\":5,\"started_wall_ns\":5}}"),
       Error::InvalidRecord},
      {"space only line", line(0, kStarted) + " \n", Error::InvalidRecord},
      {"finish without run", line(0, kFinished), Error::InvalidRecord},
      {"two event kinds", line(0, "{\"run_started\":{\"started_wall_ns\":5},\"run_finished\":{}}"),
       Error::InvalidRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_THAT(readText(dir, c.text), ErrorIs(c.want));
  }
}

TEST(JournalReadback, AcceptedFormsCountRecordsAndReportAnOpenRun) {
  TempDir dir;
  auto r = readText(dir, "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records, 0u);
  r = readText(dir, "\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->records, 0u);
  // The blank line between the records takes no sequence number: 0 is followed directly by 1, and
  // two records are counted.
  const std::string open = line(0, "{\"run_started\":{\"started_wall_ns\":\"5\",\"prompt\":null}}") + "\n" +
                           line(1, "{\"tool_observation\":{}}");
  r = readText(dir, open);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(r->records, 2u);
  EXPECT_FALSE(r->noRunOpen);
  std::string crlf = line(2, kFinished);
  // Puts the carriage return before the final line feed, so the line ends in "\r\n"; byteSize
  // below still counts it and the blank line.
  crlf.insert(crlf.size() - 1, "\r");
  r = readText(dir, open + crlf);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->noRunOpen);
  EXPECT_EQ(r->byteSize, open.size() + crlf.size());
}

TEST(JournalReadback, SecondHardLinkAndOversizeAreRefused) {
  TempDir dir;
  const std::string path = dir.write("tool-observations.jsonl", line(0, kStarted));
  ASSERT_EQ(::link(path.c_str(), dir.file("second").c_str()), 0);
  {
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_THAT(readToolObservationJournal(fd.get(), kSession), ErrorIs(Error::NotRegularFile));
  }
  TempDir big;
  const std::string bigPath = big.write("tool-observations.jsonl", "");
  // Extends the empty file to one byte over the cap without writing data. It has no final line
  // feed either, so the expected error shows that size is judged first.
  ASSERT_EQ(::truncate(bigPath.c_str(), static_cast<off_t>(kJournalSizeCap + 1)), 0);
  support::UniqueFd fd(::open(bigPath.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_THAT(readToolObservationJournal(fd.get(), kSession), ErrorIs(Error::ArtifactTooLarge));
}

}  // namespace
}  // namespace engine::journal
