#include "engine/support/shell_words.h"

#include <new>

namespace engine::support {
namespace {

bool isTrimByte(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trimBytes(std::string_view text) noexcept {
  while (!text.empty() && isTrimByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimByte(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Walks the command once and hands every non-empty trimmed part to `emit`.
//
// Backslashes also escape inside double quotes and backquotes, and "$'...'" is read as the
// shell reads it (a backslash escapes the next byte up to the closing quote). A split must never
// see fewer separators than the shell does: reading `echo "\"" ; rm x` or `echo $'\'' ; rm x`
// with the backslash as an ordinary byte would keep "; rm x" inside a quote, and an allow rule
// for echo would cover the rm.
template <typename Emit>
void walkSegments(std::string_view command, Emit&& emit) {
  enum class Quote { None, Single, AnsiC, Double, Back };
  Quote quote = Quote::None;
  char redirect = 0;  // the '<' or '>' just seen outside quotes
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = command.size();
  auto cut = [&](std::size_t end, std::size_t width) {
    const std::string_view part = trimBytes(command.substr(start, end - start));
    if (!part.empty()) emit(part);
    start = end + width;
  };
  while (i < n) {
    const char c = command[i];
    switch (quote) {
      case Quote::Single:
        if (c == '\'') quote = Quote::None;
        ++i;
        continue;
      case Quote::AnsiC:
      case Quote::Double:
      case Quote::Back:
        if (c == '\\') {
          i += 2;
          continue;
        }
        if ((quote == Quote::AnsiC && c == '\'') || (quote == Quote::Double && c == '"') ||
            (quote == Quote::Back && c == '`')) {
          quote = Quote::None;
        }
        ++i;
        continue;
      case Quote::None:
        break;
    }
    const char pending = redirect;
    redirect = 0;
    switch (c) {
      case '\\':
        i += 2;
        continue;
      case '\'':
        quote = (i > 0 && command[i - 1] == '$') ? Quote::AnsiC : Quote::Single;
        break;
      case '"':
        quote = Quote::Double;
        break;
      case '`':
        quote = Quote::Back;
        break;
      case '<':
      case '>':
        redirect = c;
        break;
      case '&':
        if (pending != 0) break;  // ">&", "<&": a descriptor duplication
        if (i + 1 < n && command[i + 1] == '&') {
          cut(i, 2);
          i += 2;
          continue;
        }
        cut(i, 1);
        break;
      case '|':
        if (pending == '>') break;  // ">|"
        if (i + 1 < n && (command[i + 1] == '|' || command[i + 1] == '&')) {
          cut(i, 2);
          i += 2;
          continue;
        }
        cut(i, 1);
        break;
      case '\n':
      case ';':
        cut(i, 1);
        break;
      default:
        break;
    }
    ++i;
  }
  if (start < n) cut(n, 0);
}

bool isWrapperWord(std::string_view word) noexcept {
  static constexpr std::string_view kWrappers[] = {"timeout", "time",    "nice",    "ionice", "nohup",
                                                   "stdbuf",  "env",     "xargs",   "command", "exec"};
  for (std::string_view w : kWrappers) {
    if (word == w) return true;
  }
  return false;
}

bool isAssignment(std::string_view word) noexcept {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    if (!isAsciiLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

bool isDurationOrCount(std::string_view word) noexcept {
  if (word.empty()) return false;
  for (char c : word) {
    if (!isDigit(c) && c != 'h' && c != 'm' && c != 's') return false;
  }
  return true;
}

// True when the word that runs up to `at` ends there: at the end of the text, a space or tab, or a
// separator of the split. Anything else (a letter, a slash, a quote, a carriage return, another
// redirection) continues the word, and the shell would read it as part of the target.
bool endsWord(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return true;
  const char c = text[at];
  return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|';
}

// Reads the target of a ">&" that starts at `at`. A descriptor duplication ("2", "12") or a
// close ("-") ends the word and returns where it ends; any other target ("2x", "1/../x",
// "file") names a file to write, and gives npos.
std::size_t duplicationEnd(std::string_view text, std::size_t at) noexcept {
  std::size_t end = at;
  if (end < text.size() && text[end] == '-') {
    ++end;
  } else {
    while (end < text.size() && isDigit(text[end])) ++end;
    if (end == at) return std::string_view::npos;
  }
  return endsWord(text, end) ? end : std::string_view::npos;
}

}  // namespace

std::expected<ShellSegments, Error> splitShellWords(std::string_view command,
                                                   std::pmr::memory_resource* resource) {
  try {
    std::size_t count = 0;
    walkSegments(command, [&](std::string_view) { ++count; });
    ShellSegments parts(resource);
    parts.reserve(count);  // one exact allocation keeps a caller's arena use predictable
    walkSegments(command, [&](std::string_view part) { parts.push_back(part); });
    return parts;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

bool visitShellWords(std::string_view command, bool (*visit)(void* context, std::string_view part),
                     void* context) noexcept {
  bool going = true;
  walkSegments(command, [&](std::string_view part) {
    if (going) going = visit(context, part);
  });
  return going;
}

std::optional<std::string_view> stripCommandWrappers(std::string_view command) noexcept {
  std::string_view text = trimBlanks(command);
  const std::size_t firstEnd = text.find_first_of(" \t");
  if (firstEnd == std::string_view::npos) return std::nullopt;
  if (!isWrapperWord(text.substr(0, firstEnd))) return std::nullopt;
  std::string_view rest = trimBlanks(text.substr(firstEnd));
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(" \t");
    if (end == std::string_view::npos) {
      // The last word: only something that looks like a program name counts.
      const char first = rest.front();
      if (first == '-' || rest.find('=') != std::string_view::npos) return std::nullopt;
      if (first != '.' && first != '/' && !isAsciiLetter(first)) return std::nullopt;
      return rest;
    }
    const std::string_view word = rest.substr(0, end);
    if (word.front() != '-' && !isAssignment(word) && !isDurationOrCount(word)) return rest;
    rest = trimBlanks(rest.substr(end));
  }
  return std::nullopt;
}

bool hasShellSubstitution(std::string_view text) noexcept {
  if (text.find('`') != std::string_view::npos) return true;
  // From one "(" to the next: most commands hold none.
  for (std::size_t at = text.find('(', 1); at != std::string_view::npos; at = text.find('(', at + 1)) {
    const char before = text[at - 1];
    if (before == '$' || before == '<' || before == '>') return true;
  }
  return false;
}

bool hasUnsafeOutputRedirection(std::string_view text) noexcept {
  constexpr std::string_view kNullDevice = "/dev/null";
  const std::size_t n = text.size();
  bool unsafe = false;
  // Moves past each safe redirection it reads and stops at the first unsafe one.
  scanUnquoted(text, [&](std::size_t i) -> std::size_t {
    if (text[i] != '>') return 1;
    std::size_t j = i + 1;
    if (j < n && (text[j] == '>' || text[j] == '|')) ++j;
    if (j < n && text[j] == '&') {
      const std::size_t end = duplicationEnd(text, j + 1);
      unsafe = end == std::string_view::npos;
      return unsafe ? 0 : end - i;
    }
    while (j < n && isBlank(text[j])) ++j;
    unsafe = text.substr(j, kNullDevice.size()) != kNullDevice || !endsWord(text, j + kNullDevice.size());
    return unsafe ? 0 : j + kNullDevice.size() - i;
  });
  return unsafe;
}

}  // namespace engine::support
