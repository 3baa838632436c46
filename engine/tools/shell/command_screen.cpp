/*
 * Runs a command string through text rules in a fixed order and stops at the first match, so the
 * order decides which warning is logged. The Windows rules ignore ASCII case, while the POSIX ones
 * compare bytes exactly. Rules before the last see the whole text, quotes included; the last
 * splits it at unquoted separators and judges each segment by its command word. The matchers only
 * report a match; logging and the DangerousCommand result are produced by the callers that act on
 * it.
 */
#include "engine/tools/shell/command_screen.h"

#include <array>
#include <cstddef>

#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::tools {
namespace {

using support::LogLevel;

constexpr char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isWordChar(char c) noexcept { return isLetter(c) || isDigit(c) || c == '_'; }

// The position of the first occurrence of `needle` (lower-case) at or after `from`, ASCII
// letters compared without regard to case; npos when none.
std::size_t findAnyCase(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Adding on the left, instead of subtracting from text.size(), avoids unsigned wrap, so a `from`
  // at the end of the text simply yields npos.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lowerAscii(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool containsAnyCase(std::string_view text, std::string_view needle) noexcept {
  return findAnyCase(text, needle) != std::string_view::npos;
}

template <std::size_t N>
bool containsAnyOf(std::string_view text, const std::array<std::string_view, N>& needles) noexcept {
  for (const std::string_view n : needles) {
    if (containsAnyCase(text, n)) return true;
  }
  return false;
}

// The subject is printed right after the prefix, so a prefix must bring its own ": ". The command
// is passed as an argument, not as the format string, so braces in it are not read as
// placeholders.
std::expected<void, Error> refuse(std::string_view prefix, std::string_view subject) {
  support::logCallSite("security", LogLevel::Warn, "{}{}", prefix, subject);
  return std::unexpected(Error::DangerousCommand);
}

// No word boundary is required on the left. In "echo reformat  c: now" the needle matches at 7,
// the scan skips the second blank to 15, and "c:" there gives true.
bool formatsDrive(std::string_view command) noexcept {
  for (std::size_t at = findAnyCase(command, "format "); at != std::string_view::npos;
       at = findAnyCase(command, "format ", at + 1)) {
    // 7 is the length of "format " with its blank; change the two together.
    std::size_t i = at + 7;
    while (i < command.size() && command[i] == ' ') ++i;
    if (i + 1 < command.size() && isLetter(command[i]) && command[i + 1] == ':') return true;
  }
  return false;
}

// A root is letter, colon, backslash, then the end of the text or a delimiter: D:\* counts,
// whereas D:\work goes on with 'w' and does not.
bool namesDriveRoot(std::string_view command) noexcept {
  for (std::size_t i = 0; i + 2 < command.size(); ++i) {
    if (!isLetter(command[i]) || command[i + 1] != ':' || command[i + 2] != '\\') continue;
    if (i + 3 == command.size()) return true;
    const char next = command[i + 3];
    // A view carries its own length, so a NUL here is a byte within the command, treated as ending
    // the path.
    if (next == '\0' || next == '\t' || next == ' ' || next == '"' || next == '\'' || next == '*') {
      return true;
    }
  }
  return false;
}

// The delete word and the switch must come from the same family, but may stand anywhere and in
// either order. A true result does not refuse by itself; the caller also requires a drive root.
bool deletesRecursively(std::string_view command) noexcept {
  static constexpr std::array<std::string_view, 2> kPsDelete{"remove-item", "erase "};
  static constexpr std::array<std::string_view, 3> kPsRecurse{"-recurse", "-r ", "-rec "};
  static constexpr std::array<std::string_view, 3> kCmdDelete{"rd ", "rmdir ", "del "};
  static constexpr std::array<std::string_view, 2> kCmdRecurse{"/s", " -s"};
  return (containsAnyOf(command, kPsDelete) && containsAnyOf(command, kPsRecurse)) ||
         (containsAnyOf(command, kCmdDelete) && containsAnyOf(command, kCmdRecurse));
}

// A "|" that is a pipe: not one of two bars in a row.
bool isPipeAt(std::string_view command, std::size_t i) noexcept {
  if (command[i] != '|') return false;
  // Both neighbours are checked so that neither bar of "||" passes. Without this test, the second
  // bar in "make || sh fix.sh" would count as a pipe into sh.
  if (i > 0 && command[i - 1] == '|') return false;
  if (i + 1 < command.size() && command[i + 1] == '|') return false;
  return true;
}

bool pipesInto(std::string_view command, std::string_view name) noexcept {
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (!isPipeAt(command, i)) continue;
    std::size_t j = i + 1;
    while (j < command.size() && (command[j] == ' ' || command[j] == '\t')) ++j;
    // j never exceeds command.size(), so substr cannot throw, and it clips at the end, so a
    // remainder shorter than the name just compares unequal.
    if (command.substr(j, name.size()) != name) continue;
    const std::size_t end = j + name.size();
    // The name has to end here: "| python -" matches python, while "| python3" goes on with a word
    // character and does not.
    if (end == command.size() || !isWordChar(command[end])) return true;
  }
  return false;
}

bool deletesRoot(std::string_view command) noexcept {
  constexpr std::string_view kText = "rm -rf /";
  for (std::size_t at = command.find(kText); at != std::string_view::npos;
       at = command.find(kText, at + 1)) {
    const std::size_t end = at + kText.size();
    if (end == command.size() || !isWordChar(command[end])) return true;
  }
  return false;
}

