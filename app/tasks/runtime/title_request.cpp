/*
 * Asks a task's model for a title in one blocking call and leaves the redacted reply in the Run's
 * title area. runTitleStep first checks that a title is still wanted and can be asked for, then
 * opens a call target and starts a watchdog thread beside the call. The two threads share a
 * TitleWatch and a cancel object on the worker's stack, so the worker joins the watchdog before
 * either goes away. titlePresent is stored last, which publishes the title bytes and their length
 * to the reader.
 */
#include "app/tasks/runtime/title_request.h"

#include <pthread.h>

#include <atomic>

#include "app/tasks/runtime/redaction.h"
#include "platform/json/utf8.h"
#include "platform/thread/thread_name.h"

namespace app {

namespace {

constexpr std::uint64_t kWatchdogStepNs = 10'000'000;  // 10 ms
// Counts sleeps, not clock time, so the real limit grows by whatever each sleep overruns.
constexpr std::uint32_t kWatchdogSteps = 1500;         // 15 s in all
constexpr std::size_t kWatchdogStackBytes = std::size_t{16} << 20;

// The context is the transport that httpTitleRequestOpener stored. A target that cannot be made
// becomes null, which runTitleStep takes as no title.
ModelCallTarget* openHttpTitleRequest(void* context, const TitleModelBinding& b, ModelCallFamily family,
                                      const StateAllocator& allocator) noexcept {
  auto* transport = static_cast<HttpModelTransport*>(context);
  const ModelCallTarget from{.allocator = allocator,
                             .transport = transport->transport(),
                             .credential = {b.credential, b.credentialLength},
                             .endpointUrl = {b.endpoint, b.endpointLength},
                             .modelId = {b.modelId, b.modelIdLength},
                             .family = family};
  auto target = makeModelCallTarget(from);
  return target ? *target : nullptr;
}

bool blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the same bytes; a text of blanks alone gives an empty view.
std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// What the worker and its watchdog share.
struct TitleWatch {
  IoInterface io;
  std::atomic<std::uint8_t>* titleCancelled = nullptr;
  ModelCallCancel* cancel = nullptr;
  // Set by the worker once the call has returned, so that the watchdog stops without firing the
  // cancel.
  std::atomic<std::uint8_t> done{0};
  // Set only when the wait ended without a cancelled title, so the worker can drop a reply that
  // still arrives.
  std::atomic<std::uint8_t> timedOut{0};
};

void* titleWatchdog(void* arg) {
  auto& w = *static_cast<TitleWatch*>(arg);
  for (std::uint32_t step = 0; step < kWatchdogSteps; ++step) {
    if (w.done.load(std::memory_order_acquire) != 0) return nullptr;
    if (w.titleCancelled->load(std::memory_order_acquire) != 0) {
      (void)fireModelCallCancel(*w.cancel);
      return nullptr;
    }
    // A failing sleep ends the wait early and is then handled like a timeout, rather than spinning
    // through the remaining steps.
    if (w.io.operations->sleepNs(w.io.context, kWatchdogStepNs) != PlatformError::Success) break;
  }
  // The call may have ended, or the title been set, during the last sleep, so both flags are read
  // again before the request counts as timed out.
  if (w.done.load(std::memory_order_acquire) != 0) return nullptr;
  if (w.titleCancelled->load(std::memory_order_acquire) == 0) w.timedOut.store(1, std::memory_order_release);
  (void)fireModelCallCancel(*w.cancel);
  return nullptr;
}

}  // namespace

TitleRequestOpener httpTitleRequestOpener(HttpModelTransport& transport) noexcept {
  return {&transport, &openHttpTitleRequest};
}

ModelCallFamily titleCallFamily(std::uint8_t executionProtocol) noexcept {
  // Only the low two bits count, so any byte gives a family: 5 is read as 1, and the default is
  // reached only for 3.
  switch (executionProtocol & 3) {
    case 0: return ModelCallFamily::OpenaiResponses;
    case 1: return ModelCallFamily::AnthropicMessages;
    case 2: return ModelCallFamily::OpenaiChatCompletions;
    default: return ModelCallFamily::GeminiNative;
  }
}

// Returns a view into the input, which must stay unchanged while the view is used.
std::string_view titleSourceText(const RunInput& input) noexcept {
  std::string_view source;
  if (input.kind == 0) {
    source = input.text.view();
  } else if (input.kind == 1) {
    source = input.displayName.view();
  } else if (input.text.data != nullptr && !trimBlanks(input.text.view()).empty()) {
    source = input.text.view();
  } else if (input.attachments.count != 0) {
    // Reached only when the instruction is missing or blank.
    source = input.attachments[0].displayName.view();
  }
  return trimBlanks(source);
}

void runTitleStep(RunSlot& run, WorkerLease& lease, const StateAllocator& areaAllocator) noexcept {
  if (run.worker.titleCancelled.load(std::memory_order_acquire) != 0) return;
  if (!lease.ownsTitleModelBinding || !lease.titleModelBinding.present || lease.openTitleRequest.open == nullptr)
    return;
  const std::string_view source = titleSourceText(run.input);
  if (source.empty() || !platform::json::isValidUtf8(source)) return;

  ModelCallTarget* target =
      lease.openTitleRequest.open(lease.openTitleRequest.context, lease.titleModelBinding,
                                  titleCallFamily(lease.titleModelBinding.protocol), lease.allocator);
  if (target == nullptr) return;
  // The area marks the title as requested: from now on only the reply decides the title.
  if (run.worker.title == nullptr) run.worker.title = static_cast<char*>(areaAllocator.allocate(kTitleReplyBytes));
  if (run.worker.title == nullptr) {
    // From the opening on, each way out has to release the target.
    releaseModelCallTarget(target);
    return;
  }

  ModelCallCancel cancel;
  initModelCallCancel(cancel, *target);
  TitleWatch watch;
  watch.io = lease.io;
  watch.titleCancelled = &run.worker.titleCancelled;
  watch.cancel = &cancel;
  pthread_attr_t attr;
  pthread_t thread{};
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    // A stack size that cannot be set counts as a thread that did not start.
    started = pthread_attr_setstacksize(&attr, kWatchdogStackBytes) == 0 &&
              pthread_create(&thread, &attr, &titleWatchdog, &watch) == 0;
    if (started) platform::nameThread(thread, "orv-title-watch");
    pthread_attr_destroy(&attr);
  }
  // Without the watchdog nothing would end a hanging call or react to a new title, so the request
  // is not sent. The title area stays with the Run.
  if (!started) {
    releaseModelCallTarget(target);
    return;
  }

