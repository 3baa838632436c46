/*
 * Checks log records from formatting to delivery. Helpers build a minimal record and format it
 * into a stack buffer, and the first tests compare exact lines, escapes and the forms an overlong
 * line takes. The file tests configure a sink on a temporary folder, send records through it and
 * read the file back, with failing or counting I/O operations where an error or a folder walk
 * matters. The last tests cover the panic path and sinks that wrap other sinks.
 */
#include "ui/runtime/log.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace ui {
namespace {

using testing_support::TempDir;

// The braces zero the members not set here. Zero span ids, a zero duration and an empty message
// print nothing, so an expected line grows only by the pieces a test sets itself.
LogRecord bare(std::string_view name) {
  LogRecord r{};
  r.timestamp = 17;
  r.name = Text(name);
  r.message = Text(nullptr, 0);
  r.level = static_cast<std::uint8_t>(LogLevel::info);
  r.kind = static_cast<std::uint8_t>(LogKind::event);
  return r;
}

// The formatter is given no capacity, so the buffer must have kLogJsonLineCapacity bytes; the
// returned length bounds the string, and no terminator is relied on.
std::string json(const LogRecord& r) {
  char buffer[kLogJsonLineCapacity];
  return std::string(buffer, formatLogJsonLine(r, buffer));
}

std::string text(const LogRecord& r) {
  char buffer[kLogTextLineCapacity];
  return std::string(buffer, formatLogTextLine(r, buffer, kLogTextLineCapacity));
}

TEST(LogJsonLine, BareRecordHasAnEmptyFieldsObject) {
  EXPECT_EQ(json(bare("x")), "{\"timestamp_ns\":17,\"level\":\"info\",\"kind\":\"event\",\"name\":\"x\",\"fields\":{}}\n");
}

TEST(LogJsonLine, EveryOptionalPieceInOrder) {
  LogRecord r = bare("span");
  r.timestamp = -5;
  r.message = Text("m\x01");
  r.spanId = 7;
  r.parentSpanId = 3;
  r.durationNs = 99;
  const LogField lead = logText("lead", "a\"b");
  const LogField fields[] = {logBool("ok", true), logInt("n", -12), logUint("u", 18446744073709551615u),
                             logFloat("f", 0.1), logFloat("nan", __builtin_nan(""))};
  r.leadingField = &lead;
  r.fields = fields;
  r.fieldCount = std::size(fields);
  r.level = 6;
  r.kind = 7;
  EXPECT_EQ(json(r),
            "{\"timestamp_ns\":-5,\"level\":\"fatal\",\"kind\":\"frame\",\"name\":\"span\",\"message\":\"m\\u0001\","
            "\"span_id\":7,\"parent_span_id\":3,\"duration_ns\":99,\"fields\":{\"lead\":\"a\\\"b\",\"ok\":true,"
            "\"n\":-12,\"u\":18446744073709551615,\"f\":0.1,\"nan\":nan}}\n");
}

TEST(LogJsonLine, StringEscapes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"q\"t\tx", "\"q\\\"t\\tx\""}, {"\\", "\"\\\\\""}, {"\n\r", "\"\\n\\r\""},
      {std::string_view("\x1f\x00", 2), "\"\\u001f\\u0000\""}, {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    char buffer[64];
    LogOutput out{buffer, sizeof buffer, 0};
    ASSERT_EQ(writeLogJsonString(out, c.in), PlatformError::Success);
    EXPECT_EQ(std::string_view(buffer, out.length), c.out);
  }
  const std::string line = json(bare("a\"b\tc"));
  EXPECT_NE(line.find("\"name\":\"a\\\"b\\tc\""), std::string::npos);
}

TEST(LogJsonLine, RecordOverFourKibibytesBecomesTheTruncatedForm) {
  const std::string big(5000, 'v');
  const LogField field = logText("k", big);
  const std::string name(200, 'n');
  LogRecord r = bare("n");
  r.name = Text(name);
  r.fields = &field;
  r.fieldCount = 1;
  const std::string line = json(r);
  // Truncation keeps the first 128 of the name's 200 bytes and puts a flag in place of the fields,
  // so the line is still one complete JSON object.
  EXPECT_EQ(line, "{\"timestamp_ns\":17,\"level\":\"info\",\"kind\":\"event\",\"name\":\"" + std::string(128, 'n') +
                      "\",\"truncated\":true}\n");
  // One byte short of the limit still fits whole.
  const std::string head = json(bare("x"));
  // Besides its value the field adds 6 bytes to the empty object: 3 for the quoted k, 1 for the
  // colon, 2 for the value's quotes. With the fill, the line is exactly kLogJsonLineCapacity
  // bytes, line feed included.
  const std::string fill(kLogJsonLineCapacity - head.size() - 6, 'w');
  const LogField fits = logText("k", fill);
  LogRecord r2 = bare("x");
  r2.fields = &fits;
  r2.fieldCount = 1;
  EXPECT_EQ(json(r2).size(), kLogJsonLineCapacity);
  const std::string over = fill + "w";
  const LogField overField = logText("k", over);
  r2.fields = &overField;
  EXPECT_NE(json(r2).find("\"truncated\":true}"), std::string::npos);
}

