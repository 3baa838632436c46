/*
 * Rendering takes two passes: cutSegments splits the body into text, shell and file-reference
 * segments, then renderSkillBody walks them in order and appends each result to one output string.
 * The cut is finished before anything is rendered, so argument values, command output and inserted
 * file bytes are not searched for further constructs. Segments are views into the caller's body,
 * which must stay alive for the call. The renderers absorb their own problems by writing a marker
 * or the token as written; std::bad_alloc alone is left to travel up, where renderSkillBody turns
 * it into OutOfMemory.
 */
#include "engine/tools/agents/skill_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "engine/support/captured_child.h"
#include "engine/support/child_process.h"
#include "engine/support/home_directory.h"
#include "engine/support/logger.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools::agents {
namespace {

using support::LogLevel;

// These three names serve twice: inside "${...}" in text segments, and as environment variables of
// the shell child. A change here alters both, and kLongestDirectoryName must still cover the
// longest of them.
constexpr std::string_view kSkillDirVariable = "ZOZIRI_SKILL_DIR";
constexpr std::string_view kProjectDirVariable = "ZOZIRI_PROJECT_DIR";
constexpr std::string_view kSessionIdVariable = "ZOZIRI_SESSION_ID";
constexpr std::size_t kFileReadChunk = 16384;

enum class SegmentKind : std::uint8_t { Text, Shell, FileReference };

// Text: `text` is the range of the body. Shell: `text` is the command. File reference: `text`
// is the path and `token` the whole token as written.
struct Segment {
  SegmentKind kind = SegmentKind::Text;
  std::string_view text;
  std::string_view token;
};

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentifierByte(char c) noexcept { return isLetter(c) || isDigit(c) || c == '_'; }

// ---- Cutting the body into segments ----

// The fenced block whose opener starts at `pos`; returns where scanning resumes.
std::size_t cutFencedBlock(std::string_view body, std::size_t pos, std::vector<Segment>& out) {
  const std::size_t openerEnd = body.find('\n', pos);
  // An opener on the body's last line has no command lines, so it becomes an empty command instead
  // of staying text.
  if (openerEnd == std::string_view::npos) {
    out.push_back({SegmentKind::Shell, {}, {}});
    return body.size();
  }
  // Whatever follows "```!" on the opener line is dropped; the command starts on the next line.
  const std::size_t commandStart = openerEnd + 1;
  std::size_t line = commandStart;
  while (line <= body.size()) {
    // A line that merely begins with "```" closes the block. For "```!\necho hi\n```\nend" the
    // command starts at 5 and the closing line at 13; stepping back over the line feed gives bytes
    // 5 to 11, "echo hi", and scanning resumes at 17, on "end".
    if (body.size() - line >= 3 && body.substr(line, 3) == "```") {
      std::size_t commandEnd = line;
      if (commandEnd > commandStart) --commandEnd;  // the line feed that ends the last command line
      out.push_back({SegmentKind::Shell, body.substr(commandStart, commandEnd - commandStart), {}});
      const std::size_t closeEnd = body.find('\n', line);
      // The closing line goes together with its line feed, so the text after the block follows the
      // command's output directly.
      return closeEnd == std::string_view::npos ? body.size() : closeEnd + 1;
    }
    const std::size_t next = body.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  // Without a closing line the rest of the body is the command, its last line feed included.
  out.push_back({SegmentKind::Shell, body.substr(commandStart), {}});
  return body.size();
}

// The file reference whose "@" is at `pos`; npos when the "@" is ordinary text.
std::size_t cutFileReference(std::string_view body, std::size_t pos, std::vector<Segment>& out) {
  // Reading the byte after "@" relies on the caller having checked that one exists.
  if (body[pos + 1] == '"') {
    const std::size_t close = body.find('"', pos + 2);
    // An unclosed quote or an empty pair makes the "@" ordinary text; nothing has been pushed yet,
    // so the caller has only its own text segment to undo.
    if (close == std::string_view::npos || close == pos + 2) return std::string_view::npos;
    out.push_back({SegmentKind::FileReference, body.substr(pos + 2, close - pos - 2),
                   body.substr(pos, close + 1 - pos)});
    return close + 1;
  }
  // The carriage return ends a path too, so a reference at the end of a CRLF line does not take it
  // into the file name.
  std::size_t end = body.find_first_of(" \t\r\n", pos + 1);
  if (end == std::string_view::npos) end = body.size();
  if (end == pos + 1) return std::string_view::npos;
  out.push_back({SegmentKind::FileReference, body.substr(pos + 1, end - pos - 1), body.substr(pos, end - pos)});
  return end;
}

// The next position of one byte at or after a point, found with memchr and kept until the scan
// passes it, so plain text between constructs is skipped at memchr speed.
class NextByte {
 public:
  NextByte(std::string_view body, char byte) noexcept : body_(body), byte_(byte) {}
  std::size_t from(std::size_t pos) noexcept {
    // The kept hit is valid only while positions do not go backwards. A missing byte is stored as
    // body_.size(), which no later position passes, so one failed search is not repeated, and each
    // instance scans the body at most once.
    if (!found_ || next_ < pos) {
      const void* hit = pos < body_.size() ? std::memchr(body_.data() + pos, byte_, body_.size() - pos) : nullptr;
      next_ = hit == nullptr ? body_.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - body_.data());
      found_ = true;
    }
    return next_;
  }

 private:
  std::string_view body_;
  char byte_;
  std::size_t next_ = 0;
  bool found_ = false;
};

std::vector<Segment> cutSegments(std::string_view body) {
  std::vector<Segment> segments;
  std::size_t textStart = 0;
  std::size_t pos = 0;
  // Text from textStart up to `end` becomes a segment, possibly an empty one, which renders as
  // nothing. Each construct must flush before it pushes its own segment, or the output order would
  // change.
  auto flushText = [&](std::size_t end) {
    segments.push_back({SegmentKind::Text, body.substr(textStart, end - textStart), {}});
  };
  // Only these bytes can begin a construct.
  NextByte backtick(body, '`');
  NextByte bang(body, '!');
  NextByte at(body, '@');
  while (pos < body.size()) {
    pos = std::min({backtick.from(pos), bang.from(pos), at.from(pos)});
    if (pos >= body.size()) break;
    // Both tests look at the raw body, not at the segments cut so far. In "!`a`!`b`" the second
    // "!" follows a backtick, so it stays text.
    const bool lineStart = pos == 0 || body[pos - 1] == '\n';
    const bool afterBlank = pos == 0 || isBlank(body[pos - 1]);
    const char c = body[pos];
    if (lineStart && c == '`' && body.size() - pos >= 4 && body.substr(pos, 4) == "```!") {
      flushText(pos);
      pos = cutFencedBlock(body, pos, segments);
      textStart = pos;
      continue;
    }
    if (afterBlank && c == '!' && pos + 1 < body.size() && body[pos + 1] == '`') {
      const std::size_t close = body.find('`', pos + 2);
      // The closing backtick may stand on a later line. Without one, nothing is flushed and the
      // "!" is passed over as text.
      if (close != std::string_view::npos) {
        flushText(pos);
        segments.push_back({SegmentKind::Shell, body.substr(pos + 2, close - pos - 2), {}});
        pos = close + 1;
        textStart = pos;
        continue;
      }
    }
    if (afterBlank && c == '@' && pos + 1 < body.size()) {
      // The text has to be pushed before the reference to keep the order, but whether there is a
      // reference is known only afterwards. On npos the resize below takes the text segment back,
      // and textStart has not moved, so the same bytes are flushed again later.
      const std::size_t before = segments.size();
      flushText(pos);
      const std::size_t resume = cutFileReference(body, pos, segments);
      if (resume != std::string_view::npos) {
        pos = resume;
        textStart = pos;
        continue;
      }
      segments.resize(before);
    }
    ++pos;
  }
  flushText(body.size());
  return segments;
}

// ---- Text segments ----

std::optional<std::size_t> parseIndex(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Dividing first keeps the test itself from overflowing: value * 10 + digit fits exactly when
    // value is at most (SIZE_MAX - digit) / 10.
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;  // does not fit: no index
    value = value * 10 + digit;
  }
  return value;
}

