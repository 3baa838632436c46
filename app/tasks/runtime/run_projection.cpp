#include "app/tasks/runtime/run_projection.h"

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstring>
#include <expected>
#include <limits>
#include <new>
#include <thread>

#include "app/base/known_secrets.h"
#include "app/stores/blob_writer.h"
#include "app/stores/budget.h"
#include "app/stores/history_invariants.h"
#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/session_slot.h"
#include "platform/crypto/sha256.h"

namespace app {
namespace {

using Outcome = std::uint16_t;
constexpr Outcome kProjected = 0;
// Internal results besides error numbers: the event was dropped (no revision, no save).
constexpr Outcome kDropped = 0xFFFF;

constexpr std::uint8_t kActivityStarting = 1;
constexpr std::uint8_t kActivityWaitingModel = 2;
constexpr std::uint8_t kActivityThinking = 3;
constexpr std::uint8_t kActivityWriting = 4;
constexpr std::uint8_t kActivityTools = 5;
constexpr std::uint8_t kActivityRetrying = 6;
constexpr std::uint8_t kActivityCompacting = 8;

constexpr std::uint64_t kMaxWallMs = 8'640'000'000'000'000;

std::uint16_t err(Error e) noexcept { return errorNumber(e); }

void saturatingIncrement(std::uint64_t& v) noexcept {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

// Spins while the latch reads 1 (being written): a pause per try, a yield after a bounded
// number of tries.
std::uint8_t waitLatch(const RunSlot& run) noexcept {
  std::uint8_t v = run.completionLatch.load(std::memory_order_acquire);
  for (unsigned tries = 0; v == 1; ++tries) {
    if (tries < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
    v = run.completionLatch.load(std::memory_order_acquire);
  }
  return v;
}

std::uint8_t activityKind(const RunSlot& run) noexcept { return static_cast<std::uint8_t>(run.activity.kindWord & 0xF); }

// True when the record changed the Run's activity.
bool setRunActivity(RunSlot& run, std::uint8_t kind, const std::uint64_t (&data)[4]) noexcept {
  const std::uint64_t* d = run.activity.data;
  if (activityKind(run) == kind && d[0] == data[0] && d[1] == data[1] && d[2] == data[2] && d[3] == data[3])
    return false;
  run.activity.kindWord = (run.activity.kindWord & ~std::uint64_t{0xF}) | kind;
  std::memcpy(run.activity.data, data, sizeof data);
  return true;
}
bool setRunActivity(RunSlot& run, std::uint8_t kind) noexcept { return setRunActivity(run, kind, {0, 0, 0, 0}); }
bool setToolActivity(RunSlot& run, std::uint64_t running) noexcept {
  return setRunActivity(run, kActivityTools, {running, 1, 0, 0});
}

std::uint64_t runningRows(const RunSlot& run) noexcept {
  std::uint64_t n = 0;
  for (const ToolRow& row : run.tools) n += row.present != 0 && row.state == 0 ? 1 : 0;
  return n;
}

// --- Text buffers ---

bool checkedAdd(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return false;
  out = a + b;
  return true;
}

// Appends one or two texts to a state buffer within `limit` (length after the append), growing
// it geometrically with the growth charged first.
std::uint16_t appendRaw(Workbench& wb, StateBuffer& buffer, std::string_view first, std::string_view second,
                        std::uint64_t limit) noexcept {
  std::uint64_t needed = 0;
  if (!checkedAdd(buffer.length, first.size(), needed) || !checkedAdd(needed, second.size(), needed) ||
      needed > limit) {
    return err(Error::ProjectionCapacity);
  }
  if (needed > buffer.capacity) {
    const std::uint64_t cap = buffer.capacity;
    const std::uint64_t step = std::max<std::uint64_t>(cap / 2, 1024);
    std::uint64_t grown = std::min(limit, std::max(needed, cap + step));
    // Near the end of the budget the buffer grows by what it needs, not by a step.
    if (grown > needed && stateBudgetRoom(wb, 0) < grown - cap) grown = needed;
    if (auto r = reserveBudget(wb, grown - cap); !r) return errorNumber(r.error());
    char* block = nullptr;
    if (buffer.data == nullptr) {
      block = static_cast<char*>(wb.allocator->allocate(grown, 1));
    } else if (wb.allocator->remapFn != nullptr) {
      block = static_cast<char*>(wb.allocator->remapFn(wb.allocator->context, buffer.data, cap, 1, grown));
    } else {
      block = static_cast<char*>(wb.allocator->allocate(grown, 1));
      if (block != nullptr) {
        std::memcpy(block, buffer.data, buffer.length);
        wb.allocator->free(buffer.data, cap, 1);
      }
    }
    if (block == nullptr) {
      refundStateBudget(wb, grown - cap);
      return err(Error::OutOfMemory);
    }
    buffer.data = block;
    buffer.capacity = grown;
  }
  if (!first.empty()) std::memcpy(buffer.data + buffer.length, first.data(), first.size());
  buffer.length += first.size();
  if (!second.empty()) std::memcpy(buffer.data + buffer.length, second.data(), second.size());
  buffer.length += second.size();
  return 0;
}

std::uint64_t utf8Length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

void freeBuffer(Workbench& wb, StateBuffer& buffer) noexcept {
  if (buffer.data != nullptr) freeBudgeted(wb, buffer.data, buffer.capacity);
  buffer = StateBuffer{};
}

// How an append masks the text it adds: against the Run's secret (and the captured secrets),
// with `overlaps` as for maskBufferTail. `settled` false leaves the new text unscanned: the text
// before it ends in a tail masking has not passed, and an occurrence that begins there may run on
// into it, so it is masked with that tail later, as the whole text would be.
struct AppendMasking {
  std::string_view secret;
  TailOverlaps overlaps = TailOverlaps::kHold;
  bool settled = true;
};

std::uint16_t appendPending(Workbench& wb, StateBuffer& to, StateBuffer& a, StateBuffer* b, std::uint64_t limit) noexcept {
  const std::string_view first(a.data, a.length);
  const std::string_view second = b != nullptr ? std::string_view(b->data, b->length) : std::string_view{};
  std::uint16_t e = appendRaw(wb, to, first, second, limit);
  if (e != err(Error::ProjectionCapacity)) return e;
  const std::uint64_t pending = a.capacity + (b != nullptr ? b->capacity : 0);
  if (pending == 0) return e;
  refundStateBudget(wb, pending);
  e = appendRaw(wb, to, first, second, limit);
  if (e != 0) {
    chargeStateBudget(wb, pending);
    return e;
  }
  if (a.data != nullptr) freeStateBytes(wb, a.data, a.capacity);
  a = StateBuffer{};
  if (b != nullptr) {
    if (b->data != nullptr) freeStateBytes(wb, b->data, b->capacity);
    *b = StateBuffer{};
  }
  return 0;
}

// Appends the pending buffers `first` and `second` to `to` within `limit` (its length after the
// append), then masks the new tail; `redacted` says whether masking removed anything. When the
// budget has no room for the growth, the pending buffers give theirs up: their bytes are
// refunded first and the buffers freed once copied, so moving text between buffers never needs
// more budget than the text itself takes. On an error `to` is as it was.
std::uint16_t appendTwoTexts(Workbench& wb, ScannedBuffer& to, StateBuffer& first, StateBuffer* second,
                             std::uint64_t limit, const AppendMasking& masking, bool& redacted) noexcept {
  redacted = false;
  if (const std::uint16_t e = appendPending(wb, to.buffer, first, second, limit); e != 0) return e;
  if (masking.settled) redacted = maskBufferTail(to, masking.secret, masking.overlaps);
  return 0;
}

// The same for one pending buffer.
std::uint16_t appendText(Workbench& wb, ScannedBuffer& to, StateBuffer& text, std::uint64_t limit,
                         const AppendMasking& masking, bool& redacted) noexcept {
  return appendTwoTexts(wb, to, text, nullptr, limit, masking, redacted);
}

void freeText(Workbench& wb, ByteText& t) noexcept {
  if (t.data != nullptr && t.data != budgetSentinel()) freeBudgeted(wb, const_cast<char*>(t.data), t.size);
  t = ByteText{};
}

// Drops the segment and carry texts and the open segment of a Run that ended.
void dropPendingOutput(Workbench& wb, RunSlot& run) noexcept {
  RunProjectionState& p = run.projection;
  freeBuffer(wb, p.segmentText.buffer);
  freeBuffer(wb, p.carryText.buffer);
  p.segmentText.scanned = 0;
  p.carryText.scanned = 0;
  p.segmentRedacted = 0;
  p.carryRedacted = 0;
  p.segmentOpen = 0;
  p.textAllowed = 0;
  p.segmentIndex = p.segmentTurn = p.segmentGroup = 0;
  p.segmentBytes = 0;
  p.hasContinuedGroup = 0;
  p.continuedGroup = 0;
}

// --- The projection of one event ---

struct EventContext {
  Workbench& wb;
  TaskSlot& task;
  RunSlot& run;
  std::string_view secret;
  bool persist = false;  // the event asks for a save
};

ScannedBuffer assistantView(RunSlot& run) noexcept { return ScannedBuffer{run.assistant, run.projection.assistantScanned}; }

// Whether the text that the open segment's text will follow (the carry, else the assistant
// text) ends in a tail that masking has not passed. An occurrence that begins in that tail may
// run on into the segment's text, so the segment's text is left unmasked then: it is masked with
// that tail once it is appended after it, as the whole text would be.
bool textBeforeSegmentUnsettled(const RunSlot& run) noexcept {
  const RunProjectionState& p = run.projection;
  return p.carryText.scanned < p.carryText.buffer.length || p.assistantScanned < run.assistant.length;
}

// Masks the segment's new text, unless the text before it is not settled (above).
void maskSegmentTail(EventContext& c) noexcept {
  RunProjectionState& p = c.run.projection;
  if (textBeforeSegmentUnsettled(c.run)) return;
  if (c.secret.empty() && knownSecretCount() == 0) {
    p.segmentText.scanned = p.segmentText.buffer.length;
  } else if (maskBufferTail(p.segmentText, c.secret)) {
    p.segmentRedacted = 1;
  }
}

// Appends a chunk (and after it, for a cut, the cut's mark) to the open segment's text within
// `limit` and masks it as maskSegmentTail does; a masked secret sets the segment's redaction
// flag.
std::uint16_t appendSegmentText(EventContext& c, std::string_view text, std::string_view mark,
                                std::uint64_t limit) noexcept {
  StateBuffer& buffer = c.run.projection.segmentText.buffer;
  // Most chunks fit the room the buffer already has: copy them without the growth path.
  if (mark.empty() && text.size() <= buffer.capacity - buffer.length && buffer.length + text.size() <= limit) {
    if (!text.empty()) std::memcpy(buffer.data + buffer.length, text.data(), text.size());
    buffer.length += text.size();
  } else if (const std::uint16_t e = appendRaw(c.wb, buffer, text, mark, limit); e != 0) {
    return e;
  }
  maskSegmentTail(c);
  return 0;
}

// The mark after an answer cut at the Run's text limit.
std::string_view answerCutMark(char (&out)[160], std::uint64_t limit) noexcept {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, limit).ptr;
  const std::string_view head = "\n\n[The answer was cut here: a Run keeps at most ";
  const std::string_view tail = " bytes of its text.]";
  const std::size_t n = static_cast<std::size_t>(end - digits);
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), digits, n);
  std::memcpy(out + head.size() + n, tail.data(), tail.size());
  return {out, head.size() + n + tail.size()};
}

// The mark after an answer cut because the state's byte budget had no more room for it.
constexpr std::string_view kHistoryFullMark =
    "\n\n[The answer was cut here: the task history is full. Delete tasks you no longer need to free room.]";

// The budget an answer cut for room leaves free, for what the Run still records after its text
// (tool rows, file changes, its diagnostic).
constexpr std::uint64_t kAnswerBudgetReserve = 16'384;

Outcome textChunk(EventContext& c, const TextChunkEvent& e) noexcept {
  RunProjectionState& p = c.run.projection;
  if (p.segmentOpen == 0 || p.textAllowed == 0) return err(Error::InvalidOutputSegment);
  std::uint64_t bytes = 0;
  if (!checkedAdd(p.segmentBytes, e.sourceBytes, bytes)) return err(Error::InvalidOutputSegment);
  const std::uint64_t limit = c.wb.limits.assistantBytes;
  const std::uint64_t others = c.run.assistant.length + p.carryText.buffer.length;
  if (others > limit) return err(Error::ProjectionCapacity);
  StateBuffer& buffer = p.segmentText.buffer;
  std::string_view text = e.text.view();
  // The first text of a piece marks where the piece stands among the Run's tool calls and file
  // changes.
  if (buffer.length == 0 && p.carryText.buffer.length == 0 && !text.empty()) p.pendingOrder = c.run.nextActivityOrder;
  if (p.textCut != 0) {
    // Past the cut: the text is counted for the segment's end, and dropped.
    p.segmentBytes = bytes;
    return kProjected;
  }
  // The room of the segment's text: the Run's text limit, and the budget left (the buffer's
  // unused capacity counts, a reserve stays free for the rest of the Run).
  const std::uint64_t byLimit = limit - others;
  const std::uint64_t byBudget = buffer.capacity + stateBudgetRoom(c.wb, kAnswerBudgetReserve);
  const bool budgetBinds = byBudget < byLimit;
  const std::uint64_t fits = budgetBinds ? byBudget : byLimit;
  if (e.cut != 0 || text.size() > fits || buffer.length > fits - text.size()) {
    // Longer than a Run keeps, or than the budget holds: the part that fits before the mark
    // stays, cut at a character boundary, the mark says where and why, and the Run goes on.
    const bool forRoom = budgetBinds && (text.size() > byBudget || buffer.length > byBudget - text.size());
    char markBytes[160];
    const std::string_view mark = forRoom ? kHistoryFullMark : answerCutMark(markBytes, limit);
    const std::uint64_t room = forRoom ? byBudget : byLimit;
    const std::uint64_t keep = room > mark.size() ? room - mark.size() : 0;
    if (keep < buffer.length) {
      std::uint64_t n = keep;
      while (n > 0 && (static_cast<unsigned char>(buffer.data[n]) & 0xC0) == 0x80) --n;
      buffer.length = n;
      text = {};
    } else {
      std::size_t n = static_cast<std::size_t>(keep - buffer.length);
      while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      text = text.substr(0, n);
    }
    p.segmentText.scanned = std::min(p.segmentText.scanned, buffer.length);
    if (const std::uint16_t e2 =
            appendSegmentText(c, text, mark.size() <= room ? mark : std::string_view{}, limit - others);
        e2 != 0)
      return e2;
    // 2 while the segment that made the cut is open (a discard of it takes the cut back), 1 from
    // its end on.
    p.textCut = 2;
    p.segmentBytes = bytes;
    setRunActivity(c.run, kActivityWriting);
    return kProjected;
  }
  if (const std::uint16_t e2 = appendSegmentText(c, text, {}, byLimit); e2 != 0) return e2;
  p.segmentBytes = bytes;
  // Consecutive chunks of one segment find the activity already set.
  const RunActivity& a = c.run.activity;
  if (activityKind(c.run) != kActivityWriting || (a.data[0] | a.data[1] | a.data[2] | a.data[3]) != 0)
    setRunActivity(c.run, kActivityWriting);
  return kProjected;
}

Outcome segmentBegin(EventContext& c, const OutputSegmentBeginEvent& e) noexcept {
  RunProjectionState& p = c.run.projection;
  if (p.segmentOpen != 0 || p.segmentText.buffer.length != 0 || c.run.hasAssistantOutputKind != 0 ||
      p.nextSegmentIndex > std::numeric_limits<std::uint32_t>::max() || e.index != p.nextSegmentIndex ||
      e.turn == 0 || (p.hasContinuedGroup != 0 && p.continuedGroup != e.group) ||
      (p.hasDiscardedGroup != 0 && p.discardedGroup != e.group)) {
    return err(Error::InvalidOutputSegment);
  }
  p.segmentIndex = e.index;
  p.segmentTurn = e.turn;
  p.segmentGroup = e.group;
  p.segmentBytes = 0;
  p.segmentOpen = 1;
  p.textAllowed = 1;
  return kProjected;
}

// Appends carry and segment text to the assistant text, masking the new tail.
std::uint16_t flushPendingToAssistant(EventContext& c, bool& redacted) noexcept {
  RunProjectionState& p = c.run.projection;
  // The assistant text is stored as it stands: every occurrence in it is masked now.
  ScannedBuffer view = assistantView(c.run);
  bool masked = false;
  const std::uint16_t e = appendTwoTexts(c.wb, view, p.carryText.buffer, &p.segmentText.buffer,
                                         c.wb.limits.assistantBytes, {c.secret, TailOverlaps::kCommit}, masked);
  c.run.assistant = view.buffer;
  p.assistantScanned = view.scanned;
  if (e != 0) return e;
  redacted = masked || p.carryRedacted != 0 || p.segmentRedacted != 0;
  return 0;
}

void emptyPending(RunProjectionState& p) noexcept {
  p.segmentText.buffer.length = 0;
  p.segmentText.scanned = 0;
  p.carryText.buffer.length = 0;
  p.carryText.scanned = 0;
  p.segmentRedacted = 0;
  p.carryRedacted = 0;
}

// Commentary ends and their orders are kept in blocks of exactly their count (at most the
// commentary limit), so every owner of a Run frees them the same way.
std::uint16_t appendToExactList(Workbench& wb, List<std::uint64_t>& ends, std::uint64_t end) noexcept {
  auto block = allocWithinStateBudget(wb, (ends.count + 1) * sizeof(std::uint64_t));
  if (!block) return errorNumber(block.error());
  auto* data = reinterpret_cast<std::uint64_t*>(block->pointer);
  if (ends.count != 0) std::memcpy(data, ends.data, ends.count * sizeof(std::uint64_t));
  if (ends.data != nullptr) freeBudgeted(wb, ends.data, ends.count * sizeof(std::uint64_t));
  data[ends.count] = end;
  ends = List<std::uint64_t>{data, ends.count + 1};
  return 0;
}

Outcome segmentEnd(EventContext& c, const OutputSegmentEndEvent& e) noexcept {
  RunProjectionState& p = c.run.projection;
  if (p.segmentOpen == 0 || e.index != p.segmentIndex || e.turn != p.segmentTurn || e.group != p.segmentGroup ||
      e.bytes != p.segmentBytes) {
    return err(Error::InvalidOutputSegment);
  }
  const bool pending = p.carryText.buffer.length != 0 || p.segmentText.buffer.length != 0;
  switch (e.disposition) {
    case 0: case 1: case 3: {
      if (pending && e.disposition == 0 && c.run.commentaryEnds.count >= c.wb.limits.commentaryPerRun)
        return err(Error::ProjectionCapacity);
      const std::uint64_t before = p.assistantScanned;
      bool redacted = false;
      if (const std::uint16_t f = flushPendingToAssistant(c, redacted); f != 0) return f;
      if (redacted) c.run.assistantRedacted = 1;
      emptyPending(p);
      p.hasContinuedGroup = 0;
      p.hasDiscardedGroup = 0;
      if (e.disposition == 0) {
        if (pending) {
          // The order goes first; an end that cannot be kept after it leaves the counts apart,
          // which says from then on that the pieces' places are not known.
          if (c.run.commentaryOrders.count == c.run.commentaryEnds.count) {
            if (const std::uint16_t a = appendToExactList(c.wb, c.run.commentaryOrders, p.pendingOrder); a != 0)
              return a;
          }
          if (const std::uint16_t a = appendToExactList(c.wb, c.run.commentaryEnds, p.assistantScanned); a != 0) return a;
        }
        setRunActivity(c.run, kActivityWaitingModel);
      } else {
        c.run.assistantOutputKind = e.disposition == 1 ? 0 : 1;
        c.run.hasAssistantOutputKind = 1;
        c.run.assistantOutputStart = OptionalU64{before, 1};
        setRunActivity(c.run, kActivityFinalizing);
      }
      c.persist = true;
      break;
    }
    case 2: {
      if (p.hasContinuedGroup != 0 && p.continuedGroup != e.group) return err(Error::InvalidOutputSegment);
      // Like the segment's, the carried text waits for an unsettled tail of the assistant text.
      const AppendMasking masking{c.secret, TailOverlaps::kHold, p.assistantScanned >= c.run.assistant.length};
      bool masked = false;
      if (const std::uint16_t a =
              appendText(c.wb, p.carryText, p.segmentText.buffer, c.wb.limits.assistantBytes, masking, masked);
          a != 0)
        return a;
      if (masked || p.segmentRedacted != 0) p.carryRedacted = 1;
      p.segmentText.buffer.length = 0;
      p.segmentText.scanned = 0;
      p.segmentRedacted = 0;
      p.continuedGroup = e.group;
      p.hasContinuedGroup = 1;
      p.hasDiscardedGroup = 0;
      setRunActivity(c.run, kActivityWriting);
      break;
    }
    default:
      p.segmentText.buffer.length = 0;
      p.segmentText.scanned = 0;
      p.segmentRedacted = 0;
      // A cut made in the dropped text went with it: the segments after it have their room. A cut
      // an earlier segment made stays, its mark already in the kept or carried text.
      if (p.textCut == 2) p.textCut = 0;
      p.discardedGroup = e.group;
      p.hasDiscardedGroup = 1;
      setRunActivity(c.run, kActivityWaitingModel);
      break;
  }
  // A cut the segment made and kept belongs to the Run's text from here on.
  if (p.textCut == 2) p.textCut = 1;
  p.segmentOpen = 0;
  p.textAllowed = 0;
  p.segmentIndex = p.segmentTurn = p.segmentGroup = 0;
  p.segmentBytes = 0;
  p.nextSegmentIndex = std::uint64_t{e.index} + 1;
  return kProjected;
}

// --- Tool rows ---

void sha256Of(std::string_view text, std::uint8_t (&out)[32]) noexcept {
  const platform::crypto::Sha256Digest d = platform::crypto::sha256(text);
  std::memcpy(out, d.data(), sizeof out);
}

// A budgeted, masked copy that replaces `slot` (its bytes are refunded first).
std::uint16_t replaceText(Workbench& wb, ByteText& slot, std::string_view text, std::uint64_t limit,
                          std::string_view secret, std::uint8_t* truncated, std::uint8_t& redacted) noexcept {
  const std::uint64_t old = slot.data != nullptr && slot.data != budgetSentinel() ? slot.size : 0;
  auto copy = copyTextWithinBudgetRefunding(wb, text, limit, secret, old);
  if (!copy) return errorNumber(copy.error());
  if (old != 0) freeStateBytes(wb, const_cast<char*>(slot.data), old);
  slot = ByteText{copy->pointer, copy->length};
  if (truncated != nullptr) *truncated = copy->truncated;
  if (copy->redacted != 0) redacted = 1;
  return 0;
}

// The budget a tool text cut for room leaves free, for the row itself and its file references.
constexpr std::uint64_t kToolBudgetReserve = 4'096;

// A tool's input, progress or output: as replaceText, and when the budget has no room for the
// whole text, cut to what the budget holds (its truncated flag set) rather than refused: the
// tool has run, and its record must be kept.
std::uint16_t replaceToolText(Workbench& wb, ByteText& slot, std::string_view text, std::uint64_t limit,
                              std::string_view secret, std::uint8_t* truncated, std::uint8_t& redacted) noexcept {
  const std::uint16_t e = replaceText(wb, slot, text, limit, secret, truncated, redacted);
  if (e != err(Error::ProjectionCapacity)) return e;
  const std::uint64_t old = slot.data != nullptr && slot.data != budgetSentinel() ? slot.size : 0;
  const std::uint64_t room = std::min(limit, old + stateBudgetRoom(wb, kToolBudgetReserve));
  return replaceText(wb, slot, text, room, secret, truncated, redacted);
}

void clearFileRefs(Workbench& wb, ToolRow& row) noexcept {
  for (FileRef& r : row.fileRefs) {
    freeText(wb, r.id);
    freeText(wb, r.title);
    freeText(wb, r.displayPath);
    freeText(wb, r.kind);
    freeText(wb, r.locator);
  }
  if (row.fileRefs.data != nullptr) freeBudgeted(wb, row.fileRefs.data, row.fileRefs.count * sizeof(FileRef));
  row.fileRefs = List<FileRef>{};
}

void releaseToolRow(Workbench& wb, ToolRow& row) noexcept {
  freeText(wb, row.id);
  freeText(wb, row.name);
  freeText(wb, row.input);
  freeText(wb, row.progress);
  freeText(wb, row.content);
  clearFileRefs(wb, row);
  row = ToolRow{};
}

// A Run's tool and file-change tables are fixed records: the table takes nothing of the byte
// budget, each row in use is charged its size (as a Run read back from the history charges its
// rows), and releaseProjectedRun gives back what the rows in use took.
template <typename T>
std::uint16_t ensureTable(Workbench& wb, List<T>& list, std::uint64_t rows) noexcept {
  if (list.data != nullptr || rows == 0) return 0;
  auto block = allocStateBytes(wb, rows * sizeof(T));
  if (!block) return errorNumber(block.error());
  list.data = reinterpret_cast<T*>(block->pointer);
  for (std::uint64_t i = 0; i < rows; ++i) new (list.data + i) T();
  list.count = rows;
  return 0;
}

struct RowResult {
  ToolRow* row = nullptr;
  std::uint16_t error = 0;
};

RowResult findOrCreateToolRow(EventContext& c, std::string_view callId, std::string_view name,
                              std::string_view input) noexcept {
  if (ToolRow* found = findToolRow(c.run, callId)) return {found, 0};
  if (const std::uint16_t e = ensureTable(c.wb, c.run.tools, c.wb.limits.toolsPerRun); e != 0) return {nullptr, e};
  ToolRow* row = nullptr;
  for (ToolRow& r : c.run.tools) {
    if (r.present == 0) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) return {nullptr, err(Error::ToolCapacity)};
  char id[32];
  const int n = std::snprintf(id, sizeof id, "tool-%llu", static_cast<unsigned long long>(c.run.nextActivityOrder));
  ToolRow fresh;
  std::uint8_t redacted = 0;
  const std::uint64_t limit = c.wb.limits.itemTextBytes;
  std::uint16_t e = replaceText(c.wb, fresh.id, std::string_view(id, static_cast<std::size_t>(n)), 32, {}, nullptr,
                                redacted);
  if (e == 0) e = replaceText(c.wb, fresh.name, name, limit, c.secret, nullptr, fresh.redacted);
  if (e == 0) e = replaceToolText(c.wb, fresh.input, input, limit, c.secret, &fresh.inputTruncated, fresh.redacted);
  if (e == 0) e = replaceText(c.wb, fresh.progress, {}, limit, {}, nullptr, redacted);
  if (e == 0) e = replaceText(c.wb, fresh.content, {}, limit, {}, nullptr, redacted);
  if (e != 0) {
    releaseToolRow(c.wb, fresh);
    return {nullptr, e};
  }
  if (auto charged = reserveBudget(c.wb, sizeof(ToolRow)); !charged) {
    releaseToolRow(c.wb, fresh);
    return {nullptr, errorNumber(charged.error())};
  }
  fresh.order = c.run.nextActivityOrder;
  saturatingIncrement(c.run.nextActivityOrder);
  sha256Of(callId, fresh.key);
  fresh.present = 1;
  *row = fresh;
  return {row, 0};
}

std::uint16_t replaceFileRefs(EventContext& c, ToolRow& row, const ToolResultEvent& e) noexcept {
  clearFileRefs(c.wb, row);
  row.hasFileRefs = e.hasFileRefs ? 1 : 0;
  if (!e.hasFileRefs || e.fileRefs.count == 0) return 0;
  const std::uint64_t textLimit = c.wb.limits.fileRefTextBytes;
  if (e.fileRefs.count > c.wb.limits.fileRefsPerTool) return err(Error::ToolCapacity);
  for (const EventFileRef& ref : e.fileRefs) {
    if (ref.locator.text.size > textLimit || ref.title.size > textLimit || ref.kind.size > textLimit)
      return err(Error::ToolCapacity);
  }
  auto block = allocWithinStateBudget(c.wb, e.fileRefs.count * sizeof(FileRef));
  if (!block) return errorNumber(block.error());
  row.fileRefs.data = reinterpret_cast<FileRef*>(block->pointer);
  row.fileRefs.count = e.fileRefs.count;
  for (std::uint64_t i = 0; i < e.fileRefs.count; ++i) new (row.fileRefs.data + i) FileRef();
  char pathBuffer[4096];
  for (std::uint64_t i = 0; i < e.fileRefs.count; ++i) {
    const EventFileRef& ref = e.fileRefs.items[i];
    FileRef& out = row.fileRefs.data[i];
    char id[128];
    const int n = std::snprintf(id, sizeof id, "file-%llu-%llu-%llu-%llu", static_cast<unsigned long long>(c.task.id),
                                static_cast<unsigned long long>(c.run.generation),
                                static_cast<unsigned long long>(row.order), static_cast<unsigned long long>(i + 1));
    const std::optional<std::string_view> display =
        workspaceRelativePath(ref.locator.tag, ref.locator.text.view(), c.task.workspaceRoot.view(), pathBuffer);
    std::uint8_t redacted = 0;
    std::uint16_t r = replaceText(c.wb, out.id, std::string_view(id, static_cast<std::size_t>(n)), 128, {}, nullptr,
                                  redacted);
    if (r == 0) r = replaceText(c.wb, out.title, ref.title.view(), textLimit, c.secret, nullptr, redacted);
    if (r == 0 && display) r = replaceText(c.wb, out.displayPath, *display, textLimit, c.secret, nullptr, redacted);
    if (r == 0) r = replaceText(c.wb, out.kind, ref.kind.view(), textLimit, c.secret, nullptr, redacted);
    if (r == 0) r = replaceText(c.wb, out.locator, ref.locator.text.view(), textLimit, c.secret, nullptr, redacted);
    if (r != 0) {
      clearFileRefs(c.wb, row);
      return r;
    }
    out.locatorKind = static_cast<std::uint8_t>(ref.locator.tag & 3);
    if (ref.hasRange) {
      out.range = TextRange{{ref.range.start.line, ref.range.start.column}, {ref.range.end.line, ref.range.end.column}};
      out.hasRange = 1;
    }
    if (redacted != 0) row.redacted = 1;
  }
  return 0;
}

Outcome toolStart(EventContext& c, const ToolStartEvent& e) noexcept {
  const RowResult r = findOrCreateToolRow(c, e.id.view(), e.name.view(), e.input.view());
  if (r.error != 0) return r.error;
  r.row->state = 0;
  setToolActivity(c.run, runningRows(c.run));
  return kProjected;
}

Outcome toolProgress(EventContext& c, const ToolProgressEvent& e) noexcept {
  ToolRow* row = findToolRow(c.run, e.id.view());
  if (row == nullptr) return err(Error::ToolCapacity);
  std::uint8_t truncated = 0;
  if (const std::uint16_t r =
          replaceToolText(c.wb, row->progress, e.text.view(), c.wb.limits.itemTextBytes, c.secret, &truncated,
                          row->redacted);
      r != 0) {
    return r;
  }
  row->progressTruncated = truncated;
  if (row->state == 0) setToolActivity(c.run, runningRows(c.run));
  return kProjected;
}

Outcome toolResult(EventContext& c, const ToolResultEvent& e) noexcept {
  const RowResult r = findOrCreateToolRow(c, e.id.view(), e.name.view(), e.input.view());
  if (r.error != 0) return r.error;
  ToolRow& row = *r.row;
  const std::uint64_t limit = c.wb.limits.itemTextBytes;
  std::uint16_t x = replaceToolText(c.wb, row.input, e.input.view(), limit, c.secret, &row.inputTruncated, row.redacted);
  if (x == 0)
    x = replaceToolText(c.wb, row.content, e.content.view(), limit, c.secret, &row.contentTruncated, row.redacted);
  if (x != 0) return x;
  row.elapsedMs = e.elapsedMs;
  row.isError = e.isError ? 1 : 0;
  row.state = e.isError ? 2 : 1;
  if (const std::uint16_t f = replaceFileRefs(c, row, e); f != 0) return f;
  const std::uint64_t running = runningRows(c.run);
  if (running != 0) {
    setToolActivity(c.run, running);
  } else {
    setRunActivity(c.run, kActivityWaitingModel);
  }
  c.persist = true;
  return kProjected;
}

// --- File changes ---

// Marks a lost change; true when that moved the observation.
bool markLoss(RunSlot& run) noexcept {
  run.fileChangeLost = 1;
  if (run.hasFileChangeObservation != 0 && run.fileChangeObservation == 2) return false;
  run.fileChangeObservation = 2;
  run.hasFileChangeObservation = 1;
  return true;
}

Outcome applyFileChanges(EventContext& c, const FileChangesEvent& e) noexcept {
  RunSlot& run = c.run;
  bool changed = false;
  if (run.hasFileChangeObservation == 0) {
    run.fileChangeObservation = 0;
    run.hasFileChangeObservation = 1;
  }
  if (e.overflow || e.lost) changed |= markLoss(run);
  // A table that cannot be made has no free entry: the first change kept loses itself and the
  // rest, as in a full table, and the event itself does not fail.
  (void)ensureTable(c.wb, run.fileChanges, c.wb.limits.fileChangesPerRun);
  const std::string_view root = c.task.workspaceRoot.view();
  for (std::uint64_t position = 0; position < e.changes.count; ++position) {
    const EventFileChange& entry = e.changes.items[position];
    if (entry.status != 0 && entry.status != 4) continue;
    platform::crypto::Sha256 hasher;
    hasher.update(e.id.view());
    const std::uint8_t zero = 0;
    hasher.update(std::span<const std::uint8_t>(&zero, 1));
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(position >> (56 - 8 * i));
    hasher.update(std::span<const std::uint8_t>(be, 8));
    const platform::crypto::Sha256Digest key = hasher.digest();
    bool seen = false;
    FileChange* slot = nullptr;
    for (FileChange& f : run.fileChanges) {
      if (f.present != 0 && std::memcmp(f.key, key.data(), 32) == 0) seen = true;
      if (f.present == 0 && slot == nullptr) slot = &f;
    }
    if (seen) continue;
    if (slot == nullptr) {
      changed |= markLoss(run);
      break;
    }
    char pathBuffer[4096];
    char fromBuffer[4096];
    const std::optional<std::string_view> display =
        workspaceRelativePath(entry.locator.tag, entry.locator.text.view(), root, pathBuffer);
    std::optional<std::string_view> from;
    const bool moved = entry.kind == 3;
    if (moved && entry.hasFromLocator)
      from = workspaceRelativePath(entry.fromLocator.tag, entry.fromLocator.text.view(), root, fromBuffer);
    if (!display || (moved && !from)) {
      changed |= markLoss(run);
      continue;
    }
    char id[69];
    const std::size_t idLength = formatChangeId(id, c.task.id, run.generation, run.nextActivityOrder);
    FileChange fresh;
    std::uint8_t ignored = 0;
    const std::uint64_t limit = c.wb.limits.changePathBytes;
    std::uint16_t x = replaceText(c.wb, fresh.id, std::string_view(id, idLength), 69, {}, nullptr, ignored);
    if (x == 0) x = replaceText(c.wb, fresh.displayPath, *display, limit, c.secret, nullptr, fresh.redacted);
    if (x == 0 && moved) x = replaceText(c.wb, fresh.fromDisplayPath, *from, limit, c.secret, nullptr, fresh.redacted);
    if (x == 0) {
      if (auto charged = reserveBudget(c.wb, sizeof(FileChange)); !charged) x = errorNumber(charged.error());
    }
    if (x != 0) {
      freeText(c.wb, fresh.id);
      freeText(c.wb, fresh.displayPath);
      freeText(c.wb, fresh.fromDisplayPath);
      changed |= markLoss(run);
      continue;
    }
    fresh.order = run.nextActivityOrder;
    saturatingIncrement(run.nextActivityOrder);
    fresh.kind = static_cast<std::uint8_t>(entry.kind & 3);
    fresh.status = entry.status == 4 ? 1 : 0;
    fresh.beforeBytes = entry.beforeBytes;
    fresh.afterBytes = entry.afterBytes;
    fresh.diffComplete = entry.diffComplete ? 1 : 0;
    std::memcpy(fresh.key, key.data(), 32);
    fresh.present = 1;
    *slot = fresh;
    changed = true;
    if (entry.hasUnifiedDiff && entry.unifiedDiff.size != 0) {
      const BlobWriteDecision d = writeFileChangeBlob(c.wb, c.task.id, run.generation, slot->order,
                                                      entry.unifiedDiff.data, entry.unifiedDiff.size);
      if (d.refused) {
        markLoss(run);
      } else {
        ++run.fileChangeDiffsPending;
        if (d.redacted) slot->redacted = 1;
      }
    }
  }
  if (!changed) return kDropped;
  c.persist = true;
  return kProjected;
}

// --- Usage, context, retries, run states, permissions ---

Outcome usage(EventContext& c, const UsageEvent& e) noexcept {
  TokenUsage next;
  TokenUsage& u = c.run.usage;
  if (!checkedAdd(u.inputTokens, e.inputTokens, next.inputTokens) ||
      !checkedAdd(u.outputTokens, e.outputTokens, next.outputTokens) ||
      !checkedAdd(u.cacheReadInputTokens, e.cacheReadInputTokens, next.cacheReadInputTokens) ||
      !checkedAdd(u.cacheCreationInputTokens, e.cacheCreationInputTokens, next.cacheCreationInputTokens)) {
    return err(Error::ProjectionCapacity);
  }
  u = next;
  return kProjected;
}

Outcome rejected(RunSlot& run) noexcept {
  run.projection.rejectedEvent = 1;
  return kDropped;
}

Outcome contextWarning(EventContext& c, const ContextWarningEvent& e) noexcept {
  if (!(1 <= e.warningThreshold && e.warningThreshold <= e.autoCompactThreshold &&
        e.autoCompactThreshold <= e.blockingLimit && e.warningThreshold <= e.currentTokens)) {
    return rejected(c.run);
  }
  auto& w = c.task.contextWarning;
  w.runId = c.run.id;
  w.currentTokens = e.currentTokens;
  w.warningThreshold = e.warningThreshold;
  w.autoCompactThreshold = e.autoCompactThreshold;
  w.blockingLimit = e.blockingLimit;
  w.critical = e.autoCompactThreshold <= e.currentTokens ? 1 : 0;
  w.present = 1;
  return kProjected;
}

Outcome autoCompact(EventContext& c, const AutoCompactEvent& e) noexcept {
  const bool valid = (e.beforeTokens == 0 && e.afterTokens == 0) || (e.beforeTokens != 0 && e.beforeTokens >= e.afterTokens);
  if (!valid) return rejected(c.run);
  c.task.contextWarning = {};
  auto& a = c.task.lastAutoCompact;
  a.runId = c.run.id;
  a.beforeTokens = e.beforeTokens;
  a.afterTokens = e.afterTokens;
  a.dropped = e.dropped;
  a.kept = e.kept;
  a.present = 1;
  if (activityKind(c.run) == kActivityCompacting) setRunActivity(c.run, kActivityWaitingModel);
  return kProjected;
}

Outcome retryNotice(EventContext& c, const RetryNoticeEvent& e) noexcept {
  if (c.run.completionLatch.load(std::memory_order_acquire) != 0 || activityKind(c.run) == kActivityFinalizing)
    return rejected(c.run);
  if (e.attempt != 0 && e.max != 0 && e.attempt <= e.max) {
    // Data word 3: bits 0-2 the known flags, bits 8-15 the reason, bits 16-47 its number.
    const std::string_view reason = e.reason.view();
    const std::uint64_t code = reason == "http_status" ? 1 : reason == "no_answer" ? 2 : reason == "unreachable" ? 3 : 0;
    const std::uint64_t value = code == 0 ? 0 : std::min<std::uint64_t>(e.reasonValue, 0xFFFFFFFFu);
    setRunActivity(c.run, kActivityRetrying, {e.delayMs, e.attempt, e.max, 7 | (code << 8) | (value << 16)});
  } else {
    c.run.projection.rejectedEvent = 1;
    setRunActivity(c.run, kActivityRetrying);
  }
  return kProjected;
}

bool transitionAllowed(const RunProjectionState& p, std::uint8_t next) noexcept {
  if (p.hasRunState == 0) return true;
  const std::uint8_t current = p.runState;
  if (current >= 7) return false;
  if (current == 6) return next >= 6;
  if (next == 0) return current == 0;
  return true;
}

Outcome runState(EventContext& c, const RunStateEvent& e) noexcept {
  RunProjectionState& p = c.run.projection;
  if (e.runId != c.run.id) return rejected(c.run);
  if (p.hasRunStateSequence != 0 && e.transitionSeq <= p.runStateSequence) return kDropped;
  if (e.phase > 10 || !transitionAllowed(p, e.phase)) return rejected(c.run);
  p.runStateSequence = e.transitionSeq;
  p.hasRunStateSequence = 1;
  p.runState = e.phase;
  p.hasRunState = 1;
  p.runStateValues[0] = e.turn;
  p.runStateValues[1] = e.toolCalls;
  p.runStateValues[2] = static_cast<std::uint32_t>(e.inFlightTools.count);
  switch (e.phase) {
    case 0: setRunActivity(c.run, kActivityStarting); break;
    case 1: setRunActivity(c.run, kActivityWaitingModel); break;
    case 2:
      if (e.toolCalls != 0) {
        setToolActivity(c.run, e.toolCalls);
      } else {
        setRunActivity(c.run, kActivityTools);
      }
      break;
    case 3: setRunActivity(c.run, kActivityWaitingUser); break;
    case 4:
      if (activityKind(c.run) != kActivityRetrying) setRunActivity(c.run, kActivityRetrying);
      break;
    case 5: setRunActivity(c.run, kActivityCompacting); break;
    default: setRunActivity(c.run, kActivityFinalizing); break;
  }
  return kProjected;
}

bool putInline(PermissionProvenanceRecord& r, int i, std::string_view text) noexcept {
  if (text.size() > sizeof r.texts[i]) return false;
  if (!text.empty()) std::memcpy(r.texts[i], text.data(), text.size());
  r.lengths[i] = text.size();
  return true;
}

std::string_view inlineText(const PermissionProvenanceRecord& r, int i) noexcept {
  return std::string_view(r.texts[i], r.lengths[i]);
}

UiHistoryEntry* findUiHistoryEntry(TaskSlot& task, std::string_view requestId, std::uint64_t runId) noexcept {
  for (std::uint8_t i = 0; i < task.uiHistory.count && i < kUiHistoryRing; ++i) {
    UiHistoryEntry& entry = task.uiHistory.entries[(task.uiHistory.head + i) % kUiHistoryRing];
    if (entry.runId == runId && entry.agentRequestId.present() && entry.agentRequestId.view() == requestId) return &entry;
  }
  return nullptr;
}

// The event's record with its five texts inline; a text past its 128 bytes of room refuses it.
std::expected<PermissionProvenanceRecord, Error> buildPermissionProvenance(const PermissionProvenanceEvent& e) noexcept {
  PermissionProvenanceRecord r;
  r.policyGeneration = e.policyGeneration;
  if (!putInline(r, 0, e.requestId ? e.requestId->view() : std::string_view()) ||
      !putInline(r, 1, e.matchedRuleId ? e.matchedRuleId->view() : std::string_view()) ||
      !putInline(r, 2, e.tool.name.view()) || !putInline(r, 3, e.tool.binding.view()) ||
      !putInline(r, 4, e.canonicalArgumentsDigest.view())) {
    return std::unexpected(Error::ProjectionCapacity);
  }
  r.decision = e.decision & 3;
  r.source = e.source & 0xF;
  r.usedSessionRule = e.usedSessionRule ? 1 : 0;
  r.hasCallbackOutcome = e.callbackOutcome ? 1 : 0;
  r.callbackOutcome = e.callbackOutcome ? (*e.callbackOutcome & 3) : 0;
  r.toolNamespace = e.tool.toolNamespace & 3;
  return r;
}

Outcome permissionProvenance(EventContext& c, const PermissionProvenanceEvent& e) noexcept {
  auto built = buildPermissionProvenance(e);
  if (!built) return errorNumber(built.error());
  const PermissionProvenanceRecord& r = *built;
  c.run.projection.provenance = r;
  c.run.projection.hasProvenance = 1;
  if (r.lengths[0] == 0) return kProjected;
  UiHistoryEntry* entry = findUiHistoryEntry(c.task, inlineText(r, 0), c.run.id);
  if (entry == nullptr) return kProjected;
  PermissionBlock& b = entry->permission;
  std::uint8_t ignored = 0;
  const std::uint64_t limit = 128;
  std::uint16_t x = replaceText(c.wb, b.requestId, inlineText(r, 0), limit, c.secret, nullptr, ignored);
  if (x == 0) x = replaceText(c.wb, b.toolName, inlineText(r, 2), limit, c.secret, nullptr, ignored);
  if (x == 0) x = replaceText(c.wb, b.toolBinding, inlineText(r, 3), limit, c.secret, nullptr, ignored);
  if (x == 0) x = replaceText(c.wb, b.canonicalArgumentsDigest, inlineText(r, 4), limit, c.secret, nullptr, ignored);
  if (x == 0) {
    if (r.lengths[1] != 0) {
      x = replaceText(c.wb, b.matchedRuleId, inlineText(r, 1), limit, c.secret, nullptr, ignored);
    } else {
      freeText(c.wb, b.matchedRuleId);
    }
  }
  if (x != 0) return x;
  b.decision = r.decision;
  b.source = r.source;
  b.policyGeneration = r.policyGeneration;
  b.usedSessionRule = r.usedSessionRule;
  b.callbackOutcome = r.callbackOutcome;
  b.hasCallbackOutcome = r.hasCallbackOutcome;
  b.toolNamespace = r.toolNamespace;
  entry->hasPermission = 1;
  c.persist = true;
  return kProjected;
}

Outcome projectByKind(EventContext& c, const ParsedRunEvent& event) noexcept {
  const RunEventPayload& p = event.payload;
  // Text chunks are most of a Run's events.
  if (event.kind == RunEventKind::TextChunk) {
    if (const TextChunkEvent* chunk = std::get_if<TextChunkEvent>(&p)) return textChunk(c, *chunk);
  }
  switch (event.kind) {
    case RunEventKind::TextChunk: return textChunk(c, std::get<TextChunkEvent>(p));
    case RunEventKind::ThinkingChunk:
      return setRunActivity(c.run, kActivityThinking) ? kProjected : kDropped;
    case RunEventKind::OutputSegmentBegin: return segmentBegin(c, std::get<OutputSegmentBeginEvent>(p));
    case RunEventKind::OutputSegmentEnd: return segmentEnd(c, std::get<OutputSegmentEndEvent>(p));
    case RunEventKind::ToolStart: return toolStart(c, std::get<ToolStartEvent>(p));
    case RunEventKind::ToolProgress: return toolProgress(c, std::get<ToolProgressEvent>(p));
    case RunEventKind::Progress: setRunActivity(c.run, kActivityTools); return kProjected;
    case RunEventKind::ToolResult: return toolResult(c, std::get<ToolResultEvent>(p));
    case RunEventKind::FileChanges: return applyFileChanges(c, std::get<FileChangesEvent>(p));
    case RunEventKind::Usage: return usage(c, std::get<UsageEvent>(p));
    case RunEventKind::ContextWarning: return contextWarning(c, std::get<ContextWarningEvent>(p));
    case RunEventKind::AutoCompact: return autoCompact(c, std::get<AutoCompactEvent>(p));
    case RunEventKind::RetryNotice: return retryNotice(c, std::get<RetryNoticeEvent>(p));
    case RunEventKind::RunState: return runState(c, std::get<RunStateEvent>(p));
    case RunEventKind::PermissionProvenance:
      return permissionProvenance(c, std::get<PermissionProvenanceEvent>(p));
    case RunEventKind::PromptManifest: return kDropped;
    case RunEventKind::StreamDone: setRunActivity(c.run, kActivityFinalizing); return kProjected;
  }
  return kDropped;
}

std::uint64_t currentSessionKey(const TaskSlot& task) noexcept {
  if (task.bindingState == 2) return task.boundSessionKey;
  if (task.bindingState == 1) return task.pendingBinding.sessionKey;
  return 0;
}

// Asks the Task Session that produced a failed event to abort its Run.
void requestProjectionAbort(Workbench& wb, std::uint64_t sessionKey, std::uint64_t runId) noexcept {
  SessionHost* host = wb.sessionHost;
  if (host == nullptr || sessionKey == 0) return;
  TaskSessionSlot* slot = nullptr;
  {
    FutexGuard guard(host->io, host->lock);
    for (std::uint64_t i = 0; i < host->slotCount; ++i) {
      TaskSessionSlot* s = host->slots[i];
      if (s == nullptr || s->serial != sessionKey) continue;
      lockTaskSessionSlot(*s);
      if (s->state != 8 && s->state != 9) {
        ++s->references;
        slot = s;
      }
      unlockTaskSessionSlot(*s);
      break;
    }
  }
  if (slot == nullptr) return;
  constexpr EndCause kProjectionCause{3, 4};
  bool wake = false;
  bool abort = false;
  lockTaskSessionSlot(*slot);
  const std::uint8_t state = slot->state;
  if (state != 7 && state != 8 && state != 9 && runId != 0 && runId == slot->currentRunId && !slot->abortRequested &&
      state != 0) {
    slot->abortRequested = true;
    if (!slot->endCauseSet) {
      slot->endCause = kProjectionCause;
      slot->endCauseSet = true;
    }
    if (slot->waitingAbortNotify) {
      slot->waitingAbortNotify = false;
      notifyTaskSessionWaiters(*slot);
    }
    if (state == 1) {
      wake = true;
    } else if (slot->engineCallActive && !slot->runDone) {
      abort = true;
      ++slot->abortsInFlight;
    }
  }
  unlockTaskSessionSlot(*slot);
  if (wake) {
    (void)requestOwnerWake(*host);
  } else if (abort) {
    requestRunAbort(*slot, runId, kProjectionCause);
  }
  releaseTaskSessionSlot(*slot);
}

void moveTaskToTop(Workbench& wb, TaskSlot& task) noexcept {
  task.recentOrder = wb.nextTaskRecentOrder;
  saturatingIncrement(wb.nextTaskRecentOrder);
}

}  // namespace

