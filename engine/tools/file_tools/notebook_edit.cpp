/*
 * Changes one cell of a notebook by parsing the whole file, editing the "cells" array in place and
 * writing the whole document back. runNotebookEdit sets the order: check the arguments, read the
 * file, parse it and check its shape, edit, replace the file, and only then record and report the
 * change. A failure before the replacement therefore leaves the file untouched. The edit step also
 * hands back the old and new source of the cell, from which the cached mutation, the diff and the
 * answer are made.
 */
#include "engine/tools/file_tools/notebook_edit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/providers/json_field.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_indented.h"
#include "engine/support/logger.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "engine/tools/core/tool_paths.h"
#include "engine/tools/files/line_diff.h"
#include "engine/tools/files/mutation_record.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

constexpr std::string_view kNotebookSuffix = ".ipynb";
// A resolved path this long or longer is not opened (the counted-path limit of the helpers).
constexpr std::size_t kMaxNotebookPathBytes = support::kMaxCountedPathBytes + 1;
// Upper bound of one read call, and so also of how far the buffer can grow past the size limit
// before the check notices.
constexpr std::size_t kReadPieceBytes = 64 * 1024;

enum class EditMode : std::uint8_t { Replace, Insert, Delete };

// The checked and decoded arguments. The two string_view members own nothing: cellType and a
// modeText given by the call refer to text found in the input, so the input has to outlive this
// object.
struct NotebookArgs {
  std::string path;
  std::string newSource;
  // Absent and empty are kept apart: an insert without an id goes to the start, while an insert
  // with an id has to find that cell.
  std::optional<std::string> cellId;
  // "code" or "markdown"; none when the call gave no cell_type.
  std::optional<std::string_view> cellType;
  EditMode mode = EditMode::Replace;
  // The mode as spelled in the call, repeated in the answer; the default matches the default of
  // mode.
  std::string_view modeText = "replace";
};

std::expected<std::string, Error> decoded(std::string_view raw) {
  return support::unescapeJsonStringStrict(raw);
}

// Steps 1 to 6: every argument check, in the order the errors are documented.
std::expected<NotebookArgs, Error> readArgs(const ToolContext& context, std::string_view input) {
  NotebookArgs args;
  auto rawPath = providers::findJsonField(input, "notebook_path");
  // A missing field and an empty one give different errors, so the two tests cannot be merged.
  if (!rawPath) return std::unexpected(Error::MissingNotebookPath);
  if (rawPath->empty()) return std::unexpected(Error::EmptyNotebookPath);
  auto path = decoded(*rawPath);
  if (!path) return std::unexpected(path.error());
  auto resolved = normalizeToolPath(*path, pathResolveOptions(context));
  if (!resolved) return std::unexpected(resolved.error());
  // Tested on the resolved path, the one that will be opened, and not on the text the caller sent.
  // The comparison is case-sensitive.
  if (!resolved->ends_with(kNotebookSuffix)) {
    return std::unexpected(Error::NotANotebook);
  }
  args.path = std::move(*resolved);

  if (auto raw = providers::findJsonField(input, "new_source")) {
    auto source = decoded(*raw);
    if (!source) return std::unexpected(source.error());
    args.newSource = std::move(*source);
  }
  if (auto raw = providers::findJsonField(input, "cell_id")) {
    auto id = decoded(*raw);
    if (!id) return std::unexpected(id.error());
    args.cellId = std::move(*id);
  }
  if (auto raw = providers::findJsonField(input, "cell_type")) {
    if (*raw != "code" && *raw != "markdown") return std::unexpected(Error::InvalidCellType);
    args.cellType = *raw;
  }
  if (auto raw = providers::findJsonField(input, "edit_mode")) {
    if (*raw == "replace") {
      args.mode = EditMode::Replace;
    } else if (*raw == "insert") {
      args.mode = EditMode::Insert;
    } else if (*raw == "delete") {
      args.mode = EditMode::Delete;
    } else {
      return std::unexpected(Error::InvalidEditMode);
    }
    args.modeText = *raw;
  }
  // Replace and delete need a target. Because an absent id stops here, editCells may dereference
  // cellId for those modes without testing it again.
  if (args.mode != EditMode::Insert && (!args.cellId || args.cellId->empty())) {
    return std::unexpected(Error::MissingCellId);
  }
  return args;
}

