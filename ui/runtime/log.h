// The framework's structured log: records with a level, a kind, a name, an optional message,
// optional span ids and duration and typed fields, written by a sink {context, write}.
//
// Two line formats: JSON lines (one object per line, built in a 4,096-byte buffer; a record that
// does not fit is written in its short form ending ","truncated":true}") and text lines
// ("ts=N level=info kind=event name=x", at most 4,095 bytes and a line feed, ending
// "...[truncated]" when cut). A record is never dropped for its size.
//
// The file sink appends one line per record to "durezi-zad.jsonl" in the log folder. It opens
// the file with O_APPEND for every record and closes it afterwards, so the file is never held
// open and lines written from several threads land whole, one after another (a "find the size,
// write there" append would let two threads overwrite each other). The standard-error sink
// writes text lines and never fails. Formatting allocates nothing.
//
// Configuration (configureFileLogSink, fileLogSinkConfigFromEnvironment):
// DUREZI_ZAD_LOG_DIR is the folder (at most 1,024 bytes, else no file sink; the log and panic
// file paths must each fit in 1,200 bytes; an empty folder gives the bare file names);
// DUREZI_ZAD_LOG_FORMAT "json_lines" or "jsonl" selects JSON lines, "text" text lines, anything
// else JSON lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/runtime/io_interface.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace ui {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, err = 4, fatal = 5 };
enum class LogKind : std::uint8_t { event = 0, span_begin = 1, span_end = 2, counter = 3, gauge = 4, frame = 5 };

enum class LogFieldType : std::uint8_t { text = 0, boolean = 1, i64 = 2, u64 = 3, f64 = 4 };

struct LogField {
  Text key;
  LogFieldType type;  // any value past u64 is read as f64
  Text text;
  bool boolean;
  std::int64_t i64;
  std::uint64_t u64;
  double f64;
};

constexpr LogField logText(std::string_view key, std::string_view value) noexcept {
  return {Text(key), LogFieldType::text, Text(value), false, 0, 0, 0.0};
}
constexpr LogField logBool(std::string_view key, bool value) noexcept {
  return {Text(key), LogFieldType::boolean, Text(), value, 0, 0, 0.0};
}
constexpr LogField logInt(std::string_view key, std::int64_t value) noexcept {
  return {Text(key), LogFieldType::i64, Text(), false, value, 0, 0.0};
}
constexpr LogField logUint(std::string_view key, std::uint64_t value) noexcept {
  return {Text(key), LogFieldType::u64, Text(), false, 0, value, 0.0};
}
constexpr LogField logFloat(std::string_view key, double value) noexcept {
  return {Text(key), LogFieldType::f64, Text(), false, 0, 0, value};
}

__extension__ typedef __int128 LogTimestamp;  // nanoseconds since 1970

struct LogRecord {
  LogTimestamp timestamp;
  Text name;
  Text message;  // absent when data is nullptr; present and empty is written as ""
  const LogField* fields;
  std::size_t fieldCount;
  std::optional<std::uint64_t> spanId;
  std::optional<std::uint64_t> parentSpanId;
  std::optional<std::uint64_t> durationNs;
  const LogField* leadingField;  // written before the list; nullptr when absent
  std::uint8_t level;  // 3 bits: LogLevel, 5 to 7 fatal
  std::uint8_t kind;  // 3 bits: LogKind, 5 to 7 frame
};

struct LogSink {
  void* context;
  PlatformError (*write)(void* context, const LogRecord* record);
};

inline constexpr std::size_t kLogJsonLineCapacity = 4096;
inline constexpr std::size_t kLogTextLineCapacity = 4095;  // plus the line feed

// The bounded output the line formatters write into; full answers NoSpaceLeft and keeps what fit.
struct LogOutput {
  char* data;
  std::size_t capacity;
  std::size_t length;
};

std::string_view logLevelWord(std::uint8_t level) noexcept;
std::string_view logKindWord(std::uint8_t kind) noexcept;

