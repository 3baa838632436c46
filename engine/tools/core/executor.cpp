// The executor in phases: per-call state (CallState), target observation, the dispatch
// observation (start, finish, unwind), dispatch to a handler, and the three ways a call ends
// (tool error, host outcome, success). executeTool at the bottom strings them together.
#include "engine/tools/core/executor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/providers/json_field.h"
#include "engine/support/clock.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/tools/artifacts/projection.h"
#include "engine/tools/core/error_envelope.h"
#include "engine/tools/core/file_tool_reference.h"
#include "engine/tools/core/observation_record.h"
#include "engine/tools/core/tool_args.h"
#include "engine/tools/core/tool_paths.h"
#include "platform/crypto/sha256.h"

namespace engine::tools {
namespace {

using support::LogLevel;

constexpr std::string_view kModule = "agent";
constexpr std::size_t kLoggedInputBytes = 200;
// Names this long or longer get no suggestion, and editDistance sizes its rows from the same
// constant. The two uses have to stay together, or the rows could be overrun.
constexpr std::size_t kSuggestMaxName = 64;

// The installed enricher (installToolResultEnricher); fallback is stored before attach.
std::atomic<decltype(ToolResultEnricher::attach)> gEnrichAttach{nullptr};
std::atomic<decltype(ToolResultEnricher::fallback)> gEnrichFallback{nullptr};

// None means the caller keeps the output as it is. That happens when no enricher is installed, or
// when attach reports an error and there is no fallback.
std::optional<std::string> enrichToolResult(const ToolContext& context, std::string_view name,
                                            std::string_view input, std::string_view output) {
  // Pairs with the release store in installToolResultEnricher. Since fallback is stored first
  // there, a call that sees the new attach also sees its fallback.
  const auto attach = gEnrichAttach.load(std::memory_order_acquire);
  if (attach == nullptr) return std::nullopt;
  auto attached = attach(context.kgTransport, name, input, output);
  if (attached) return std::move(*attached);
  // An error returned by attach is logged and goes no further: the tool has already succeeded, and
  // its result should not be lost over an addition to the text.
  support::logCallSite("kg", LogLevel::Warn, "experience packet enrichment failed: {}",
                       errorName(attached.error()));
  const auto fallback = gEnrichFallback.load(std::memory_order_acquire);
  if (fallback == nullptr) return std::nullopt;
  return fallback(name, input, output);
}

// ---- Target observation ----

// The SHA-256 (hex) and size of a regular file, or none when it cannot be opened as one or read.
struct FileSnapshot {
  // exists can be true while size is 0 and the digest is still kZeroDigest. That is the form for
  // something that is there but could not be opened or is not a regular file.
  bool exists = false;
  std::uint64_t size = 0;
  std::string digest{kZeroDigest};
};

FileSnapshot snapshotFile(const std::string& path) {
  FileSnapshot snap;
  // O_NOFOLLOW makes the open fail on a final symlink instead of hashing the file behind it.
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Something that cannot be opened (a link, a refused path) still exists.
    snap.exists = errno != ENOENT && errno != ENOTDIR;
    return snap;
  }
  snap.exists = true;
  struct stat st{};
  // The type is checked on the open descriptor, so the check and the reads below concern the same
  // file even if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return snap;
  }
  // This size stands if a later read fails. After a full read it is replaced by the number of
  // bytes hashed, so size and digest describe the same content even when the file grows during the
  // reads.
  snap.size = static_cast<std::uint64_t>(st.st_size);
  platform::crypto::Sha256 sha;
  std::array<char, kArtifactIoChunk> buffer;
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal can interrupt a read before any data arrives; that is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return snap;  // digest stays all zeros: unreadable
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  snap.size = total;
  snap.digest = platform::crypto::toHex(sha.digest());
  return snap;
}

// The resolved path argument of a Write, Edit or NotebookEdit call, or empty.
std::string targetPathOf(const ToolContext& context, std::string_view name, std::string_view input) {
  std::optional<std::string_view> raw;
  if (name == "NotebookEdit") raw = providers::findJsonField(input, "notebook_path");
  if (!raw && (name == "Write" || name == "Edit")) raw = providers::findJsonField(input, "file_path");
  // This lookup is not tied to a tool name, so it serves as the second choice for the three file
  // tools and the sole one for other tools.
  if (!raw) raw = providers::findJsonField(input, "path");
  if (!raw) return {};
  // The field still carries its JSON escapes, so it is decoded before being used as a path. Text
  // that cannot be decoded or normalised gives an empty path, which the code below reads as
  // nothing to track, not as an error.
  auto decoded = support::unescapeJsonStringStrict(*raw);
  if (!decoded || decoded->empty()) return {};
  auto resolved = normalizeToolPath(*decoded, pathResolveOptions(context));
  if (!resolved) return {};
  return std::move(*resolved);
}

void recordPreState(TargetObservation& target, const ToolContext& context, std::string_view name,
                    std::string_view input, TargetState state) {
  // Other target kinds leave target.path empty. recordPostState and mutationEffect both test for
  // that, so such a call gets no after state and no mutation effect.
  if (state.state != TargetKind::Missing && state.state != TargetKind::RegularFile) return;
  target.path = targetPathOf(context, name, input);
  if (target.path.empty()) return;
  // A missing target needs no read: the default snapshot already says that it does not exist and
  // has size 0.
  const FileSnapshot snap = state.state == TargetKind::RegularFile ? snapshotFile(target.path)
                                                                  : FileSnapshot{};
  target.pre = TargetFileState{true, snap.exists, snap.size, snap.digest};
}