WorkbenchClockReading readWallClockMs(void* context, WorkbenchClockReading (*clock)(void*) noexcept) noexcept {
  if (clock == nullptr) return {};
  const WorkbenchClockReading r = clock(context);
  if (r.valid == 0 || r.value < 1 || r.value > kMaxWallMs) return {};
  return {r.value, 1};
}

namespace {

bool maskBufferTailOnce(ScannedBuffer& b, std::string_view secret, std::uint64_t until, TailOverlaps overlaps) noexcept;

}  // namespace

// The Run's own secret, then each captured secret (app/base/known_secrets.h), each pass from
// where the text was scanned before.
// - kHold: a pass stops where its secret may still grow (a tail that begins it, an occurrence
//   whose mask the next bytes may change); the passes after it stop there too, so what one pass
//   left for later is not rewritten by another before it is settled.
// - kCommit: each pass masks every whole occurrence of its secret up to the end, so the scan
//   then stands where a single pass would have stopped: at the first position whose rest of the
//   text begins one of the secrets (it may still grow into it), else at the end.
bool maskBufferTail(ScannedBuffer& b, std::string_view secret, TailOverlaps overlaps) noexcept {
  if (knownSecretCount() == 0) return maskBufferTailOnce(b, secret, b.buffer.length, overlaps);
  const std::uint64_t start = b.scanned;
  const bool hold = overlaps == TailOverlaps::kHold;
  std::uint64_t until = b.buffer.length;
  bool masked = false;
  const auto pass = [&](std::string_view s) noexcept {
    if (s.empty()) return true;
    b.scanned = start;
    masked = maskBufferTailOnce(b, s, hold ? until : b.buffer.length, overlaps) || masked;
    until = b.scanned;
    return true;
  };
  pass(secret);
  forEachKnownSecret(pass);
  if (hold) {
    b.scanned = until;
    return masked;
  }
  const std::uint64_t length = b.buffer.length;
  std::uint64_t stop = length;
  const auto holdBack = [&](std::string_view s) noexcept {
    if (s.empty() || b.buffer.data == nullptr) return true;
    std::uint64_t p = length >= s.size() ? length - s.size() + 1 : 0;
    for (p = std::max(p, start); p < length && p < stop; ++p) {
      if (std::memcmp(b.buffer.data + p, s.data(), static_cast<std::size_t>(length - p)) == 0) {
        stop = p;
        break;
      }
    }
    return true;
  };
  holdBack(secret);
  forEachKnownSecret(holdBack);
  b.scanned = stop;
  return masked;
}