// The longest name a "${...}" placeholder can hold.
constexpr std::size_t kLongestDirectoryName = 18;

// An index past the end adds nothing, yet the caller still consumes the placeholder, so "[$5]"
// with two arguments gives "[]".
void appendArgument(std::string& out, std::span<const std::string> arguments, std::size_t index) {
  if (index < arguments.size()) out += arguments[index];
}

// An unknown name and a known name without a value both give nullopt, which leaves the placeholder
// as written. A value that is given but empty replaces it with nothing.
std::optional<std::string_view> namedDirectoryValue(std::string_view name, const SkillRenderOptions& options) {
  if (name == kSkillDirVariable) return options.skillDirectory;
  if (name == kProjectDirVariable) return options.projectDirectory;
  if (name == kSessionIdVariable) return options.sessionId;
  return std::nullopt;
}

// Tries the placeholder rules at the "$" of `text[i]`; returns the bytes consumed, 0 when the
// "$" is ordinary text.
std::size_t renderPlaceholder(std::string_view text, std::size_t i, const SkillRenderOptions& options,
                              std::string& out) {
  // The rules below run from most to least specific and their order matters: "$ARGUMENTS" would
  // otherwise be taken for a declared name. `rest` leaves out the "$", so each return value adds
  // one byte for it.
  const std::string_view rest = text.substr(i + 1);
  if (rest.starts_with("{")) {
    // Only a known name can follow, so the "}" is looked for no further than the longest one:
    // a "${" without its "}" costs a few bytes, not the rest of the body.
    const std::size_t close = rest.substr(0, kLongestDirectoryName + 2).find('}');
    if (close != std::string_view::npos) {
      if (auto value = namedDirectoryValue(rest.substr(1, close - 1), options)) {
        out += *value;
        // For "${ZOZIRI_SKILL_DIR}" the "}" is at 17 in `rest`, and 19 bytes are consumed: the "$"
        // and the 18 bytes up to and including the "}".
        return close + 2;
      }
    }
  }
  constexpr std::string_view kArguments = "ARGUMENTS";
  if (rest.starts_with("ARGUMENTS[")) {
    // An index is digits only, so the "]" must follow the digits.
    std::size_t close = kArguments.size() + 1;
    while (close < rest.size() && isDigit(rest[close])) ++close;
    if (close < rest.size() && rest[close] == ']') {
      // An index that is empty or too large falls through to the next rule, which inserts all
      // arguments and leaves the bracket as text.
      if (auto index = parseIndex(rest.substr(kArguments.size() + 1, close - kArguments.size() - 1))) {
        appendArgument(out, options.arguments, *index);
        return close + 2;
      }
    }
  }
  // The byte after the word must not continue an identifier, so "$ARGUMENTSx" is left to the name
  // rule while "$ARGUMENTS." is filled in.
  if (rest.starts_with(kArguments) && (rest.size() == kArguments.size() || !isIdentifierByte(rest[kArguments.size()]))) {
    out += joinArguments(options.arguments);
    return kArguments.size() + 1;
  }
  if (!rest.empty() && isDigit(rest[0])) {
    // All digits in a row form the index: "$12" is argument 12, not argument 1 followed by "2".
    std::size_t end = 0;
    while (end < rest.size() && isDigit(rest[end])) ++end;
    auto index = parseIndex(rest.substr(0, end));
    if (!index) return 0;
    appendArgument(out, options.arguments, *index);
    return end + 1;
  }
  if (!rest.empty() && (isLetter(rest[0]) || rest[0] == '_')) {
    std::size_t end = 0;
    while (end < rest.size() && isIdentifierByte(rest[end])) ++end;
    const std::string_view name = rest.substr(0, end);
    // Bounded by both lists, so a declared name without an argument stays as written. When a name
    // is declared twice, the first position wins.
    for (std::size_t k = 0; k < options.argumentNames.size() && k < options.arguments.size(); ++k) {
      if (options.argumentNames[k] == name) {
        out += options.arguments[k];
        return end + 1;
      }
    }
  }
  return 0;
}

