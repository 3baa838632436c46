#include "ui/bridge/saved_window_state.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace ui::bridge {
namespace {

constexpr std::string_view kFileName = "windows.ksn";
constexpr std::string_view kHeader = ".{\n  .windows = .{\n";
constexpr std::string_view kTrailer = "  },\n}\n";

struct Cursor {
  char* tail;  // the unused part of the read buffer, for decoded strings
  std::size_t tailLength;
};

std::size_t findFrom(std::string_view text, std::string_view needle, std::size_t from) noexcept {
  return from > text.size() ? std::string_view::npos : text.find(needle, from);
}

// The position just past the first "=" after the key's first occurrence.
std::optional<std::size_t> valueStart(std::string_view entry, std::string_view key) noexcept {
  std::size_t at = entry.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t eq = findFrom(entry, "=", at + key.size());
  if (eq == std::string_view::npos) return std::nullopt;
  return eq + 1;
}

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string_view> readWindowStateString(std::string_view entry, std::string_view key,
                                                      Cursor& cursor) noexcept {
  auto start = valueStart(entry, key);
  if (!start) return std::nullopt;
  std::size_t open = findFrom(entry, "\"", *start);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t i = open + 1;
  bool escaped = false;
  for (; i < entry.size() && entry[i] != '"'; ++i) {
    if (static_cast<unsigned char>(entry[i]) < 0x20) return std::nullopt;
    if (entry[i] == '\\') {
      escaped = true;
      ++i;
    }
  }
  if (i >= entry.size()) return std::nullopt;
  std::string_view raw = entry.substr(open + 1, i - open - 1);
  if (!escaped) return raw;
  std::size_t n = 0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    char c = raw[k];
    if (c == '\\') {
      if (++k >= raw.size()) return std::nullopt;
      switch (raw[k]) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'x': {
          if (k + 2 >= raw.size()) return std::nullopt;
          int hi = hexDigit(raw[k + 1]), lo = hexDigit(raw[k + 2]);
          if (hi < 0 || lo < 0) return std::nullopt;
          c = static_cast<char>(hi * 16 + lo);
          k += 2;
          break;
        }
        default:
          return std::nullopt;
      }
    }
    if (n >= cursor.tailLength) return std::nullopt;
    cursor.tail[n++] = c;
  }
  std::string_view decoded(cursor.tail, n);
  cursor.tail += n;
  cursor.tailLength -= n;
  return decoded;
}

std::size_t skipSpaces(std::string_view entry, std::size_t at) noexcept {
  while (at < entry.size() && entry[at] == ' ') ++at;
  return at;
}

std::optional<float> readWindowStateNumber(std::string_view entry, std::string_view key) noexcept {
  auto start = valueStart(entry, key);
  if (!start) return std::nullopt;
  std::size_t at = skipSpaces(entry, *start), end = at;
  while (end < entry.size() && ((entry[end] >= '0' && entry[end] <= '9') || entry[end] == '-' || entry[end] == '.'))
    ++end;
  if (end == at) return std::nullopt;
  float value = 0;
  auto result = std::from_chars(entry.data() + at, entry.data() + end, value, std::chars_format::fixed);
  if (result.ec != std::errc() || result.ptr != entry.data() + end) return std::nullopt;
  return value;
}

std::optional<bool> readWindowStateBool(std::string_view entry, std::string_view key) noexcept {
  auto start = valueStart(entry, key);
  if (!start) return std::nullopt;
  std::size_t at = skipSpaces(entry, *start);
  if (entry.size() - at < 4) return std::nullopt;
  if (entry.substr(at, 4) == "true") return true;
  if (entry.substr(at, 5) == "false") return false;
  return std::nullopt;
}

std::uint64_t readWindowStateId(std::string_view entry) noexcept {
  auto start = valueStart(entry, ".id");
  if (!start) return 0;
  std::size_t at = skipSpaces(entry, *start), end = at;
  while (end < entry.size() && entry[end] >= '0' && entry[end] <= '9') ++end;
  std::uint64_t id = 0;
  auto result = std::from_chars(entry.data() + at, entry.data() + end, id);
  return result.ec == std::errc() ? id : 0;
}

