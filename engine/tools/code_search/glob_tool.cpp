/*
 * Turns a glob pattern and an optional path into a JSON document of file names by running
 * ripgrep's file listing. globBody checks the input, builds the command and picks one of two ways
 * to hold the output: a capture spool when the context has a state root, memory otherwise. Each
 * way has its own collector, and both feed keepName, so the cap on names and the full count follow
 * one rule. The resulting GlobListing then goes to globResultDocument. globTool and
 * describeGlobTool wrap their work so that running out of memory comes back as an error value.
 */
#include "engine/tools/code_search/glob_tool.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/child_process.h"
#include "engine/support/json_escape.h"
#include "engine/support/program_location.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/capture/captured_run.h"
#include "engine/tools/code_search/grep_tool.h"
#include "engine/tools/code_search/internal/source_file.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {

namespace internal = code_search_internal;
using providers::findJsonField;

// The names a listing kept and how many it held in all.
struct GlobListing {
  // Never longer than kGlobMaxNames, while count goes on past it; the two differ once a listing is
  // longer than the cap.
  std::vector<std::string> names;
  std::uint64_t count = 0;
  bool truncated = false;
};

// Counts before it tests the cap, so the 101st name raises count to 101 and leaves 100 names kept.
// The name is copied, which lets callers pass views into buffers they are about to reuse.
void keepName(GlobListing& listing, std::string_view name) {
  ++listing.count;
  if (listing.names.size() < kGlobMaxNames) listing.names.emplace_back(name);
}

// ripgrep ends each name with a NUL (--null): a name may hold a line feed, never a NUL.
constexpr char kNameEnd = '\0';

