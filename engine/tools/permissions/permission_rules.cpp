#include "engine/tools/permissions/permission_rules.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "engine/support/logger.h"
#include "engine/support/shell_words.h"
#include "engine/tools/permissions/internal/stack_split.h"

namespace engine::tools {
namespace {

// Divisions: small text helpers; the wrapper table; the deny reading; the command word as bash
// runs it; the shell test (what deny and ask rules read through, and the allow test); the path
// test; the other kinds.

constexpr std::size_t kMcpNameBytes = 512;

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimLeadingBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// ---- The wrapper table ----

struct WrapperOption {
  std::string_view longName;
  char shortName;  // 0: no short form
  bool takesValue;
};

constexpr WrapperOption kNiceOptions[] = {{"adjustment", 'n', true}};
constexpr WrapperOption kIoniceOptions[] = {
    {"class", 'c', true}, {"classdata", 'n', true}, {"ignore", 't', false}};
constexpr WrapperOption kStdbufOptions[] = {
    {"input", 'i', true}, {"output", 'o', true}, {"error", 'e', true}};
constexpr WrapperOption kTimeoutOptions[] = {{"kill-after", 'k', true},
                                             {"signal", 's', true},
                                             {"verbose", 'v', false},
                                             {"foreground", 0, false},
                                             {"preserve-status", 0, false}};

bool isShellWordByte(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  switch (c) {
    case '%': case '+': case ',': case '-': case '.': case '/':
    case ':': case '=': case '@': case '_':
      return true;
    default:
      return false;
  }
}

// The first word of the text (which starts at the word): up to a space or tab, made only of
// plain bytes. None for an empty word or any other byte in it.
std::optional<std::string_view> nextShellWord(std::string_view text) noexcept {
  std::size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) {
    if (!isShellWordByte(text[end])) return std::nullopt;
    ++end;
  }
  if (end == 0) return std::nullopt;
  return text.substr(0, end);
}

std::string_view afterWord(std::string_view text, std::string_view word) noexcept {
  return trimLeadingBlanks(text.substr(word.size()));
}

// Consumes the word when the text begins with exactly it.
std::string_view skipOptionalWord(std::string_view text, std::string_view word) noexcept {
  const auto next = nextShellWord(text);
  return next && *next == word ? afterWord(text, *next) : text;
}

std::optional<std::string_view> skipWrapperOptions(std::string_view text,
                                                   std::span<const WrapperOption> table) noexcept {
  while (text.size() > 1 && text.front() == '-' && !isBlank(text[1])) {
    const auto word = nextShellWord(text);
    if (!word) return std::nullopt;
    text = afterWord(text, *word);
    if (*word == "--") return text;
    const WrapperOption* option = nullptr;
    bool attached = false;
    if (word->starts_with("--")) {
      const std::string_view body = word->substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      attached = eq != std::string_view::npos;
      for (const WrapperOption& o : table) {
        if (o.longName == name) option = &o;
      }
    } else {
      for (const WrapperOption& o : table) {
        if (o.shortName != 0 && o.shortName == (*word)[1]) option = &o;
      }
      attached = word->size() > 2;
    }
    if (option == nullptr) return std::nullopt;
    if (option->takesValue && !attached) {
      const auto value = nextShellWord(text);
      if (!value) return std::nullopt;
      text = afterWord(text, *value);
    } else if (!option->takesValue && attached) {
      return std::nullopt;
    }
  }
  return text;
}

// "-5", "--5", "-+5": nice's old adjustment form.
bool isNiceAdjustment(std::string_view word) noexcept {
  if (word.size() < 2 || word.front() != '-') return false;
  std::size_t i = 1;
  if (word[i] == '-' || word[i] == '+') ++i;
  if (i == word.size()) return false;
  for (; i < word.size(); ++i) {
    if (!isDigit(word[i])) return false;
  }
  return true;
}

// Digits, optionally "." and digits, optionally one of s, m, h, d.
bool isTimeoutDuration(std::string_view word) noexcept {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < word.size() && isDigit(word[i])) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < word.size() && word[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < word.size() && (word[i] == 's' || word[i] == 'm' || word[i] == 'h' || word[i] == 'd')) ++i;
  return i == word.size();
}

// Strips one wrapper of the table and what it consumes; none when the text does not begin with
// one or its options do not read.
std::optional<std::string_view> stripTableWrapper(std::string_view text) noexcept {
  const auto word = nextShellWord(text);
  if (!word) return std::nullopt;
  std::string_view rest = afterWord(text, *word);
  if (*word == "time") return skipOptionalWord(rest, "-p");
  if (*word == "exec" || *word == "nohup") return skipOptionalWord(rest, "--");
  if (*word == "command") return skipOptionalWord(skipOptionalWord(rest, "-p"), "--");
  if (*word == "nice") {
    if (const auto next = nextShellWord(rest); next && isNiceAdjustment(*next)) rest = afterWord(rest, *next);
    return skipWrapperOptions(rest, kNiceOptions);
  }
  if (*word == "ionice") return skipWrapperOptions(rest, kIoniceOptions);
  if (*word == "stdbuf") return skipWrapperOptions(rest, kStdbufOptions);
  if (*word == "timeout") {
    const auto afterOptions = skipWrapperOptions(rest, kTimeoutOptions);
    if (!afterOptions) return std::nullopt;
    const auto duration = nextShellWord(*afterOptions);
    if (!duration || !isTimeoutDuration(*duration)) return std::nullopt;
    return afterWord(*afterOptions, *duration);
  }
  return std::nullopt;
}

