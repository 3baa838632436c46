/*
 * Turns one JSON document holding a Run's event into a typed record, cuts a record's shown texts
 * to a size limit, and classifies a document without allocating. parseRunEvent parses the text,
 * picks the kind by the object's first key, reads the payload into the record's arena and then
 * applies the kind's bounds and a last UTF-8 check. A key outside the kind table is not a fault:
 * its payload is kept as JSON text. cutShownTexts works on a record already parsed, while
 * Classifier is a separate scanner over the raw text that shares nothing with the parsed document.
 */
#include "app/tasks/documents/run_events.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "app/stores/history_vocabulary.h"
#include "app/tasks/documents/read_macros.h"
#include "app/tasks/json/json_writers.h"
#include "platform/codec/hex_digit.h"

namespace app {
namespace json = platform::json;

namespace {

// lookupRunEventKind casts a name's position here straight to RunEventKind, so the order must
// match the enumeration. A new name goes at the position of its enumerator.
constexpr std::array<std::string_view, 17> kKindNames{
    "text_chunk", "thinking_chunk", "output_segment_begin", "output_segment_end", "tool_start", "tool_progress",
    "progress", "tool_result", "file_changes", "usage", "context_warning", "auto_compact", "retry_notice",
    "run_state", "permission_provenance", "prompt_manifest", "stream_done"};

constexpr std::array<std::string_view, 5> kDispositions{"commentary", "final", "continued", "partial", "discarded"};
constexpr std::array<std::string_view, 4> kChangeKinds{"created", "modified", "deleted", "moved"};
constexpr std::array<std::string_view, 5> kChangeStatuses{"applied", "no_change", "failed", "rejected", "partial"};
constexpr std::array<std::string_view, 11> kPhases{"starting",  "generating", "executing_tools", "waiting_ui",
                                                   "retrying",  "compacting", "finalizing",      "completed",
                                                   "failed",    "aborted",    "poisoned"};
// The position is the value the checks compare: checkToolIdentity treats 0, builtin, as the
// namespace whose binding is all zeros.
constexpr std::array<std::string_view, 3> kNamespaces{"builtin", "host", "mcp"};
constexpr std::array<std::string_view, 3> kDecisions{"deny", "ask", "allow"};
// kSourceCallback below is the position of "callback" in this list, 9, so inserting a source
// before it means changing that constant too.
constexpr std::array<std::string_view, 10> kSources{"core_safety",   "active_skill",  "explicit_deny",
                                                    "session_deny",  "explicit_ask",  "explicit_allow",
                                                    "session_allow", "builtin_classification", "mode_fallback",
                                                    "callback"};
// Position 0, "answered", is the one outcome that checkPermissionProvenance lets carry a response.
constexpr std::array<std::string_view, 4> kOutcomes{"answered", "user_cancelled", "unavailable", "contract_failure"};
// The two denials come before the two permissions, because checkPermissionProvenance takes a
// position of 2 or more as a permission.
constexpr std::array<std::string_view, 4> kResponses{"deny_once", "deny_session", "allow_once", "allow_session"};

constexpr std::uint8_t kSourceCallback = 9;
// 1 MiB. parseRunEvent parses a document up to and including this size in the thread's reused
// buffers, and a larger one in buffers of its own.
constexpr std::size_t kReusedDocumentBytes = std::size_t{1} << 20;
constexpr std::uint8_t kDecisionAllow = 2;
// 256 KiB, used twice: to shorten a diff that only its repair made too long, and in
// checkFileChanges to refuse one that is still longer.
constexpr std::size_t kMaxUnifiedDiffBytes = 262144;

// Binds a name table to readEnum so that the result can be passed as the reader argument of the
// field macros. The lambda holds a reference, so the table must outlive it; the tables above have
// static storage.
template <std::size_t N>
auto enumOf(const std::array<std::string_view, N>& names) {
  return [&names](Node n) { return readEnum(n, names); };
}

using Result = std::expected<void, Error>;


// A locator is an object of exactly one member whose key selects the tag: {"uri": "x"} gives tag 2
// and the text x. The tag matters later, since locatorWithinBounds allows a different length for
// it.
std::expected<FileLocator, Error> readLocator(DocReader& rd, Node n) noexcept {
  DOC_CHECK(expectObject(n));
  // Tested before the first member is taken, so an empty object is refused here and never
  // dereferenced.
  if (n.size() != 1) return std::unexpected(Error::UnexpectedToken);
  const json::NodeMember m = *n.members().begin();
  FileLocator locator;
  if (m.key == "workspace_path") locator.tag = 0;
  else if (m.key == "absolute_path") locator.tag = 1;
  else if (m.key == "uri") locator.tag = 2;
  else return std::unexpected(Error::UnknownField);
  DOC_TRY(locator.text, readText(rd, m.value));
  return locator;
}

// Line and column are both required, but zero passes here. The rule that they start at 1 is kept
// by checkFileRefs once the whole event is read.
std::expected<TextPosition, Error> readPosition(Node n) noexcept {
  DOC_CHECK(expectObject(n));
  TextPosition p;
  DOC_FIELD(p.line, n, "line", readU32);
  DOC_FIELD(p.column, n, "column", readU32);
  return p;
}

// An optional member: absent leaves the target, null too when nullable.
#define DOC_OPTIONAL(present, target, object, key, reader)  \
  do {                                                      \
    auto doc_o_ = ::app::optionalMember(object, key);       \
    if (!doc_o_) return std::unexpected(doc_o_.error());    \
    if (*doc_o_ && !(*doc_o_)->isNull()) {                  \
      DOC_TRY(target, reader(**doc_o_));                    \
      present = true;                                       \
    }                                                       \
  } while (0)

// An optional member with a default: absent leaves the target; given, it is read like a
// required one, so null is a value of the wrong type.
#define DOC_DEFAULTED(present, target, object, key, reader) \
  do {                                                      \
    auto doc_d_ = ::app::optionalMember(object, key);       \
    if (!doc_d_) return std::unexpected(doc_d_.error());    \
    if (*doc_d_) {                                          \
      DOC_TRY(target, reader(**doc_d_));                    \
      present = true;                                       \
    }                                                       \
  } while (0)

// A nullable member that must be present as a key.
#define DOC_NULLABLE(target, object, key, reader)           \
  do {                                                      \
    auto doc_n_ = ::app::member(object, key);               \
    if (!doc_n_) return std::unexpected(doc_n_.error());    \
    if (!doc_n_->isNull()) DOC_TRY(target, reader(*doc_n_)); \
  } while (0)

// A URI may take 8192 bytes and either kind of path 4096, both limits included. The sizes are
// bytes of UTF-8, not characters.
bool locatorWithinBounds(const FileLocator& l) noexcept { return l.text.size <= (l.tag == 2 ? 8192u : 4096u); }

// Holds the bounds of a tool result's file references: at most 32 of them, titles of up to 256
// bytes and kinds of up to 64. It runs after the whole payload has been read, so it sees complete
// values. References that were absent or null pass without a look at the list.
bool checkFileRefs(const ToolResultEvent& e) noexcept {
  if (!e.hasFileRefs) return true;
  if (e.fileRefs.count > 32) return false;
  for (const EventFileRef& r : e.fileRefs) {
    if (r.title.size > 256 || r.kind.size > 64 || !locatorWithinBounds(r.locator)) return false;
    if (r.hasRange) {
      const EventTextRange& g = r.range;
      // Lines and columns count from 1, so a zero in either end of the range is refused.
      if (g.start.line == 0 || g.start.column == 0 || g.end.line == 0 || g.end.column == 0) return false;
      if (g.end.line < g.start.line) return false;
      // Columns are compared only when both ends are on one line: 3:5 to 4:1 passes, 3:5 to 3:4
      // does not, and 3:5 to 3:5 does, since start and end may coincide.
      if (g.end.line == g.start.line && g.end.column < g.start.column) return false;
    }
  }
  return true;
}

// Bounds a file-changes event to 64 changes, each with locators and a diff within their limits. It
// must run after readRunEventFields has shortened a diff that outgrew the limit through repair. A
// diff already too long as it was sent is not shortened there, so it fails here and the whole
// event is refused.
bool checkFileChanges(const FileChangesEvent& e) noexcept {
  if (e.changes.count > 64) return false;
  for (const EventFileChange& c : e.changes) {
    if (!locatorWithinBounds(c.locator)) return false;
    if (c.hasFromLocator && !locatorWithinBounds(c.fromLocator)) return false;
    if (c.hasUnifiedDiff && c.unifiedDiff.size > kMaxUnifiedDiffBytes) return false;
  }
  return true;
}

// The end of the character that starts at `i` when it is well-formed UTF-8 (the lead byte's
// second-byte ranges included), or the end of its longest well-formed beginning, negated, so the
// caller replaces that maximal ill-formed part by one U+FFFD.
std::ptrdiff_t utf8CharacterEnd(std::string_view t, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  const unsigned char lead = b(i);
  // The end is at least i + 1 in every return, so the sign alone tells the two cases apart and the
  // callers' loops always move forward.
  if (lead < 0x80) return static_cast<std::ptrdiff_t>(i + 1);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate. The limits for F0 and F4 below likewise exclude overlong forms and
    // values past U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte, C0, C1 or anything from F5 up cannot start a character, so that one
    // byte is the ill-formed part.
    return -static_cast<std::ptrdiff_t>(i + 1);
  }
  std::size_t k = i + 1;
  for (std::size_t n = 0; n < need; ++n, ++k) {
    // The offending byte is not included in the part, so it is examined again as a possible lead.
    // For E2 82 41 the result is -2: the first two bytes become one U+FFFD and 41 is kept as the
    // letter A.
    if (k >= t.size() || b(k) < low || b(k) > high) return -static_cast<std::ptrdiff_t>(k);
    // Only the second byte has a narrowed range; the later ones take the full 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(k);
}

// A text the user is shown (answer and reasoning text, a tool's input, output and diff) with
// every ill-formed part of its UTF-8 replaced by U+FFFD, in the arena; a well-formed text is
// kept as it is. A provider or a tool that sends broken bytes loses those bytes, not the Run.
std::expected<DocText, Error> repairedText(DocumentArena& arena, DocText t) noexcept {
  const std::string_view v = t.view();
  // The usual case: the same bytes are handed back and nothing is allocated.
  if (isValidUtf8(v)) return t;
  // The first pass only measures and the second writes. Both step with utf8CharacterEnd, so they
  // agree on each part and the output fills the block exactly. The three bytes a, FF, b measure 1
  // + 3 + 1 = 5. An ill-formed part is one to three bytes long, so a repair can lengthen a text
  // but never shorten it.
  std::size_t size = 0;
  for (std::size_t i = 0; i < v.size();) {
    const std::ptrdiff_t end = utf8CharacterEnd(v, i);
    const std::size_t next = static_cast<std::size_t>(end < 0 ? -end : end);
    size += end < 0 ? 3 : next - i;
    i = next;
  }
  char* out = static_cast<char*>(arena.allocate(size, 1));
  if (out == nullptr) return std::unexpected(Error::OutOfMemory);
  std::size_t o = 0;
  for (std::size_t i = 0; i < v.size();) {
    const std::ptrdiff_t end = utf8CharacterEnd(v, i);
    const std::size_t next = static_cast<std::size_t>(end < 0 ? -end : end);
    if (end < 0) {
      std::memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
    } else {
      std::memcpy(out + o, v.data() + i, next - i);
      o += next - i;
    }
    i = next;
  }
  return DocText{out, size};
}

// The typed read of a known kind's payload, from the document's one member.
std::expected<RunEventPayload, Error> readRunEventFields(DocReader& rd, RunEventKind kind, Node p) noexcept {
  // Names and identifiers go through the strict reader the caller passed in, unlike the texts read
  // by the shown lambda below.
  const auto text = [&](Node n) { return readText(rd, n); };
  // A shown text may come as byte values that are not UTF-8: read loosely, then repaired.
  DocReader loose{rd.arena, false};
  // The size, before repair, of the text that shown read last. Each call overwrites it, so a case
  // that needs the value must use it before it reads another shown text.
  std::uint64_t sourceBytes = 0;
  const auto shown = [&](Node n) -> std::expected<DocText, Error> {
    auto t = readText(loose, n);
    if (!t) return t;
    sourceBytes = t->size;
    return repairedText(rd.arena, *t);
  };
  const auto locator = [&](Node n) { return readLocator(rd, n); };
  switch (kind) {
    case RunEventKind::TextChunk: {
      // The text is the payload itself rather than a member of an object, so the two forms it may
      // take, a string or an array, are checked here.
      if (!p.isString() && !p.isArray()) return std::unexpected(Error::UnexpectedToken);
      TextChunkEvent e;
      DOC_TRY(e.text, shown(p));
      // The size as it was sent, not the size of the stored text: a, FF, b counts as 3 here
      // although its repaired form has 5 bytes.
      e.sourceBytes = sourceBytes;
      return e;
    }
    case RunEventKind::ThinkingChunk: {
      if (!p.isString() && !p.isArray()) return std::unexpected(Error::UnexpectedToken);
      ThinkingChunkEvent e;
      DOC_TRY(e.text, shown(p));
      return e;
    }
    case RunEventKind::OutputSegmentBegin: {
      DOC_CHECK(expectObject(p));
      OutputSegmentBeginEvent e;
      DOC_FIELD(e.index, p, "index", readU32);
      DOC_FIELD(e.turn, p, "turn", readU32);
      DOC_FIELD(e.group, p, "group", readU32);
      return e;
    }
    case RunEventKind::OutputSegmentEnd: {
      DOC_CHECK(expectObject(p));
      OutputSegmentEndEvent e;
      DOC_FIELD(e.index, p, "index", readU32);
      DOC_FIELD(e.turn, p, "turn", readU32);
      DOC_FIELD(e.group, p, "group", readU32);
      DOC_FIELD(e.disposition, p, "disposition", enumOf(kDispositions));
      DOC_FIELD(e.bytes, p, "bytes", readU64);
      return e;
    }
    case RunEventKind::ToolStart: {
      DOC_CHECK(expectObject(p));
      ToolStartEvent e;
      DOC_FIELD(e.id, p, "id", text);
      DOC_FIELD(e.name, p, "name", text);
      DOC_FIELD(e.input, p, "input", shown);
      return e;
    }
    case RunEventKind::ToolProgress: {
      DOC_CHECK(expectObject(p));
      ToolProgressEvent e;
      DOC_FIELD(e.id, p, "id", text);
      DOC_FIELD(e.text, p, "text", shown);
      return e;
    }
    case RunEventKind::Progress: {
      DOC_CHECK(expectObject(p));
      ProgressEvent e;
      DOC_FIELD(e.turn, p, "turn", readU32);
      DOC_FIELD(e.toolName, p, "tool_name", text);
      DOC_FIELD(e.toolInput, p, "tool_input", shown);
      DOC_FIELD(e.toolCalls, p, "tool_calls", readU32);
      return e;
    }
    case RunEventKind::ToolResult: {
      DOC_CHECK(expectObject(p));
      ToolResultEvent e;
      DOC_FIELD(e.id, p, "id", text);
      DOC_FIELD(e.name, p, "name", text);
      DOC_FIELD(e.input, p, "input", shown);
      DOC_FIELD(e.content, p, "content", shown);
      DOC_FIELD(e.isError, p, "is_error", readBool);
      // The duration may be left out (0), but when given it is a number: null is no duration.
      std::optional<Node> elapsed;
      // An absent duration leaves the member's initial value. A null is passed on to readU64 like
      // any other value, which is why DOC_OPTIONAL is not used.
      DOC_TRY(elapsed, optionalMember(p, "elapsed_ms"));
      if (elapsed) DOC_TRY(e.elapsedMs, readU64(*elapsed));
      std::optional<Node> refs;
      DOC_TRY(refs, optionalMember(p, "file_refs"));
      // Absent and null both leave hasFileRefs false, whereas an empty array sets it with a list
      // of no items. The flag therefore tells "none given" from "given, but empty".
      if (refs && !refs->isNull()) {
        DOC_CHECK(expectArray(*refs));
        e.hasFileRefs = true;
        // The list is sized from the array and then filled by index, one item for each element.
        // The limit of 32 is applied only afterwards, by checkFileRefs.
        DOC_TRY(e.fileRefs, rd.arena.list<EventFileRef>(refs->size()));
        std::size_t i = 0;
        for (Node r : refs->elements()) {
          DOC_CHECK(expectObject(r));
          EventFileRef& out = e.fileRefs.items[i++];
          DOC_FIELD(out.locator, r, "locator", locator);
          // The engine writes a reference without a title as null; it reads as an empty title.
          DOC_NULLABLE(out.title, r, "title", text);
          DOC_FIELD(out.kind, r, "kind", text);
          std::optional<Node> range;
          DOC_TRY(range, optionalMember(r, "range"));
          if (range && !range->isNull()) {
            DOC_CHECK(expectObject(*range));
            out.hasRange = true;
            DOC_FIELD(out.range.start, *range, "start", readPosition);
            DOC_FIELD(out.range.end, *range, "end", readPosition);
          }
        }
      }
      return e;
    }
    case RunEventKind::FileChanges: {
      DOC_CHECK(expectObject(p));
      FileChangesEvent e;
      DOC_FIELD(e.id, p, "id", text);
      DOC_FIELD(e.name, p, "name", text);
      // The array's presence and type are checked first, then the two flags, and the elements
      // last. When a payload has several faults, this order decides which one is reported.
      auto changesNode = member(p, "changes");
      if (!changesNode) return std::unexpected(changesNode.error());
      DOC_CHECK(expectArray(*changesNode));
      const Node changes = *changesNode;
      // The defaulted macro needs a flag to set. Here the value is not used, because a member left
      // out simply keeps the default of the event's type.
      [[maybe_unused]] bool present = false;
      DOC_DEFAULTED(present, e.overflow, p, "overflow", readBool);
      DOC_DEFAULTED(present, e.lost, p, "lost", readBool);
      DOC_TRY(e.changes, rd.arena.list<EventFileChange>(changes.size()));
      std::size_t i = 0;
      for (Node c : changes.elements()) {
        DOC_CHECK(expectObject(c));
        EventFileChange& out = e.changes.items[i++];
        DOC_FIELD(out.locator, c, "locator", locator);
        // A null from_locator counts as absent, so hasFromLocator stays false and checkFileChanges
        // skips the bound for it.
        DOC_OPTIONAL(out.hasFromLocator, out.fromLocator, c, "from_locator", locator);
        DOC_FIELD(out.kind, c, "kind", enumOf(kChangeKinds));
        DOC_FIELD(out.status, c, "status", enumOf(kChangeStatuses));
        DOC_FIELD(out.tool, c, "tool", text);
        DOC_FIELD(out.toolUseId, c, "tool_use_id", text);
        DOC_FIELD(out.agentDepth, c, "agent_depth", readU8);
        DOC_FIELD(out.beforeBytes, c, "before_bytes", readU64);
        DOC_FIELD(out.afterBytes, c, "after_bytes", readU64);
        DOC_OPTIONAL(out.hasUnifiedDiff, out.unifiedDiff, c, "unified_diff", shown);
        DOC_DEFAULTED(present, out.diffComplete, c, "diff_complete", readBool);
        // The bound is on the diff as the engine sent it. One its repair grew past the bound
        // (each broken byte a three-byte U+FFFD) keeps the whole characters that fit, marked
        // incomplete, so the event, and the Run, are not lost for marks this reader added.
        if (out.hasUnifiedDiff && sourceBytes <= kMaxUnifiedDiffBytes &&
            out.unifiedDiff.size > kMaxUnifiedDiffBytes) {
          // The size is above the bound, so data[keep] lies inside the text. The loop steps back
          // over continuation bytes to a character's first byte, which is then left out. If a
          // U+FFFD starts at byte 262143, keep goes from 262144 to 262143.
          std::size_t keep = kMaxUnifiedDiffBytes;
          while (keep > 0 && (static_cast<unsigned char>(out.unifiedDiff.data[keep]) & 0xC0) == 0x80) --keep;
          // Shortened in place: the block in the arena stays as large as it was, and no second
          // copy is made.
          out.unifiedDiff.size = keep;
          out.diffComplete = false;
        }
      }
      return e;
    }
    case RunEventKind::Usage: {
      DOC_CHECK(expectObject(p));
      UsageEvent e;
      // As in the file changes, the flag only serves the macro; a counter that is left out keeps
      // its default.
      [[maybe_unused]] bool present = false;
      DOC_DEFAULTED(present, e.inputTokens, p, "input_tokens", readU64);
      DOC_DEFAULTED(present, e.outputTokens, p, "output_tokens", readU64);
      DOC_DEFAULTED(present, e.cacheReadInputTokens, p, "cache_read_input_tokens", readU64);
      DOC_DEFAULTED(present, e.cacheCreationInputTokens, p, "cache_creation_input_tokens", readU64);
      return e;
    }
    case RunEventKind::ContextWarning: {
      DOC_CHECK(expectObject(p));
      ContextWarningEvent e;
      DOC_FIELD(e.currentTokens, p, "current_tokens", readU64);
      DOC_FIELD(e.warningThreshold, p, "warning_threshold", readU64);
      DOC_FIELD(e.autoCompactThreshold, p, "auto_compact_threshold", readU64);
      DOC_FIELD(e.blockingLimit, p, "blocking_limit", readU64);
      DOC_FIELD(e.level, p, "level", text);
      return e;
    }
    case RunEventKind::AutoCompact: {
      DOC_CHECK(expectObject(p));
      AutoCompactEvent e;
      DOC_FIELD(e.dropped, p, "dropped", readU32);
      DOC_FIELD(e.kept, p, "kept", readU32);
      [[maybe_unused]] bool present = false;
      DOC_DEFAULTED(present, e.beforeTokens, p, "before_tokens", readU64);
      DOC_DEFAULTED(present, e.afterTokens, p, "after_tokens", readU64);
      // Here the flag is needed, because a document without a cause gets "trigger" as its text. An
      // explicit null does not: it goes to the text reader as a value.
      bool hasCause = false;
      DOC_DEFAULTED(hasCause, e.cause, p, "cause", text);
      // The word is copied into the arena like the event's other texts, so a default cause has the
      // same storage and lifetime as one that was read.
      if (!hasCause) DOC_TRY(e.cause, rd.arena.copy("trigger"));
      return e;
    }
    case RunEventKind::RetryNotice: {
      DOC_CHECK(expectObject(p));
      RetryNoticeEvent e;
      DOC_FIELD(e.attempt, p, "attempt", readU32);
      DOC_FIELD(e.max, p, "max", readU32);
      DOC_FIELD(e.delayMs, p, "delay_ms", readU64);
      [[maybe_unused]] bool hasReason = false;
      DOC_OPTIONAL(hasReason, e.reason, p, "reason", text);
      DOC_OPTIONAL(hasReason, e.reasonValue, p, "reason_value", readU64);
      return e;
    }
    case RunEventKind::RunState: {
      DOC_CHECK(expectObject(p));
      RunStateEvent e;
      DOC_FIELD(e.runId, p, "run_id", readU64);
      DOC_FIELD(e.transitionSeq, p, "transition_seq", readU64);
      DOC_FIELD(e.phase, p, "phase", enumOf(kPhases));
      DOC_FIELD(e.turn, p, "turn", readU32);
      DOC_FIELD(e.toolCalls, p, "tool_calls", readU32);
      // The member itself is required, so a run state without tools in flight has to send an empty
      // array.
      auto toolsNode = member(p, "in_flight_tools");
      if (!toolsNode) return std::unexpected(toolsNode.error());
      DOC_CHECK(expectArray(*toolsNode));
      const Node tools = *toolsNode;
      DOC_TRY(e.inFlightTools, rd.arena.list<InFlightTool>(tools.size()));
      std::size_t i = 0;
      for (Node t : tools.elements()) {
        DOC_CHECK(expectObject(t));
        InFlightTool& out = e.inFlightTools.items[i++];
        DOC_FIELD(out.toolCallId, t, "tool_call_id", text);
        DOC_FIELD(out.name, t, "name", text);
      }
      return e;
    }
    case RunEventKind::PermissionProvenance: {
      DOC_CHECK(expectObject(p));
      PermissionProvenanceEvent e;
      DOC_FIELD(e.decision, p, "decision", enumOf(kDecisions));
      DOC_FIELD(e.source, p, "source", enumOf(kSources));
      // The key must be there, but null leaves the field without a value.
      // checkPermissionProvenance depends on that difference for the request, the outcome and the
      // response.
      DOC_NULLABLE(e.matchedRuleId, p, "matched_rule_id", text);
      DOC_FIELD(e.sessionId, p, "session_id", text);
      DOC_FIELD(e.runId, p, "run_id", readU64);
      DOC_FIELD(e.toolCallId, p, "tool_call_id", text);
      DOC_NULLABLE(e.requestId, p, "request_id", text);
      auto toolNode = member(p, "tool");
      if (!toolNode) return std::unexpected(toolNode.error());
      DOC_CHECK(expectObject(*toolNode));
      const Node tool = *toolNode;
      DOC_FIELD(e.tool.toolNamespace, tool, "namespace", enumOf(kNamespaces));
      DOC_FIELD(e.tool.name, tool, "name", text);
      DOC_FIELD(e.tool.binding, tool, "binding", text);
      DOC_FIELD(e.canonicalArgumentsDigest, p, "canonical_arguments_digest", text);
      DOC_FIELD(e.policyGeneration, p, "policy_generation", readU64);
      DOC_FIELD(e.usedSessionRule, p, "used_session_rule", readBool);
      DOC_NULLABLE(e.callbackOutcome, p, "callback_outcome", enumOf(kOutcomes));
      DOC_NULLABLE(e.response, p, "response", enumOf(kResponses));
      return e;
    }
    case RunEventKind::PromptManifest: {
      PromptManifest m;
      // Only the reading happens here; the manifest's own rules are applied later through
      // kindCheckPasses.
      DOC_TRY(m, readPromptManifest(rd, p));
      return m;
    }
    case RunEventKind::StreamDone:
      // The payload has to be exactly {}: null, an array or an object with any member is refused.
      if (!p.isObject() || p.size() != 0) return std::unexpected(Error::UnexpectedToken);
      return StreamDoneEvent{};
  }
  // Reached only if the kind is none of the cases above, which lookupRunEventKind does not produce
  // as long as the name table matches the enumeration.
  return std::unexpected(Error::UnexpectedToken);
}

bool textOk(const DocText& t) noexcept { return isValidUtf8(t.view()); }
bool locatorOk(const FileLocator& l) noexcept { return textOk(l.text); }

// Every text of the record, nested ones included, once more as UTF-8.
bool textsAreUtf8(const RunEventPayload& payload) noexcept {
  // There is one overload for each payload type and no generic fallback. std::visit needs a match
  // for every alternative, so a new event type does not compile until someone has decided which of
  // its texts to test.
  struct Visitor {
    bool operator()(const std::monostate&) const { return true; }
    bool operator()(const TextChunkEvent& e) const { return textOk(e.text); }
    bool operator()(const ThinkingChunkEvent& e) const { return textOk(e.text); }
    bool operator()(const OutputSegmentBeginEvent&) const { return true; }
    bool operator()(const OutputSegmentEndEvent&) const { return true; }
    bool operator()(const ToolStartEvent& e) const { return textOk(e.id) && textOk(e.name) && textOk(e.input); }
    bool operator()(const ToolProgressEvent& e) const { return textOk(e.id) && textOk(e.text); }
    bool operator()(const ProgressEvent& e) const { return textOk(e.toolName) && textOk(e.toolInput); }
    bool operator()(const ToolResultEvent& e) const {
      if (!textOk(e.id) || !textOk(e.name) || !textOk(e.input) || !textOk(e.content)) return false;
      for (const EventFileRef& r : e.fileRefs) {
        if (!locatorOk(r.locator) || !textOk(r.title) || !textOk(r.kind)) return false;
      }
      return true;
    }
    bool operator()(const FileChangesEvent& e) const {
      if (!textOk(e.id) || !textOk(e.name)) return false;
      for (const EventFileChange& c : e.changes) {
        // The locator and the diff that may be absent are tested without looking at their flags,
        // so their default value has to count as valid UTF-8.
        if (!locatorOk(c.locator) || !locatorOk(c.fromLocator) || !textOk(c.tool) || !textOk(c.toolUseId) ||
            !textOk(c.unifiedDiff)) {
          return false;
        }
      }
      return true;
    }
    bool operator()(const UsageEvent&) const { return true; }
    bool operator()(const ContextWarningEvent& e) const { return textOk(e.level); }
    bool operator()(const AutoCompactEvent& e) const { return textOk(e.cause); }
    bool operator()(const RetryNoticeEvent&) const { return true; }
    bool operator()(const RunStateEvent& e) const {
      for (const InFlightTool& t : e.inFlightTools) {
        if (!textOk(t.toolCallId) || !textOk(t.name)) return false;
      }
      return true;
    }
    bool operator()(const PermissionProvenanceEvent& e) const {
      // An optional text without a value is replaced by a default one, which lets a null rule or
      // request identifier pass.
      return textOk(e.matchedRuleId.value_or(DocText{})) && textOk(e.sessionId) && textOk(e.toolCallId) &&
             textOk(e.requestId.value_or(DocText{})) && textOk(e.tool.name) && textOk(e.tool.binding) &&
             textOk(e.canonicalArgumentsDigest);
    }
    bool operator()(const PromptManifest& m) const {
      if (!textOk(m.sha256)) return false;
      for (const PromptManifestSection& s : m.sections) {
        if (!textOk(s.id) || !textOk(s.sha256)) return false;
      }
      return true;
    }
    bool operator()(const StreamDoneEvent&) const { return true; }
  };
  return std::visit(Visitor{}, payload);
}

// Applies the rules that span several fields or limit sizes, which the field readers do not
// enforce. Kinds without such rules pass. It expects a fully read payload, so parseRunEvent calls
// it last.
bool kindCheckPasses(const RunEventPayload& payload) noexcept {
  if (const auto* r = std::get_if<ToolResultEvent>(&payload)) return checkFileRefs(*r);
  if (const auto* c = std::get_if<FileChangesEvent>(&payload)) return checkFileChanges(*c);
  if (const auto* p = std::get_if<PermissionProvenanceEvent>(&payload)) return checkPermissionProvenance(*p);
  if (const auto* m = std::get_if<PromptManifest>(&payload)) return checkPromptManifest(*m).has_value();
  return true;
}

// Reduces the readers' errors to the four that a parsed event reports. A locator with the key
// "path" fails as UnknownField and leaves as UnknownTag; a wrong type or a missing member ends as
// InvalidPayload. Anything not listed falls there too, including an error code added later.
Error mapReadError(Error e) noexcept {
  switch (e) {
    case Error::OutOfMemory: return Error::OutOfMemory;
    case Error::UnknownField: return Error::UnknownTag;
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::BufferUnderrun: return Error::MalformedJson;
    default: return Error::InvalidPayload;
  }
}

// Builds a fresh record instead of marking the one in progress, so a caller never sees half-read
// fields beside an error.
ParsedRunEvent failed(Error e) noexcept {
  ParsedRunEvent record;
  record.error = errorNumber(e);
  return record;
}

// A growing sink in the record's arena for the opaque payload text.
struct ArenaSink {
  DocumentArena* arena;
  bool outOfMemory = false;
};

// The sink's drain callback, which enlarges the buffer instead of emptying it. The text so far is
// copied to a larger arena block and the sink is pointed at that. The old block is not released
// here, so writing a long payload uses more of the arena than its final size.
bool growInArena(void* context, OutputSink& sink, std::size_t needed) {
  auto* self = static_cast<ArenaSink*>(context);
  // Starts at 256 bytes and then doubles until the free part covers the request. With an empty
  // sink and 300 bytes needed, 256 becomes 512.
  std::size_t capacity = sink.capacity < 256 ? 256 : sink.capacity * 2;
  while (capacity - sink.length < needed) capacity *= 2;
  void* p = self->arena->allocate(capacity, 1);
  if (p == nullptr) {
    self->outOfMemory = true;
    return false;
  }
  // A new sink has no data yet, and memcpy must not be given a null source even for zero bytes.
  if (sink.length != 0) std::memcpy(p, sink.data, sink.length);
  sink.data = static_cast<char*>(p);
  sink.capacity = capacity;
  return true;
}

// The payload of a kind this reader does not know, written again as JSON text into the arena.
std::expected<DocText, Error> captureEventPayloadJson(DocumentArena& arena, Node value) noexcept {
  ArenaSink arenaSink{&arena};
  OutputSink sink;
  // The sink refers to a local object, so it must not outlive this call; only the arena block
  // does.
  sink.context = &arenaSink;
  sink.drain = growInArena;
  JsonWriter writer{sink, {}};
  // Any failure to write is reported as OutOfMemory, since a refused growth is the failure
  // expected here.
  if (!formatEngineEventJson(writer, value)) return std::unexpected(Error::OutOfMemory);
  // The result points directly at the sink's last block, so there is no further copy. Its length
  // is explicit and no terminator is added.
  return DocText{sink.data, sink.length};
}

}  // namespace

namespace {

// The end of the longest beginning of `t` of at most `n` bytes that ends at a character boundary.
std::size_t boundaryAtOrBefore(std::string_view t, std::size_t n) noexcept {
  // Returning early for a text that fits also keeps t[n] within range in the loop. For the bytes
  // 61 C3 A9 and n = 2, the byte at 2 is a continuation, so n drops to 1 and the two-byte
  // character is left out whole.
  if (n >= t.size()) return t.size();
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The beginning of `t` and the mark with its whole size, `limit` bytes at most.
std::expected<bool, Error> cutWithMark(DocumentArena& arena, DocText& t, std::uint64_t limit) noexcept {
  // A text of exactly the limit is kept, and false tells the caller that nothing was changed or
  // allocated.
  if (t.size <= limit) return false;
  char mark[80];
  // The mark gives the size before the cut. The fixed words take 35 bytes and a 64-bit number at
  // most 20 digits, so the buffer of 80 always holds it.
  const int m = std::snprintf(mark, sizeof mark, "\n[The rest was cut: %llu bytes in all.]",
                              static_cast<unsigned long long>(t.size));
  const std::size_t markSize = m > 0 ? static_cast<std::size_t>(m) : 0;
  // The mark counts towards the limit. A text of 5000 bytes cut to 1000 has a mark of 39 bytes,
  // which leaves 961 for its beginning, or slightly less if a character would be split.
  const std::size_t room = limit > markSize ? static_cast<std::size_t>(limit) - markSize : 0;
  const std::size_t keep = boundaryAtOrBefore(t.view(), room);
  // When the limit is smaller than the mark, the mark is dropped and, as room is then 0, the text
  // becomes empty.
  const std::size_t size = keep + (markSize <= limit ? markSize : 0);
  // At least one byte is requested, so that a null result can only mean that the allocation
  // failed.
  char* out = static_cast<char*>(arena.allocate(size == 0 ? 1 : size, 1));
  if (out == nullptr) return std::unexpected(Error::OutOfMemory);
  std::memcpy(out, t.data, keep);
  if (size > keep) std::memcpy(out + keep, mark, markSize);
  t = DocText{out, size};
  return true;
}

// Applies the limit to each text separately and reports whether at least one was cut.
std::expected<bool, Error> cutAll(DocumentArena& arena, std::uint64_t limit, std::initializer_list<DocText*> texts) noexcept {
  // Every cut is made before any text is replaced, so a failure leaves the event whole.
  DocText cut[4];
  std::size_t i = 0;
  bool any = false;
  for (DocText* t : texts) {
    cut[i] = *t;
    auto r = cutWithMark(arena, cut[i], limit);
    if (!r) return std::unexpected(r.error());
    any = any || *r;
    ++i;
  }
  i = 0;
  for (DocText* t : texts) *t = cut[i++];
  return any;
}

}  // namespace

// Limits the texts of a parsed event and returns whether something was cut. Failed and
// unrecognised records are left alone. How a text is cut depends on the kind, and kinds without a
// branch here, file changes with their diffs among them, are never touched.
std::expected<bool, Error> cutShownTexts(ParsedRunEvent& event, std::uint64_t limit) noexcept {
  if (event.error != 0 || event.unrecognised) return false;
  RunEventPayload& p = event.payload;
  if (auto* e = std::get_if<TextChunkEvent>(&p)) {
    if (e->text.size <= limit) return false;
    // A chunk is only shortened, without a mark, and the cut flag records it instead. Changing the
    // size needs no memory, so this path cannot fail; sourceBytes keeps the size as sent.
    e->text.size = boundaryAtOrBefore(e->text.view(), static_cast<std::size_t>(limit));
    e->cut = 1;
    return true;
  }
  if (auto* e = std::get_if<ThinkingChunkEvent>(&p)) {
    if (e->text.size <= limit) return false;
    // Shortened like answer text, but the event itself does not record it: only the return value
    // tells the caller.
    e->text.size = boundaryAtOrBefore(e->text.view(), static_cast<std::size_t>(limit));
    return true;
  }
  if (auto* e = std::get_if<ProgressEvent>(&p)) {
    if (e->toolInput.size <= limit) return false;
    // A progress event's input is dropped entirely when it is too long, not cut to a beginning.
    e->toolInput = DocText{};
    return true;
  }
  if (auto* e = std::get_if<ToolStartEvent>(&p)) return cutAll(event.arena, limit, {&e->input});
  if (auto* e = std::get_if<ToolProgressEvent>(&p)) return cutAll(event.arena, limit, {&e->text});
  // Input and content each get the full limit, so together they may reach twice that size. If the
  // second cut runs out of memory, the first is not applied either.
  if (auto* e = std::get_if<ToolResultEvent>(&p)) return cutAll(event.arena, limit, {&e->input, &e->content});
  return false;
}

std::optional<RunEventKind> lookupRunEventKind(std::string_view name) noexcept {
  // 5 is the length of "usage" and 21 that of "permission_provenance", the shortest and longest
  // names in the table. A name outside that span needs this test changed, or it would never be
  // found.
  if (name.size() < 5 || name.size() > 21) return std::nullopt;
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i].size() == name.size() && kKindNames[i] == name) return static_cast<RunEventKind>(i);
  }
  return std::nullopt;
}

