/*
 * Exercises the tool observation journal against real files in temporary directories, covering its
 * lock file, line envelope, sequences, record checks, size cap and recovery after an unclean end.
 * A typical test opens a journal, appends through the Run callbacks or through appendJournalRecord
 * under lockJournal, closes it, and then reads the raw files back instead of trusting the object's
 * own state. Dropping a journal without closing it is how tests stand in for a Run that ended
 * badly, and the next open on the same directory shows what was kept. Two tests use forked
 * children, and one runs a disabled companion test in a separate process so that its log output
 * can be checked.
 */
#include "engine/journal/journal_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/journal/attempt_ids.h"
#include "engine/journal/run_callbacks.h"
#include "engine/support/log_capture_test.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::journal {
namespace {

using namespace ::testing_support;

constexpr std::string_view kSession = "0123456789abcdef01234567";

// These tests exercise the file, lock and envelope with placeholder bodies, so they open
// with no line rules rather than the full journal rules that are the default.
std::unique_ptr<JournalLineRules> noLineRules() { return nullptr; }

// The returned options are a copy, so a test can set further fields on it, as the torn write test
// does with writeForTesting.
JournalOpenOptions envelopeOnly() {
  JournalOpenOptions options;
  options.makeRules = &noLineRules;
  return options;
}

// A path that cannot be opened gives an empty string, the same as an empty file; use exists()
// where the difference matters.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Line feeds are dropped, and a last piece without one still counts as a line: "a\nb" and "a\nb\n"
// both give two entries. A count from here therefore does not prove that the last line is whole.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link counts as existing even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

platform::json::Value parseLine(const std::string& line) {
  auto v = platform::json::parse(line);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. After
  // a failure the caller gets a default Value, so a lookup on it may find nothing.
  EXPECT_TRUE(v.has_value()) << line;
  return v ? std::move(*v) : platform::json::Value();
}

// Two clean Runs share one file: the first writes sequences 0 and 1, the second continues with 2
// and 3 under a new run id.
TEST(JournalFile, EmptyDirectoryGetsRunStartedAtSequenceZeroAndLockWhileOpen) {
  TempDir dir;
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
  const std::string lock = dir.file("tool-observations.lock");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  auto lines = linesOf(readAll(dir.file("tool-observations.jsonl")));
  ASSERT_EQ(lines.size(), 1u);
  const std::string runId = (*journal)->runId();
  // The elapsed time differs on each run, so the text before it and the text after it are compared
  // separately and the number itself is left out.
  const std::string prefix = "{\"schema_version\":\"quarniks-tool-observation-journal-v2\",\"sequence\":0,"
                             "\"monotonic_elapsed_ns\":";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  const std::string middle = ",\"session_id\":\"" + std::string(kSession) + "\",\"run_id\":\"" + runId +
                             "\",\"event\":{\"run_started\":{\"started_wall_ns\":";
  const auto at = lines[0].find(middle);
  ASSERT_NE(at, std::string::npos) << lines[0];
  // The three braces close the run_started body, the event and the envelope, in that order.
  EXPECT_TRUE(lines[0].ends_with("}}}"));
  auto v = parseLine(lines[0]);
  const auto* wall = v.find("event")->find("run_started")->find("started_wall_ns");
  ASSERT_NE(wall, nullptr);
  // 1.6e18 nanoseconds after the Unix epoch falls in 2020, so a value written in seconds or
  // milliseconds by mistake would fail here.
  EXPECT_GT(wall->asNumber()->asDouble(), 1.6e18);

  ASSERT_THAT(closeToolObservationJournal(**journal, "end_turn"), IsOk());
  EXPECT_FALSE(exists(lock));
  // The first close already wrote run_finished; the line count below shows that this refused one
  // added nothing.
  EXPECT_THAT(closeToolObservationJournal(**journal, "end_turn"), ErrorIs(Error::RunAlreadyFinished));
  lines = linesOf(readAll(dir.file("tool-observations.jsonl")));
  ASSERT_EQ(lines.size(), 2u);
  auto fin = parseLine(lines[1]);
  EXPECT_EQ(*fin.find("sequence")->asUint64(), 1u);
  EXPECT_EQ(*fin.find("event")->find("run_finished")->find("stop_reason")->asString(), "end_turn");

  // The arrow reaches through the expected to the unique_ptr, so this destroys the journal object
  // and leaves the expected holding a null pointer.
  journal->reset();
  auto second = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(second.has_value()) << errorName(second.error());
  // Sequences 0 and 1 belong to the first Run and the open itself wrote run_started as 2, so the
  // next free one is 3.
  EXPECT_EQ((*second)->nextSequence(), 3u);
  ASSERT_THAT(closeToolObservationJournal(**second, "max_turns"), IsOk());
  lines = linesOf(readAll(dir.file("tool-observations.jsonl")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(*parseLine(lines[2]).find("sequence")->asUint64(), 2u);
  EXPECT_NE(*parseLine(lines[2]).find("run_id")->asString(), runId);
}

TEST(JournalFile, ManifestIsWrittenInOrderAndTooManySectionsAreRefused) {
  TempDir dir;
  PromptManifest manifest;
  manifest.digest.fill(0xab);
  manifest.sections.push_back({"quarniks:base", 1, PromptOrigin::Kernel, PromptClass::Locked, {}});
  manifest.sections.push_back({"host:extra", 2, PromptOrigin::Host, PromptClass::Removable, {}});
  auto journal = openToolObservationJournal(dir.path(), kSession, &manifest);
  ASSERT_TRUE(journal.has_value());
  const auto line = linesOf(readAll(dir.file("tool-observations.jsonl")))[0];
  std::string abHex;
  // Each of the 32 digest bytes prints as two hex digits, giving 64 characters. The sections keep
  // a zeroed digest, hence the 64 zeros expected below.
  for (int i = 0; i < 32; ++i) abHex += "ab";
  EXPECT_NE(line.find(",\"prompt\":{\"sha256\":\"" + abHex +
                      "\",\"sections\":[{\"id\":\"quarniks:base\",\"order\":1,\"origin\":\"kernel\",\"class\":"
                      "\"locked\",\"sha256\":\"" +
                      std::string(64, '0') + "\"},{\"id\":\"host:extra\""),
            std::string::npos)
      << line;
  ASSERT_THAT(closeToolObservationJournal(**journal, "end_turn"), IsOk());
  journal->reset();

  // Keeps the two existing sections and adds 127 copies of the first, for 129 in all.
  manifest.sections.resize(129, manifest.sections[0]);
  EXPECT_THAT(openToolObservationJournal(dir.path(), kSession, &manifest), ErrorIs(Error::PromptRecordTooLarge));
  // A refused open must not leave a lock file behind.
  EXPECT_FALSE(exists(dir.file("tool-observations.lock")));
}

TEST(JournalFile, EightThreadsGiveDenseSequencesAndWholeLines) {
  TempDir dir;
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(journal.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(journalToolObservation(**journal, "{\"n\":" + std::to_string(t * 1000 + i) + "}"));
    });
  for (auto& th : threads) th.join();
  ASSERT_THAT(closeToolObservationJournal(**journal, "end_turn"), IsOk());
  const auto lines = linesOf(readAll(dir.file("tool-observations.jsonl")));
  // 8 threads times 1000 observations, plus run_started and run_finished.
  ASSERT_EQ(lines.size(), 8002u);
  std::vector<bool> seen(8000);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto v = parseLine(lines[i]);
    // Comparing with the line's position proves both that no sequence is skipped or repeated and
    // that file order matches sequence order.
    ASSERT_EQ(*v.find("sequence")->asUint64(), i);
    // The first and last lines are run_started and run_finished, which have no tool_observation to
    // look up.
    if (i == 0 || i + 1 == lines.size()) continue;
    seen[*v.find("event")->find("tool_observation")->find("n")->asUint64()] = true;
  }
  // There are exactly 8000 observation lines for 8000 slots, so a duplicated value would leave
  // another slot unset and lower the count.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 8000);
}

TEST(JournalFile, SecondOpenIsBusyFromThisProcessAndFromAForkedChild) {
  TempDir dir;
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(journal.has_value());
  // flock belongs to the open file description, not to the process, so a second open conflicts
  // even within the process that holds the lock.
  EXPECT_THAT(openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly()), ErrorIs(Error::JournalBusy));
  const pid_t child = ::fork();
  // The child leaves through _exit so that no destructors run on its copies of dir and journal and
  // it does not go on into the remaining tests.
  if (child == 0) {
    auto other = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
    ::_exit(!other && other.error() == Error::JournalBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The refused opens must leave the holder's lock file in place.
  EXPECT_TRUE(exists(dir.file("tool-observations.lock")));
  ASSERT_THAT(closeToolObservationJournal(**journal, "end_turn"), IsOk());
}

TEST(JournalFile, LockPathThatIsAFolderOrALinkIsBusy) {
  for (bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "link");
    TempDir dir;
    const std::string lock = dir.file("tool-observations.lock");
    if (folder) {
      ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
    } else {
      // The target is an ordinary empty file that could be locked, so the refusal must come from
      // the path being a link.
      dir.write("target", "");
      ASSERT_EQ(::symlink(dir.file("target").c_str(), lock.c_str()), 0);
    }
    EXPECT_THAT(openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly()), ErrorIs(Error::JournalBusy));
  }
}