// Step 7. The open does not block (a FIFO named like a notebook would otherwise hang the call
// until a writer appears) and only a regular file is read; anything else is FileNotFound, as a
// path that cannot be opened is.
std::expected<std::string, Error> readNotebookFile(const std::string& path) {
  if (path.size() >= kMaxNotebookPathBytes) return std::unexpected(Error::FileNotFound);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::FileNotFound);
  struct stat info {};
  // Checked on the open descriptor and not on the path, so the file examined is the very file that
  // is read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(Error::FileNotFound);
  }
  std::string content;
  for (;;) {
    std::size_t used = content.size();
    // Grows the buffer first and reads straight into the new tail; each way on from here has to
    // cut it back to the bytes really received.
    content.resize(used + kReadPieceBytes);
    ssize_t got = ::read(fd.get(), content.data() + used, kReadPieceBytes);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the unused tail before the retry. Otherwise the next round would take the 64 KiB
        // of zero bytes for file content and append after them.
        content.resize(used);
        continue;
      }
      // Saved at once, because the logging call may itself change errno.
      int err = errno;
      support::logCallSite("fs", support::LogLevel::Warn, "notebook read failed errno={} path={}",
                           support::errnoName(err), path);
      return std::unexpected(Error::ReadError);
    }
    content.resize(used + static_cast<std::size_t>(got));
    // Checked after every piece and not against the size from fstat, so a file that grows while it
    // is read is stopped too. The buffer exceeds the limit by at most one piece.
    if (content.size() > kMaxNotebookBytes) return std::unexpected(Error::FileTooLarge);
    if (got == 0) return content;
  }
}

json::Value* notebookCells(json::Value& root) { return root.find("cells"); }

// Returns the index of the first cell with this id; with duplicates the later ones are never
// reached. Elements that are not objects and ids that are missing or not strings are passed over
// without an error.
std::optional<std::size_t> findCellById(const json::Value::Array& cells, std::string_view id) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].isObject()) continue;
    const json::Value* cellId = cells[i].find("id");
    if (cellId != nullptr && cellId->asString() == id) return i;
  }
  return std::nullopt;
}

// Accepts both notebook forms of "source". Array lines are joined with nothing between them
// because each carries its own line feed: ["a\n", "b"] gives "a\nb". A missing source gives an
// empty text, and array elements that are not strings are skipped.
std::string cellSourceText(const json::Value& cell) {
  const json::Value* source = cell.find("source");
  if (source == nullptr) return {};
  if (auto text = source->asString()) return std::string(*text);
  std::string joined;
  if (const json::Value::Array* lines = source->asArray()) {
    for (const json::Value& line : *lines) {
      if (auto text = line.asString()) joined += *text;
    }
  }
  return joined;
}

// Stores a single string whatever form the cell had before, so an array of lines becomes one
// string on the first replace.
void setCellSource(json::Value& cell, std::string_view source) {
  cell.set("source", std::string(source));
}

bool cellIsMarkdown(const json::Value& cell) {
  const json::Value* type = cell.find("cell_type");
  return type != nullptr && type->asString() == "markdown";
}

// Follows metadata, language_info and name, where each step may be absent; a missing, empty or
// non-string name falls back to "python".
std::string notebookLanguage(const json::Value& root) {
  const json::Value* metadata = root.find("metadata");
  const json::Value* info = metadata != nullptr ? metadata->find("language_info") : nullptr;
  const json::Value* name = info != nullptr ? info->find("name") : nullptr;
  auto text = name != nullptr ? name->asString() : std::nullopt;
  if (!text || text->empty()) return "python";
  return std::string(*text);
}

// "new-" and the low 32 bits of the monotonic clock in lower-case hex, without leading zeros.
std::string newCellId() {
  auto low = static_cast<std::uint32_t>(support::monotonicNanos() & 0xffffffff);
  return fmt::format("new-{:x}", low);
}

json::Value makeNotebookCell(std::string_view cellType, std::string_view source) {
  json::Value cell = json::Value::object();
  cell.set("cell_type", std::string(cellType));
  cell.set("metadata", json::Value::object());
  cell.set("source", std::string(source));
  cell.set("id", newCellId());
  // The notebook format wants an execution count and an outputs list on code cells and does not
  // allow them on markdown cells.
  if (cellType == "code") {
    cell.set("execution_count", json::Value());
    cell.set("outputs", json::Value::array());
  }
  return cell;
}

// The cell's text on both sides of the edit. The missing side stays empty: oldSource for an
// insert, newSource for a delete, so the diff shows only additions or only removals.
struct CellEdit {
  std::string oldSource;
  std::string newSource;
  bool markdown = false;
};

// Step 9 on the parsed "cells" array.
std::expected<CellEdit, Error> editCells(json::Value::Array& cells, const NotebookArgs& args) {
  CellEdit edit;
  if (args.mode == EditMode::Insert) {
    std::string_view type = args.cellType.value_or("code");
    // Without an id the new cell becomes the first one. With an id it goes right after the match:
    // a target at index 0 gives position 1, and a target in the last place gives cells.size(),
    // which appends.
    std::size_t at = 0;
    if (args.cellId) {
      auto found = findCellById(cells, *args.cellId);
      if (!found) return std::unexpected(Error::CellNotFound);
      at = *found + 1;
    }
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at),
                 makeNotebookCell(type, args.newSource));
    edit.newSource = args.newSource;
    edit.markdown = type == "markdown";
    return edit;
  }
  auto found = findCellById(cells, *args.cellId);
  if (!found) return std::unexpected(Error::CellNotFound);
  json::Value& cell = cells[*found];
  // Taken before the replace below overwrites it; the mutation cache and the diff both need the
  // old text.
  edit.oldSource = cellSourceText(cell);
  if (args.mode == EditMode::Replace) {
    setCellSource(cell, args.newSource);
    // The type has to be set before cellIsMarkdown looks at the cell, so a replace that turns a
    // code cell into markdown is answered as markdown.
    if (args.cellType) cell.set("cell_type", std::string(*args.cellType));
    edit.newSource = args.newSource;
    edit.markdown = cellIsMarkdown(cell);
    return edit;
  }
  // Read before the erase, which leaves the reference to the cell dangling.
  edit.markdown = cellIsMarkdown(cell);
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*found));
  return edit;
}