  const ModelCallMessage message{.text = source, .role = 0};
  const ModelCallRequest request{.system = kTitleInstruction, .messages = &message, .messageCount = 1,
                                 .maxOutputTokens = kTitleMaxOutputTokens};
  ModelCallResult result = callModelOnce(*target, request, cancel);
  // Must come before the join: the watchdog sees it at its next check, so the join waits for about
  // one 10 ms step and not for the rest of the 15 s.
  watch.done.store(1, std::memory_order_release);
  // After this the watchdog can no longer touch the cancel object or the target, and its timedOut
  // value is final.
  pthread_join(thread, nullptr);

  // Only a complete answer becomes the title: one cut at its token limit, ended at a stop
  // sequence, refused or filtered is not one.
  const bool accepted = watch.timedOut.load(std::memory_order_acquire) == 0 &&
                        run.worker.titleCancelled.load(std::memory_order_acquire) == 0 &&
                        cancel.cancelled.load(std::memory_order_acquire) == 0 && result.failed == 0 &&
                        result.reply.stop == ModelStopClass::Complete && result.reply.textLength <= kTitleReplyBytes;
  if (accepted) {
    // The lease's secret is masked while copying, so the unmasked reply never enters the title
    // area.
    const RedactedCopy copy = redactSecretInText(run.worker.title, kTitleReplyBytes, result.reply.view(), lease.secret);
    run.worker.titleLength = copy.written;
    run.worker.titleRedacted = copy.redacted ? 1 : 0;
    // The release store comes after the bytes, length and redaction mark, so a reader that loads 1
    // with acquire sees all three.
    run.worker.titlePresent.store(1, std::memory_order_release);
  }
  // Done for refused replies too, and only after the copy, which reads the reply's text.
  freeModelReply(result);
  releaseModelCallTarget(target);
}

}  // namespace app