// Re-observes the target after the call: a different existence, size or digest is a change.
void recordPostState(TargetObservation& target) {
  if (target.path.empty()) return;
  const FileSnapshot snap = snapshotFile(target.path);
  target.post = TargetFileState{true, snap.exists, snap.size, snap.digest};
  // A file that was missing and now has 12 bytes differs in existence; an edit that keeps the
  // length differs in digest. Rewriting the same bytes leaves changed false. The comparison shows
  // that the file changed, not who changed it.
  target.changed = target.pre.exists != snap.exists || target.pre.size != snap.size ||
                   target.pre.digest != snap.digest;
}

// ---- Per-call state ----

enum class FinishKind : std::uint8_t {
  // finishDispatchObservation casts these values straight to DispatchOutcome, so the numbers have
  // to agree with that enum.
  Success = 0,
  ToolError = 1,
  Pending = 2,
  HostFailed = 3,
  HostRejected = 4,
  Aborted = 5,
};

BoundaryOutcomeClass boundaryClassOf(FinishKind kind) noexcept {
  if (kind == FinishKind::Success) return BoundaryOutcomeClass::Succeeded;
  if (kind == FinishKind::Pending) return BoundaryOutcomeClass::Pending;
  // Host failures, host rejections, tool errors and aborts all count as Failed at the boundary,
  // and so would a kind added later without a branch here.
  return BoundaryOutcomeClass::Failed;
}

// Holds what one call needs from start to end. enterCall stores pointers to members of this object
// in its own context copy, so a copied CallState would point into the old one; that is why copying
// is deleted. The names, ids, input text and decoded input are only referenced and must outlive
// the object.
struct CallState {
  CallState(const ToolContext& run, std::string_view given, const ToolInput& in,
            std::string_view id, std::string_view req)
      : context(run), givenName(given), input(in.text()), decodedInput(&in), callId(id),
        requestId(req), startMs(support::nowMonotonicMs()) {}
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;
  ~CallState();

  std::uint64_t durationMs() const noexcept {
    const std::uint64_t now = support::nowMonotonicMs();
    // Avoids an unsigned wrap if the clock does not read later than the start.
    return now > startMs ? now - startMs : 0;
  }
  bool gateEnabled() const noexcept { return context.projectFormalGate != nullptr; }

  ToolContext context;  // the per-call copy
  std::string_view givenName;
  std::string_view input;
  // The one decode of the input, handed to the handler (and read by the permission decision).
  const ToolInput* decodedInput;
  std::string_view callId;
  std::string_view requestId;
  std::uint64_t startMs;

  std::string errorDetail;
  PendingRequest pendingRequest;
  ChangeSet changes;
  TargetObservation target;
  std::string canonicalName;
  bool readOnly = false;
  bool nativeFileTool = false;
  TargetState targetState;
  GateRequest gateRequest;
  std::string inputDigest;

  // started means the start was accepted by the dispatch observer, or that there is none, so a
  // finish is owed. finished blocks a second finish, including the one the destructor attempts.
  // boundaryAccepted says whether the boundary observer accepted the start and so must be told
  // about the end.
  bool started = false;
  bool finished = false;
  bool boundaryAccepted = false;
};

// ---- Observation records ----

DispatchStarted startFields(const CallState& s) {
  // Also used when the finish record is built, so both records of a call carry the same identity
  // fields.
  DispatchStarted d;
  d.id = s.callId;
  d.requestedName = s.givenName;
  d.dispatchedName = s.canonicalName;
  d.origin = s.context.speculativePrefetch ? DispatchOrigin::SpeculativePrefetch
                                           : DispatchOrigin::Authoritative;
  d.agentDepth = s.context.agentDepth;
  d.inputBytes = s.input.size();
  d.inputSha256 = s.inputDigest;
  // readOnly stays false when classifyCall does not find the tool, so an unknown tool is marked as
  // not to be replayed.
  d.replay.kind = s.readOnly ? ReplayKind::ReadOnly : ReplayKind::Never;
  d.fileTargetState = static_cast<FileTargetState>(s.targetState.state);
  d.withinRoot = s.targetState.inside;
  return d;
}

ObservationRecord startRecord(const CallState& s) {
  ObservationRecord record;
  record.kind = ObservationKind::DispatchStarted;
  record.started = startFields(s);
  record.readOnly = s.readOnly;
  // Both admission flags are set by applyGate, so a start record has to be built after the gate
  // has decided.
  record.admittedNewFileWrite = s.context.admittedNewFileWrite;
  record.exactEditAdmitted = s.context.exactEditAdmitted;
  return record;
}

