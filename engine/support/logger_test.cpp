/*
 * Checks the logger on two routes. Parsing, thresholds, prefixes and level words are called
 * directly in the test process, since their results depend on their arguments alone. For the rest,
 * a test names a scenario and passes environment entries, a child test runs the statements of that
 * scenario, and the parent compares the captured text with the exact lines it expects. A scenario
 * and the tests that use it therefore form a pair: adding, removing or reordering a statement in
 * the child changes the counts and indexes in each parent test that runs it.
 */
#include "engine/support/logger.h"

#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using ::testing::ElementsAre;
using testing_logs::ChildRun;
using testing_logs::splitLines;

// With an empty req this is the prefix of a plain line. A few tests spell out the escape codes as
// literals instead, so that the expected bytes are also pinned without this helper.
std::string prefixOf(LogLevel level, std::string_view module, std::string_view req = {}) {
  return testing_logs::linePrefix(level, module, req);
}

// The test name in the string selects the dispatcher below and must stay equal to its suite and
// test name. Each extraEnv entry has the form NAME=value; the vector is taken by value so that
// tests can pass a brace list, and is then moved on.
ChildRun runScenario(std::string_view scenario, std::vector<std::string> extraEnv) {
  return testing_logs::runLoggerScenario("LoggerChild.DISABLED_Run", scenario, std::move(extraEnv));
}

// ---- The QUARNIKS_LOG grammar, as a pure function -------------------------------------------

TEST(ParseLogConfig, DefaultsAndOverridesFromTheDocumentedExample) {
  // The blanks around the middle piece show the trimming: " client:debug " must be stored with the
  // module "client", or the exact match in thresholdFor would miss it.
  const LogConfig c = parseLogConfig("warn, client:debug ,stream:info");
  EXPECT_EQ(c.defaultLevel, LogLevel::Warn);
  EXPECT_THAT(c.overrides, ElementsAre(LogOverride{"client", LogLevel::Debug},
                                       LogOverride{"stream", LogLevel::Info}));
  EXPECT_EQ(c.thresholdFor("client"), LogLevel::Debug);
  EXPECT_EQ(c.thresholdFor("stream"), LogLevel::Info);
  EXPECT_EQ(c.thresholdFor("agent"), LogLevel::Warn);
}

// The loop writes m0 to m16. The sixteenth override, m15, fills the list, so neither m16 nor the
// final "debug" is read: the default stays Error, and m16 falls back to it.
TEST(ParseLogConfig, SeventeenOverridesStopParsingBeforeALaterBareLevel) {
  std::string value;
  for (int i = 0; i < 17; ++i) value += fmt::format("m{}:info,", i);
  value += "debug";
  const LogConfig c = parseLogConfig(value);
  EXPECT_EQ(c.defaultLevel, LogLevel::Error);
  ASSERT_EQ(c.overrides.size(), 16u);
  EXPECT_EQ(c.overrides.back().module, "m15");
  EXPECT_EQ(c.thresholdFor("m16"), LogLevel::Error);
}