TEST(LogTextLine, PiecesAndTruncation) {
  EXPECT_EQ(text(bare("x")), "ts=17 level=info kind=event name=x");
  LogRecord r = bare("n");
  // The text format puts quotes around strings without escaping the quotes inside, where the JSON
  // form would add backslashes.
  r.message = Text("raw \"q\"");
  r.spanId = 1;
  const LogField fields[] = {logText("k", "v"), logBool("b", false), logFloat("f", 2.5)};
  r.fields = fields;
  r.fieldCount = 3;
  EXPECT_EQ(text(r), "ts=17 level=info kind=event name=n message=\"raw \"q\"\" span_id=1 k=\"v\" b=false f=2.5");
  const std::string big(5000, 'z');
  const LogField bigField = logText("k", big);
  r.fields = &bigField;
  r.fieldCount = 1;
  const std::string cut = text(r);
  EXPECT_EQ(cut.size(), kLogTextLineCapacity);
  EXPECT_TRUE(cut.ends_with("...[truncated]"));
}

TEST(LogConfig, FormatAndFolderRules) {
  struct Case {
    std::optional<std::string_view> format;
    bool json;
  };
  // The match is exact and case-sensitive: of these values only text turns JSON off, and an absent
  // or unknown one keeps it.
  const Case formats[] = {{std::nullopt, true}, {"json_lines", true}, {"jsonl", true}, {"text", false},
                          {"JSONL", true},      {"TEXT", true},       {"", true}};
  for (const Case& c : formats) EXPECT_EQ(logFormatIsJsonLines(c.format), c.json) << c.format.value_or("(none)");

  FileLogSinkConfig config;
  // A folder may have 1024 bytes at most; with the slash and the 16-byte file name the path has
  // 1041. One byte more turns the file off instead of cutting the path.
  configureFileLogSink(config, posixIo(), std::string(1024, 'd'), std::nullopt);
  EXPECT_TRUE(config.fileEnabled);
  EXPECT_EQ(config.logPath.size, 1024 + 1 + 16u);
  configureFileLogSink(config, posixIo(), std::string(1025, 'd'), std::nullopt);
  EXPECT_FALSE(config.fileEnabled);
  // The config is reused, so each call must replace what the last one left. An empty folder adds
  // no slash, which would point at the root.
  configureFileLogSink(config, posixIo(), "", std::nullopt);
  EXPECT_EQ(config.logPath.view(), "durezi-zad.jsonl");
  EXPECT_EQ(config.panicPath.view(), "last-panic.txt");
  // No folder at all (its caller could name none) gives the same bare names.
  configureFileLogSink(config, posixIo(), std::nullopt, std::nullopt);
  EXPECT_TRUE(config.fileEnabled);
  EXPECT_EQ(config.logPath.view(), "durezi-zad.jsonl");
  EXPECT_EQ(config.panicPath.view(), "last-panic.txt");
  configureFileLogSink(config, posixIo(), "/a/", std::nullopt);
  EXPECT_EQ(config.logPath.view(), "/a/durezi-zad.jsonl");
  configureFileLogSink(config, posixIo(), "/a", std::nullopt);
  EXPECT_EQ(config.panicPath.view(), "/a/last-panic.txt");
}

class LogFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LogFileTest, BareInfoRecordIsOneJsonLine) {
  FileLogSinkConfig config;
  configureFileLogSink(config, posixIo(), dir_.file("logs"), std::nullopt);
  LogRecord r = bare("x");
  ASSERT_EQ(logSink(config, r), PlatformError::Success);
  EXPECT_EQ(TempDir::read(dir_.file("logs/durezi-zad.jsonl")),
            "{\"timestamp_ns\":17,\"level\":\"info\",\"kind\":\"event\",\"name\":\"x\",\"fields\":{}}\n");
}