// ---- The deny reading ----
//
// A deny or ask rule must cover a command however its words are spelled: bash splits words on
// any run of spaces and tabs, and runs the command after leading assignments ("FOO=1 rm"), a
// subshell or group opening ("(rm", "{ rm"), a negation ("! rm"), a reserved word that starts a
// list ("then rm", "do rm", "if rm") or "time". The deny reading of a simple command is its
// words joined by single spaces, with those leaders (and a subshell's closing parentheses)
// taken off. Quoted text is copied as it stands.

// The end of the word that starts at `at`: the next unquoted blank, or the end.
std::size_t wordEnd(std::string_view text, std::size_t at) noexcept {
  char quote = 0;
  std::size_t i = at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"') ++i;
      continue;
    }
    if (isBlank(c)) break;
    if (c == '\\') ++i;
    else if (c == '\'' || c == '"') quote = c;
  }
  return std::min(i, text.size());
}

bool isLeadingAssignment(std::string_view word) noexcept {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0 || isDigit(word.front())) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_')) return false;
  }
  return true;
}

bool isLeadingWord(std::string_view word) noexcept {
  static constexpr std::string_view kLeaders[] = {"{",     "!",    "then", "do",   "else",
                                                  "time",  "if",   "elif", "while", "until"};
  for (std::string_view leader : kLeaders) {
    if (word == leader) return true;
  }
  return isLeadingAssignment(word);
}

