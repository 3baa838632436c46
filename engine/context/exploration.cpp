#include "engine/context/exploration.h"

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>

#include "engine/context/call_evidence.h"
#include "engine/context/internal/shell_text.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/shell_words.h"

namespace engine::context {
namespace {

using internal::BlankWordCursor;
using internal::contains;
using internal::isBlank;
using internal::isDigit;
using internal::trimBlanks;

// A git command rebuilt without its global options must stay this short.
constexpr std::size_t kMaxRebuiltGitBytes = 512;

// Equality of a word with a name a few bytes long, compared in place: a library compare of
// the two would call memcmp for every name of the word's length.
constexpr bool sameWord(std::string_view word, std::string_view name) noexcept {
  if (word.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (word[i] != name[i]) return false;
  }
  return true;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> names) noexcept {
  for (std::string_view name : names) {
    if (sameWord(word, name)) return true;
  }
  return false;
}

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// The first word (up to a space or tab) and what follows it.
struct Split {
  std::string_view word;
  std::string_view rest;
};

Split splitFirstWord(std::string_view text) noexcept {
  std::size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  return {text.substr(0, end), text.substr(end)};
}

std::string_view skipBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// A duplication target ends its word where the redirect screen says so: at the end, a space or
// tab, or a separator. ">&2x" names the file "2x".
bool endsWord(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return true;
  const char c = text[at];
  return isBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|';
}

// True when the text holds a "<&" or ">&" followed by a digit: the start of every duplication
// dropDuplications may drop. Without one, it would return the text as it is.
bool mayHoldDuplication(std::string_view text) noexcept {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    if (at > 0 && (text[at - 1] == '<' || text[at - 1] == '>') && at + 1 < text.size() && isDigit(text[at + 1])) {
      return true;
    }
  }
  return false;
}

// Drops the descriptor duplications ("2>&1", ">&2", "1<&0") so that the program rules do not
// read them as words. Only a duplication whose digits end the word is dropped: anything else
// stays for the redirect screen to judge.
std::pmr::string dropDuplications(std::string_view text, std::pmr::memory_resource* resource) {
  std::pmr::string out(resource);
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if ((c == '<' || c == '>') && i + 2 < n && text[i + 1] == '&' && isDigit(text[i + 2])) {
      std::size_t end = i + 2;
      while (end < n && isDigit(text[end])) ++end;
      if (endsWord(text, end)) {
        const std::size_t kept = out.size();
        if (kept > 0 && isDigit(out[kept - 1]) && (kept == 1 || isBlank(out[kept - 2]))) out.pop_back();
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// What a segment's first word is to the keyword peel.
enum class Keyword : std::uint8_t {
  None,      // a program name: the segment is judged from here
  Compound,  // "case", "select": never analysed
  Closes,    // "for", "esac", "done", "fi", "in": nothing left to judge
  Peeled,    // "do", "then", "else", "elif", "if", "while", "until", "!", "{", "}": skipped
};

// By the word's length first, so that a program name is told apart in one or two compares.
Keyword keywordOf(std::string_view word) noexcept {
  switch (word.size()) {
    case 1:
      return (word[0] == '!' || word[0] == '{' || word[0] == '}') ? Keyword::Peeled : Keyword::None;
    case 2:
      if (sameWord(word, "fi") || sameWord(word, "in")) return Keyword::Closes;
      return (sameWord(word, "do") || sameWord(word, "if")) ? Keyword::Peeled : Keyword::None;
    case 3:
      return sameWord(word, "for") ? Keyword::Closes : Keyword::None;
    case 4:
      if (sameWord(word, "case")) return Keyword::Compound;
      if (sameWord(word, "esac") || sameWord(word, "done")) return Keyword::Closes;
      return isOneOf(word, {"then", "else", "elif"}) ? Keyword::Peeled : Keyword::None;
    case 5:
      return (sameWord(word, "while") || sameWord(word, "until")) ? Keyword::Peeled : Keyword::None;
    case 6:
      return sameWord(word, "select") ? Keyword::Compound : Keyword::None;
    default:
      return Keyword::None;
  }
}

// Peels the shell keywords off a segment. None: a case or select compound, never analysed.
std::optional<std::string_view> peelKeywords(std::string_view segment) noexcept {
  while (true) {
    const Split first = splitFirstWord(segment);
    switch (keywordOf(first.word)) {
      case Keyword::None:
        return segment;
      case Keyword::Compound:
        return std::nullopt;
      case Keyword::Closes:
        return std::string_view();
      case Keyword::Peeled:
        segment = skipBlanks(first.rest);
        break;
    }
  }
}

// A simple command as the program rules read it: the program and the text after it.
struct NormalisedCommand {
  std::string_view program;
  std::string_view args;
};

// "git --no-pager -C .. log -5" reads as "git log -5"; an unknown global option, or a rebuilt
// text over 512 bytes, leaves the text as it was (and its first word is then no subcommand).
NormalisedCommand normaliseGit(std::string_view args) noexcept {
  BlankWordCursor words(args);
  bool skipped = false;
  while (true) {
    const std::string_view before = words.rest();
    const auto word = words.next();
    if (!word) return {"git", args};
    if (*word == "-C") {
      if (!words.next()) return {"git", args};
      skipped = true;
      continue;
    }
    if (*word == "--no-pager" || *word == "--no-optional-locks") {
      skipped = true;
      continue;
    }
    if (word->front() == '-') return {"git", args};
    const std::string_view fromSubcommand = skipBlanks(before);
    if (skipped && 4 + fromSubcommand.size() > kMaxRebuiltGitBytes) return {"git", args};
    return {"git", fromSubcommand};
  }
}

// The reading programs, chosen among by the name's first byte.
bool isReadingProgram(std::string_view program) noexcept {
  if (program.empty()) return false;
  switch (program.front()) {
    case 'a': return sameWord(program, "awk");
    case 'b': return sameWord(program, "basename");
    case 'c': return isOneOf(program, {"cat", "cut", "cd", "column", "comm", "cksum"});
    case 'd': return isOneOf(program, {"diff", "du", "df", "declare", "date", "dirname"});
    case 'e': return isOneOf(program, {"echo", "egrep", "env"});
    case 'f': return isOneOf(program, {"fgrep", "find", "file", "false", "fd", "fdfind"});
    case 'g': return sameWord(program, "grep");
    case 'h': return isOneOf(program, {"head", "hostname", "hexdump"});
    case 'i': return sameWord(program, "id");
    case 'j': return sameWord(program, "jq");
    case 'l': return sameWord(program, "ls") || sameWord(program, "local");
    case 'm': return sameWord(program, "md5sum");
    case 'n': return sameWord(program, "nl");
    case 'o': return sameWord(program, "od");
    case 'p': return isOneOf(program, {"pwd", "printf", "paste", "printenv"});
    case 'r': return isOneOf(program, {"rg", "read", "rev", "realpath", "readlink"});
    case 's': return isOneOf(program, {"stat", "sort", "sed", "strings", "shasum", "sha256sum", "sha1sum"});
    case 't': return isOneOf(program, {"tail", "type", "tr", "true", "test", "tree", "tac"});
    case 'u': return sameWord(program, "uniq") || sameWord(program, "uname");
    case 'w': return isOneOf(program, {"wc", "which", "whoami"});
    case 'x': return sameWord(program, "xxd");
    case 'y': return sameWord(program, "yq");
    case '[': return sameWord(program, "[") || sameWord(program, "[[");
    case ':': return sameWord(program, ":");
    default: return false;
  }
}

bool isReadOnlyGitSubcommand(std::string_view args) noexcept {
  const Split sub = splitFirstWord(skipBlanks(args));
  if (isOneOf(sub.word, {"status", "log", "diff", "show", "branch", "rev-parse", "ls-files", "ls-tree",
                         "describe", "blame"})) {
    return true;
  }
  if (sub.word == "config") return isReadOnlyGitConfig(sub.rest);
  if (sub.word == "remote") return isReadOnlyGitRemote(sub.rest);
  return false;
}

// "git branch" only lists: every option is a listing option, and names without one would create
// a branch.
bool isListingGitBranch(std::string_view words) noexcept {
  bool option = false;
  bool positional = false;
  BlankWordCursor cursor(words);
  while (const auto word = cursor.next()) {
    if (word->front() != '-') {
      positional = true;
      continue;
    }
    option = true;
    const bool listing =
        isOneOf(*word, {"-a", "-r", "-v", "-vv", "--all", "--remotes", "--verbose", "--list", "--show-current",
                        "--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort",
                        "--format", "--color", "--no-color"}) ||
        startsWith(*word, "--sort=") || startsWith(*word, "--format=") || startsWith(*word, "--color=");
    if (!listing) return false;
  }
  return option || !positional;
}

bool isReadOnlyGitUse(std::string_view args) noexcept {
  BlankWordCursor cursor(args);
  while (const auto word = cursor.next()) {
    if (startsWith(*word, "-o") || startsWith(*word, "--output")) return false;
  }
  const Split sub = splitFirstWord(skipBlanks(args));
  return sub.word != "branch" || isListingGitBranch(sub.rest);
}

// The sed script given by a word that starts `text` (blanks skipped by the caller): read and
// judged. On success, `text` moves past it.
bool takeSafeSedScript(std::string_view& text) noexcept {
  const auto word = readSedScriptWord(text);
  if (!word || !isSafeSedScript(word->script)) return false;
  text = word->rest;
  return true;
}

bool isReadOnlySed(std::string_view args) noexcept {
  bool script = false;
  std::string_view rest = args;
  while (true) {
    rest = skipBlanks(rest);
    if (rest.empty()) return script;
    const Split word = splitFirstWord(rest);
    if (word.word.front() != '-') {
      if (script) {
        rest = word.rest;  // an input file
        continue;
      }
      if (!takeSafeSedScript(rest)) return false;
      script = true;
      continue;
    }
    if (word.word == "-e" || word.word == "--expression") {
      rest = skipBlanks(word.rest);
      if (rest.empty() || !takeSafeSedScript(rest)) return false;
      script = true;
      continue;
    }
    constexpr std::string_view kExpressionIs = "--expression=";
    if (startsWith(word.word, kExpressionIs)) {
      rest.remove_prefix(kExpressionIs.size());
      if (rest.empty() || isBlank(rest.front()) || !takeSafeSedScript(rest)) return false;
      script = true;
      continue;
    }
    if (isOneOf(word.word, {"--quiet", "--silent", "--regexp-extended", "--separate", "--null-data",
                            "--unbuffered", "--posix"})) {
      rest = word.rest;
      continue;
    }
    // A cluster of short flags, perhaps ending in "e" with the script after it.
    std::size_t k = 1;
    while (k < word.word.size() && contains("Enrsuz", std::string_view(&word.word[k], 1))) ++k;
    if (k == word.word.size() && k > 1) {
      rest = word.rest;
      continue;
    }
    if (k == word.word.size() || word.word[k] != 'e') return false;
    if (k + 1 < word.word.size()) {
      rest.remove_prefix(k + 1);
    } else {
      rest = skipBlanks(word.rest);
      if (rest.empty()) return false;
    }
    if (!takeSafeSedScript(rest)) return false;
    script = true;
  }
}

bool isReadOnlyAwk(std::string_view args) noexcept {
  BlankWordCursor cursor(args);
  std::string_view program;
  while (true) {
    const std::string_view before = cursor.rest();
    const auto word = cursor.next();
    if (!word) return false;  // nothing after the options
    if (word->size() < 2 || word->front() != '-') {
      program = skipBlanks(before);
      break;
    }
    if (*word == "-F" || *word == "-v") {
      if (!cursor.next()) return false;
      continue;
    }
    if (!startsWith(*word, "-F") && !startsWith(*word, "-v")) return false;
  }
  if (program.find_first_of(">|@") != std::string_view::npos) return false;
  bool single = false;
  for (char c : program) {
    if (c == '\'') single = !single;
    if (c == '$' && !single) return false;
  }
  constexpr std::string_view kSystem = "system";
  for (std::size_t at = program.find(kSystem); at != std::string_view::npos; at = program.find(kSystem, at + 1)) {
    std::size_t i = at + kSystem.size();
    while (i < program.size() && (internal::isShellSpace(program[i]) || program[i] == '\\')) ++i;
    if (i < program.size() && program[i] == '(') return false;
  }
  return true;
}

bool hasFlagOf(std::string_view args, std::initializer_list<std::string_view> flags) noexcept {
  return hasForbiddenFlag(args, std::span<const std::string_view>(flags.begin(), flags.size()));
}

// The program rules: true when the reading program is used in a way that only reads.
bool passesProgramRules(const NormalisedCommand& command) noexcept {
  const std::string_view p = command.program;
  const std::string_view args = command.args;
  if (sameWord(p, "sed")) return isReadOnlySed(args);
  if (sameWord(p, "awk")) return isReadOnlyAwk(args);
  if (sameWord(p, "git")) return isReadOnlyGitUse(args);
  if (sameWord(p, "tree")) return !hasFlagOf(args, {"-o", "--output"});
  if (sameWord(p, "xxd")) return !hasFlagOf(args, {"-r", "-revert"});
  if (sameWord(p, "yq")) return !hasFlagOf(args, {"-i", "--inplace"});
  if (sameWord(p, "rg")) return !hasFlagOf(args, {"--pre", "--pre-glob"});
  if (sameWord(p, "date")) return !hasFlagOf(args, {"-s", "--set"});
  if (sameWord(p, "fd") || sameWord(p, "fdfind")) return !hasFlagOf(args, {"-x", "--exec", "-X", "--exec-batch"});
  if (sameWord(p, "sort")) {
    return !hasFlagOf(args, {"-o", "--output", "--compress-program", "-T", "--temporary-directory"});
  }
  if (sameWord(p, "find")) {
    BlankWordCursor cursor(args);
    while (const auto word = cursor.next()) {
      if (isOneOf(*word, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf",
                          "-fls"})) {
        return false;
      }
    }
    return true;
  }
  if (sameWord(p, "uniq")) {
    int operands = 0;
    BlankWordCursor cursor(args);
    while (const auto word = cursor.next()) {
      if (word->front() != '-') ++operands;
    }
    return operands < 2;  // a second operand is an output file
  }
  return true;
}

// The words stripCommandWrappers strips: it answers none for a text that starts with another.
bool isWrapperWord(std::string_view word) noexcept {
  switch (word.size()) {
    case 3: return sameWord(word, "env");
    case 4: return isOneOf(word, {"time", "nice", "exec"});
    case 5: return sameWord(word, "nohup") || sameWord(word, "xargs");
    case 6: return sameWord(word, "ionice") || sameWord(word, "stdbuf");
    case 7: return sameWord(word, "timeout") || sameWord(word, "command");
    default: return false;
  }
}

// One peeled, non-empty segment: a reading program, used only to read.
bool isReadOnlyCommand(std::string_view peeled) noexcept {
  std::string_view text = peeled;
  Split first = splitFirstWord(trimBlanks(text));
  while (isWrapperWord(first.word)) {
    const auto stripped = support::stripCommandWrappers(text);
    if (!stripped) break;
    text = *stripped;
    first = splitFirstWord(trimBlanks(text));
  }
  NormalisedCommand command{first.word, first.rest};
  if (sameWord(command.program, "git")) {
    command = normaliseGit(first.rest);
    if (!isReadOnlyGitSubcommand(command.args)) return false;
  } else if (!isReadingProgram(command.program)) {
    return false;
  }
  // The screen finds nothing to judge in a segment without ">".
  if (peeled.find('>') != std::string_view::npos && support::hasUnsafeOutputRedirection(peeled)) return false;
  return passesProgramRules(command);
}

// What the walk over a command's segments has found so far.
struct SegmentsJudged {
  bool counted = false;  // some segment held a command to judge
  bool other = false;    // some segment is not a reading command used only to read
};

// Judges one segment; false stops the walk at the first segment that makes the command other.
bool judgeSegment(void* context, std::string_view segment) noexcept {
  auto& judged = *static_cast<SegmentsJudged*>(context);
  const auto peeled = peelKeywords(trimBlanks(segment));
  if (peeled && peeled->empty()) return true;
  if (!peeled || !isReadOnlyCommand(*peeled)) {
    judged.other = true;
    return false;
  }
  judged.counted = true;
  return true;
}

ToolCallClass classifyCommand(std::string_view command, std::pmr::memory_resource* resource) {
  if (support::hasShellSubstitution(command)) return ToolCallClass::Other;
  std::pmr::string dropped(resource);
  std::string_view text = command;
  if (mayHoldDuplication(command)) {
    dropped = dropDuplications(command, resource);
    text = dropped;
  }
  // Each segment is judged as the split finds it: no list of segments is made.
  SegmentsJudged judged;
  support::visitShellWords(text, judgeSegment, &judged);
  if (judged.other) return ToolCallClass::Other;
  return judged.counted ? ToolCallClass::Exploration : ToolCallClass::Bookkeeping;
}

// Finds the closing `quote` of a part that starts at `from` (backslashes escape), or npos.
std::size_t findUnescaped(std::string_view text, std::size_t from, char quote) noexcept {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) return i;
  }
  return std::string_view::npos;
}

}  // namespace

