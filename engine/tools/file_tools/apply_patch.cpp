/*
 * Applies a patch in two phases: every operation first becomes a planned change held in memory,
 * and the disk is touched only once the whole plan has been built and has passed the permission
 * checks. Planning resolves paths, reads the old contents and applies the hunks, matching their
 * lines from exact to ever looser comparison. Committing then writes, moves or deletes in patch
 * order and stops at the first failure, leaving earlier changes in place. Planned changes are
 * reported through file change notices, and a diff computed for a notice is kept in the change and
 * reused for the JSON result.
 */
#include "engine/tools/file_tools/apply_patch.h"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/file_tools/edit_result.h"
#include "engine/tools/file_tools/read_state.h"
#include "engine/tools/file_tools/write_tool.h"
#include "engine/tools/files/line_diff.h"
#include "engine/tools/files/mutation_record.h"
#include "engine/tools/permissions/permission_paths.h"
#include "engine/tools/permissions/sensitive_paths.h"

namespace engine::tools {
namespace {

// The planned change's kind; equal to the notice's change kind.
enum class PlanKind : std::uint8_t { Add = 0, Update = 1, Delete = 2, Move = 3 };

// One file's change with its full old and new contents, so that committing needs no more parsing
// or matching. before stays empty for an Add and after stays empty for a Delete.
struct PlannedChange {
  // The destination of a move.
  std::string path;
  std::string before;
  std::string after;
  // A move's source.
  std::string previousPath;
  std::optional<std::string> diff;
  // Tells a diff that was never computed from one that failed; both leave diff empty.
  bool diffTried = false;
  PlanKind kind = PlanKind::Add;
};

// The detail is optional: a context without a place for it still gets the error code.
void setDetail(const ToolContext& context, std::string_view detail) {
  if (context.errorDetail != nullptr) context.errorDetail->assign(detail);
}

// Only space and tab count as blank. A carriage return is an ordinary character to the trimming
// below.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimEnd(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimBoth(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return trimEnd(s);
}

// The code point of a well-formed sequence of `length` bytes at `at`.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t length) noexcept {
  // The cast keeps bytes from 0x80 up positive where char is signed; without it the shifts and
  // masks would work on sign-extended values.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    // For example E2 80 94 gives 0x2 << 12 | 0x00 << 6 | 0x14 = 0x2014, which folds to '-'.
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// The ASCII stand-in of a typographic space, dash or quote; 0 for any other code point.
char foldedPunctuation(char32_t c) noexcept {
  switch (c) {
    case 0x00A0: case 0x2002: case 0x2003: case 0x2005: case 0x2007: case 0x2009: case 0x200A:
    case 0x202F:
      return ' ';
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
      return '-';
    case 0x2018: case 0x2019: case 0x201B: case 0x2032:
      return '\'';
    case 0x201C: case 0x201D: case 0x201F: case 0x2033:
      return '"';
    default:
      return 0;
  }
}

using LineCompare = bool (*)(std::string_view, std::string_view);

bool equalExact(std::string_view a, std::string_view b) { return a == b; }
bool equalTrimEnd(std::string_view a, std::string_view b) { return trimEnd(a) == trimEnd(b); }
bool equalTrimmed(std::string_view a, std::string_view b) { return trimBoth(a) == trimBoth(b); }
// Folding comes before trimming, so a no-break space at either end first turns into a plain space
// and is then trimmed away.
bool equalFolded(std::string_view a, std::string_view b) {
  return trimBoth(normalizePatchPunctuation(a)) == trimBoth(normalizePatchPunctuation(b));
}

// The file's lines: split at LF, without the empty piece after a final LF.
std::vector<std::string_view> splitContentLines(std::string_view content) {
  // "a\nb" and "a\nb\n" both give {a, b}, "a\n\n" gives {a, ""}, and empty content gives no lines.
  // The views point into content, which has to outlive them.
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const std::size_t lf = content.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(content);
      break;
    }
    lines.push_back(content.substr(0, lf));
    content.remove_prefix(lf + 1);
  }
  return lines;
}

