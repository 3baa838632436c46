/*
 * Turns the stored history bytes into a filled Workbench. A scan hands frames to a Collector,
 * which decodes them and sorts them into candidates, frames to keep as raw bytes, and damage
 * notes. Assembly then accepts the records that agree with each other, workspaces before tasks
 * because a task must name an accepted workspace, and fills the rows in that same order. A record
 * that is refused or does not fit has its frame kept byte for byte, while running out of memory
 * ends the load with an error. Counters, health and the damage record are written last, and a
 * later pass over a backup can add to that damage record.
 */
#include "app/stores/history_load.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/stores/budget.h"
#include "app/stores/history_arena.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_json_reader.h"
#include "app/stores/history_record_reader.h"
#include "app/stores/history_restore.h"
#include "app/stores/history_image.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_writer.h"
#include "platform/crypto/sha256.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/workspace_registry.h"

namespace app {
namespace {

namespace json = platform::json;
using Done = std::expected<void, Error>;

constexpr std::size_t kRealPathCapacity = 98'302;

bool is(const ByteText& t, std::string_view word) noexcept { return t.view().size() == word.size() && t.view() == word; }
// The bounds are in bytes and inclusive. A null pointer fails even when `lo` is 0.
bool textIn(const ByteText& t, std::uint64_t lo, std::uint64_t hi) noexcept {
  return t.data != nullptr && t.size >= lo && t.size <= hi && isValidUtf8(t.view());
}
// The size is tested first, so an empty text is refused without reading its first byte.
bool absoluteRoot(const ByteText& t) noexcept { return t.size > 0 && t.data[0] == '/'; }
bool sameBytes(const ByteText& a, const ByteText& b) noexcept { return a.view() == b.view(); }

// A frame as the scan delivered it. The payload is borrowed, and stays so until keepHistoryFrame
// copies it into the Workbench's storage; `workspace` tells the two kept kinds apart.
struct RawFrame {
  std::uint64_t id = 0;
  std::uint64_t order = 0;
  std::string_view payload;
  bool workspace = false;
};

// The decoded record travels with its raw frame, so a record refused at a later step can still be
// kept byte for byte. `dropped` is set once the frame has gone to `kept`, which stops later passes
// from using the record or keeping it twice.
struct WorkspaceCandidate {
  HistoryWorkspaceRecord record;
  RawFrame raw;
  bool dropped = false;
};

struct TaskCandidate {
  TaskImage image;
  RawFrame raw;
  // Set when the strict read refused the payload and the lenient one took it. Such a task later
  // carries its stored bytes as a retained payload.
  bool lenient = false;
  bool dropped = false;
};

// The task's title as its payload still shows it, for a frame that cannot be trusted: the
// first "title" member's string (the task record writes it before any nested record), its
// simple escapes undone, kept only when it is valid UTF-8; empty when nothing readable is there.
std::string readableTitle(std::string_view payload) {
  // The key ends with the opening quote, so the match lands right before the title's first byte.
  // It fits minified JSON, as the history's writer makes it; `"title": "x"` with a space is not
  // found.
  constexpr std::string_view kKey = "\"title\":\"";
  const std::size_t at = payload.find(kKey);
  if (at == std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = at + kKey.size(); i < payload.size(); ++i) {
    const char c = payload[i];
    // Validity can only be judged at the closing quote, once the whole text is gathered: bytes
    // above 0x7F were copied one at a time without a check.
    if (c == '"') return isValidUtf8(out) ? out : std::string();
    // JSON does not allow raw control bytes inside a string, so one here means the title itself is
    // garbled.
    if (static_cast<unsigned char>(c) < 0x20) return {};
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the payload's last byte has nothing to escape, so the title counts as
    // unreadable.
    if (++i == payload.size()) return {};
    switch (payload[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      // A newline or tab becomes a space, which keeps the title on one line: `a\nb` reads as "a
      // b".
      case 'n': out.push_back(' '); break;
      case 't': out.push_back(' '); break;
      default: return {};
    }
  }
  // The payload ended before the closing quote, so the partial text is not returned.
  return {};
}

// What the scan hands over, gathered for the assembly.
class Collector : public HistoryFrameVisitor {
 public:
  explicit Collector(HistoryArena& arena) noexcept : arena_(arena) {}

  // The only error that comes back is OutOfMemory. A record that cannot be used is noted in the
  // fields below and reported as success, so one bad frame does not end the load.
  Done onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order, std::string_view payload) noexcept override {
    try {
      switch (kind) {
        case HistoryFrameKind::header: return header(payload);
        case HistoryFrameKind::workspace: return workspace(id, order, payload);
        case HistoryFrameKind::task: return task(id, order, payload);
        case HistoryFrameKind::removedTask: return removedTask(id, order, payload);
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    return {};
  }

  // There is no payload here to compare with, so the frame's own id and order are taken as they
  // are. A damaged task also leaves a removed-task record with its reason; a damaged workspace is
  // only counted, which is enough to make assemble lower the health.
  Done onDamagedPayload(std::uint8_t kind, std::uint64_t id, std::uint64_t order) noexcept override {
    try {
      if (kind == static_cast<std::uint8_t>(HistoryFrameKind::workspace)) {
        ++damagedWorkspaces;
      } else if (kind == static_cast<std::uint8_t>(HistoryFrameKind::task)) {
        recordDamaged(id, order, "payload_checksum");
        ++damagedTasks;
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    return {};
  }

  void onDamagedPayloadBytes(std::uint8_t kind, std::uint64_t id, std::string_view payload) noexcept override {
    if (kind != static_cast<std::uint8_t>(HistoryFrameKind::task)) return;
    // The note only serves what is shown to the user, so any failure while building it is
    // swallowed and the load goes on without it.
    try {
      // The flag is true even when no title was found. noteHistoryDamage also tests for an empty
      // string, so such a note ends up with its id alone.
      noteDamagedTask(id, readableTitle(payload), true);
    } catch (...) {
    }
  }

  // The only error recordDamagedTask returns is OutOfMemory, so it is thrown as bad_alloc and the
  // callers' catch blocks turn it back into that error.
  void recordDamaged(std::uint64_t id, std::uint64_t order, std::string_view reason) {
    if (!recordDamagedTask(removed, id, order, reason)) throw std::bad_alloc();
  }

  // A task the read drops, for the page's word on what was set aside.
  void noteDamagedTask(std::uint64_t id, std::string title, bool hasTitle) {
    damagedNotes.push_back(DamagedNote{id, std::move(title), hasTitle});
  }

  struct DamagedNote {
    std::uint64_t id = 0;
    std::string title;
    bool hasTitle = false;
  };
  std::vector<DamagedNote> damagedNotes;
  // Kept apart from `damaged`, which lowers the health but does not by itself mean lost bytes. An
  // unusable header does count as a loss in noteHistoryDamage.
  bool headerDamaged = false;

  bool damaged = false;
  bool hasHeader = false;
  HistoryHeaderRecord headerRecord;
  std::vector<WorkspaceCandidate> workspaces;
  std::vector<TaskCandidate> tasks;
  ScannedRemovedTasks removed;
  // Frames of records that were not accepted. Several assembly steps still add to this list, so it
  // is stored in the Workbench only after all of them.
  std::vector<RawFrame> kept;
  std::uint64_t damagedWorkspaces = 0;
  std::uint64_t damagedTasks = 0;

 private:
  Done header(std::string_view payload) {
    auto h = readHistoryHeader(arena_, payload);
    if (!h && h.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // A second header is refused, so the first usable one stays in force. A counter of 0 is
    // refused too, since 0 is not accepted as an id. `!h` has to be tested before the fields are
    // read.
    if (!h || hasHeader || h->nextWorkspaceId == 0 || h->nextWorkspaceRecentOrder == 0 || h->nextTaskId == 0 ||
        h->nextTaskRecentOrder == 0) {
      damaged = true;
      headerDamaged = true;
      return {};
    }
    hasHeader = true;
    headerRecord = *h;
    return {};
  }

  Done workspace(std::uint64_t id, std::uint64_t order, std::string_view payload) {
    const RawFrame raw{id, order, payload, true};
    auto w = readWorkspaceRecord(arena_, payload);
    if (!w) {
      if (w.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      // The record cannot be decoded but its bytes are at hand, so the frame is kept whole instead
      // of being counted as lost.
      kept.push_back(raw);
      damaged = true;
      return {};
    }
    workspaces.push_back(WorkspaceCandidate{*w, raw, false});
    return {};
  }

  Done task(std::uint64_t id, std::uint64_t order, std::string_view payload) {
    const RawFrame raw{id, order, payload, false};
    bool lenient = false;
    auto t = readTaskRecord(arena_, payload, ReadMode::Strict);
    // Checked before the lenient attempt, so that a shortage of memory is not mistaken for a
    // record that needs lenient reading.
    if (!t && t.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    if (!t) {
      t = readTaskRecord(arena_, payload, ReadMode::Lenient);
      if (!t && t.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      lenient = true;
    }
    if (!t) {
      kept.push_back(raw);
      damaged = true;
      return {};
    }
    // When frame and payload name different tasks or orders, neither can be believed. A frame for
    // task 7 holding a record with id 8 is not loaded or kept; it becomes a removed-task record
    // and a damage note, both under the frame's id 7.
    if (t->id != id || t->recentOrder != order) {
      const bool titled = t->title.data != nullptr && isValidUtf8(t->title.view());
      noteDamagedTask(id, titled ? std::string(t->title.view()) : std::string(), titled);
      recordDamaged(id, order, "task_identity_mismatch");
      ++damagedTasks;
      damaged = true;
      return {};
    }
    // The task still loads, but the history is reported as degraded.
    if (lenient) damaged = true;
    tasks.push_back(TaskCandidate{*t, raw, lenient, false});
    return {};
  }

  Done removedTask(std::uint64_t id, std::uint64_t order, std::string_view payload) {
    auto r = readRemovedTask(arena_, payload);
    if (!r && r.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // The size limit is tested first and `!r` before any field is read. The record must name the
    // same task and order as its frame, with a reason of 1 to 256 bytes; otherwise it is only
    // counted, and its bytes are not kept.
    if (removed.entries.size() >= kRemovedTaskLimit || !r || r->taskId == 0 || r->taskId != id ||
        r->recentOrder != order || !textIn(r->reason, 1, 256)) {
      ++removed.rejected;
      damaged = true;
      return {};
    }
    removed.entries.push_back(*r);
    return {};
  }

  // The record readers take their texts through this arena, so it must outlive the collector and
  // every candidate in it. readWorkbenchHistory declares it first for that reason.
  HistoryArena& arena_;
};

// --- Assembly ---

bool workspaceRefused(const HistoryWorkspaceRecord& w, const HistoryLimits& l) noexcept {
  if (w.id == 0 || w.epoch == 0) return true;
  const bool manual = is(w.kind, "manual");
  if (!manual && !is(w.kind, "automatic")) return true;
  // A manual workspace needs a place in the recent order, and 0 means it has none.
  if (manual && w.recentOrder == 0) return true;
  // An automatic workspace is never shown and takes no place in the recent order.
  if (!manual && (w.visible != 0 || w.recentOrder != 0)) return true;
  if (!textIn(w.canonicalRoot, 1, l.pathBytes) || !absoluteRoot(w.canonicalRoot)) return true;
  return !textIn(w.displayName, 1, l.pathBytes);
}

// The first record wins: a later one with the same id or the same root is kept raw, not merged.
// The accepted list holds pointers into `c.workspaces`, so that vector must not grow from here on.
void acceptWorkspaces(Collector& c, const HistoryLimits& l, std::vector<WorkspaceCandidate*>& accepted) {
  for (WorkspaceCandidate& w : c.workspaces) {
    bool drop = accepted.size() >= l.workspaceRows || workspaceRefused(w.record, l);
    for (const WorkspaceCandidate* a : accepted) {
      if (drop) break;
      drop = a->record.id == w.record.id || sameBytes(a->record.canonicalRoot, w.record.canonicalRoot);
    }
    if (drop) {
      w.dropped = true;
      c.kept.push_back(w.raw);
      c.damaged = true;
    } else {
      accepted.push_back(&w);
    }
  }
}

// Returns null for an id that was not accepted or has been dropped since.
const WorkspaceCandidate* findWorkspace(const std::vector<WorkspaceCandidate*>& accepted, std::uint64_t id) noexcept {
  for (const WorkspaceCandidate* w : accepted)
    if (!w->dropped && w->record.id == id) return w;
  return nullptr;
}

// The flag and the kept frame belong together: setting one without the other would lose the task
// or store it twice.
void dropTask(Collector& c, TaskCandidate& t) {
  t.dropped = true;
  c.kept.push_back(t.raw);
  c.damaged = true;
}

void acceptTasks(Collector& c, const HistoryLimits& l, std::vector<WorkspaceCandidate*>& workspaces,
                 std::vector<TaskCandidate*>& accepted) {
  for (TaskCandidate& t : c.tasks) {
    const WorkspaceCandidate* w = findWorkspace(workspaces, t.image.workspaceId);
    // `w` is tested for null before its record is read, so the order of these conditions matters.
    // A task may carry an older epoch than its workspace but not a newer one: with the workspace
    // at epoch 3, a task at 2 passes and one at 4 is dropped.
    bool drop = accepted.size() >= l.taskCapacity || !hasValidTaskRecordFields(t.image, l) ||
                !validateTaskImage(t.image, l) || w == nullptr ||
                t.image.workspaceEpoch > w->record.epoch || !sameBytes(t.image.workspaceRoot, w->record.canonicalRoot);
    for (const TaskCandidate* a : accepted) {
      if (drop) break;
      // Of two tasks with the same id, the one the scan delivered first stays.
      drop = a->image.id == t.image.id;
    }
    if (drop) {
      dropTask(c, t);
    } else {
      accepted.push_back(&t);
    }
  }
  // An automatic workspace belongs to exactly one task; otherwise it goes with its tasks.
  for (WorkspaceCandidate* w : workspaces) {
    if (!is(w->record.kind, "automatic")) continue;
    std::uint64_t owners = 0;
    for (const TaskCandidate* t : accepted) owners += !t->dropped && t->image.workspaceId == w->record.id ? 1 : 0;
    if (owners == 1) continue;
    // Both no owner and two owners end here, and two owning tasks are dropped along with the
    // workspace. Entries stay in the accepted lists with only the flag set, so every later loop
    // has to test `dropped`.
    w->dropped = true;
    c.kept.push_back(w->raw);
    c.damaged = true;
    for (TaskCandidate* t : accepted)
      if (!t->dropped && t->image.workspaceId == w->record.id) dropTask(c, *t);
  }
}

std::expected<std::uint64_t, Error> nextCounter(std::uint64_t header, std::uint64_t highest) noexcept {
  // The highest possible id has no successor; adding one would wrap round to 0.
  if (highest == UINT64_MAX) return std::unexpected(Error::TaskIdentityExhausted);
  // Takes whichever is further on, so a stale header cannot lead to an id being handed out twice.
  // Header 5 with highest 9 gives 10; header 12 with highest 9 stays 12.
  return header > highest + 1 ? header : highest + 1;
}

// A copy in the Workbench's own storage, not charged to the budget.
std::expected<ByteText, Error> ownCopy(Workbench& wb, std::string_view bytes) noexcept {
  // An empty text gets the sentinel pointer and no allocation. freeOwn goes by the size, so it
  // leaves that pointer alone.
  if (bytes.empty()) return ByteText{budgetSentinel(), 0};
  char* p = static_cast<char*>(wb.allocator->allocate(bytes.size(), 1));
  if (p == nullptr) return std::unexpected(Error::OutOfMemory);
  std::memcpy(p, bytes.data(), bytes.size());
  return ByteText{p, bytes.size()};
}

void freeOwn(Workbench& wb, const ByteText& t) noexcept {
  if (t.size != 0) wb.allocator->free(const_cast<char*>(t.data), t.size, 1);
}

// Makes room for `n` elements but returns a count of 0, which the caller raises as it fills them.
// The block is later freed by its count, so the count must have reached `n` by then.
template <typename T>
std::expected<List<T>, Error> allocList(Workbench& wb, std::size_t n) noexcept {
  List<T> out;
  if (n == 0) return out;
  void* p = wb.allocator->allocate(n * sizeof(T), alignof(T));
  if (p == nullptr) return std::unexpected(Error::OutOfMemory);
  out.data = static_cast<T*>(p);
  // Every element is constructed up front, so a caller that fails halfway can set the full count
  // and run the normal cleanup.
  for (std::size_t i = 0; i < n; ++i) new (out.data + i) T();
  out.count = 0;
  return out;
}

// Whether a workspace's folder is where its row says: 0 available, 2 not confirmed. The final
// path is read into a buffer from the Workbench's allocator; OutOfMemory when it refuses.
std::expected<std::uint8_t, Error> checkAvailability(const HistoryWorkspaceRecord& w, const IoInterface& io,
                                                     const StateAllocator& allocator) noexcept {
  // An automatic workspace counts as available without a look at the disk.
  if (is(w.kind, "automatic")) return 0;
  if (w.visible == 0) return 2;  // a hidden workspace is not looked at
  if (!absoluteRoot(w.canonicalRoot)) return 2;
  int fd = -1;
  // A folder that cannot be opened is an answer, not an error: the workspace loads with
  // availability 2.
  if (ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(w.canonicalRoot.view()), &fd))) {
    return 2;
  }
  char* path = static_cast<char*>(allocator.allocate(kRealPathCapacity, 1));
  if (path == nullptr) {
    (void)io.operations->close(io.context, fd);
    return std::unexpected(Error::OutOfMemory);
  }
  std::uint8_t availability = 2;
  std::size_t n = 0;
  // The opened folder's real path must equal the stored root byte for byte. If the stored root is
  // a link that leads to another folder, the paths differ and the result stays 2.
  if (!ui::failed(io.operations->realPath(io.context, fd, path, kRealPathCapacity, &n)) &&
      std::string_view(path, n) == w.canonicalRoot.view()) {
    availability = 0;
  }
  (void)io.operations->close(io.context, fd);
  // The size given back must be the one allocated, not the length of the path that was read.
  allocator.free(path, kRealPathCapacity, 1);
  return availability;
}

bool hasWorkspaceRow(const Workbench& wb, std::uint64_t id) noexcept {
  for (const WorkspaceRow& r : wb.workspaces)
    if (r.present != 0 && r.id == id) return true;
  return false;
}

Done restoreWorkspaces(Workbench& wb, Collector& c, std::vector<WorkspaceCandidate*>& accepted,
                       const HistoryLimits& l, const IoInterface& io, std::uint64_t& unrestored) {
  // Moves forward only. Rows that are already present are stepped over, and accepted workspaces
  // fill the free ones in order.
  std::size_t row = 0;
  for (WorkspaceCandidate* w : accepted) {
    if (w->dropped) continue;
    while (row < kWorkspaceRows && wb.workspaces[row].present != 0) ++row;
    if (row == kWorkspaceRows) break;
    const auto checked = checkAvailability(w->record, io, *wb.allocator);
    if (!checked) return std::unexpected(checked.error());
    const std::uint8_t availability = *checked;
    // The root the row is found by, the root as shown (a masked copy, which masking may later
    // shorten in place) and the display name.
    auto root = dupeBudgetedString(wb, w->record.canonicalRoot.view(), l.pathBytes);
    // Running out of memory ends the load. Any other refusal, such as a text that does not fit the
    // budget, only costs this workspace.
    if (!root && root.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    // Each step runs only when the one before succeeded and otherwise passes its error along, so
    // `name` alone tells whether all three texts exist and why not.
    auto shown = root ? copyRedactedText(wb, w->record.canonicalRoot.view(), l.pathBytes, std::string_view())
                      : std::expected<RedactedText, Error>(std::unexpected(root.error()));
    auto name = shown ? dupeBudgetedString(wb, w->record.displayName.view(), l.pathBytes)
                      : std::expected<BudgetedBlock, Error>(std::unexpected(shown.error()));
    if (!name) {
      // Gives back whichever texts were made before the failure, so the budget is not charged for
      // a workspace without a row.
      if (shown) freeBudgeted(wb, shown->pointer, shown->length);
      if (root) freeBudgeted(wb, root->pointer, root->length);
      if (name.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      c.kept.push_back(w->raw);
      ++unrestored;
      // With no row for this workspace, assemble's hasWorkspaceRow check later holds its tasks
      // back too.
      w->dropped = true;
      continue;
    }
    // The row is written only once all three texts exist, so a present row has its root, shown
    // root and name.
    WorkspaceRow& r = wb.workspaces[row];
    r = WorkspaceRow{};
    r.present = 1;
    r.id = w->record.id;
    r.epoch = w->record.epoch;
    r.automatic = is(w->record.kind, "automatic") ? 1 : 0;
    r.canonicalRoot = ByteText{root->pointer, root->length};
    r.displayRoot = ByteText{shown->pointer, shown->length};
    r.displayName = ByteText{name->pointer, name->length};
    r.redacted = shown->redacted;
    r.visible = w->record.visible;
    r.recentOrder = w->record.recentOrder;
    r.availability = availability;
    // Its catalog slot; only a manual, visible, available workspace may load a catalog. The
    // row's own "visible" stays as stored.
    auto touchRoot = copyWorkspaceRoot(*wb.allocator, r.canonicalRoot.view());
    if (!touchRoot) return std::unexpected(touchRoot.error());
    const std::uint8_t enabled = r.automatic == 0 && r.visible != 0 && availability == 0 ? 1 : 0;
    touchWorkspace(wb, WorkspaceTouch{r.id, r.epoch, *touchRoot, wb.allocator, enabled, r.automatic},
                   stateBudgetCallbacks(wb));
  }
  return {};
}

Done storeRemoved(Workbench& wb, const Collector& c) {
  std::vector<const RemovedTaskRecord*> unique;
  for (const RemovedTaskRecord& r : c.removed.entries) {
    if (r.taskId == 0 || r.reason.size < 1 || r.reason.size > 256) return std::unexpected(Error::TaskStoreCorrupt);
    bool duplicate = false;
    // Two records are duplicates when task and reason agree, whatever their order says; the first
    // is taken. The same task with two different reasons keeps both.
    for (const RemovedTaskRecord* e : unique) duplicate = duplicate || (e->taskId == r.taskId && sameBytes(e->reason, r.reason));
    if (!duplicate) unique.push_back(&r);
  }
  auto list = allocList<RemovedTaskRecord>(wb, unique.size());
  if (!list) return std::unexpected(list.error());
  // The list is handed over before it is filled, so freeRemovedTasks can release it if a copy
  // fails below.
  wb.removedTasks = *list;
  for (const RemovedTaskRecord* r : unique) {
    auto reason = ownCopy(wb, r->reason.view());
    if (!reason) {
      wb.removedTasks.count = unique.size();  // the rest are empty texts: freeing them is a no-op
      freeRemovedTasks(wb);
      return std::unexpected(reason.error());
    }
    wb.removedTasks.data[wb.removedTasks.count++] = RemovedTaskRecord{r->taskId, r->recentOrder, *reason};
  }
  return {};
}

// Stops at the first failure. Frames stored before it stay in the Workbench's list, which owns
// their copies.
Done storeKept(Workbench& wb, const std::vector<RawFrame>& frames) noexcept {
  for (const RawFrame& f : frames) {
    Done kept = keepHistoryFrame(wb, f.id, f.order, f.payload, f.workspace);
    if (!kept) return kept;
  }
  return {};
}

// The SHA-256 of the record each task with a retained payload encodes to right after the load,
// which is what a save compares against to tell an unchanged task. A task whose record cannot be
// encoded is released again and kept whole.
Done digestRetainedRecords(Workbench& wb, RestoreContext& context, Collector& c, std::vector<TaskCandidate*>& tasks,
                           std::uint64_t& unrestored) {
  auto image = buildTaskHistoryImage(wb);
  if (!image) return std::unexpected(image.error());
  // One buffer serves all tasks in turn. A record longer than it makes the writer fail, which
  // leads to the branch for records that cannot be encoded.
  std::vector<char> scratch(kHistoryPayloadLimit);
  for (const TaskImage& t : image->tasks) {
    TaskSlot* slot = nullptr;
    for (TaskSlot& s : wb.tasks)
      if (s.present != 0 && s.id == t.id && s.hasRetained != 0) slot = &s;
    // Tasks that the strict reading accepted have no retained payload and need no digest.
    if (slot == nullptr) continue;
    HistoryJsonWriter w(scratch.data(), scratch.size());
    // The writer remembers a write that did not fit, so its state is checked as well as the call's
    // own result before the bytes are hashed.
    if (writeTaskRecordJson(w, t).has_value() && !w.failed()) {
      const platform::crypto::Sha256Digest d = platform::crypto::sha256(std::string_view(scratch.data(), w.size()));
      std::memcpy(slot->retained.recordDigest, d.data(), 32);
      slot->retained.hasRecordDigest = 1;
      continue;
    }
    for (TaskCandidate* cand : tasks)
      if (!cand->dropped && cand->image.id == t.id) c.kept.push_back(cand->raw);
    ++unrestored;
    // Released after the image is freed: the image borrows the slot's texts.
    slot->hasRetained = 2;
  }
  freeWorkbenchImage(*image);
  for (TaskSlot& s : wb.tasks)
    if (s.present != 0 && s.hasRetained == 2) {
      // Puts the flag back to its ordinary value before the release, so the mark does not leave
      // this function.
      s.hasRetained = 1;
      releaseTaskSlotContents(context, s);
    }
  return {};
}

// Cuts a text to at most `limit` bytes on a character boundary.
std::size_t wholeCharacters(std::string_view text, std::size_t limit) noexcept {
  // Here `limit` is below the size when the loop starts, so reading `text[n]` stays in range.
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to its first byte:
  // "abcé" is 5 bytes, and a limit of 4 gives 3, which is "abc".
  if (text.size() <= limit) return text.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Bytes the next save would not write back: a frame the scan could not trust or walk (a cut
// file, a garbled stretch, a payload whose checksum fails, a kind this version does not know), a
// task whose identity disagrees with its frame, a removed-task record turned away, a header
// that could not be read. Kept and lenient frames are written back byte for byte and do not
// count.
void noteHistoryDamage(Workbench& wb, const Collector& c, const HistoryScanResult& scan) noexcept {
  HistoryDamageRecord& d = wb.historyDamage;
  // Clears what an earlier load left, so a load without losses ends with `lost` at 0.
  // noteTasksOnlyInHistoryBackup depends on that.
  d = HistoryDamageRecord{};
  const bool lost = scan.damaged || c.damagedTasks != 0 || c.removed.rejected != 0 || c.headerDamaged;
  if (!lost) return;
  d.lost = 1;
  d.truncated = scan.unreadableStretches != 0 ? 1 : 0;
  for (const Collector::DamagedNote& n : c.damagedNotes) {
    // Once the fixed notes are full, further tasks are only counted.
    if (d.taskCount == kHistoryDamageNotes) {
      ++d.moreTasks;
      continue;
    }
    HistoryDamageNote& note = d.tasks[d.taskCount++];
    note.taskId = n.id;
    if (n.hasTitle && !n.title.empty()) {
      const std::size_t length = wholeCharacters(n.title, kHistoryDamageTitleBytes);
      std::memcpy(note.title, n.title.data(), length);
      note.titleLength = static_cast<std::uint8_t>(length);
      note.hasTitle = 1;
    }
  }
}

// The task frames of a kept copy, by id and readable title.
class BackupTaskVisitor final : public HistoryFrameVisitor {
 public:
  BackupTaskVisitor(Workbench& wb, std::vector<std::uint64_t>& counted) : wb_(wb), counted_(counted) {}
  std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t,
                                     std::string_view payload) noexcept override {
    if (kind == HistoryFrameKind::task) note(id, payload);
    return {};
  }
  std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
    return {};
  }

 private:
  // A task needs no new note if it was restored, already has one, or was counted after the notes
  // ran out.
  bool known(std::uint64_t id) const noexcept {
    for (const TaskSlot& t : wb_.tasks)
      if (t.present != 0 && t.id == id) return true;
    const HistoryDamageRecord& d = wb_.historyDamage;
    for (std::size_t i = 0; i < d.taskCount; ++i)
      if (d.tasks[i].taskId == id) return true;
    for (std::uint64_t seen : counted_)
      if (seen == id) return true;
    return false;
  }
  void note(std::uint64_t id, std::string_view payload) noexcept {
    if (id == 0 || known(id)) return;
    HistoryDamageRecord& d = wb_.historyDamage;
    if (d.taskCount == kHistoryDamageNotes) {
      try {
        // The id is remembered before the count goes up, so meeting the same task again, in this
        // copy or the next, does not count it twice.
        counted_.push_back(id);
      } catch (...) {
        return;  // not counted twice is worth less than not failing
      }
      ++d.moreTasks;
      return;
    }
    HistoryDamageNote& n = d.tasks[d.taskCount++];
    n = HistoryDamageNote{};
    n.taskId = id;
    // The id is already set, so if building the title fails the note stays with the id alone.
    try {
      const std::string title = readableTitle(payload);
      if (!title.empty()) {
        const std::size_t length = wholeCharacters(title, kHistoryDamageTitleBytes);
        std::memcpy(n.title, title.data(), length);
        n.titleLength = static_cast<std::uint8_t>(length);
        n.hasTitle = 1;
      }
    } catch (...) {
    }
  }
  Workbench& wb_;
  // Refers to the caller's list, so ids counted in one backup are still known when the next one is
  // read.
  std::vector<std::uint64_t>& counted_;
};
Done assemble(Workbench& wb, Collector& c, const HistoryScanResult& scan, const HistoryLoadOptions& options) {
  const HistoryLimits limits = buildHistoryLimits(wb);
  std::vector<WorkspaceCandidate*> workspaces;
  std::vector<TaskCandidate*> tasks;
  acceptWorkspaces(c, limits, workspaces);
  acceptTasks(c, limits, workspaces, tasks);

  // Without a usable header each counter starts at 1, and the scan's highest values then push it
  // past every id found.
  const HistoryHeaderRecord h = c.hasHeader ? c.headerRecord : HistoryHeaderRecord{{}, {}, 0, 1, 1, 1, 1};
  auto nextWorkspaceId = nextCounter(h.nextWorkspaceId, scan.maxWorkspaceId);
  auto nextWorkspaceOrder = nextCounter(h.nextWorkspaceRecentOrder, scan.maxWorkspaceRecentOrder);
  auto nextTaskId = nextCounter(h.nextTaskId, scan.maxTaskId);
  auto nextTaskOrder = nextCounter(h.nextTaskRecentOrder, scan.maxTaskRecentOrder);
  // Checked before storeRemoved starts to fill the Workbench, so exhausted ids stop the load
  // early.
  if (!nextWorkspaceId || !nextWorkspaceOrder || !nextTaskId || !nextTaskOrder) {
    return std::unexpected(Error::TaskIdentityExhausted);
  }

  // Any removed-task record marks the history as degraded, even one that was read without trouble.
  bool degraded = c.damaged || scan.damaged || c.removed.rejected != 0 || !c.removed.entries.empty();
  // The profile: an unknown word counts as approval_required. The mode follows it when absent
  // or unknown.
  bool fullAccess = false;
  if (c.hasHeader) {
    if (is(h.defaultPermissionProfile, "full_access")) {
      fullAccess = true;
    } else if (!is(h.defaultPermissionProfile, "approval_required")) {
      degraded = true;
    }
  }
  // 0 is manual, 1 is auto_review and 2 is full_access. A profile of full_access with an unknown
  // mode word therefore gives 2 and a degraded history, while an explicit manual gives 0.
  std::uint8_t mode = fullAccess ? 2 : 0;
  if (h.hasApprovalMode != 0) {
    if (is(h.defaultApprovalMode, "manual")) {
      mode = 0;
    } else if (is(h.defaultApprovalMode, "auto_review")) {
      mode = 1;
    } else if (is(h.defaultApprovalMode, "full_access")) {
      mode = 2;
    } else {
      degraded = true;
    }
  }

  auto removed = storeRemoved(wb, c);
  if (!removed) return removed;

  std::uint64_t unrestoredWorkspaces = 0;
  // Must come before the tasks, which look for their workspace among the rows made here.
  auto restored = restoreWorkspaces(wb, c, workspaces, limits, options.io, unrestoredWorkspaces);
  if (!restored) return restored;

  // Tasks, in acceptance order. A task only the lenient reading accepted keeps its stored bytes
  // as a retained payload, so its unknown keys survive while it stays unchanged.
  std::uint64_t unrestoredTasks = 0;
  RestoreContext context{wb, limits};
  std::size_t slotAt = 0;
  bool anyRetained = false;
  for (TaskCandidate* t : tasks) {
    if (t->dropped) continue;
    while (slotAt < kTaskRows && wb.tasks[slotAt].present != 0) ++slotAt;
    // A task goes with its workspace: one whose workspace did not fit the budget is held back
    // too, since a task naming no workspace row could never be saved.
    if (slotAt == kTaskRows || !hasWorkspaceRow(wb, t->image.workspaceId)) {
      c.kept.push_back(t->raw);
      ++unrestoredTasks;
      continue;
    }
    TaskSlot& slot = wb.tasks[slotAt];
    auto restoredTask = restoreTaskFromImage(context, t->image, slot);
    if (!restoredTask) {
      // Only a shortage of memory ends the load; a task refused for another reason is kept raw and
      // the next one is tried.
      if (restoredTask.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      c.kept.push_back(t->raw);
      ++unrestoredTasks;
      continue;
    }
    if (t->lenient) {
      // The payload is borrowed from the input, so the slot needs a copy of its own to hold on to
      // it.
      auto payload = ownCopy(wb, t->raw.payload);
      if (!payload) return std::unexpected(payload.error());
      slot.retained = RetainedTaskPayload{slot.id, t->raw.order, *payload};
      slot.hasRetained = 1;
      anyRetained = true;
    }
  }
  if (anyRetained) {
    Done digests = digestRetainedRecords(wb, context, c, tasks, unrestoredTasks);
    if (!digests) return digests;
  }

  // An automatic workspace row belongs to exactly one restored task; otherwise it is kept whole.
  for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
    WorkspaceRow& r = wb.workspaces[i];
    if (r.present == 0 || r.automatic == 0) continue;
    // Counted from the slots that are really filled, since a task accepted earlier may have been
    // held back or released since. If the only task of an automatic workspace did not restore, the
    // count is 0 and the workspace frame is kept beside the task's.
    std::uint64_t owners = 0;
    std::uint64_t owner = 0;
    for (const TaskSlot& task : wb.tasks) {
      if (task.present == 0 || task.workspaceId != r.id) continue;
      ++owners;
      owner = task.id;
    }
    if (owners == 1) {
      r.owningTask = owner;
      continue;
    }
    for (const WorkspaceCandidate* w : workspaces)
      if (!w->dropped && w->record.id == r.id) c.kept.push_back(w->raw);
    (void)removeWorkspaceEntry(wb, r.id, stateBudgetCallbacks(wb));
    releaseWorkspaceRowTexts(wb, r);
    ++unrestoredWorkspaces;
  }

  // Comes after the last step that can add to the list; a frame added later would not be stored.
  auto kept = storeKept(wb, c.kept);
  if (!kept) return kept;

  // The counters change only when every step that can fail is done.
  wb.nextWorkspaceId = *nextWorkspaceId;
  wb.nextWorkspaceRecentOrder = *nextWorkspaceOrder;
  wb.nextTaskId = *nextTaskId;
  wb.nextTaskRecentOrder = *nextTaskOrder;
  wb.defaultApprovalMode = mode;
  if (degraded || c.damagedWorkspaces != 0 || unrestoredWorkspaces != 0 || unrestoredTasks != 0 || c.damagedTasks != 0) {
    wb.historyHealth = 2;
  }
  // Comes last because it reads the final counts and notes, and it cannot fail the load.
  noteHistoryDamage(wb, c, scan);
  return {};
}

// --- Record readers ---

std::expected<std::uint64_t, Error> u64(json::Node v) noexcept { return readHistoryUnsigned(v, UINT64_MAX); }

}  // namespace

// Belongs after readWorkbenchHistory, whose slots and damage record decide which tasks are already
// known. It does nothing when no loss was recorded. Passing the same `counted` for several backups
// stops a task from being counted once per copy; a backup that cannot be scanned to its end still
// adds what was found before.
void noteTasksOnlyInHistoryBackup(Workbench& wb, std::string_view backup, HistoryBackupCount& counted) noexcept {
  if (wb.historyDamage.lost == 0 || backup.empty()) return;
  BackupTaskVisitor visitor(wb, counted.counted);
  (void)scanHistoryFrames(backup, visitor);
}

std::expected<HistoryHeaderRecord, Error> readHistoryHeader(HistoryArena& arena, std::string_view payload) noexcept {
  json::Document doc;
  auto root = parseHistoryPayload(doc, payload);
  if (!root) return std::unexpected(root.error());
  static constexpr std::array<std::string_view, 6> kKeys = {
      "default_permission_profile",  "default_approval_mode", "next_workspace_id",
      "next_workspace_recent_order", "next_task_id",          "next_task_recent_order"};
  HistoryHeaderRecord h;
  // Each bit of the mask stands for the key at the same index. Bit 1 is clear because
  // default_approval_mode may be missing.
  auto ok = readHistoryObject(*root, kKeys, 0b111101, ReadMode::Lenient, [&](std::size_t i, json::Node v) -> Done {
    if (i == 0 || i == 1) {
      // A null mode leaves hasApprovalMode at 0, the same as a missing one, so assemble lets the
      // mode follow the profile.
      if (i == 1 && v.isNull()) return {};
      auto t = readHistoryText(arena, v);
      if (!t) return std::unexpected(t.error());
      (i == 0 ? h.defaultPermissionProfile : h.defaultApprovalMode) = *t;
      if (i == 1) h.hasApprovalMode = 1;
      return {};
    }
    auto n = u64(v);
    if (!n) return std::unexpected(n.error());
    // Keys 2 to 5 map to these fields in order, so index 4 fills nextTaskId. The two lists must be
    // changed together.
    std::uint64_t* fields[] = {&h.nextWorkspaceId, &h.nextWorkspaceRecentOrder, &h.nextTaskId, &h.nextTaskRecentOrder};
    *fields[i - 2] = *n;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return h;
}

std::expected<HistoryWorkspaceRecord, Error> readWorkspaceRecord(HistoryArena& arena, std::string_view payload) noexcept {
  json::Document doc;
  auto root = parseHistoryPayload(doc, payload);
  if (!root) return std::unexpected(root.error());
  // The callback below goes by index, so a change in the order of these keys needs the same change
  // in its cases. Values are only decoded here; workspaceRefused judges them later.
  static constexpr std::array<std::string_view, 7> kKeys = {"id",           "epoch",   "kind",        "canonical_root",
                                                            "display_name", "visible", "recent_order"};
  HistoryWorkspaceRecord w;
  auto ok = readHistoryObject(*root, kKeys, 0b1111111, ReadMode::Strict, [&](std::size_t i, json::Node v) -> Done {
    switch (i) {
      case 0:
      case 1:
      case 6: {
        auto n = u64(v);
        if (!n) return std::unexpected(n.error());
        (i == 0 ? w.id : i == 1 ? w.epoch : w.recentOrder) = *n;
        return {};
      }
      case 5: {
        auto b = readHistoryBool(v);
        if (!b) return std::unexpected(b.error());
        w.visible = *b;
        return {};
      }
      // Indexes 2, 3 and 4 are the texts: kind, root and display name.
      default: {
        auto t = readHistoryText(arena, v);
        if (!t) return std::unexpected(t.error());
        (i == 2 ? w.kind : i == 3 ? w.canonicalRoot : w.displayName) = *t;
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return w;
}

std::expected<RemovedTaskRecord, Error> readRemovedTask(HistoryArena& arena, std::string_view payload) noexcept {
  json::Document doc;
  auto root = parseHistoryPayload(doc, payload);
  if (!root) return std::unexpected(root.error());
  static constexpr std::array<std::string_view, 3> kKeys = {"task_id", "recent_order", "reason"};
  RemovedTaskRecord r;
  auto ok = readHistoryObject(*root, kKeys, 0b111, ReadMode::Strict, [&](std::size_t i, json::Node v) -> Done {
    if (i == 2) {
      auto t = readHistoryText(arena, v);
      if (!t) return std::unexpected(t.error());
      r.reason = *t;
      return {};
    }
    auto n = u64(v);
    if (!n) return std::unexpected(n.error());
    (i == 0 ? r.taskId : r.recentOrder) = *n;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return r;
}

std::expected<void, Error> recordDamagedTask(ScannedRemovedTasks& list, std::uint64_t taskId, std::uint64_t recentOrder,
                                             std::string_view reason) noexcept {
  // A record without a task or an order is left out quietly. One with task 0 would make
  // storeRemoved fail the whole load as corrupt.
  if (taskId == 0 || recentOrder == 0) return {};
  if (list.entries.size() >= kRemovedTaskLimit) {
    // A full list is not an error, but the rejected count lowers the health and marks the history
    // as having lost something.
    ++list.rejected;
    return {};
  }
  try {
    list.entries.push_back(RemovedTaskRecord{taskId, recentOrder, byteText(reason)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

std::expected<void, Error> keepHistoryFrame(Workbench& wb, std::uint64_t entityId, std::uint64_t recentOrder,
                                            std::string_view payload, bool isWorkspace) noexcept {
  // The payload is copied before the list grows. If growing then fails, only this copy has to be
  // freed and the list keeps its old count.
  auto copy = ownCopy(wb, payload);
  if (!copy) return std::unexpected(copy.error());
  // The list is exactly `count` long (that is the size it is freed with), so it grows by one.
  constexpr std::size_t kSize = sizeof(KeptHistoryFrame);
  List<KeptHistoryFrame>& list = wb.keptFrames;
  void* grown = list.data == nullptr
                    ? wb.allocator->allocate(kSize, alignof(KeptHistoryFrame))
                    : wb.allocator->remap(list.data, list.count * kSize, alignof(KeptHistoryFrame), (list.count + 1) * kSize);
  if (grown == nullptr) {
    freeOwn(wb, *copy);
    return std::unexpected(Error::OutOfMemory);
  }
  list.data = static_cast<KeptHistoryFrame*>(grown);
  // The grown storage is raw, so the element is constructed in place; the count goes up only after
  // that.
  new (list.data + list.count) KeptHistoryFrame{entityId, recentOrder, *copy, static_cast<std::uint8_t>(isWorkspace ? 1 : 0)};
  ++list.count;
  return {};
}

void freeKeptHistoryFrames(Workbench& wb) noexcept {
  // The payloads go first, because the array about to be freed holds the pointers to them.
  for (const KeptHistoryFrame& k : wb.keptFrames) freeOwn(wb, k.payload);
  if (wb.keptFrames.data != nullptr) {
    wb.allocator->free(wb.keptFrames.data, wb.keptFrames.count * sizeof(KeptHistoryFrame), alignof(KeptHistoryFrame));
  }
  // Emptying the list makes a second call harmless.
  wb.keptFrames = {};
}

void freeRemovedTasks(Workbench& wb) noexcept {
  for (const RemovedTaskRecord& r : wb.removedTasks) freeOwn(wb, r.reason);
  if (wb.removedTasks.data != nullptr) {
    // The count must equal the number of elements allocated, which is why storeRemoved raises it
    // to the full length before it cleans up.
    wb.allocator->free(wb.removedTasks.data, wb.removedTasks.count * sizeof(RemovedTaskRecord),
                       alignof(RemovedTaskRecord));
  }
  wb.removedTasks = {};
}

std::expected<void, Error> readWorkbenchHistory(Workbench& wb, std::string_view input,
                                                const HistoryLoadOptions& options) noexcept {
  // Declared outside the try block so that it outlives the collector, whose candidates use its
  // texts until assemble has copied what it needs.
  HistoryArena arena(*wb.allocator);
  try {
    Collector collector(arena);
    auto scan = scanHistoryFrames(input, collector);
    if (!scan) return std::unexpected(scan.error());
    // An error from here can come after rows, removed-task records or kept frames were already
    // stored, and nothing in this function takes them back out of the Workbench.
    return assemble(wb, collector, *scan, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app