TEST(ParseLogConfig, GrammarEdgeCases) {
  struct Case {
    // The rows below fill these fields by position. The two texts have the same type, so a row
    // with them swapped would still compile.
    std::string_view name, value;
    LogLevel wantDefault;
    std::vector<LogOverride> wantOverrides;
  };
  // Trimming applies to a whole piece, not to the halves around its colon. So "client: debug" has
  // the level word " debug", which is none, while "client :debug" is valid for a module named
  // "client " with its blank. "a:b:info" splits into "a" and "b:info", and the latter is no level
  // either.
  const Case kCases[] = {
      {"empty value", "", LogLevel::Error, {}},
      {"bare debug", "debug", LogLevel::Debug, {}},
      {"later bare level wins", "info,warn", LogLevel::Warn, {}},
      {"star sets the default", "*:info", LogLevel::Info, {}},
      {"first of two overrides kept in order", "client:warn,client:debug", LogLevel::Error,
       {{"client", LogLevel::Warn}, {"client", LogLevel::Debug}}},
      {"space after colon ignored", "client: debug", LogLevel::Error, {}},
      {"space before colon kept in module", "client :debug", LogLevel::Error,
       {{"client ", LogLevel::Debug}}},
      {"upper case is no level", "DEBUG,client:Info", LogLevel::Error, {}},
      {"longer word is no level", "debugx,warning,client:errors", LogLevel::Error, {}},
      {"empty pieces ignored", ",, ,\t,info", LogLevel::Info, {}},
      {"tabs trimmed", "\tclient:info\t", LogLevel::Error, {{"client", LogLevel::Info}}},
      {"empty module appended", ":warn", LogLevel::Error, {{"", LogLevel::Warn}}},
      {"split at first colon", "a:b:info", LogLevel::Error, {}},
      {"unknown pieces leave the rest", "bogus,x:y,stream:info,error", LogLevel::Error,
       {{"stream", LogLevel::Info}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const LogConfig got = parseLogConfig(c.value);
    EXPECT_EQ(got.defaultLevel, c.wantDefault);
    EXPECT_EQ(got.overrides, c.wantOverrides);
  }
}

TEST(ParseLogConfig, FirstMatchingOverrideWinsAndMatchingIsExact) {
  // The order of the two client pieces matters: swapped, the threshold would be Debug. "clients"
  // guards against a prefix comparison and "Client" against one that ignores case.
  const LogConfig c = parseLogConfig("client:warn,client:debug,:info");
  EXPECT_EQ(c.thresholdFor("client"), LogLevel::Warn);
  EXPECT_EQ(c.thresholdFor("Client"), LogLevel::Error);
  EXPECT_EQ(c.thresholdFor("clients"), LogLevel::Error);
  // The empty module of ":info" matches no statement, not even one with an empty module.
  EXPECT_EQ(c.thresholdFor(""), LogLevel::Error);
}

// ---- Prefixes --------------------------------------------------------------------------------

TEST(LogLinePrefix, PlainAndRequestScoped) {
  char buf[kLogLineCapacity];
  // The returned length is what bounds the text; the view is built from it and does not rely on a
  // terminating zero.
  std::size_t n = logLinePrefix(buf, logLevelColour(LogLevel::Warn), "WARN", "file_lock");
  EXPECT_EQ(std::string_view(buf, n), "\x1b[33m[WARN file_lock]\x1b[0m ");
  n = logLinePrefixReq(buf, logLevelColour(LogLevel::Info), "INFO", "client", "abcdef012345");
  EXPECT_EQ(std::string_view(buf, n), "\x1b[36m[INFO client req=abcdef012345]\x1b[0m ");
}

TEST(LogLinePrefix, ReportsZeroWhenItDoesNotFit) {
  char small[20];
  // This prefix needs 5 + 1 + 4 + 1 + 9 + 1 + 4 + 1 = 26 bytes, six more than the buffer holds.
  // The result must be 0, not a shortened length.
  EXPECT_EQ(logLinePrefix(small, "\x1b[33m", "WARN", "file_lock"), 0u);
  // 5 + 1 + 4 + 1 + 3 + 1 + 4 + 1 = exactly 20 bytes fits.
  EXPECT_EQ(logLinePrefix(small, "\x1b[33m", "WARN", "abc"), 20u);
}

TEST(LogLevelWords, ColoursAndWords) {
  EXPECT_EQ(logLevelColour(LogLevel::Debug), "\x1b[90m");
  EXPECT_EQ(logLevelColour(LogLevel::Info), "\x1b[36m");
  EXPECT_EQ(logLevelColour(LogLevel::Error), "\x1b[31m");
  EXPECT_EQ(logLevelWord(LogLevel::Debug), "DEBUG");
  EXPECT_EQ(logLevelConfigWord(LogLevel::Warn), "warn");
}

// ---- The environment, the file and the lines, in child processes -----------------------------
//
// The configuration is read once per process, so every scenario runs in a fresh copy of this
// test binary (LoggerChild.DISABLED_Run with ORVANE_LOGGER_CHILD naming the scenario); the parent
// captures its standard error.

constexpr int kThreadLines = 2000;
// With the 23-byte prefix and the newline a line has 3024 bytes, well below the limit, so no
// payload is replaced by the truncation marker.
constexpr std::size_t kThreadPayload = 3000;

// The scenarios, run only inside a child.
TEST(LoggerChild, DISABLED_Run) {
  const char* scenario = testing_logs::loggerScenario();
  // The DISABLED_ name keeps this test out of ordinary runs, but it can still be started by hand.
  // The assertion then ends it before a string_view is built from a null pointer.
  ASSERT_NE(scenario, nullptr) << "runs only as a child of the logger tests";
  const std::string_view s(scenario);
  if (s == "levels") {
    // Twelve statements, four levels for each of three modules. Every message names its level and
    // module, so the output shows exactly which statements passed their threshold.
    for (std::string_view module : {"client", "stream", "agent"}) {
      logCallSite(module, LogLevel::Debug, "debug {}", module);
      logCallSite(module, LogLevel::Info, "info {}", module);
      logCallSite(module, LogLevel::Warn, "warn {}", module);
      logCallSite(module, LogLevel::Error, "error {}", module);
    }
  } else if (s == "lines") {
    // Three statements at Warn, Info and Error: a threshold of info shows all three, one of warn
    // drops the request-scoped one. The last message, 9000 bytes, is longer than any line may be.
    logCallSite("file_lock", LogLevel::Warn, "release unlink failed: {} {}", "/tmp/x", 17);
    logCallSiteReq("client", LogLevel::Info, "abcdef012345", "opened status={}", 200);
    logCallSite("client", LogLevel::Error, "{}", std::string(9000, 'x'));
  } else if (s == "edge") {
    // The prefix has 5 + 1 + 5 + 1 + 4 + 1 + 4 + 1 = 22 bytes. The first payload is thus 8168
    // bytes, and 22 + 8168 + 1 gives 8191; the second makes 8192 and no longer fits.
    const std::size_t prefix = prefixOf(LogLevel::Error, "edge").size();
    // Exactly 8191 bytes with the newline, then one byte more.
    logCallSite("edge", LogLevel::Error, "{}", std::string(kLogLineCapacity - 2 - prefix, 'a'));
    logCallSite("edge", LogLevel::Error, "{}", std::string(kLogLineCapacity - 1 - prefix, 'b'));
    logCallSite("edge", LogLevel::Error, "");
    // A module word so long that the prefix leaves no room for the marker gives no line.
    logCallSite(std::string(8160, 'm'), LogLevel::Error, "{}", std::string(20, 'g'));
    // Shows that logging goes on after a statement that produced no line. The dropped one had a
    // prefix of 8178 bytes, which leaves 14 for a marker of 16 with its newline.
    logCallSite("edge", LogLevel::Error, "after");
  } else if (s == "threads") {
    // Each thread repeats a single letter, so a line mixed from both threads matches neither
    // expected text.
    auto worker = [](char c) {
      const std::string payload(kThreadPayload, c);
      for (int i = 0; i < kThreadLines; ++i) logCallSite("swarm", LogLevel::Error, "{}", payload);
    };
    std::thread a(worker, 'a');
    std::thread b(worker, 'b');
    a.join();
    b.join();
  } else if (s == "empty module") {
    logCallSite("", LogLevel::Debug, "debug with no module");
    logCallSite("", LogLevel::Error, "error with no module");
    logCallSite("client", LogLevel::Debug, "debug client");
  } else if (s == "seed") {
    const std::uint32_t seed = requestIdSeed();
    logCallSite("log", LogLevel::Error, "seed={}", seed);
    // A second call in the same process must give the value already logged, since request ids are
    // formed from it.
    EXPECT_EQ(requestIdSeed(), seed);
  } else {
    FAIL() << "unknown scenario " << s;
  }
}

TEST(Logger, UnsetConfigurationShowsOnlyErrors) {
  // Of twelve statements three remain. The logger's own start message is missing too, because it
  // is an Info line and the default threshold is Error.
  const ChildRun run = runScenario("levels", {});
  EXPECT_EQ(run.err, prefixOf(LogLevel::Error, "client") + "error client\n" +
                         prefixOf(LogLevel::Error, "stream") + "error stream\n" +
                         prefixOf(LogLevel::Error, "agent") + "error agent\n");
}

TEST(Logger, OverridesDecidePerModule) {
  // Module "log" has no override here, so the start message falls under the default of warn and is
  // not expected. Client shows four lines, stream three and agent two.
  const ChildRun run = runScenario("levels", {"QUARNIKS_LOG=warn, client:debug ,stream:info"});
  const std::string want =
      prefixOf(LogLevel::Debug, "client") + "debug client\n" +
      prefixOf(LogLevel::Info, "client") + "info client\n" +
      prefixOf(LogLevel::Warn, "client") + "warn client\n" +
      prefixOf(LogLevel::Error, "client") + "error client\n" +
      prefixOf(LogLevel::Info, "stream") + "info stream\n" +
      prefixOf(LogLevel::Warn, "stream") + "warn stream\n" +
      prefixOf(LogLevel::Error, "stream") + "error stream\n" +
      prefixOf(LogLevel::Warn, "agent") + "warn agent\n" +
      prefixOf(LogLevel::Error, "agent") + "error agent\n";
  EXPECT_EQ(run.err, want);
}

TEST(Logger, TheFirstOfTwoOverridesForAModuleWins) {
  // The default of info lets the start message through, and it comes before the first statement's
  // line. Client is stricter than the default here: an override can raise a threshold as well as
  // lower it.
  const ChildRun run = runScenario("levels", {"QUARNIKS_LOG=info,client:warn,client:debug"});
  const std::string want =
      prefixOf(LogLevel::Info, "log") + "logger initialized; default_level=INFO\n" +
      prefixOf(LogLevel::Warn, "client") + "warn client\n" +
      prefixOf(LogLevel::Error, "client") + "error client\n" +
      prefixOf(LogLevel::Info, "stream") + "info stream\n" +
      prefixOf(LogLevel::Warn, "stream") + "warn stream\n" +
      prefixOf(LogLevel::Error, "stream") + "error stream\n" +
      prefixOf(LogLevel::Info, "agent") + "info agent\n" +
      prefixOf(LogLevel::Warn, "agent") + "warn agent\n" +
      prefixOf(LogLevel::Error, "agent") + "error agent\n";
  EXPECT_EQ(run.err, want);
}

TEST(Logger, AnOverrideWithAnEmptyModuleMatchesNoStatement) {
  // The debug statement without a module must fall back to the default of Error and vanish. The
  // client override behind the empty one must still be found.
  const ChildRun run = runScenario("empty module", {"QUARNIKS_LOG=:debug,client:debug"});
  EXPECT_EQ(run.err, prefixOf(LogLevel::Error, "") + "error with no module\n" +
                         prefixOf(LogLevel::Debug, "client") + "debug client\n");
}

TEST(Logger, BareDebugAnnouncesItselfAndShowsEverything) {
  const ChildRun run = runScenario("levels", {"QUARNIKS_LOG=debug"});
  const auto lines = splitLines(run.err);
  // Twelve statements and the start message. The assertion stops the test before the indexing
  // below could run past the end.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], prefixOf(LogLevel::Info, "log") + "logger initialized; default_level=DEBUG\n");
  EXPECT_EQ(lines[1], prefixOf(LogLevel::Debug, "client") + "debug client\n");
}

TEST(Logger, LinesReachStandardErrorAndTheFileByteForByte) {
  testing_support::TempDir dir;
  const std::string path = dir.file("engine.log");
  const ChildRun run =
      runScenario("lines", {"QUARNIKS_LOG=info", fmt::format("QUARNIKS_LOG_FILE={}", path)});
  const auto lines = splitLines(run.err);
  ASSERT_EQ(lines.size(), 4u) << run.err;
  EXPECT_EQ(lines[0], prefixOf(LogLevel::Info, "log") + "logger initialized; default_level=INFO\n");
  EXPECT_EQ(lines[1], "\x1b[33m[WARN file_lock]\x1b[0m release unlink failed: /tmp/x 17\n");
  EXPECT_EQ(lines[2], "\x1b[36m[INFO client req=abcdef012345]\x1b[0m opened status=200\n");
  // Only the message is replaced; the prefix stays, so the reader still sees which module and
  // level lost its text.
  EXPECT_EQ(lines[3], prefixOf(LogLevel::Error, "client") + "[msg truncated]\n");

  // The file must hold the same bytes as standard error, colour codes and start message included.
  EXPECT_EQ(testing_support::TempDir::read(path), run.err);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second process appends rather than truncating.
  const ChildRun again =
      runScenario("lines", {"QUARNIKS_LOG=info", fmt::format("QUARNIKS_LOG_FILE={}", path)});
  // Comparing with both outputs joined proves that the first run's lines survive and that the
  // second run's lines follow them.
  EXPECT_EQ(testing_support::TempDir::read(path), run.err + again.err);
}

TEST(Logger, UnopenableFileLeavesStandardErrorAndSaysSoOnce) {
  testing_support::TempDir dir;
  // The parent directories do not exist, so creating the file fails with ENOENT, which the notice
  // prints as NOENT.
  const std::string path = dir.path() + "/missing/dir/x.log";
  const ChildRun run = runScenario("lines", {"QUARNIKS_LOG=warn", fmt::format("QUARNIKS_LOG_FILE={}", path)});
  const auto lines = splitLines(run.err);
  // The notice, the Warn line and the truncated Error line. A notice repeated for each statement
  // would raise the count.
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], prefixOf(LogLevel::Error, "log") +
                          "log file could not be opened (NOENT), so lines go to standard error only: " + path + "\n");
  EXPECT_EQ(lines[1], "\x1b[33m[WARN file_lock]\x1b[0m release unlink failed: /tmp/x 17\n");
}