// Replaces oldCount lines from start with newLines. start is an index into the file's original
// lines, before any other replacement is made; an oldCount of 0 is a pure insertion.
struct Replacement {
  std::size_t start = 0;
  std::size_t oldCount = 0;
  std::vector<std::string_view> newLines;
};

// The diff text of a non-delete change, computed once; none when it cannot be computed.
const std::optional<std::string>& diffOf(PlannedChange& change) {
  if (!change.diffTried) {
    // Set before the attempt, so a diff that failed once is not tried again by the next caller.
    change.diffTried = true;
    auto diff = computeLineDiff(change.before, change.after);
    if (diff) {
      auto text = writeUnifiedDiff(change.path, *diff);
      if (text) change.diff = std::move(*text);
    }
  }
  return change.diff;
}

// The outcomes passed in here are 0 for applied, 1 for an update that left the content the same, 2
// for a failed delete, 3 for a change that was not attempted and 4 for a failed write or move.
// change is not const because diffOf may store the diff in it.
void notifyPlanned(const ToolContext& context, PlannedChange& change, std::uint8_t outcome) {
  FileChangeNotice notice;
  notice.path = change.path;
  notice.previousPath = change.previousPath;
  notice.beforeSize = change.before.size();
  notice.afterSize = change.kind == PlanKind::Delete ? 0 : change.after.size();
  notice.changeKind = static_cast<std::uint8_t>(change.kind);
  notice.outcome = outcome;
  // Changes that were not attempted get no diff, which spares computing one for the rest of an
  // abandoned plan.
  const bool withDiff = change.kind != PlanKind::Delete && (outcome <= 1 || outcome == 4);
  if (withDiff && diffOf(change)) notice.diffText = *change.diff;
  // For the outcomes used here, complete is false only when a diff was wanted but could not be
  // computed. Deletes never carry one and still count as complete.
  notice.complete = (withDiff && change.diff.has_value()) ||
                    (change.kind == PlanKind::Delete && outcome == 0) || outcome == 2 ||
                    outcome == 3;
  notifyFileChange(context, notice);
}

void notifyNotApplied(const ToolContext& context, std::span<PlannedChange> changes) {
  for (PlannedChange& change : changes) notifyPlanned(context, change, 3);
}

std::expected<std::string, Error> resolvePatchPath(const ToolContext& context,
                                                   std::string_view path) {
  PathResolveOptions options = pathResolveOptions(context);
  options.resolveRelative = false;
  return normalizeToolPath(path, options);
}