std::optional<FileMutationEffect> mutationEffect(const TargetObservation& target) {
  // Needs recordPostState to have run, since that is what sets changed. A file removed by the call
  // counts as well, with 0 bytes afterwards.
  if (target.path.empty() || !target.changed) return std::nullopt;
  FileMutationEffect effect;
  effect.version = 1;
  FileMutation& m = effect.mutation;
  m.beforeBytes = target.pre.size;
  m.afterBytes = target.post.size;
  // The record carries a hash of the path and not the path itself.
  m.pathSha256 = support::sha256Hex(target.path);
  m.beforeState = target.pre.exists ? BeforeState::Known : BeforeState::Missing;
  m.beforeSha256 = target.pre.digest;
  m.afterSha256 = target.post.digest;
  m.change = MutationChange::Changed;
  return effect;
}

// Hands the finish record to every receiver; true only when all of them accepted it. At most
// once per call.
bool finishDispatchObservation(CallState& s, FinishKind kind, std::string_view errorName,
                               std::optional<std::string_view> output) {
  // Without an accepted start nobody is waiting for a finish, so there is nothing to refuse and
  // the answer is true. A repeated call also returns true without sending anything.
  if (!s.started || s.finished) return true;
  // Set before any receiver is called. If one of them throws, the destructor then does not send a
  // second finish.
  s.finished = true;
  // The after state is taken here, once the handler is done, and has to come before mutationEffect
  // below.
  recordPostState(s.target);
  ObservationRecord record;
  record.kind = ObservationKind::DispatchFinished;
  const DispatchStarted id = startFields(s);
  DispatchFinished& f = record.finished;
  f.id = id.id;
  f.requestedName = id.requestedName;
  f.dispatchedName = id.dispatchedName;
  f.origin = id.origin;
  f.agentDepth = id.agentDepth;
  f.outcome = static_cast<DispatchOutcome>(kind);
  if (!errorName.empty()) f.errorCode = std::string(errorName);
  f.elapsedMs = s.durationMs();
  // Keeps no output apart from empty output: an empty text is present with 0 bytes and still gets
  // a digest.
  f.resultPresent = output.has_value();
  f.resultBytes = output ? output->size() : 0;
  if (output) f.resultSha256 = support::sha256Hex(*output);
  f.effect = mutationEffect(s.target);
  f.effectValid = f.effect.has_value();
  record.readOnly = s.readOnly;
  record.admittedNewFileWrite = s.context.admittedNewFileWrite;
  record.exactEditAdmitted = s.context.exactEditAdmitted;
  // Points into the CallState, so it is valid only as long as the call itself.
  record.target = &s.target;
  record.boundaryOutcome = boundaryClassOf(kind);

  // A refusal does not stop the loop through the receivers: the remaining ones still get the
  // record, because each has seen a start and needs its end.
  bool accepted = true;
  if (s.context.dispatchObserver != nullptr && !s.context.dispatchObserver->accept(record)) {
    accepted = false;
  }
  if (s.gateEnabled() && !s.context.projectFormalGate->finish(record)) accepted = false;
  // No null check is needed: boundaryAccepted is set only after a boundary observer has accepted
  // the start.
  if (s.boundaryAccepted && !s.context.boundaryObserver->accept(record)) accepted = false;
  return accepted;
}

// Sends the missing finish when a call leaves early, for example when a handler throws
// std::bad_alloc after the start. For a call that has finished or never started it does nothing.
// No exception may leave a destructor, least of all during unwinding, where it would end the
// program.
CallState::~CallState() {
  try {
    (void)finishDispatchObservation(*this, FinishKind::Aborted, "DispatchObservationUnwound",
                                    std::nullopt);
  } catch (...) {
    // The unwind is best effort; the call's own result is already decided.
  }
}

// ---- Results ----

CompletedCall completedError(CallState& s, std::string envelope, bool withChanges) {
  CompletedCall c;
  c.outputText = std::move(envelope);
  c.durationMs = s.durationMs();
  c.isError = true;
  c.targetMarker = true;
  // Policy denials, handler errors and host failures pass true and report their file changes. Gate
  // refusals, the early Write argument check and structured errors pass false.
  if (withChanges) {
    c.fileChanges = takeChangeList(s.changes);
    c.changesOverflowed = s.changes.overflowed;
    c.changesLost = s.changes.lost;
  }
  return c;
}

// A withdrawn call has no text for the model, but file changes recorded so far still go back to
// the caller.
WithdrawnCall withdrawn(CallState& s) {
  WithdrawnCall w;
  w.fileChanges = takeChangeList(s.changes);
  w.changesOverflowed = s.changes.overflowed;
  w.changesLost = s.changes.lost;
  return w;
}

std::string joinedToolList(const ToolContext& context) {
  // Running out of memory while joining the names costs only the list. The answer about the
  // unknown tool can still go out, instead of the whole call ending in OutOfMemory.
  try {
    return joinVisibleToolNames(context);
  } catch (const std::bad_alloc&) {
    return std::string(kUnavailableToolList);
  }
}

std::string unknownToolEnvelope(const CallState& s) {
  const std::string list = joinedToolList(s.context);
  const auto suggestion = suggestToolName(s.context, s.givenName);
  if (suggestion) return unknownToolWithSuggestion(s.givenName, *suggestion, list);
  return unknownToolPlain(s.givenName, list);
}

// ---- Phases ----