// The pieces of a line; each answers NoSpaceLeft when the output is full.
PlatformError writeLogRaw(LogOutput& out, std::string_view bytes) noexcept;
PlatformError writeLogJsonHead(LogOutput& out, const LogRecord& record, std::size_t nameLimit) noexcept;
PlatformError writeLogJsonString(LogOutput& out, std::string_view bytes) noexcept;
PlatformError writeLogJsonValue(LogOutput& out, const LogField& field) noexcept;
PlatformError writeLogTextValue(LogOutput& out, const LogField& field) noexcept;
PlatformError writeLogQuotedString(LogOutput& out, std::string_view bytes) noexcept;  // raw, in quotes
PlatformError writeLogKeyEquals(LogOutput& out, std::string_view key) noexcept;  // " key="
PlatformError writeLogFloat(LogOutput& out, double value) noexcept;

// The whole JSON line with its line feed into buffer (at least kLogJsonLineCapacity bytes);
// answers its length.
std::size_t formatLogJsonLine(const LogRecord& record, char* buffer) noexcept;
// The text line into buffer (at least kLogTextLineCapacity bytes), without the line feed.
std::size_t formatLogTextLine(const LogRecord& record, char* buffer, std::size_t capacity) noexcept;

// The file sink's context. Built by configureFileLogSink; the paths live in its own stores.
struct FileLogSinkConfig {
  IoInterface io;
  Text folder;
  Text logPath;
  Text panicPath;
  bool jsonLines;
  bool fileEnabled;  // false: the folder or a path did not fit
  char folderStore[1025];
  char logPathStore[1201];
  char panicPathStore[1201];
};

inline constexpr std::size_t kLogFolderCapacity = 1024;
inline constexpr std::size_t kLogPathCapacity = 1200;

// Fills config from a folder (absent: defaultFolder) and a format value (absent: JSON lines).
void configureFileLogSink(FileLogSinkConfig& config, IoInterface io, std::optional<std::string_view> folder,
                          std::optional<std::string_view> format) noexcept;
// The same, reading DUREZI_ZAD_LOG_DIR (absent: defaultFolder) and DUREZI_ZAD_LOG_FORMAT.
void fileLogSinkConfigFromEnvironment(FileLogSinkConfig& config, IoInterface io,
                                      std::string_view defaultFolder) noexcept;
bool logFormatIsJsonLines(std::optional<std::string_view> format) noexcept;

// One warning line on standard error, "warning(scope): message", written whole under the
// stream's lock (the one lock every writer of standard error in this process takes). The level
// word and the scope are coloured only when standard error is a terminal.
void writeWarningLine(std::string_view scope, std::string_view message) noexcept;

// Text as it stands (its own line feeds included), under the same lock.
void writeStandardErrorText(std::string_view text) noexcept;

// Formats the record and appends its line to the log file; the folder is made when missing (a
// failure there is ignored): when the open finds no such file or folder, the folder is made and
// the open tried once more. Open and write failures are answered; the line is then lost.
PlatformError logSink(const FileLogSinkConfig& config, const LogRecord& record) noexcept;
// The sink functions; their contexts are a FileLogSinkConfig, unused, a LogSinkList and a LogSink.
PlatformError fileLogSink(void* config, const LogRecord* record) noexcept;
PlatformError stderrTextLogSink(void* context, const LogRecord* record) noexcept;

struct LogSinkList {
  const LogSink* sinks;
  std::size_t count;
};
// Offers the record to every sink in order; answers the first failure.
PlatformError fanOutLogSinks(void* list, const LogRecord* record) noexcept;
// Passes only records named exactly "runtime.event" to the inner sink; drops the rest with 0.
PlatformError filterRuntimeEventRecords(void* innerSink, const LogRecord* record) noexcept;

// The panic hook: with a panic file configured, writes "panic: " + message + "\n" and, when the
// return address is known (not 0), "return_address: 0x" + lowercase hex + "\n" as the whole of
// "last-panic.txt", then logs a fatal "panic" record (timestamp 0) through the file sink in JSON
// lines. The configuration is process-wide; installPanicLogConfig(nullptr) turns it off.
void installPanicLogConfig(const FileLogSinkConfig* config) noexcept;
void logPanic(std::string_view message, std::uintptr_t returnAddress) noexcept;

}  // namespace ui