TEST(Logger, AnEmptyLogFileNameMeansNoFile) {
  const ChildRun run = runScenario("lines", {"QUARNIKS_LOG=warn", "QUARNIKS_LOG_FILE="});
  const auto lines = splitLines(run.err);
  // Two lines, the Warn and the Error one, leave no room for a notice: an empty name is not
  // treated as a file that failed to open.
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0], "\x1b[33m[WARN file_lock]\x1b[0m release unlink failed: /tmp/x 17\n");
}

TEST(Logger, AnExistingLogFileOthersMayReadIsNarrowedToTheOwner) {
  for (const mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0604}, mode_t{0666}}) {
    // The trace prints the mode in decimal: 0644 appears as 420, 0640 as 416, 0604 as 388 and 0666
    // as 438.
    SCOPED_TRACE(mode);
    testing_support::TempDir dir;
    const std::string path = dir.write("engine.log", "earlier\n");
    // Set explicitly because chmod, unlike the mode given at creation, is not reduced by the
    // umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const ChildRun run = runScenario("lines", {"QUARNIKS_LOG=warn", fmt::format("QUARNIKS_LOG_FILE={}", path)});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The earlier content must survive, so narrowing the mode may neither truncate nor replace the
    // file.
    EXPECT_EQ(testing_support::TempDir::read(path), "earlier\n" + run.err);
    EXPECT_EQ(splitLines(run.err).size(), 2u) << run.err;
  }
}

