// The System-One side-model judge: short structured questions POSTed to a cheap side model
// over HTTP, answered as probabilities, and the one question the turn loop asks with it
// (askEnumerationIntent: does the user's request need an enumeration?).
//
// Every call is guarded, and whatever fails, the caller gets an outcome and keeps its built-in
// behaviour:
// - a circuit breaker in the client skips the service after a failure: 30 s after the first,
//   doubled after each further one up to 5 min; only a fully accepted answer closes it;
// - the answer deadline and the run's abort flag bound the wait: the request, a deadline task
//   and an abort watcher run on the I/O executor and the first to finish wins; the others are
//   cancelled (a blocked request is cut) and awaited, so no task outlives the call;
// - the service must report the tariff "none", and a non-empty model pin must match exactly.
// One round trip per question set, no retries; the answer body is read up to 64 KiB.
//
// No configuration key, environment variable or run starter of the engine supplies a client
// or a judge: whoever builds a run and wants one makes them (tests do).
//
//   IoExecutor executor;
//   auto client = SystemOneClient::create(executor, {.endpoint = url, .answerDeadlineMs = 2000});
//   SystemOneJudge judge{.client = client->get(), .home = "/home/ana",
//                        .mode = journal::SystemOneMode::Advisory,
//                        .enabledDecisions = kJudgeEnumerationIntent};
//   auto armed = askEnumerationIntent(judge, &abortFlag, sink, userText);
//
// Threads: one client is shared by every run of the runtime; its breaker is read and written
// under the client's lock, never held across I/O. A call blocks its caller until it has an
// outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/context/io_executor.h"
#include "engine/context/side_judge_documents.h"
#include "engine/journal/gate_records.h"
#include "engine/journal/observation_codec.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "platform/http/client.h"

namespace engine::context {

inline constexpr std::size_t kMaxSystemOneAnswerBytes = 65536;
inline constexpr std::int64_t kSystemOneFirstCooldownMs = 30'000;
inline constexpr std::int64_t kSystemOneMaxCooldownMs = 300'000;
inline constexpr std::int64_t kSystemOneAbortPollMs = 50;

struct SystemOneClientOptions {
  // Where question sets are POSTed (http or https).
  std::string endpoint{};
  // When not empty, every answer must name exactly this model.
  std::string pinnedModel{};
  // How long a question set may take, in milliseconds of the executor's clock.
  std::uint32_t answerDeadlineMs = 0;
  // The breaker's clock, monotonic milliseconds; empty: support::tickMillis.
  std::function<std::int64_t()> breakerClock{};
  // The HTTP client's settings (a test's CA file, for example).
  platform::http::ClientConfig http{};
};

class SystemOneClient {
 public:
  // OutOfMemory, or Unexpected when the HTTP client cannot be made. The executor must outlive
  // the client.
  [[nodiscard]] static std::expected<std::unique_ptr<SystemOneClient>, Error> create(
      IoExecutor& executor, SystemOneClientOptions options);

  SystemOneClient(const SystemOneClient&) = delete;
  SystemOneClient& operator=(const SystemOneClient&) = delete;

  const SystemOneClientOptions& options() const noexcept { return options_; }
  IoExecutor& executor() const noexcept { return executor_; }

  // The breaker: open-until (0 = closed) and the last cooldown (0 = no failure since the last
  // accepted answer).
  struct Breaker {
    std::int64_t openUntilMs = 0;
    std::int64_t cooldownMs = 0;
  };
  [[nodiscard]] Breaker breaker() const;

  // Under the breaker lock: true while the breaker's clock is before open-until.
  [[nodiscard]] bool breakerOpenNow() const;
  // A failure: the cooldown becomes 30 s, else twice the last one up to 5 min, and the
  // breaker opens until now plus the cooldown.
  void tripSystemOneBreaker();
  // A fully accepted answer: closed, cooldown reset.
  void closeSystemOneBreaker();