ToolCallClass classifyToolCall(std::string_view toolName, std::string_view input,
                               std::pmr::memory_resource* resource) noexcept {
  if (toolName == "Bash") return classifyBashCommand(input, resource);
  if (isOneOf(toolName, {"Read", "Grep", "Glob", "CodeMap", "FindSymbol", "ReadArtifact", "WebFetch", "WebSearch",
                         "ReadMcpResourceTool", "ListMcpResourcesTool", "KgRecall", "KgContext"})) {
    return ToolCallClass::Exploration;
  }
  if (isOneOf(toolName, {"TaskCreate", "TaskUpdate", "TaskList", "TaskGet", "KgRemember", "ToolSearch", "BashOutput",
                         "KillShell", "TaskOutput", "TaskStop", "Monitor", "PushNotification", "AskUserQuestion",
                         "CronCreate", "CronDelete", "CronList", "SendMessage", "FormalAuditTask", "Skill"})) {
    return ToolCallClass::Bookkeeping;
  }
  return ToolCallClass::Other;
}

ToolCallClass classifyBashCommand(std::string_view input, std::pmr::memory_resource* resource) noexcept {
  const auto body = support::jsonStringField(input, "command");
  if (!body) return ToolCallClass::Other;
  try {
    const auto command = support::unescapeJsonStringStrict(*body);
    if (!command) return ToolCallClass::Other;
    return classifyCommand(*command, resource);
  } catch (const std::bad_alloc&) {
    return ToolCallClass::Other;
  }
}

