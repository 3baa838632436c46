/*
 * Runs ripgrep for one Grep call and shapes its output into the tool's result. grepTool picks the
 * form: without an artifact store root the output is held in memory, with one it goes through
 * capture spools, and only that form can search a stored artifact. Both read the pattern, resolve
 * the target, let completePlan fill a GrepPlan, and then try its attempts in order, going on to
 * the next only when ripgrep rejects the regex. ripgrepRunFailed separates errors from empty
 * results before paging, notice and definitions header are applied. The tool's description for the
 * model is built here too.
 */
#include "engine/tools/code_search/grep_tool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/lsp/language_servers.h"
#include "engine/providers/json_field.h"
#include "engine/support/child_process.h"
#include "engine/support/file_io.h"
#include "engine/support/program_location.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/capture/captured_run.h"
#include "engine/tools/code_search/grep_paging.h"
#include "engine/tools/code_search/internal/source_file.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {
namespace {

namespace internal = code_search_internal;
using providers::findJsonField;

// Looked for in ripgrep's standard error. Exit code 2 also covers other errors, so this text is
// what decides whether another attempt is worth making.
constexpr std::string_view kRegexParseError = "regex parse error";

// One ripgrep run of a call: the pattern, the notice its output starts with, literal or not.
struct Attempt {
  std::string pattern;
  // A view, so the text must outlive the plan; searchAttempts sets it only from the notice
  // constants or leaves it empty.
  std::string_view notice;
  bool literal = false;
};

// What a call asks of ripgrep once its members are read.
struct GrepPlan {
  // Shared by all attempts; attemptArguments copies the list and adds what differs.
  std::vector<std::string> arguments;  // the program and every option before the pattern
  std::vector<Attempt> attempts;
  std::string target;
  // 0 means no limit.
  std::uint64_t headLimit = kGrepDefaultHeadLimit;
  std::uint64_t offset = 0;
  bool artifact = false;
};

// Only the exact text "true" counts; an absent member or any other spelling is false.
bool isTrue(std::optional<std::string_view> value) noexcept { return value && *value == "true"; }

void setDetail(std::string* slot, std::string text) {
  if (slot != nullptr) *slot = std::move(text);
}

// The program, the output mode and the filters, in ripgrep's order; every model value bound to
// its option.
std::expected<std::vector<std::string>, Error> searchArguments(const ToolContext& context,
                                                               std::string_view input,
                                                               std::string_view ripgrep,
                                                               bool artifact) {
  // --no-messages silences complaints about files that cannot be opened or read, but pattern
  // errors are still printed. The retry on a regex error depends on that, and so does the
  // empty-error case in ripgrepRunFailed.
  std::vector<std::string> argv = {std::string(ripgrep), "--no-messages"};
  // Keeps the blob's path off the output lines of an artifact search.
  if (artifact) argv.emplace_back("--no-filename");
  // An artifact is a single file, so listing file names would say nothing; its default is content
  // instead.
  const std::string_view mode =
      findJsonField(input, "output_mode").value_or(artifact ? "content" : "files_with_matches");
  const bool content = mode == "content";
  if (mode == "files_with_matches") {
    if (artifact) {
      setDetail(context.errorDetail,
                "output_mode files_with_matches is meaningless for a single artifact; use content "
                "or count");
      return std::unexpected(Error::InvalidOutputMode);
    }
    argv.emplace_back("-l");
  } else if (mode == "count") {
    argv.emplace_back("-c");
  } else if (content) {
    // Line numbers are on by default in content mode; a present "-n" with any value other than
    // "true" turns them off.
    const auto numbers = findJsonField(input, "-n");
    if (!numbers || *numbers == "true") argv.emplace_back("-n");
  } else {
    return std::unexpected(Error::InvalidOutputMode);
  }
  // Joins option and value into one argument, so a value that starts with a dash stays a value: a
  // glob of "-x" becomes "--glob=-x". An absent member adds nothing.
  const auto bound = [&](std::string_view member, std::string_view option) {
    if (const auto value = findJsonField(input, member)) argv.push_back(fmt::format("{}={}", option, *value));
  };
  if (content) {
    bound("-B", "--before-context");
    bound("-A", "--after-context");
    // "-C" and "context" mean the same option; when both are given, "-C" wins and "context" is
    // ignored.
    if (findJsonField(input, "-C")) {
      bound("-C", "--context");
    } else {
      bound("context", "--context");
    }
  }
  if (isTrue(findJsonField(input, "-i"))) argv.emplace_back("-i");
  bound("type", "--type");
  bound("glob", "--glob");
  if (isTrue(findJsonField(input, "multiline"))) {
    // -U lets a match span lines, and --multiline-dotall lets a dot match the line feed as well.
    argv.emplace_back("-U");
    argv.emplace_back("--multiline-dotall");
  }
  return argv;
}

// Order matters, since the first attempt that ripgrep can parse gives the result: the pattern as
// sent, then with doubled backslashes halved if it has any, then as literal text. "foo(" has no
// backslashes, so it fails as a regex and is next searched literally.
std::vector<Attempt> searchAttempts(std::string_view pattern) {
  std::vector<Attempt> attempts;
  attempts.push_back(Attempt{.pattern = std::string(pattern), .notice = {}, .literal = false});
  if (auto repaired = repairDoubledBackslashes(pattern)) {
    attempts.push_back(Attempt{.pattern = std::move(*repaired), .notice = kGrepRepairedNotice, .literal = false});
  }
  attempts.push_back(Attempt{.pattern = std::string(pattern), .notice = kGrepLiteralNotice, .literal = true});
  return attempts;
}

std::vector<std::string> attemptArguments(const GrepPlan& plan, const Attempt& attempt) {
  std::vector<std::string> argv = plan.arguments;
  if (attempt.literal) argv.emplace_back("-F");
  // Binding the pattern with "=" keeps one that starts with a dash from being read as an option;
  // the "--" after it does the same for the target.
  argv.push_back("--regexp=" + attempt.pattern);
  argv.emplace_back("--");
  argv.push_back(plan.target);
  return argv;
}

// The blob an "artifact_id" names, checked as the store checks its own: a lower-case id, a
// blob directory chain without links or foreign owners, a regular file with one link.
std::expected<std::string, Error> artifactTarget(ToolContext& context, std::string_view id) {
  const auto refuse = [&](Error error) -> std::expected<std::string, Error> {
    setDetail(context.errorDetail,
              fmt::format("artifact '{}' is not searchable: {}", id, errorName(error)));
    return std::unexpected(error);
  };
  // The length test comes first because substr throws when its start lies past the end of the id.
  const std::string_view digest =
      id.size() > kArtifactIdPrefix.size() ? id.substr(kArtifactIdPrefix.size()) : std::string_view();
  const bool wellFormed =
      id.size() == kArtifactIdLength && id.starts_with(kArtifactIdPrefix) &&
      std::all_of(digest.begin(), digest.end(),
                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // The digest becomes part of a file path below, so it must pass first: with only 0-9 and a-f
  // allowed, it cannot bring in a slash or a dot.
  if (!wellFormed) return refuse(Error::InvalidArtifactId);
  const std::string& root = context.artifactStoreRoot;
  const std::string directory = artifactBlobDir(root);
  // The directories are checked before the blob is opened, as O_NOFOLLOW guards only the last
  // component of a path.
  if (auto safe = checkStoreDirChain(root, directory); !safe) return refuse(safe.error());
  std::string path = artifactBlobPath(directory, digest);
  // No link is followed, and a FIFO put in the blob's place cannot stall the call in open().
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // Every failed open is reported as not found, including one refused because the blob is a
  // symbolic link.
  if (!fd.valid()) return refuse(Error::ArtifactNotFound);
  struct stat st {};
  // fstat asks about the file just opened, not about whatever the path names by now.
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return refuse(Error::ArtifactStatFailed);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse(Error::ArtifactUnsafeFile);
  return path;
}

// A count that cannot be parsed is treated like an absent one: the fallback is used and the call
// does not fail.
std::uint64_t countMember(std::string_view input, std::string_view member, std::uint64_t fallback) {
  const auto raw = findJsonField(input, member);
  if (!raw) return fallback;
  return parseGrepCount(*raw).value_or(fallback);
}

// Everything but the target: the arguments, the attempts and the page.
std::expected<void, Error> completePlan(GrepPlan& plan, const ToolContext& context,
                                        std::string_view input, std::string_view pattern) {
  auto ripgrep = support::findRipgrep();
  if (!ripgrep) return std::unexpected(ripgrep.error());
  // Reads plan.artifact, so the caller must set it before calling completePlan.
  auto arguments = searchArguments(context, input, *ripgrep, plan.artifact);
  if (!arguments) return std::unexpected(arguments.error());
  plan.arguments = std::move(*arguments);
  plan.headLimit = countMember(input, "head_limit", kGrepDefaultHeadLimit);
  plan.offset = countMember(input, "offset", 0);
  plan.attempts = searchAttempts(pattern);
  return {};
}

std::expected<std::string_view, Error> readPattern(std::string_view input) {
  const auto pattern = findJsonField(input, "pattern");
  if (!pattern) return std::unexpected(Error::MissingPattern);
  // An empty regex would match every line, so it is refused with its own error.
  if (pattern->empty()) return std::unexpected(Error::EmptyPattern);
  return *pattern;
}

// ---- The spooled form ----

struct SpooledSearch {
  CapturedRun run;
  // Points into the plan's attempts, so the plan must outlive the search and its attempts must not
  // change.
  const Attempt* attempt = nullptr;
};

// Reads at most the given number of bytes from the start. An empty spool returns early and never
// asks for a zero-length range.
std::expected<std::string, Error> spoolText(ToolCaptureSpool& spool, std::uint64_t most) {
  const std::uint64_t size = std::min<std::uint64_t>(spool.captured, most);
  if (size == 0) return std::string();
  return readCaptureSpoolRange(spool, 0, size);
}

std::expected<SpooledSearch, Error> runSpooledAttempts(ToolContext& context, const GrepPlan& plan) {
  const CapturedChildOptions options = code_search_internal::ripgrepSpooledRunOptions(context);
  for (std::size_t i = 0; i < plan.attempts.size(); ++i) {
    auto run = runCapturedChild(attemptArguments(plan, plan.attempts[i]), context.artifactStoreRoot, options);
    if (!run) return std::unexpected(run.error());
    // Standard error is read back only when the exit code suggests a bad pattern and another
    // attempt is left. The last attempt is returned whatever its code, for the caller to judge.
    if (run->exitCode == 2 && i + 1 < plan.attempts.size()) {
      auto errors = spoolText(run->stderrSpool, run->stderrSpool.captured);
      if (!errors) return std::unexpected(errors.error());
      // A code 2 without this text has some other cause, such as an unknown file type, which
      // another pattern would not cure. Continuing drops this run, so its output is not mixed with
      // the next one's.
      if (errors->find(kRegexParseError) != std::string::npos) continue;
    }
    return SpooledSearch{.run = std::move(*run), .attempt = &plan.attempts[i]};
  }
  return std::unexpected(Error::GrepExecFailed);  // not reached: the last attempt always returns
}

std::expected<ToolOutcome, Error> composeSpooled(ToolContext& context, const GrepPlan& plan,
                                                 SpooledSearch& search, std::string_view pattern) {
  const std::string& root = context.artifactStoreRoot;
  // An artifact is stored output rather than source code, so no definitions are looked up for it.
  const std::optional<std::string> header =
      plan.artifact ? std::nullopt : grepDefinitionsHeader(pattern, plan.target, context);
  const bool whole = plan.headLimit == 0 && plan.offset == 0;
  const std::string_view notice = search.attempt->notice;
  // With nothing to put in front and nothing to cut, ripgrep's own spool serves as the result and
  // the second spool is avoided.
  if (notice.empty() && !header && whole) {
    return readCaptureSpool(root, search.run.stdoutSpool, CaptureMediaKind::Text, search.run.complete,
                            context.resultBudgetBytes);
  }
  auto out = openToolCaptureSpool(root, kCaptureLimitBytes);
  if (!out) return std::unexpected(out.error());
  if (!notice.empty()) {
    if (auto w = appendToolCaptureSpool(*out, notice); !w) return std::unexpected(w.error());
  }
  if (header) {
    if (auto w = appendToolCaptureSpool(*out, *header); !w) return std::unexpected(w.error());
  }
  // Only ripgrep's lines are counted here. The notice and the header are already in the
  // destination, so they use up none of head_limit and appear on every page.
  auto body = whole ? copyCaptureSpool(search.run.stdoutSpool, *out)
                    : pageCaptureSpool(search.run.stdoutSpool, *out, plan.offset, plan.headLimit);
  if (!body) return std::unexpected(body.error());
  // An empty capture cannot be finished, so a search that produced nothing returns an empty
  // outcome before that step.
  if (out->captured == 0) return ToolOutcome{};
  if (auto sealed = finishToolCaptureSpool(*out); !sealed) return std::unexpected(sealed.error());
  // The result spool is closed and deleted when `out` goes, after readCaptureSpool copied it.
  return readCaptureSpool(root, *out, CaptureMediaKind::Text, search.run.complete,
                          context.resultBudgetBytes);
}

std::expected<ToolOutcome, Error> grepSpooled(ToolContext& context, std::string_view input,
                                              std::optional<std::string_view> artifactId) {
  auto pattern = readPattern(input);
  if (!pattern) return std::unexpected(pattern.error());
  const auto rawPath = findJsonField(input, "path");
  // Checked before any target is resolved, so neither member silently wins over the other.
  if (artifactId && rawPath) {
    setDetail(context.errorDetail, "pass either path or artifact_id, not both");
    return std::unexpected(Error::GrepTargetConflict);
  }
  GrepPlan plan;
  // Set first because it selects the target check here and the arguments in completePlan.
  plan.artifact = artifactId.has_value();
  auto target = plan.artifact ? artifactTarget(context, *artifactId) : checkedSearchTarget(context, rawPath);
  if (!target) return std::unexpected(target.error());
  plan.target = std::move(*target);
  if (auto planned = completePlan(plan, context, input, *pattern); !planned) {
    return std::unexpected(planned.error());
  }

  auto search = runSpooledAttempts(context, plan);
  if (!search) return std::unexpected(search.error());
  CapturedRun& run = search->run;
  // The captured sizes are enough to judge the run; the output itself is not read back.
  if (ripgrepRunFailed(run.exitCode, run.stdoutSpool.captured == 0, run.stderrSpool.captured == 0)) {
    // A few bytes past the quote's end tell whether its last character fits whole.
    const std::string errors = spoolText(run.stderrSpool, kRipgrepFailureDetailBytes + 3).value_or("");
    const std::string_view excerpt = ripgrepErrorExcerpt(errors);
    // When the quoted error names the blob's path, the detail gives only the exit code, which
    // keeps the store's location out of it.
    if (plan.artifact && excerpt.find(plan.target) != std::string_view::npos) {
      setRipgrepArtifactFailureDetail(context.errorDetail, run.exitCode);
    } else {
      setRipgrepFailureDetail(context.errorDetail, run.exitCode, excerpt);
    }
    return std::unexpected(Error::GrepExecFailed);
  }
  return composeSpooled(context, plan, *search, *pattern);
}

// ---- The in-memory form ----

std::expected<std::string, Error> grepMemoryBody(ToolContext& context, std::string_view input) {
  auto pattern = readPattern(input);
  if (!pattern) return std::unexpected(pattern.error());
  GrepPlan plan;
  auto target = checkedSearchTarget(context, findJsonField(input, "path"));
  if (!target) return std::unexpected(target.error());
  plan.target = std::move(*target);
  if (auto planned = completePlan(plan, context, input, *pattern); !planned) {
    return std::unexpected(planned.error());
  }

  // The options carry a fixed output limit, since this form holds everything ripgrep prints in
  // memory.
  const support::CapturedRunOptions options =
      code_search_internal::ripgrepMemoryRunOptions(context, kGrepMemoryOutputLimitBytes);
  std::optional<support::CapturedRun> run;
  const Attempt* attempt = nullptr;
  for (const Attempt& next : plan.attempts) {
    auto ran = support::runProcessCaptured(attemptArguments(plan, next), options);
    if (!ran) return std::unexpected(ran.error());
    run = std::move(*ran);
    // Points into plan.attempts and is read after the loop for its notice; the plan is not changed
    // in between.
    attempt = &next;
    // Compares addresses, since two attempts may hold the same pattern: the first and the literal
    // one do.
    const bool last = &next == &plan.attempts.back();
    // Goes on only for a regex parse error with an attempt left, the same rule as in
    // runSpooledAttempts.
    if (run->exitCode != 2 || last || run->standardError.find(kRegexParseError) == std::string::npos) break;
  }
  if (ripgrepRunFailed(run->exitCode, run->standardOutput.empty(), run->standardError.empty())) {
    setRipgrepFailureDetail(context.errorDetail, run->exitCode, ripgrepErrorExcerpt(run->standardError));
    return std::unexpected(Error::GrepExecFailed);
  }

  std::string text = std::move(run->standardOutput);
  // Inserted before the paging below, so the notice is part of the text that pageTextLines counts
  // and cuts. An empty output gets no notice.
  if (!attempt->notice.empty() && !text.empty()) text.insert(0, attempt->notice);
  // With both at 0 the text skips pageTextLines, so a last line without a line feed stays as it
  // is.
  if (plan.headLimit != 0 || plan.offset != 0) {
    auto paged = pageTextLines(text, plan.offset, plan.headLimit);
    if (!paged) return std::unexpected(paged.error());
    text = std::move(*paged);
  }
  // Added after the paging, so its lines are neither counted nor cut.
  if (auto header = grepDefinitionsHeader(*pattern, plan.target, context)) text.insert(0, *header);
  if (!support::isValidUtf8(text)) text = support::sanitizeUtf8(text);  // see escapedInline
  return text;
}

}  // namespace

// Halves each pair of backslashes and returns nothing when there is no pair to change. Two
// backslashes and a "w" become \w; three backslashes become two, one from the pair and one left
// alone.
std::optional<std::string> repairDoubledBackslashes(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.find("\\\\") == std::string_view::npos) return std::nullopt;
  try {
    std::string repaired;
    repaired.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      repaired.push_back(pattern[i]);
      // Skips the second of a pair, so it cannot start a new pair with the backslash after it.
      if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == '\\') ++i;
    }
    return repaired;
  } catch (const std::exception&) {
    // A failed allocation only costs the call its repaired attempt; the others still run.
    return std::nullopt;
  }
}