// One operation's planned change, or the error (with its detail set).
std::expected<PlannedChange, Error> planOperation(const ToolContext& context,
                                                  const PatchOperation& op) {
  auto path = resolvePatchPath(context, op.path);
  if (!path) return std::unexpected(path.error());
  PlannedChange change;
  change.path = std::move(*path);
  switch (op.kind) {
    case PatchOperationKind::AddFile:
      // An Add never plans to overwrite: anything found at the path ends the planning. before
      // stays empty, so the diff starts from an empty file.
      if (support::statPath(change.path)) {
        setDetail(context, fmt::format("apply_patch: cannot add '{}' (already exists)", op.path));
        return std::unexpected(Error::AddFileExists);
      }
      change.kind = PlanKind::Add;
      change.after = op.content;
      return change;
    case PatchOperationKind::DeleteFile: {
      // The content is read even though the file is going away: it supplies the notice's
      // beforeSize and shows, before anything is changed, that the file can be read. Any read
      // error but OutOfMemory is reported as not found.
      auto before = readFileCapped(change.path, kApplyPatchMaxFileBytes);
      if (!before) {
        if (before.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
        setDetail(context, fmt::format("apply_patch: cannot delete '{}' (not found)", op.path));
        return std::unexpected(Error::FileNotFound);
      }
      change.kind = PlanKind::Delete;
      change.before = std::move(*before);
      return change;
    }
    case PatchOperationKind::UpdateFile:
      break;
  }
  auto before = readFileCapped(change.path, kApplyPatchMaxFileBytes);
  if (!before) {
    if (before.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    setDetail(context, fmt::format("apply_patch: cannot update '{}' (not found)", op.path));
    return std::unexpected(Error::FileNotFound);
  }
  change.before = std::move(*before);
  // The hunks are applied in memory only. On a mismatch applyUpdateHunks writes the detail itself,
  // using the path as the patch spelled it.
  auto after = applyUpdateHunks(change.before, op.hunks, op.path, context.errorDetail);
  if (!after) return std::unexpected(after.error());
  change.after = std::move(*after);
  change.kind = PlanKind::Update;
  if (op.moveTarget) {
    auto target = resolvePatchPath(context, *op.moveTarget);
    if (!target) return std::unexpected(target.error());
    // Until here path held the source, from which the old content was read. It is handed to
    // previousPath before the destination takes its place.
    change.previousPath = std::move(change.path);
    change.path = std::move(*target);
    change.kind = PlanKind::Move;
  }
  return change;
}

std::expected<void, Error> checkPermissions(const ToolContext& context,
                                            std::span<const PlannedChange> plan) {
  if (context.permissionContext == nullptr) return {};
  const PermissionContext& permissions = *context.permissionContext;
  // Only Bypass skips the checks. BypassPermissions still goes through both of them, and the mode
  // compared is the one left after imported rules have had their say.
  if (effectivePermissionMode(permissions) == PermissionMode::Bypass) return {};
  for (const PlannedChange& change : plan) {
    // As spelled and as reached through links: a working-folder link to "~/.bashrc" is as
    // protected as the file itself.
    if (isSensitiveTarget(CallTarget(permissions.matchContext, change.path))) {
      setDetail(context, fmt::format("apply_patch denied: '{}' is a protected path — edit it "
                                     "individually with Edit/Write so it can be approved.",
                                     change.path));
      return std::unexpected(Error::PermissionDenied);
    }
    // Builds the input a Write call for this path would have, so that the rules for Write also
    // cover patches. The path is escaped because a quote or backslash in it would break the JSON.
    std::string input = "{\"file_path\":";
    support::appendJsonString(input, change.path);
    input.push_back('}');
    // Only Deny stops the patch here; any other answer lets the loop go on to the next change.
    if (decidePermission(permissions, "Write", input) == PermissionBehavior::Deny) {
      setDetail(context,
                fmt::format("apply_patch denied: writing '{}' is blocked by a permission deny rule.",
                            change.path));
      return std::unexpected(Error::PermissionDenied);
    }
  }
  return {};
}

// Writes one non-delete change; records the written file as read.
std::expected<void, Error> writePlanned(const ToolContext& context, const PlannedChange& change,
                                        const support::ReplaceOptions& replace) {
  if (change.path.size() > support::kMaxCountedPathBytes) return std::unexpected(Error::WriteError);
  const std::size_t slash = change.path.rfind('/');
  // For "/a/b.txt" the parent "/a" is created if needed. For "/b.txt" the slash is at 0, the
  // parent is the root and there is nothing to make.
  if (slash != std::string::npos && slash > 0) {
    // A folder that cannot be made shows up as the write's failure.
    (void)support::mkdirParents(std::string_view(change.path).substr(0, slash),
                                support::MkdirOptions{.bestEffort = true});
  }
  support::ReplaceOptions options;
  options.createMode = 0644;
  options.beforeRenameForTesting = replace.beforeRenameForTesting;
  auto written = support::replaceUserFile(change.path, change.after, options);
  if (!written) return std::unexpected(Error::WriteError);
  // The destination is written before the source is deleted, so a failed write leaves the source
  // in place. A move onto its own path skips the delete, which would remove the file just written.
  if (change.kind == PlanKind::Move && change.previousPath != change.path) {
    const std::string source = change.previousPath;
    if (!support::deleteFile(source.c_str())) return std::unexpected(Error::WriteError);
  }
  // Time, size and hash all describe the content just written, so the read state agrees with the
  // new file and not with the one read during planning.
  if (context.readState != nullptr) {
    recordFileRead(context.readState, change.path, written->mtimeNs, written->size,
                   platform::hash::wyhash(change.after));
  }
  return {};
}

// Nothing is rolled back. If the second of three writes fails, the first stays applied with
// outcome 0, the second reports 4 and the third reports 3.
std::expected<void, Error> commitPlan(const ToolContext& context, std::span<PlannedChange> plan,
                                      const support::ReplaceOptions& replace) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    PlannedChange& change = plan[i];
    bool ok = true;
    if (change.kind == PlanKind::Delete) {
      ok = support::deleteFile(change.path.c_str()).has_value();
    } else {
      ok = writePlanned(context, change, replace).has_value();
    }
    if (!ok) {
      notifyPlanned(context, change, change.kind == PlanKind::Delete ? 2 : 4);
      // When the last change fails, the subspan is empty and no further notice is sent.
      notifyNotApplied(context, plan.subspan(i + 1));
      return std::unexpected(Error::WriteError);
    }
    // An update with identical content is still written; only its notice differs.
    const bool unchanged = change.kind == PlanKind::Update && change.before == change.after;
    notifyPlanned(context, change, unchanged ? 1 : 0);
  }
  return {};
}