namespace {

// Whether the mask of the occurrence found at `read`, ending at `end`, may still change when text
// is appended: an occurrence of a secret whose end repeats its beginning may begin inside it and
// run past the buffer's end, and would move the mask's end (or, begun right at `end`, keep it).
bool maskMayGrow(std::string_view text, std::uint64_t read, std::uint64_t end, std::string_view secret) noexcept {
  const std::uint64_t length = text.size();
  std::uint64_t s = length >= secret.size() ? length - secret.size() + 1 : 0;
  for (s = std::max(s, read); s < end && s < length; ++s)
    if (std::memcmp(text.data() + s, secret.data(), static_cast<std::size_t>(length - s)) == 0) return true;
  return false;
}

// One secret's pass from the scanned length up to `until`; the bytes after where it stops are
// moved down as they are.
bool maskBufferTailOnce(ScannedBuffer& b, std::string_view secret, std::uint64_t until, TailOverlaps overlaps) noexcept {
  char* data = b.buffer.data;
  const std::uint64_t length = b.buffer.length;
  if (secret.empty() || data == nullptr) {
    b.scanned = std::min(until, length);
    return false;
  }
  std::uint64_t read = b.scanned;
  std::uint64_t write = b.scanned;
  bool masked = false;
  const std::string_view text(data, length);
  // The first byte at or after `read` where the secret occurs (bytes from `read` on are never
  // rewritten): a character that ends before it cannot start a match, so only the characters
  // near an occurrence are matched in full. A character is at most four bytes.
  constexpr std::uint64_t kLongestCharacter = 4;
  std::uint64_t next = 0;
  bool nextKnown = false;
  while (read < until) {
    const std::uint64_t left = length - read;
    if (left < secret.size() && std::memcmp(data + read, secret.data(), left) == 0) break;
    if (!nextKnown || next < read) {
      const void* hit = ::memmem(data + read, left, secret.data(), secret.size());
      next = hit == nullptr ? length : static_cast<std::uint64_t>(static_cast<const char*>(hit) - data);
      nextKnown = true;
    }
    if (next < read + kLongestCharacter) {
      if (const std::optional<std::uint64_t> end = findUtf8Substring(text, read, secret)) {
        // Held back, unmasked and unscanned, until the text after it settles the mask: masked now,
        // an occurrence running on into the next chunk could no longer be found.
        if (overlaps == TailOverlaps::kHold && (*end > until || maskMayGrow(text, read, *end, secret))) break;
        const std::uint64_t stars = std::min<std::uint64_t>(*end - read, 3);
        std::memset(data + write, '*', stars);
        write += stars;
        read = *end;
        masked = true;
        continue;
      }
    }
    const std::uint64_t n = std::min(utf8Length(static_cast<unsigned char>(data[read])), left);
    if (write != read) std::memmove(data + write, data + read, n);
    write += n;
    read += n;
  }
  const std::uint64_t tail = length - read;
  if (write != read && tail != 0) std::memmove(data + write, data + read, tail);
  b.scanned = write;
  b.buffer.length = write + tail;
  return masked;
}

}  // namespace