std::optional<std::uint64_t> parseGrepCount(std::string_view text) noexcept {
  return support::parseGroupedDecimal(support::trimAnyOf(text, " \t"));
}

std::string_view ripgrepErrorExcerpt(std::string_view standardError) noexcept {
  return support::truncateUtf8(standardError, kRipgrepFailureDetailBytes);
}

void setRipgrepFailureDetail(std::string* slot, std::int32_t exitCode, std::string_view standardError) {
  if (slot == nullptr) return;
  try {
    *slot = fmt::format("ripgrep failed (exit {}): {}", exitCode, standardError);
  } catch (const std::exception&) {
    // Cleared so that an older text is not taken for this failure's detail; the caller returns its
    // error either way.
    slot->clear();
  }
}

// Takes no error text at all, so nothing ripgrep printed about the blob can reach the detail.
void setRipgrepArtifactFailureDetail(std::string* slot, std::int32_t exitCode) {
  if (slot == nullptr) return;
  try {
    *slot = fmt::format("ripgrep failed on the artifact (exit {})", exitCode);
  } catch (const std::exception&) {
    slot->clear();
  }
}

// For ripgrep, 0 means matches, 1 none and 2 an error. Any output makes the run a success, so
// matches survive an error in one of many files. Code 2 with nothing on standard error counts as
// no matches, since --no-messages hides unreadable files.
bool ripgrepRunFailed(std::int32_t exitCode, bool outputEmpty, bool errorEmpty) noexcept {
  // The unsigned cast turns a negative code into a large one: -1 becomes 4294967295, which is
  // above 2 and so a failure.
  const auto code = static_cast<std::uint32_t>(exitCode);
  return outputEmpty && (code > 2 || (code == 2 && !errorEmpty));
}