ToolCallClass classifyShellCommandText(std::string_view command, std::pmr::memory_resource* resource) noexcept {
  try {
    return classifyCommand(command, resource);
  } catch (const std::bad_alloc&) {
    return ToolCallClass::Other;
  }
}

void countExplorationCalls(ExplorationCounter& counter, std::span<const tools::QueuedToolCall> batch,
                           std::pmr::memory_resource* resource) noexcept {
  for (const tools::QueuedToolCall& call : batch) {
    if (!callRan(call)) continue;
    const bool produced = callProduced(call);
    if (!produced && call.outputText.empty()) continue;
    const ToolCallClass kind = classifyToolCall(call.toolName, call.input, resource);
    if (counter.producing) continue;
    if (produced || kind == ToolCallClass::Other) {
      counter.producing = true;
    } else if (kind == ToolCallClass::Exploration &&
               counter.explorations < std::numeric_limits<std::uint32_t>::max()) {
      ++counter.explorations;
    }
  }
}

bool hasForbiddenFlag(std::string_view words, std::span<const std::string_view> flags) noexcept {
  BlankWordCursor cursor(words);
  while (const auto word = cursor.next()) {
    for (std::string_view flag : flags) {
      if (*word == flag) return true;
      if (flag.size() == 2) {
        if (word->size() >= 2 && (*word)[0] == '-' && (*word)[1] == flag[1]) return true;
      } else if (word->size() > flag.size() && startsWith(*word, flag) && (*word)[flag.size()] == '=') {
        return true;
      }
    }
  }
  return false;
}

