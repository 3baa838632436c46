// Host round trips of facade Runs: the questions and permission requests that need the user, and
// the delivery of every engine notice to the host.
//
// A tool reaches the user through the Session core's UI request gate (`uiRequestGate`, in the
// tool context's uiRequest slot). For a facade Session the gate routes to `hostToolRoundTrip`:
// the request becomes a JSON document ("ask_question" or "type":"permission"), a waiting_ui
// notice goes to the host's events, the host's request callback is called and blocks the Run's
// thread until it returns, its answer document is decoded (host_answers.h) and released, and an
// empty notice closes the request. A permission request names exactly one tool call: its
// request id binds the Session, the Run, the call's tool_use id (found in the in-flight frames),
// the tool binding, the canonical arguments digest, the policy generation and a sequence number,
// so an answer to anything else is refused. A "deny_session" or "allow_session" answer adds a
// Session grant (within the checkpoint budget when the Session has one).
//
// The turn loop asks through the permission context's hostPrompt: the facade's pushes the asked
// call as the innermost in-flight frame, calls the gate with a permission request and pops the
// frame; allowed is "allow once", denied "deny once", anything else no answer (declined). In
// dont_ask mode the host is never asked: the request is answered "deny once" at once.
//
// The permission round trip sits after the decision (tool_permission.h) and does not decide: it
// takes the call the decision resolved (the Session's pending ask), binds it to its tool_use id
// and a request identity, asks the host and applies the answer. A request that no decision came
// before resolves its call itself and offers no "allow_session"; one for another call than the
// pending ask is refused.
//
// Failures that are the host's or ours set the Session's callback status (first writer wins: 2
// out of memory, 8 a host contract failure, 9 internal, 10 resource limit) and stop the Run
// through its callback-failed flag; a cancelled question (UiCancelled) only fails the tool.
//
// Threads: a round trip runs on the Run's thread; nothing here times the host out. Notices may
// come from any thread; the event lock hands them to the host one at a time, in order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/tool_permission.h"
#include "engine/run/run_status.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/permissions/permission_decision.h"

namespace engine::core {

struct SessionCore;

// A host answer longer than this is a contract failure, before any decoding.
inline constexpr std::uint64_t kHostAnswerMaxBytes = 1048576;
inline constexpr std::size_t kToolCallIdMaxBytes = 1024;
inline constexpr std::size_t kPermissionArgumentsMaxBytes = 1048576;

// Host request statuses.
inline constexpr std::uint32_t kHostRequestAnswered = 0;
inline constexpr std::uint32_t kHostRequestNoUi = 1;
inline constexpr std::uint32_t kHostRequestCancelled = 3;

// The Run's notice sink as the core calls it: (context, session id, run id, notice) -> the host
// accepted the notice.
using RunNoticeSinkFn = bool (*)(void* context, std::string_view sessionId, std::uint64_t runId,
                                 const run::RunStatusNotice& notice);

// Where a Session's notices go (a member of the Session): the Run's notice sink, installed under
// the core lock when a Run is admitted and removed when it ends, and the lock that hands notices
// to the host one at a time.
struct HostEventRoute {
  std::mutex eventLock;
  RunNoticeSinkFn sink = nullptr;  // null: notices are dropped
  void* context = nullptr;
};

struct PermissionRequestContext {
  std::uint64_t runId = 0;
  std::string toolCallId;
  std::string toolName;  // as called
  ToolBinding binding;
  std::uint64_t policyGeneration = 0;
  std::optional<PermissionCandidate> candidate;
  std::string sessionId;  // 24 bytes
  Digest32 requestId{};
  Digest32 argumentsDigest{};
};

// ---- What the Run driver calls ----

// Installs the round trips in a Run's permission context and tool context: the decision
// callback (evaluateToolPermission), the facade hostPrompt, no terminal prompt, no session name
// grants and no persisted allows; the tool context's uiRequest gate, session id and in-flight
// frames. Clears the pending ask for the new Run. The Session must outlive both contexts.
void installFacadeRoundTrips(Session& session, tools::PermissionContext& permissions, tools::ToolContext& context);

// Hands one engine notice to the Run's notice sink under the event lock; dropped when the
// callback-failed flag is set, no Run is active or no sink is installed. A refused notice marks
// the Run failed.
void emitHostEvent(Session& session, const run::RunStatusNotice& notice);

// A UserMessageQueue whose reportStatus is emitHostEvent on this Session (nothing is polled).
[[nodiscard]] run::UserMessageQueue hostEventQueue(Session& session) noexcept;

// ---- The gate and the round trip ----

// The gate: routes to hostToolRoundTrip when a Run is active and the session id is the core's;
// HostUiFailed (marking an active Run failed) otherwise. Any error but a cancelled question
// marks the Run failed.
[[nodiscard]] tools::UiResult uiRequestGate(Session& session, std::string_view sessionId,
                                            const tools::UiRequest& request, tools::UiResponse& response);

// The Run a round trip belongs to.
struct RoundTripRun {
  std::uint64_t runId = 0;
  std::string_view sessionId;
};

[[nodiscard]] tools::UiResult hostToolRoundTrip(Session& session, const RoundTripRun& run,
                                                const tools::UiRequest& request, tools::UiResponse& response);

// The facade's hostPrompt (the Decisions' ask rule above).
[[nodiscard]] tools::HostPrompt facadeHostPrompt(Session& session);

// ---- Documents and identities ----

[[nodiscard]] std::expected<std::string, Error> writeAskQuestionDocument(const tools::UiRequest& request);
[[nodiscard]] std::expected<std::string, Error> writePermissionRequest(const PermissionRequestContext& context,
                                                                       std::string_view arguments,
                                                                       bool allowSessionOffered);

[[nodiscard]] std::expected<Digest32, Error> permissionRequestIdentity(std::string_view sessionId,
                                                                       std::uint64_t runId,
                                                                       std::string_view toolCallId,
                                                                       const ToolBinding& binding,
                                                                       const Digest32& argumentsDigest,
                                                                       std::uint64_t policyGeneration,
                                                                       std::uint64_t requestSequence);

// Adds the grant of a session answer, within the Session's checkpoint budget when it has one;
// true when the grant is new.
[[nodiscard]] std::expected<bool, Error> addGrantWithBudget(Session& session, std::uint8_t response,
                                                            const PermissionCandidate& candidate);

// 64 lower-case hex characters.
[[nodiscard]] std::string hexDigest(const Digest32& digest);

}  // namespace engine::core