  const platform::http::Client& http() const noexcept { return http_; }

 private:
  SystemOneClient(IoExecutor& executor, SystemOneClientOptions options, platform::http::Client http);
  [[nodiscard]] std::int64_t breakerNow() const;

  IoExecutor& executor_;
  SystemOneClientOptions options_;
  platform::http::Client http_;
  mutable std::mutex breakerLock_;
  Breaker breaker_;
};

// Asks one question set. Errors: InvalidRequest (the set breaks a rule; nothing is contacted,
// the breaker is untouched), Aborted, Unavailable (breaker open, transport failure, no answer
// within the deadline, status 500 or higher), Rejected (another status than 200, or the service
// refused the set), MalformedResponse, PricedService, ModelMismatch, OutOfMemory. Each failure
// logs its line in module "jev".
[[nodiscard]] std::expected<SystemOneResult, Error> sendSystemOneQuestions(
    SystemOneClient& client, const support::AbortFlag* abort, std::string_view state,
    std::span<const SystemOneQuestion> questions);

// The outcome a gate record gives a call's result; none for OutOfMemory and Aborted, the errors
// that end the caller instead.
[[nodiscard]] std::optional<journal::SystemOneOutcome> systemOneOutcomeOf(
    const std::expected<SystemOneResult, Error>& result) noexcept;

// The executor tasks of one call; each returns its completion. The request task POSTs the
// document with content-type and accept "application/json" and no credentials, and completes
// with the status and body (at most 64 KiB), TransportFailed or OutOfMemory; a cancel cuts it.
[[nodiscard]] IoCompletion postSystemOneRequest(const SystemOneClient& client, std::string_view document,
                                                IoTaskContext& task);
// Sleeps (again after an early wake-up) until the executor's now plus the deadline; TimedOut.
[[nodiscard]] IoCompletion runSystemOneDeadline(const IoExecutor& executor, std::uint32_t deadlineMs,
                                                IoTaskContext& task);
// Polls the abort byte every 50 ms; Aborted once it is set or a sleep fails.
[[nodiscard]] IoCompletion watchSystemOneAbort(const IoExecutor& executor, const support::AbortFlag& abort,
                                               IoTaskContext& task);

// Which decisions a judge serves: bit n is decision kind n.
inline constexpr std::uint8_t kJudgeMemoryRelation = 1u << 1;
inline constexpr std::uint8_t kJudgeEnumerationIntent = 1u << 2;

// A run's judge.
struct SystemOneJudge {
  SystemOneClient* client = nullptr;
  // Replaced by "~" in every text sent (when at least 2 bytes long).
  std::string home{};
  // Shadow: asked, logged and journalled, never acted on.
  journal::SystemOneMode mode = journal::SystemOneMode::Shadow;
  std::uint8_t enabledDecisions = 0;
};

// Hands a gate record to the run's journal; empty when the run has none.
using GateRecordSink = std::function<void(const journal::ToolObservationRecord& record)>;

inline constexpr std::string_view kEnumerationIntentQuestionSet = "quarniks.jev.enumeration-intent.v1";

// The fixed question set of the enumeration judge ("needs_enumeration").
[[nodiscard]] std::span<const SystemOneQuestion> enumerationIntentQuestions();

// Asks whether answering the user's request needs an enumeration, hands the sink one
// system_one_decision record and logs the decision (module "agent"). Answers armed: an
// answered P(true) of at least 0.795 (percent 80) in advisory mode. A blank text asks nothing
// and answers false; an abort answers false with no record. Every failure of the service is an
// outcome, not an error: the only error is OutOfMemory.
[[nodiscard]] std::expected<bool, Error> askEnumerationIntent(const SystemOneJudge& judge,
                                                              const support::AbortFlag* abort,
                                                              const GateRecordSink& sink,
                                                              std::string_view userText);

}  // namespace engine::context
