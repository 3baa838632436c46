// Host round trips. Divisions: notices; documents and identities; candidates, grants and the
// provenance of a round trip; the host call; the two round trips; the gate, the hostPrompt and
// their installation.
#include "engine/core/host_round_trips.h"

#include <cstdlib>
#include <new>

#include "engine/core/host_answers.h"
#include "engine/core/internal/little_endian.h"
#include "engine/core/run_events.h"
#include "engine/core/session.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "platform/crypto/sha256.h"

namespace engine::core {
namespace {

using support::LogLevel;

constexpr std::string_view kModule = "duvadavaz";
// Kept as an array because the identity hash takes sizeof of it, which includes the terminating
// zero byte. Turning it into a string_view and hashing its size would change the request ids.
constexpr char kRequestIdentityTag[] = "duvadavaz-r6-permission-request";

// A failure carries the same outcome as an answer, so callers must look at error before outcome.
// kNoHost is the reverse case: its error is 0 and only the outcome tells it from an answer.
tools::UiResult failed(Error error) noexcept { return tools::UiResult{errorNumber(error), tools::kUiAnswered}; }
constexpr tools::UiResult kAnswered{0, tools::kUiAnswered};
constexpr tools::UiResult kNoHost{0, tools::kUiNoHost};

void setStatus(Session& session, std::uint32_t status) noexcept {
  (void)setCallbackStatus(session.runEvents.callbackStatus, status);
}

// Status 2 for out of memory, `otherwise` for anything else.
void setStatusFor(Session& session, Error error, std::uint32_t otherwise) noexcept {
  setStatus(session, error == Error::OutOfMemory ? kCallbackOutOfMemory : otherwise);
}

// Numbers go into the hash as eight bytes whatever their value, so where one field ends never
// depends on its size.
void hashU64(platform::crypto::Sha256& hash, std::uint64_t value) noexcept {
  std::uint8_t bytes[8];
  internal::putU64(bytes, value);
  hash.update(std::span<const std::uint8_t>(bytes, 8));
}

// Each byte sequence that is not UTF-8 becomes U+FFFD, so the document stays valid JSON text.
std::string replaceInvalidUtf8(std::string_view text) {
  if (support::isValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the expected length: 0xE2 >> 4 is 0xE, hence 3. Stray continuation bytes
    // and leads from 0xF8 up give 0 and are replaced. The slice is still validated below, because
    // a plausible lead says nothing about the bytes after it.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length != 0 && i + length <= text.size() && support::isValidUtf8(text.substr(i, length))) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // Steps over the lead byte, then over continuation bytes only. For the bytes 61 E2 82 7A the
    // slice E2 82 7A fails, E2 and 82 become one U+FFFD, and 7A is read afresh as an ordinary
    // character.
    ++i;
    // A broken sequence is replaced once, not once per continuation byte.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

void appendUtf8String(std::string& out, std::string_view text) { support::appendJsonString(out, replaceInvalidUtf8(text)); }

bool sameCall(const PermissionCall& a, const PermissionCall& b) noexcept {
  return a.binding == b.binding && a.argumentsDigest == b.argumentsDigest;
}

// The tool_use id of the one running call of the innermost frame with this name and arguments.
std::expected<std::string, Error> inFlightCallId(tools::InFlightToolCalls& calls, std::string_view toolName,
                                                 std::string_view arguments) {
  // The lock is held until the id has been copied out, since found points into a frame that
  // another thread could otherwise change or remove.
  std::lock_guard guard(calls.lock);
  if (calls.frames.empty()) return std::unexpected(Error::InvalidIdentity);
  const tools::InFlightToolCall* found = nullptr;
  for (const tools::InFlightToolCall& call : calls.frames.back()) {
    if (call.state != tools::kInFlightRunning || call.toolName != toolName || call.arguments != arguments) continue;
    // Two running calls with the same name and arguments cannot be told apart, so the lookup
    // refuses instead of binding the host's answer to whichever comes first.
    if (found != nullptr) return std::unexpected(Error::InvalidIdentity);
    found = &call;
  }
  if (found == nullptr || found->toolCallId.empty() || found->toolCallId.size() > kToolCallIdMaxBytes) {
    return std::unexpected(Error::InvalidIdentity);
  }
  return found->toolCallId;
}

}  // namespace

// ---- Notices ----

void emitHostEvent(Session& session, const run::RunStatusNotice& notice) {
  // eventLock is held through the sink call, so notices reach the host one at a time. core.lock is
  // taken inside it just long enough to copy the run id and sink, and is free again when host code
  // runs. Code that needs both locks has to take them in this order.
  SessionCore& core = *session.core;
  std::lock_guard events(session.events.eventLock);
  RunNoticeSinkFn sink = nullptr;
  void* context = nullptr;
  std::uint64_t runId = 0;
  bool failedBefore = false;
  {
    std::lock_guard guard(core.lock);
    failedBefore = core.hostCallbackFailed.load(std::memory_order_acquire);
    runId = core.activeRunId;
    sink = session.events.sink;
    context = session.events.context;
  }
  // Notices are dropped without an error when a host callback has already failed, no Run is active
  // or no sink is set. A sink that returns false marks the core as failed.
  if (failedBefore || runId == 0 || sink == nullptr) return;
  if (!sink(context, core.identity, runId, notice)) markCoreCallbackFailed(core);
}

namespace {

// The tag is ignored: emitHostEvent takes the run id from the core at the moment of sending.
void reportToHost(void* context, const run::RunTag& /*tag*/, const run::RunStatusNotice& notice) {
  emitHostEvent(*static_cast<Session*>(context), notice);
}

}  // namespace

// The queue keeps a bare pointer to the session, so the session must outlive it.
run::UserMessageQueue hostEventQueue(Session& session) noexcept {
  return run::UserMessageQueue{.context = &session, .reportStatus = &reportToHost, .pollUserMessage = nullptr};
}

// ---- Documents and identities ----

std::string hexDigest(const Digest32& digest) { return platform::crypto::toHex(digest); }

// Texts pass through replaceInvalidUtf8, so a bad byte in a question or option costs one character
// and not the whole request. With no questions the result is {"ask_question":[]}. Running out of
// memory is returned as an error and does not leave as an exception.
std::expected<std::string, Error> writeAskQuestionDocument(const tools::UiRequest& request) {
  try {
    std::string out = "{\"ask_question\":[";
    for (std::size_t q = 0; q < request.questions.size(); ++q) {
      const tools::UiQuestion& question = request.questions[q];
      if (q != 0) out.push_back(',');
      out.append("{\"question\":");
      appendUtf8String(out, question.question);
      out.append(",\"header\":");
      appendUtf8String(out, question.header);
      // Only the lowest bit counts, so a multi of 2 is written as false and 3 as true.
      out.append((question.multi & 1) != 0 ? ",\"multi\":true" : ",\"multi\":false");
      out.append(",\"options\":[");
      for (std::size_t o = 0; o < question.options.size(); ++o) {
        const tools::UiOption& option = question.options[o];
        if (o != 0) out.push_back(',');
        out.append("{\"label\":");
        appendUtf8String(out, option.label);
        out.append(",\"description\":");
        appendUtf8String(out, option.description);
        out.append(",\"preview\":");
        appendUtf8String(out, option.preview);
        out.push_back('}');
      }
      out.append("]}");
    }
    out.append("]}");
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Binds an answer to one particular request. Fields of varying length are hashed after their
// length, so moving a byte from one field to the next changes the id; the digests need no length,
// being of fixed size. The sequence number gives a repeated, otherwise identical call a new id, so
// an answer to the earlier request does not match it.
std::expected<Digest32, Error> permissionRequestIdentity(std::string_view sessionId, std::uint64_t runId,
                                                         std::string_view toolCallId, const ToolBinding& binding,
                                                         const Digest32& argumentsDigest,
                                                         std::uint64_t policyGeneration,
                                                         std::uint64_t requestSequence) {
  if (auto valid = validateToolBinding(binding); !valid) return std::unexpected(valid.error());
  // The session id must have exactly 24 bytes because that length is hashed as a constant below.
  // Zero is refused for the run and the sequence; requestContext increments its counter before
  // use, so the first request has sequence 1.
  if (runId == 0 || toolCallId.empty() || requestSequence == 0 || sessionId.size() != 24) {
    return std::unexpected(Error::InvalidIdentity);
  }
  platform::crypto::Sha256 hash;
  hash.update(std::string_view(kRequestIdentityTag, sizeof(kRequestIdentityTag)));
  hashU64(hash, 24);
  hash.update(sessionId);
  hashU64(hash, runId);
  hashU64(hash, toolCallId.size());
  hash.update(toolCallId);
  const std::uint8_t ns = binding.bindingNamespace;
  hash.update(std::span<const std::uint8_t>(&ns, 1));
  hashU64(hash, binding.name.size());
  hash.update(binding.name);
  hash.update(std::span<const std::uint8_t>(binding.digest));
  hash.update(std::span<const std::uint8_t>(argumentsDigest));
  hashU64(hash, policyGeneration);
  hashU64(hash, requestSequence);
  return hash.digest();
}

// Checks that the context agrees with itself before writing anything, so the host is not shown a
// candidate that belongs to another call. The responses listed depend on the candidate: none means
// the two "once" answers, and allow_session needs both a candidate and allowSessionOffered.
std::expected<std::string, Error> writePermissionRequest(const PermissionRequestContext& context,
                                                         std::string_view arguments, bool allowSessionOffered) {
  if (auto valid = validateToolBinding(context.binding); !valid) return std::unexpected(valid.error());
  if (context.runId == 0 || context.toolCallId.empty() || !support::isValidUtf8(context.toolCallId) ||
      context.policyGeneration == 0 || arguments.empty()) {
    return std::unexpected(Error::InvalidIdentity);
  }
  // Arguments are refused here, not repaired as question texts are: a replaced byte would show the
  // host something other than the arguments of the call it is deciding on.
  if (!support::isValidUtf8(arguments)) return std::unexpected(Error::InvalidArguments);
  if (arguments.size() > kPermissionArgumentsMaxBytes) return std::unexpected(Error::ResourceLimit);
  if (context.candidate) {
    const PermissionCandidate& c = *context.candidate;
    if (!(c.binding == context.binding)) return std::unexpected(Error::InvalidIdentity);
    // Scope 0 covers these exact arguments, so its target digest must be the arguments digest and
    // it has no path. Scope 1 covers a file, so the digest must be recomputable from the path,
    // which may be at most 1048576 bytes long.
    if (c.scope == 0) {
      if (!c.targetPath.empty() || c.targetDigest != context.argumentsDigest) {
        return std::unexpected(Error::InvalidIdentity);
      }
    } else if (c.scope == 1) {
      if (!grantFitsBinding(c.binding, 1) || c.targetPath.empty() || c.targetPath.size() > 1048576 ||
          !support::isValidUtf8(c.targetPath) || c.targetDigest != fileTargetIdentity(c.targetPath)) {
        return std::unexpected(Error::InvalidIdentity);
      }
    } else {
      return std::unexpected(Error::InvalidIdentity);
    }
    // The rule id is derived again from binding, scope and target. The host echoes this id in a
    // session answer, so it must stand for precisely the target shown beside it.
    if (c.ruleId != permissionRuleIdentity(c.binding, c.scope, c.targetDigest)) {
      return std::unexpected(Error::InvalidIdentity);
    }
  }
  try {
    std::string out = "{\"type\":\"permission\",\"request_id\":\"";
    out.append(hexDigest(context.requestId));
    out.append("\",\"session_id\":");
    support::appendJsonString(out, context.sessionId);
    out.append(",\"run_id\":").append(std::to_string(context.runId));
    out.append(",\"tool_call_id\":");
    support::appendJsonString(out, context.toolCallId);
    out.append(",\"tool\":{\"namespace\":\"").append(bindingNamespaceName(context.binding.bindingNamespace));
    out.append("\",\"name\":");
    support::appendJsonString(out, context.binding.name);
    out.append(",\"binding\":\"").append(hexDigest(context.binding.digest));
    out.append("\"},\"canonical_arguments_digest\":\"").append(hexDigest(context.argumentsDigest));
    out.append("\",\"policy_generation\":").append(std::to_string(context.policyGeneration));
    out.append(",\"arguments_json\":");
    // The arguments are embedded as a JSON string and not as an object: {"a":1} is written as
    // "{\"a\":1}". The host therefore has to parse them a second time, but receives their text
    // unchanged.
    support::appendJsonString(out, arguments);
    if (!context.candidate) {
      out.append(",\"responses\":[\"deny_once\",\"allow_once\"],\"candidate\":null}");
      return out;
    }
    out.append(",\"responses\":[\"deny_once\",\"deny_session\",\"allow_once\"");
    if (allowSessionOffered) out.append(",\"allow_session\"");
    const PermissionCandidate& c = *context.candidate;
    out.append("],\"candidate\":{\"rule_id\":\"").append(hexDigest(c.ruleId));
    out.append(c.scope == 1 ? "\",\"scope\":\"file_target\",\"target\":" : "\",\"scope\":\"exact_arguments\",\"target\":");
    if (c.scope == 1) {
      support::appendJsonString(out, c.targetPath);
    } else {
      out.append("null");
    }
    out.append("}}");
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- Candidates and grants ----

std::expected<bool, Error> addGrantWithBudget(Session& session, std::uint8_t response,
                                              const PermissionCandidate& candidate) {
  if (auto valid = validateToolBinding(candidate.binding); !valid) return std::unexpected(valid.error());
  // The grant's size in the checkpoint's permission record, held against the Run's budget while
  // it is added and committed only when it is new.
  const std::uint64_t grantBytes = 112 + static_cast<std::uint64_t>(candidate.binding.name.size());
  PayloadReservation reservation;
  if (PayloadAccount* account = session.permission.runPayloadAccount) {
    auto held = reservePayload(*account, kPayloadToolCall, grantBytes);
    // Whatever made the reservation fail is reported as BudgetExhausted, the one error for which
    // applyPermissionAnswer sets no callback status.
    if (!held) return std::unexpected(Error::BudgetExhausted);
    reservation = *held;
  }
  const GrantView view{.toolName = candidate.binding.name,
                       .targetKind = candidate.binding.bindingNamespace,
                       .targetBindingId = candidate.binding.digest,
                       .ruleId = candidate.ruleId,
                       .fileTarget = candidate.scope,
                       .targetDigest = candidate.targetDigest};
  auto added = addPermissionRule(session.grants, response, view, session.policyGeneration);
  // A failed add and a grant that already exists both give the held bytes back, so answering twice
  // for the same rule does not charge the Run twice. The result false means that nothing new was
  // added.
  if (!added || added->alreadyPresent) {
    releasePayload(reservation);
    if (!added) return std::unexpected(added.error());
    return false;
  }
  if (auto committed = commitPayload(reservation, kCommitDurable, grantBytes, grantBytes); !committed) {
    return std::unexpected(committed.error());
  }
  return true;
}

namespace {

// The provenance of a round trip: the record rewritten from the request's context.
void recordRoundTrip(Session& session, const PermissionRequestContext& context, std::uint8_t outcome,
                     std::optional<std::uint8_t> response) {
  PermissionProvenance& p = session.permission.provenance;
  // Clearing the record first keeps fields of the previous round trip from surviving, such as a
  // response when this one ended without any.
  p = PermissionProvenance{};
  p.valid = true;
  p.toolName = context.toolName;
  p.runId = context.runId;
  p.sessionId = context.sessionId;
  p.binding = context.binding;
  p.policyGeneration = context.policyGeneration;
  p.argumentsDigest = context.argumentsDigest;
  p.requestId = context.requestId;
  p.requestIdPresent = true;
  p.source = PermissionSource::Callback;
  p.callbackOutcome = outcome;
  p.response = response;
  p.toolCallId = context.toolCallId;
}

// ---- The host call ----

struct HostReply {
  std::uint32_t status = 0;
  HostReplyV1 reply{};
};

// The caller must have checked that hostRequest is set. The header and document point into run and
// document without copying, so they are valid for the length of the call. The session id is passed
// with its length and should not be read as a terminated string.
HostReply callHost(Session& session, const RoundTripRun& run, const std::string& document) {
  HostRequestV1 header{};
  header.struct_size = 56;
  header.session = &session;
  header.run_id = run.runId;
  header.session_id = reinterpret_cast<const std::uint8_t*>(run.sessionId.data());
  header.session_id_length = run.sessionId.size();
  HostReply out;
  const auto* bytes = document.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(document.data());
  out.status = session.callbacks.hostRequest(session.callbacks.user_data, &header, bytes, document.size(), &out.reply);
  return out;
}

// The view refers to the host's own buffer, so it must not be used after finishHostCall has
// released it.
std::string_view replyText(const HostReplyV1& reply) noexcept {
  if (reply.length == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(reply.bytes), reply.length);
}

// Bytes and length must be both set or both zero. Both round trips test this before they read the
// text, which keeps replyText from building a view with a length over a null pointer.
bool replyInconsistent(const HostReplyV1& reply) noexcept { return (reply.bytes == nullptr) != (reply.length == 0); }

// What follows every host call: the host's buffer given back, the request closed for the host's
// events.
void finishHostCall(Session& session, HostReply& reply) {
  // Either field being set is enough to call the release, so a reply refused as inconsistent is
  // handed back to the host as well.
  if (reply.reply.bytes != nullptr || reply.reply.length != 0) {
    session.callbacks.releaseHostResponse(session.callbacks.user_data, &reply.reply);
  }
  emitHostEvent(session, run::RunStatusNotice{});
}

void announceRequest(Session& session, std::string_view toolCallId, const std::string& document) {
  emitHostEvent(session, run::RunStatusNotice::make(run::NoticeKind::PendingCall,
                                                    run::PendingCallPayload{toolCallId, document}));
}

// ---- The two round trips ----

tools::UiResult askQuestion(Session& session, const RoundTripRun& run, const tools::UiRequest& request,
                            tools::UiResponse& response) {
  auto document = writeAskQuestionDocument(request);
  if (!document) {
    setStatusFor(session, document.error(), kCallbackInternalFailure);
    return failed(document.error());
  }
  // The notice goes out before the blocking call, so the event side knows of the question before
  // an answer can exist. A question has no tool call id to report, hence the empty one.
  announceRequest(session, {}, *document);
  HostReply reply = callHost(session, run, *document);
  tools::UiResult result = kAnswered;
  if (replyInconsistent(reply.reply)) {
    setStatus(session, kCallbackContractFailure);
    result = failed(Error::HostUiFailed);
  } else if (reply.status == kHostRequestAnswered) {
    if (reply.reply.length > kHostAnswerMaxBytes) {
      setStatus(session, kCallbackContractFailure);
      result = failed(Error::HostUiFailed);
    } else if (auto decoded = decodeQuestionAnswers(request, replyText(reply.reply), response); !decoded) {
      setStatusFor(session, decoded.error(), kCallbackContractFailure);
      result = failed(decoded.error());
    }
  } else if (reply.status == kHostRequestNoUi) {
    // A host without a UI and a user who cancels are both legitimate replies, so neither sets a
    // callback status. Only the cancellation counts as an error; an unknown status is a contract
    // failure.
    result = kNoHost;
  } else if (reply.status == kHostRequestCancelled) {
    result = failed(Error::UiCancelled);
  } else {
    setStatus(session, kCallbackContractFailure);
    result = failed(Error::HostUiFailed);
  }
  // Comes after decoding, because the decoder reads straight from the host's buffer.
  finishHostCall(session, reply);
  return result;
}

// The call a permission request asks about, as the decision resolved it, and whether the answer
// may be "allow_session".
struct AskedCall {
  PermissionCall call;
  bool allowSessionOffered = false;
};

// The call of the pending ask when the request names it: the same name and arguments take it as
// the decision left it; other arguments of the same canonical form still match it. A request
// with no pending ask resolves its call here and offers no "allow_session"; one for another call
// than the pending ask is a contract failure, and the pending ask is gone.
std::expected<AskedCall, tools::UiResult> askedCall(Session& session, const tools::UiRequest& request) {
  const PendingAsk& pending = session.permission.pendingAsk;
  // "allow_session" only for an ask that the mode fallback (or a grant-less rule path)
  // produced: never for core safety or an explicit ask rule, which the user meant to be asked
  // every time.
  const bool offerable = pending.present && pending.source != PermissionSource::CoreSafety &&
                         pending.source != PermissionSource::ExplicitAsk;
  // Comparing the raw texts first avoids resolving the call again and keeps the result of the
  // decision. If only the spelling of the arguments differs, the call is resolved below and
  // compared by binding and digest.
  if (pending.present && pending.toolName == request.toolName && pending.arguments == request.arguments) {
    return AskedCall{pending.call, offerable};
  }
  auto call = describePermissionCall(session, request.toolName, request.arguments);
  if (!call) {
    setStatusFor(session, call.error(), kCallbackContractFailure);
    return std::unexpected(failed(call.error()));
  }
  const bool matchesPending = pending.present && sameCall(pending.call, *call);
  if (pending.present && !matchesPending) {
    clearPendingAsk(session.permission);
    setStatus(session, kCallbackContractFailure);
    return std::unexpected(failed(Error::HostUiFailed));
  }
  // Without a matching pending ask nothing is known about why the user is being asked, so
  // allow_session is not offered.
  return AskedCall{std::move(*call), matchesPending && offerable};
}

// The request's context: the call bound to its tool_use id, the Run and a new sequence number.
std::expected<PermissionRequestContext, tools::UiResult> requestContext(Session& session, const RoundTripRun& run,
                                                                        const tools::UiRequest& request,
                                                                        PermissionCall call) {
  SessionPermissionState& state = session.permission;
  // Finds the id by name and argument text, so the call must already stand in the innermost
  // in-flight frame. facadeHostPrompt pushes such a frame before it enters the gate.
  auto toolCallId = inFlightCallId(state.inFlight, request.toolName, request.arguments);
  if (!toolCallId) {
    setStatus(session, kCallbackContractFailure);
    return std::unexpected(failed(toolCallId.error()));
  }
  // One more increment would wrap to 0, which permissionRequestIdentity refuses, and later numbers
  // would repeat. A number stays used even if a later step fails, so gaps can occur but repeats
  // cannot.
  if (state.requestSequence == UINT64_MAX) {
    setStatus(session, kCallbackResourceLimit);
    return std::unexpected(failed(Error::ResourceLimit));
  }
  const std::uint64_t sequence = ++state.requestSequence;
  // Must run before the binding is moved out of call below, since the candidate is derived from
  // the complete call.
  auto candidate = permissionCandidate(call);
  if (!candidate) return std::unexpected(failed(candidate.error()));

  PermissionRequestContext context;
  context.runId = run.runId;
  context.toolCallId = std::move(*toolCallId);
  context.toolName.assign(request.toolName);
  context.binding = std::move(call.binding);
  context.policyGeneration = session.policyGeneration;
  context.candidate = std::move(*candidate);
  context.sessionId.assign(run.sessionId);
  context.argumentsDigest = call.argumentsDigest;
  auto requestId = permissionRequestIdentity(context.sessionId, context.runId, context.toolCallId, context.binding,
                                             context.argumentsDigest, context.policyGeneration, sequence);
  if (!requestId) {
    setStatus(session, kCallbackContractFailure);
    return std::unexpected(failed(requestId.error()));
  }
  context.requestId = *requestId;
  return context;
}

// A decoded answer: a session answer adds its grant, then the response says allowed or denied.
tools::UiResult applyPermissionAnswer(Session& session, const PermissionRequestContext& context, std::uint8_t code,
                                      tools::UiResponse& response) {
  // Recorded before the grant is added, so the provenance shows what the host answered even when
  // the grant then fails.
  recordRoundTrip(session, context, kRoundTripAnswered, code);
  if (code == kDecisionDenySession || code == kDecisionAllowSession) {
    // The candidate is read without a check because the decoder refuses a session answer when the
    // context has none. If the grant cannot be added the request fails, so an allow_session is not
    // quietly reduced to a single permission.
    auto added = addGrantWithBudget(session, code, *context.candidate);
    if (!added) {
      if (added.error() != Error::BudgetExhausted) {
        setStatus(session, added.error() == Error::OutOfMemory     ? kCallbackOutOfMemory
                           : added.error() == Error::ResourceLimit ? kCallbackResourceLimit
                                                                   : kCallbackContractFailure);
      }
      return failed(added.error());
    }
  }
  const bool allowed = code == kDecisionAllowOnce || code == kDecisionAllowSession;
  response.tag = tools::kUiPermission;
  response.permission = allowed ? tools::kUiAllowed : tools::kUiDenied;
  return kAnswered;
}

// The host's reply to a permission request, by its status.
tools::UiResult readPermissionReply(Session& session, const PermissionRequestContext& context, const HostReply& reply,
                                    bool allowSessionOffered, tools::UiResponse& response) {
  const bool empty = reply.reply.length == 0;
  const bool knownStatus = reply.status == kHostRequestAnswered || reply.status == kHostRequestNoUi ||
                           reply.status == kHostRequestCancelled;
  // Stricter than the question path: a reply that reports no UI or a cancellation must also be
  // empty, so "cancelled" with 5 bytes of text is a contract failure. A length equal to the limit
  // still passes.
  if (replyInconsistent(reply.reply) || reply.reply.length > kHostAnswerMaxBytes || !knownStatus ||
      (reply.status != kHostRequestAnswered && !empty)) {
    setStatus(session, kCallbackContractFailure);
    recordRoundTrip(session, context, kRoundTripContractFailure, std::nullopt);
    return failed(Error::HostUiFailed);
  }
  if (reply.status == kHostRequestNoUi) {
    recordRoundTrip(session, context, kRoundTripUnavailable, std::nullopt);
    return kNoHost;
  }
  if (reply.status == kHostRequestCancelled) {
    recordRoundTrip(session, context, kRoundTripUserCancelled, std::nullopt);
    return failed(Error::UiCancelled);
  }
  auto code = decodePermissionAnswer(replyText(reply.reply), context, allowSessionOffered);
  if (!code) {
    setStatusFor(session, code.error(), kCallbackContractFailure);
    recordRoundTrip(session, context, kRoundTripContractFailure, std::nullopt);
    return failed(code.error());
  }
  return applyPermissionAnswer(session, context, *code, response);
}

// The permission round trip, top to bottom: the asked call, its request context, then dont_ask's
// denial or the host's answer.
tools::UiResult askPermission(Session& session, const RoundTripRun& run, const tools::UiRequest& request,
                              tools::UiResponse& response) {
  auto asked = askedCall(session, request);
  if (!asked) return asked.error();
  auto context = requestContext(session, run, request, std::move(asked->call));
  if (!context) return context.error();
  clearPendingAsk(session.permission);  // this request answers it

  // Mode 4 denies before the callbacks are looked at, so the denial holds even for a session
  // without a host. No notice is sent, and the provenance reads as an answered deny_once.
  if (session.core->permissionMode.load(std::memory_order_acquire) == 4) {
    recordRoundTrip(session, *context, kRoundTripAnswered, kDecisionDenyOnce);
    response.tag = tools::kUiPermission;
    response.permission = tools::kUiDenied;
    return kAnswered;
  }
  if (session.callbacks.hostRequest == nullptr) {
    recordRoundTrip(session, *context, kRoundTripUnavailable, std::nullopt);
    return kNoHost;
  }
  // Checked before anything is announced or asked, since a reply buffer could not be given back
  // without this callback.
  if (session.callbacks.releaseHostResponse == nullptr) return failed(Error::HostUiFailed);

  auto document = writePermissionRequest(*context, request.arguments, asked->allowSessionOffered);
  if (!document) {
    setStatusFor(session, document.error(), kCallbackInternalFailure);
    return failed(document.error());
  }
  announceRequest(session, context->toolCallId, *document);
  HostReply reply = callHost(session, run, *document);
  // The reply is read, and a grant perhaps added, before finishHostCall releases the buffer and
  // sends the closing notice.
  const tools::UiResult result = readPermissionReply(session, *context, reply, asked->allowSessionOffered, response);
  finishHostCall(session, reply);
  return result;
}

}  // namespace

tools::UiResult hostToolRoundTrip(Session& session, const RoundTripRun& run, const tools::UiRequest& request,
                                  tools::UiResponse& response) {
  try {
    // Permission requests branch off before the callback checks, because askPermission can deny by
    // mode without a host and records the provenance of an unavailable one itself.
    if (request.kind == tools::UiRequestKind::Permission) return askPermission(session, run, request, response);
    if (session.callbacks.hostRequest == nullptr) return kNoHost;
    if (session.callbacks.releaseHostResponse == nullptr) return failed(Error::HostUiFailed);
    if (request.kind == tools::UiRequestKind::AskQuestion) return askQuestion(session, run, request, response);
    setStatus(session, kCallbackInternalFailure);
    return failed(Error::UnsupportedUiRequest);
  } catch (const std::bad_alloc&) {
    setStatus(session, kCallbackOutOfMemory);
    return failed(Error::OutOfMemory);
  }
}

// ---- The gate, the hostPrompt, their installation ----

tools::UiResult uiRequestGate(Session& session, std::string_view sessionId, const tools::UiRequest& request,
                              tools::UiResponse& response) {
  // Both ways to the host pass through here: the tool context's uiRequest and the prompt from
  // facadeHostPrompt. The state is read under core.lock, which is released before the round trip
  // because emitHostEvent takes it again and the host may take long to answer.
  SessionCore& core = *session.core;
  std::uint64_t runId = 0;
  bool running = false;
  bool routed = false;
  {
    std::lock_guard guard(core.lock);
    if (core.state > static_cast<std::uint8_t>(CoreState::Closed)) {
      support::logCallSite(kModule, LogLevel::Error, "Session core state {} outside the table", core.state);
      std::abort();
    }
    running = core.state == static_cast<std::uint8_t>(CoreState::Run) ||
              core.state == static_cast<std::uint8_t>(CoreState::AbortRequested);
    // An abort request still counts as running, so a question asked meanwhile gets through. The
    // session id must also be the core's own; a mismatch during a Run marks the core as failed,
    // whereas a request outside a Run is merely refused.
    routed = running && sessionId == core.identity && core.activeRunId != 0;
    runId = core.activeRunId;
  }
  if (!routed) {
    if (running) markCoreCallbackFailed(core);
    return failed(Error::HostUiFailed);
  }
  const tools::UiResult result = hostToolRoundTrip(session, RoundTripRun{runId, core.identity}, request, response);
  if (result.error == 0) return result;
  // Cancelling a question is an ordinary result that the tool can handle. Cancelling a permission
  // request is not exempt and falls through to the failure mark.
  if (result.error == errorNumber(Error::UiCancelled) && request.kind == tools::UiRequestKind::AskQuestion) {
    return result;
  }
  markCoreCallbackFailed(core);
  return result;
}

tools::HostPrompt facadeHostPrompt(Session& session) {
  return [&session](const std::array<std::uint8_t, 24>& /*identity*/,
                    const tools::HostPromptRequest& request) -> tools::HostPromptAnswer {
    tools::InFlightToolCalls& calls = session.permission.inFlight;
    {
      std::lock_guard guard(calls.lock);
      // The pushed frame holds the same name and input as the request built below, which is how
      // inFlightCallId finds this call's id. As a frame of its own it also hides running calls of
      // outer frames that would match.
      calls.frames.push_back({tools::InFlightToolCall{std::string(request.toolUseId), std::string(request.canonicalName),
                                                      std::string(request.input), tools::kInFlightRunning}});
    }
    tools::UiRequest ask;
    ask.kind = tools::UiRequestKind::Permission;
    ask.toolName = request.canonicalName;
    ask.arguments = request.input;
    tools::UiResponse response;
    const tools::UiResult result = uiRequestGate(session, session.core->identity, ask, response);
    {
      std::lock_guard guard(calls.lock);
      // Takes the frame off again whatever the result, so that the next lookup does not see a
      // finished prompt.
      if (!calls.frames.empty()) calls.frames.pop_back();
    }
    tools::HostPromptAnswer answer;
    answer.error = result.error;
    // Both a failure and a missing host end here with no answer. An error of 0 therefore does not
    // mean that the user decided; state and answerKind tell the caller.
    if (result.error != 0 || result.outcome != tools::kUiAnswered) {
      answer.state = 1;
      answer.answerKind = 0;
      return answer;
    }
    answer.answerKind = 1;
    // Session answers are passed on as "once" answers. Their lasting part is already done, because
    // applyPermissionAnswer added the grant to the session before this point.
    answer.answer =
        response.permission == tools::kUiAllowed ? tools::AskAnswer::AllowOnce : tools::AskAnswer::DenyOnce;
    return answer;
  };
}

// Connects the tools' permission and question hooks to this session. The lambdas and the
// inFlightCalls pointer refer to the session itself, so it must outlive both contexts. A pending
// ask from before is dropped first, as it would not belong to calls made through the new hooks.
void installFacadeRoundTrips(Session& session, tools::PermissionContext& permissions, tools::ToolContext& context) {
  clearPendingAsk(session.permission);
  permissions.decisionCallback = permissionDecisionCallback(session);
  permissions.hostPrompt = facadeHostPrompt(session);
  permissions.nonInteractive = true;
  // Grants are kept in session.grants, where addGrantWithBudget puts them, so the tools' own grant
  // store is left unset.
  permissions.sessionGrants = nullptr;
  permissions.persistStandingAllows = false;
  const std::string& identity = session.core->identity;
  // Copies up to the shorter of the two lengths; if the identity is shorter, the remaining bytes
  // keep their previous values.
  for (std::size_t i = 0; i < permissions.identity.size() && i < identity.size(); ++i) {
    permissions.identity[i] = static_cast<std::uint8_t>(identity[i]);
  }
  context.uiRequest = [&session](std::string_view sessionId, const tools::UiRequest& request,
                                 tools::UiResponse& response) {
    return uiRequestGate(session, sessionId, request, response);
  };
  context.sessionId = identity;
  // This is the same list that inFlightCallId searches, so calls the tools enter here can be
  // matched to a permission request.
  context.inFlightCalls = &session.permission.inFlight;
  context.hostPermissionHook = [&session](std::uint8_t reason, std::string_view toolName, std::string_view input) {
    return evaluateToolPermission(session, toolName, input, reason);
  };
}

}  // namespace engine::core