std::string renderResult(std::span<PlannedChange> plan) {
  std::uint64_t added = 0;
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  std::string diffs;
  for (PlannedChange& change : plan) {
    switch (change.kind) {
      case PlanKind::Add:
        ++added;
        break;
      case PlanKind::Update:
      case PlanKind::Move:
        ++modified;
        break;
      case PlanKind::Delete:
        ++deleted;
        // Skips the diff below: a deleted file is counted but adds no diff text.
        continue;
    }
    // Usually returns the diff already made for the notice. A change without one still counts in
    // the totals but adds nothing to gitDiff.
    if (const auto& diff = diffOf(change)) diffs.append(*diff);
  }
  std::string out = fmt::format("{{\"success\":true,\"added\":{},\"modified\":{},\"deleted\":{},"
                                "\"gitDiff\":",
                                added, modified, deleted);
  support::appendJsonString(out, diffs);
  out.push_back('}');
  return out;
}

std::expected<std::string, Error> runApplyPatch(ToolContext& context, std::string_view input,
                                                const support::ReplaceOptions& replace) {
  // "patch" wins when both fields are present; "input" is only the fallback.
  std::optional<std::string_view> raw = providers::findJsonField(input, "patch");
  if (!raw) raw = providers::findJsonField(input, "input");
  if (!raw) return std::unexpected(Error::MissingPatch);
  // The field is still JSON-escaped at this point. The hunk lines are string views, so text has to
  // stay alive until planning is done.
  auto text = support::unescapeJsonStringStrict(*raw);
  if (!text) return std::unexpected(text.error());
  auto ops = parsePatchEnvelope(*text);
  if (!ops) {
    if (ops.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    setDetail(context, fmt::format("apply_patch parse error: {}", errorName(ops.error())));
    return std::unexpected(ops.error());
  }
  if (ops->empty()) return std::unexpected(Error::EmptyPatch);

  std::vector<PlannedChange> plan;
  plan.reserve(ops->size());
  for (const PatchOperation& op : *ops) {
    auto change = planOperation(context, op);
    if (!change) {
      // Only the changes planned before this one get a notice. The failing operation is reported
      // through the returned error alone, and no file has been written yet.
      notifyNotApplied(context, plan);
      return std::unexpected(change.error());
    }
    plan.push_back(std::move(*change));
  }
  // The whole plan is checked before the first write, so one refused path stops all the changes,
  // not just its own.
  if (auto allowed = checkPermissions(context, plan); !allowed) {
    notifyNotApplied(context, plan);
    return std::unexpected(allowed.error());
  }

  auto committed = commitPlan(context, plan, replace);
  if (!committed) return std::unexpected(committed.error());
  // Records just the first change that is not a delete, then stops; a patch made only of deletes
  // records nothing.
  for (const PlannedChange& change : plan) {
    if (change.kind == PlanKind::Delete) continue;
    recordRecentMutation(context.mutationCache, context.mutationKey, change.before, change.after);
    break;
  }
  return renderResult(plan);
}

}  // namespace