TEST(JournalFile, JournalThatIsALinkIsRefusedAndLongPathsDoNotFit) {
  TempDir dir;
  dir.write("elsewhere", "");
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("tool-observations.jsonl").c_str()), 0);
  EXPECT_THAT(openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly()), ErrorIs(Error::OpenFailed));
  // The lock file must be gone again once opening the journal has failed.
  EXPECT_FALSE(exists(dir.file("tool-observations.lock")));
  // 98300 characters alone would fit the 98303-byte path buffer, but not with a separator, a file
  // name of 22 or more characters and the terminating NUL. The error shows that the path was
  // refused while being built, not by a failed open.
  EXPECT_THAT(openToolObservationJournal(std::string(98300, 'x'), kSession, nullptr), ErrorIs(Error::NoSpaceLeft));
}

TEST(JournalFile, RefusedRecordIsNotWrittenAndTheJournalStaysUsable) {
  TempDir dir;
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(journal.has_value());
  const auto before = readAll(dir.file("tool-observations.jsonl"));
  ProviderAttemptNotice notice;
  notice.record.phase = ProviderAttemptPhase::Finished;
  notice.record.attemptId = std::string(64, 'a');  // never started
  notice.record.outcome = ProviderAttemptOutcome::Succeeded;
  EXPECT_FALSE(journalProviderAttempt(**journal, notice));
  {
    // Taken by hand because appendJournalRecord expects the caller to hold it. The scope must end
    // before the next callback, which locks the same non-recursive mutex and would otherwise
    // deadlock.
    auto guard = (*journal)->lockJournal();
    // A body that is an array is refused even with no line rules installed, so this check belongs
    // to the journal's own reader.
    EXPECT_THAT(appendJournalRecord(**journal, {JournalRecordKind::ToolObservation, "[1]"}),
                ErrorIs(Error::InvalidRecord));
    // The open already wrote run_started, and a second one inside an unfinished Run is refused.
    EXPECT_THAT(appendJournalRecord(**journal, {JournalRecordKind::RunStarted, "{\"started_wall_ns\":1}"}),
                ErrorIs(Error::InvalidRecord));
  }
  EXPECT_FALSE((*journal)->failed());
  EXPECT_EQ(readAll(dir.file("tool-observations.jsonl")), before);

  // A mismatched started id is refused; a derived one is written and its finish pairs with it.
  notice.record = {};
  notice.record.actorId = "00112233445566778899aabb";
  notice.record.requestSha256 = std::string(64, '5');
  notice.record.logicalTurn = 3;
  notice.record.physicalAttempt = 1;
  notice.record.maxAttempts = 2;
  // Well formed but not derived from the fields above, so only the comparison with the derived id
  // can refuse it.
  notice.record.attemptId = std::string(64, 'b');
  EXPECT_FALSE(journalProviderAttempt(**journal, notice));
  notice.record.attemptId = deriveProviderAttemptId(notice.record.actorId, notice.record.requestSha256, 3, 0, 1);
  EXPECT_TRUE(journalProviderAttempt(**journal, notice));
  // The run cannot finish while the attempt is open.
  ProviderAttemptNotice finished;
  finished.record.phase = ProviderAttemptPhase::Finished;
  finished.record.attemptId = notice.record.attemptId;
  finished.record.metering = ProviderMetering{1, 2, 3, 4};
  EXPECT_TRUE(journalProviderAttempt(**journal, finished));
  // The first finish closed the attempt, so the same id has nothing left to pair with.
  EXPECT_FALSE(journalProviderAttempt(**journal, finished));
  ProviderAttemptNotice skipped;
  // Such a notice is reported as a success without writing a line, as the count of four below
  // confirms.
  skipped.notJournalled = true;
  EXPECT_TRUE(journalProviderAttempt(**journal, skipped));
  ASSERT_THAT(closeToolObservationJournal(**journal, "end_turn"), IsOk());
  // run_started, the attempt's start, its finish, and run_finished; none of the refused or skipped
  // notices left a line.
  EXPECT_EQ(linesOf(readAll(dir.file("tool-observations.jsonl"))).size(), 4u);
  EXPECT_FALSE(journalProviderAttempt(**journal, notice));
}