// A tool's name must be 1 to 128 bytes of UTF-8 and its binding lowercase hexadecimal, with 64 as
// the length asked for.
bool checkToolIdentity(const ToolIdentity& tool) noexcept {
  const std::string_view name = tool.name.view();
  if (name.empty() || name.size() > 128 || !isValidUtf8(name)) return false;
  if (!isLowerHex(tool.binding.view(), 64)) return false;
  const bool allZero = tool.binding.view().find_first_not_of('0') == std::string_view::npos;
  // Both directions are enforced: a builtin tool must have the all-zero binding, and a host or mcp
  // tool must not have it.
  return allZero == (tool.toolNamespace == 0);
}

// Checks the form of the identifiers first and then whether the fields about a callback agree with
// the source and the decision. The order of the later tests matters, because each one makes the
// optional values used after it known to be present.
bool checkPermissionProvenance(const PermissionProvenanceEvent& e) noexcept {
  if (!isLowerHex(e.sessionId.view(), 24)) return false;
  if (e.runId == 0 || e.policyGeneration == 0) return false;
  const std::string_view call = e.toolCallId.view();
  if (call.empty() || call.size() > 4096 || !isValidUtf8(call)) return false;
  if (!checkToolIdentity(e.tool)) return false;
  if (!isLowerHex(e.canonicalArgumentsDigest.view(), 64)) return false;
  // A matched rule may accompany any source; only its form is checked.
  if (e.matchedRuleId && !isLowerHex(e.matchedRuleId->view(), 64)) return false;
  if (e.requestId && !isLowerHex(e.requestId->view(), 64)) return false;
  // A decision that did not come from the callback must have no request, outcome or response at
  // all.
  if (e.source != kSourceCallback) return !e.requestId && !e.callbackOutcome && !e.response;
  if (!e.requestId || !e.callbackOutcome) return false;
  // Only an answered request has a response; a cancelled, unavailable or failed one must leave it
  // null.
  if (*e.callbackOutcome != 0) return !e.response;
  if (!e.response) return false;
  // The answer and the decision must agree: allow_session, position 3, requires "allow", while
  // deny_once, position 0, accepts "deny" or "ask" but not "allow".
  const bool allowResponse = *e.response >= 2;
  return allowResponse == (e.decision == kDecisionAllow);
}