void enterCall(CallState& s) {
  // These pointers are how the handler's results come back: onToolError later reads errorDetail
  // and pendingRequest. They are set on the call's own copy, so the caller's context is untouched.
  ToolContext& c = s.context;
  c.errorDetail = &s.errorDetail;
  c.pendingRequest = &s.pendingRequest;
  c.callId = std::string(s.callId);
  c.toolInput = s.decodedInput;
  c.targetObservation = &s.target;
  // Asked once per call. An empty answer keeps the directory that the context already had.
  if (c.workingDirectoryProvider != nullptr) {
    std::string wd = c.workingDirectoryProvider->workingDirectoryForNextCall();
    if (!wd.empty()) c.workingDirectory = std::move(wd);
  }
}

void classifyCall(CallState& s) {
  const ToolContext& c = s.context;
  // Without a tool source, names are normalised and looked up among the built-in tools. With one,
  // the given name is kept as it is and the source itself describes the tool.
  if (c.toolSource == nullptr) {
    auto normalised = normalizeToolName(c, s.givenName);
    // A name that cannot be normalised is no error yet. The call goes on under the given name, and
    // dispatch decides later whether the tool exists.
    s.canonicalName = normalised ? std::move(*normalised) : std::string(s.givenName);
    if (const ToolRecord* row = findBuiltinTool(s.canonicalName)) {
      s.readOnly = row->flags.observation == ObservationClass::ReadOnly;
    }
  } else {
    s.canonicalName = std::string(s.givenName);
    const ToolDescription d = c.toolSource->describeTool(s.givenName);
    if (d.found) s.readOnly = d.observation == ObservationClass::ReadOnly;
  }
  s.nativeFileTool = isNativeFileTool(c, s.canonicalName);
  // Needs the canonical name, so it cannot move above the name handling.
  s.changes = openChangeSet(c, s.canonicalName, s.callId);
  s.context.fileChangeSink = changeSetSink(s.changes);
}

bool isFileMutationTool(std::string_view name) noexcept {
  return name == "Write" || name == "Edit" || name == "NotebookEdit";
}

void observeTarget(CallState& s) {
  const ToolContext& c = s.context;
  // The target is examined only if someone uses the result: an observer, the gate or a native file
  // tool. With a gate present this is true, so applyGate finds its request filled in.
  const bool anyReceiver = c.dispatchObserver != nullptr || c.projectFormalGate != nullptr;
  if (!anyReceiver && !s.nativeFileTool) return;
  s.targetState = observeTargetState(c, s.canonicalName, s.input);
  // Must happen before dispatch, or the before state would already contain the tool's own change.
  recordPreState(s.target, c, s.canonicalName, s.input, s.targetState);
  if (!anyReceiver) return;
  GateRequest& r = s.gateRequest;
  r.callId = s.callId;
  r.canonicalName = s.canonicalName;
  r.input = s.input;
  r.fileMutationTool = isFileMutationTool(s.canonicalName);
  r.targetState = static_cast<std::uint8_t>(s.targetState.state);
  r.targetInside = s.targetState.inside;
  r.agentDepth = c.agentDepth;
  r.authoritative = !c.speculativePrefetch;
}

// The gate's verdict: none to go on, or the call's result.
std::optional<ToolCallResult> applyGate(CallState& s) {
  // Runs before startObservation. A call that ends here has started false, so no finish record is
  // sent for it, not even by the destructor.
  ProjectFormalGate* gate = s.context.projectFormalGate;
  if (gate == nullptr) return std::nullopt;
  const GateDecision decision = gate->decide(s.gateRequest);
  const std::string_view given = s.givenName;
  switch (decision.verdict) {
    case GateVerdict::Admit:
      // The flag is set only if the target was seen to be missing. It travels in the context and
      // in the observation records, so later steps can tell a new file from an overwrite.
      if (s.canonicalName == "Write" && s.targetState.state == TargetKind::Missing) {
        s.context.admittedNewFileWrite = true;
      }
      return std::nullopt;
    case GateVerdict::ExactEditSynthesis:
      // No edit is made in place of the Write here. The call is answered with the recovery
      // contract, which asks the model to send the Edit itself; for other tools the verdict makes
      // no sense and the call is withdrawn.
      if (s.canonicalName == "Write") {
        support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                                "project exact-Edit synthesis failed closed name={} id={} err={}",
                                given, s.callId, "ProjectExactEditNativeUnavailable");
        return completedError(s, projectRuleRecoveryEnvelope(given), false);
      }
      support::logCallSiteReq(
          kModule, LogLevel::Warn, s.requestId,
          "project formal gate requested exact-Edit synthesis for non-Write name={} id={}", given,
          s.callId);
      return withdrawn(s);
    case GateVerdict::ExactEditAdmission:
      // Only Edit can use this admission. For another tool the gate is told to drop its pre-state
      // before the call is withdrawn, since no dispatch will follow.
      if (s.canonicalName == "Edit") {
        s.context.exactEditAdmitted = true;
        return std::nullopt;
      }
      (void)gate->cancelPreState(s.gateRequest);
      support::logCallSiteReq(
          kModule, LogLevel::Warn, s.requestId,
          "project formal gate returned exact-edit admission for non-Edit name={} id={}", given,
          s.callId);
      return withdrawn(s);
    case GateVerdict::Blocked:
      // With a hint the model gets the recovery contract, otherwise the plain refusal. The target
      // kind is passed as a number, where 3 and 4 select the extra sentences about the path.
      return completedError(s,
                            decision.hint ? projectRuleRecoveryEnvelope(given)
                                          : projectRuleBlockedEnvelope(
                                                given, static_cast<std::uint8_t>(s.targetState.state)),
                            false);
    case GateVerdict::FailedClosed:
    default:
      // An unknown verdict is treated as the gate failing closed: nothing is dispatched.
      support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                              "project formal gate failed closed before dispatch name={} id={}",
                              given, s.callId);
      return withdrawn(s);
  }
}