std::expected<std::string, Error> checkedSearchTarget(ToolContext& context,
                                                      std::optional<std::string_view> rawPath) {
  // Without a path the search covers ".".
  const std::string_view raw = rawPath.value_or(".");
  auto checked = normalizeToolPath(raw, pathResolveOptions(context));
  if (!checked) return std::unexpected(checked.error());
  // Must be tested here: under --no-messages ripgrep would stay silent about a missing path, and
  // ripgrepRunFailed would take that for a search without matches.
  if (!support::statPath(*checked)) {
    lsp::setPathNotFoundDetail(context.errorDetail, *checked);
    return std::unexpected(Error::PathNotFound);
  }
  // Runs on the normalized path, before any form of it is handed to ripgrep.
  if (auto refused = refuseProcessSecretTarget(context, *checked); !refused) {
    return std::unexpected(refused.error());
  }
  // This second pass only decides how the target is spelled for ripgrep, which prints file names
  // starting with the target as given. If it fails, the path checked above is used.
  auto spelled = normalizeToolPath(raw, internal::searchPathOptions(context));
  if (!spelled) return std::move(*checked);
  return std::move(*spelled);
}

// The body builds strings without guarding its allocations, so the wrapper is where running out of
// memory becomes an error value.
std::expected<std::string, Error> grepInMemory(ToolContext& context, std::string_view input) {
  return internal::catchOutOfMemory([&] { return grepMemoryBody(context, input); });
}