// Renders a text segment; true when it names "$ARGUMENTS" anywhere. Every "$" of the segment
// is visited (no placeholder holds one), so the name is seen where it stands.
bool renderText(std::string_view text, const SkillRenderOptions& options, std::string& out) {
  bool namesArguments = false;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) break;
    // Tested by prefix and before rendering, so an index past the end, and even "$ARGUMENTSx",
    // counts as naming the arguments.
    if (text.substr(dollar + 1).starts_with("ARGUMENTS")) namesArguments = true;
    out.append(text.substr(copied, dollar - copied));
    const std::size_t used = renderPlaceholder(text, dollar, options, out);
    if (used == 0) {
      out += '$';
      i = dollar + 1;
    } else {
      // Scanning goes on in the template after the placeholder, not in the inserted value, so a
      // "$" inside an argument is copied as it is.
      i = dollar + used;
    }
    copied = i;
  }
  out.append(text.substr(copied));
  return namesArguments;
}

// ---- Shell segments ----

// The shell child's environment: the engine's own without the credential, with the three
// skill variables set to the values given (and none inherited for an absent one).
class SkillShellEnvironment {
 public:
  explicit SkillShellEnvironment(const SkillRenderOptions& options) {
    // The three skill variables are removed here along with the credential; otherwise an absent
    // option would let an inherited value through, and a given one would stand twice in the list.
    const support::ChildEnvironment inherited = support::ChildEnvironment::inheritedWithout(
        {kHiddenCredentialVariable, kSkillDirVariable, kProjectDirVariable, kSessionIdVariable});
    entries_.assign(inherited.entries().begin(), inherited.entries().end());
    add(kSkillDirVariable, options.skillDirectory);
    add(kProjectDirVariable, options.projectDirectory);
    add(kSessionIdVariable, options.sessionId);
    // Pointers are taken only once entries_ is complete. Adding an entry later could move the
    // strings and leave these pointers dangling. The null pointer at the end terminates the list.
    pointers_.reserve(entries_.size() + 1);
    for (const std::string& entry : entries_) pointers_.push_back(entry.c_str());
    pointers_.push_back(nullptr);
  }
  [[nodiscard]] const char* const* pointers() const noexcept { return pointers_.data(); }

