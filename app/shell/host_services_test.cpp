/*
 * Checks the host services of a started application against the in-memory state of a null
 * platform. Most cases start a Driven application inside a temporary home, take the services its
 * composition filled, call an operation and then look at the returned error or at what the
 * platform recorded: armed timers, the last event detail, the window record. Failure paths are
 * mostly reached by copying the services and spoiling one field of the copy (available, runtime,
 * io or a platform slot), so the running application keeps its own. The start has to succeed
 * before the services are used, since they report failure until they are bound.
 */
#include "app/shell/host_services.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <expected>
#include <optional>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "ui/bridge/window_shell.h"

namespace app::shell::testing {
namespace {

// The error an answer holds, or none for an answer that succeeded: a fault that makes a refused
// call succeed then fails its check instead of reading an error that is not there.
template <class T>
std::optional<Error> failureOf(const std::expected<T, Error>& answer) {
  // The conditional needs one common type: nullopt converts to optional<Error> but not to a bare
  // Error, hence the explicit wrap. An empty optional compares unequal to each Error, so a call
  // that wrongly succeeds fails its EXPECT_EQ.
  return answer ? std::nullopt : std::optional<Error>(answer.error());
}

// Looks up an armed timer in the platform's table by its id. An entry that has the id but is no
// longer active is passed over, so null means "cancelled or never armed". The pointer leads into
// the platform's own table, so the tests look the timer up again after each arming or cancelling.
const ui::null_platform::TimerEntry* timerOf(const ui::null_platform::NullPlatformState& p, std::uint64_t tag) {
  for (std::size_t i = 0; i < p.timerCount; ++i)
    if (p.timers[i].id == tag && p.timers[i].active) return &p.timers[i];
  return nullptr;
}

TEST(HostServices, WakeTagsAreTheirLettersFromTheMostSignificantByteDown) {
  // Spells out "QZREVRYR": Q is 0x51 and ends in the top byte after seven shifts of 8 bits, Z is
  // 0x5A below it, and the final R is 0x52 in the lowest byte.
  EXPECT_EQ(kRevisionRetryTag, 0x515A524556525952ull);
  EXPECT_EQ(kScheduleTickTag, 0x515A53434844544Bull);
  // The last of the eight letters is never shifted, so masking the low byte gives it back.
  EXPECT_EQ(wakeTag("QZMCPCAT") & 0xFF, static_cast<std::uint64_t>('T'));
}

TEST(HostServices, TimersArmTheDelayToTheirDeadlineAndRefuseAnOverflow) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    AppHostServices& s = d.app().services;
    // A deadline already passed fires after one unit of its clock.
    ASSERT_TRUE(armScheduleTickTimer(&s, 0));
    ASSERT_NE(timerOf(d.platform, kScheduleTickTag), nullptr);
    // Deadline 0 lies far behind the wall clock, so the delay is clamped to one second, 1 *
    // 1'000'000'000 ns.
    EXPECT_EQ(timerOf(d.platform, kScheduleTickTag)->intervalNs, 1'000'000'000u);
    EXPECT_FALSE(timerOf(d.platform, kScheduleTickTag)->repeat);
    const ClockReading now = wallClockSeconds(&s);
    ASSERT_TRUE(now.valid);
    ASSERT_TRUE(armScheduleTickTimer(&s, now.value + 60));
    // Arming reads the clock again after `now` was taken. If a second boundary falls in between,
    // the delay is 59 s instead of 60 s, so both are accepted.
    EXPECT_GE(timerOf(d.platform, kScheduleTickTag)->intervalNs, 59'000'000'000u);
    EXPECT_LE(timerOf(d.platform, kScheduleTickTag)->intervalNs, 60'000'000'000u);
    // 64 bits of nanoseconds hold about 18.4 billion seconds. The largest count minus today's
    // clock is far beyond that, so the multiplication has to be refused rather than wrap to a
    // short delay.
    EXPECT_FALSE(armScheduleTickTimer(&s, ~std::uint64_t{0}));  // seconds in nanoseconds overflow
    cancelScheduleTickTimer(&s);
    EXPECT_EQ(timerOf(d.platform, kScheduleTickTag), nullptr);

    ASSERT_TRUE(armMcpCatalogTimer(&s, 0));
    // The same clamp in this timer's unit: one millisecond is 1'000'000 ns.
    EXPECT_EQ(timerOf(d.platform, kMcpCatalogTag)->intervalNs, 1'000'000u);
    const ClockReading ms = monotonicMillis(&s);
    EXPECT_TRUE(ms.valid);
    ASSERT_TRUE(armMcpCatalogTimer(&s, ms.value + 1000));
    // There is an upper bound alone: the clock moves on between the reading and the arming, so the
    // delay is 1000 ms less whatever has passed.
    EXPECT_LE(timerOf(d.platform, kMcpCatalogTag)->intervalNs, 1'000'000'000u);
    EXPECT_FALSE(armMcpCatalogTimer(&s, ~std::uint64_t{0}));
    cancelMcpCatalogTimer(&s);
    EXPECT_EQ(timerOf(d.platform, kMcpCatalogTag), nullptr);

    // Services that are not available do nothing.
    AppHostServices gone;
    EXPECT_FALSE(armScheduleTickTimer(&gone, 0));
    EXPECT_FALSE(armMcpCatalogTimer(&gone, 0));
    EXPECT_EQ(failureOf(requestMainLoopWake(gone)), Error::RuntimeUnavailable);
    EXPECT_EQ(failureOf(openUrl(gone, "https://example.org")), Error::RuntimeUnavailable);
    // Default-built services have recorded no thread, so no thread counts as the main one. The
    // running services were bound during d.start() on this same thread.
    EXPECT_FALSE(isMainThread(gone));
    EXPECT_TRUE(isMainThread(s));
  });
  EXPECT_EQ(result, "");
}

// Both clocks answer only while the host runs: without services, or once their availability
// byte is 0, the reading is not valid, whatever the system clock says.
TEST(HostServices, TheClocksReadOnlyWhileTheHostRuns) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    AppHostServices& s = d.app().services;
    // Both clocks share one signature, noexcept included, so a single loop can put them through
    // the same three states.
    const struct {
      const char* name;
      ClockReading (*read)(void*) noexcept;
    } clocks[] = {{"monotonicMillis", &monotonicMillis}, {"wallClockSeconds", &wallClockSeconds}};
    for (const auto& clock : clocks) {
      SCOPED_TRACE(clock.name);
      EXPECT_TRUE(clock.read(&s).valid);
      EXPECT_FALSE(clock.read(nullptr).valid);
      s.available = 0;
      const ClockReading stopped = clock.read(&s);
      // Availability is restored before the checks because these are the live services: the next
      // clock in the table expects a valid reading, and the application still has to be shut down
      // with them.
      s.available = 1;
      EXPECT_FALSE(stopped.valid);
      EXPECT_EQ(stopped.value, 0u);
    }
  });
  EXPECT_EQ(result, "");
}