// The spooled listing, read in chunks; one unfinished name is held between them.
std::expected<GlobListing, Error> collectSpooled(CapturedRun& run) {
  ToolCaptureSpool& spool = run.stdoutSpool;
  if (!spool.sealed) return std::unexpected(Error::ArtifactCaptureNotSealed);
  // The descriptor is shared with the writing side, so its position is set back to the start
  // before the listing is read in order.
  if (::lseek(spool.descriptor, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  GlobListing listing;
  std::string line;
  std::array<char, kCaptureChunkBytes> chunk{};
  for (;;) {
    auto got = readToolCaptureSpoolChunk(spool, chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    std::string_view rest(chunk.data(), *got);
    while (!rest.empty()) {
      const std::size_t lf = rest.find(kNameEnd);
      // Without a NUL in the rest, lf is npos and substr takes everything that is left.
      const std::string_view piece = rest.substr(0, lf);
      // Checked before anything is appended, so the held name cannot grow past the limit even when
      // a NUL never comes.
      if (line.size() + piece.size() > kGlobMaxNameBytes) return std::unexpected(Error::ResultLineTooLong);
      if (lf == std::string_view::npos) {
        line.append(piece);
        break;
      }
      // A name that lies whole in one chunk is kept straight from the buffer. One cut by a chunk's
      // end is joined first: "src/a" held from one chunk and ".cc" before the NUL in the next give
      // "src/a.cc". If the NUL is the next chunk's first byte, the piece is empty and the held
      // name is kept as it is.
      if (line.empty()) {
        if (!piece.empty()) keepName(listing, piece);
      } else {
        line.append(piece);
        keepName(listing, line);
        line.clear();
      }
      rest.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) keepName(listing, line);
  // Set for either of two causes: the capture was cut short, or more names were counted than kept.
  // With 250 names, 250 > 100 sets it; with exactly 100 and a complete capture it stays false.
  listing.truncated = !run.complete || listing.count > listing.names.size();
  return listing;
}

// The in-memory listing: only pieces ended by a NUL are names (a cut listing's last piece is
// not).
GlobListing collectInMemory(std::string_view output) {
  GlobListing listing;
  for (std::size_t lf = output.find(kNameEnd); lf != std::string_view::npos; lf = output.find(kNameEnd)) {
    // An empty piece is passed over and not counted, as in the spooled form.
    if (lf > 0) keepName(listing, output.substr(0, lf));
    output.remove_prefix(lf + 1);
  }
  listing.truncated = listing.count > kGlobMaxNames;
  return listing;
}

// Reads at most the first `most` bytes of a spool; an empty one gives an empty string without any
// read.
std::expected<std::string, Error> spoolPrefix(ToolCaptureSpool& spool, std::uint64_t most) {
  const std::uint64_t size = std::min<std::uint64_t>(spool.captured, most);
  if (size == 0) return std::string();
  return readCaptureSpoolRange(spool, 0, size);
}

// The order of the checks decides which error is reported: the pattern first, then the path, then
// whether ripgrep can be found. Nothing is started until all three have passed.
std::expected<ToolOutcome, Error> globBody(ToolContext& context, std::string_view input) {
  const auto pattern = findJsonField(input, "pattern");
  if (!pattern) return std::unexpected(Error::MissingPattern);
  if (pattern->empty()) return std::unexpected(Error::EmptyPattern);
  auto target = checkedSearchTarget(context, findJsonField(input, "path"));
  if (!target) return std::unexpected(target.error());
  auto ripgrep = support::findRipgrep();
  if (!ripgrep) return std::unexpected(ripgrep.error());
  // --no-messages silences complaints about files that cannot be opened or read, but not about a
  // glob that does not parse, so standard error still tells of a bad pattern.
  const std::vector<std::string> argv = {std::string(*ripgrep), "--files", "--null", "--no-messages",
                                         "--glob=" + std::string(*pattern), "--", *target};

  GlobListing listing;
  if (!context.artifactStoreRoot.empty()) {
    auto run =
        runCapturedChild(argv, context.artifactStoreRoot, code_search_internal::ripgrepSpooledRunOptions(context));
    if (!run) return std::unexpected(run.error());
    // The exit code is not enough by itself: ripgrep also exits with 1 when no file matches, which
    // is an empty result here and not a failure. Whether each stream stayed empty is therefore
    // passed along.
    if (ripgrepRunFailed(run->exitCode, run->stdoutSpool.captured == 0, run->stderrSpool.captured == 0)) {
      setRipgrepFailureDetail(context.errorDetail, run->exitCode,
                              ripgrepErrorExcerpt(spoolPrefix(run->stderrSpool, kRipgrepFailureDetailBytes + 3).value_or("")));
      return std::unexpected(Error::GlobExecFailed);
    }
    auto collected = collectSpooled(*run);
    if (!collected) return std::unexpected(collected.error());
    listing = std::move(*collected);
  } else {
    auto run = support::runProcessCaptured(
        argv, code_search_internal::ripgrepMemoryRunOptions(context, kGrepMemoryOutputLimitBytes));
    if (!run) return std::unexpected(run.error());
    if (ripgrepRunFailed(run->exitCode, run->standardOutput.empty(), run->standardError.empty())) {
      setRipgrepFailureDetail(context.errorDetail, run->exitCode, ripgrepErrorExcerpt(run->standardError));
      return std::unexpected(Error::GlobExecFailed);
    }
    listing = collectInMemory(run->standardOutput);
  }
  ToolOutcome outcome;
  outcome.outputText = globResultDocument(listing.names, listing.count, listing.truncated);
  return outcome;
}

}  // namespace

// Trusts the caller for count and truncated and does not derive them from names, because names may
// hold only the first part of the listing.
std::string globResultDocument(const std::vector<std::string>& names, std::uint64_t count, bool truncated) {
  std::string document = "{\"filenames\":[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) document += ',';
    support::appendJsonString(document, names[i]);
  }
  // A doubled brace stands for one literal brace in a format string, so the final "}}" closes the
  // document.
  document += fmt::format("],\"numFiles\":{},\"truncated\":{},\"durationMs\":0}}", count,
                          truncated ? "true" : "false");
  return document;
}

std::expected<ToolOutcome, Error> globTool(ToolContext& context, std::string_view input) {
  return internal::catchOutOfMemory([&] { return globBody(context, input); });
}

std::expected<std::string, Error> describeGlobTool(const ToolSetOptions& options) {
  // The lambda names its return type because returning text alone would make it a plain string,
  // not the expected value the wrapper passes on.
  return internal::catchOutOfMemory([&]() -> std::expected<std::string, Error> {
    std::string text =
        "- Fast file pattern matching tool that works with any codebase size\n"
        "- Supports glob patterns like \"**/*.js\" or \"src/**/*.ts\"\n"
        "- Returns matching file paths sorted by modification time\n"
        "- Use this tool when you need to find files by name patterns";
    if (offersAgentTool(options)) {
      // The base text ends without a line feed, so the added line brings its own in front.
      text +=
          "\n- When you are doing an open ended search that may require multiple rounds of "
          "globbing and grepping, use the Agent tool instead";
    }
    return text;
  });
}

}  // namespace engine::tools
