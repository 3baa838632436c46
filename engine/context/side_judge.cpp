/*
 * Sends a set of questions to an HTTP service and, on top of that, decides whether a user request
 * asks for an enumeration. sendSystemOneQuestions validates the set, consults the breaker, and
 * runs the request in a race against a deadline and an optional abort watcher; it then checks
 * status, answer, tariff and model. Failures laid to the service open the breaker for a growing
 * time, and a fully accepted answer closes it. askEnumerationIntent turns the outcome into a bool,
 * reports it to a sink, and passes on no error but OutOfMemory.
 */
#include "engine/context/side_judge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/support/clock.h"
#include "engine/support/digest.h"
#include "engine/support/logger.h"

namespace engine::context {
namespace {

using support::LogLevel;
using support::logCallSite;

// Sending logs under kJudgeLog and the final decision under kGateLog, so one question can leave
// lines under both.
constexpr std::string_view kJudgeLog = "jev";
constexpr std::string_view kGateLog = "agent";
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kMaxRecordedModelBytes = 64;
// Compared after rounding and inclusive: 0.796 becomes 80 and counts as positive, 0.794 becomes 79
// and does not.
constexpr std::uint32_t kPositivePercent = 80;

IoCompletion failed(Error error) { return IoCompletion{.error = error}; }

// Every HTTP error except lack of memory becomes TransportFailed, so TimedOut in a completion
// comes from runSystemOneDeadline alone.
Error fromHttp(platform::http::Error error) {
  return error == platform::http::Error::OutOfMemory ? Error::OutOfMemory : Error::TransportFailed;
}

// The request, deadline and abort tasks of one question set; the first completion wins and
// the others are cancelled and awaited before this returns.
IoCompletion raceSystemOneTasks(SystemOneClient& client, const support::AbortFlag* abort,
                                const std::string& document) {
  IoExecutor& executor = client.executor();
  const std::uint32_t deadlineMs = client.options().answerDeadlineMs;
  IoTaskGroup group(executor);
  // Slot 0 is the request, 1 the deadline, 2 the abort watcher. An empty slot means the task was
  // not spawned.
  std::array<std::optional<IoTaskId>, 3> tasks{};
  // The task holds document by reference, so the caller's string must stay alive and unchanged
  // until the group has finished.
  auto request = group.spawn(
      [&client, &document](IoTaskContext& task) { return postSystemOneRequest(client, document, task); });
  if (request) tasks[0] = *request;
  if (request) {
    auto deadline = group.spawn([&executor, deadlineMs](IoTaskContext& task) {
      return runSystemOneDeadline(executor, deadlineMs, task);
    });
    if (deadline) tasks[1] = *deadline;
    if (deadline && abort != nullptr) {
      auto watcher = group.spawn(
          [&executor, abort](IoTaskContext& task) { return watchSystemOneAbort(executor, *abort, task); });
      if (watcher) tasks[2] = *watcher;
    }
  }
  // The request never runs on without its deadline, nor without a watcher when an abort flag was
  // given. If a spawn fails, those already started are cancelled and the call ends as a transport
  // failure.
  const bool allSpawned = tasks[0] && tasks[1] && (abort == nullptr || tasks[2]);
  if (!allSpawned) {
    for (const auto& task : tasks) {
      if (task) group.cancelPendingTask(*task);
    }
    return failed(Error::TransportFailed);
  }

  // Whichever task ends first decides the result, a failed request included; there is no second
  // attempt.
  IoCompletion first = group.next();
  for (const auto& task : tasks) {
    if (task && *task != first.task) group.cancelPendingTask(*task);
  }
  return first;
}

}  // namespace

// ---- client and breaker ----

SystemOneClient::SystemOneClient(IoExecutor& executor, SystemOneClientOptions options,
                                 platform::http::Client http)
    : executor_(executor), options_(std::move(options)), http_(std::move(http)) {}

std::expected<std::unique_ptr<SystemOneClient>, Error> SystemOneClient::create(IoExecutor& executor,
                                                                               SystemOneClientOptions options) {
  try {
    // Must come before options is moved into the client below.
    auto http = platform::http::Client::create(options.http);
    if (!http) {
      return std::unexpected(http.error() == platform::http::Error::OutOfMemory ? Error::OutOfMemory
                                                                                 : Error::Unexpected);
    }
    return std::unique_ptr<SystemOneClient>(new SystemOneClient(executor, std::move(options), std::move(*http)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Opening and testing the breaker must read the same clock, since openUntilMs is a point on it.
// Both callers hold breakerLock_ here, so breakerClock runs under that lock.
std::int64_t SystemOneClient::breakerNow() const {
  return options_.breakerClock ? options_.breakerClock() : support::tickMillis();
}

// Returns a copy taken under the lock, so the fields belong together but may be outdated by the
// time they are read.
SystemOneClient::Breaker SystemOneClient::breaker() const {
  std::lock_guard guard(breakerLock_);
  return breaker_;
}

// At exactly openUntilMs the breaker lets calls through again. Expiry leaves cooldownMs as it was,
// so a failure right afterwards doubles the last cooldown instead of starting over.
bool SystemOneClient::breakerOpenNow() const {
  std::lock_guard guard(breakerLock_);
  return breakerNow() < breaker_.openUntilMs;
}

void SystemOneClient::tripSystemOneBreaker() {
  std::lock_guard guard(breakerLock_);
  // A cooldown of 0 means no trip since the last close. Trips in a row wait once, twice, then four
  // times kSystemOneFirstCooldownMs, up to kSystemOneMaxCooldownMs.
  breaker_.cooldownMs = breaker_.cooldownMs == 0
                            ? kSystemOneFirstCooldownMs
                            : std::min(breaker_.cooldownMs * 2, kSystemOneMaxCooldownMs);
  breaker_.openUntilMs = breakerNow() + breaker_.cooldownMs;
}

void SystemOneClient::closeSystemOneBreaker() {
  std::lock_guard guard(breakerLock_);
  // Resets the cooldown along with the open time, so the next failure starts again with the
  // shortest wait.
  breaker_ = Breaker{};
}

// ---- executor tasks ----

IoCompletion postSystemOneRequest(const SystemOneClient& client, std::string_view document,
                                  IoTaskContext& task) {
  try {
    auto url = platform::http::parseUrl(client.options().endpoint);
    if (!url) return failed(fromHttp(url.error()));
    // The last chance to stop cheaply, as a cancel during the connect step takes effect only after
    // it.
    if (task.cancelled()) return failed(Error::TransportFailed);
    // The connect step cannot be cut; curl's connect time-out bounds it.
    auto request = client.http().open({.method = platform::http::Method::Post,
                                       .url = std::move(*url),
                                       .headers = {{"content-type", "application/json"},
                                                   {"accept", "application/json"}},
                                       .bodyLength = document.size()});
    if (!request) return failed(fromHttp(request.error()));
    // Declared after the request, so it is removed before the request is destroyed and no cut
    // can reach a freed request.
    auto cutOnCancel = task.onCancel([raw = request->get()] { raw->cut(); });

    platform::http::Request& r = **request;
    if (auto sent = r.sendBody(document); !sent) return failed(fromHttp(sent.error()));
    auto head = r.receiveHead();
    if (!head) return failed(fromHttp(head.error()));
    // Any status is returned as a completion with its body; sendSystemOneQuestions decides what it
    // means.
    IoCompletion done{.status = (*head)->status};
    std::array<char, kReadChunk> buffer{};
    for (;;) {
      auto n = r.read(buffer);
      if (!n) return failed(fromHttp(n.error()));
      if (*n == 0) break;
      // Checked before appending, so the body never grows beyond the limit; one of exactly
      // kMaxSystemOneAnswerBytes still passes.
      if (done.body.size() + *n > kMaxSystemOneAnswerBytes) return failed(Error::TransportFailed);
      done.body.append(buffer.data(), *n);
    }
    return done;
  } catch (const std::bad_alloc&) {
    return failed(Error::OutOfMemory);
  }
}

IoCompletion runSystemOneDeadline(const IoExecutor& executor, std::uint32_t deadlineMs, IoTaskContext& task) {
  const std::int64_t deadline = executor.now() + static_cast<std::int64_t>(deadlineMs);
  // Sleeps again for the remaining time if a sleep ends early. With a deadline of 0 the loop is
  // skipped and the task times out at once.
  for (std::int64_t now = executor.now(); now < deadline; now = executor.now()) {
    if (!executor.sleep(task, deadline - now)) break;
  }
  // Also returned when sleep gives false. For a task cancelled after losing the race this does not
  // matter, because raceSystemOneTasks returns only the first completion.
  return failed(Error::TimedOut);
}

IoCompletion watchSystemOneAbort(const IoExecutor& executor, const support::AbortFlag& abort,
                                 IoTaskContext& task) {
  // The flag is polled, so an abort is noticed up to about one kSystemOneAbortPollMs late. A flag
  // already set ends the task without any sleep.
  while (!support::abortRequested(&abort)) {
    if (!executor.sleep(task, kSystemOneAbortPollMs)) break;
  }
  return failed(Error::Aborted);
}

// ---- sending ----

std::expected<SystemOneResult, Error> sendSystemOneQuestions(SystemOneClient& client,
                                                             const support::AbortFlag* abort,
                                                             std::string_view state,
                                                             std::span<const SystemOneQuestion> questions) {
  // An invalid set is the caller's error: it returns before the breaker is consulted and leaves
  // its state alone.
  if (auto valid = validateSystemOneQuestionSet(state, questions); !valid) {
    return std::unexpected(valid.error());
  }
  if (support::abortRequested(abort)) return std::unexpected(Error::Aborted);
  if (client.breakerOpenNow()) {
    logCallSite(kJudgeLog, LogLevel::Debug, "breaker open; skipping {} question(s)", questions.size());
    return std::unexpected(Error::Unavailable);
  }

  IoCompletion completion;
  std::int64_t start = 0;
  try {
    std::string document;
    writeSystemOneQuestionSet(document, state, questions);
    // Taken after the document is written, so elapsed covers the race and not the serialising.
    start = client.executor().now();
    completion = raceSystemOneTasks(client, abort, document);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // Clamped at 0 in case the executor's clock reads earlier than at the start.
  const std::int64_t elapsed = std::max<std::int64_t>(0, client.executor().now() - start);

  if (completion.error) {
    switch (*completion.error) {
      // Lack of memory and an abort say nothing about the service, so neither touches the breaker.
      case Error::OutOfMemory:
        return std::unexpected(Error::OutOfMemory);
      case Error::Aborted:
        logCallSite(kJudgeLog, LogLevel::Info, "aborted after {}ms", elapsed);
        return std::unexpected(Error::Aborted);
      case Error::TimedOut:
        client.tripSystemOneBreaker();
        logCallSite(kJudgeLog, LogLevel::Warn, "no answer within {}ms; falling back",
                    client.options().answerDeadlineMs);
        return std::unexpected(Error::Unavailable);
      default:  // TransportFailed, and a task that could not run at all
        client.tripSystemOneBreaker();
        logCallSite(kJudgeLog, LogLevel::Warn, "transport failure after {}ms; falling back", elapsed);
        return std::unexpected(Error::Unavailable);
    }
  }
  // Server errors open the breaker. Other statuses besides 200, such as 404 or 204, give Rejected
  // below and neither open nor close it.
  if (completion.status >= 500) {
    client.tripSystemOneBreaker();
    logCallSite(kJudgeLog, LogLevel::Warn, "service error status={} after {}ms", completion.status, elapsed);
    return std::unexpected(Error::Unavailable);
  }
  if (completion.status != 200) {
    logCallSite(kJudgeLog, LogLevel::Warn, "request refused status={}", completion.status);
    return std::unexpected(Error::Rejected);
  }

  auto result = parseSystemOneAnswer(questions, completion.body);
  if (!result) {
    switch (result.error()) {
      case Error::OutOfMemory:
        return std::unexpected(Error::OutOfMemory);
      // The service answered and refused the set, so the breaker stays as it is; an answer that
      // cannot be parsed opens it.
      case Error::ServiceRejected:
        logCallSite(kJudgeLog, LogLevel::Warn, "service rejected a validated question set");
        return std::unexpected(Error::Rejected);
      default:
        client.tripSystemOneBreaker();
        logCallSite(kJudgeLog, LogLevel::Warn, "malformed answer: {}", errorName(result.error()));
        return std::unexpected(Error::MalformedResponse);
    }
  }
  // An answer with any other tariff is discarded even though it parsed, and the breaker opens to
  // hold back further calls.
  if (result->tariff != "none") {
    client.tripSystemOneBreaker();
    logCallSite(kJudgeLog, LogLevel::Warn,
                "service tariff '{}' is not 'none'; System-One calls have no spend accounting", result->tariff);
    return std::unexpected(Error::PricedService);
  }
  const std::string& pin = client.options().pinnedModel;
  // An empty pin accepts any model; otherwise the name must match exactly.
  if (!pin.empty() && result->model != pin) {
    client.tripSystemOneBreaker();
    logCallSite(kJudgeLog, LogLevel::Warn, "answered by model '{}', pinned '{}'", result->model, pin);
    return std::unexpected(Error::ModelMismatch);
  }
  // Reached only after every check has passed, so a 200 with a refused answer does not reset the
  // cooldown.
  client.closeSystemOneBreaker();
  logCallSite(kJudgeLog, LogLevel::Info, "answered {} question(s) state_bytes={} in {}ms model={}",
              questions.size(), state.size(), elapsed, result->model);
  return result;
}

// ---- the enumeration judge ----

std::span<const SystemOneQuestion> enumerationIntentQuestions() {
  // Built once, on the first call, and kept until the program ends, so the returned span stays
  // valid for callers. The construction allocates, which is why askEnumerationIntent calls this
  // inside its try block.
  static const std::vector<SystemOneQuestion> questions = {SystemOneQuestion{
      .id = "needs_enumeration",
      .description = "Does answering this user request require collecting multiple matching items and "
                     "counting or listing them?",
      .kind = SystemOneQuestionKind::Boolean,
      .trueCriterion = "The answer is a count (how many) or a complete list of several matching items, "
                       "occurrences or events.",
      .falseCriterion = "The answer is a single fact, a yes/no, a date or name, or the request asks to "
                        "perform an action or code change.",
  }};
  return questions;
}

namespace {

std::uint32_t percentOf(double pTrue) {
  return static_cast<std::uint32_t>(std::round(std::clamp(pTrue, 0.0, 1.0) * 100.0));
}

}  // namespace

std::optional<journal::SystemOneOutcome> systemOneOutcomeOf(
    const std::expected<SystemOneResult, Error>& result) noexcept {
  using journal::SystemOneOutcome;
  // A result with a value is always Answered, so an empty return implies that result.error() can
  // be read.
  if (result) return SystemOneOutcome::Answered;
  switch (result.error()) {
    case Error::Unavailable: return SystemOneOutcome::Unavailable;
    case Error::Rejected: return SystemOneOutcome::Rejected;
    case Error::MalformedResponse: return SystemOneOutcome::Malformed;
    case Error::PricedService: return SystemOneOutcome::PricedService;
    case Error::ModelMismatch: return SystemOneOutcome::ModelMismatch;
    case Error::InvalidRequest: return SystemOneOutcome::InvalidRequest;
    default: return std::nullopt;  // OutOfMemory and Aborted: no outcome
  }
}

std::expected<bool, Error> askEnumerationIntent(const SystemOneJudge& judge, const support::AbortFlag* abort,
                                                const GateRecordSink& sink, std::string_view userText) {
  if (judge.client == nullptr) return false;
  // Text of nothing but blanks, tabs and line breaks is not sent, and no record is made for it.
  if (userText.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  try {
    std::string state = "User request: ";
    redactSecretsInText(state, userText, judge.home);
    const std::span<const SystemOneQuestion> questions = enumerationIntentQuestions();
    std::string document;
    // sendSystemOneQuestions writes its own document; this one serves only for the hash in the
    // record. Both must be written from the same state and questions for the hash to describe the
    // request.
    writeSystemOneQuestionSet(document, state, questions);

    IoExecutor& executor = judge.client->executor();
    const std::int64_t start = executor.now();
    auto result = sendSystemOneQuestions(*judge.client, abort, state, questions);
    const std::int64_t elapsed = std::max<std::int64_t>(0, executor.now() - start);

    const auto outcome = systemOneOutcomeOf(result);
    if (!outcome) {
      if (result.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return false;  // aborted: the judge ends silently
    }
    const bool answered = *outcome == journal::SystemOneOutcome::Answered;
    // The answer is read only when there is one. The set has a single question, so index 0 is its
    // answer; a failed call counts as 0 percent.
    const std::uint32_t percent = answered ? percentOf(result->answers[0].probabilities[0]) : 0;
    const bool positive = answered && percent >= kPositivePercent;
    // With 0.83 the percentage is 83 and the answer positive, but only Advisory mode makes the
    // function return true. In another mode the same answer is recorded and false is returned.
    const bool armed = positive && judge.mode == journal::SystemOneMode::Advisory;

    // Failed outcomes are recorded too, with judged and positive at 0. An empty sink skips the
    // record but not the decision.
    if (sink) {
      journal::SystemOneDecisionRecord record;
      record.decision = journal::SystemOneDecisionKind::EnumerationIntent;
      record.questionSet = std::string(kEnumerationIntentQuestionSet);
      record.mode = judge.mode;
      record.outcome = *outcome;
      record.actuated = armed;
      record.requestSha256 = support::sha256Hex(document);
      if (answered) record.model = result->model.substr(0, kMaxRecordedModelBytes);
      record.elapsedMs = static_cast<std::uint64_t>(elapsed);
      record.questionCount = static_cast<std::uint32_t>(questions.size());
      record.stateBytes = static_cast<std::uint32_t>(state.size());
      record.judged = answered ? 1 : 0;
      record.positive = positive ? 1 : 0;
      // Follows the answer and not the mode: a positive answer outside Advisory mode has changed 1
      // while actuated is false.
      record.changed = positive ? 1 : 0;
      sink(journal::ToolObservationRecord{std::move(record)});
    }
    logCallSite(kGateLog, LogLevel::Info, "enumeration judge mode={} outcome={} percent={} armed={}",
                journal::gate_words::kSystemOneMode[static_cast<std::size_t>(judge.mode)],
                journal::gate_words::kSystemOneOutcome[static_cast<std::size_t>(*outcome)], percent,
                armed ? "true" : "false");
    return armed;
  } catch (const std::bad_alloc&) {
    // Covers the redaction, the document and the record. Service failures come back as false, so a
    // caller sees an error only when memory ran out.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::context