// Starts the dispatch observation; false when a receiver refused (the call is withdrawn).
bool startObservation(CallState& s) {
  ToolContext& c = s.context;
  // The hash covers the whole input and is computed only if someone will receive it. It must be
  // ready before startRecord, which copies it.
  if (c.dispatchObserver != nullptr || c.boundaryObserver != nullptr || s.gateEnabled()) {
    s.inputDigest = support::sha256Hex(s.input);
  }
  bool refused = false;
  // If the dispatch observer refuses, started stays false and no finish is owed. Otherwise started
  // is set before the boundary observer is asked, so that its refusal can be followed by an
  // Aborted finish to the receivers that already know of the call.
  if (c.dispatchObserver != nullptr && !c.dispatchObserver->accept(startRecord(s))) {
    refused = true;
  } else {
    s.started = true;
    if (c.boundaryObserver != nullptr) {
      if (c.boundaryObserver->accept(startRecord(s))) {
        s.boundaryAccepted = true;
      } else {
        (void)finishDispatchObservation(s, FinishKind::Aborted, "ExecutionBoundaryRejected",
                                        std::nullopt);
        refused = true;
      }
    }
  }
  if (!refused) return true;
  // An admitted exact edit that will not run leaves a pre-state with the gate, so it is cancelled
  // here. If that fails, it is only logged; the call is withdrawn either way.
  if (c.exactEditAdmitted && s.gateEnabled() && !c.projectFormalGate->cancelPreState(s.gateRequest)) {
    support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                            "project exact-edit pre-state cancellation failed after observation "
                            "start rejection name={} id={}",
                            s.givenName, s.callId);
  }
  support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                          "tool observation rejected dispatch start name={} id={}", s.givenName,
                          s.callId);
  return false;
}

std::expected<ToolOutcome, Error> invokeRow(CallState& s, const ToolRecord& row,
                                            std::string_view checkedName) {
  // Arguments are checked before the handler runs, and the first failure becomes the call's error.
  // checkedName selects the rules, so it is the name under which the row was found and not
  // necessarily the one the model gave.
  if (auto ok = checkRequiredArgs(checkedName, s.input); !ok) return std::unexpected(ok.error());
  if (auto ok = checkCoreToolArgs(checkedName, s.input); !ok) return std::unexpected(ok.error());
  return invokeToolHandler(builtinHandler(row), row.form, s.context, s.input);
}

const DynamicToolEntry* findDynamic(const ToolContext& c, std::string_view name) {
  if (c.dynamicTools == nullptr) return nullptr;
  return findDynamicTool(*c.dynamicTools, name);
}

std::expected<ToolOutcome, Error> dispatch(CallState& s) {
  ToolContext& c = s.context;
  // An admitted exact edit may run only through the built-in Edit. The policy is asked about
  // "Edit" because the given name may be another spelling of it, and a tool source is refused
  // since it would run its own code instead.
  if (c.exactEditAdmitted) {
    if (c.executionPolicy != nullptr && !c.executionPolicy->allowsToolCall("Edit", s.input)) {
      return std::unexpected(Error::ToolPolicyDenied);
    }
    if (c.toolSource != nullptr) return std::unexpected(Error::ProjectExactEditNativeUnavailable);
    const ToolRecord* edit = findBuiltinTool("Edit");
    if (edit == nullptr) return std::unexpected(Error::ProjectExactEditNativeUnavailable);
    return invokeRow(s, *edit, "Edit");
  }
  // runCall asks the same question before anything is observed. A refusal at this point comes
  // after the start, so it goes through onToolError and gets a finish record.
  if (c.executionPolicy != nullptr && !c.executionPolicy->allowsToolCall(s.givenName, s.input)) {
    return std::unexpected(Error::ToolPolicyDenied);
  }
  // A tool source takes over completely: the built-in and dynamic tables below are not consulted.
  if (c.toolSource != nullptr) return c.toolSource->invokeTool(c, s.givenName, s.input);
  // Exact names are tried in both tables before normalised ones. A dynamic tool called by its
  // exact name therefore wins over a built-in tool that the name would normalise to.
  if (const ToolRecord* row = findBuiltinTool(s.givenName)) return invokeRow(s, *row, s.givenName);
  if (const DynamicToolEntry* entry = findDynamic(c, s.givenName)) {
    return invokeDynamicTool(*entry, c, s.input);
  }
  const auto canonical = normalizeToolName(c, s.givenName);
  // An unchanged name has already been looked up in both tables, so a second round could not find
  // anything.
  if (!canonical || *canonical == s.givenName) return std::unexpected(Error::UnknownTool);
  logToolNameNormalised(s.givenName, *canonical);
  if (const ToolRecord* row = findBuiltinTool(*canonical)) return invokeRow(s, *row, *canonical);
  if (const DynamicToolEntry* entry = findDynamic(c, *canonical)) {
    return invokeDynamicTool(*entry, c, s.input);
  }
  return std::unexpected(Error::UnknownTool);
}