namespace {

// ripgrep prints names and lines as the file system and the files hold them; a name or a line
// that is not UTF-8 (an archive from another system, a Latin-1 file) reaches the model and the
// page with U+FFFD for each such byte, as every other tool text does. A stored result keeps its
// bytes: its preview is made where it is projected.
ToolOutcome escapedInline(ToolOutcome outcome) {
  // Other outcome kinds pass through untouched; valid text is returned without a rewrite.
  if (outcome.kind == OutcomeKind::PlainText && !support::isValidUtf8(outcome.outputText)) {
    outcome.outputText = support::sanitizeUtf8(outcome.outputText);
  }
  return outcome;
}

}  // namespace

std::expected<ToolOutcome, Error> grepTool(ToolContext& context, std::string_view input) {
  const auto artifactId = findJsonField(input, "artifact_id");
  if (context.artifactStoreRoot.empty()) {
    // An artifact can only be found under a store root, so the id is refused here instead of being
    // ignored.
    if (artifactId) return std::unexpected(Error::ArtifactStoreRequired);
    auto text = grepInMemory(context, input);
    if (!text) return std::unexpected(text.error());
    ToolOutcome outcome;
    outcome.outputText = std::move(*text);
    return outcome;
  }
  // The error of grepSpooled passes through as it is; only a successful outcome goes on to
  // escapedInline.
  return internal::catchOutOfMemory([&]() -> std::expected<ToolOutcome, Error> {
    auto outcome = grepSpooled(context, input, artifactId);
    if (!outcome) return outcome;
    return escapedInline(std::move(*outcome));
  });
}

