/*
 * Carries out an edit request: it decodes the JSON input, finds the old text in the file, replaces
 * it and answers with JSON describing the change. The handler runs the stages in order, and each
 * one stops the call with an error value: arguments and freshness, the no-op check, the capped
 * read, the replacement, then the write and its reports. Matching starts with the exact bytes and
 * falls back to looser forms; if none fits, a hint about the likely cause goes into the context's
 * error detail. Once the file is replaced, the mutation record, read state, mutation cache, hook,
 * language server and change notice are updated from the same before and after strings.
 */
#include "engine/tools/file_tools/edit_tool.h"

#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/lsp/edit_diagnostics.h"
#include "engine/providers/json_field.h"
#include "engine/support/json_escape.h"
#include "engine/support/replace_file.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/file_tools/edit_result.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/file_tools/write_tool.h"
#include "engine/tools/files/line_diff.h"
#include "engine/tools/files/mutation_record.h"

namespace engine::tools {
namespace {

constexpr std::string_view kNoOpDetail =
    "Edit is a no-op: old_string and new_string are identical. Provide a different new_string.";
constexpr std::string_view kWhitespaceHint =
    "old_string not found exactly, but a whitespace-insensitive match exists — the indentation "
    "or trailing whitespace differs. Re-Read the file and copy the exact bytes (tabs vs spaces, "
    "leading indent).";
constexpr std::string_view kFirstLineHint =
    "old_string not found as a block, though its first line appears in the file — the following "
    "lines or their indentation don't match. Re-Read the surrounding lines and copy them "
    "verbatim.";
constexpr std::string_view kNotFoundHint =
    "old_string not found in the file. Re-Read the file to get its exact current content; it may "
    "have changed or the text may never have existed.";

void setDetail(const ToolContext& context, std::string_view detail) {
  // The detail is optional: a context without a place for it still gets the error code.
  if (context.errorDetail != nullptr) context.errorDetail->assign(detail);
}

bool isEditWhitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One comparable unit: a typographic quote (three bytes) folded to its ASCII quote, or a byte.
struct QuoteUnit {
  char value;
  // Bytes the unit takes up in its own text: 3 for a folded quote, otherwise 1.
  std::size_t length;
};

QuoteUnit quoteUnitAt(std::string_view text, std::size_t at) noexcept {
  // All three bytes must lie within the text; a sequence cut off at the end is compared byte by
  // byte.
  if (at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
      static_cast<unsigned char>(text[at + 1]) == 0x80) {
    switch (static_cast<unsigned char>(text[at + 2])) {
      case 0x9C:
      case 0x9D:
        return {'"', 3};
      case 0x98:
      case 0x99:
        return {'\'', 3};
      default:
        break;
    }
  }
  return {text[at], 1};
}

// The matched length in the file when the pattern matches at `start`, else none.
std::optional<std::size_t> quoteInsensitiveAt(std::string_view file, std::size_t start,
                                              std::string_view pattern) noexcept {
  // File and pattern advance separately, because the same quote can take three bytes on one side
  // and one on the other.
  std::size_t f = start;
  std::size_t p = 0;
  while (p < pattern.size()) {
    if (f >= file.size()) return std::nullopt;
    const QuoteUnit a = quoteUnitAt(file, f);
    const QuoteUnit b = quoteUnitAt(pattern, p);
    // Equal values of different lengths can only be a folded quote and its ASCII form.
    if (a.value != b.value) return std::nullopt;
    f += a.length;
    p += b.length;
  }
  return f - start;
}

// Tells whether the pattern occurs once whitespace is ignored on both sides, even where only one
// side has any: "if(a){" matches "if (a) {". It only selects a hint and never decides where to
// edit.
bool whitespaceInsensitiveMatch(std::string_view file, std::string_view pattern) noexcept {
  std::string_view first = pattern;
  while (!first.empty() && isEditWhitespace(first.front())) first.remove_prefix(1);
  // A pattern of nothing but whitespace counts as a match, which also keeps first.front() below
  // valid.
  if (first.empty()) return true;
  for (std::size_t start = 0; start < file.size(); ++start) {
    if (file[start] != first.front()) continue;
    std::size_t f = start;
    std::size_t p = 0;
    bool matched = true;
    for (;;) {
      while (p < first.size() && isEditWhitespace(first[p])) ++p;
      // The pattern's trailing whitespace is skipped before this test, so it needs no counterpart
      // at the end of the file.
      if (p == first.size()) break;
      while (f < file.size() && isEditWhitespace(file[f])) ++f;
      if (f == file.size() || file[f] != first[p]) {
        matched = false;
        break;
      }
      ++f;
      ++p;
    }
    if (matched) return true;
  }
  return false;
}

std::string_view trimLine(std::string_view line) noexcept {
  // Line feed is left out because the caller has already split the text at line feeds.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

// Replaces occurrences of `search` in `content`: every non-overlapping one with `all`, else the
// only one (MultipleMatches when a second starts at or after the end of the first).
std::expected<std::string, Error> replaceOccurrences(std::string_view content,
                                                     std::string_view search,
                                                     std::string_view replacement, bool all) {
  // Callers must have found `search` in `content` already; the single replacement computes its
  // offsets from this hit without testing for npos.
  const std::size_t first = content.find(search);
  if (!all) {
    // The search resumes after the first hit, so overlaps do not count: "aa" in "aaa" is a single
    // match, while "aaaa" gives MultipleMatches.
    if (content.find(search, first + search.size()) != std::string_view::npos) {
      return std::unexpected(Error::MultipleMatches);
    }
    std::string out;
    out.reserve(content.size() - search.size() + replacement.size());
    out.append(content.substr(0, first)).append(replacement).append(content.substr(first + search.size()));
    return out;
  }
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = first; hit != std::string_view::npos;
       hit = content.find(search, at)) {
    // Copies the untouched stretch before the hit, then the replacement. Searching goes on in the
    // original content, so inserted text is never matched again.
    out.append(content.substr(at, hit - at)).append(replacement);
    at = hit + search.size();
  }
  out.append(content.substr(at));
  return out;
}

// The request once checked: the path is normalized and both strings are decoded from JSON.
struct EditArgs {
  std::string path;
  std::string oldString;
  std::string newString;
  bool replaceAll = false;
};

// Checks run in a fixed order that decides which error wins: missing fields first, then an empty
// or undecodable path, an empty old string, path resolution, freshness, and last the decoding of
// the two strings.
std::expected<EditArgs, Error> readEditArgs(const ToolContext& context, std::string_view input) {
  const auto rawPath = providers::findJsonField(input, "file_path");
  if (!rawPath) return std::unexpected(Error::MissingFilePath);
  const auto rawOld = providers::findJsonField(input, "old_string");
  if (!rawOld) return std::unexpected(Error::MissingOldString);
  const auto rawNew = providers::findJsonField(input, "new_string");
  if (!rawNew) return std::unexpected(Error::MissingNewString);
  if (rawPath->empty()) return std::unexpected(Error::EmptyFilePath);
  auto decodedPath = support::unescapeJsonStringStrict(*rawPath);
  if (!decodedPath) return std::unexpected(decodedPath.error());
  if (decodedPath->empty()) return std::unexpected(Error::EmptyFilePath);
  // An empty old string passes only for an admitted exact edit, which the handler turns away
  // before any matching.
  if (rawOld->empty() && !context.exactEditAdmitted) return std::unexpected(Error::EmptyOldString);
  auto path = normalizeToolPath(*decodedPath, pathResolveOptions(context));
  if (!path) return std::unexpected(path.error());

  // Freshness comes before the strings are decoded.
  if (!context.exactEditAdmitted && context.readState != nullptr) {
    auto fresh = checkFileFreshness(context.readState, *path, MissingFile::FileNotFound);
    if (!fresh) {
      const Error e = fresh.error();
      // These three errors reach the caller unchanged; any other freshness failure is reported as
      // FileNotFound.
      if (e == Error::NotRead || e == Error::StaleFile || e == Error::OutOfMemory) {
        return std::unexpected(e);
      }
      return std::unexpected(Error::FileNotFound);
    }
  }

  EditArgs args;
  args.path = std::move(*path);
  auto oldString = support::unescapeJsonStringStrict(*rawOld);
  if (!oldString) return std::unexpected(oldString.error());
  auto newString = support::unescapeJsonStringStrict(*rawNew);
  if (!newString) return std::unexpected(newString.error());
  args.oldString = std::move(*oldString);
  args.newString = std::move(*newString);
  const auto rawAll = providers::findJsonField(input, "replace_all");
  // Only the raw value true turns this on; an absent field or any other value means a single
  // replacement.
  args.replaceAll = rawAll && *rawAll == "true";
  return args;
}

// The new content, or StringNotFound (with the hint) or MultipleMatches.
std::expected<std::string, Error> applyEdit(const ToolContext& context, std::string_view content,
                                            const EditArgs& args) {
  // An exact match wins over the looser forms, so text that really holds numbered lines is edited
  // as it stands.
  if (content.find(args.oldString) != std::string_view::npos) {
    return replaceOccurrences(content, args.oldString, args.newString, args.replaceAll);
  }
  // The old string may have been copied with line numbers in front. "12<tab>foo" is then looked up
  // as "foo", and the new string is stripped too, so that no numbers get into the file.
  const std::string strippedOld = stripReadLinePrefixes(args.oldString);
  if (!strippedOld.empty() && content.find(strippedOld) != std::string_view::npos) {
    return replaceOccurrences(content, strippedOld, stripReadLinePrefixes(args.newString),
                              args.replaceAll);
  }
  if (auto match = findQuoteInsensitive(content, args.oldString)) {
    std::string out;
    // The cut uses the length matched in the file, which differs from the pattern's length where
    // quotes were folded.
    out.append(content.substr(0, match->offset))
        .append(args.newString)
        .append(content.substr(match->offset + match->length));
    return out;
  }
  setDetail(context, editNotFoundHint(content, args.oldString));
  return std::unexpected(Error::StringNotFound);
}

// Writes the new content and renders the answer.
std::expected<std::string, Error> writeEditResult(ToolContext& context, const std::string& path,
                                                  const std::string& before,
                                                  const std::string& after) {
  support::ReplaceOptions options;
  options.createMode = 0644;
  // The file is replaced before anything is recorded or announced, so a failed write leaves no
  // trace in the states below.
  auto written = support::replaceUserFile(path, after, options);
  if (!written) {
    return std::unexpected(written.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                                 : Error::WriteError);
  }

  fillFileMutationRecord(context.mutationRecord, path, {BeforeState::Known, before}, after);
  // The stored read state now describes the content just written, not the one read before the
  // edit.
  if (context.readState != nullptr) {
    // Integer division drops the fraction: 5,900,000,000 ns becomes 5 s.
    const auto seconds = static_cast<std::int64_t>(written->mtimeNs / 1000000000);
    recordFileRead(context.readState, path, wholeSecondMtimeNs(seconds), written->size,
                   platform::hash::wyhash(after));
  }
  recordRecentMutation(context.mutationCache, context.mutationKey, before, after);
  runFileWrittenHook(context, path, after);
  // The server sees the old text first, so that only the errors of the new one are reported.
  lsp::recordPreEditDiagnostics(context.lspManager, path, before);

  FileChangeNotice notice;
  notice.path = path;
  notice.beforeSize = before.size();
  notice.afterSize = after.size();
  notice.changeKind = 1;
  // Equal contents are possible although the handler refuses equal strings: "1<tab>foo" and
  // "2<tab>foo" differ, but both strip to "foo".
  notice.outcome = static_cast<std::uint8_t>(before == after ? 1 : 0);

  std::string out = "{\"file_path\":";
  support::appendJsonString(out, path);
  auto diff = computeLineDiff(before, after);
  // Stays empty when no line diff could be computed or the writer gave no text, and so selects the
  // answer without a patch.
  std::optional<std::string> unified;
  if (diff) {
    auto text = writeUnifiedDiff(path, *diff);
    if (!text) return std::unexpected(text.error());
    unified = std::move(*text);
  }
  if (!unified) {
    // The diff is out of reach (its table would not fit): the notice goes without one and the
    // answer carries both contents.
    notice.complete = false;
    notifyFileChange(context, notice);
    out.append(",\"old_string\":");
    support::appendJsonString(out, before);
    out.append(",\"new_string\":");
    support::appendJsonString(out, after);
    out.append(",\"success\":true}");
    return out;
  }
  notice.diffText = *unified;
  notice.complete = true;
  notifyFileChange(context, notice);
  out.append(",\"success\":true,\"structuredPatch\":");
  out.append(writeStructuredPatch(*diff));
  out.append(",\"gitDiff\":");
  support::appendJsonString(out, *unified);
  fmt::format_to(std::back_inserter(out), ",\"final_newlines\":{}", countFinalNewlines(after));
  // Called while the JSON object is still open; the closing brace follows only once this has
  // succeeded.
  if (auto attached = lsp::attachEditDiagnostics(context.lspManager, out, path, after); !attached) {
    return std::unexpected(attached.error());
  }
  out.push_back('}');
  return out;
}

}  // namespace

// Removes a leading line number from each line: up to five spaces, at least one digit and a tab. "
// 12<tab>foo" becomes "foo", while "12 foo" and a number after six spaces stay whole.
std::string stripReadLinePrefixes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // The line keeps its line feed, so line ends are copied unchanged and a last line without one
    // gains none.
    const std::string_view line = text.substr(0, lf == std::string_view::npos ? text.size() : lf + 1);
    text.remove_prefix(line.size());
    std::size_t at = 0;
    while (at < line.size() && at < 5 && line[at] == ' ') ++at;
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    // The tab is required; without it, ordinary text that begins with a number would lose its
    // digits.
    if (at > digits && at < line.size() && line[at] == '\t') {
      out.append(line.substr(at + 1));
    } else {
      out.append(line);
    }
  }
  return out;
}

