/*
 * Finds the lowest-numbered command file, reads it into the caller's buffer, deletes it and parses
 * its text. parseAutomationCommand gets only a name from the scan and then opens the path itself,
 * so the file may vanish or change in between. The resulting argument is a piece of the caller's
 * buffer, which must stay untouched while the command is in use. No state is kept between calls: a
 * file left in the folder is simply found again.
 */
#include "ui/automation/command_files.h"

#include <cstring>
#include <limits>

#include "ui/automation/argument_decoding.h"
#include "ui/automation/automation_commands.h"

namespace ui::automation {
namespace {

constexpr std::string_view kPrefix = "command-";
constexpr std::string_view kSuffix = ".txt";
// 8 bytes of prefix, one digit and 4 bytes of suffix. Checking this first keeps the subtraction in
// commandFileNumber from wrapping below zero.
constexpr std::size_t kMinNameBytes = 13;
constexpr std::size_t kPathCapacity = 256;

Text folderOf(const AutomationSettings& s) noexcept { return Text(s.folder, s.folderLength); }

// The best candidate so far. A nameLength of 0 means none yet, and number has no meaning until
// then.
struct ScanState {
  const AutomationSettings* settings;
  char* name;
  std::size_t nameLength;
  std::uint64_t number;
};

void considerEntry(void* user, Text entry) {
  auto& scan = *static_cast<ScanState*>(user);
  const std::string_view name = entry.view();
  // Different names can carry one number: command-7.txt and command-07.txt both give 7, so ties do
  // occur.
  const auto number = commandFileNumber(name);
  if (!number) return;
  // The first listed wins a tie.
  if (scan.nameLength != 0 && *number >= scan.number) return;
  // Regular files only; the listing's own kind is not asked, so every candidate is checked with
  // lstat (a command file is rare next to the folder's other files).
  const IoInterface io = scan.settings->io;
  if (io.operations->statPath == nullptr) return;
  char pathStore[kPathCapacity];
  Text path;
  if (failed(joinPath(pathStore, sizeof pathStore, folderOf(*scan.settings), entry, &path))) return;
  IoPathStatus status{};
  if (failed(io.operations->statPath(io.context, path, &status)) || status.kind != IoPathKind::regular) return;
  // The copy fits because commandFileNumber refuses names longer than the caller's buffer. It
  // comes after the stat, so a directory with a smaller number cannot displace a file already
  // found. No terminator is written.
  std::memcpy(scan.name, name.data(), name.size());
  scan.nameLength = name.size();
  scan.number = *number;
}

// Kind 0 is also a valid table index, so a caller must test present before it reads kind.
AutomationCommand noCommand(PlatformError error = PlatformError::Success) noexcept {
  return AutomationCommand{Text(), 0, 0, error};
}

}  // namespace

std::optional<std::uint64_t> commandFileNumber(std::string_view name) noexcept {
  if (name.size() < kMinNameBytes || name.size() > kCommandFileNameCapacity) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a next digit of 5
    // passes and gives 2^64 - 1, while for 6 the limit drops to 1844674407370955160 and the name
    // is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t scanAutomationCommandFiles(const AutomationSettings& settings, char* name) noexcept {
  const IoInterface io = settings.io;
  if (io.operations == nullptr || io.operations->listDirectory == nullptr) return 0;
  ScanState scan{&settings, name, 0, 0};
  // A listing error keeps the best name found so far.
  (void)io.operations->listDirectory(io.context, folderOf(settings), considerEntry, &scan);
  return scan.nameLength;
}

std::int64_t commandStaleAgeNs(const AutomationSettings& settings) noexcept {
  // Low word first; the high word carries the sign of the 128-bit count.
  const auto high = static_cast<std::int64_t>(settings.word1);
  if (high > 0 || (high == 0 && settings.word0 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    return std::numeric_limits<std::int64_t>::max();
  // With a high word of -1 the count is word0 - 2^64, which fits 64 bits only if word0 has its top
  // bit set; 2^63 gives exactly the minimum.
  if (high < -1 || (high == -1 && settings.word0 < (std::uint64_t{1} << 63)))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(settings.word0);
}

void setCommandStaleAgeNs(AutomationSettings& settings, std::int64_t ns) noexcept {
  settings.word0 = static_cast<std::uint64_t>(ns);
  // Extends the sign into the high word. With 0 there, -1 would read back as a huge positive age
  // and saturate to the maximum.
  settings.word1 = ns < 0 ? ~std::uint64_t{0} : 0;
}

AutomationCommand parseCommandText(std::string_view text) noexcept {
  text = trimAutomationSpace(text);
  if (text.empty()) return noCommand();
  // Only a space separates the word from its argument: a tab makes one longer word.
  const std::size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  // The second trim removes extra separators: "shortcut   seven" splits into "shortcut" and "
  // seven", which becomes "seven".
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : trimAutomationSpace(text.substr(space + 1));
  for (std::size_t k = 0; k < kAutomationCommandKindCount; ++k) {
    const CommandWord& entry = kAutomationCommandWords[k];
    if (entry.word != word) continue;
    std::string_view kept = argument;
    switch (entry.rule) {
      case ArgumentRule::dropped: kept = {}; break;
      case ArgumentRule::optional: break;
      case ArgumentRule::required:
        if (argument.empty()) return noCommand(PlatformError::InvalidCommand);
        break;
      case ArgumentRule::onOff:
        if (argument != "on" && argument != "off") return noCommand(PlatformError::InvalidCommand);
        break;
    }
    // The table index is the kind, so the table must keep the order of AutomationCommandKind.
    return AutomationCommand{Text(kept), static_cast<std::uint8_t>(k), 1, PlatformError::Success};
  }
  return noCommand(PlatformError::InvalidCommand);
}

AutomationCommand parseAutomationCommand(const AutomationSettings& settings, char* buffer,
                                         std::size_t capacity) noexcept {
  char name[kCommandFileNameCapacity];
  const std::size_t nameLength = scanAutomationCommandFiles(settings, name);
  if (nameLength == 0) return noCommand();
  const IoInterface io = settings.io;
  // A non-zero name length proves that operations is not null, since the scan returns 0 otherwise.
  const IoOperations& ops = *io.operations;
  char pathStore[kPathCapacity];
  Text path;
  if (failed(joinPath(pathStore, sizeof pathStore, folderOf(settings), Text(name, nameLength), &path)))
    return noCommand();

  int fd = -1;
  if (failed(ops.open(io.context, path, kIoRead, &fd))) return noCommand();  // stays for a later frame
  std::size_t length = 0;
  // A read may return fewer bytes than asked, so it resumes at offset length until end of file or
  // a full buffer.
  while (length < capacity) {
    std::size_t got = 0;
    if (failed(ops.pread(io.context, fd, buffer + length, capacity - length, length, &got))) {
      (void)ops.close(io.context, fd);
      return noCommand();
    }
    if (got == 0) break;
    length += got;
  }
  (void)ops.close(io.context, fd);

  // A full buffer cannot show whether more bytes follow. This must precede the line feed test, or
  // a long file cut just after a line feed would run truncated.
  if (length == capacity) {
    (void)ops.deleteFile(io.context, path);
    return noCommand(PlatformError::CommandTooLarge);
  }
  if (length == 0 || buffer[length - 1] != '\n') {
    // Still being written, or abandoned: only a stale one goes, unread.
    IoPathStatus status{};
    std::int64_t now = 0;
    if (ops.statPath != nullptr && ops.realTimeNs != nullptr && !failed(ops.statPath(io.context, path, &status)) &&
        !failed(ops.realTimeNs(io.context, &now)) && now > 0 && now - status.modifiedNs >= commandStaleAgeNs(settings))
      (void)ops.deleteFile(io.context, path);
    return noCommand();
  }
  // Deleted before it runs: from here the command is consumed whatever happens next.
  if (const PlatformError e = ops.deleteFile(io.context, path); failed(e) && e != PlatformError::FileNotFound)
    return noCommand(e);
  // A file already gone counts as deleted. Other deletion errors return before this point, since a
  // file left behind would be found and run again.
  return parseCommandText(std::string_view(buffer, length));
}

}  // namespace ui::automation
