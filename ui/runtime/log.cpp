/*
 * Builds each log line in a fixed buffer and hands the finished bytes to a file or to standard
 * error. The formatters append pieces to a LogOutput; a piece that does not fit answers
 * NoSpaceLeft, UI_TRY passes that up, and the two line functions then produce a marked, shortened
 * line. logSink sends the result through the IoInterface held in its config, which has to be
 * filled by configureFileLogSink first. The paths in that config are views into its own arrays, so
 * a copy must have them pointed at its own stores. The panic hook reaches its config through a
 * process-wide atomic pointer and reuses logSink.
 */
#include "ui/runtime/log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <charconv>

#include <unistd.h>

namespace ui {
namespace {

constexpr std::string_view kLogFileName = "durezi-zad.jsonl";
constexpr std::string_view kPanicFileName = "last-panic.txt";

PlatformError put(LogOutput& out, char c) noexcept {
  if (out.length >= out.capacity) return PlatformError::NoSpaceLeft;
  out.data[out.length++] = c;
  return PlatformError::Success;
}

// The 48 bytes exceed what a 64-bit value needs (20 characters with sign), so the to_chars result
// is used without an error check.
template <typename Int>
PlatformError writeInteger(LogOutput& out, Int value) noexcept {
  char digits[48];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  return writeLogRaw(out, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

// i128 has no to_chars in GCC 12's library: written by hand.
PlatformError writeTimestamp(LogOutput& out, LogTimestamp value) noexcept {
  __extension__ typedef unsigned __int128 U128;
  char digits[48];
  std::size_t n = 0;
  const bool negative = value < 0;
  // Negating in the unsigned type keeps the lowest 128-bit value defined, since its magnitude does
  // not fit the signed type. The digits come out lowest first and are written back to front: 120
  // is stored as "021". At most 39 are needed.
  U128 v = negative ? static_cast<U128>(0) - static_cast<U128>(value) : static_cast<U128>(value);
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  if (negative && failed(put(out, '-'))) return PlatformError::NoSpaceLeft;
  while (n > 0) {
    if (failed(put(out, digits[--n]))) return PlatformError::NoSpaceLeft;
  }
  return PlatformError::Success;
}

// Evaluates the expression once and returns its error from the enclosing function or lambda. The
// do/while wrapper makes it a single statement, so it can follow an if without braces.
#define UI_TRY(expr)                          \
  do {                                        \
    const PlatformError ui_e_ = (expr);       \
    if (failed(ui_e_)) return ui_e_;          \
  } while (0)

// Writes the complete object with its line feed. On NoSpaceLeft the buffer holds a cut, invalid
// object, so the caller must discard it, as formatLogJsonLine does.
PlatformError writeJsonBody(LogOutput& out, const LogRecord& r) noexcept {
  UI_TRY(writeLogJsonHead(out, r, r.name.size));
  if (r.message.data != nullptr) {
    UI_TRY(writeLogRaw(out, ",\"message\":"));
    UI_TRY(writeLogJsonString(out, r.message.view()));
  }
  // Presence decides, not the value: a span id of 0 is still written.
  if (r.spanId) {
    UI_TRY(writeLogRaw(out, ",\"span_id\":"));
    UI_TRY(writeInteger(out, *r.spanId));
  }
  if (r.parentSpanId) {
    UI_TRY(writeLogRaw(out, ",\"parent_span_id\":"));
    UI_TRY(writeInteger(out, *r.parentSpanId));
  }
  if (r.durationNs) {
    UI_TRY(writeLogRaw(out, ",\"duration_ns\":"));
    UI_TRY(writeInteger(out, *r.durationNs));
  }
  UI_TRY(writeLogRaw(out, ",\"fields\":{"));
  // Shared by the leading field and the list, so the comma falls between fields whichever of them
  // comes first. With no fields at all the object is written as {}.
  bool first = true;
  auto field = [&](const LogField& f) noexcept -> PlatformError {
    if (!first) UI_TRY(put(out, ','));
    first = false;
    UI_TRY(writeLogJsonString(out, f.key.view()));
    UI_TRY(put(out, ':'));
    return writeLogJsonValue(out, f);
  };
  if (r.leadingField != nullptr) UI_TRY(field(*r.leadingField));
  for (std::size_t i = 0; i < r.fieldCount; ++i) UI_TRY(field(r.fields[i]));
  // The first brace closes "fields", the second the record that writeLogJsonHead opened.
  return writeLogRaw(out, "}}\n");
}

// Same order of parts as the JSON form, but the name goes out bare and the message is quoted
// without escaping. The line feed is left to the caller, which must keep a byte free for it.
PlatformError writeTextBody(LogOutput& out, const LogRecord& r) noexcept {
  UI_TRY(writeLogRaw(out, "ts="));
  UI_TRY(writeTimestamp(out, r.timestamp));
  UI_TRY(writeLogRaw(out, " level="));
  UI_TRY(writeLogRaw(out, logLevelWord(r.level)));
  UI_TRY(writeLogRaw(out, " kind="));
  UI_TRY(writeLogRaw(out, logKindWord(r.kind)));
  UI_TRY(writeLogRaw(out, " name="));
  UI_TRY(writeLogRaw(out, r.name.view()));
  if (r.message.data != nullptr) {
    UI_TRY(writeLogRaw(out, " message="));
    UI_TRY(writeLogQuotedString(out, r.message.view()));
  }
  if (r.spanId) {
    UI_TRY(writeLogRaw(out, " span_id="));
    UI_TRY(writeInteger(out, *r.spanId));
  }
  if (r.parentSpanId) {
    UI_TRY(writeLogRaw(out, " parent_span_id="));
    UI_TRY(writeInteger(out, *r.parentSpanId));
  }
  if (r.durationNs) {
    UI_TRY(writeLogRaw(out, " duration_ns="));
    UI_TRY(writeInteger(out, *r.durationNs));
  }
  auto field = [&](const LogField& f) noexcept -> PlatformError {
    UI_TRY(writeLogKeyEquals(out, f.key.view()));
    return writeLogTextValue(out, f);
  };
  if (r.leadingField != nullptr) UI_TRY(field(*r.leadingField));
  for (std::size_t i = 0; i < r.fieldCount; ++i) UI_TRY(field(r.fields[i]));
  return PlatformError::Success;
}

// Holds a pointer, not a copy: the installed config must stay alive and unchanged for as long as a
// panic may be logged. The default sequentially consistent store and load let a thread that sees
// the pointer also see the fields filled in before it was installed.
std::atomic<const FileLogSinkConfig*> gPanicConfig{nullptr};

// folder + "/" (unless it ends in one) + name into store; false when it passes the capacity.
bool joinLogPath(char* store, std::string_view folder, std::string_view name, Text* out) noexcept {
  std::size_t n = 0;
  const bool slash = !folder.empty() && folder.back() != '/';
  const std::size_t total = folder.size() + (slash ? 1 : 0) + name.size();
  // Checked before any byte is copied, so a refusal leaves store and out untouched. "/var/log"
  // with the log file name gives 8 + 1 + 16 = 25 bytes.
  if (total > kLogPathCapacity) return false;
  // An absent folder is an empty view whose data may be null, which memcpy may not be given.
  if (!folder.empty()) std::memcpy(store, folder.data(), folder.size());
  n = folder.size();
  if (slash) store[n++] = '/';
  std::memcpy(store + n, name.data(), name.size());
  *out = Text(store, total);
  return true;
}

}  // namespace

// Masking keeps the low 3 bits, so the index stays within the table whatever the byte holds: 9
// becomes 1, "debug", while 5, 6 and 7 give "fatal".
std::string_view logLevelWord(std::uint8_t level) noexcept {
  static constexpr std::string_view kWords[] = {"trace", "debug", "info", "warn", "err", "fatal"};
  const unsigned v = level & 7u;
  return v < 5 ? kWords[v] : kWords[5];
}

std::string_view logKindWord(std::uint8_t kind) noexcept {
  static constexpr std::string_view kWords[] = {"event", "span_begin", "span_end", "counter", "gauge", "frame"};
  const unsigned v = kind & 7u;
  return v < 5 ? kWords[v] : kWords[5];
}

// Copies as much as fits before answering NoSpaceLeft, so a failed write leaves the buffer filled
// to its capacity. formatLogTextLine relies on this when it puts its mark over the end. length
// must not exceed capacity on entry, or the unsigned subtraction would wrap.
PlatformError writeLogRaw(LogOutput& out, std::string_view bytes) noexcept {
  const std::size_t room = out.capacity - out.length;
  if (bytes.size() > room) {
    std::memcpy(out.data + out.length, bytes.data(), room);
    out.length = out.capacity;
    return PlatformError::NoSpaceLeft;
  }
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.data + out.length, bytes.data(), bytes.size());
  out.length += bytes.size();
  return PlatformError::Success;
}

// Leaves the object open after the name, so the caller must add the remaining members and the
// closing brace. nameLimit counts bytes before escaping, and a limit at or above the name's size
// keeps it whole.
PlatformError writeLogJsonHead(LogOutput& out, const LogRecord& r, std::size_t nameLimit) noexcept {
  UI_TRY(writeLogRaw(out, "{\"timestamp_ns\":"));
  UI_TRY(writeTimestamp(out, r.timestamp));
  UI_TRY(writeLogRaw(out, ",\"level\":\""));
  UI_TRY(writeLogRaw(out, logLevelWord(r.level)));
  UI_TRY(writeLogRaw(out, "\",\"kind\":\""));
  UI_TRY(writeLogRaw(out, logKindWord(r.kind)));
  UI_TRY(writeLogRaw(out, "\",\"name\":"));
  const std::string_view name = r.name.view();
  return writeLogJsonString(out, name.substr(0, nameLimit));
}

// Copies unescaped stretches in one piece and stops at a quote, a backslash or a control byte
// below 0x20. For a"b it writes a at index 1, then the escaped quote, and b after the loop. Bytes
// from 0x80 up pass through unchanged, so UTF-8 text is kept as it is.
PlatformError writeLogJsonString(LogOutput& out, std::string_view bytes) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  UI_TRY(put(out, '"'));
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    UI_TRY(writeLogRaw(out, bytes.substr(runStart, i - runStart)));
    // The next run begins after the escaped byte, which is written separately below.
    runStart = i + 1;
    switch (c) {
      case '"': UI_TRY(writeLogRaw(out, "\\\"")); break;
      case '\\': UI_TRY(writeLogRaw(out, "\\\\")); break;
      case '\n': UI_TRY(writeLogRaw(out, "\\n")); break;
      case '\r': UI_TRY(writeLogRaw(out, "\\r")); break;
      case '\t': UI_TRY(writeLogRaw(out, "\\t")); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        UI_TRY(writeLogRaw(out, std::string_view(esc, 6)));
      }
    }
  }
  UI_TRY(writeLogRaw(out, bytes.substr(runStart)));
  return put(out, '"');
}