SavedWindowEntry parseWindowStateFields(std::string_view entry, std::string_view label, Cursor& cursor) noexcept {
  SavedWindowEntry e;
  e.id = readWindowStateId(entry);
  e.label = label;
  e.title = readWindowStateString(entry, ".title", cursor).value_or(std::string_view());
  e.open = readWindowStateBool(entry, ".open").value_or(true);
  e.focused = readWindowStateBool(entry, ".focused").value_or(false);
  e.x = readWindowStateNumber(entry, ".x").value_or(0.0f);
  e.y = readWindowStateNumber(entry, ".y").value_or(0.0f);
  e.width = readWindowStateNumber(entry, ".width").value_or(720.0f);
  e.height = readWindowStateNumber(entry, ".height").value_or(480.0f);
  e.scale = readWindowStateNumber(entry, ".scale").value_or(1.0f);
  e.maximized = readWindowStateBool(entry, ".maximized").value_or(false);
  e.fullscreen = readWindowStateBool(entry, ".fullscreen").value_or(false);
  return e;
}

// Calls visit(entryText, label) for each entry in file order until it answers false.
template <typename Visit>
void forEachEntry(std::string_view text, Cursor& cursor, Visit visit) noexcept {
  std::size_t search = 0;
  while (true) {
    std::size_t at = findFrom(text, ".label", search);
    if (at == std::string_view::npos) return;
    std::size_t open = text.rfind('{', at);
    if (open == std::string_view::npos) return;
    std::size_t close = at;
    bool inString = false;
    for (; close < text.size(); ++close) {
      char c = text[close];
      if (inString && c == '\\') {
        ++close;
      } else if (c == '"') {
        inString = !inString;
      } else if (!inString && c == '}') {
        break;
      }
    }
    if (close >= text.size()) return;
    std::string_view entry = text.substr(open, close - open + 1);
    auto label = readWindowStateString(text.substr(at, close - at + 1), ".label", cursor);
    if (!visit(entry, label)) return;
    search = at + 6;
  }
}

// Reads the first capacity bytes; FileNotFound when the file cannot be opened.
PlatformError readStateFile(const WindowStateFile& file, char* buffer, std::size_t capacity, std::size_t* length) noexcept {
  *length = 0;
  const IoOperations& io = *file.io.operations;
  int fd = -1;
  PlatformError e = io.open(file.io.context, Text(file.path, file.pathLength), kIoRead, &fd);
  if (e != PlatformError::Success) return PlatformError::FileNotFound;
  while (*length < capacity) {
    std::size_t got = 0;
    e = io.pread(file.io.context, fd, buffer + *length, capacity - *length, *length, &got);
    if (e != PlatformError::Success || got == 0) break;
    *length += got;
  }
  io.close(file.io.context, fd);
  return e;
}