TEST_F(LogFileTest, EnvironmentSelectsTheTextFormatAndFallsBackToJson) {
  for (const auto& [format, want] : {std::pair<std::string, std::string>{"text", "ts=17 level=info kind=event name=x\n"},
                                     {"JSONL", "{\"timestamp_ns\":17,\"level\":\"info\",\"kind\":\"event\",\"name\":\"x\",\"fields\":{}}\n"}}) {
    // Records are appended, so each format needs its own folder; the file name stays the same for
    // both formats.
    const std::string folder = dir_.file(format);
    testing_support::ScopedEnv d("DUREZI_ZAD_LOG_DIR", folder.c_str());
    testing_support::ScopedEnv f("DUREZI_ZAD_LOG_FORMAT", format.c_str());
    FileLogSinkConfig config;
    // The variables must be set before this call reads them. If the default folder were used
    // instead, the expected line would not be in folder.
    fileLogSinkConfigFromEnvironment(config, posixIo(), "/nonexistent-default");
    const LogRecord r = bare("x");
    ASSERT_EQ(fileLogSink(&config, &r), PlatformError::Success);
    EXPECT_EQ(TempDir::read(folder + "/durezi-zad.jsonl"), want);
  }
}

TEST_F(LogFileTest, LongFolderDisablesTheFileSink) {
  // For a temporary path of p bytes the length is p + 1 + (1024 - p) = 1025, one over the limit.
  const std::string folder = dir_.path() + "/" + std::string(1024 - dir_.path().size(), 'x');
  ASSERT_EQ(folder.size(), 1025u);
  testing_support::ScopedEnv d("DUREZI_ZAD_LOG_DIR", folder.c_str());
  FileLogSinkConfig config;
  fileLogSinkConfigFromEnvironment(config, posixIo(), "");
  EXPECT_FALSE(config.fileEnabled);
  EXPECT_EQ(logSink(config, bare("x")), PlatformError::UnsupportedService);
}

TEST_F(LogFileTest, TwoThreadsLeaveEveryLineWhole) {
  FileLogSinkConfig config;
  configureFileLogSink(config, posixIo(), dir_.path(), std::nullopt);
  const std::string payload(300, 'p');
  auto writer = [&](std::string_view name) {
    const LogField field = logText("payload", payload);
    for (int i = 0; i < 1000; ++i) {
      LogRecord r = bare(name);
      r.fields = &field;
      r.fieldCount = 1;
      ASSERT_EQ(logSink(config, r), PlatformError::Success);
    }
  };
  // Both threads share one config and take no lock here, so keeping the lines apart is left to the
  // sink.
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  const std::string all = TempDir::read(dir_.file("durezi-zad.jsonl"));
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(all.data() + start, nl - start);
    // Each line must open with the record's first key and close the payload, the fields and the
    // record. A line split by the other thread would miss one of these ends, and a lost one would
    // lower the count.
    ASSERT_TRUE(line.starts_with("{\"timestamp_ns\":17,") && line.ends_with("\"}}")) << line.substr(0, 80);
    ++lines;
  }
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(lines, 2000u);
}

TEST_F(LogFileTest, OpenAndWriteFailuresAreAnsweredAndLoseOnlyTheLine) {
  FailingIo failing(posixIo());
  FileLogSinkConfig config;
  configureFileLogSink(config, failing.io(), dir_.path(), std::nullopt);
  // Each armed failure hits one call: the first record fails at the open, the second at the write,
  // and the third passes without any reset.
  failing.failCall(IoCall::open, PlatformError::AccessDenied);
  EXPECT_EQ(logSink(config, bare("lost")), PlatformError::AccessDenied);
  failing.failCall(IoCall::pwrite, PlatformError::NoSpaceLeft);
  EXPECT_EQ(logSink(config, bare("lost")), PlatformError::NoSpaceLeft);
  EXPECT_EQ(logSink(config, bare("kept")), PlatformError::Success);
  EXPECT_EQ(TempDir::read(dir_.file("durezi-zad.jsonl")), json(bare("kept")));
}

// Counts the folder walks of the sink, which forwards them to the system.
int gFolderWalks = 0;
PlatformError countedFolderWalk(void* context, Text path) {
  ++gFolderWalks;
  return posixIo().operations->createDirectoryPath(context, path);
}