std::optional<std::string_view> workspaceRelativePath(std::uint8_t tag, std::string_view locator,
                                                      std::string_view root, char (&out)[4096]) noexcept {
  if (tag == 1) {
    if (locator.empty() || locator.front() != '/') return std::nullopt;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.front() != '/' || root.size() >= locator.size()) return std::nullopt;
    if (locator.compare(0, root.size(), root) != 0) return std::nullopt;
    // A root of "/" already ends in the separator.
    const std::size_t restAt = root.size() == 1 ? 1 : root.size() + 1;
    if (root.size() != 1 && locator[root.size()] != '/') return std::nullopt;
    locator.remove_prefix(restAt);
  } else if (tag != 0) {
    return std::nullopt;
  }
  if (locator.empty() || locator.size() > sizeof out || locator.front() == '/') return std::nullopt;
  std::size_t start = 0;
  while (start <= locator.size()) {
    std::size_t end = locator.find('/', start);
    if (end == std::string_view::npos) end = locator.size();
    const std::string_view component = locator.substr(start, end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find(':') != std::string_view::npos || component.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    start = end + 1;
  }
  std::memcpy(out, locator.data(), locator.size());
  return std::string_view(out, locator.size());
}

ToolRow* findToolRow(RunSlot& run, std::string_view callId) noexcept {
  std::uint8_t key[32];
  sha256Of(callId, key);
  for (ToolRow& row : run.tools)
    if (row.present != 0 && std::memcmp(row.key, key, sizeof key) == 0) return &row;
  return nullptr;
}