// Returns the first match, with its offset and length in file bytes. For the pattern "hi" in
// straight quotes (4 bytes), the same word in typographic quotes gives length 8.
std::optional<TextMatch> findQuoteInsensitive(std::string_view file,
                                              std::string_view pattern) noexcept {
  // An empty pattern would otherwise match with length 0 at the first byte.
  if (pattern.empty()) return std::nullopt;
  for (std::size_t start = 0; start < file.size(); ++start) {
    if (auto length = quoteInsensitiveAt(file, start, pattern)) return TextMatch{start, *length};
  }
  return std::nullopt;
}

// Tries the most specific explanation first. The returned view refers to a constant, so it stays
// valid after the call.
std::string_view editNotFoundHint(std::string_view file, std::string_view pattern) noexcept {
  if (whitespaceInsensitiveMatch(file, pattern)) return kWhitespaceHint;
  std::string_view rest = pattern;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = trimLine(rest.substr(0, lf));
    // A last line without a line feed is handled apart, since adding 1 to npos wraps to 0 and
    // would remove nothing.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.empty()) continue;
    if (file.find(line) != std::string_view::npos) return kFirstLineHint;
    // Only the first line that is not blank is looked up; later lines do not affect the hint.
    break;
  }
  return kNotFoundHint;
}