// The write seam is a plain function pointer with no context argument, so the budget of writes has
// to be a global. Each test step sets it before use.
std::size_t gWritesLeft = 0;
// Writes half of what is asked until the budget is spent, then fails. A single byte is written
// whole, since half of it would be zero and the caller would make no progress. A 100-byte line
// goes out as 50, 25, 12, 6, 3, 2, 1 and 1, so the writer must keep looping over short writes.
long tornWrite(int fd, const void* data, std::size_t size) {
  if (gWritesLeft == 0) return -1;
  --gWritesLeft;
  return ::write(fd, data, size / 2 == 0 ? size : size / 2);
}

TEST(JournalFile, TornWriteIsCutBackAndFailsTheJournal) {
  TempDir dir;
  JournalOpenOptions options = envelopeOnly();
  options.writeForTesting = tornWrite;
  gWritesLeft = 1;  // the run_started line
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, options);
  ASSERT_FALSE(journal.has_value());  // half of run_started, then a failure
  EXPECT_EQ(journal.error(), Error::WriteFailed);
  // The half line that reached the file has been cut away again, back to length zero.
  EXPECT_EQ(readAll(dir.file("tool-observations.jsonl")), "");
  EXPECT_FALSE(exists(dir.file("tool-observations.lock")));

  // Ample for one line: as each call halves the rest, 1024 bytes take 11 calls.
  gWritesLeft = 100;
  journal = openToolObservationJournal(dir.path(), kSession, nullptr, options);
  ASSERT_TRUE(journal.has_value());
  const auto before = readAll(dir.file("tool-observations.jsonl"));
  // Lets half of the next record reach the file before the failure, so there is something to cut
  // back.
  gWritesLeft = 1;
  EXPECT_FALSE(journalToolObservation(**journal, "{\"k\":\"" + std::string(100, 'x') + "\"}"));
  EXPECT_TRUE((*journal)->failed());
  EXPECT_EQ(readAll(dir.file("tool-observations.jsonl")), before);
  EXPECT_FALSE(journalToolObservation(**journal, "{}"));
  // A failed journal gets no run_finished and keeps its lock file, which is what marks the Run as
  // unclean for the next open.
  EXPECT_THAT(closeToolObservationJournal(**journal, "end_turn"), ErrorIs(Error::JournalFailed));
  EXPECT_TRUE(exists(dir.file("tool-observations.lock")));
  // Closes the descriptors, which drops the flock but leaves the lock file on disk.
  journal->reset();
  // The next open takes the dead lock over and keeps the unfinished journal aside.
  auto next = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(next.has_value()) << errorName(next.error());
  EXPECT_EQ(readAll(dir.file("tool-observations.1.jsonl")), before);
  // The new journal starts over at sequence 0 rather than continuing the one kept aside.
  EXPECT_EQ((*next)->nextSequence(), 1u);
}

