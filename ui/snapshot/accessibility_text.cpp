/*
 * Turns snapshot records into text by streaming small pieces into the caller's ByteWriter. A Line
 * wraps that writer for a run of output and remembers the first failure, so formatting code can
 * chain pieces and ask for the error once at the end. The snapshot writer uses one Line for the
 * header, windows and views, then goes through writeAccessibilityNodeLine, which opens a new Line
 * per node. The node line and the public fragments function share writeNodeFragments, so their
 * common sections have the same bytes. A snapshot that carries a compiledProgram bypasses this
 * formatting and returns that program's result.
 */
#include "ui/snapshot/accessibility_text.h"

#include "ui/snapshot/snapshot_program.h"

#include <string_view>

#include "ui/runtime/float_text.h"

namespace ui {
namespace {

// Writes pieces in order and keeps the first error; later pieces are skipped after one.
class Line {
 public:
  explicit Line(ByteWriter& out) noexcept : out_(out) {}
  Line& operator<<(std::string_view text) noexcept {
    if (error_ == PlatformError::Success) error_ = out_.write(Text(text));
    return *this;
  }
  // A literal decays to this parameter without a converting constructor, so it resolves here
  // rather than competing between string_view and Text.
  Line& operator<<(const char* text) noexcept { return *this << std::string_view(text); }
  Line& operator<<(Text text) noexcept { return *this << text.view(); }
  Line& number(std::uint64_t value) noexcept {
    if (error_ == PlatformError::Success) error_ = out_.writeUnsigned(value);
    return *this;
  }
  Line& real(float value) noexcept {
    if (error_ == PlatformError::Success) error_ = writeFloatText(out_, FloatTextOptions{}, value);
    return *this;
  }
  // The caller puts no space before it, as the piece brings its own: {12.5, 52, 20, 20} gives "
  // bounds=(12.5,52 20x20)".
  Line& bounds(const Rect& r) noexcept {
    *this << " bounds=(";
    real(r.x) << ",";
    real(r.y) << " ";
    real(r.width) << "x";
    return real(r.height) << ")";
  }
  PlatformError error() const noexcept { return error_; }

 private:
  // Borrowed, so the writer must outlive the Line. Several Lines may follow each other on one
  // writer, but each starts with its own Success.
  ByteWriter& out_;
  PlatformError error_ = PlatformError::Success;
};

// A bracketed list of words joined by ","; nothing at all when no word applies.
class WordList {
 public:
  WordList(Line& line, std::string_view opening) noexcept : line_(line), opening_(opening) {}
  // The opening is held back until a word applies, and count_ counts applied words only. With
  // focus and toggle set, the output is " actions=[focus" and then ",toggle".
  void add(bool applies, std::string_view word) noexcept {
    if (!applies) return;
    line_ << (count_++ == 0 ? opening_ : std::string_view(",")) << word;
  }
  // Must be called after the last add, since no destructor closes the bracket. With no word
  // written it stays silent, which avoids an empty "[]".
  void close() noexcept {
    if (count_ != 0) line_ << "]";
  }