// Each clock counts in its own unit: the monotonic milliseconds and the wall-clock seconds lie
// between two readings of the system's clocks in that unit taken around them.
TEST(HostServices, TheClocksCountInTheirOwnUnits) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    AppHostServices& s = d.app().services;
    // Converts to whole nanoseconds first and then divides, rounding down: 5 s and 250'000'000 ns
    // with divisor 1'000'000 give 5250. The failure check is an EXPECT because an ASSERT returns
    // without a value, which a lambda returning a number cannot do.
    const auto read = [](clockid_t id, std::uint64_t divisor) {
      timespec ts{};
      EXPECT_EQ(clock_gettime(id, &ts), 0);
      return (static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec)) / divisor;
    };
    const std::uint64_t msBefore = read(CLOCK_MONOTONIC, 1'000'000);
    const ClockReading ms = monotonicMillis(&s);
    const std::uint64_t msAfter = read(CLOCK_MONOTONIC, 1'000'000);
    ASSERT_TRUE(ms.valid);
    // Equality is allowed at both ends, as the three readings often fall within the same
    // millisecond.
    EXPECT_GE(ms.value, msBefore);
    EXPECT_LE(ms.value, msAfter);
    const std::uint64_t sBefore = read(CLOCK_REALTIME, 1'000'000'000);
    const ClockReading seconds = wallClockSeconds(&s);
    const std::uint64_t sAfter = read(CLOCK_REALTIME, 1'000'000'000);
    ASSERT_TRUE(seconds.valid);
    EXPECT_GE(seconds.value, sBefore);
    EXPECT_LE(seconds.value, sAfter);
  });
  EXPECT_EQ(result, "");
}

