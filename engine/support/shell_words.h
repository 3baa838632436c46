// Shell command texts read without running a shell: the split of a compound command into its
// simple commands, the strip of one leading wrapper word ("timeout 30 pytest" -> "pytest"), the
// two screens that tell whether a command can do more than its words show (a substitution, or
// an output redirection into a file), and the walk over a command's unquoted bytes that the
// redirection screen and the engine's command recognisers share.
//
// These are conservative text rules, not a shell parser. The split never looks inside a
// substitution or a redirection, which is why rules that allow commands by their words must
// also apply the screens.
//
// Everything here is pure and safe on any thread. The split allocates only its list, from the
// memory resource the caller gives (a stack arena keeps it off the heap):
//
//   std::array<std::byte, 4096> arena;
//   std::pmr::monotonic_buffer_resource resource(arena.data(), arena.size());
//   auto parts = splitShellWords("git add . && git commit", &resource);  // 2 views
#pragma once

#include <cstddef>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::support {

using ShellSegments = std::pmr::vector<std::string_view>;

// Splits a compound command into its simple commands, as views into the command.
//
// Three quote states are kept: a single quote toggles single-quoting unless inside double
// quotes or backquotes, a double quote toggles double-quoting unless inside single quotes or
// backquotes, a backquote toggles backquoting unless inside single or double quotes. Outside
// all three a backslash makes the next byte literal, and the separators are line feed, ";",
// "&" and "|", with "&&", "||" and "|&" one separator each. An "&" right after "<" or ">"
// (">&", "<&") and a "|" right after ">" (">|") belong to the redirection and do not split.
// Each part is trimmed of space, tab, carriage return and line feed; empty parts are dropped.
// Unbalanced quotes keep the rest of the line in one part. Fails only with OutOfMemory.
[[nodiscard]] std::expected<ShellSegments, Error> splitShellWords(
    std::string_view command,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource());

// Hands `visit` the parts splitShellWords would list, in order, without making the list; after
// the first part `visit` answers false for, the rest are not handed (`visit` must not throw).
// False when it stopped.
bool visitShellWords(std::string_view command, bool (*visit)(void* context, std::string_view part),
                     void* context) noexcept;

// The same function under the name the permission rules use.
[[nodiscard]] inline std::expected<ShellSegments, Error> splitCompoundCommand(
    std::string_view command,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) {
  return splitShellWords(command, resource);
}

// Strips one leading wrapper word and what it consumes: when the command (spaces and tabs
// trimmed) begins with "timeout", "time", "nice", "ionice", "nohup", "stdbuf", "env", "xargs",
// "command" or "exec" followed by more words, those words are walked: a word followed by more
// text is skipped when it begins with "-", is an assignment (a non-empty name of ASCII letters,
// digits and "_" before an "="), or is made only of digits and the letters h, m and s; the first
// other word starts the answer. A last word is the answer only when it does not begin with "-",
// holds no "=", and begins with ".", "/" or an ASCII letter. None otherwise. Callers repeat it
// until it answers none: "timeout 30 nice -n 5 pytest -q" becomes "pytest -q".
[[nodiscard]] std::optional<std::string_view> stripCommandWrappers(std::string_view command) noexcept;

// True when the text holds a backquote, "$(", "<(" or ">(" anywhere, quoted or not: a command
// or process substitution whose inner command the words do not show.
[[nodiscard]] bool hasShellSubstitution(std::string_view text) noexcept;

// True when the text holds an output redirection into anything but the null device: an
// unquoted ">", ">>" or ">|" (single quotes, double quotes and backslashes honoured) that is
// neither a descriptor duplication nor aimed at the null device. A duplication is "&" followed by
// digits only or by "-" ("2>&1", ">&2", ">&-"); the null device is the exact word "/dev/null"
// after spaces and tabs. Either must end the word: at the end of the text, a space or tab, or a
// separator (line feed, ";", "&", "|"). Anything else the shell reads as a file name, so
// ">&2x", ">&1/../x", ">&file" and "> /dev/nullx" count. Input redirection with "<" never counts.
[[nodiscard]] bool hasUnsafeOutputRedirection(std::string_view text) noexcept;

// How a scanUnquoted walk ended: at the end of the text with every quote closed, at the end
// with a quote still open, or because `visit` stopped it.
enum class ScanEnd { Closed, QuoteOpen, Stopped };

// Hands `visit` the index of every byte that is neither quoted nor escaped: a single quote
// toggles single-quoting unless inside double quotes, a double quote toggles double-quoting
// unless inside single quotes, and outside single quotes a backslash makes the next byte
// literal (a backslash as the last byte is ordinary and is visited). `visit` returns how many
// bytes to move on (1 to go to the next byte, more to pass over an operator it has read), or 0
// to stop the walk.
template <typename Visit>
ScanEnd scanUnquoted(std::string_view text, Visit&& visit) {
  bool single = false;
  bool dbl = false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (single) {
      if (c == '\'') single = false;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n) {
      i += 2;
      continue;
    }
    if (dbl) {
      if (c == '"') dbl = false;
      ++i;
      continue;
    }
    if (c == '\'') {
      single = true;
      ++i;
      continue;
    }
    if (c == '"') {
      dbl = true;
      ++i;
      continue;
    }
    const std::size_t step = visit(i);
    if (step == 0) return ScanEnd::Stopped;
    i += step;
  }
  return (single || dbl) ? ScanEnd::QuoteOpen : ScanEnd::Closed;
}

}  // namespace engine::support