 private:
  void add(std::string_view name, std::optional<std::string_view> value) {
    if (!value) return;
    std::string entry(name);
    entry += '=';
    entry += *value;
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries_;
  std::vector<const char*> pointers_;
};

void renderShell(std::string_view command, const SkillRenderOptions& options,
                 std::unique_ptr<SkillShellEnvironment>& environment, std::string& out) {
  // The two refusals come before the sandbox and the shell choice, so neither prepares anything
  // for a command that will not run.
  if (options.shellDisabled) {
    out += kShellDisabledMarker;
    return;
  }
  if (options.shell == "powershell") {
    out += kPowershellMarker;
    return;
  }
  std::string toRun(command);
  SandboxProfileFile profile;
  if (options.sandboxPolicy != nullptr && options.sandboxPolicy->enabled) {
    auto wrapped = sandboxWrapCommand(command, *options.sandboxPolicy, options.projectDirectory.value_or(""), false);
    if (!wrapped) {
      support::logCallSite("skill.inject", LogLevel::Warn, "sandbox setup failed: {}", errorName(wrapped.error()));
      out += kSandboxBlockedMarker;
      return;
    }
    // A wrap without a command means the command runs as written.
    if (wrapped->command) toRun = *wrapped->command;
    profile = wrapped->profile;
  }
  const ShellChoice& shell = chooseShell();
  const std::vector<std::string> argv = shellArgv(shell, shellCommandLine(shell, toRun));
  // Built by the first block that gets this far and reused by later blocks of the same render, so
  // a body without shell blocks does not copy the environment.
  if (!environment) environment = std::make_unique<SkillShellEnvironment>(options);
  support::logCallSite("skill.inject", LogLevel::Debug, "running: {}", command);
  support::CapturedRunOptions run;
  run.abortFlag = options.abortFlag;
  // The time-out is given to each run anew: three blocks at 10,000 ms each can hold the caller for
  // about 30 seconds.
  run.timeoutMs = options.shellTimeoutMs;
  run.outputLimit = kSkillShellOutputLimit;
  run.environment = environment->pointers();
  auto output = support::runProcessOnce(argv, run);
  // Done before the result is examined, so a failed run drops its profile as well.
  deleteFileQuiet(profile);
  if (!output) {
    const std::string_view name = errorName(output.error());
    support::logCallSite("skill.inject", LogLevel::Warn, "failed: {}: {}", command, name);
    out += "[shell command failed: ";
    out += name;
    out += ']';
    return;
  }
  std::string_view text = *output;
  if (text.ends_with('\n')) text.remove_suffix(1);
  out += text;
}

// ---- File-reference segments ----

std::string joinPath(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  // An empty rest returns the base alone, so "~" names the home directory itself with no slash
  // added.
  if (rest.empty()) return std::string(base);
  std::string joined(base);
  if (!joined.ends_with('/')) joined += '/';
  joined += rest;
  return joined;
}

std::optional<std::string> realPathOf(const std::string& path) {
  // With a null buffer realpath allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    // Running out of memory must not look like a missing file, which would quietly keep the token,
    // so it is thrown for renderSkillBody to report.
    if (errno == ENOMEM) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::string(resolved.get());
}

bool nonEmpty(const std::optional<std::string_view>& value) noexcept { return value && !value->empty(); }

// The file's bytes when it is a regular file within the limit; none otherwise (with the log
// line of a file that is too large). Opened without blocking, so a FIFO never stalls the render.
std::optional<std::string> readReferencedFile(const std::string& path, std::string_view written) {
  // The path was already resolved, so O_NOFOLLOW makes the open fail only if its last component
  // has become a symbolic link since then.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // The type is asked of the open descriptor, not of the path, so it describes the very file that
  // is read below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string bytes;
  for (;;) {
    const std::size_t used = bytes.size();
    bytes.resize(used + kFileReadChunk);
    const ssize_t got = ::read(fd, bytes.data() + used, kFileReadChunk);
    if (got < 0 && errno == EINTR) {
      bytes.resize(used);
      continue;
    }
    if (got <= 0) {
      bytes.resize(used);
      break;
    }
    bytes.resize(used + static_cast<std::size_t>(got));
    // Checked after every read, so no more than about one chunk beyond the limit is held. Sixteen
    // full chunks make exactly 262,144 bytes and pass; one byte more, arriving in the seventeenth
    // read, is refused.
    if (bytes.size() > kSkillFileReferenceLimit) {
      support::logCallSite("skill.fileref", LogLevel::Warn, "@{} exceeds {} bytes; refusing", written,
                           kSkillFileReferenceLimit);
      return std::nullopt;
    }
  }
  return bytes;
}

void renderFileReference(const Segment& segment, const SkillRenderOptions& options, std::string& out) {
  const std::string_view path = segment.text;
  std::string joined;
  if (path.starts_with('~')) {
    const std::optional<std::string> home = support::homeDirectory();
    if (!home) {
      out += segment.token;
      return;
    }
    joined = joinPath(*home, path.substr(path.starts_with("~/") ? 2 : 1));
  } else if (path.starts_with('/')) {
    joined = std::string(path);
  } else {
    const std::string_view relative = path.starts_with("./") ? path.substr(2) : path;
    // The project directory is the base only when no skill directory is given; a file missing from
    // the skill is not looked for in the project.
    if (nonEmpty(options.skillDirectory)) {
      joined = joinPath(*options.skillDirectory, relative);
    } else if (nonEmpty(options.projectDirectory)) {
      joined = joinPath(*options.projectDirectory, relative);
    } else {
      out += segment.token;
      return;
    }
  }
  const std::optional<std::string> resolved = realPathOf(joined);
  if (!resolved) {
    out += segment.token;
    return;
  }
  // Compared after resolution, so ".." and links have already been followed. Either directory
  // suffices, whichever base the path was joined to.
  const bool inside = (nonEmpty(options.skillDirectory) && isWithinDirectory(*resolved, *options.skillDirectory)) ||
                      (nonEmpty(options.projectDirectory) && isWithinDirectory(*resolved, *options.projectDirectory));
  if (!inside) {
    support::logCallSite("skill.fileref", LogLevel::Warn, "@{} resolves outside skill/project dir ({}); refusing",
                         path, *resolved);
    out += segment.token;
    return;
  }
  const std::optional<std::string> bytes = readReferencedFile(*resolved, path);
  if (!bytes) {
    out += segment.token;
    return;
  }
  out += *bytes;
}

}  // namespace