TEST(JournalFile, SizeCapRefusesTheLineThatWouldPassIt) {
  TempDir dir;
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(journal.has_value());
  // Taken after the open returns, so the journal's own clock is already at least this far along
  // and the sleep below is never too short.
  const auto opened = std::chrono::steady_clock::now();
  // Probe the envelope size with a small record, then fill up to the cap exactly.
  ASSERT_TRUE(journalToolObservation(**journal, "{\"p\":\"\"}"));
  std::uint64_t room = kJournalSizeCap - (*journal)->byteSize();
  // Lines of about 1 MiB until the last one.
  while (room > (2u << 20)) {
    // 62 of these lines bring the room below 2 MiB while leaving close to 1 MiB or more, so the
    // last line still has space to be padded.
    const std::string body = "{\"p\":\"" + std::string(1u << 20, 'y') + "\"}";
    ASSERT_TRUE(journalToolObservation(**journal, body));
    room = kJournalSizeCap - (*journal)->byteSize();
  }
  // Measure the envelope again now: the elapsed time has more digits than at the first probe.
  // The elapsed nanoseconds have ten digits from one second after the open to ten seconds after
  // it; the probe and the last line are both written in that span, so their envelopes are equal.
  std::this_thread::sleep_until(opened + std::chrono::milliseconds(1100));
  std::uint64_t before = (*journal)->byteSize();
  ASSERT_TRUE(journalToolObservation(**journal, "{\"p\":\"\"}"));
  // The length of a whole line with an empty "p", line feed included. The sequence does not change
  // it either: this probe is number 64 and the last line number 65, both two digits.
  const std::uint64_t emptyLen = (*journal)->byteSize() - before;
  room = kJournalSizeCap - (*journal)->byteSize();
  // With 1500000 bytes of room and a 300-byte empty line, the padding is 1499700, and the last
  // line fills the room to the byte.
  const std::uint64_t pad = room - emptyLen;
  {
    auto guard = (*journal)->lockJournal();
    // One byte past the cap. The append that follows succeeds, so this refusal neither writes
    // anything nor fails the journal.
    const std::string over = "{\"p\":\"" + std::string(pad + 1, 'z') + "\"}";
    EXPECT_THAT(appendJournalRecord(**journal, {JournalRecordKind::ToolObservation, over}),
                ErrorIs(Error::ArtifactTooLarge));
    const std::string exact = "{\"p\":\"" + std::string(pad, 'z') + "\"}";
    EXPECT_THAT(appendJournalRecord(**journal, {JournalRecordKind::ToolObservation, exact}), IsOk());
  }
  EXPECT_EQ((*journal)->byteSize(), kJournalSizeCap);
  // The file is full, so a run_finished would not fit either; the journal is dropped without a
  // close.
  journal->reset();
  // No room for another run_started: kept aside, a fresh journal starts at sequence 0.
  auto next = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(next.has_value()) << errorName(next.error());
  EXPECT_EQ((*next)->nextSequence(), 1u);
  EXPECT_TRUE(exists(dir.file("tool-observations.1.jsonl")));
}