std::string normalizePatchPunctuation(std::string_view line) {
  // decodeAt needs well-formed sequences, so a line that is not valid UTF-8 comes back unchanged
  // and can then match only by its own bytes.
  if (!support::isValidUtf8(line)) return std::string(line);
  std::string out;
  out.reserve(line.size());
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t length = support::utf8SequenceLength(line, at);
    // Single bytes skip the decoding, as no ASCII character is folded. A multi-byte character may
    // shrink to one byte, so offsets in the result do not map back to the line.
    const char folded = length > 1 ? foldedPunctuation(decodeAt(line, at, length)) : 0;
    if (folded != 0) {
      out.push_back(folded);
    } else {
      out.append(line.substr(at, length));
    }
    at += length;
  }
  return out;
}

// Returns the index of the first line of the match. An empty pattern matches at start without
// looking at the lines.
std::optional<std::size_t> seekSequence(std::span<const std::string_view> lines,
                                        std::span<const std::string_view> pattern,
                                        std::size_t start, bool endAnchored) {
  if (pattern.empty()) return start;
  // Has to come before the subtraction below, which would wrap around for a pattern longer than
  // the file.
  if (pattern.size() > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - pattern.size();
  std::size_t from = start;
  std::size_t to = last;
  if (endAnchored) {
    // At the end of the file only one position is possible: with 10 lines and a pattern of 3, from
    // and to are both 7.
    from = last;
  } else if (start > last) {
    return std::nullopt;
  }
  static constexpr LineCompare kPasses[] = {equalExact, equalTrimEnd, equalTrimmed, equalFolded};
  // Each pass covers the whole range before a looser one begins, so an exact match further down
  // wins over a loose one higher up. With the lines {" x", "x"} and the pattern {"x"} the result
  // is 1, not 0.
  for (LineCompare equal : kPasses) {
    for (std::size_t i = from; i <= to; ++i) {
      bool matched = true;
      for (std::size_t j = 0; j < pattern.size() && matched; ++j) {
        matched = equal(lines[i + j], pattern[j]);
      }
      if (matched) return i;
    }
  }
  return std::nullopt;
}

std::expected<std::string, Error> applyUpdateHunks(std::string_view content,
                                                   std::span<const PatchHunk> hunks,
                                                   std::string_view displayPath,
                                                   std::string* detail) {
  try {
    // The lines stay untouched while the hunks are matched; replacements are only collected. Every
    // index found thus refers to the original file, whatever earlier hunks add or remove.
    const std::vector<std::string_view> lines = splitContentLines(content);
    std::vector<Replacement> replacements;
    std::size_t cursor = 0;
    for (const PatchHunk& hunk : hunks) {
      if (!hunk.header.empty()) {
        // The header is sought as a one-line pattern, so it too may match with different blanks or
        // punctuation.
        const std::string_view context[] = {hunk.header};
        const auto at = seekSequence(lines, context, cursor, false);
        if (!at) {
          if (detail != nullptr) {
            *detail = fmt::format("Failed to find context '{}' in {}", hunk.header, displayPath);
          }
          return std::unexpected(Error::ContextNotFound);
        }
        // The hunk's own lines are sought below the header line, not on it.
        cursor = *at + 1;
      }
      if (hunk.oldLines.empty()) {
        // A hunk that only adds lines goes to the end of the file, even when it has a header. The
        // header still moves the cursor for later hunks.
        replacements.push_back({lines.size(), 0, hunk.newLines});
        continue;
      }
      std::span<const std::string_view> oldLines = hunk.oldLines;
      std::span<const std::string_view> newLines = hunk.newLines;
      auto at = seekSequence(lines, oldLines, cursor, hunk.endOfFile);
      // With the old lines {"a", ""} and the file "a\n", the first search fails because the file
      // has one line, and the retry with {"a"} finds 0. The blank is dropped from the new lines as
      // well, or the file would gain an empty line.
      if (!at && oldLines.back().empty()) {
        // A blank line the model added after the hunk's last line is not held against it.
        oldLines = oldLines.first(oldLines.size() - 1);
        if (!newLines.empty() && newLines.back().empty()) newLines = newLines.first(newLines.size() - 1);
        at = seekSequence(lines, oldLines, cursor, hunk.endOfFile);
      }
      if (!at) {
        if (detail != nullptr) *detail = fmt::format("Failed to find expected lines in {}", displayPath);
        return std::unexpected(Error::OldLinesNotFound);
      }
      replacements.push_back({*at, oldLines.size(), {newLines.begin(), newLines.end()}});
      // The next search starts below the lines just matched, so repeated text is matched from top
      // to bottom.
      cursor = *at + oldLines.size();
    }

    // The sort is stable so that insertions at the same start keep their patch order. The loop
    // below runs backwards: of two hunks A and B added at the end, B goes in first and A is then
    // put in front of it.
    std::stable_sort(replacements.begin(), replacements.end(),
                     [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
    std::vector<std::string_view> result(lines.begin(), lines.end());
    // Going from the last replacement to the first keeps the smaller starts valid. In {a, b, c},
    // turning c into two lines first leaves b at index 1.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
      const auto first = result.begin() + static_cast<std::ptrdiff_t>(it->start);
      result.erase(first, first + static_cast<std::ptrdiff_t>(it->oldCount));
      result.insert(result.begin() + static_cast<std::ptrdiff_t>(it->start), it->newLines.begin(),
                    it->newLines.end());
    }
    std::string out;
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out.append(result[i]);
    }
    // splitContentLines dropped the final LF, so it is put back here. A file that had none gains
    // one.
    out.push_back('\n');
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The mode that really applies: the stored one, or the mode of value 0 when none is given, unless
// an imported rule source forbids it.
PermissionMode effectivePermissionMode(const PermissionContext& context) noexcept {
  const auto mode = static_cast<PermissionMode>(
      context.mode != nullptr ? context.mode->load(std::memory_order_acquire) : 0);
  if (context.importedRules == nullptr) return mode;
  const bool bypassMode = mode == PermissionMode::BypassPermissions || mode == PermissionMode::Bypass;
  // One source that disables the mode is enough to fall back to Default; no other source can
  // restore it.
  for (const PermissionRuleSource& source : *context.importedRules) {
    if (bypassMode && source.bypassDisabled) return PermissionMode::Default;
    if (mode == PermissionMode::Auto && source.autoDisabled) return PermissionMode::Default;
  }
  return mode;
}

std::expected<std::string, Error> applyPatchToolHandler(ToolContext& context,
                                                        std::string_view input) {
  return applyPatchForTesting(context, input, support::ReplaceOptions{});
}

std::expected<std::string, Error> applyPatchForTesting(ToolContext& context, std::string_view input,
                                                       const support::ReplaceOptions& replace) {
  // Turns a failed allocation in planning, committing or rendering into an ordinary error, so
  // callers see no bad_alloc from here.
  try {
    return runApplyPatch(context, input, replace);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