TEST(HostServices, EventDetailsDirectoriesAndRandomBytes) {
  TestHome home;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    AppHostServices& s = d.app().services;
    EXPECT_TRUE(emitWindowEvent(s, 1, "x", " {\"a\":1}\n").has_value());
    // The leading space is gone while the trailing newline is still there: the platform receives
    // the detail from its first significant character on.
    EXPECT_EQ(d.platform.viewEventDetail.view(), "{\"a\":1}\n");
    // In turn: no value at all, two values, a member without its value, and a literal cut short.
    for (std::string_view bad : {"", "{} {}", "{\"a\":}", "nul"})
      EXPECT_EQ(failureOf(emitWindowEvent(s, 1, "x", bad)), Error::InvalidJsonEventDetail) << bad;

    for (std::string_view path : {"", "relative/dir", "./x"}) EXPECT_EQ(failureOf(openDirectory(s, path)), Error::InvalidPath);
    home.dir.write("plain", "x");
    EXPECT_EQ(failureOf(openDirectory(s, home.dir.file("plain"))), Error::NotDir);
    EXPECT_EQ(failureOf(openDirectory(s, home.dir.file("missing"))), Error::FileNotFound);
    auto fd = openDirectory(s, home.dir.path());
    ASSERT_TRUE(fd.has_value());
    // Close-on-exec keeps the folder's descriptor from leaking into programs the application
    // starts.
    EXPECT_EQ(fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(*fd);

    EXPECT_EQ(appErrorOf(ui::PlatformError::FileNotFound), Error::FileNotFound);
    EXPECT_EQ(appErrorOf(ui::PlatformError::UnsupportedService), Error::UnsupportedService);
    // CloseFailed has no application error of the same name, so it falls back to IoFailed.
    EXPECT_EQ(appErrorOf(ui::PlatformError::CloseFailed), Error::IoFailed);
    EXPECT_EQ(platformErrorOf(Error::InvalidJsonEventDetail), ui::PlatformError::InvalidJsonEventDetail);
    EXPECT_EQ(platformErrorOf(Error::FileNotFound), ui::PlatformError::FileNotFound);

    unsigned char bytes[32] = {};
    ASSERT_TRUE(fillRandomBytes(s, bytes, sizeof bytes));
    int zero = 0;
    for (unsigned char b : bytes) zero += b == 0 ? 1 : 0;
    // 32 random bytes hold 32/256 = 0.125 zeros on average, so eight or more practically never
    // occur, while a buffer left unfilled would count 32.
    EXPECT_LT(zero, 8);
    // A random source that fails is reported, never a buffer passed off as random.
    FaultingIo faulting(s.io);
    AppHostServices failing = s;
    failing.io = faulting.io();
    // The fault is armed for the first draw through the copy, so the second draw shows that a
    // failure does not stick.
    faulting.arm(IoOp::randomBytes, 1);
    EXPECT_FALSE(fillRandomBytes(failing, bytes, sizeof bytes));
    EXPECT_TRUE(fillRandomBytes(failing, bytes, sizeof bytes)) << "the next draw succeeds again";
  });
  EXPECT_EQ(result, "");
}

// The host operations' unavailable rule: RuntimeUnavailable while the services are not
// available, UnsupportedService when the platform lacks the operation, else the platform's
// answer.
TEST(HostServices, OperationsFollowTheUnavailableRule) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const AppHostServices& running = d.app().services;
    // Each row pairs a call with the platform slot it depends on. armTimer stands before
    // cancelTimer with the same tag, so the running cancel has a timer to find.
    const struct {
      const char* name;
      std::expected<void, Error> (*run)(const AppHostServices&);
      void (*drop)(ui::PlatformSlots&);
    } operations[] = {
        {"requestMainLoopWake", [](const AppHostServices& s) { return requestMainLoopWake(s); },
         [](ui::PlatformSlots& p) { p.wakeFromThread = nullptr; }},
        {"armTimer", [](const AppHostServices& s) { return armTimer(s, wakeTag("QZTESTTM"), 1'000'000'000, false); },
         [](ui::PlatformSlots& p) { p.setTimer = nullptr; }},
        {"cancelTimer", [](const AppHostServices& s) { return cancelTimer(s, wakeTag("QZTESTTM")); },
         [](ui::PlatformSlots& p) { p.cancelTimer = nullptr; }},
        {"openUrl", [](const AppHostServices& s) { return openUrl(s, "https://example.org/"); },
         [](ui::PlatformSlots& p) { p.openUrl = nullptr; }},
    };
    for (const auto& op : operations) {
      SCOPED_TRACE(op.name);
      EXPECT_TRUE(op.run(running).has_value());
      AppHostServices stopped = running;
      stopped.available = 0;
      ASSERT_FALSE(op.run(stopped).has_value());
      EXPECT_EQ(failureOf(op.run(stopped)), Error::RuntimeUnavailable);
      AppHostServices lacking = running;
      // The slot is cleared in a copy, which leaves the platform operations of `running` in place
      // for the next row.
      op.drop(lacking.platform.slots);
      ASSERT_FALSE(op.run(lacking).has_value());
      EXPECT_EQ(failureOf(op.run(lacking)), Error::UnsupportedService);
    }
  });
  EXPECT_EQ(result, "");
}