void releaseProjectedRun(Workbench& wb, RunSlot& run) noexcept {
  dropPendingOutput(wb, run);
  freeBuffer(wb, run.assistant);
  run.projection.assistantScanned = 0;
  if (run.commentaryEnds.data != nullptr)
    freeBudgeted(wb, run.commentaryEnds.data, run.commentaryEnds.count * sizeof(std::uint64_t));
  run.commentaryEnds = List<std::uint64_t>{};
  if (run.commentaryOrders.data != nullptr)
    freeBudgeted(wb, run.commentaryOrders.data, run.commentaryOrders.count * sizeof(std::uint64_t));
  run.commentaryOrders = List<std::uint64_t>{};
  // The rows in use were charged (a table read back from the history is all rows in use).
  std::uint64_t rowsInUse = 0;
  for (ToolRow& row : run.tools) {
    rowsInUse += row.present != 0 ? 1 : 0;
    releaseToolRow(wb, row);
  }
  refundStateBudget(wb, rowsInUse * sizeof(ToolRow));
  if (run.tools.data != nullptr) freeStateBytes(wb, run.tools.data, run.tools.count * sizeof(ToolRow));
  run.tools = List<ToolRow>{};
  rowsInUse = 0;
  for (FileChange& change : run.fileChanges) {
    rowsInUse += change.present != 0 ? 1 : 0;
    freeText(wb, change.id);
    freeText(wb, change.displayPath);
    freeText(wb, change.fromDisplayPath);
  }
  refundStateBudget(wb, rowsInUse * sizeof(FileChange));
  if (run.fileChanges.data != nullptr) freeStateBytes(wb, run.fileChanges.data, run.fileChanges.count * sizeof(FileChange));
  run.fileChanges = List<FileChange>{};
  freeText(wb, run.diagnostic);
}