// Counts the line feeds that end the text: "a\n\n" gives 2 and an empty text 0. A carriage return
// stops the count, so "a\r\n\r\n" gives 1.
std::size_t countFinalNewlines(std::string_view text) noexcept {
  std::size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] == '\n') ++n;
  return n;
}

std::expected<std::string, Error> editToolHandler(ToolContext& context, std::string_view input) {
  try {
    auto args = readEditArgs(context, input);
    if (!args) return std::unexpected(args.error());
    // Compares the decoded strings, so two different JSON escapes of the same text also count as a
    // no-op. The file has not been read yet.
    if (args->oldString == args->newString) {
      setDetail(context, kNoOpDetail);
      return std::unexpected(Error::NoOpEdit);
    }
    // The formal gate's exact edits are carried out by the gate, never here.
    if (context.exactEditAdmitted) return std::unexpected(Error::ProjectExactEditNativeUnavailable);

    // `before` stays alive and unchanged to the end, because the matching, the mutation record and
    // the diff all work from it.
    auto before = readFileCapped(args->path, kEditMaxFileBytes);
    if (!before) return std::unexpected(before.error());
    auto after = applyEdit(context, *before, *args);
    if (!after) return std::unexpected(after.error());
    return writeEditResult(context, args->path, *before, *after);
  } catch (const std::bad_alloc&) {
    // Running out of memory in any stage that does not handle it itself ends here as an error
    // value.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