std::optional<SedScriptWord> readSedScriptWord(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const char open = text.front();
  if (open == '\'' || open == '"') {
    const std::size_t close = open == '\'' ? text.find('\'', 1) : findUnescaped(text, 1, '"');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < text.size() && !isBlank(text[close + 1])) return std::nullopt;
    const std::string_view script = text.substr(1, close - 1);
    if (open == '"' && contains(script, "$")) return std::nullopt;
    return SedScriptWord{script, text.substr(close + 1)};
  }
  const Split word = splitFirstWord(text);
  if (contains(word.word, "$")) return std::nullopt;
  return SedScriptWord{word.word, word.rest};
}

bool isSafeSedScript(std::string_view script) noexcept {
  const std::size_t n = script.size();
  std::size_t i = 0;
  const auto skipTo = [&](std::string_view stops) {
    while (i < n && !contains(stops, std::string_view(&script[i], 1))) ++i;
  };
  while (true) {
    while (i < n && contains(" \t\n;", std::string_view(&script[i], 1))) ++i;
    if (i >= n) return true;
    // The address: line numbers, "$", "!", ",", spaces, /regex/ and \cregexc.
    while (i < n) {
      const char c = script[i];
      if (isDigit(c) || c == ' ' || c == '!' || c == '$' || c == ',') {
        ++i;
      } else if (c == '/') {
        const std::size_t close = findUnescaped(script, i + 1, '/');
        if (close == std::string_view::npos) return false;
        i = close + 1;
      } else if (c == '\\') {
        if (i + 1 >= n || script[i + 1] == '\n' || script[i + 1] == '\\') return false;
        const std::size_t close = findUnescaped(script, i + 2, script[i + 1]);
        if (close == std::string_view::npos) return false;
        i = close + 1;
      } else {
        break;
      }
    }
    if (i >= n) return true;
    const char command = script[i++];
    if (command == '#') {
      skipTo("\n");
    } else if (contains(":Tbt", std::string_view(&command, 1))) {
      skipTo("\n;");
    } else if (contains("=DGHNPQdghlnpqx{}", std::string_view(&command, 1))) {
      // No argument.
    } else if (command == 's' || command == 'y') {
      if (i >= n || script[i] == '\n' || script[i] == '\\') return false;
      const char delimiter = script[i++];
      for (int part = 0; part < 2; ++part) {
        const std::size_t close = findUnescaped(script, i, delimiter);
        if (close == std::string_view::npos) return false;
        i = close + 1;
      }
      for (; i < n && !contains("\n ;", std::string_view(&script[i], 1)); ++i) {
        if (!isDigit(script[i]) && !contains("IMgimp", std::string_view(&script[i], 1))) return false;
      }
    } else {
      return false;
    }
  }
}

bool isReadOnlyGitRemote(std::string_view words) noexcept {
  const auto first = BlankWordCursor(words).next();
  return !first || isOneOf(*first, {"-v", "--verbose", "show", "get-url"});
}

bool isReadOnlyGitConfig(std::string_view words) noexcept {
  BlankWordCursor cursor(words);
  while (const auto word = cursor.next()) {
    if (isOneOf(*word, {"-l", "--list", "--get", "--get-all", "--get-regexp", "--get-urlall"})) return true;
  }
  return false;
}

}  // namespace engine::context
