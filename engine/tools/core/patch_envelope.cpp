/*
 * Parses the envelope in one pass with a small state machine. parsePatchEnvelope cuts the text
 * into lines and feeds them to EnvelopeParser::line, raw and trimmed, until the end marker or the
 * end of the text. The parser appends an operation per file header and fills the last one from the
 * lines that follow. An update is validated when it is left, so its error can surface at a later
 * line than the cause. The first error ends the parse, and no partial list is returned.
 */
#include "engine/tools/core/patch_envelope.h"

#include <new>

namespace engine::tools {
namespace {

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
// The markers that end in a space need text after it: lines are compared trimmed, so "*** Add
// File:" without a path does not match, and a parsed path is never empty.
constexpr std::string_view kAddFile = "*** Add File: ";
constexpr std::string_view kDeleteFile = "*** Delete File: ";
constexpr std::string_view kUpdateFile = "*** Update File: ";
constexpr std::string_view kMoveTo = "*** Move to: ";
constexpr std::string_view kEndOfFile = "*** End of File";

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Keeps leading blanks, since the first character of a hunk line decides what the line is.
std::string_view trimTrailingBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Also drops the final line feed. Otherwise a text without an end marker would finish with an
// empty line, which an added file refuses and an update takes as a blank context line.
std::string_view trimEnvelope(std::string_view text) noexcept {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Decides how a line that is no marker is read. InAddedFile, AfterDeletedFile and InUpdatedFile
// are entered only after a push to ops_, so ops_.back() is valid in them.
enum class State : std::uint8_t {
  BeforeBegin = 0,
  AfterBegin = 1,
  InAddedFile = 2,
  AfterDeletedFile = 3,
  InUpdatedFile = 4,
  Done = 5,
};

// An update needs at least one hunk, and every hunk at least one line.
std::expected<void, Error> validateUpdate(const PatchOperation& op) {
  if (op.hunks.empty()) return std::unexpected(Error::EmptyUpdateHunk);
  for (const PatchHunk& hunk : op.hunks) {
    // Catches an "@@" directly followed by another "@@", a file header or the end.
    if (hunk.oldLines.empty() && hunk.newLines.empty()) {
      return std::unexpected(Error::EmptyUpdateHunk);
    }
  }
  return {};
}

class EnvelopeParser {
 public:
  // One line: `raw` without its trailing carriage returns, `t` trimmed of blanks.
  std::expected<void, Error> line(std::string_view raw, std::string_view t) {
    if (state_ == State::BeforeBegin) {
      if (t != kBeginPatch) return std::unexpected(Error::MissingBeginMarker);
      state_ = State::AfterBegin;
      return {};
    }
    // Markers are looked for before the state is considered, so they end any section. Added text
    // that looks like one is told apart by its first character: "+*** End Patch" stays content.
    if (t == kEndPatch) {
      auto closed = closeUpdate();
      if (!closed) return closed;
      state_ = State::Done;
      return {};
    }
    if (auto rest = header(t, kAddFile)) return open(PatchOperationKind::AddFile, *rest);
    if (auto rest = header(t, kDeleteFile)) return open(PatchOperationKind::DeleteFile, *rest);
    if (auto rest = header(t, kUpdateFile)) return open(PatchOperationKind::UpdateFile, *rest);

    switch (state_) {
      case State::AfterBegin:
        return std::unexpected(Error::InvalidHunkHeader);
      case State::InAddedFile:
        // An empty line of the new file is written as a lone "+"; a line without it is refused.
        if (raw.empty() || raw.front() != '+') {
          return std::unexpected(Error::UnexpectedLineInUpdateHunk);
        }
        ops_.back().content.append(raw.substr(1));
        ops_.back().content.push_back('\n');
        return {};
      case State::AfterDeletedFile:
        return std::unexpected(Error::UnexpectedLineInUpdateHunk);
      case State::InUpdatedFile:
        return updateLine(raw, t);
      // Not reached: BeforeBegin returned above, and the caller feeds no more lines once done() is
      // true.
      case State::BeforeBegin:
      case State::Done:
        break;
    }
    return {};
  }

  // The end of the text without "*** End Patch".
  std::expected<void, Error> finish() {
    // Checked here and not at the end marker, so a begin marker alone is an error while an empty
    // but closed envelope is not.
    if (state_ == State::AfterBegin) return std::unexpected(Error::EmptyPatch);
    return closeUpdate();
  }

  [[nodiscard]] bool done() const noexcept { return state_ == State::Done; }
  std::vector<PatchOperation> take() { return std::move(ops_); }

 private:
  // The rest of a file header line, trimmed; none when the line is no such header.
  static std::optional<std::string_view> header(std::string_view t, std::string_view marker) {
    if (t.size() < marker.size() || !t.starts_with(marker)) return std::nullopt;
    return trimBlanks(t.substr(marker.size()));
  }

  std::expected<void, Error> closeUpdate() {
    if (state_ != State::InUpdatedFile) return {};
    return validateUpdate(ops_.back());
  }

  std::expected<void, Error> open(PatchOperationKind kind, std::string_view path) {
    // Must come before the push, while ops_.back() is still the section being left.
    auto closed = closeUpdate();
    if (!closed) return closed;
    PatchOperation op;
    op.kind = kind;
    op.path = path;
    ops_.push_back(std::move(op));
    switch (kind) {
      case PatchOperationKind::AddFile:
        state_ = State::InAddedFile;
        break;
      case PatchOperationKind::DeleteFile:
        state_ = State::AfterDeletedFile;
        break;
      case PatchOperationKind::UpdateFile:
        state_ = State::InUpdatedFile;
        break;
    }
    return {};
  }

  std::expected<void, Error> updateLine(std::string_view raw, std::string_view t) {
    PatchOperation& op = ops_.back();
    // Trimmed only at the end, so a hunk header has to start in the first column: " @@" is a
    // context line with the text "@@".
    const std::string_view r = trimTrailingBlanks(raw);
    // Accepted once and only before the first hunk; a later one in the first column is read as a
    // hunk line and refused for its leading "*".
    if (op.hunks.empty() && !op.moveTarget && t.size() >= kMoveTo.size() &&
        t.starts_with(kMoveTo)) {
      op.moveTarget = trimBlanks(t.substr(kMoveTo.size()));
      return {};
    }
    if (r == "@@") {
      op.hunks.emplace_back();
      return {};
    }
    if (r.size() >= 3 && r.starts_with("@@ ")) {
      op.hunks.emplace_back().header = trimBlanks(r.substr(3));
      return {};
    }
    if (t == kEndOfFile) {
      // Before the first hunk there is nothing to mark, and the line has no effect.
      if (!op.hunks.empty()) op.hunks.back().endOfFile = true;
      return {};
    }
    // Hunk lines may come without an "@@" before them; they then open a hunk with an empty header.
    if (op.hunks.empty()) op.hunks.emplace_back();
    PatchHunk& hunk = op.hunks.back();
    // A line lacking even the leading space counts as an empty context line, so it goes into both
    // lists.
    if (raw.empty()) {
      hunk.oldLines.emplace_back();
      hunk.newLines.emplace_back();
      return {};
    }
    // The lines " unchanged", "-removed" and "+added" give the old lines unchanged, removed and
    // the new lines unchanged, added.
    const std::string_view rest = raw.substr(1);
    switch (raw.front()) {
      case '-':
        hunk.oldLines.push_back(rest);
        return {};
      case '+':
        hunk.newLines.push_back(rest);
        return {};
      case ' ':
        hunk.oldLines.push_back(rest);
        hunk.newLines.push_back(rest);
        return {};
      default:
        return std::unexpected(Error::UnexpectedLineInUpdateHunk);
    }
  }

  State state_ = State::BeforeBegin;
  std::vector<PatchOperation> ops_;
};

}  // namespace

std::expected<std::vector<PatchOperation>, Error> parsePatchEnvelope(
    std::optional<std::string_view> text) {
  if (!text) return std::unexpected(Error::EmptyPatch);
  try {
    std::string_view rest = trimEnvelope(*text);
    EnvelopeParser parser;
    // A trimmed empty text is still one (empty) line, which fails the begin check.
    bool more = true;
    while (more) {
      const std::size_t lf = rest.find('\n');
      // With no line feed left, lf is npos and substr returns the whole rest as the last line.
      std::string_view raw = rest.substr(0, lf);
      if (lf == std::string_view::npos) {
        more = false;
      } else {
        rest.remove_prefix(lf + 1);
      }
      while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      auto handled = parser.line(raw, trimBlanks(raw));
      if (!handled) return std::unexpected(handled.error());
      if (parser.done()) return parser.take();
    }
    auto finished = parser.finish();
    if (!finished) return std::unexpected(finished.error());
    return parser.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