std::expected<ToolCallResult, Error> onToolError(CallState& s, Error error) {
  const std::string_view name = errorName(error);
  // Waiting for the user is reported through the error channel but is no failure: the finish says
  // Pending, and the caller gets the request kind and payload instead of an envelope.
  if (error == Error::UiPending) {
    if (!finishDispatchObservation(s, FinishKind::Pending, name, std::nullopt)) return withdrawn(s);
    // A view into pendingRequest, so the log line has to come before the kind is moved out below.
    const std::string_view kind =
        s.pendingRequest.present ? std::string_view(s.pendingRequest.kind) : std::string_view();
    support::logCallSiteReq(kModule, LogLevel::Info, s.requestId,
                            "tool.exec PENDING(par) name={} id={} kind={}", s.givenName, s.callId,
                            kind);
    PendingCall p;
    if (s.pendingRequest.present) {
      p.kind = std::move(s.pendingRequest.kind);
      p.payload = std::move(s.pendingRequest.payload);
    }
    p.durationMs = s.durationMs();
    return p;
  }
  // Passed to the caller as an error, not turned into an envelope. The finish is still attempted,
  // and its answer is ignored because the result cannot change.
  if (error == Error::OutOfMemory) {
    (void)finishDispatchObservation(s, FinishKind::Aborted, name, std::nullopt);
    return std::unexpected(Error::OutOfMemory);
  }
  // The receivers are told before the envelope is built: if one refuses, the model sees no error
  // text and the call is withdrawn.
  const bool accepted = finishDispatchObservation(s, FinishKind::ToolError, name, std::nullopt);
  if (!accepted) return withdrawn(s);
  std::string envelope;
  // The handler's own detail comes first, then the list of tools for an unknown name, then the
  // short form such as "Bash failed with Timeout". The error name decides the code and category in
  // each case.
  if (!s.errorDetail.empty()) {
    envelope = toolErrorFromDetail(name, s.errorDetail);
  } else if (error == Error::UnknownTool) {
    envelope = unknownToolEnvelope(s);
  } else {
    envelope = toolErrorText(s.givenName, name);
  }
  const std::uint64_t ms = s.durationMs();
  support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                          "tool.exec FAILED(par) name={} err={} duration_ms={} input={}",
                          s.givenName, name, ms, s.input.substr(0, kLoggedInputBytes));
  // Has to run before completedError, which takes the change list out of s.changes.
  recordCallFileOutcome(s.changes, s.canonicalName, true, s.input, s.targetState, false,
                        FileChangeStatus::Failed);
  return completedError(s, std::move(envelope), true);
}

std::expected<ToolCallResult, Error> onHostOutcome(CallState& s, ToolOutcome& outcome) {
  // A fatal host outcome produces no envelope. The call is withdrawn, and the receivers get an
  // Aborted finish without output.
  if (outcome.hostOutcome == HostOutcome::HostFatal) {
    (void)finishDispatchObservation(s, FinishKind::Aborted, "HostToolFatal", std::nullopt);
    support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                            "tool.exec HOST-FATAL name={} id={}", s.givenName, s.callId);
    return withdrawn(s);
  }
  const bool failed = outcome.hostOutcome == HostOutcome::HostFailed;
  const std::string_view errName = failed ? "HostToolFailed" : "HostToolRejected";
  // The receivers get the size and digest of the host's own text. The model may see something
  // else, since hostFailureText replaces a text that is empty, invalid or too long.
  if (!finishDispatchObservation(s, failed ? FinishKind::HostFailed : FinishKind::HostRejected,
                                 errName, outcome.outputText)) {
    return withdrawn(s);
  }
  std::string envelope = hostFailureText(errName, s.givenName, outcome.outputText);
  support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                          "tool.exec HOST-{}(par) name={} duration_ms={}", errName, s.givenName,
                          s.durationMs());
  recordCallFileOutcome(s.changes, s.canonicalName, true, s.input, s.targetState, false,
                        failed ? FileChangeStatus::Failed : FileChangeStatus::Rejected);
  // The completed error carries no captures, so nothing will need their spools any more.
  releaseCaptureSpools(outcome.captures);
  return completedError(s, std::move(envelope), true);
}

// The model-visible text of an artifact record: the artifact form with the record's previews.
std::string artifactRecordProjection(const PublishedArtifact& artifact) {
  // Fills just enough of a slot for captureProjection to describe the artifact. mediaKind keeps
  // the slot's default.
  CaptureSlot slot;
  slot.spool.digest = artifact.digest;
  slot.spool.size = artifact.size;
  slot.spool.summary = artifact.summary;
  slot.captureComplete = artifact.captureComplete;
  return captureProjection(slot);
}