namespace {
// Declared ahead because parseRunEvent uses it, while its definition needs the Classifier class
// further down.
bool opensWithoutAMember(std::string_view document) noexcept;
}  // namespace

// Failures come back as a number in the record's error field. On success the record owns the arena
// that holds its texts, so it does not depend on the document's buffers after the return.
ParsedRunEvent parseRunEvent(const StateAllocator& allocator, std::string_view document) noexcept {
  // The strict reader refuses ill-formed UTF-8 anywhere in the text (MalformedJson).
  // Small documents, nearly all of a Run's, reuse this thread's document buffers; a large one
  // gets buffers of its own, freed on return, so no thread keeps a large block.
  thread_local json::Document small;
  std::optional<json::Document> large;
  if (document.size() > kReusedDocumentBytes) large.emplace();
  json::Document& doc = large ? *large : small;
  // The document's copy of the text (where its strings are decoded) holds what the Run said:
  // it is zeroed on every way out, so neither this thread's buffers nor a freed large block
  // keep it once the record has its own copy.
  struct WipeOnExit {
    json::Document& doc;
    // This object is declared after the large document, so it is destroyed first and the wipe
    // still finds a live document.
    ~WipeOnExit() { doc.wipe(); }
  } wipeOnExit{doc};
  auto root = parseEngineDocument(doc, document);
  if (!root) {
    // A reader taking one token at a time refuses a document that opens with anything but an
    // object, or with an empty one, before it meets a fault further on.
    const Error e = mapReadError(root.error());
    // The text [1, is broken but opens with an array, so it gives InvalidPayload; {"usage": opens
    // with a member and stays MalformedJson. Ill-formed UTF-8 and lone surrogate escapes remain
    // MalformedJson however the document opens.
    if (e == Error::MalformedJson && isValidUtf8(document) && !hasLoneSurrogateEscape(document) &&
        opensWithoutAMember(document)) {
      return failed(Error::InvalidPayload);
    }
    return failed(e);
  }
  // This must come before the first member is taken, because an empty object has none.
  if (!root->isObject() || root->size() == 0) return failed(Error::InvalidPayload);
  const json::NodeMember first = *root->members().begin();
  const std::optional<RunEventKind> kind = lookupRunEventKind(first.key);

  ParsedRunEvent record;
  record.arena = DocumentArena(allocator);
  // The strict reader for names and identifiers; readRunEventFields makes a loose one over the
  // same arena for shown texts.
  DocReader reader{record.arena, true};
  if (kind) {
    // The payload is read before the object's end is expected: a fault of its own is the one
    // reported, and only then is a second member refused.
    auto payload = readRunEventFields(reader, *kind, first.value);
    if (!payload) return failed(mapReadError(payload.error()));
    if (root->size() != 1) return failed(Error::InvalidPayload);
    if (!kindCheckPasses(*payload) || !textsAreUtf8(*payload)) return failed(Error::InvalidPayload);
    record.kind = *kind;
    record.payload = *payload;
    return record;
  }
  if (root->size() != 1) return failed(Error::InvalidPayload);
  // The key still lies in the parsed document, which is wiped on return, so the record needs its
  // own copy.
  auto name = record.arena.copy(first.key);
  if (!name) return failed(Error::OutOfMemory);
  auto payload = captureEventPayloadJson(record.arena, first.value);
  if (!payload) return failed(Error::OutOfMemory);
  // The kind and the typed payload keep their defaults in this case, so a user of the record has
  // to look at this flag before either of them.
  record.unrecognised = true;
  record.unrecognisedName = *name;
  record.unrecognisedPayload = *payload;
  if (!isValidUtf8(record.unrecognisedName.view()) || !isValidUtf8(record.unrecognisedPayload.view())) {
    return failed(Error::InvalidPayload);
  }
  return record;
}