namespace {

// One event; a projected event whose effect must be saved sets `persistWanted` and the caller
// saves once for the events it drained together (nothing leaves the UI thread in between: the
// revision is published after the step), so a turn's tool results cost one history write per
// wake rather than one each. An event that ends its Run's projection asks for its save at once,
// before the Task Session is asked to abort the Run (made then without the history writer; with
// it, owed to the writer's next write, as every save nobody is answered on).
std::uint16_t projectOneRunEvent(Workbench& wb, const RunEventQueueItem& item, bool& persistWanted) noexcept {
  TaskSlot* task = nullptr;
  RunSlot* run = nullptr;
  // Events come in runs of one session: the row of the last event is tried first.
  if (item.slotSerial != 0 && item.runId != 0 && wb.lastRoutedTask < kTaskRows) {
    TaskSlot& t = wb.tasks[wb.lastRoutedTask];
    if (t.present != 0 && currentSessionKey(t) == item.slotSerial && wb.lastRoutedRun < t.runs.count) {
      RunSlot& r = t.runs[wb.lastRoutedRun];
      if (r.present != 0 && r.id == item.runId) {
        task = &t;
        run = &r;
      }
    }
  }
  if (task == nullptr && item.slotSerial != 0) {
    for (std::uint32_t i = 0; i < kTaskRows; ++i) {
      TaskSlot& t = wb.tasks[i];
      if (t.present != 0 && currentSessionKey(t) == item.slotSerial) {
        task = &t;
        wb.lastRoutedTask = i;
        break;
      }
    }
  }
  std::uint16_t error = 0;
  if (task == nullptr) {
    error = err(Error::UnknownTask);
  } else if (run == nullptr) {
    if (item.runId != 0) {
      for (std::uint32_t i = 0; i < task->runs.count; ++i) {
        RunSlot& r = task->runs[i];
        if (r.present != 0 && r.id == item.runId) {
          run = &r;
          wb.lastRoutedRun = i;
          break;
        }
      }
    }
    if (run == nullptr) error = err(Error::NoSuchRun);
  }
  Outcome outcome = error;
  bool persist = false;
  if (run != nullptr) {
    if (run->completionAbsorbed != 0) {
      saturatingIncrement(wb.lateRunEvents);
      return 0;
    }
    if (item.event.error != 0 || item.event.unrecognised) return 0;
    EventContext c{wb, *task, *run, task->bindingSecret.view()};
    outcome = projectByKind(c, item.event);
    persist = c.persist;
  }
  if (outcome == kDropped) return 0;
  if (outcome == kProjected) {
    if (persist) persistWanted = true;
    saturatingIncrement(wb.revision);
    return 0;
  }
  if (run != nullptr && run->forcedCompletion.present == 0) {
    run->forcedCompletion.value = outcome == err(Error::InvalidOutputSegment) ? 1 : 0;
    run->forcedCompletion.present = 1;
    moveTaskToTop(wb, *task);
    requestWorkbenchSave(wb);
    saturatingIncrement(wb.revision);
  }
  requestProjectionAbort(wb, item.slotSerial, item.runId);
  return outcome;
}

void drainRunEvents(Workbench& wb, std::uint16_t& firstError, bool& persistWanted) noexcept {
  if (wb.sessionHost == nullptr || wb.sessionHost->intake == nullptr) return;
  RunEventIntake& intake = *wb.sessionHost->intake;
  RunEventQueueItem item;
  while (takeRunEvent(intake, item)) {
    const std::uint16_t e = projectOneRunEvent(wb, item, persistWanted);
    if (e != 0 && firstError == 0) firstError = e;
    releaseRunEventStorage(item);
    item = RunEventQueueItem{};
  }
}

}  // namespace