bool deletesHome(std::string_view command) noexcept {
  constexpr std::string_view kText = "rm -rf ~";
  for (std::size_t at = command.find(kText); at != std::string_view::npos;
       at = command.find(kText, at + 1)) {
    const std::size_t end = at + kText.size();
    // `end` is the byte after "~". "~/build" and "~/.cache" lead into a subdirectory and pass;
    // "~/" has nothing after the slash, so it is refused like a bare "~".
    const bool intoSubdirectory = end + 1 < command.size() && command[end] == '/' &&
                                  (isWordChar(command[end + 1]) || command[end + 1] == '.');
    if (!intoSubdirectory) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The rule of dangerous arguments for one segment; the refused command word or empty.
std::string_view dangerousSegment(std::string_view segment) noexcept {
  // Relies on a trimmed segment, since a leading blank would make the word empty. With no blank at
  // all, find_first_of gives npos and the word is the whole segment.
  std::string_view word = segment.substr(0, segment.find_first_of(" \t"));
  // Drops the directory part, so "/bin/rm" is judged as "rm".
  if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  using support::containsCommandToken;
  if (word == "rm") {
    const bool forced = containsCommandToken(segment, "-rf") ||
                        containsCommandToken(segment, "-fr") || containsCommandToken(segment, "-Rf");
    const bool rootOrHome = containsCommandToken(segment, "/") || containsCommandToken(segment, "~") ||
                            containsCommandToken(segment, "/*") ||
                            containsCommandToken(segment, "~/*");
    if (forced && rootOrHome) return "rm";
  }
  if (word == "chmod" && containsCommandToken(segment, "777")) return "chmod";
  // Empty means allowed. The refused words are returned as literals, not as views into the
  // segment.
  return {};
}

// `start` is the first byte after the last separator. In "cd /tmp && /bin/rm -fr ~" the separators
// at 8 and 9 give "cd /tmp", an empty segment that check accepts, and then "/bin/rm -fr ~", which
// is refused.
std::expected<void, Error> screenSegments(std::string_view command) {
  bool single = false;
  bool dbl = false;
  std::size_t start = 0;
  auto check = [&](std::size_t end) -> std::expected<void, Error> {
    const std::string_view segment = trimBlanks(command.substr(start, end - start));
    if (segment.empty()) return {};
    const std::string_view word = dangerousSegment(segment);
    if (word.empty()) return {};
    support::logCallSite("security", LogLevel::Warn, "bash blocked by cmd '{}' with dangerous args: {}",
                         word, segment);
    return std::unexpected(Error::DangerousCommand);
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // Tested before quotes and separators so that an escaped one changes no state. A backslash as
    // last byte moves i past the end, which the loop condition tolerates.
    if (c == '\\') {
      ++i;  // the next byte is ordinary
      continue;
    }
    // A quote toggles only while the other kind is closed, so the apostrophe in "it's" does not
    // open a single-quoted part.
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (!single && !dbl && (c == '&' || c == ';' || c == '|')) {
      // check reads `start` by reference, so it must run before `start` moves on.
      if (auto r = check(i); !r) return r;
      start = i + 1;
    }
  }
  // The last segment has no separator behind it; a command without separators is judged only here.
  return check(command.size());
}

}  // namespace

std::expected<void, Error> screenShellCommand(std::string_view command) {
  if (containsAnyCase(command, "format-volume") || containsAnyCase(command, "clear-disk")) {
    return refuse("win blocked: disk wipe: ", command);
  }
  if (formatsDrive(command)) return refuse("win blocked: cmd format drive: ", command);

  static constexpr std::array<std::string_view, 2> kExecute{"iex", "invoke-expression"};
  static constexpr std::array<std::string_view, 6> kDownload{
      "invoke-webrequest", "invoke-restmethod", "iwr", "irm", "downloadstring", "downloadfile"};
  // Both halves are needed, in any order: "iex $cmd" alone passes.
  if (containsAnyOf(command, kExecute) && containsAnyOf(command, kDownload)) {
    return refuse("win blocked: download-and-execute: ", command);
  }
  if (deletesRecursively(command) && namesDriveRoot(command)) {
    return refuse("win blocked: recursive delete of drive root: ", command);
  }

  static constexpr std::array<std::string_view, 5> kSubstrings{
      ":(){:|:&};:", "$(curl", "$(wget", "`curl", "`wget"};
  for (const std::string_view s : kSubstrings) {
    if (command.find(s) != std::string_view::npos) {
      support::logCallSite("security", LogLevel::Warn, "bash blocked by substring '{}': {}", s,
                           command);
      return std::unexpected(Error::DangerousCommand);
    }
  }

  static constexpr std::array<std::string_view, 8> kInterpreters{
      "sh", "bash", "zsh", "perl", "python", "ruby", "curl", "wget"};
  for (const std::string_view name : kInterpreters) {
    if (pipesInto(command, name)) {
      support::logCallSite("security", LogLevel::Warn, "bash blocked: pipe into {}: {}", name,
                           command);
      return std::unexpected(Error::DangerousCommand);
    }
  }
  if (deletesRoot(command)) return refuse("bash blocked: rm -rf / at word boundary: ", command);
  if (deletesHome(command)) return refuse("bash blocked: rm -rf ~ at word boundary: ", command);
  return screenSegments(command);
}

}  // namespace engine::tools