// The text without its leaders; `text` holds single spaces between words and none at its ends.
std::string_view stripLeaders(std::string_view text) noexcept {
  for (;;) {
    while (!text.empty() && (text.front() == '(' || text.front() == ' ')) text.remove_prefix(1);
    const std::size_t end = wordEnd(text, 0);
    const std::string_view word = text.substr(0, end);
    if (word.empty() || !isLeadingWord(word)) break;
    text.remove_prefix(end);
    if (word == "time" && text.starts_with(" -p")) text.remove_prefix(3);
  }
  while (!text.empty() && (text.back() == ')' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// A simple command's words joined by single spaces, in a stack buffer for an ordinary command.
class DenyReading {
 public:
  explicit DenyReading(std::string_view simple) {
    char* out = stack_.data();
    if (simple.size() > stack_.size()) {
      heap_.resize(simple.size());
      out = heap_.data();
    }
    std::size_t size = 0;
    std::size_t i = 0;
    while (i < simple.size()) {
      if (isBlank(simple[i])) {
        ++i;
        continue;
      }
      if (size != 0) out[size++] = ' ';
      const std::size_t end = wordEnd(simple, i);
      simple.copy(out + size, end - i, i);
      size += end - i;
      i = end;
    }
    text_ = stripLeaders(std::string_view(out, size));
  }
  DenyReading(const DenyReading&) = delete;
  DenyReading& operator=(const DenyReading&) = delete;

  [[nodiscard]] std::string_view text() const noexcept { return text_; }

 private:
  std::array<char, internal::kStackSplitCommandBytes> stack_;
  std::string heap_;
  std::string_view text_;
};

// ---- The command word as bash runs it ----

// The hex or octal digit's value; -1 for any other byte.
int digitValue(char c, int base) noexcept {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The body of a $'...' word part from `i` (just past the opening quote) to its closing quote,
// its escapes read as bash reads them; `i` ends past the closing quote.
void appendAnsiQuoted(std::string& out, std::string_view word, std::size_t& i) {
  while (i < word.size() && word[i] != '\'') {
    const char c = word[i++];
    if (c != '\\' || i == word.size()) {
      out += c;
      continue;
    }
    const char e = word[i++];
    int base = 0;
    std::size_t most = 0;
    int value = 0;
    if (e == 'x') base = 16, most = 2;
    else if (e >= '0' && e <= '7') base = 8, most = 3, value = e - '0';
    if (base != 0) {
      std::size_t taken = base == 8 ? 1 : 0;
      while (taken < most && i < word.size() && digitValue(word[i], base) >= 0) {
        value = value * base + digitValue(word[i++], base);
        ++taken;
      }
      out += static_cast<char>(value);
      continue;
    }
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': case '\'': case '"': case '?': out += e; break;
      default: out += '\\'; out += e; break;
    }
  }
  if (i < word.size()) ++i;
}

// The word with the shell's quoting taken off: a backslash keeps the byte after it, '...' keeps
// its body, "..." its body with \\, \", \$ and \` unescaped, $'...' its escapes read.
std::string unquoteShellWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\\') {
      if (i + 1 < word.size() && word[i + 1] != '\n') out += word[i + 1];
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = word.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? word.size() : close;
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
      i += 2;
      appendAnsiQuoted(out, word, i);
    } else if (c == '"') {
      ++i;
      while (i < word.size() && word[i] != '"') {
        if (word[i] == '\\' && i + 1 < word.size() && std::string_view("\\\"$`\n").find(word[i + 1]) != std::string_view::npos) {
          if (word[i + 1] != '\n') out += word[i + 1];
          i += 2;
          continue;
        }
        out += word[i++];
      }
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The deny and ask test of a reading whose command word is quoted or a path: bash runs "\rm",
// 'rm', r"m" and /bin/rm as rm, so the pattern is tried on the reading with its command word
// unquoted, and with that word cut to its last path component.
bool commandWordMatches(std::string_view specifier, std::string_view reading) {
  const std::size_t end = wordEnd(reading, 0);
  const std::string_view word = reading.substr(0, end);
  if (word.find_first_of("\\'\"/") == std::string_view::npos) return false;
  const std::string_view rest = reading.substr(end);
  std::string unquoted = unquoteShellWord(word);
  std::string candidate = unquoted;
  candidate.append(rest);
  if (bashPatternMatches(specifier, candidate)) return true;
  const std::size_t slash = unquoted.rfind('/');
  if (slash == std::string::npos || slash + 1 == unquoted.size()) return false;
  candidate.assign(unquoted, slash + 1);
  candidate.append(rest);
  return bashPatternMatches(specifier, candidate);
}

bool denyPatternMatches(std::string_view specifier, std::string_view reading) {
  return bashPatternMatches(specifier, reading) || commandWordMatches(specifier, reading);
}

// ---- The shell test ----
//
// A deny or ask rule reads through what runs another command: a shell's command string
// ("sh -c", "bash -c", "dash -c"), "eval", "find -exec", the wrappers ("env", "xargs", "exec",
// "command", "builtin", "nice", "nohup", "timeout", ...), function definitions and the bodies of
// command substitutions. What it cannot read without running the command (a command word that
// a variable, a substitution, a glob or a brace expansion makes, a command string the outer
// shell expands, a shell that reads its commands from a script or its input) is Hidden: such a
// call is asked, whatever the allow rules and the mode say.

enum class Coverage : std::uint8_t { No, Yes, Hidden };

// How deep a command string inside a command string is read; past it the call is Hidden.
constexpr int kMaxNesting = 8;
// How many wrappers and leaders one simple command is read past; past it the call is Hidden.
constexpr int kMaxReadingSteps = 64;

Coverage commandCoverage(std::string_view specifier, std::string_view command, int depth);
Coverage readingCoverage(std::string_view specifier, std::string_view reading, int depth);

bool isNameByte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
}

// Skips a $'...' body from `i` (just past its opening quote); `i` ends past the closing quote.
void skipAnsiQuoted(std::string_view text, std::size_t& i) noexcept {
  while (i < text.size() && text[i] != '\'') i += text[i] == '\\' ? 2 : 1;
  ++i;
}

// Whether the shell makes the word from something only the run knows: a parameter ("$R",
// "${IFS}", "$1"), a command substitution or arithmetic ("$(", "`"), or, outside quotes, a glob
// ("*", "?", "[...]") or a brace expansion ("{a,b}"). Quoting alone ("\rm", 'rm', $'rm') is
// known.
bool wordExpands(std::string_view word) noexcept {
  bool doubleQuoted = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && !doubleQuoted) {
      const std::size_t close = word.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '"') {
      doubleQuoted = !doubleQuoted;
    } else if (c == '`') {
      return true;
    } else if (c == '$' && i + 1 < word.size()) {
      const char n = word[i + 1];
      if (n == '\'' && !doubleQuoted) {
        i += 2;
        skipAnsiQuoted(word, i);
        --i;
      } else if (isNameByte(n) || n == '{' || n == '(' ||
                 std::string_view("@*#?$!-").find(n) != std::string_view::npos) {
        return true;
      }
    } else if (!doubleQuoted) {
      if (c == '*' || c == '?') return true;
      if ((c == '[' && word.find(']', i + 1) != std::string_view::npos) ||
          (c == '{' && word.find('}', i + 1) != std::string_view::npos)) {
        return true;
      }
    }
  }
  return false;
}

// The words of a single-spaced reading, one at a time.
class ReadingWords {
 public:
  explicit ReadingWords(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() noexcept {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t end = wordEnd(text_, at_);
    const std::string_view word = text_.substr(at_, end - at_);
    at_ = end;
    return word;
  }
  // What follows the last word handed out.
  [[nodiscard]] std::string_view rest() const noexcept { return trimLeadingBlanks(text_.substr(at_)); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The end of the parenthesised body that starts at `from` (just past its "("): the index of its
// closing ")", or npos when it does not close.
std::size_t closingParen(std::string_view text, std::size_t from) noexcept {
  int open = 1;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = text.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '(') {
      ++open;
    } else if (c == ')' && --open == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The bodies of the command's substitutions ("$(...)", "`...`", "<(...)", ">(...)"), outermost
// only (their own are read when the body is); false when one does not close.
bool collectSubstitutions(std::string_view text, std::vector<std::string_view>& out) {
  bool doubleQuoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char n = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\\') {
      i += 2;
    } else if (c == '\'' && !doubleQuoted) {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return true;
      i = close + 1;
    } else if (c == '$' && n == '\'' && !doubleQuoted) {
      i += 2;
      skipAnsiQuoted(text, i);
    } else if (c == '"') {
      doubleQuoted = !doubleQuoted;
      ++i;
    } else if (c == '`') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '`') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) return false;
      out.push_back(text.substr(i + 1, j - i - 1));
      i = j + 1;
    } else if (n == '(' && (c == '$' || (!doubleQuoted && (c == '<' || c == '>')))) {
      const std::size_t close = closingParen(text, i + 2);
      if (close == std::string_view::npos) return false;
      out.push_back(text.substr(i + 2, close - i - 2));
      i = close + 1;
    } else {
      ++i;
    }
  }
  return true;
}