TEST_F(LogFileTest, TheFolderIsMadeOnlyWhenTheOpenFindsItMissing) {
  // Replacing one entry in a copy of the system's table leaves the other operations real. The
  // interface points at this copy, so it must outlive the sink calls.
  IoOperations counted = *posixIo().operations;
  counted.createDirectoryPath = &countedFolderWalk;
  gFolderWalks = 0;
  FileLogSinkConfig config;
  const std::string folder = dir_.file("a/b/logs");
  configureFileLogSink(config, IoInterface{nullptr, &counted}, folder, std::nullopt);
  // A folder of three missing levels is made by the first record.
  ASSERT_EQ(logSink(config, bare("first")), PlatformError::Success);
  EXPECT_EQ(gFolderWalks, 1);
  // Records into the folder that is there open the file only.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(logSink(config, bare("again")), PlatformError::Success);
  EXPECT_EQ(gFolderWalks, 1);
  // A folder removed while the program runs is made again by the next record, which lands.
  std::filesystem::remove_all(dir_.file("a"));
  ASSERT_EQ(logSink(config, bare("after")), PlatformError::Success);
  EXPECT_EQ(gFolderWalks, 2);
  // The 21 earlier lines went with the removed folder, so the new file holds this record alone.
  EXPECT_EQ(TempDir::read(folder + "/durezi-zad.jsonl"), json(bare("after")));
  // A folder that cannot be made (a file stands in its place) loses the line and answers why.
  std::filesystem::remove_all(dir_.file("a"));
  std::ofstream(dir_.file("a")) << "x";
  EXPECT_NE(logSink(config, bare("lost")), PlatformError::Success);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(LogFileTest, PanicFileAndPanicRecord) {
  FileLogSinkConfig config;
  // Text is configured, yet the panic records expected below are JSON: the panic path does not
  // follow this setting.
  configureFileLogSink(config, posixIo(), dir_.path(), "text");
  // The installed pointer refers to a local, so it must be taken out before the test returns.
  installPanicLogConfig(&config);
  logPanic("broken", 0xab12);
  logPanic("second", 0);
  installPanicLogConfig(nullptr);
  // Each panic rewrites the panic file, which keeps only the latest, while the log gains a line
  // per panic. A zero return address is left out of both.
  EXPECT_EQ(TempDir::read(dir_.file("last-panic.txt")), "panic: second\n");
  // The log prints the address in decimal, 0xab12 being 43794, and the panic file in hexadecimal.
  EXPECT_EQ(TempDir::read(dir_.file("durezi-zad.jsonl")),
            "{\"timestamp_ns\":0,\"level\":\"fatal\",\"kind\":\"event\",\"name\":\"panic\",\"message\":\"broken\","
            "\"fields\":{\"return_address\":43794}}\n"
            "{\"timestamp_ns\":0,\"level\":\"fatal\",\"kind\":\"event\",\"name\":\"panic\",\"message\":\"second\","
            "\"fields\":{}}\n");
  installPanicLogConfig(&config);
  logPanic("third", 0xab12);
  installPanicLogConfig(nullptr);
  EXPECT_EQ(TempDir::read(dir_.file("last-panic.txt")), "panic: third\nreturn_address: 0xab12\n");
}

// Sinks that count and answer as told, for the combinators.
struct CountingSink {
  int calls = 0;
  PlatformError answer = PlatformError::Success;
  // Being static, it fits a sink's plain function pointer; the object arrives as the context,
  // which must be a CountingSink.
  static PlatformError write(void* c, const LogRecord*) noexcept {
    auto* self = static_cast<CountingSink*>(c);
    ++self->calls;
    return self->answer;
  }
};

TEST(LogSinks, FanOutOffersEverySinkAndAnswersTheFirstFailure) {
  CountingSink a, b, c;
  b.answer = PlatformError::NoSpaceLeft;
  c.answer = PlatformError::AccessDenied;
  const LogSink sinks[] = {{&a, CountingSink::write}, {&b, CountingSink::write}, {&c, CountingSink::write}};
  LogSinkList list{sinks, 3};
  const LogRecord r = bare("x");
  // b fails before c, so its error is the answer, but c is still called: a failure does not stop
  // the rest.
  EXPECT_EQ(fanOutLogSinks(&list, &r), PlatformError::NoSpaceLeft);
  EXPECT_EQ(a.calls + b.calls + c.calls, 3);

  LogSink inner{&a, CountingSink::write};
  a.answer = PlatformError::IoFailed;
  EXPECT_EQ(filterRuntimeEventRecords(&inner, &r), PlatformError::Success);
  const LogRecord runtimeEvent = bare("runtime.event");
  EXPECT_EQ(filterRuntimeEventRecords(&inner, &runtimeEvent), PlatformError::IoFailed);
  // The name must match whole, not as a prefix. That leaves a at 2 calls, one from the fan-out and
  // one from the exact match.
  const LogRecord longer = bare("runtime.event.x");
  EXPECT_EQ(filterRuntimeEventRecords(&inner, &longer), PlatformError::Success);
  EXPECT_EQ(a.calls, 2);
}

TEST(LogSinks, StandardErrorSinkWritesOneTextLine) {
  LogRecord r = bare("x");
  const LogField field = logText("k", "v");
  r.fields = &field;
  r.fieldCount = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(stderrTextLogSink(nullptr, &r), PlatformError::Success);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ts=17 level=info kind=event name=x k=\"v\"\n");
}

}  // namespace
}  // namespace ui
