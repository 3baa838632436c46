/*
 * Turns run status notices into console text and running usage totals. renderRunStatus reads the
 * kind byte, picks the payload type that kind expects and formats it into a stack buffer; emit
 * passes the finished view to the sink's callback. A formatter gives no value when its text
 * outgrows the buffer, and emit then prints nothing. Text chunks skip the buffer and go out at
 * their own length. What lasts between calls sits in the sink: the colour flag, the display
 * switches and the pointer to the totals.
 */
#include "engine/run/run_status.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace engine::run {
namespace {

// Formats into the buffer; none when the line would not fit whole.
template <typename... Args>
std::optional<std::string_view> formatInto(std::span<char> buffer,
                                           fmt::format_string<Args...> format, Args&&... args) {
  // format_to_n writes at most the buffer's size but reports the length the full text would need,
  // which is how an overflow is noticed.
  const auto result =
      fmt::format_to_n(buffer.data(), buffer.size(), format, std::forward<Args>(args)...);
  // A text that fills the buffer exactly is accepted, since the view carries its length and no
  // terminating zero is written. On overflow the buffer still holds the cut text, so callers must
  // use the returned value alone.
  if (result.size > buffer.size()) return std::nullopt;
  return std::string_view(buffer.data(), result.size);
}

// Null when the variant holds another type. A notice whose kind and payload disagree is therefore
// ignored and does not throw.
template <typename Payload>
const Payload* payloadOf(const RunStatusNotice& notice) {
  return std::get_if<Payload>(&notice.payload);
}

void emit(const StatusLineSink& sink, std::optional<std::string_view> line) {
  if (line && sink.line != nullptr) sink.line(sink.lineContext, *line);
}

[[noreturn]] void brokenInvariant(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

constexpr std::string_view kStoppingSuffix =
    " \xE2\x80\x94 stopping this run; fix the environment, then continue.";
constexpr std::string_view kRecoveryCause = "context_window_exceeded";

}  // namespace

std::optional<std::string_view> formatRetryLine(std::span<char> buffer, const RetryPayload& retry,
                                                bool colour) {
  // Rounds up to whole seconds: 1001 ms gives 1 + 1 = 2, 2000 ms gives 2 and 0 gives 0. Testing
  // the remainder avoids the overflow that adding 999 first could cause near the 64-bit limit.
  const std::uint64_t seconds = retry.delayMs / 1000 + (retry.delayMs % 1000 != 0 ? 1 : 0);
  if (colour) {
    return formatInto(buffer, "\x1b[2mRetrying in {}s\xE2\x80\xA6 (attempt {}/{})\x1b[0m\n",
                      seconds, retry.attempt, retry.maxAttempts);
  }
  return formatInto(buffer, "Retrying in {}s\xE2\x80\xA6 (attempt {}/{})\n", seconds,
                    retry.attempt, retry.maxAttempts);
}

std::optional<std::string_view> formatEnvironmentFaultLine(std::span<char> buffer,
                                                           const EnvironmentFaultPayload& fault,
                                                           bool colour) {
  // Cutting the detail to 400 bytes leaves 368 of the 768-byte buffer for the labels, counts and
  // suffix. Very long labels can still overflow it, and then the line is dropped.
  const std::string_view detail = fault.detail.substr(0, kEnvironmentFaultDetailBytes);
  // The suffix appears once the count reaches the limit: 2/3 goes without it, 3/3 and 4/3 carry
  // it.
  const std::string_view suffix = fault.count >= fault.limit ? kStoppingSuffix : std::string_view{};
  if (colour) {
    return formatInto(buffer,
                      "\x1b[33m\xE2\x9A\xA0 environment fault {}/{} [{} \xC2\xB7 {}]: {}{}\x1b[0m\n",
                      fault.count, fault.limit, fault.firstLabel, fault.secondLabel, detail,
                      suffix);
  }
  return formatInto(buffer, "environment fault {}/{} [{} \xC2\xB7 {}]: {}{}\n", fault.count,
                    fault.limit, fault.firstLabel, fault.secondLabel, detail, suffix);
}

std::optional<std::string_view> formatAutoCompactedLine(std::span<char> buffer,
                                                        const CompactionPayload& compaction) {
  return formatInto(buffer, "\x1b[33m[auto-compacted {} old messages, kept last {}; cause={}]\x1b[0m\n",
                    compaction.dropped, compaction.kept, compaction.cause);
}

std::optional<std::string_view> formatContextRecoveryLine(std::span<char> buffer,
                                                          const CompactionPayload& compaction) {
  return formatInto(buffer,
                    "\x1b[33m[context-window recovery ({}): dropped {} oldest messages, kept {}]\x1b[0m\n",
                    compaction.cause, compaction.dropped, compaction.kept);
}

std::optional<std::string_view> formatToolCallLine(std::span<char> buffer,
                                                   std::string_view toolName) {
  // Starts with a newline and ends without one, so whatever is printed next continues on the same
  // line. The fixed text takes 18 bytes, so in a 256-byte buffer a name of up to 238 bytes fits.
  return formatInto(buffer, "\n\x1b[35m[Tool: {}]\x1b[0m", toolName);
}

std::optional<std::string_view> formatContextWarningLine(std::span<char> buffer,
                                                         const ContextWarningPayload& warning) {
  return formatInto(buffer,
                    "\x1b[33m[context warning: {}/{} tokens, auto-compact at {}, blocking at {}]\x1b[0m\n",
                    warning.usedTokens, warning.contextWindow, warning.autoCompactThreshold,
                    warning.blockingThreshold);
}

void addUsage(UsageCounters& totals, const UsageCounters& usage) noexcept {
  // Usage numbers come from the provider's replies: saturate rather than wrap or stop the run.
  for (std::size_t i = 0; i < totals.size(); ++i) {
    // Comparing with the room left avoids computing a sum that wraps. With a total 5 below the
    // maximum, usage of 5 lands on the maximum exactly and usage of 10 is clamped to it.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - totals[i];
    totals[i] = usage[i] > room ? std::numeric_limits<std::uint64_t>::max() : totals[i] + usage[i];
  }
}

void renderRunStatus(StatusLineSink& sink, const RunTag& /*runTag*/,
                     const RunStatusNotice& notice) {
  // The kind byte may be written by the reporting thread; read it as one atomic load.
  const std::uint8_t kind = __atomic_load_n(&notice.kind, __ATOMIC_ACQUIRE);
  // Checked before the cast and before the sink is used. Kinds up to 37 that have no case below
  // are valid and reach the default.
  if (kind > kMaxNoticeKind) brokenInvariant("status notice kind above 37");
  // Loaded once, so a single notice is rendered with one setting even if the host switches colour
  // meanwhile.
  const bool colour = sink.colour.load() != 0;
  switch (static_cast<NoticeKind>(kind)) {
    case NoticeKind::TextChunk:
      if (const auto* p = payloadOf<TextPayload>(notice)) emit(sink, p->text);
      return;
    case NoticeKind::ColourStart:
      // The escape leaves the colour on for the text that follows, until a reset such as the one
      // LineEnd emits when colour is on.
      if (colour) emit(sink, std::string_view("\x1b[32m"));
      return;
    case NoticeKind::ToolCallStart:
      if (sink.showToolCalls != 0) {
        if (const auto* p = payloadOf<ToolCallPayload>(notice)) {
          // The emitted view points into this local buffer, so the sink's callback must copy the
          // line if it keeps it. The same holds for the other buffers below.
          std::array<char, kToolLineBuffer> buffer;
          emit(sink, formatToolCallLine(buffer, p->toolName));
        }
      }
      return;
    case NoticeKind::Usage:
      // Usage prints no line; it only adds to the totals, when the sink has any.
      if (sink.usageTotals != nullptr) {
        if (const auto* p = payloadOf<UsagePayload>(notice)) addUsage(*sink.usageTotals, p->counters);
      }
      return;
    case NoticeKind::ContextWarning:
      if (const auto* p = payloadOf<ContextWarningPayload>(notice)) {
        std::array<char, kContextWarningBuffer> buffer;
        emit(sink, formatContextWarningLine(buffer, *p));
      }
      return;
    case NoticeKind::CompactionReport:
      if (const auto* p = payloadOf<CompactionPayload>(notice)) {
        std::array<char, kCompactionLineBuffer> buffer;
        // Matches by prefix, so a cause with more text after "context_window_exceeded" also gets
        // the recovery line. Any other cause, an empty one included, gets the auto-compacted line.
        emit(sink, p->cause.starts_with(kRecoveryCause) ? formatContextRecoveryLine(buffer, *p)
                                                        : formatAutoCompactedLine(buffer, *p));
      }
      return;
    case NoticeKind::RetryNotice:
      if (sink.retryDisplayMode == 1) {
        // Attempts 1 and 2 stay silent even with retry display on; the first line shown is for
        // attempt 3.
        if (const auto* p = payloadOf<RetryPayload>(notice); p != nullptr && p->attempt >= 3) {
          std::array<char, kRetryLineBuffer> buffer;
          emit(sink, formatRetryLine(buffer, *p, colour));
        }
      }
      return;
    case NoticeKind::EnvironmentFault:
      if (const auto* p = payloadOf<EnvironmentFaultPayload>(notice)) {
        std::array<char, kEnvironmentFaultBuffer> buffer;
        emit(sink, formatEnvironmentFaultLine(buffer, *p, colour));
      }
      return;
    case NoticeKind::LineEnd:
      emit(sink, colour ? std::string_view("\x1b[0m\n") : std::string_view("\n"));
      return;
    default:
      return;
  }
}

void renderRunStatusOp(void* sink, const RunTag& runTag, const RunStatusNotice& notice) {
  // The cast is unchecked and the pointer is dereferenced at once, so the queue's context must be
  // a live StatusLineSink.
  renderRunStatus(*static_cast<StatusLineSink*>(sink), runTag, notice);
}

void discardStatusLine(void* /*context*/, std::string_view /*line*/) {}

}  // namespace engine::run