std::expected<ToolCallResult, Error> onSuccess(CallState& s, ToolOutcome& outcome) {
  CompletedCall c;
  const bool structured = outcome.kind == OutcomeKind::StructuredError;
  // Settles what the model will see and which captures stay with the result. It has to finish
  // before the observation below, which hashes outputText.
  switch (outcome.kind) {
    case OutcomeKind::PlainText:
      c.captures = std::move(outcome.captures);
      break;
    case OutcomeKind::ArtifactRecord:
      if (outcome.artifact) {
        // The projection reads the artifact, so it is made before the artifact is moved into the
        // result.
        outcome.outputText = artifactRecordProjection(*outcome.artifact);
        c.artifact = std::move(outcome.artifact);
      }
      releaseCaptureSpools(outcome.captures);
      break;
    case OutcomeKind::SealedCapture:
      // Only the first slot is shown and kept. It is moved out before the release below, which
      // then applies to what is left in the outcome.
      if (outcome.captures.count > 0 && outcome.captures.slots[0].present) {
        outcome.outputText = captureProjection(outcome.captures.slots[0]);
        c.captures.slots[0] = std::move(outcome.captures.slots[0]);
        c.captures.count = 1;
      }
      releaseCaptureSpools(outcome.captures);
      break;
    case OutcomeKind::StructuredError:
      releaseCaptureSpools(outcome.captures);
      break;
  }
  // The receivers see the text before enrichment, so the recorded size and digest can differ from
  // those of the text finally returned.
  const bool accepted =
      structured
          ? finishDispatchObservation(s, FinishKind::ToolError, "StructuredToolError", outcome.outputText)
          : finishDispatchObservation(s, FinishKind::Success, {}, outcome.outputText);
  if (!accepted) {
    support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                            "tool observation rejected dispatch finish name={} id={}", s.givenName,
                            s.callId);
    releaseCaptureSpools(c.captures);
    return withdrawn(s);
  }
  // The tool has already written its error text, so it goes out unchanged and without enrichment.
  if (structured) return completedError(s, std::move(outcome.outputText), false);

  if (auto enriched = enrichToolResult(s.context, s.givenName, s.input, outcome.outputText)) {
    outcome.outputText = std::move(*enriched);
  }
  c.outputText = std::move(outcome.outputText);
  if (s.nativeFileTool) {
    // Reads the entries of s.changes and therefore must come before takeChangeList further down.
    auto refs = buildFileToolReference(s.context, s.canonicalName, s.input,
                                       fileChangeKindOf(s.changes.entries));
    if (!refs) {
      // The result is dropped on this path, so the spools it holds are released before returning
      // the error.
      releaseCaptureSpools(c.captures);
      return std::unexpected(refs.error());
    }
    c.fileReferences = std::move(*refs);
  }
  c.durationMs = s.durationMs();
  support::logCallSiteReq(kModule, LogLevel::Info, s.requestId,
                          "tool.exec done(par) name={} output_bytes={} duration_ms={}",
                          s.givenName, c.outputText.size(), c.durationMs);
  // By now the observation has added the after state and the changed flag, if it was started.
  c.targetObservation = s.target;
  c.fileChanges = takeChangeList(s.changes);
  c.changesOverflowed = s.changes.overflowed;
  c.changesLost = s.changes.lost;
  c.isError = false;
  c.targetMarker = s.target.marker;
  return c;
}

// The order of the phases matters. Names and change set come first because later steps use them;
// then policy and argument checks, which can end the call before the target is looked at; then
// target, gate and start record. Only after those does the tool run.
std::expected<ToolCallResult, Error> runCall(CallState& s) {
  enterCall(s);
  classifyCall(s);
  support::logCallSiteReq(kModule, LogLevel::Info, s.requestId, "tool.exec start(par) name={} id={}",
                          s.givenName, s.callId);

  ToolContext& c = s.context;
  // A denied call is answered before any observation, so targetState still has its initial value
  // and no receiver hears of the call.
  if (c.executionPolicy != nullptr && !c.executionPolicy->allowsToolCall(s.givenName, s.input)) {
    std::string envelope = executionPolicyDeniedEnvelope(s.givenName);
    support::logCallSiteReq(kModule, LogLevel::Warn, s.requestId,
                            "tool.exec POLICY-DENIED name={} duration_ms={}", s.givenName,
                            s.durationMs());
    recordCallFileOutcome(s.changes, s.canonicalName, true, s.input, s.targetState, false,
                          FileChangeStatus::Rejected);
    return completedError(s, std::move(envelope), true);
  }
  // Write is checked before the gate, so malformed arguments give an argument error and not a
  // project rule refusal. With a tool source the arguments are left to the source.
  if (c.toolSource == nullptr && s.canonicalName == "Write") {
    auto checked = checkArgsBeforeDispatch(s.givenName, s.canonicalName, s.input, s.requestId,
                                           s.durationMs());
    if (!checked) return completedError(s, toolErrorText(s.givenName, checked.error()), false);
  }
  observeTarget(s);
  if (auto gated = applyGate(s)) return std::move(*gated);
  if (!startObservation(s)) return withdrawn(s);

  auto outcome = dispatch(s);
  if (!outcome) return onToolError(s, outcome.error());
  // The host outcome has a meaning only with a tool source; results of built-in and dynamic tools
  // go straight to onSuccess.
  if (c.toolSource != nullptr && outcome->hostOutcome != HostOutcome::Ok) {
    return onHostOutcome(s, *outcome);
  }
  return onSuccess(s, *outcome);
}