// Either name is enough, and an empty list gives false.
bool offersAgentTool(const ToolSetOptions& options) noexcept {
  return std::any_of(options.offeredToolNames.begin(), options.offeredToolNames.end(),
                     [](const std::string& name) { return name == "Task" || name == "Agent"; });
}

std::expected<std::string, Error> describeGrepTool(const ToolSetOptions& options) {
  return internal::catchOutOfMemory([&]() -> std::expected<std::string, Error> {
    // A raw literal, so both backslashes of function\\s+\\w+ reach the model, which is how JSON
    // spells \s and \w. The cap of 250 lines is written out here, apart from
    // kGrepDefaultHeadLimit, so a change to one must be carried to the other.
    std::string text =
        R"(A powerful search tool built on ripgrep

Usage:
- ALWAYS use Grep for search tasks. NEVER invoke `grep` or `rg` as a Bash command. The Grep tool has been optimized for correct permissions and access.
- Supports full regex syntax (e.g., "log.*Error", "function\\s+\\w+")
- Filter files with glob parameter (e.g., "*.js", "**/*.tsx") or type parameter (e.g., "js", "py", "rust")
- Output modes: "content" shows matching lines, "files_with_matches" shows only file paths (default), "count" shows match counts
- Results are capped at 250 lines by default (head_limit); pass head_limit:0 for unlimited, or use offset to page. Prefer narrowing the pattern over fetching everything.)";
    // Brings its own leading line feed, because the literal above ends without one. The line feed
    // added next then ends the list item whether or not this one is present.
    if (offersAgentTool(options)) text += "\n- Use Agent tool for open-ended searches requiring multiple rounds";
    text += '\n';
    text +=
        R"(- Pattern syntax: Uses ripgrep (not grep) - literal braces need escaping (use `interface\\{\\}` to find `interface{}` in Go code)
- Multiline matching: By default patterns match within single lines only. For cross-line patterns like `struct \\{[\\s\\S]*?field`, use `multiline: true`
- Searching a truncated tool result: pass its artifact_id instead of path. One search answers "where in this output is X" directly; paging the same result with ReadArtifact costs one round-trip per 32KB and re-sends the whole context each time. output_mode must be "content" or "count" (there is only one file to name), and path must be omitted.)";
    return text;
  });
}

}  // namespace engine::tools