void appendQuoted(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void appendNumber(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char digits[64];
  auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  out.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

void appendEntry(std::string& out, const SavedWindowEntry& e) {
  auto flag = [&](std::string_view key, bool value) {
    out += key;
    out += value ? "true" : "false";
  };
  auto number = [&](std::string_view key, float value) {
    out += key;
    appendNumber(out, value);
  };
  out += "    .{ .id = ";
  out += std::to_string(e.id);
  out += ", .label = ";
  appendQuoted(out, e.label);
  out += ", .title = ";
  appendQuoted(out, e.title);
  flag(", .open = ", e.open);
  flag(", .focused = ", e.focused);
  number(", .x = ", e.x);
  number(", .y = ", e.y);
  number(", .width = ", e.width);
  number(", .height = ", e.height);
  number(", .scale = ", e.scale);
  flag(", .maximized = ", e.maximized);
  flag(", .fullscreen = ", e.fullscreen);
  out += " },\n";
}

// Writes text to a fresh temp sibling, syncs it and renames it over the file, so a crash leaves
// either the old file or the new one, never a torn one. The folder is not synced after the rename:
// a power loss may then bring back the previous file, whole, which only reopens a window where it
// was one report earlier; the flush cost the UI thread one more sync per frame report.
PlatformError replaceStateFile(const WindowStateFile& file, std::string_view text) noexcept {
  const IoOperations& io = *file.io.operations;
  void* ctx = file.io.context;
  std::uint8_t random[6];
  PlatformError e = io.randomBytes(ctx, random, sizeof random);
  if (e != PlatformError::Success) return e;
  char temp[kWindowStatePathCapacity + 32];
  static constexpr char kHex[] = "0123456789abcdef";
  std::memcpy(temp, file.path, file.pathLength);
  std::size_t n = file.pathLength;
  std::memcpy(temp + n, ".tmp-", 5);
  n += 5;
  for (std::uint8_t b : random) {
    temp[n++] = kHex[b >> 4];
    temp[n++] = kHex[b & 15];
  }
  const Text tempPath(temp, n);
  int fd = -1;
  e = io.open(ctx, tempPath, kIoWrite | kIoCreate | kIoExclusive, &fd);
  if (e != PlatformError::Success) return e;
  e = writeAllAt(file.io, fd, Text(text), 0);
  if (e == PlatformError::Success) e = io.fsync(ctx, fd);
  PlatformError closed = io.close(ctx, fd);
  if (e == PlatformError::Success) e = closed;
  if (e == PlatformError::Success) e = io.rename(ctx, tempPath, Text(file.path, file.pathLength));
  if (e != PlatformError::Success) io.deleteFile(ctx, tempPath);
  return e;
}

}  // namespace

void configureWindowStateFile(WindowStateFile& file, IoInterface io, std::string_view directory) noexcept {
  file.io = io;
  file.enabled = false;
  file.folderLength = 0;
  file.pathLength = 0;
  if (directory.empty()) {
    std::memcpy(file.path, kFileName.data(), kFileName.size());
    file.pathLength = kFileName.size();
    file.enabled = io.operations != nullptr;
    return;
  }
  Text joined;
  if (joinPath(file.path, kWindowStatePathCapacity, Text(directory), Text(kFileName), &joined) != PlatformError::Success)
    return;
  std::memcpy(file.folder, directory.data(), directory.size());
  file.folderLength = directory.size();
  file.pathLength = joined.size;
  file.enabled = io.operations != nullptr;
}

std::optional<SavedWindowEntry> loadWindowState(const WindowStateFile& file, std::string_view label, char* buffer,
                                                std::size_t capacity) noexcept {
  if (!file.enabled || label.empty()) return std::nullopt;
  std::size_t length = 0;
  if (readStateFile(file, buffer, capacity, &length) != PlatformError::Success) return std::nullopt;
  Cursor cursor{buffer + length, capacity - length};
  std::string_view text(buffer, length);
  std::optional<SavedWindowEntry> found;
  forEachEntry(text, cursor, [&](std::string_view entry, std::optional<std::string_view> entryLabel) {
    if (!entryLabel || *entryLabel != label) return true;
    found = parseWindowStateFields(entry, *entryLabel, cursor);
    return false;
  });
  return found;
}

PlatformError saveWindowState(const WindowStateFile& file, const SavedWindowEntry& entry) noexcept {
  if (!file.enabled || entry.label.empty()) return PlatformError::Success;
  try {
    if (file.folderLength != 0) {
      PlatformError e = file.io.operations->createDirectoryPath(file.io.context, Text(file.folder, file.folderLength));
      if (e != PlatformError::Success) return e;
    }
    std::unique_ptr<char[]> buffer(new char[kWindowStateBufferBytes * 2]);
    std::size_t length = 0;
    PlatformError read = readStateFile(file, buffer.get(), kWindowStateBufferBytes, &length);
    // A file that opened but could not be read is kept as it is: rewriting it from nothing would
    // drop every other window's entry.
    if (read != PlatformError::Success && read != PlatformError::FileNotFound) return read;
    Cursor cursor{buffer.get() + kWindowStateBufferBytes, kWindowStateBufferBytes};
    SavedWindowEntry entries[kMaxSavedWindows];
    std::size_t count = 0;
    forEachEntry(std::string_view(buffer.get(), length), cursor,
                 [&](std::string_view text, std::optional<std::string_view> label) {
                   if (!label || label->empty()) return true;
                   entries[count++] = parseWindowStateFields(text, *label, cursor);
                   return count < kMaxSavedWindows;
                 });
    bool placed = false;
    for (std::size_t i = 0; i < count && !placed; ++i) {
      // By label alone: ids are handed out in the order windows open, so another run's window
      // may carry this id and keeps its own record.
      if (entries[i].label == entry.label) {
        entries[i] = entry;
        placed = true;
      }
    }
    if (!placed) {
      if (count == kMaxSavedWindows) return PlatformError::Success;  // full: the new label is not kept
      entries[count++] = entry;
    }
    std::string text(kHeader);
    for (std::size_t i = 0; i < count; ++i) appendEntry(text, entries[i]);
    text += kTrailer;
    if (text.size() > kWindowStateBufferBytes) return PlatformError::NoSpaceLeft;
    // A report that changes nothing (the same frame and state again) finds the file already
    // holding these bytes, read to its end: writing them again would only cost a sync.
    if (read == PlatformError::Success && length < kWindowStateBufferBytes &&
        std::string_view(buffer.get(), length) == text)
      return PlatformError::Success;
    return replaceStateFile(file, text);
  } catch (const std::bad_alloc&) {
    return PlatformError::OutOfMemory;
  }
}

}  // namespace ui::bridge