// --- The allocation-free classifier ---

namespace {

// A one-pass JSON scanner over borrowed text. All methods move the shared position p_ forward and
// return false at the first fault without moving it back, so an object serves one call and is
// given up after a failure. Its memory is two fixed arrays inside the object.
class Classifier {
 public:
  explicit Classifier(std::string_view text) noexcept : s_(text) {}

  // Whether the first token is whole and is no object start, or is the start of an empty
  // object.
  bool opensWithoutAMember() noexcept {
    ws();
    if (p_ >= s_.size()) return false;
    if (eat('{')) {
      ws();
      // Only the opening counts: {} followed by other text is still true, while a { at the end of
      // the text is not.
      return p_ < s_.size() && s_[p_] == '}';
    }
    if (s_[p_] == '[') return true;
    // A scalar must be complete to count, so tru gives false although it does not open an object.
    return scalar();
  }

  // Returns 0 for a whole object whose only member is file_changes, 1 for one with any other name,
  // and 2 for everything else: an empty object, a second member, trailing text, a syntax error or
  // nesting beyond the stack.
  std::uint8_t run() noexcept {
    ws();
    if (!eat('{')) return 2;
    ws();
    std::size_t nameLength = 0;
    if (!string(name_, kNameBytes, &nameLength)) return 2;
    // Only the first kNameBytes bytes of a longer plain name are kept; it is no kind name then.
    const bool fileChanges = nameLength <= kNameBytes && std::string_view(name_, nameLength) == "file_changes";
    ws();
    if (!eat(':')) return 2;
    ws();
    if (!value()) return 2;
    ws();
    if (!eat('}')) return 2;
    ws();
    if (p_ != s_.size()) return 2;
    return fileChanges ? 0 : 1;
  }