TEST(Logger, ALogFileOthersMayReadThatIsNotOursIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testing_support::TempDir dir;
  const std::string path = dir.write("engine.log", "theirs\n");
  // The child runs as root like this test, so a file owned by user 4242 is not its own, although
  // root could still change it. The checks below make sure that it does not.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const ChildRun run = runScenario("lines", {"QUARNIKS_LOG=warn", fmt::format("QUARNIKS_LOG_FILE={}", path)});
  const auto lines = splitLines(run.err);
  ASSERT_EQ(lines.size(), 3u) << run.err;
  EXPECT_EQ(lines[0], prefixOf(LogLevel::Error, "log") +
                          "log file is readable by others and belongs to another user, so lines go to standard "
                          "error only: " + path + "\n");
  EXPECT_EQ(testing_support::TempDir::read(path), "theirs\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(Logger, ALogFileThatIsADeviceKeepsItsMode) {
  // A null device is normally open to everyone, so it looks like a log file others may read. Were
  // its mode narrowed in a run as root, other users of the machine would lose access to it. The
  // whole st_mode is compared, file type included.
  struct stat before {};
  ASSERT_EQ(::stat("/dev/null", &before), 0);
  const ChildRun run = runScenario("lines", {"QUARNIKS_LOG=warn", "QUARNIKS_LOG_FILE=/dev/null"});
  EXPECT_EQ(splitLines(run.err).size(), 2u) << run.err;
  struct stat after {};
  ASSERT_EQ(::stat("/dev/null", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST(Logger, LineLengthLimitIsExact) {
  const ChildRun run = runScenario("edge", {});
  const std::string prefix = prefixOf(LogLevel::Error, "edge");
  const auto lines = splitLines(run.err);
  // Five statements but four lines, because the one with the overlong module leaves nothing
  // behind, not even a bare newline.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), kLogLineCapacity - 1);
  EXPECT_EQ(lines[0], prefix + std::string(kLogLineCapacity - 2 - prefix.size(), 'a') + "\n");
  EXPECT_EQ(lines[1], prefix + "[msg truncated]\n");
  EXPECT_EQ(lines[2], prefix + "\n");
  EXPECT_EQ(lines[3], prefix + "after\n");
}

TEST(Logger, ThreadsNeverInterleaveWithinALine) {
  const ChildRun run = runScenario("threads", {});
  const std::string prefix = prefixOf(LogLevel::Error, "swarm");
  const std::string lineA = prefix + std::string(kThreadPayload, 'a') + "\n";
  const std::string lineB = prefix + std::string(kThreadPayload, 'b') + "\n";
  const auto lines = splitLines(run.err);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreadLines));
  int a = 0, b = 0;
  // The order in which the two threads write is not fixed, so lines are only counted, each against
  // a complete expected line with its newline.
  for (std::string_view l : lines) {
    if (l == lineA) {
      ++a;
    } else if (l == lineB) {
      ++b;
    } else {
      ADD_FAILURE() << "broken line of " << l.size() << " bytes";
      // One broken line is enough to fail; going on could report thousands more.
      break;
    }
  }
  EXPECT_EQ(a, kThreadLines);
  EXPECT_EQ(b, kThreadLines);
}

TEST(Logger, RequestIdSeedIsFixedAndNotZero) {
  const ChildRun run = runScenario("seed", {});
  const std::string prefix = prefixOf(LogLevel::Error, "log") + "seed=";
  ASSERT_TRUE(run.err.starts_with(prefix)) << run.err;
  // The number differs from run to run, so only its place in the line and the exclusion of a lone
  // 0 can be checked.
  EXPECT_NE(run.err, prefix + "0\n");
}

}  // namespace
}  // namespace engine::support