 private:
  Line& line_;
  std::string_view opening_;
  int count_ = 0;
};

void writeGrid(Line& line, const SnapshotNode& n) noexcept {
  struct Member {
    std::string_view name;
    // Refers into the caller's node, which outlives the table because both are used within this
    // one call.
    const OptionalU64& fact;
  };
  const Member members[] = {{"row_index", n.rowIndex}, {"column_index", n.columnIndex}, {"row_count", n.rowCount},
                            {"column_count", n.columnCount}};
  int written = 0;
  for (const Member& m : members) {
    // Presence decides, not the value: a present row index of 0 is written as "
    // grid=[row_index=0]", and the first present fact, whichever it is, opens the bracket.
    if (!m.fact.present) continue;
    line << (written++ == 0 ? " grid=[" : ",") << m.name << "=";
    line.number(m.fact.value);
  }
  if (written != 0) line << "]";
}

// Grid, list, scroll, virtual range, state, actions, selection, composition and context menu.
void writeNodeFragments(Line& line, const SnapshotNode& n) noexcept {
  writeGrid(line, n);
  if (n.list.present) {
    line << " list=[index=";
    line.number(n.list.index) << ",count=";
    line.number(n.list.count) << "]";
  }
  if (n.scroll.present) {
    line << " scroll=[offset=";
    line.real(n.scroll.offset) << ",viewport=";
    line.real(n.scroll.viewport) << ",content=";
    line.real(n.scroll.content) << "]";
  }
  if (n.virtualWindow.present) {
    line << " virtual=[start=";
    line.number(n.virtualWindow.start) << ",end=";
    line.number(n.virtualWindow.end) << ",first=";
    line.number(n.virtualWindow.first) << ",last=";
    line.number(n.virtualWindow.last) << ",rendered=";
    line.number(n.virtualWindow.rendered) << "]";
  }
  // The order of the add calls is the order of words in the text, so moving one changes the output
  // bytes and any hash taken over them.
  WordList state(line, " state=[");
  state.add(n.focused, "focused");
  // This state is the negation of its field, so a zero-initialised node reads as disabled until
  // enabled is set.
  state.add(!n.enabled, "disabled");
  state.add(n.hovered, "hovered");
  state.add(n.pressed, "pressed");
  state.add(n.selected, "selected");
  // At most one of this word and the next applies. A node that isn't expandable gets neither, even
  // if its expanded flag is set.
  state.add(n.expandable && n.expanded, "expanded");
  state.add(n.expandable && !n.expanded, "collapsed");
  state.add(n.required, "required");
  state.add(n.readOnly, "read_only");
  state.add(n.invalid, "invalid");
  state.close();
  WordList actions(line, " actions=[");
  actions.add(n.actions.focus, "focus");
  actions.add(n.actions.press, "press");
  actions.add(n.actions.toggle, "toggle");
  actions.add(n.actions.increment, "increment");
  actions.add(n.actions.decrement, "decrement");
  actions.add(n.actions.setText, "set_text");
  actions.add(n.actions.setSelection, "set_selection");
  actions.add(n.actions.select, "select");
  actions.add(n.actions.drag, "drag");
  actions.add(n.actions.dropFiles, "drop_files");
  actions.add(n.actions.dismiss, "dismiss");
  actions.close();
  if (n.selection.present) {
    line << " selection=";
    line.number(n.selection.start) << "..";
    line.number(n.selection.end);
  }
  if (n.composition.present) {
    line << " composition=";
    line.number(n.composition.start) << "..";
    line.number(n.composition.end);
  }
  // contextMenu is read only below the count, so it must point to at least contextMenuCount items
  // and isn't touched when the count is 0.
  for (std::uint64_t i = 0; i < n.contextMenuCount; ++i) {
    const ContextMenuItem& item = n.contextMenu[i];
    line << (i == 0 ? " context_menu=[" : ",");
    // Tested first, so a separator's label and enabled flag have no effect on the text.
    if (item.separator) {
      line << "separator";
    } else {
      line << "\"" << item.label << "\"";
      if (!item.enabled) line << "(disabled)";
    }
  }
  if (n.contextMenuCount != 0) line << "]";
}

// Value is tested by its present flag, so a value of 0 is still written, while text has no flag
// and is left out when empty.
void writeNodeSections(Line& line, const SnapshotNode& n) noexcept {
  // The parentheses are needed because the member call binds tighter than <<; without them
  // number() would be applied to the literal.
  if (n.parent.present) (line << " parent=#").number(n.parent.value);
  if (n.value.present) (line << " value=").real(n.value.value);
  if (!n.text.empty()) line << " text=\"" << n.text << "\"";
  writeNodeFragments(line, n);
}

Text viewRole(const ViewStateSnapshot& v) noexcept {
  return v.role.empty() ? Text(viewKindName(v.kind)) : Text(v.role);
}

// Falls back from accessibility label to text to the view's own label, so an unnamed view is still
// identified by its label.
Text viewName(const ViewStateSnapshot& v) noexcept {
  if (!v.accessibilityLabel.empty()) return Text(v.accessibilityLabel);
  if (!v.text.empty()) return Text(v.text);
  return Text(v.label);
}

}  // namespace

PlatformError writeAccessibilityNodeLine(const SnapshotNode& n, ByteWriter& out) noexcept {
  Line line(out);
  (line << "@w").number(n.windowId) << "/" << n.viewLabel << "#";
  line.number(n.id) << " role=" << n.role << " name=\"" << n.name << "\"";
  line.bounds(n.bounds);
  writeNodeSections(line, n);
  line << "\n";
  return line.error();
}

PlatformError writeAccessibilityNodeFragments(const SnapshotNode& n, ByteWriter& out) noexcept {
  Line line(out);
  writeNodeFragments(line, n);
  return line.error();
}

PlatformError writeAccessibilitySnapshot(const RuntimeSnapshot& s, ByteWriter& out) noexcept {
  // Decided before a byte is written, so the program's output isn't mixed with the built-in
  // header.
  if (s.compiledProgram != nullptr) return runSnapshotProgram(s.compiledProgram, s, SnapshotTextMode::accessibility, out);
  // The header's total covers every line that follows: 1 window, 2 views and 2 nodes give nodes=5.
  // The root is the fixed text "@w1", whatever ids the windows have.
  Line line(out);
  (line << "a11y root=@w1 nodes=").number(s.windowCount + s.viewCount + s.nodeCount) << "\n";
  for (std::uint64_t i = 0; i < s.windowCount; ++i) {
    const SnapshotWindow& w = s.windows[i];
    (line << "@w").number(w.id) << " role=window name=\"" << w.title << "\"";
    line.bounds(w.frame) << "\n";
  }
  for (std::uint64_t i = 0; i < s.viewCount; ++i) {
    const ViewStateSnapshot& v = s.views[i];
    (line << "@w").number(v.windowId) << "/" << v.label << " role=" << viewRole(v) << " name=\"" << viewName(v) << "\"";
    line.bounds(v.frame) << "\n";
  }
  // Node lines are written through new Lines that know nothing of this one's error. Returning here
  // keeps them from writing after a failed header, window or view.
  if (line.error() != PlatformError::Success) return line.error();
  for (std::uint64_t i = 0; i < s.nodeCount; ++i)
    if (PlatformError e = writeAccessibilityNodeLine(s.nodes[i], out); e != PlatformError::Success) return e;
  return PlatformError::Success;
}

}  // namespace ui