Coverage joined(Coverage a, Coverage b) noexcept {
  if (a == Coverage::Yes || b == Coverage::Yes) return Coverage::Yes;
  if (a == Coverage::Hidden || b == Coverage::Hidden) return Coverage::Hidden;
  return Coverage::No;
}

// A command string the outer shell hands on (the string of "sh -c", the words of "eval"): read
// as the commands it runs; when the outer shell expands something in it, what it holds is known
// only at run time, and a string that is not covered as written is Hidden.
Coverage stringCoverage(std::string_view specifier, std::string_view text, bool expands, int depth) {
  if (depth >= kMaxNesting) return Coverage::Hidden;
  const Coverage inner = commandCoverage(specifier, text, depth + 1);
  if (inner == Coverage::Yes || !expands) return inner;
  return Coverage::Hidden;
}

bool isShellName(std::string_view name) noexcept {
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "ash", "zsh", "ksh", "mksh", "posh"};
  for (std::string_view shell : kShells) {
    if (name == shell) return true;
  }
  return false;
}

// A shell started with the words after its name: with -c its command string is read; without,
// it runs a script or its input, which no rule can read.
Coverage shellCoverage(std::string_view specifier, std::string_view rest, int depth) {
  ReadingWords words(rest);
  bool commandString = false;
  std::optional<std::string_view> word;
  while ((word = words.next())) {
    if (*word == "--" || *word == "-") {
      word = words.next();
      break;
    }
    if (word->size() < 2 || (word->front() != '-' && word->front() != '+')) break;
    if (word->starts_with("--")) {
      if (*word == "--rcfile" || *word == "--init-file") (void)words.next();
      continue;
    }
    bool takesValue = false;
    for (char letter : word->substr(1)) {
      if (letter == 'c') commandString = true;
      if (letter == 'o' || letter == 'O') takesValue = true;
    }
    if (takesValue) (void)words.next();
  }
  if (!commandString) return Coverage::Hidden;
  if (!word) return Coverage::No;
  return stringCoverage(specifier, unquoteShellWord(*word), wordExpands(*word), depth);
}

// "eval" joins its words with spaces and runs the result.
Coverage evalCoverage(std::string_view specifier, std::string_view rest, int depth) {
  ReadingWords words(rest);
  std::string text;
  bool expands = false;
  while (const auto word = words.next()) {
    if (!text.empty()) text += ' ';
    text += unquoteShellWord(*word);
    expands = expands || wordExpands(*word);
  }
  return stringCoverage(specifier, text, expands, depth);
}

// "find ... -exec cmd ... ;" (and -execdir, -ok, -okdir) runs cmd for each file it finds.
Coverage findCoverage(std::string_view specifier, std::string_view rest, int depth) {
  if (depth >= kMaxNesting) return Coverage::Hidden;
  ReadingWords words(rest);
  Coverage result = Coverage::No;
  while (const auto word = words.next()) {
    const std::string action = unquoteShellWord(*word);
    if (action != "-exec" && action != "-execdir" && action != "-ok" && action != "-okdir") continue;
    const std::string_view from = words.rest();
    std::size_t length = 0;
    while (const auto argument = words.next()) {
      const std::string plain = unquoteShellWord(*argument);
      if (plain == ";" || plain == "+") break;
      length = static_cast<std::size_t>(argument->data() + argument->size() - from.data());
    }
    result = joined(result, readingCoverage(specifier, stripLeaders(from.substr(0, length)), depth + 1));
    if (result == Coverage::Yes) return result;
  }
  return result;
}

// What "env" runs: past its options and assignments; -S splits its value into the command.
// `split` is set when the command is a string to read; none when the words do not read.
std::optional<std::string_view> skipEnvWords(std::string_view rest, std::optional<std::string>& split) {
  ReadingWords words(rest);
  std::string_view at = rest;
  while (const auto word = words.next()) {
    const std::string_view after = words.rest();
    if (*word == "--") return after;
    if (*word == "-u" || *word == "--unset" || *word == "-C" || *word == "--chdir") {
      if (!words.next()) return std::nullopt;
    } else if (*word == "-S" || *word == "--split-string" || word->starts_with("-S") ||
               word->starts_with("--split-string=")) {
      std::string_view value = word->starts_with("--") ? word->substr(word->find('=') == std::string_view::npos
                                                                          ? word->size()
                                                                          : word->find('=') + 1)
                                                       : word->substr(2);
      if (value.empty()) {
        const auto next = words.next();
        if (!next) return std::nullopt;
        value = *next;
      }
      std::string text = unquoteShellWord(value);
      if (!words.rest().empty()) {
        text += ' ';
        text.append(words.rest());
      }
      split = std::move(text);
      return std::string_view{};
    } else if (word->front() != '-' && !isLeadingAssignment(*word)) {
      return at;
    }
    at = words.rest();
  }
  return std::string_view{};
}

