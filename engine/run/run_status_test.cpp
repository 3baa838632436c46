/*
 * Drives renderRunStatus with one notice at a time and compares the exact bytes it hands to the
 * sink's line callback. Most tests go through a fixture that owns the captured lines and the usage
 * totals and points the sink at both. The sink's colour flag, tool-call flag and retry display
 * mode are set once at construction, so a test that needs two settings builds two fixtures.
 * Captured lines are cleared before each render, while the totals carry over from one render to
 * the next.
 */
#include "engine/run/run_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::run {
namespace {

// Matches the sink's callback shape, with the target vector passed as an untyped pointer. The view
// is copied into an owned string, so the test can compare it after the render has returned.
void collect(void* context, std::string_view line) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(line);
}

// The sink points at this object's own lines and totals, so an instance must stay where it was
// built. A sink copied elsewhere would still write into the first object.
struct Rendered {
  std::vector<std::string> lines;
  UsageCounters totals{};
  StatusLineSink sink;

  explicit Rendered(bool colour, std::uint8_t retryMode = 1, bool tools = true) {
    sink.lineContext = &lines;
    sink.line = collect;
    sink.usageTotals = &totals;
    sink.colour.store(colour ? 1 : 0);
    sink.showToolCalls = tools ? 1 : 0;
    sink.retryDisplayMode = retryMode;
  }
  std::vector<std::string> render(const RunStatusNotice& notice) {
    // Clearing here makes the returned vector hold the output of this notice alone; an empty
    // vector means the notice produced no line.
    lines.clear();
    renderRunStatus(sink, RunTag{9}, notice);
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST(RenderRunStatus, RetryLines) {
  Rendered colour(true);
  Rendered plain(false);
  // The delay is shown in whole seconds, rounded up: 1001 gives 2s, while 1000 below gives exactly
  // 1s and 0 gives 0s.
  EXPECT_EQ(colour.render(RunStatusNotice::retry(1001, 3, 5)),
            Lines{"\x1b[2mRetrying in 2s\xE2\x80\xA6 (attempt 3/5)\x1b[0m\n"});
  EXPECT_EQ(plain.render(RunStatusNotice::retry(1001, 3, 5)),
            Lines{"Retrying in 2s\xE2\x80\xA6 (attempt 3/5)\n"});
  EXPECT_EQ(plain.render(RunStatusNotice::retry(1000, 4, 8)),
            Lines{"Retrying in 1s\xE2\x80\xA6 (attempt 4/8)\n"});
  EXPECT_EQ(plain.render(RunStatusNotice::retry(0, 3, 3)),
            Lines{"Retrying in 0s\xE2\x80\xA6 (attempt 3/3)\n"});
  // Attempts 1 and 2 stay silent even with a long delay and attempts left; attempt 3 is the lowest
  // one these cases see printed.
  EXPECT_TRUE(plain.render(RunStatusNotice::retry(5000, 1, 5)).empty());
  EXPECT_TRUE(plain.render(RunStatusNotice::retry(5000, 2, 5)).empty());
}

TEST(RenderRunStatus, RetryLinesOnlyInDisplayModeOne) {
  // Values on both sides of 1 and the largest byte are tried, so a test for "not zero" or "at
  // least one" in the renderer would fail here.
  for (const std::uint8_t mode : std::vector<std::uint8_t>{0, 2, 255}) {
    Rendered r(true, mode);
    // Widening to int makes a failure message print the mode as a number; a uint8_t would be
    // streamed as a character.
    EXPECT_TRUE(r.render(RunStatusNotice::retry(1001, 3, 5)).empty()) << int{mode};
  }
}

TEST(RenderRunStatus, EnvironmentFaultLines) {
  const EnvironmentFaultPayload below{.firstLabel = "git", .secondLabel = "index.lock",
                                      .detail = "lock held", .count = 1, .limit = 3};
  // Only the count differs between the two payloads, so the extra "stopping this run" text can
  // come from nothing but the count reaching the limit.
  EnvironmentFaultPayload atLimit = below;
  atLimit.count = 3;
  Rendered colour(true);
  Rendered plain(false);
  EXPECT_EQ(plain.render(RunStatusNotice::make(NoticeKind::EnvironmentFault, below)),
            Lines{"environment fault 1/3 [git \xC2\xB7 index.lock]: lock held\n"});
  EXPECT_EQ(plain.render(RunStatusNotice::make(NoticeKind::EnvironmentFault, atLimit)),
            Lines{"environment fault 3/3 [git \xC2\xB7 index.lock]: lock held \xE2\x80\x94 stopping "
                  "this run; fix the environment, then continue.\n"});
  // Colour mode adds a leading sign as well as the escape codes, so the plain line is not simply
  // the coloured one with its escapes removed.
  EXPECT_EQ(colour.render(RunStatusNotice::make(NoticeKind::EnvironmentFault, below)),
            Lines{"\x1b[33m\xE2\x9A\xA0 environment fault 1/3 [git \xC2\xB7 index.lock]: lock "
                  "held\x1b[0m\n"});
}

TEST(RenderRunStatus, EnvironmentFaultDetailCutTo400Bytes) {
  const std::string detail(1000, 'd');
  Rendered plain(false);
  // The cut applies to the detail alone: the prefix, the labels and the final newline stay whole,
  // and no mark shows that 600 bytes were left out. A count of 0 is printed as it is.
  const auto lines = plain.render(RunStatusNotice::make(
      NoticeKind::EnvironmentFault,
      EnvironmentFaultPayload{.firstLabel = "a", .secondLabel = "b", .detail = detail, .count = 0,
                              .limit = 1}));
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "environment fault 0/1 [a \xC2\xB7 b]: " + std::string(400, 'd') + "\n");
}

TEST(RenderRunStatus, CompactionLines) {
  // Colour is off here, yet both expected lines carry escape codes: compaction reports are
  // coloured whatever the flag says.
  Rendered r(false);
  CompactionPayload p{.cause = "context_window_exceeded", .dropped = 12, .kept = 4};
  EXPECT_EQ(r.render(RunStatusNotice::make(NoticeKind::CompactionReport, p)),
            Lines{"\x1b[33m[context-window recovery (context_window_exceeded): dropped 12 oldest "
                  "messages, kept 4]\x1b[0m\n"});
  // This cause contains the recovery cause as a substring but must get the auto-compacted wording,
  // so the renderer cannot choose by a substring search.
  p.cause = "threshold after context_window_exceeded";
  EXPECT_EQ(r.render(RunStatusNotice::make(NoticeKind::CompactionReport, p)),
            Lines{"\x1b[33m[auto-compacted 12 old messages, kept last 4; cause=threshold after "
                  "context_window_exceeded]\x1b[0m\n"});
}

TEST(RenderRunStatus, OtherLineShapes) {
  Rendered colour(true);
  Rendered plain(false, 1, false);
  // Text goes through as it came, with no newline and no colour added, so streamed chunks can join
  // on one line.
  EXPECT_EQ(colour.render(RunStatusNotice::text("chunk")), Lines{"chunk"});
  EXPECT_EQ(colour.render(RunStatusNotice::make(NoticeKind::ColourStart)), Lines{"\x1b[32m"});
  EXPECT_TRUE(plain.render(RunStatusNotice::make(NoticeKind::ColourStart)).empty());
  // The payload's first field, "x", does not show in the line; the tool name does. The line starts
  // with a newline and ends without one.
  const auto tool = RunStatusNotice::make(NoticeKind::ToolCallStart, ToolCallPayload{"x", "Bash"});
  EXPECT_EQ(colour.render(tool), Lines{"\n\x1b[35m[Tool: Bash]\x1b[0m"});
  EXPECT_TRUE(plain.render(tool).empty());
  EXPECT_EQ(colour.render(RunStatusNotice::make(
                NoticeKind::ContextWarning, ContextWarningPayload{150000, 200000, 180000, 195000})),
            Lines{"\x1b[33m[context warning: 150000/200000 tokens, auto-compact at 180000, "
                  "blocking at 195000]\x1b[0m\n"});
  EXPECT_EQ(colour.render(RunStatusNotice::make(NoticeKind::LineEnd)), Lines{"\x1b[0m\n"});
  EXPECT_EQ(plain.render(RunStatusNotice::make(NoticeKind::LineEnd)), Lines{"\n"});
  // Colour and tool calls are both on in this sink, so the silence comes from the kind itself.
  // Overwriting the kind leaves the status-line payload in place, and its text must not leak out.
  for (const std::uint8_t kind : std::vector<std::uint8_t>{1, 4, 7, 9, 27, 37}) {
    RunStatusNotice n = RunStatusNotice::statusLine("ignored");
    n.kind = kind;
    EXPECT_TRUE(colour.render(n).empty()) << int{kind};
  }
}

TEST(RenderRunStatus, UsageAddsToTotalsAndSaturates) {
  Rendered r(false);
  // Usage produces no line; its effect is on the totals. Two renders of {1, 2, 3, 4} must give {2,
  // 4, 6, 8}, counter by counter.
  const auto usage = RunStatusNotice::make(NoticeKind::Usage, UsagePayload{{1, 2, 3, 4}});
  EXPECT_TRUE(r.render(usage).empty());
  EXPECT_TRUE(r.render(usage).empty());
  EXPECT_EQ(r.totals, (UsageCounters{2, 4, 6, 8}));
  r.totals[0] = UINT64_MAX - 1;
  (void)r.render(usage);
  EXPECT_EQ(r.totals[0], UINT64_MAX);
  // A null totals pointer is a valid setting: the notice is accepted and still prints nothing.
  r.sink.usageTotals = nullptr;
  EXPECT_TRUE(r.render(usage).empty());
}

TEST(RenderRunStatus, LineThatDoesNotFitIsDropped) {
  Rendered r(true);
  // The whole line is dropped, not shortened. Size limits differ by kind: this line would be about
  // 318 bytes, while a fault line with 400 bytes of detail is delivered.
  const std::string longName(300, 'n');
  EXPECT_TRUE(
      r.render(RunStatusNotice::make(NoticeKind::ToolCallStart, ToolCallPayload{"", longName}))
          .empty());
  const std::string longCause(400, 'c');
  EXPECT_TRUE(r.render(RunStatusNotice::make(NoticeKind::CompactionReport,
                                             CompactionPayload{.cause = longCause}))
                  .empty());
}

TEST(RenderRunStatus, DiscardSinkAndOperationForm) {
  UsageCounters totals{};
  StatusLineSink sink;
  sink.line = discardStatusLine;
  sink.usageTotals = &totals;
  // The queue carries the sink as an untyped context, and renderRunStatusOp is the form of the
  // renderer that takes it that way.
  const UserMessageQueue queue{.context = &sink, .reportStatus = renderRunStatusOp};
  queue.report(RunTag{1}, RunStatusNotice::text("dropped"));
  // Discarding lines does not discard usage: the counters still reach the totals.
  queue.report(RunTag{1}, RunStatusNotice::make(NoticeKind::Usage, UsagePayload{{5, 0, 0, 1}}));
  EXPECT_EQ(totals, (UsageCounters{5, 0, 0, 1}));
}

TEST(RenderRunStatus, CompactionProgressKindsHaveNoLine) {
  // Microcompact and the compaction start and finish notices are for the host only.
  Rendered r(true);
  const std::vector<RunStatusNotice> notices{
      RunStatusNotice::make(NoticeKind::Microcompact,
                            MicrocompactPayload{.name = "stale_tool_result_microcompact",
                                                .bytesBefore = 10,
                                                .bytesAfter = 5,
                                                .cause = "c",
                                                .resultsChanged = 1,
                                                .activeMessages = 3}),
      RunStatusNotice::make(NoticeKind::SummaryRequestFinished,
                            SummaryRequestFinishedPayload{.elapsedMs = 7, .status = "success"}),
      RunStatusNotice::make(NoticeKind::CompactionStarted, CompactionStartedPayload{.cause = "c"}),
      RunStatusNotice::make(NoticeKind::CompactionFinished,
                            CompactionFinishedPayload{.elapsedMs = 9, .result = "compacted"}),
  };
  // Parallel to the notices above, entry by entry. It pins the numeric values, so renumbering a
  // kind fails here; a new notice needs its number at the same position.
  const std::vector<std::uint8_t> kinds{17, 29, 30, 31};
  for (std::size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].kind, kinds[i]);
    EXPECT_TRUE(r.render(notices[i]).empty()) << int{kinds[i]};
  }
  // None of these payloads may be counted as usage, although several carry numbers.
  EXPECT_EQ(r.totals, UsageCounters{});
}

TEST(RenderRunStatusDeathTest, KindAbove37IsBrokenInvariant) {
  Rendered r(false);
  RunStatusNotice n;
  // The first value past the accepted range; 37 itself is rendered above and gives no line.
  n.kind = 38;
  // The statement runs in a child process, so its abort does not end the test program, and the
  // text is matched against what the child writes to stderr.
  EXPECT_DEATH(renderRunStatus(r.sink, RunTag{}, n), "broken invariant");
}

}  // namespace
}  // namespace engine::run