// to_chars without a precision gives the shortest digits that read back as the same double,
// independent of the locale: 0.1 stays "0.1" and 1.0 becomes "1". NaN and the infinities are
// spelled out first, and a NaN's sign is dropped.
PlatformError writeLogFloat(LogOutput& out, double value) noexcept {
  if (std::isnan(value)) return writeLogRaw(out, "nan");
  if (std::isinf(value)) return writeLogRaw(out, value < 0 ? "-inf" : "inf");
  char digits[64];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  if (r.ec != std::errc()) return writeLogRaw(out, "(float)");
  return writeLogRaw(out, std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
}

PlatformError writeLogJsonValue(LogOutput& out, const LogField& f) noexcept {
  switch (f.type) {
    case LogFieldType::text: return writeLogJsonString(out, f.text.view());
    case LogFieldType::boolean: return writeLogRaw(out, f.boolean ? "true" : "false");
    case LogFieldType::i64: return writeInteger(out, f.i64);
    case LogFieldType::u64: return writeInteger(out, f.u64);
    default: return writeLogFloat(out, f.f64);
  }
}

PlatformError writeLogQuotedString(LogOutput& out, std::string_view bytes) noexcept {
  UI_TRY(put(out, '"'));
  UI_TRY(writeLogRaw(out, bytes));
  return put(out, '"');
}

PlatformError writeLogKeyEquals(LogOutput& out, std::string_view key) noexcept {
  UI_TRY(put(out, ' '));
  UI_TRY(writeLogRaw(out, key));
  return put(out, '=');
}

// Text values differ from the JSON form in being quoted raw; numbers and booleans share its
// spelling.
PlatformError writeLogTextValue(LogOutput& out, const LogField& f) noexcept {
  if (f.type == LogFieldType::text) return writeLogQuotedString(out, f.text.view());
  return writeLogJsonValue(out, f);
}

std::size_t formatLogJsonLine(const LogRecord& record, char* buffer) noexcept {
  LogOutput out{buffer, kLogJsonLineCapacity, 0};
  // A line of exactly 4,096 bytes still counts as fitting; one byte more sends the record to the
  // short form, which drops the message, span ids, duration and fields.
  if (!failed(writeJsonBody(out, record))) return out.length;
  // The short form always fits: the head with a name of at most 128 bytes (768 escaped).
  out.length = 0;
  (void)writeLogJsonHead(out, record, 128);
  (void)writeLogRaw(out, ",\"truncated\":true}\n");
  return out.length;
}

std::size_t formatLogTextLine(const LogRecord& record, char* buffer, std::size_t capacity) noexcept {
  LogOutput out{buffer, capacity, 0};
  if (!failed(writeTextBody(out, record))) return out.length;
  constexpr std::string_view kCut = "...[truncated]";
  // The failed body has filled the buffer, so the first keep bytes are valid and the mark
  // overwrites the rest. With 4,095 bytes and a 14-byte mark, 4,081 bytes of the record survive. A
  // capacity below 14 yields just the start of the mark.
  const std::size_t keep = capacity >= kCut.size() ? capacity - kCut.size() : 0;
  out.length = keep;
  (void)writeLogRaw(out, kCut);
  return out.length;
}

bool logFormatIsJsonLines(std::optional<std::string_view> format) noexcept {
  // An exact, case-sensitive match: "TEXT" and an absent value both give JSON lines.
  return !(format && *format == "text");
}

void configureFileLogSink(FileLogSinkConfig& c, IoInterface io, std::optional<std::string_view> folder,
                          std::optional<std::string_view> format) noexcept {
  c.io = io;
  c.jsonLines = logFormatIsJsonLines(format);
  // Stays false until the folder and both paths are stored, so each early return below leaves a
  // config that logSink refuses and logPanic ignores.
  c.fileEnabled = false;
  c.folder = c.logPath = c.panicPath = Text(nullptr, 0);
  const std::string_view f = folder.value_or(std::string_view());
  if (f.size() > kLogFolderCapacity) return;
  if (!f.empty()) std::memcpy(c.folderStore, f.data(), f.size());
  // Views the config's own copy, so the caller's folder string may go away afterwards.
  c.folder = Text(c.folderStore, f.size());
  if (!joinLogPath(c.logPathStore, f, kLogFileName, &c.logPath)) return;
  if (!joinLogPath(c.panicPathStore, f, kPanicFileName, &c.panicPath)) return;
  c.fileEnabled = true;
}

// A variable that is set but empty still counts as set: the folder is then empty and defaultFolder
// is not used.
void fileLogSinkConfigFromEnvironment(FileLogSinkConfig& c, IoInterface io, std::string_view defaultFolder) noexcept {
  const char* dir = std::getenv("DUREZI_ZAD_LOG_DIR");
  const char* format = std::getenv("DUREZI_ZAD_LOG_FORMAT");
  configureFileLogSink(c, io, dir != nullptr ? std::string_view(dir) : defaultFolder,
                       format != nullptr ? std::optional<std::string_view>(format) : std::nullopt);
}

PlatformError logSink(const FileLogSinkConfig& c, const LogRecord& record) noexcept {
  if (!c.fileEnabled) return PlatformError::UnsupportedService;
  // Large enough for either form: 4,096 bytes of JSON with its line feed included, or 4,095 bytes
  // of text plus the one added here.
  char line[kLogJsonLineCapacity + 1];
  std::size_t length;
  if (c.jsonLines) {
    length = formatLogJsonLine(record, line);
  } else {
    length = formatLogTextLine(record, line, kLogTextLineCapacity);
    line[length++] = '\n';
  }
  // The folder is made only when the open finds a part of the path missing: a record costs an
  // open, a write and a close, not a walk that makes every folder of the path again first.
  int fd = -1;
  PlatformError e = c.io.operations->open(c.io.context, c.logPath, kIoWrite | kIoCreate | kIoAppend, &fd);
  // With an empty folder the path is a bare file name, so there is nothing to create and the first
  // answer stands.
  if (e == PlatformError::FileNotFound && c.folder.size != 0) {
    (void)c.io.operations->createDirectoryPath(c.io.context, c.folder);
    e = c.io.operations->open(c.io.context, c.logPath, kIoWrite | kIoCreate | kIoAppend, &fd);
  }
  if (failed(e)) return e;
  // The offset 0 has no effect, because the file was opened for appending and each write lands at
  // its end.
  e = writeAllAt(c.io, fd, Text(line, length), 0);
  // Closed even after a failed write, so the descriptor does not leak. The write error takes
  // precedence, and a close error is reported when the write went well.
  const PlatformError closed = c.io.operations->close(c.io.context, fd);
  return failed(e) ? e : closed;
}

PlatformError fileLogSink(void* config, const LogRecord* record) noexcept {
  return logSink(*static_cast<const FileLogSinkConfig*>(config), *record);
}

PlatformError stderrTextLogSink(void*, const LogRecord* record) noexcept {
  char line[kLogTextLineCapacity + 1];
  std::size_t length = formatLogTextLine(*record, line, kLogTextLineCapacity);
  line[length++] = '\n';
  // One fwrite under the stream's lock keeps the line whole against other writers of stderr.
  std::fwrite(line, 1, length, stderr);
  return PlatformError::Success;
}

// A failing sink does not stop the later ones from getting the record. An empty list answers
// Success.
PlatformError fanOutLogSinks(void* list, const LogRecord* record) noexcept {
  const auto* l = static_cast<const LogSinkList*>(list);
  PlatformError first = PlatformError::Success;
  for (std::size_t i = 0; i < l->count; ++i) {
    const PlatformError e = l->sinks[i].write(l->sinks[i].context, record);
    if (failed(e) && !failed(first)) first = e;
  }
  return first;
}

PlatformError filterRuntimeEventRecords(void* innerSink, const LogRecord* record) noexcept {
  // A record that is filtered out counts as success, so a surrounding fanOutLogSinks does not
  // report it as a failure.
  if (record->name.view() != "runtime.event") return PlatformError::Success;
  const auto* inner = static_cast<const LogSink*>(innerSink);
  return inner->write(inner->context, record);
}

void installPanicLogConfig(const FileLogSinkConfig* config) noexcept { gPanicConfig.store(config); }

void logPanic(std::string_view message, std::uintptr_t returnAddress) noexcept {
  const FileLogSinkConfig* c = gPanicConfig.load();
  if (c == nullptr || !c->fileEnabled) return;
  char text[1024];
  // The panic file's text is limited to 1,024 bytes, and whatever does not fit is cut, the address
  // line included. The results are ignored because the part that fitted is still worth writing.
  LogOutput out{text, sizeof text, 0};
  (void)writeLogRaw(out, "panic: ");
  (void)writeLogRaw(out, message);
  (void)writeLogRaw(out, "\n");
  if (returnAddress != 0) {
    char hex[32];
    const auto r = std::to_chars(hex, hex + sizeof hex, returnAddress, 16);
    (void)writeLogRaw(out, "return_address: 0x");
    (void)writeLogRaw(out, std::string_view(hex, static_cast<std::size_t>(r.ptr - hex)));
    (void)writeLogRaw(out, "\n");
  }
  // Unlike logSink, this makes the folder before writing and ignores a failure, since the write
  // that follows is tried either way.
  if (c->folder.size != 0) (void)c->io.operations->createDirectoryPath(c->io.context, c->folder);
  (void)c->io.operations->writeFileWhole(c->io.context, c->panicPath, Text(text, out.length));
  // The record below points at this local, which has to live until logSink returns.
  const LogField address = logUint("return_address", returnAddress);
  LogRecord record{};
  record.timestamp = 0;
  record.name = Text("panic");
  record.message = Text(message);
  record.fields = returnAddress != 0 ? &address : nullptr;
  record.fieldCount = returnAddress != 0 ? 1 : 0;
  record.level = static_cast<std::uint8_t>(LogLevel::fatal);
  record.kind = static_cast<std::uint8_t>(LogKind::event);
  // Works on a copy so that forcing JSON lines does not alter the installed config. The copied
  // views still point into the original's arrays, so folder and logPath are set again on the
  // copy's own stores with the same sizes.
  FileLogSinkConfig json = *c;
  json.jsonLines = true;
  json.folder = Text(json.folderStore, c->folder.size);
  json.logPath = Text(json.logPathStore, c->logPath.size);
  (void)logSink(json, record);
}

}  // namespace ui

namespace ui {

// The stream lock is recursive for the thread that owns it, so the stdio calls in between can take
// it again without deadlock. Holding it across all of them keeps the pieces together as one line,
// and the flush comes before the release so the line is pushed out while still protected.
void writeWarningLine(std::string_view scope, std::string_view message) noexcept {
  const bool colour = ::isatty(::fileno(stderr)) == 1;
  ::flockfile(stderr);
  if (colour) {
    std::fputs("\x1b[33mwarning\x1b[0m(\x1b[2m", stderr);
    std::fwrite(scope.data(), 1, scope.size(), stderr);
    std::fputs("\x1b[0m): ", stderr);
  } else {
    std::fputs("warning(", stderr);
    std::fwrite(scope.data(), 1, scope.size(), stderr);
    std::fputs("): ", stderr);
  }
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

void writeStandardErrorText(std::string_view text) noexcept {
  ::flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

}  // namespace ui