// Returns none when either the line diff or its text form fails. The caller then leaves the diff
// out and the edit still counts as done.
std::optional<std::string> cellDiff(std::string_view path, const CellEdit& edit) {
  auto diff = computeLineDiff(edit.oldSource, edit.newSource);
  if (!diff) return std::nullopt;
  auto text = writeUnifiedDiff(path, *diff);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string resultText(const NotebookArgs& args, std::size_t cellsAfter, const CellEdit& edit,
                       const std::string& language, const std::optional<std::string>& diff) {
  std::string out = "{\"success\":true,\"path\":";
  support::appendJsonString(out, args.path);
  out += ",\"mode\":";
  support::appendJsonString(out, args.modeText);
  out += fmt::format(",\"cells_after\":{}", cellsAfter);
  // The language applies to code, so the answer has no "lang" for a markdown cell.
  if (!edit.markdown) {
    out += ",\"lang\":";
    support::appendJsonString(out, language);
  }
  if (diff) {
    out += ",\"gitDiff\":";
    support::appendJsonString(out, *diff);
  }
  out += '}';
  return out;
}

std::expected<std::string, Error> runNotebookEdit(ToolContext& context, std::string_view input,
                                                  const support::ReplaceOptions& replace) {
  auto args = readArgs(context, input);
  if (!args) return std::unexpected(args.error());
  auto original = readNotebookFile(args->path);
  if (!original) return std::unexpected(original.error());

  auto parsed = json::parse(*original);
  if (!parsed) {
    // Running out of memory says nothing about the file, so it is kept apart from malformed JSON.
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }
    return std::unexpected(Error::InvalidJson);
  }
  json::Value& root = *parsed;
  if (!root.isObject()) return std::unexpected(Error::InvalidNotebook);
  json::Value* cellsValue = notebookCells(root);
  if (cellsValue == nullptr) return std::unexpected(Error::MissingCellsField);
  // Points into root, not to a copy. The edit below therefore shows up when root is serialized,
  // and root must not be reassigned in between.
  json::Value::Array* cells = cellsValue->asArray();
  if (cells == nullptr) return std::unexpected(Error::InvalidCellsField);

  auto edit = editCells(*cells, *args);
  if (!edit) return std::unexpected(edit.error());
  const std::size_t cellsAfter = cells->size();

  // Step 10: the whole notebook, replaced through a synced temp sibling.
  const std::string text = support::jsonWriteValue(root);
  auto written = support::replaceUserFile(args->path, text, replace);
  if (!written) {
    if (written.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::WriteError);
  }

  // Steps 11 to 13 never fail the call.
  recordRecentMutation(context.mutationCache, context.mutationKey, edit->oldSource,
                       edit->newSource);
  std::optional<std::string> diff = cellDiff(args->path, *edit);
  // Skipped when nobody listens. The sizes are those of the whole file before and after, while the
  // diff covers only the cell's source.
  if (context.fileChangeSink.present()) {
    FileChangeReport report;
    report.path = args->path;
    report.beforeBytes = original->size();
    report.afterBytes = text.size();
    if (diff) report.unifiedDiff = *diff;
    report.existedBefore = true;
    // Compares complete file texts: replacing a source by itself still counts as a change if the
    // rewrite altered the layout.
    report.unchanged = text == *original;
    report.hasDiff = diff.has_value();
    context.fileChangeSink.report(context.fileChangeSink.context, report);
  }
  return resultText(*args, cellsAfter, *edit, notebookLanguage(root), diff);
}

}  // namespace

// Takes the replacement options as a parameter so that a test can supply its own, and turns a
// failed allocation anywhere in the run into an error value, so bad_alloc does not reach the
// caller.
std::expected<std::string, Error> notebookEditToolForTesting(ToolContext& context,
                                                             std::string_view input,
                                                             const support::ReplaceOptions& replace) {
  try {
    return runNotebookEdit(context, input, replace);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The handler proper: the same run with the standard replacement options.
std::expected<std::string, Error> notebookEditTool(ToolContext& context, std::string_view input) {
  support::ReplaceOptions replace;
  replace.createMode = 0644;
  return notebookEditToolForTesting(context, input, replace);
}

}  // namespace engine::tools