// Levenshtein distance of two names of at most 63 bytes, in two rows of 65 entries.
std::size_t editDistance(std::string_view a, std::string_view b) noexcept {
  // prev holds the distances for one character less of a, cur those for the current one. Both
  // names must be shorter than kSuggestMaxName, which suggestToolName checks before calling.
  std::array<std::size_t, kSuggestMaxName + 1> prev{};
  std::array<std::size_t, kSuggestMaxName + 1> cur{};
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Of the three ways to reach this cell, dropping or adding a character costs 1, and
      // replacing one costs 1 unless the characters are equal. "reed" and "read" differ in the
      // third letter only, so the result is 1.
      const std::size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    prev = cur;
  }
  return prev[b.size()];
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Changes ASCII letters only. Bytes of multi-byte characters lie outside the range and stay as
    // they are, whatever the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

}  // namespace

// Storing a null attach turns enrichment off, since enrichToolResult tests that pointer first.
void installToolResultEnricher(ToolResultEnricher enricher) noexcept {
  gEnrichFallback.store(enricher.fallback, std::memory_order_release);
  gEnrichAttach.store(enricher.attach, std::memory_order_release);
}

std::optional<std::string> suggestToolName(const ToolContext& context, std::string_view givenName) {
  // Refusing an empty name also guarantees that longer below is at least 1, so the division is
  // defined.
  if (givenName.empty() || givenName.size() >= kSuggestMaxName) return std::nullopt;
  const std::string given = asciiLower(givenName);
  // A name must score above 0.7 to be suggested. "Reed" against "Read" has distance 1 over length
  // 4, which is 0.75 and passes; "Rd" against "Read" has distance 2 and scores 0.5.
  float best = 0.7F;
  std::optional<std::string> suggestion;
  VisibleToolNames names(context);
  while (std::optional<std::string> name = nextVisibleToolName(names)) {
    float score = 0.0F;
    // Longer names would not fit the rows of editDistance. They keep score 0 and so cannot be
    // suggested.
    if (name->size() < kSuggestMaxName) {
      const std::size_t distance = editDistance(given, asciiLower(*name));
      const std::size_t longer = std::max(given.size(), name->size());
      score = 1.0F - static_cast<float>(distance) / static_cast<float>(longer);
    }
    // On equal scores the name that was listed first stays.
    if (score > best) {
      best = score;
      suggestion = std::move(name);
    }
  }
  return suggestion;
}

std::string captureProjection(const CaptureSlot& capture) {
  const SealedSpool& spool = capture.spool;
  const CaptureSummary& summary = spool.summary;
  const std::string_view head = summary.head;
  std::string_view tail = summary.tail;
  // The tail holds the last bytes of the stream; drop what the head already shows.
  const std::uint64_t shown = static_cast<std::uint64_t>(head.size()) + tail.size();
  // With a size of 100, a head of 80 and a tail of 40, 120 bytes would be shown, so the first 20
  // of the tail repeat the head and are removed. The minimum keeps the removal within the tail.
  if (shown > spool.size) {
    const std::uint64_t overlap = std::min<std::uint64_t>(shown - spool.size, tail.size());
    tail.remove_prefix(static_cast<std::size_t>(overlap));
  }
  const std::uint64_t previewed = static_cast<std::uint64_t>(head.size()) + tail.size();
  // For a size of 1000 with the same head and tail nothing overlaps, and 1000 - 120 = 880 bytes
  // are reported as omitted. The comparison prevents an unsigned wrap.
  const std::uint64_t omitted = spool.size > previewed ? spool.size - previewed : 0;
  // One flag covers both previews: if either part is not plain text, neither is written as text.
  const bool textMode = isPlainText(head) && isPlainText(tail);
  std::string out;
  out.reserve(512 + 2 * (head.size() + tail.size()));
  // The three writers each produce a part of one object, so their order is fixed and the last one
  // closes it.
  writeProjectionHead(out, std::string(kArtifactIdPrefix) + spool.digest,
                      captureMediaType(capture.mediaKind), spool.size, spool.digest,
                      capture.captureComplete);
  writePreviewFields(out, head, tail, omitted, textMode);
  writeReadObjectAndClose(out);
  return out;
}

std::expected<ToolCallResult, Error> executeTool(const ToolContext& context,
                                                 std::string_view givenName,
                                                 const ToolInput& input, std::string_view callId,
                                                 std::string_view requestId) {
  try {
    // The state lives inside the try block, so when memory runs out its destructor sends the
    // Aborted finish before the handler below returns the error. Other exception types are not
    // caught here.
    CallState state(context, givenName, input, callId, requestId);
    return runCall(state);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<ToolCallResult, Error> executeTool(const ToolContext& context,
                                                 std::string_view givenName,
                                                 std::string_view input, std::string_view callId,
                                                 std::string_view requestId) {
  // The call keeps a pointer to this decoded input, so it has to stay alive until executeTool
  // returns.
  const ToolInput decoded(input);
  return executeTool(context, givenName, decoded, callId, requestId);
}

}  // namespace engine::tools