// An event detail is one JSON value with any of the six whitespace characters around it; it is
// checked before the runtime is looked for.
TEST(HostServices, AnEventDetailMayStandInAnyWhitespace) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const AppHostServices& s = d.app().services;
    // JSON itself counts space, tab, line feed and carriage return as whitespace; vertical tab and
    // form feed are accepted here in addition.
    for (const char space : std::string_view(" \t\n\v\f\r")) {
      SCOPED_TRACE(static_cast<int>(space));
      const std::string around = std::string(1, space) + "[1]" + std::string(1, space);
      EXPECT_TRUE(emitWindowEvent(s, 1, "x", around).has_value());
      // Compares the first three characters because the whitespace after the value is passed
      // along.
      EXPECT_EQ(d.platform.viewEventDetail.view().substr(0, 3), "[1]");
    }
    AppHostServices none = s;
    none.runtime = nullptr;
    // Both faults are present here, and the answer names the detail: its check comes first. With a
    // good detail the next call gets as far as the missing runtime.
    EXPECT_EQ(failureOf(emitWindowEvent(none, 1, "x", "[1] [2]")), Error::InvalidJsonEventDetail);
    EXPECT_EQ(failureOf(emitWindowEvent(none, 1, "x", "[1]")), Error::RuntimeUnavailable);
  });
  EXPECT_EQ(result, "");
}

// The chrome operations serve window 1 only, and nothing without a runtime.
TEST(HostServices, ChromeOperationsServeOnlyTheMainWindow) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const AppHostServices& s = d.app().services;
    AppHostServices none = s;
    none.runtime = nullptr;
    for (const bool maximizedFirst : {true, false}) {
      SCOPED_TRACE(maximizedFirst);
      EXPECT_TRUE(readChromeState(s, 1, maximizedFirst).has_value());
      EXPECT_EQ(failureOf(readChromeState(s, 2, maximizedFirst)), Error::WindowIdentityMismatch);
      EXPECT_EQ(failureOf(readChromeState(none, 1, maximizedFirst)), Error::RuntimeUnavailable);
    }
    for (const ChromeAction action : {ChromeAction::minimize, ChromeAction::toggle_maximize, ChromeAction::close}) {
      SCOPED_TRACE(static_cast<int>(action));
      EXPECT_EQ(failureOf(controlWindowChrome(s, 2, action)), Error::WindowIdentityMismatch);
      EXPECT_EQ(failureOf(controlWindowChrome(none, 1, action)), Error::RuntimeUnavailable);
    }
    // Without the platform's frame read the geometry is zeros; a frame read that fails is no
    // geometry at all.
    AppHostServices frameless = s;
    frameless.platform.slots.getWindowFrame = nullptr;
    AppHostServices refusing = s;
    // A lambda without captures converts to the slot's plain function pointer. It leaves the
    // metrics unwritten, and its WindowNotFound has to surface as WindowUnavailable.
    refusing.platform.slots.getWindowFrame = [](void*, std::uint64_t, ui::WindowMetrics*) {
      return ui::PlatformError::WindowNotFound;
    };
    for (const bool maximizedFirst : {true, false}) {
      SCOPED_TRACE(maximizedFirst);
      const auto zeros = readChromeState(frameless, 1, maximizedFirst);
      ASSERT_TRUE(zeros.has_value());
      EXPECT_EQ(zeros->top, 40.0);
      EXPECT_EQ(zeros->left + zeros->bottom + zeros->right + zeros->x + zeros->y + zeros->width + zeros->height, 0.0);
      // ChromeState starts with rendererControls false, so true shows that the read sets it even
      // when there is no frame to ask.
      EXPECT_TRUE(zeros->rendererControls);
      EXPECT_EQ(failureOf(readChromeState(refusing, 1, maximizedFirst)), Error::WindowUnavailable);
    }
    // A platform without a minimize operation says so instead of minimizing nothing.
    AppHostServices lacking = s;
    lacking.platform.slots.minimizeWindow = nullptr;
    EXPECT_EQ(failureOf(controlWindowChrome(lacking, 1, ChromeAction::minimize)), Error::UnsupportedService);
    ASSERT_NE(mainWindowRecordOf(d.state), nullptr);
    // Read after the loops above, so a toggle or close that took effect despite its refusal would
    // show in the record.
    EXPECT_FALSE(mainWindowRecordOf(d.state)->maximized) << "no refused action acted on window 1";
    EXPECT_FALSE(mainWindowRecordOf(d.state)->hidden);
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