 private:
  // The two arrays share this budget: 64 bytes for the name and the remaining 960 for the
  // container stack, one byte a level.
  static constexpr std::size_t kScratch = 1024;
  static constexpr std::size_t kNameBytes = 64;

  void ws() noexcept {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool eat(char c) noexcept {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // A string; when `out` is given its first `capacity` bytes, escapes decoded, and its decoded
  // length. A string that needs escape decoding must fit the capacity; a plain one may be longer.
  // An escaped ASCII character is itself; one beyond ASCII (never part of a kind name) is kept
  // as '?' bytes, as many as its UTF-8 form takes (a surrogate half two, a pair four).
  bool string(char* out, std::size_t capacity, std::size_t* length) noexcept {
    if (!eat('"')) return false;
    std::size_t n = 0;
    bool escaped = false;
    while (p_ < s_.size()) {
      const char c = s_[p_++];
      if (c == '"') {
        if (out != nullptr && escaped && n > capacity) return false;
        if (length != nullptr) *length = n;
        return true;
      }
      // JSON requires control characters in a string to be escaped, so a raw one is a fault.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      char decoded = c;
      std::size_t width = 1;
      if (c == '\\') {
        escaped = true;
        if (p_ >= s_.size()) return false;
        const char e = s_[p_++];
        switch (e) {
          case '"': case '\\': case '/': decoded = e; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          case 'u': {
            unsigned unit = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = p_ < s_.size() ? platform::codec::hexValue(s_[p_]) : -1;
              if (h < 0) return false;
              unit = unit * 16 + static_cast<unsigned>(h);
              ++p_;
            }
            if (unit < 0x80) {
              decoded = static_cast<char>(unit);
            } else {
              decoded = '?';
              width = unit < 0x800 || (unit >= 0xD800 && unit <= 0xDFFF) ? 2 : 3;
            }
            break;
          }
          default: return false;
        }
      }
      // The length is counted even when there is no buffer or the buffer is full, so the caller
      // can tell that a name was longer than what was stored.
      for (std::size_t k = 0; k < width; ++k, ++n) {
        if (out == nullptr) continue;
        // A plain name of 65 bytes passes and is classified as 1, but one with an escape that
        // decodes to 65 bytes fails here, so the document is classified as 2.
        if (escaped && n >= capacity) return false;
        if (n < capacity) out[n] = decoded;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool literal(std::string_view word) noexcept {
    // What follows the word is not examined: in truex the x is refused by whoever expects a comma,
    // a closing bracket or the end.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool digits() noexcept {
    const std::size_t start = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ != start;
  }
  bool number() noexcept {
    (void)eat('-');
    // Nothing more is read after a leading zero, so in 012 the 12 is left over and the container
    // around it refuses it.
    if (eat('0')) {
    } else if (p_ < s_.size() && s_[p_] >= '1' && s_[p_] <= '9') {
      (void)digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      // At most one sign is taken; a second one makes digits fail.
      if (!eat('+')) (void)eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool scalar() noexcept {
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '"': return string(nullptr, 0, nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  // Skips one value; containers nest on the scratch stack.
  bool value() noexcept {
    // Nesting is tracked in a loop with one byte for each open container instead of by recursion,
    // so deep input cannot exhaust the call stack. For {"a":[1]} the stack holds {, then {[, and
    // is emptied again by ] and }.
    std::size_t depth = 0;
    char* stack = scratch_;
    constexpr std::size_t kStack = kScratch - kNameBytes;
    for (;;) {
      ws();
      if (p_ >= s_.size()) return false;
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        // 960 open containers are accepted and the next one is refused.
        if (depth == kStack) return false;
        stack[depth++] = c;
        ++p_;
        ws();
        // An empty container is complete at once, so it goes on to the step after a value instead
        // of looking for an element.
        if (eat(c == '{' ? '}' : ']')) {
          --depth;
        } else {
          // The name and its colon are consumed here, so the next round of the loop starts at the
          // member's value, just as it does for an array element.
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        // The outermost value is complete; the text after it is left for run to judge.
        if (depth == 0) return true;
        ws();
        const char open = stack[depth - 1];
        if (eat(',')) {
          ws();
          // A comma must be followed by another member or element: {"a":1,} fails here, and [1,]
          // fails in the next round, where ] is no value.
          if (open == '{' && !memberName()) return false;
          break;
        }
        // The closing bracket must match the innermost open one, so [1} is refused.
        if (!eat(open == '{' ? '}' : ']')) return false;
        // The closed container is itself a finished value of the one around it, so the inner loop
        // runs again for that one.
        --depth;
      }
    }
  }
  bool memberName() noexcept {
    if (!string(nullptr, 0, nullptr)) return false;
    ws();
    return eat(':');
  }

  std::string_view s_;
  std::size_t p_ = 0;
  // Neither array is initialised: the stack is read only below the current depth, and the name
  // only up to a length that string has reported as stored.
  char scratch_[kScratch - kNameBytes];
  char name_[kNameBytes];
};

}  // namespace

namespace {
bool opensWithoutAMember(std::string_view document) noexcept { return Classifier(document).opensWithoutAMember(); }
}  // namespace

// Looks at syntax and the member's name, not at the payload's fields, so 1 does not mean that
// parseRunEvent will accept the document: {"usage":3} gives 1 here but is refused there.
std::uint8_t classifyRunEventDocument(std::string_view document) noexcept { return Classifier(document).run(); }

}  // namespace app