std::string joinArguments(std::span<const std::string> arguments) {
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += arguments[i];
  }
  return joined;
}

bool isWithinDirectory(std::string_view candidate, std::string_view directory) {
  if (directory.empty()) return false;
  const std::optional<std::string> real = realPathOf(std::string(directory));
  if (!real) return false;
  // The root needs its own case: its real path already ends in "/", so the boundary test below
  // would look at the "e" of "/etc" and say no.
  if (*real == "/") return candidate.starts_with('/');
  if (!candidate.starts_with(*real)) return false;
  // The prefix must end at a component boundary: with "/a/skill", the candidate "/a/skillx/f"
  // shares the prefix but has "x" at byte 8.
  return candidate.size() == real->size() || candidate[real->size()] == '/';
}

std::expected<std::string, Error> renderSkillBody(std::string_view body, const SkillRenderOptions& options) {
  try {
    const std::vector<Segment> segments = cutSegments(body);
    std::unique_ptr<SkillShellEnvironment> environment;
    std::string out;
    out.reserve(body.size());
    bool usesArguments = false;
    for (const Segment& segment : segments) {
      switch (segment.kind) {
        case SegmentKind::Text:
          // Only text segments are asked. "$ARGUMENTS" inside a command is passed to the shell
          // unfilled and does not suppress the arguments line.
          if (renderText(segment.text, options, out)) usesArguments = true;
          break;
        case SegmentKind::Shell:
          renderShell(segment.text, options, environment, out);
          break;
        case SegmentKind::FileReference:
          renderFileReference(segment, options, out);
          break;
      }
    }
    if (!usesArguments && !options.arguments.empty()) {
      if (!out.ends_with('\n')) out += '\n';
      out += "ARGUMENTS: ";
      out += joinArguments(options.arguments);
      out += '\n';
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::agents
