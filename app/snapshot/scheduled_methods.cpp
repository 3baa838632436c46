/*
 * Handles the bridge calls that create, update, enable or pause, run, delete and recover scheduled
 * tasks, and replies with a small JSON object or an error number. A call is admitted, its payload
 * is checked for shape and read into views and numbers, the application pump runs, and then the
 * method acts on the store. Edits are made on a clone of the installed list, which is committed
 * first and installed after. A caller shows that it saw the current state by sending the task's
 * epoch, or the workbench revision for recovery. Past the starting steps, success and refusal both
 * end in the same publishing step.
 */
#include "app/snapshot/scheduled_methods.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <optional>
#include <vector>

#include "app/base/in_flight.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/scheduler_callbacks.h"
#include "platform/json/document.h"

namespace app::snapshot {
namespace {

using platform::json::Node;

// Ids and epochs stop short of this value, so adding 1 to them cannot wrap round to 0, which the
// lookups treat as no id and no epoch.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A reply carries either a length or an error number, and error 0 means success.
BridgeMethodReply fail(Error e) noexcept { return {0, errorNumber(e)}; }

// Builds a reply in the caller's buffer. Overflow is remembered instead of being reported by each
// call, so a method can write all its pieces and ask once at the end through done().
struct Reply {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool ok = true;
  // After one piece fails to fit, later ones are refused too, even if they are small enough. With
  // 10 bytes of room and 8 used, a 3-byte piece fails and a following 1-byte piece is not written,
  // so no reply has a hole in it. The subtraction cannot wrap because length never exceeds
  // capacity.
  void put(std::string_view text) noexcept {
    if (!ok || capacity - length < text.size()) {
      ok = false;
      return;
    }
    std::memcpy(out + length, text.data(), text.size());
    length += text.size();
  }
  // Numbers travel as decimal strings because a 64-bit value may not survive a page's number type.
  // The 24 characters hold the 20 digits of the largest value, so the conversion cannot run out of
  // room.
  void quoted(std::uint64_t v) noexcept {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    put("\"");
    put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    put("\"");
  }
  // The buffer may already hold part of a reply when this fails. The length is then 0, so those
  // bytes are not taken for an answer.
  [[nodiscard]] BridgeMethodReply done() const noexcept {
    return ok ? BridgeMethodReply{length, 0} : fail(Error::NoSpaceLeft);
  }
};

// --- Payload reading ---

// The members of an object that has exactly `keys`, each once, by the keys' positions.
template <std::size_t N>
struct Members {
  std::array<std::optional<Node>, N> nodes{};
  // Dereferences without a check, which is valid only on the value of a successful exactMembers,
  // where each slot is filled.
  const Node& operator[](std::size_t i) const noexcept { return *nodes[i]; }
};
// Finds the N keys in an object of N members. As the keys differ, finding them all leaves no place
// for an unknown or repeated member: {"kind","extra"} has the right count for "kind" and "text"
// but fails on the missing "text". The order of members in the payload does not matter, since the
// result follows the order of `keys`.
template <std::size_t N>
std::expected<Members<N>, Error> exactMembers(const Node& object, const std::array<std::string_view, N>& keys) noexcept {
  if (!object.isObject() || object.size() != N) return std::unexpected(Error::InvalidBridgePayload);
  Members<N> out;
  for (std::size_t i = 0; i < N; ++i) {
    out.nodes[i] = object.find(keys[i]);
    if (!out.nodes[i]) return std::unexpected(Error::InvalidBridgePayload);
  }
  return out;
}

// The type is tested first, so a number or null in place of a string is refused as a wrong shape
// and the dereference below has a value.
std::expected<std::string_view, Error> stringOf(const Node& n) noexcept {
  if (!n.isString()) return std::unexpected(Error::InvalidBridgePayload);
  return *n.asString();
}

// Decimal strings are read in two passes: the payload's shape first (InvalidBridgePayload), the
// numbers after (InvalidBridgeId), so that a wrong shape is reported as such whatever it holds.
struct Decimal {
  std::string_view text;
  // Points at the field that receives the number. The target must stay where it is until
  // readDecimals has run, so the arguments may not be moved or copied in between.
  std::uint64_t* into = nullptr;
};

// The texts are views and own nothing. They depend on the payload that was read, so the store must
// have built its record before the Payload goes away.
struct ScheduledTaskArguments {
  std::string_view title;
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  std::uint8_t protocol = 0;
  std::string_view input;
  std::uint8_t permissionProfile = 0;
  ScheduledRecurrence recurrence;
};

// Turns a word into its position in the list, which is the code that gets stored. Reordering a
// list at a call site would change the meaning of records already saved. For the permission
// profile, "full_access" is 1, the value that the snapshot writer tests for.
std::optional<std::uint8_t> wordIndex(std::string_view word, std::initializer_list<std::string_view> words) noexcept {
  std::uint8_t i = 0;
  for (std::string_view w : words) {
    if (w == word) return i;
    ++i;
  }
  return std::nullopt;
}

// The "modelRef" object of a binding: its two strings.
std::expected<void, Error> readModelRefArgument(const Node& ref, ScheduledTaskArguments& out) noexcept {
  auto m = exactMembers(ref, std::array<std::string_view, 2>{"sourceId", "modelId"});
  if (!m) return std::unexpected(m.error());
  auto sourceId = stringOf((*m)[0]);
  auto modelId = stringOf((*m)[1]);
  if (!sourceId || !modelId) return std::unexpected(Error::InvalidBridgePayload);
  out.sourceId = *sourceId;
  out.modelId = *modelId;
  return {};
}

// The "binding" object as read: its model reference into the arguments, its two generations and
// its protocol still as texts (readRecurrenceArgument turns them into values).
struct BindingTexts {
  std::string_view selectionRevision;
  std::string_view sourceGeneration;
  std::string_view protocol;
};
std::expected<BindingTexts, Error> readScheduledTaskBinding(const Node& binding, ScheduledTaskArguments& out) noexcept {
  auto b = exactMembers(binding, std::array<std::string_view, 4>{"modelRef", "selectionRevision", "sourceGeneration",
                                                                 "protocol"});
  if (!b) return std::unexpected(b.error());
  if (auto ref = readModelRefArgument((*b)[0], out); !ref) return std::unexpected(ref.error());
  auto selection = stringOf((*b)[1]);
  auto generation = stringOf((*b)[2]);
  auto protocol = stringOf((*b)[3]);
  if (!selection || !generation || !protocol) return std::unexpected(Error::InvalidBridgePayload);
  return BindingTexts{*selection, *generation, *protocol};
}

// The "input" object: a text input, the only kind.
std::expected<void, Error> readScheduledTaskInput(const Node& input, ScheduledTaskArguments& out) noexcept {
  auto in = exactMembers(input, std::array<std::string_view, 2>{"kind", "text"});
  if (!in) return std::unexpected(in.error());
  auto kind = stringOf((*in)[0]);
  auto text = stringOf((*in)[1]);
  if (!kind || !text || *kind != "text") return std::unexpected(Error::InvalidBridgePayload);
  out.input = *text;
  return {};
}

// The binding's generations and protocol, the permission profile and the recurrence into the
// arguments; the decimal texts are queued for readDecimals.
std::expected<void, Error> readRecurrenceArgument(const BindingTexts& binding, const Node& profile,
                                                  const Node& recurrence, ScheduledTaskArguments& out,
                                                  std::vector<Decimal>& decimals) noexcept {
  const auto protocolCode =
      wordIndex(binding.protocol, {"openai_responses", "anthropic_messages", "openai_chat_completions", "gemini_native"});
  if (!protocolCode) return std::unexpected(Error::InvalidBridgePayload);
  out.protocol = *protocolCode;
  auto p = stringOf(profile);
  if (!p) return std::unexpected(p.error());
  const auto profileCode = wordIndex(*p, {"approval_required", "full_access"});
  if (!profileCode) return std::unexpected(Error::InvalidBridgePayload);
  out.permissionProfile = *profileCode;
  if (!recurrence.isObject()) return std::unexpected(Error::InvalidBridgePayload);
  // The kind is read before the exact key check because it decides which keys are allowed: three
  // for an interval, two for a single run.
  auto rk = recurrence.find("kind");
  if (!rk || !rk->isString()) return std::unexpected(Error::InvalidBridgePayload);
  // Growing the vector can throw, and an exception leaving a noexcept function would end the
  // process. It becomes OutOfMemory instead.
  try {
    decimals.push_back({binding.selectionRevision, &out.selectionRevision});
    decimals.push_back({binding.sourceGeneration, &out.sourceGeneration});
    if (*rk->asString() == "interval") {
      auto r = exactMembers(recurrence, std::array<std::string_view, 3>{"kind", "startAtUnixSeconds", "everySeconds"});
      if (!r) return std::unexpected(r.error());
      auto start = stringOf((*r)[1]);
      auto every = stringOf((*r)[2]);
      if (!start || !every) return std::unexpected(Error::InvalidBridgePayload);
      out.recurrence.kind = kRecurrenceInterval;
      decimals.push_back({*start, &out.recurrence.first});
      decimals.push_back({*every, &out.recurrence.second});
    } else if (*rk->asString() == "once") {
      auto r = exactMembers(recurrence, std::array<std::string_view, 2>{"kind", "atUnixSeconds"});
      if (!r) return std::unexpected(r.error());
      auto at = stringOf((*r)[1]);
      if (!at) return std::unexpected(Error::InvalidBridgePayload);
      out.recurrence.kind = kRecurrenceOnce;
      // A single run has no period. The field is set to 0 explicitly, so the record does not
      // depend on what the arguments held before.
      out.recurrence.second = 0;
      decimals.push_back({*at, &out.recurrence.first});
    } else {
      return std::unexpected(Error::InvalidBridgePayload);
    }
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// The five members of create (update adds its two around them).
std::expected<void, Error> readTaskMembers(const Node& title, const Node& binding, const Node& input,
                                           const Node& profile, const Node& recurrence, ScheduledTaskArguments& out,
                                           std::vector<Decimal>& decimals) noexcept {
  auto t = stringOf(title);
  if (!t) return std::unexpected(t.error());
  out.title = *t;
  // The binding's protocol and numbers are held back until the input has been checked, so a bad
  // input shape is reported before a bad protocol word. Both give the same error.
  auto b = readScheduledTaskBinding(binding, out);
  if (!b) return std::unexpected(b.error());
  if (auto in = readScheduledTaskInput(input, out); !in) return in;
  return readRecurrenceArgument(*b, profile, recurrence, out, decimals);
}

// {"scheduledTaskId","expectedEpoch"}: the two decimal texts queued for readDecimals.
std::expected<void, Error> readScheduledTaskRef(const Node& id, const Node& epoch, std::uint64_t& scheduledTaskId,
                                                std::uint64_t& expectedEpoch, std::vector<Decimal>& decimals) noexcept {
  auto i = stringOf(id);
  auto e = stringOf(epoch);
  if (!i || !e) return std::unexpected(Error::InvalidBridgePayload);
  try {
    decimals.push_back({*i, &scheduledTaskId});
    decimals.push_back({*e, &expectedEpoch});
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// Stops at the first text that is not a valid number. Fields earlier in the queue are already
// filled by then, so the arguments must not be used after a failure.
std::expected<void, Error> readDecimals(const std::vector<Decimal>& decimals) noexcept {
  for (const Decimal& d : decimals) {
    auto v = parseCanonicalDecimalId(d.text);
    if (!v) return std::unexpected(v.error());
    *d.into = *v;
  }
  return {};
}

// The payload of the method: parsed, shape checked, decimals read.
struct Payload {
  // Kept next to the views taken from it, so the two live equally long. A method declares one
  // Payload as a local and uses it until its reply is written.
  platform::json::Document doc;
  std::vector<Decimal> decimals;
  std::uint64_t scheduledTaskId = 0;
  std::uint64_t expectedEpoch = 0;
  bool enabled = false;
  ScheduledTaskArguments task;
};

// Chooses the exact set of keys that readPayload accepts. `reference` serves both running and
// deleting, which take just the id and the epoch.
enum class Shape { create, update, setEnabled, reference };

std::expected<void, Error> readPayload(std::string_view text, Shape shape, Payload& p) noexcept {
  // The size is checked before parsing, so an oversized payload costs no parsing work or memory.
  if (text.size() > kScheduledPayloadLimit) return std::unexpected(Error::InvalidBridgePayload);
  auto root = p.doc.parse(text);
  // A reader that ran out of memory says nothing about the request.
  if (platform::json::ranOutOfMemory(root))
    return std::unexpected(Error::OutOfMemory);
  if (!root) return std::unexpected(Error::InvalidBridgePayload);
  // Three of the shapes carry the id and epoch pair, and this queues both into the same fields of
  // the Payload.
  const auto reference = [&](const Node& id, const Node& epoch) {
    return readScheduledTaskRef(id, epoch, p.scheduledTaskId, p.expectedEpoch, p.decimals);
  };
  std::expected<void, Error> r;
  switch (shape) {
    case Shape::create: {
      auto m = exactMembers(*root, std::array<std::string_view, 5>{"title", "binding", "input", "permissionProfile",
                                                                   "recurrence"});
      if (!m) return std::unexpected(m.error());
      r = readTaskMembers((*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], p.task, p.decimals);
      break;
    }
    case Shape::update: {
      auto m = exactMembers(*root, std::array<std::string_view, 7>{"scheduledTaskId", "expectedEpoch", "title",
                                                                   "binding", "input", "permissionProfile",
                                                                   "recurrence"});
      if (!m) return std::unexpected(m.error());
      r = reference((*m)[0], (*m)[1]);
      // The task's members are read only if the reference had the right shape, so the first error
      // is the one reported.
      if (r) r = readTaskMembers((*m)[2], (*m)[3], (*m)[4], (*m)[5], (*m)[6], p.task, p.decimals);
      break;
    }
    case Shape::setEnabled: {
      auto m = exactMembers(*root, std::array<std::string_view, 3>{"scheduledTaskId", "expectedEpoch", "enabled"});
      if (!m) return std::unexpected(m.error());
      if (!(*m)[2].isBool()) return std::unexpected(Error::InvalidBridgePayload);
      p.enabled = *(*m)[2].asBool();
      r = reference((*m)[0], (*m)[1]);
      break;
    }
    case Shape::reference: {
      auto m = exactMembers(*root, std::array<std::string_view, 2>{"scheduledTaskId", "expectedEpoch"});
      if (!m) return std::unexpected(m.error());
      r = reference((*m)[0], (*m)[1]);
      break;
    }
  }
  if (!r) return r;
  // Runs last, after the whole shape has been accepted. A payload with both a malformed number and
  // an unknown "kind" is therefore reported for its kind.
  return readDecimals(p.decimals);
}

// --- Common steps ---

std::uint16_t admit(const ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request) noexcept {
  // Returns 0 when the call may go on, or the number of the first rule it breaks. The connection
  // is tested before the window, because the window to compare with belongs to that connection.
  const SnapshotBridgeContext& b = *c.bridge;
  if (!b.connection.open) return errorNumber(Error::NoConnection);
  if (b.connection.generation == 0) return errorNumber(Error::StaleConnection);
  // Window 0 is refused on its own, so a request without a window cannot match a connection whose
  // window was never set.
  if (request.windowId == 0 || request.windowId != b.connection.window) return errorNumber(Error::EventWindowMismatch);
  return 0;
}

// The pump is optional. It receives the whole workbench and may change it, so list lookups are
// made after this call and not carried across it.
void runPump(Workbench& wb) noexcept {
  if (wb.applicationPump.fn != nullptr) wb.applicationPump.fn(wb.applicationPump.context, wb);
}

// Requires a workbench with stores. The methods test that before they get here.
ScheduledTaskStore& storeOf(Workbench& wb) noexcept { return wb.stores->scheduledTasks; }

// Gives nothing when no timer or no clock was supplied. Callers report that as
// ScheduleTimerUnavailable instead of planning from a time of 0.
std::optional<std::uint64_t> clockNow(const ScheduledTaskStore& store) noexcept {
  if (store.timerOps.present == 0 || store.timerOps.clock == nullptr) return std::nullopt;
  return store.timerOps.clock(store.timerOps.context);
}

// Id 0 matches nothing, even in a present slot. The pointer leads into the list that was passed
// in, so one found in the installed list cannot be used to edit the clone.
ScheduledTaskRecord* findRecord(ScheduledTaskList& list, std::uint64_t id) noexcept {
  if (id == 0 || list.records == nullptr) return nullptr;
  for (std::uint64_t i = 0; i < list.capacity; ++i)
    if (list.records[i].present != 0 && list.records[i].id == id) return &list.records[i];
  return nullptr;
}

// Refuses an edit based on an older view. If two windows read epoch 4 and one edit raises it to 5,
// the second edit still sends 4 and fails. An expected epoch of 0 is refused outright.
std::expected<void, Error> checkEpoch(const ScheduledTaskRecord& r, std::uint64_t expected) noexcept {
  if (expected == 0 || expected != r.epoch) return std::unexpected(Error::ScheduledTaskEpochMismatch);
  return {};
}

// Shortens the view from both ends and leaves the bytes alone. Just these four ASCII characters
// are removed, and a text made of nothing else becomes empty.
std::string_view trimmed(std::string_view s) noexcept {
  const auto edge = [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r' || ch == ' '; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// The arguments against the state; the title and input are trimmed in place.
std::expected<void, Error> validateScheduledTaskArguments(const ScheduledTaskMethodsContext& c, const Workbench& wb,
                                                          ScheduledTaskArguments& a) noexcept {
  // A partial runtime, filled with just the fields this check sets, because resolveRunModel takes
  // one. The const_cast is needed since the runtime's workbench pointer is not const.
  TaskRuntime view;
  view.workbench = const_cast<Workbench*>(&wb);
  view.execution = c.execution;
  view.models = c.models;
  ExplicitModelBinding binding;
  binding.sourceId = a.sourceId;
  binding.modelId = a.modelId;
  binding.sourceGeneration = a.sourceGeneration;
  binding.selectionRevision = a.selectionRevision;
  binding.protocol = static_cast<ExecutionProtocol>(a.protocol);
  // The run-model check reads an empty binding as "the default in force"; a scheduled task has no
  // such default, so a binding that names nothing does not resolve.
  if (!binding.present()) return std::unexpected(Error::ExecutionUnavailable);
  // Resolving the model comes before the checks of the texts, so an outdated binding is reported
  // even when the title is bad as well.
  if (const std::uint16_t e = resolveRunModel(view, binding); e != 0) return std::unexpected(static_cast<Error>(e));
  // Trimming precedes the control test, so "Daily\n" is accepted as "Daily" while "Dai\nly" is
  // refused.
  a.title = trimmed(a.title);
  bool control = false;
  // The cast matters where char is signed. A UTF-8 byte such as 0xC3 would be negative there and
  // count as a control character, so accented titles would be refused.
  for (const char ch : a.title) control = control || static_cast<unsigned char>(ch) < 0x20;
  if (a.title.empty() || a.title.size() > wb.limits.titleBytes || !isValidUtf8(a.title) || control)
    return std::unexpected(Error::InvalidTaskTitle);
  // Also guards the later steps, which reach the store through wb.stores without testing it again.
  if (wb.stores == nullptr || wb.stores->automaticRoot.hasHeld == 0) return std::unexpected(Error::WorkspaceUnavailable);
  // Time 0 is refused for both kinds. The shortest period applies to intervals alone, since a
  // single run has 0 there.
  const ScheduledRecurrence& r = a.recurrence;
  if (r.first == 0 || (r.kind == kRecurrenceInterval && r.second < kMinimumSchedulePeriod))
    return std::unexpected(Error::InvalidSchedule);
  // Unlike the title, the input may contain line breaks and other control characters. Its limit
  // counts bytes after trimming, not characters.
  a.input = trimmed(a.input);
  if (a.input.empty() || a.input.size() > wb.limits.inputTextBytes || !isValidUtf8(a.input))
    return std::unexpected(Error::InvalidScheduledTaskInput);
  return {};
}

// The texts, binding, profile and recurrence of the arguments, for buildScheduledTaskRecord.
ScheduledTaskRow fieldsOf(const ScheduledTaskArguments& a) noexcept {
  // The row borrows the texts of the arguments. Its remaining fields keep their defaults, and the
  // id, epoch and next run are passed to buildScheduledTaskRecord separately.
  ScheduledTaskRow row;
  row.title = a.title;
  row.sourceId = a.sourceId;
  row.modelId = a.modelId;
  row.sourceGeneration = a.sourceGeneration;
  row.selectionRevision = a.selectionRevision;
  row.protocol = a.protocol;
  row.input = a.input;
  row.recurrence = a.recurrence;
  row.permissionProfile = a.permissionProfile;
  return row;
}

// Takes over the clone whatever happens: a refused commit destroys it, and a successful one hands
// it to the store. Callers must not destroy it or use pointers into it afterwards, which is why
// they return directly and do not go through their own cleanup.
std::expected<void, Error> commitAndInstall(Workbench& wb, ScheduledTaskList& copy, bool admissible) noexcept {
  ScheduledTaskStore& store = storeOf(wb);
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(wb);
  if (auto committed = commitScheduledTaskStore(store, copy, callbacks); !committed) {
    destroyScheduledTaskList(copy);
    return std::unexpected(committed.error());
  }
  // Installed only after the commit succeeded, so a list whose commit was refused never becomes
  // the one in use. The timer is armed last because it has to follow the newly installed times.
  installScheduledTaskList(store, copy);
  armNextScheduledTaskTimer(store, admissible, callbacks);
  return {};
}

// The ending steps: the change published (after a refusal too, so that a state change made before
// it is still seen), then, after a change, the pump once more where the method asks for it and
// the wake.
void finish(ScheduledTaskMethodsContext& c, Workbench& wb, bool pumpAgain, bool succeeded) noexcept {
  publishScheduledTaskChange(wb, storeOf(wb));
  // The second pump comes after publishing, so the change is announced before any work that the
  // pump starts because of it.
  if (pumpAgain) runPump(wb);
  if (succeeded) scheduleWorkbenchUiWake(c.wake);
}

// What every method does before its own steps; the Workbench, or the error.
std::expected<Workbench*, Error> start(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request, Shape shape,
                                       Payload& payload, bool refuseShutdown) noexcept {
  // The order decides which error is seen: connection, then payload, then workbench, then
  // shutdown. Failures here return before finish, so nothing is pumped, published or woken for a
  // request that was turned away.
  if (const std::uint16_t e = admit(c, request); e != 0) return std::unexpected(static_cast<Error>(e));
  if (auto read = readPayload(request.payload, shape, payload); !read) return std::unexpected(read.error());
  if (c.workbench == nullptr || c.workbench->stores == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  if (refuseShutdown && c.workbench->shuttingDown != 0) return std::unexpected(Error::ExecutorShuttingDown);
  // Pending work is applied before the method looks at the store, so epochs and health are
  // compared with the state after that work.
  runPump(*c.workbench);
  return c.workbench;
}

// A macro because it has to return from the method and leave a local in its scope. The counter
// object then lives until the method returns, covering the whole call. It must be the first
// statement, before anything that uses the bridge. As it expands to several statements, it cannot
// be the body of an if without braces.
#define SCHEDULED_ADMIT(c)                                                             \
  if ((c).bridge == nullptr || (c).bridge->bridgeState != 1) return fail(Error::BridgeStopping); \
  InFlightCount inFlight((c).bridge->inFlight);                                                        \
  if (!inFlight.enter()) return fail(Error::BridgeCallbackCapacity)

// The reply of create and update.
BridgeMethodReply writeScheduledTaskReply(char* buffer, std::size_t capacity, std::uint64_t id,
                                          std::uint64_t epoch) noexcept {
  Reply out{buffer, capacity};
  out.put("{\"scheduledTaskId\":");
  out.quoted(id);
  out.put(",\"epoch\":");
  out.quoted(epoch);
  out.put(",\"accepted\":true}");
  return out.done();
}

// Returns the new task's id. Checks that need no memory come first; after the clone, each refusal
// goes through `drop` until commitAndInstall takes the clone over.
std::expected<std::uint64_t, Error> createInStore(ScheduledTaskMethodsContext& c, Workbench& wb,
                                                  ScheduledTaskArguments& a) noexcept {
  if (auto valid = validateScheduledTaskArguments(c, wb, a); !valid) return std::unexpected(valid.error());
  const ScheduledTaskExecutionContext context = readExecutionBindingContext(wb, c.execution);
  ScheduledTaskStore& store = storeOf(wb);
  // Read before cloning, so a missing clock needs no cleanup. The same reading is then used to
  // plan the first run.
  const std::optional<std::uint64_t> now = clockNow(store);
  if (!now) return std::unexpected(Error::ScheduleTimerUnavailable);
  auto copy = cloneScheduledTaskList(store.list, *store.allocator);
  if (!copy) return std::unexpected(copy.error());
  const auto drop = [&](Error e) {
    destroyScheduledTaskList(*copy);
    return std::unexpected(e);
  };
  bool free = false;
  // A full list is detected here so that it gets its own error, before any text is copied into a
  // record.
  for (std::uint64_t i = 0; i < copy->capacity; ++i) free = free || copy->records[i].present == 0;
  if (!free) return drop(Error::ScheduledTaskCapacity);
  // With nextId at the largest value, increasing it after this task would wrap to 0. The last id
  // that can be given out is therefore one below the maximum.
  if (copy->nextId == 0 || copy->nextId == kMaxU64) return drop(Error::ScheduledTaskIdentityExhausted);
  auto next = nextRunAtOrAfter(a.recurrence, *now);
  if (!next) return drop(next.error());
  const std::uint64_t id = copy->nextId;
  // A new task starts at epoch 1, the same number the create reply reports.
  if (auto built = buildScheduledTaskRecord(*copy, id, 1, fieldsOf(a), *next); !built) return drop(built.error());
  // The counter moves in the clone and is committed with the record. If nextId was 5, the task
  // gets 5 and the saved list says 6; if the commit fails, the installed list still says 5.
  copy->nextId = id + 1;
  if (auto done = commitAndInstall(wb, *copy, context.admissible); !done) return std::unexpected(done.error());
  return id;
}

// Replaces a record with a newly built one under the same id and the next epoch, which is
// returned. What has to survive the replacement is copied out first and put back after.
std::expected<std::uint64_t, Error> updateInStore(ScheduledTaskMethodsContext& c, Workbench& wb, Payload& p) noexcept {
  ScheduledTaskArguments& a = p.task;
  if (auto valid = validateScheduledTaskArguments(c, wb, a); !valid) return std::unexpected(valid.error());
  const ScheduledTaskExecutionContext context = readExecutionBindingContext(wb, c.execution);
  ScheduledTaskStore& store = storeOf(wb);
  const std::optional<std::uint64_t> now = clockNow(store);
  if (!now) return std::unexpected(Error::ScheduleTimerUnavailable);
  auto copy = cloneScheduledTaskList(store.list, *store.allocator);
  if (!copy) return std::unexpected(copy.error());
  const auto drop = [&](Error e) {
    destroyScheduledTaskList(*copy);
    return std::unexpected(e);
  };
  // Searched in the clone, because this record is about to be released and rebuilt.
  ScheduledTaskRecord* old = findRecord(*copy, p.scheduledTaskId);
  if (old == nullptr) return drop(Error::UnknownScheduledTask);
  if (auto e = checkEpoch(*old, p.expectedEpoch); !e) return drop(e.error());
  // Checked before adding 1: an epoch at the maximum would become 0, which checkEpoch refuses, and
  // the task could not be edited again.
  if (old->epoch == kMaxU64) return drop(Error::ScheduledTaskIdentityExhausted);
  // Worked out for a paused task too, so a schedule without a possible next run is refused now and
  // not when the task is enabled.
  auto next = nextRunAtOrAfter(a.recurrence, *now);
  if (!next) return drop(next.error());
  const std::uint64_t id = old->id;
  const std::uint64_t epoch = old->epoch + 1;
  const bool paused = old->health == kScheduledPaused;
  // The history is taken onto the stack before the slot is released, since the rebuilt record may
  // occupy the same memory. The whole array is copied, whatever the count, so the copy back needs
  // no bounds of its own.
  ScheduledOccurrence kept[kScheduledOccurrenceLimit];
  const std::uint64_t keptCount = old->occurrenceCount;
  std::memcpy(kept, old->occurrences, sizeof kept);
  const ScheduledOccurrence keptLast = old->lastOccurrence;
  const std::uint8_t hasKeptLast = old->hasLastOccurrence;
  // The copy holds its records from the first slot on, so the freed slot is the first free one
  // and the new record takes the old one's place.
  releaseScheduledTaskFields(*copy, *old);
  auto built = buildScheduledTaskRecord(*copy, id, epoch, fieldsOf(a), *next);
  if (!built) return drop(built.error());
  // The new record keeps the old one's occurrences, and a paused task stays paused.
  ScheduledTaskRecord& record = **built;
  std::memcpy(record.occurrences, kept, sizeof kept);
  record.occurrenceCount = keptCount;
  record.lastOccurrence = keptLast;
  record.hasLastOccurrence = hasKeptLast;
  // The build received a next run, so a paused task has to lose it again, or it would carry a time
  // at which to start. A task that needed attention is not treated this way and keeps the state
  // the build gave it.
  if (paused) {
    record.enabled = 0;
    record.health = kScheduledPaused;
    record.nextRun = OptionalU64{};
  }
  if (auto done = commitAndInstall(wb, *copy, context.admissible); !done) return std::unexpected(done.error());
  return epoch;
}

// Adapts a method to the bridge's handler type at compile time. The context must be the
// ScheduledTaskMethodsContext registered with the entry, as the cast cannot check it. Errors leave
// as names instead of numbers, and the result is a view into the caller's buffer, valid as long as
// that buffer is unchanged.
template <BridgeMethodReply (*Method)(ScheduledTaskMethodsContext&, const BridgeMethodRequest&, char*,
                                      std::size_t)>
std::expected<std::string_view, std::string_view> bridgeEntry(void* context, const ui::bridge::BridgeCall& call,
                                                              char* buffer, std::size_t capacity) {
  const BridgeMethodReply reply = Method(*static_cast<ScheduledTaskMethodsContext*>(context),
                                         BridgeMethodRequest{call.payload, call.windowId}, buffer, capacity);
  if (reply.error != 0) return std::unexpected(errorName(static_cast<Error>(reply.error)));
  return std::string_view(buffer, reply.length);
}

}  // namespace

BridgeMethodReply createScheduledTask(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) {
  SCHEDULED_ADMIT(c);
  Payload p;
  auto wb = start(c, request, Shape::create, p, true);
  if (!wb) return fail(wb.error());
  // finish needs to run for a refusal as well, so the result is kept and tested only after it.
  auto id = createInStore(c, **wb, p.task);
  finish(c, **wb, id.has_value(), id.has_value());
  if (!id) return fail(id.error());
  return writeScheduledTaskReply(buffer, capacity, *id, 1);
}

BridgeMethodReply updateScheduledTask(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) {
  SCHEDULED_ADMIT(c);
  Payload p;
  auto wb = start(c, request, Shape::update, p, true);
  if (!wb) return fail(wb.error());
  auto epoch = updateInStore(c, **wb, p);
  finish(c, **wb, epoch.has_value(), epoch.has_value());
  if (!epoch) return fail(epoch.error());
  // The epoch in the reply is the one the next edit must send. After an update that sent 4, it is
  // 5.
  return writeScheduledTaskReply(buffer, capacity, p.scheduledTaskId, *epoch);
}

// Enables or pauses a task. The work sits in a lambda, so its many early returns all lead to the
// one finish call below.
BridgeMethodReply setScheduledTaskEnabled(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request,
                                          char* buffer, std::size_t capacity) {
  SCHEDULED_ADMIT(c);
  Payload p;
  auto started = start(c, request, Shape::setEnabled, p, true);
  if (!started) return fail(started.error());
  Workbench& wb = **started;
  ScheduledTaskStore& store = storeOf(wb);
  const auto result = [&]() -> std::expected<std::uint64_t, Error> {
    const std::optional<std::uint64_t> now = clockNow(store);
    if (!now) return std::unexpected(Error::ScheduleTimerUnavailable);
    // The installed list is searched first, so an unknown id, an old epoch or a task needing
    // attention is refused without cloning.
    const ScheduledTaskRecord* current = findRecord(store.list, p.scheduledTaskId);
    if (current == nullptr) return std::unexpected(Error::UnknownScheduledTask);
    if (auto e = checkEpoch(*current, p.expectedEpoch); !e) return std::unexpected(e.error());
    // Such a task cannot be enabled directly. Pausing it is allowed, and so is updating it.
    if (p.enabled && current->health == kScheduledNeedsAttention)
      return std::unexpected(Error::ScheduledTaskNeedsAttention);
    const ScheduledTaskExecutionContext context = readExecutionBindingContext(wb, c.execution);
    auto copy = cloneScheduledTaskList(store.list, *store.allocator);
    if (!copy) return std::unexpected(copy.error());
    const auto drop = [&](Error e) {
      destroyScheduledTaskList(*copy);
      return std::unexpected(e);
    };
    // Looked up again because `current` points into the installed list, while the edit has to go
    // into the clone.
    ScheduledTaskRecord* r = findRecord(*copy, p.scheduledTaskId);
    if (r == nullptr) return drop(Error::UnknownScheduledTask);
    // Enabling a ready task or pausing a paused one edits nothing and keeps the epoch; the list
    // is still checked against the binding, committed and the timer armed, as after an edit.
    const bool unchanged = (p.enabled && r->enabled != 0 && r->health == kScheduledReady) ||
                           (!p.enabled && r->health == kScheduledPaused);
    if (!unchanged) {
      // Reached only for a real change, so a request that changes nothing still succeeds at the
      // largest epoch.
      if (r->epoch == kMaxU64) return drop(Error::ScheduledTaskIdentityExhausted);
      if (p.enabled) {
        // Planned from the present moment, so the time a task spent paused is not used as its
        // starting point.
        auto next = nextRunAtOrAfter(r->recurrence, *now);
        if (!next) return drop(next.error());
        r->enabled = 1;
        r->health = kScheduledReady;
        r->nextRun = OptionalU64{*next, 1};
      } else {
        r->enabled = 0;
        r->health = kScheduledPaused;
        r->nextRun = OptionalU64{};
      }
      // Either change clears the old reason, because it described the state being left.
      r->failureReason = OptionalCode{};
      ++r->epoch;
    }
    // Copied out of the clone now, as `r` may not be used once commitAndInstall has taken the
    // list.
    const std::uint64_t epoch = r->epoch;
    (void)markUnrunnableScheduledTasks(copy->records, copy->capacity, context);
    if (auto done = commitAndInstall(wb, *copy, context.admissible); !done) return std::unexpected(done.error());
    return epoch;
  }();
  finish(c, wb, result.has_value(), result.has_value());
  if (!result) return fail(result.error());
  Reply out{buffer, capacity};
  out.put("{\"scheduledTaskId\":");
  out.quoted(p.scheduledTaskId);
  out.put(",\"epoch\":");
  out.quoted(*result);
  out.put(p.enabled ? ",\"enabled\":true}" : ",\"enabled\":false}");
  return out.done();
}

// Starts a run outside the schedule. No clone is made here: submitScheduledTaskRun gets the store
// itself and returns the id of the task it started.
BridgeMethodReply runScheduledTaskNow(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) {
  SCHEDULED_ADMIT(c);
  Payload p;
  auto started = start(c, request, Shape::reference, p, true);
  if (!started) return fail(started.error());
  Workbench& wb = **started;
  ScheduledTaskStore& store = storeOf(wb);
  const auto result = [&]() -> std::expected<std::uint64_t, Error> {
    const ScheduledTaskRecord* current = findRecord(store.list, p.scheduledTaskId);
    if (current == nullptr) return std::unexpected(Error::UnknownScheduledTask);
    if (auto e = checkEpoch(*current, p.expectedEpoch); !e) return std::unexpected(e.error());
    const std::optional<std::uint64_t> now = clockNow(store);
    if (!now) return std::unexpected(Error::ScheduleTimerUnavailable);
    // One clock reading serves as both times, since a manual run has no earlier planned moment.
    // The manual source tells it apart from runs started by the timer.
    auto taskId = submitScheduledTaskRun(store, p.scheduledTaskId, *now, *now, kOccurrenceManual, c.run,
                                         scheduledCommitCallbacks(wb));
    // This one refusal is renamed for the bridge; other errors pass through unchanged.
    if (!taskId && taskId.error() == Error::PreviousTaskActive) return std::unexpected(Error::TaskBusy);
    return taskId;
  }();
  finish(c, wb, false, result.has_value());
  if (!result) return fail(result.error());
  Reply out{buffer, capacity};
  out.put("{\"scheduledTaskId\":");
  out.quoted(p.scheduledTaskId);
  out.put(",\"taskId\":");
  out.quoted(*result);
  out.put(",\"accepted\":true}");
  return out.done();
}

// Unlike the other edits, deleting is not refused during shutdown. It also needs no clock, because
// no new time is planned.
BridgeMethodReply deleteScheduledTask(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request, char* buffer,
                                      std::size_t capacity) {
  SCHEDULED_ADMIT(c);
  Payload p;
  auto started = start(c, request, Shape::reference, p, false);
  if (!started) return fail(started.error());
  Workbench& wb = **started;
  ScheduledTaskStore& store = storeOf(wb);
  const auto result = [&]() -> std::expected<void, Error> {
    const ScheduledTaskExecutionContext context = readExecutionBindingContext(wb, c.execution);
    auto copy = cloneScheduledTaskList(store.list, *store.allocator);
    if (!copy) return std::unexpected(copy.error());
    ScheduledTaskRecord* r = findRecord(*copy, p.scheduledTaskId);
    // An unknown id is decided before the epoch, as there is no record to compare with. The result
    // is an error value of its own, so it stays usable after the clone it was computed from is
    // destroyed.
    std::expected<void, Error> checked = r == nullptr ? std::unexpected(Error::UnknownScheduledTask) : checkEpoch(*r, p.expectedEpoch);
    if (!checked) {
      destroyScheduledTaskList(*copy);
      return checked;
    }
    // The fields are released before the slot is reset, because the reset overwrites the only
    // pointers to them in the clone. The empty record leaves the slot free for a later create.
    // nextId stays as it is, so a deleted id is not handed out again.
    releaseScheduledTaskFields(*copy, *r);
    *r = ScheduledTaskRecord{};
    return commitAndInstall(wb, *copy, context.admissible);
  }();
  finish(c, wb, false, result.has_value());
  if (!result) return fail(result.error());
  Reply out{buffer, capacity};
  out.put("{\"scheduledTaskId\":");
  out.quoted(p.scheduledTaskId);
  out.put(",\"deleted\":true}");
  return out.done();
}

// Tries to write the list in memory back to a store in a failed state. It takes the workbench
// revision instead of a task reference and therefore does not use `start`. Once the store is
// reached, what happened is a word in a successful reply, and even shutdown is reported that way.
BridgeMethodReply recoverScheduledTaskStore(ScheduledTaskMethodsContext& c, const BridgeMethodRequest& request,
                                            char* buffer, std::size_t capacity) {
  SCHEDULED_ADMIT(c);
  if (const std::uint16_t e = admit(c, request); e != 0) return {0, e};
  auto argument = parseRecoverArguments(request.payload, systemStateAllocator());
  if (!argument) return fail(argument.error());
  // The number is parsed before the argument is freed, because view() reads the argument's memory.
  auto expected = parseCanonicalDecimalId(argument->view());
  freeRecoverArgument(*argument);
  if (!expected) return fail(expected.error());
  if (c.workbench == nullptr || c.workbench->stores == nullptr) return fail(Error::RuntimeUnavailable);
  Workbench& wb = *c.workbench;
  ScheduledTaskStore& store = storeOf(wb);
  // Runs before the revision is compared. If the pump changes the workbench, a request made for
  // the earlier state is answered with "stale_revision".
  runPump(wb);
  const std::string_view outcome = [&]() -> std::string_view {
    if (wb.shuttingDown != 0) return "shutting_down";
    if (*expected != wb.revision) return "stale_revision";
    const bool fileOps = store.file.available != 0 && store.file.commitRecovered != nullptr;
    // States 2 to 5 can be recovered. An unknown write result below sets 5, so the caller can try
    // again after it.
    if (fileOps && store.health >= 2 && store.health <= 5) {
      const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(wb);
      auto copy = cloneScheduledTaskList(store.list, *store.allocator);
      if (!copy) return "failed";
      for (std::uint64_t i = 0; i < copy->capacity; ++i)
        if (copy->records[i].present != 0) (void)callbacks.mentionsSecret(callbacks.context, copy->records[i], {});
      // From here there are two things to give back, the clone and this buffer. The exits below
      // share one path that frees both, which is why the lambda no longer returns early.
      char* bytes = static_cast<char*>(store.allocator->allocate(kScheduledDocumentBuffer, 1));
      if (bytes == nullptr) {
        destroyScheduledTaskList(*copy);
        return "failed";
      }
      std::string_view word = "failed";
      auto length = writeScheduledTasksDocument(bytes, kScheduledDocumentBuffer, *copy);
      // A document that cannot be written in full, or that still contains a known secret, never
      // reaches the file, and the answer stays "failed".
      if (length && !callbacks.containsKnownSecret(callbacks.context, std::string_view(bytes, *length))) {
        const StoreWriteOutcome written = store.file.commitRecovered(store.file.store, bytes, *length);
        if (written == kStoreWritten) {
          // The state changes only after the file reports a completed write. The clone then
          // belongs to the store and must not be destroyed below.
          store.health = 1;
          installScheduledTaskList(store, *copy);
          if (c.republishExecutionConfig != nullptr) c.republishExecutionConfig(c.republishContext);
          persistScheduledTasksWithMasking(wb, c.execution);
          word = "recovered";
        } else if (written == kStoreWriteUnknown) {
          // It is not known whether the bytes reached the file, so the old list stays installed
          // and the state says so. Marking the store changed lets the page learn of it.
          store.health = 5;
          store.changed = 1;
          word = "outcome_unknown";
        } else if (store.file.store != nullptr && store.file.store->refusalLength != 0) {
          store.changed = 1;  // the refusal's reason is new for the page
        }
      }
      // Only the recovered case handed the clone over; the others still own it here. The buffer is
      // freed in each case with the size it was allocated with.
      if (word != "recovered") destroyScheduledTaskList(*copy);
      store.allocator->free(bytes, kScheduledDocumentBuffer, 1);
      return word;
    }
    // Reached when there is nothing to recover or no way to do it. State 1 gives "not_required",
    // while state 3 without the recovery write gives "unavailable".
    return store.health == 1 ? "not_required" : "unavailable";
  }();
  // Counts as success whatever the word is, so the wake is scheduled even after "failed" or
  // "stale_revision".
  finish(c, wb, false, true);
  auto written = replyOutcome(buffer, capacity, outcome);
  if (!written) return fail(written.error());
  return {*written, 0};
}

// The entries store the address of the context, so it must outlive them and stay in place. The
// names are what callers use, and each is bound to its method at compile time.
std::array<ui::bridge::BridgeHandlerEntry, 6> scheduledTaskBridgeEntries(ScheduledTaskMethodsContext& context) noexcept {
  return {{{"orvane.scheduledTasks.create", &context, bridgeEntry<createScheduledTask>},
           {"orvane.scheduledTasks.update", &context, bridgeEntry<updateScheduledTask>},
           {"orvane.scheduledTasks.setEnabled", &context, bridgeEntry<setScheduledTaskEnabled>},
           {"orvane.scheduledTasks.runNow", &context, bridgeEntry<runScheduledTaskNow>},
           {"orvane.scheduledTasks.delete", &context, bridgeEntry<deleteScheduledTask>},
           {"orvane.scheduledTasks.recoverStore", &context, bridgeEntry<recoverScheduledTaskStore>}}};
}

}  // namespace app::snapshot