std::uint16_t projectRunEvent(Workbench& wb, const RunEventQueueItem& item) noexcept {
  bool persistWanted = false;
  const std::uint16_t e = projectOneRunEvent(wb, item, persistWanted);
  if (persistWanted) requestWorkbenchSave(wb);
  return e;
}

void projectRunEvents(Workbench& wb, std::uint16_t& firstError) noexcept {
  bool persistWanted = false;
  drainRunEvents(wb, firstError, persistWanted);
  if (persistWanted) requestWorkbenchSave(wb);
}

// The diagnostic the Run's worker published (the engine's words for a failure, already cut to
// the buffer and masked) becomes the Run's persisted diagnostic text, charged to the budget;
// when the budget has no room the Run keeps its outcome without it.
void takeRunDiagnostic(Workbench& wb, RunSlot& run) noexcept {
  if (run.diagnostic.data != nullptr || run.worker.diagnostic == nullptr || run.completionCompanion == 0) return;
  const std::uint64_t length = std::min(run.completionCompanion, std::min(run.worker.diagnosticCapacity, wb.limits.diagnosticBytes));
  auto block = dupeBudgetedString(wb, std::string_view(run.worker.diagnostic, static_cast<std::size_t>(length)),
                                  wb.limits.diagnosticBytes);
  if (!block) return;
  run.diagnostic = ByteText{block->pointer, block->length};
  if ((run.completion.reportFlagA & 1) != 0 || length < run.completionCompanion) run.diagnosticTruncated = 1;
  if ((run.completion.reportFlagB & 1) != 0) run.diagnosticRedacted = 1;
}