TEST(JournalFile, ChildKilledWhileAppendingLeavesAJournalThatIsKeptWhole) {
  TempDir dir;
  // Tells the parent when the child has appended enough records to be killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
    if (!journal) ::_exit(2);
    // The loop has no end of its own: the child runs until it is killed or an append fails.
    for (int i = 0;; ++i) {
      if (!journalToolObservation(**journal, "{\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                                                 std::string(4000, 'q') + "\"}"))
        ::_exit(3);
      // By now observations 0 to 20 have returned, so run_started and 21 observations are whole on
      // disk.
      if (i == 20) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char c;
  // If the child exits early, its write end closes and this returns 0, because the parent has
  // closed its own copy. The test then fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::usleep(20000);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  // Read before the reopen, which moves the file aside, so the kept copy can be compared byte for
  // byte.
  const std::string killed = readAll(dir.file("tool-observations.jsonl"));

  // The kernel released the flock when the child died, so its leftover lock file can be taken
  // over.
  auto journal = openToolObservationJournal(dir.path(), kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(journal.has_value()) << errorName(journal.error());
  EXPECT_EQ((*journal)->nextSequence(), 1u);
  const std::string kept = readAll(dir.file("tool-observations.1.jsonl"));
  EXPECT_EQ(kept, killed);
  const auto keptLines = linesOf(kept);
  EXPECT_GT(keptLines.size(), 21u);
  // The last line is left out because the kill may have torn it.
  for (std::size_t i = 0; i + 1 < keptLines.size(); ++i)
    EXPECT_EQ(*parseLine(keptLines[i]).find("sequence")->asUint64(), i);
  ASSERT_THAT(closeToolObservationJournal(**journal, "end_turn"), IsOk());
}

// Two unclean ends beside 16 kept journals: each keeps one more under the next number, and none
// is removed. Runs in a child so its log lines can be read.
TEST(JournalKeptChild, DISABLED_Run) {
  // Set by EveryKeptJournalStays, which starts this test in its own process; without it there is
  // no directory to work in.
  const char* directory = std::getenv("ORVANE_JOURNAL_DIR");
  ASSERT_NE(directory, nullptr);
  const std::string dir(directory);
  for (int n = 1; n <= 16; ++n) {
    std::ofstream(dir + "/tool-observations." + std::to_string(n) + ".jsonl") << "kept " << n << "\n";
  }
  // A record cut off with no line feed. The temporary stream closes at the end of the statement,
  // so the bytes are in the file before the open reads it.
  std::ofstream(dir + "/tool-observations.jsonl") << "{\"torn";
  {
    auto first = openToolObservationJournal(dir, kSession, nullptr, envelopeOnly());
    ASSERT_TRUE(first.has_value()) << errorName(first.error());
    // Seventeen kept journals: 1 to 17.
    EXPECT_TRUE(exists(dir + "/tool-observations.1.jsonl"));
    EXPECT_TRUE(exists(dir + "/tool-observations.17.jsonl"));
    // Dropped without a close: the Run stays unfinished.
  }
  // Finds the lock file and the unfinished Run that the first journal left, and keeps that Run as
  // number 18.
  auto second = openToolObservationJournal(dir, kSession, nullptr, envelopeOnly());
  ASSERT_TRUE(second.has_value()) << errorName(second.error());
  ASSERT_THAT(closeToolObservationJournal(**second, "end_turn"), IsOk());
}

TEST(JournalFile, EveryKeptJournalStays) {
  TempDir dir;
  // Names that only look like kept journals are not counted and stay.
  const std::vector<std::string> foreign = {"tool-observations.0.jsonl", "tool-observations.017.jsonl",
                                            "tool-observations.x.jsonl", "tool-observations.1.json"};
  for (const std::string& name : foreign) dir.write(name, "foreign");
  // A folder with a matching name must not count as a kept journal; if it did, the next number
  // would be 100 instead of 17.
  ASSERT_EQ(::mkdir(dir.file("tool-observations.99.jsonl").c_str(), 0700), 0);

  const auto run = support::testing_logs::runLoggerScenario("JournalKeptChild.DISABLED_Run", "kept",
                                                            {"QUARNIKS_LOG=journal:warn", "ORVANE_JOURNAL_DIR=" + dir.path()});
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, "removed"), 0) << run.err;
  for (int n = 1; n <= 16; ++n) {
    // The contents are compared as well as the names, so a kept journal that was overwritten or
    // renumbered would show up.
    EXPECT_EQ(readAll(dir.file("tool-observations." + std::to_string(n) + ".jsonl")), "kept " + std::to_string(n) + "\n");
  }
  // The torn journal, then the unfinished Run, under the numbers after the highest.
  EXPECT_EQ(readAll(dir.file("tool-observations.17.jsonl")), "{\"torn");
  // Only run_started: the first journal was dropped before any other record was written.
  EXPECT_EQ(linesOf(readAll(dir.file("tool-observations.18.jsonl"))).size(), 1u);
  // The second journal closed cleanly, so nothing more was set aside.
  EXPECT_FALSE(exists(dir.file("tool-observations.19.jsonl")));
  for (const std::string& name : foreign) EXPECT_EQ(readAll(dir.file(name)), "foreign") << name;
}

}  // namespace
}  // namespace engine::journal