// What "xargs" runs: past its options, some of which take a value.
std::string_view skipXargsWords(std::string_view rest) {
  static constexpr std::string_view kWithValue[] = {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a"};
  ReadingWords words(rest);
  std::string_view at = rest;
  while (const auto word = words.next()) {
    if (*word == "--") return words.rest();
    if (word->front() != '-') return at;
    for (std::string_view option : kWithValue) {
      if (*word == option) (void)words.next();
    }
    at = words.rest();
  }
  return {};
}

// What "exec" runs: past -c, -l and -a NAME.
std::string_view skipExecWords(std::string_view rest) {
  ReadingWords words(rest);
  std::string_view at = rest;
  while (const auto word = words.next()) {
    if (*word == "--") return words.rest();
    if (word->size() < 2 || word->front() != '-') return at;
    if (word->find('a') != std::string_view::npos) (void)words.next();
    at = words.rest();
  }
  return {};
}

// The deny and ask test of one deny reading: the words as they stand, then through what runs
// another command, each time with the command word as bash runs it ("\rm", 'rm' and /bin/rm run
// rm).
Coverage readingCoverage(std::string_view specifier, std::string_view reading, int depth) {
  std::string owned;  // the reading with its command word rewritten as bash runs it
  std::string_view current = reading;
  for (int step = 0; step < kMaxReadingSteps; ++step) {
    if (denyPatternMatches(specifier, current)) return Coverage::Yes;
    const std::string_view word = current.substr(0, wordEnd(current, 0));
    if (word.empty()) return Coverage::No;
    if (wordExpands(word)) return Coverage::Hidden;
    const std::string_view rest = trimLeadingBlanks(current.substr(word.size()));
    // A function's definition ("f() { rm x; }", "function f { rm x; }") runs nothing itself, but
    // its body is the command the later "f" runs.
    if (word.ends_with("()") || word.ends_with("(){")) {
      current = stripLeaders(rest);
      continue;
    }
    if (word == "function") {
      ReadingWords words(rest);
      (void)words.next();
      current = stripLeaders(words.rest());
      if (current.starts_with("()")) current = stripLeaders(trimLeadingBlanks(current.substr(2)));
      continue;
    }
    std::string nameStore;
    std::string_view name = word;
    if (word.find_first_of("\\'\"/") != std::string_view::npos) {
      nameStore = unquoteShellWord(word);
      if (const std::size_t slash = nameStore.rfind('/'); slash != std::string::npos && slash + 1 < nameStore.size()) {
        nameStore.erase(0, slash + 1);
      }
      name = nameStore;
    }
    if (isShellName(name)) return shellCoverage(specifier, rest, depth);
    if (name == "eval") return evalCoverage(specifier, rest, depth);
    if (name == "find") return findCoverage(specifier, rest, depth);
    std::optional<std::string_view> next;
    if (name == "env") {
      std::optional<std::string> split;
      next = skipEnvWords(rest, split);
      if (split) return stringCoverage(specifier, *split, false, depth);
    } else if (name == "xargs") {
      next = skipXargsWords(rest);
    } else if (name == "exec") {
      next = skipExecWords(rest);
    } else if (name == "builtin" || name == "busybox") {
      next = rest;
    }
    if (next) {
      if (next->empty()) return Coverage::No;
      current = stripLeaders(*next);
      continue;
    }
    if (name != word) {
      std::string rewritten(name);
      if (!rest.empty()) {
        rewritten += ' ';
        rewritten.append(rest);
      }
      owned = std::move(rewritten);
      current = owned;
      continue;
    }
    if (const auto stripped = stripTableWrapper(current); stripped && !stripped->empty() && stripped->front() != '-') {
      current = stripLeaders(*stripped);
      continue;
    }
    if (const auto stripped = support::stripCommandWrappers(current)) {
      current = stripLeaders(trimBlanks(*stripped));
      continue;
    }
    std::string_view base = reading;
    while (const auto stripped = support::stripCommandWrappers(base)) base = *stripped;
    return denyPatternMatches(specifier, base) ? Coverage::Yes : Coverage::No;
  }
  return Coverage::Hidden;
}

// The deny and ask test of a command's simple commands, after the bodies of its substitutions.
Coverage partsCoverage(std::string_view specifier, std::string_view command, const support::ShellSegments& parts,
                       int depth) {
  Coverage result = Coverage::No;
  if (support::hasShellSubstitution(command)) {
    std::vector<std::string_view> bodies;
    if (!collectSubstitutions(command, bodies)) result = Coverage::Hidden;
    for (std::string_view body : bodies) {
      result = joined(result, depth >= kMaxNesting ? Coverage::Hidden : commandCoverage(specifier, body, depth + 1));
      if (result == Coverage::Yes) return result;
    }
  }
  if (parts.empty()) return joined(result, bashPatternMatches(specifier, {}) ? Coverage::Yes : Coverage::No);
  for (std::string_view part : parts) {
    const DenyReading reading(part);
    result = joined(result, readingCoverage(specifier, reading.text(), depth));
    if (result == Coverage::Yes) return result;
  }
  return result;
}

// A nested command string, split on the heap (the outermost command uses the stack arena).
Coverage commandCoverage(std::string_view specifier, std::string_view command, int depth) {
  const auto parts = support::splitCompoundCommand(command);
  if (!parts) return Coverage::Yes;
  return partsCoverage(specifier, command, *parts, depth);
}

bool allowCommandMatches(std::string_view specifier, std::string_view simple) {
  std::string_view current = trimBlanks(simple);
  for (;;) {
    if (bashPatternMatches(specifier, current)) return true;
    if (const auto rest = stripTableWrapper(current); rest && !rest->empty() && rest->front() != '-') {
      current = *rest;
      continue;
    }
    return false;
  }
}

Coverage shellRuleCoverage(std::string_view specifier, const ToolInput& input, RuleListKind listKind) {
  const bool allow = listKind == PermissionBehavior::Allow;
  // The member the Bash tool runs. Unreadable (the input does not decode, or the command is not
  // a string): every deny and ask rule covers it, no allow rule.
  const auto member = input.stringMember("command");
  if (!member) return allow ? Coverage::No : Coverage::Yes;
  const std::string_view command = member->value_or(std::string_view{});
  // The split does not look inside substitutions and redirections, so an allow rule for
  // "git status" would otherwise cover `git status "$(rm -rf ~)"` and `git status > ~/.bashrc`.
  // The screens read the command as bash gets it: the split trims each part, and a trimmed
  // carriage return would hide that bash reads ">&2\r" as a file named "2\r".
  if (allow && (support::hasShellSubstitution(command) || support::hasUnsafeOutputRedirection(command))) {
    return Coverage::No;
  }

  internal::StackCommandSplit splitter;
  const auto parts = splitter.split(command);
  if (!parts) return allow ? Coverage::No : Coverage::Yes;
  if (!allow) return partsCoverage(specifier, command, *parts, 0);
  if (parts->empty()) return bashPatternMatches(specifier, {}) ? Coverage::Yes : Coverage::No;
  for (std::string_view part : *parts) {
    if (!allowCommandMatches(specifier, part)) return Coverage::No;
  }
  return Coverage::Yes;
}

// ---- The path test ----

// The path as the glob reads it: the part after the anchor (less one leading "/"), cut to its
// last component when the glob names none; none when the path does not lie in the anchor.
std::optional<std::string_view> pathBelowAnchor(std::string_view path, std::string_view anchor,
                                                std::string_view specifier) {
  if (!path.starts_with(anchor)) return std::nullopt;
  if (anchor.back() != '/' && path.size() != anchor.size() && path[anchor.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = path.substr(anchor.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (specifier.find('/') == std::string_view::npos) {
    const std::size_t cut = rest.rfind('/');
    if (cut != std::string_view::npos) rest = rest.substr(cut + 1);
  }
  return rest;
}

std::optional<ContextDirectory> anchorDirectory(const PermissionRule& rule) noexcept {
  switch (static_cast<PathAnchor>(rule.flags & 3)) {
    case PathAnchor::Root: return std::nullopt;
    case PathAnchor::Home: return ContextDirectory::Home;
    case PathAnchor::ProjectRoot: return ContextDirectory::ProjectRoot;
    case PathAnchor::WorkingDirectory: return ContextDirectory::WorkingDirectory;
  }
  return std::nullopt;
}

// The part of the path the rule's glob reads, below the rule's anchor; none when the path does
// not lie in it. `resolved` picks the path and the anchor as their links reach them, else both
// as spelled (resolved against the context as text).
std::optional<std::string_view> ruleSubject(const PermissionRule& rule, const CallTarget& target,
                                            bool resolved) {
  const auto& path = resolved ? target.resolved() : target.spelledAbsolute();
  if (!path) return std::nullopt;
  std::string_view anchor = "/";
  if (const auto which = anchorDirectory(rule)) {
    const auto& dir = resolved ? target.resolvedDirectory(*which) : target.directory(*which);
    if (!dir) return std::nullopt;
    anchor = *dir;
  }
  return pathBelowAnchor(*path, anchor, rule.specifier);
}

bool pathRuleMatches(const PermissionRule& rule, const CallTarget& target, RuleListKind listKind) {
  if (target.spelled().empty()) return false;
  const auto spelled = ruleSubject(rule, target, false);
  const bool spelledMatch = spelled && pathGlobMatch(rule.specifier, *spelled);
  const auto resolved = ruleSubject(rule, target, true);
  // Without a link on the way both readings are the same text: one glob answers for both.
  const bool resolvedMatch = resolved && (spelled && *resolved == *spelled
                                              ? spelledMatch
                                              : pathGlobMatch(rule.specifier, *resolved));
  // A link must not carry a write past a deny rule, nor an allow rule past its own folder.
  if (listKind == PermissionBehavior::Allow) return spelledMatch && resolvedMatch;
  return spelledMatch || resolvedMatch;
}

// ---- The other kinds ----

bool webDomainMatches(std::string_view specifier, std::string_view input) {
  const auto url = findRawJsonString(input, "url");
  if (!url) return false;
  std::string_view rest = *url;
  if (rest.size() >= 3) {
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
      rest = rest.substr(scheme + 3);
    }
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/:?#"));
  if (host.empty()) return false;
  if (host == specifier) return true;
  if (specifier.size() >= 2 && specifier.starts_with("*.")) {
    const std::string_view suffix = specifier.substr(1);  // ".domain"
    return host.size() > suffix.size() && host.ends_with(suffix);
  }
  return false;
}

bool toolPasses(const PermissionRule& rule, std::string_view toolName) {
  if (rule.tool == "Agent") return toolName == "Task" || toolName == "Agent";
  if (rule.tool == toolName) return true;
  const std::string_view t = rule.tool;
  return t.size() >= 2 && !t.starts_with("mcp__") && t.find("__") != std::string_view::npos &&
         toolName.size() == t.size() + 5 && toolName.starts_with("mcp__") && toolName.substr(5) == t;
}

// A rule whose tool is "mcp" is always built with the kind mcp_match; anything else is a fault
// of the rule builder, reported once per meeting.
void failUnexpectedRuleKind(PermissionRuleKind kind) noexcept {
  support::logCallSite("permission", support::LogLevel::Error,
                       "rule for tool=mcp has kind {}, expected {}", ruleKindName(kind),
                       ruleKindName(PermissionRuleKind::McpMatch));
}

// Builds the concatenation into a fixed MCP name buffer; none when it does not fit.
class McpName {
 public:
  bool append(std::string_view piece) noexcept {
    if (size_ + piece.size() > buffer_.size()) return false;
    piece.copy(buffer_.data() + size_, piece.size());
    size_ += piece.size();
    return true;
  }
  [[nodiscard]] std::string_view view() const noexcept { return {buffer_.data(), size_}; }

 private:
  std::array<char, kMcpNameBytes> buffer_{};
  std::size_t size_ = 0;
};

// Every kind: whether the rule covers the call.
bool otherRuleMatches(const PermissionRule& rule, std::string_view toolName, const RuleCall& call,
                      RuleListKind listKind) {
  const std::string_view input = call.input.text();
  if (rule.tool == "mcp") {
    if (rule.kind != PermissionRuleKind::McpMatch) failUnexpectedRuleKind(rule.kind);
    return mcpPatternMatches(rule.specifier, toolName);
  }
  if (!toolPasses(rule, toolName)) return false;
  switch (rule.kind) {
    case PermissionRuleKind::All:
      return true;
    case PermissionRuleKind::BashPattern:
      return shellRuleCoverage(rule.specifier, call.input, listKind) != Coverage::No;
    case PermissionRuleKind::PowershellPattern:
      return bashPatternMatches(rule.specifier, findRawJsonString(input, "command").value_or(std::string_view{}));
    case PermissionRuleKind::PathPattern:
      return pathRuleMatches(rule, call.target, listKind);
    case PermissionRuleKind::WebDomain:
      return webDomainMatches(rule.specifier, input);
    case PermissionRuleKind::SkillMatch: {
      const auto name = findRawJsonString(input, "name");
      if (!name) return false;
      if ((rule.flags & kSkillPrefixFlag) != 0) return name->starts_with(rule.specifier);
      return *name == rule.specifier;
    }
    case PermissionRuleKind::AgentName: {
      const auto type = findRawJsonString(input, "subagent_type");
      return type && *type == rule.specifier;
    }
    case PermissionRuleKind::McpMatch:
      return mcpPatternMatches(rule.specifier, toolName);
  }
  return false;
}

}  // namespace

std::string_view ruleKindName(PermissionRuleKind kind) noexcept {
  switch (kind) {
    case PermissionRuleKind::All: return "all";
    case PermissionRuleKind::BashPattern: return "bash_pattern";
    case PermissionRuleKind::PowershellPattern: return "powershell_pattern";
    case PermissionRuleKind::PathPattern: return "path_pattern";
    case PermissionRuleKind::WebDomain: return "web_domain";
    case PermissionRuleKind::SkillMatch: return "skill_match";
    case PermissionRuleKind::AgentName: return "agent_name";
    case PermissionRuleKind::McpMatch: return "mcp_match";
  }
  return "unknown";
}

bool wildcardMatch(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t starP = std::string_view::npos;
  std::size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      starP = p;
      starT = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bashPatternMatches(std::string_view pattern, std::string_view command) noexcept {
  if (pattern.size() >= 2 && (pattern.ends_with(":*") || pattern.ends_with(" *"))) {
    const std::string_view prefix = pattern.substr(0, pattern.size() - 2);
    if (command == prefix) return true;
    return command.size() > prefix.size() && command.starts_with(prefix) && command[prefix.size()] == ' ';
  }
  return wildcardMatch(pattern, command);
}

bool pathGlobMatch(std::string_view glob, std::string_view path) {
  // reach[j]: the glob read so far can match the first j bytes of the path.
  std::vector<char> reach(path.size() + 1, 0);
  std::vector<char> next(path.size() + 1, 0);
  reach[0] = 1;
  std::size_t i = 0;
  while (i < glob.size()) {
    if (glob[i] == '*') {
      const bool doubleStar = i + 1 < glob.size() && glob[i + 1] == '*';
      i += doubleStar ? 2 : 1;
      if (doubleStar && i < glob.size() && glob[i] == '/') ++i;
      next[0] = reach[0];
      for (std::size_t j = 1; j <= path.size(); ++j) {
        const bool extend = next[j - 1] && (doubleStar || path[j - 1] != '/');
        next[j] = static_cast<char>(reach[j] || extend);
      }
    } else {
      next[0] = 0;
      for (std::size_t j = 1; j <= path.size(); ++j) {
        next[j] = static_cast<char>(reach[j - 1] && path[j - 1] == glob[i]);
      }
      ++i;
    }
    reach.swap(next);
  }
  return reach[path.size()] != 0;
}

bool mcpPatternMatches(std::string_view pattern, std::string_view toolName) noexcept {
  constexpr std::string_view kPrefix = "mcp__";
  if (!pattern.starts_with(kPrefix)) return false;
  McpName name;
  if (!toolName.starts_with(kPrefix) && !name.append(kPrefix)) return false;
  if (!name.append(toolName)) return false;
  const std::string_view rest = pattern.substr(kPrefix.size());
  const std::size_t sep = rest.find("__");
  McpName want;
  if (sep == std::string_view::npos) {
    if (!want.append(kPrefix) || !want.append(rest) || !want.append("__")) return false;
    return name.view().starts_with(want.view());
  }
  const std::string_view server = rest.substr(0, sep);
  const std::string_view tool = rest.substr(sep + 2);
  const bool prefix = !tool.empty() && tool.back() == '*';
  if (!want.append(kPrefix) || !want.append(server) || !want.append("__") ||
      !want.append(prefix ? tool.substr(0, tool.size() - 1) : tool)) {
    return false;
  }
  return prefix ? name.view().starts_with(want.view()) : name.view() == want.view();
}

bool ruleMatchesCall(const PermissionRule& rule, const MatchContext& context,
                     std::string_view toolName, std::string_view input, RuleListKind listKind) {
  const ToolInput decoded(input);
  const CallTarget target = CallTarget::fromInput(context, input);
  return ruleMatchesCall(rule, toolName, RuleCall{decoded, target}, listKind);
}

bool ruleMatchesCall(const PermissionRule& rule, std::string_view toolName, const RuleCall& call,
                     RuleListKind listKind) {
  return ruleCoverage(rule, toolName, call, listKind) != RuleCoverage::None;
}

RuleCoverage ruleCoverage(const PermissionRule& rule, std::string_view toolName, const RuleCall& call,
                          RuleListKind listKind) {
  if (rule.kind == PermissionRuleKind::BashPattern && rule.tool != "mcp" && toolPasses(rule, toolName)) {
    switch (shellRuleCoverage(rule.specifier, call.input, listKind)) {
      case Coverage::No: return RuleCoverage::None;
      case Coverage::Yes: return RuleCoverage::Covered;
      case Coverage::Hidden: return RuleCoverage::Unknowable;
    }
  }
  return otherRuleMatches(rule, toolName, call, listKind) ? RuleCoverage::Covered : RuleCoverage::None;
}

bool ruleAppliesToTool(const PermissionRule& rule, const MatchContext&, std::string_view toolName) {
  if (rule.tool == "mcp") return mcpPatternMatches(rule.specifier, toolName);
  if (rule.tool == "Agent") return toolName == "Task" || toolName == "Agent";
  return rule.tool == toolName;
}

bool skillAllowsTool(const SkillToolPolicy& policy, std::string_view toolName, const ToolInput& input) {
  bool listed = false;
  for (const std::string& name : policy.allowedTools) {
    if (name == toolName) listed = true;
  }
  if (!listed) return false;
  for (const SkillToolPolicy* level = &policy; level != nullptr; level = level->parent) {
    const CallTarget target = CallTarget::fromInput(level->matchContext, input.text());
    const RuleCall call{input, target};
    if (!level->allowRules.empty()) {
      bool any = false;
      for (const PermissionRule& rule : level->allowRules) {
        if (ruleMatchesCall(rule, toolName, call, PermissionBehavior::Allow)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
    for (const PermissionRule& rule : level->denyRules) {
      if (ruleMatchesCall(rule, toolName, call, PermissionBehavior::Deny)) return false;
    }
  }
  return true;
}

bool skillAllowsSkillCall(const SkillToolPolicy& policy, const ToolInput& input) {
  constexpr std::string_view kSkill = "Skill";
  for (const SkillToolPolicy* level = &policy; level != nullptr; level = level->parent) {
    const CallTarget target = CallTarget::fromInput(level->matchContext, input.text());
    const RuleCall call{input, target};
    bool applied = false;
    bool matched = false;
    for (const PermissionRule& rule : level->allowRules) {
      if (rule.tool == "Agent") continue;
      const bool applies = rule.tool == kSkill || (rule.tool == "mcp" && mcpPatternMatches(rule.specifier, kSkill));
      if (!applies) continue;
      applied = true;
      if (ruleMatchesCall(rule, kSkill, call, PermissionBehavior::Allow)) {
        matched = true;
        break;
      }
    }
    if (applied && !matched) return false;
    for (const PermissionRule& rule : level->denyRules) {
      if (ruleMatchesCall(rule, kSkill, call, PermissionBehavior::Deny)) return false;
    }
  }
  return true;
}

bool skillAllowsTool(const SkillToolPolicy& policy, std::string_view toolName, std::string_view input) {
  const ToolInput decoded(input);
  return skillAllowsTool(policy, toolName, decoded);
}

bool skillAllowsSkillCall(const SkillToolPolicy& policy, std::string_view input) {
  const ToolInput decoded(input);
  return skillAllowsSkillCall(policy, decoded);
}

}  // namespace engine::tools