namespace {

// Takes a published completion into its Run: the Run's record ends (elapsed and finished times,
// coverage, diagnostic, what is left of its streamed output) and readers see its outcome from
// here on.
void takeInRunCompletion(Workbench& wb, RunSlot& run, const WorkbenchClockReading& monotonic,
                         const WorkbenchClockReading& wall) noexcept {
  (void)waitLatch(run);
  run.completionSeen = 0;
  RunProjectionState& p = run.projection;
  if (p.segmentOpen != 0 || p.hasContinuedGroup != 0 || p.segmentText.buffer.length != 0 ||
      p.carryText.buffer.length != 0) {
    if (run.forcedCompletion.present == 0) run.forcedCompletion = ForcedCompletion{1, 1};
  }
  dropPendingOutput(wb, run);
  p.hasDiscardedGroup = 0;
  p.discardedGroup = 0;
  if (run.elapsedMs.present == 0) {
    const OptionalU64 start = run.worker.startedMonotonicMs;
    if (start.present != 0 && monotonic.valid != 0 && monotonic.value >= start.value) {
      run.elapsedMs = OptionalU64{monotonic.value - start.value, 1};
    } else {
      run.elapsedMs = OptionalU64{};
    }
  }
  (void)waitLatch(run);
  // A Run whose checkpoint is on its way stays pending until that checkpoint is adopted (or
  // its session released); every other finished Run needs no coverage.
  if (run.completion.present == 1 && run.coverage == 0 && run.followUp.state.load(std::memory_order_acquire) == 0) {
    run.coverage = 2;
  }
  run.completionAbsorbed = 1;
  takeRunDiagnostic(wb, run);
  if (run.finishedAtUnixMs.present == 0 && wall.valid != 0) run.finishedAtUnixMs = OptionalU64{wall.value, 1};
  p.assistantScanned = run.assistant.length;
  if (run.assistantOutputStart.present == 0 && run.commentaryEnds.count != 0)
    run.commentaryEnds.data[run.commentaryEnds.count - 1] = run.assistant.length;
  if (run.hasFileChangeObservation != 0 && run.fileChangeObservation == 0 && run.fileChangeDiffsPending == 0) {
    (void)waitLatch(run);
    run.fileChangeObservation = settledFileChangeObservation(run);
  }
}

WorkbenchClockReading readMonotonicMs(const Workbench& wb) noexcept {
  return wb.clocks.monotonicMs != nullptr ? wb.clocks.monotonicMs(wb.clocks.context) : WorkbenchClockReading{};
}

}  // namespace

void takeInRefusedRunStart(Workbench& wb, TaskSlot& task, std::uint64_t runId) noexcept {
  RunSlot* run = nullptr;
  for (RunSlot& r : task.runs)
    if (r.present != 0 && r.id == runId) run = &r;
  if (run == nullptr || run->completionAbsorbed != 0 || waitLatch(*run) != 2) return;
  takeInRunCompletion(wb, *run, readMonotonicMs(wb), readWallClockMs(wb.clocks.context, wb.clocks.wallClockMs));
}

void runWorkbenchStep(Workbench& wb) noexcept {
  std::uint16_t firstError = 0;
  bool persistWanted = false;
  drainRunEvents(wb, firstError, persistWanted);
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    for (RunSlot& run : task.runs) {
      if (run.present == 0 || run.completionAbsorbed != 0 || run.completionSeen != 0) continue;
      if (waitLatch(run) == 2) run.completionSeen = 1;
    }
  }
  drainRunEvents(wb, firstError, persistWanted);
  const WorkbenchClockReading monotonic = readMonotonicMs(wb);
  const WorkbenchClockReading wall = readWallClockMs(wb.clocks.context, wb.clocks.wallClockMs);
  bool absorbedAny = false;
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    bool absorbed = false;
    for (RunSlot& run : task.runs) {
      if (run.present == 0 || run.completionSeen == 0) continue;
      takeInRunCompletion(wb, run, monotonic, wall);
      absorbed = true;
    }
    if (absorbed) {
      (void)absorbRunCompletion(task);
      moveTaskToTop(wb, task);
      absorbedAny = true;
    }
  }
  // One save for what the step projected and absorbed, made once the pump has run: a save the
  // pump makes (a Run's checkpoint folded, a queued input started, an operation taken in) writes
  // the whole Workbench, this step's state with it, and then none is made here. Nothing is
  // published before the step returns, so what is durable when the page next looks is the same.
  const bool saveOwed = absorbedAny || persistWanted;
  if (absorbedAny) saturatingIncrement(wb.revision);
  const std::uint64_t savesBefore = wb.historySaves;
  if (wb.applicationPump.fn != nullptr) wb.applicationPump.fn(wb.applicationPump.context, wb);
  if (saveOwed && wb.historySaves == savesBefore) requestWorkbenchSave(wb);
}

}  // namespace app
