/*
 * Checks a set of desktop services, from clipboard and credentials to dialogs, timers, media and
 * image decoding, by calling them through the function table that slots() returns, with the
 * context from ctx(). A test sets state_->config where an answer is configurable, calls a slot,
 * compares the returned PlatformError, and then looks at the output buffer or at what the call
 * recorded in state_. Text results come back through a buffer and capacity given by the caller
 * plus a Text out parameter. Order matters inside a test, because later expectations build on the
 * records that earlier calls left behind.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <thread>

#include "ui/null_platform/null_test_support.h"

namespace ui::null_platform {
namespace {

// The clipboard holds one pair of type and data, so storing HTML makes the earlier plain text
// unreadable, and storing text would do the same to HTML. A read must name the stored type, and an
// empty clipboard answers with the same UnsupportedService as a type mismatch.
TEST_F(NullPlatformTest, ClipboardKeepsOneTypeAtATime) {
  PlatformSlots& s = slots();
  char buffer[16];
  Text out;
  EXPECT_EQ(s.readClipboardText(ctx(), buffer, sizeof buffer, &out), PlatformError::UnsupportedService);
  ASSERT_EQ(s.writeClipboardText(ctx(), Text("abc")), PlatformError::Success);
  ASSERT_EQ(s.readClipboardText(ctx(), buffer, sizeof buffer, &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "abc");
  // "abc" needs three bytes, so a capacity of 2 is refused with an error and not answered with a
  // shortened text.
  EXPECT_EQ(s.readClipboardText(ctx(), buffer, 2, &out), PlatformError::NoSpaceLeft);
  EXPECT_EQ(s.readClipboardData(ctx(), Text("text/html"), buffer, sizeof buffer, &out), PlatformError::UnsupportedService);
  const ClipboardData html{Text("text/html"), Text("<b>")};
  ASSERT_EQ(s.writeClipboardData(ctx(), &html), PlatformError::Success);
  ASSERT_EQ(s.readClipboardData(ctx(), Text("text/html"), buffer, sizeof buffer, &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "<b>");
  EXPECT_EQ(s.readClipboardText(ctx(), buffer, sizeof buffer, &out), PlatformError::UnsupportedService);
  // 65,537 is one byte more than 64 KiB. The failed write is not free of effects: the two checks
  // on state_ pin down which half of the pair it changes.
  const std::string big(65'537, 'x');
  EXPECT_EQ(s.writeClipboardText(ctx(), big), PlatformError::NoSpaceLeft);
  EXPECT_EQ(state_->clipboardType.view(), "text/plain");  // the type changed, the data did not
  EXPECT_EQ(state_->clipboardData.view(), "<b>");
}

// Walks one key through store, read, replace and delete, and probes the field sizes on the way.
// The steps share the record ("svc", "acct"), so the count of 1 further down also proves that none
// of the rejected records was added.
TEST_F(NullPlatformTest, CredentialsLimitsAndRoundTrips) {
  PlatformSlots& s = slots();
  // The secret of 16,384 bytes is accepted and the one with a single byte more is refused. The
  // account of 257 bytes is too long as well.
  const std::string secret(16'384, 's'), tooLong(16'385, 's'), account257(257, 'a');
  CredentialRecord r{Text("svc"), Text("acct"), secret};
  ASSERT_EQ(s.setCredential(ctx(), &r), PlatformError::Success);
  std::vector<char> buffer(16'384);
  Text out;
  const CredentialKey key{Text("svc"), Text("acct")};
  ASSERT_EQ(s.getCredential(ctx(), &key, buffer.data(), buffer.size(), &out), PlatformError::Success);
  EXPECT_EQ(out.view(), secret);
  // The stored secret is 16,384 bytes long, so 100 bytes of room give NoSpaceLeft. The entry
  // itself stays in place.
  EXPECT_EQ(s.getCredential(ctx(), &key, buffer.data(), 100, &out), PlatformError::NoSpaceLeft);
  // Each record breaks one field and keeps the others valid: a secret that is too long, an empty
  // service, and an account that is too long. The empty service also yields
  // CredentialFieldTooLarge, so that error covers more than length.
  const CredentialRecord bad[] = {{Text("svc"), Text("acct"), tooLong},
                                  {Text(""), Text("acct"), Text("x")},
                                  {Text("svc"), account257, Text("x")}};
  for (const CredentialRecord& b : bad) EXPECT_EQ(s.setCredential(ctx(), &b), PlatformError::CredentialFieldTooLarge);
  const std::string service129(129, 's');
  const CredentialRecord longService{service129, Text("acct"), Text("x")};
  EXPECT_EQ(s.setCredential(ctx(), &longService), PlatformError::CredentialFieldTooLarge);
  // A second store under the same key replaces the secret; the map keeps one entry.
  const CredentialRecord again{Text("svc"), Text("acct"), Text("second")};
  ASSERT_EQ(s.setCredential(ctx(), &again), PlatformError::Success);
  EXPECT_EQ(state_->credentialCount, 1u);
  ASSERT_EQ(s.getCredential(ctx(), &key, buffer.data(), buffer.size(), &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "second");
  // The service and account stay apart: "sv" + "cacct" is another key.
  const CredentialKey shifted{Text("sv"), Text("cacct")};
  EXPECT_EQ(s.getCredential(ctx(), &shifted, buffer.data(), buffer.size(), &out), PlatformError::CredentialNotFound);
  ASSERT_EQ(s.deleteCredential(ctx(), &key), PlatformError::Success);
  // Deleting is not idempotent: the second call reports that the key is gone.
  EXPECT_EQ(s.deleteCredential(ctx(), &key), PlatformError::CredentialNotFound);
  // An empty secret is a valid value and differs from a missing entry. Reading it succeeds even
  // with a capacity of 0, since there are no bytes to copy.
  const CredentialRecord empty{Text("svc"), Text("empty"), Text("")};
  ASSERT_EQ(s.setCredential(ctx(), &empty), PlatformError::Success);
  const CredentialKey emptyKey{Text("svc"), Text("empty")};
  ASSERT_EQ(s.getCredential(ctx(), &emptyKey, buffer.data(), 0, &out), PlatformError::Success);
  EXPECT_EQ(out.size, 0u);
}

// Eight threads store, read back and delete under the same service at the same time, each with its
// own account. As no two threads share a key, a thread must find exactly the secret it has just
// stored; anything else means that one thread's change disturbed another's entry.
TEST_F(NullPlatformTest, EightThreadsKeepTheCredentialMapWhole) {
  PlatformSlots& s = slots();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is captured by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      const std::string account = "account-" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        const std::string secret = account + "-" + std::to_string(i);
        const CredentialRecord r{Text("svc"), account, secret};
        // A failing ASSERT returns from the lambda, so it ends this thread's work but neither the
        // other threads nor the test body.
        ASSERT_EQ(s.setCredential(ctx(), &r), PlatformError::Success);
        char buffer[64];
        Text out;
        const CredentialKey key{Text("svc"), account};
        ASSERT_EQ(s.getCredential(ctx(), &key, buffer, sizeof buffer, &out), PlatformError::Success);
        ASSERT_EQ(out.view(), secret);
        // Deleting on every third round makes entries come and go while other threads search the
        // map. The last delete is at i = 198 (198 % 3 = 0); round 199 stores again and leaves its
        // entry, as 199 % 3 = 1.
        if (i % 3 == 0) {
          ASSERT_EQ(s.deleteCredential(ctx(), &key), PlatformError::Success);
        }
      }
    });
  }
  // All threads must be joined before state_ is read directly, since the count below is read
  // without any lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(state_->credentialCount, 8u);  // the last store of each thread (i = 199) was kept
  for (int t = 0; t < 8; ++t) {
    const std::string account = "account-" + std::to_string(t);
    char buffer[64];
    Text out;
    const CredentialKey key{Text("svc"), account};
    ASSERT_EQ(s.getCredential(ctx(), &key, buffer, sizeof buffer, &out), PlatformError::Success);
    EXPECT_EQ(out.view(), account + "-199");
  }
}

// Dialogs answer at once with fixed or configured values and keep a record of what they were
// asked, which is how the test sees that the options arrived.
TEST_F(NullPlatformTest, DialogsFixedAnswersAndRecords) {
  PlatformSlots& s = slots();
  char buffer[64];
  Text out;
  SaveDialogOptions save{Text("Save"), Text("/w"), Text("/w/report.md"), nullptr, 0};
  ASSERT_EQ(s.showSaveDialog(ctx(), &save, buffer, sizeof buffer, &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "/w/report.md");
  // With no default name the answer is a fixed path. It has 24 characters, so the next call with a
  // capacity of 10 fails.
  save.defaultName = Text("");
  ASSERT_EQ(s.showSaveDialog(ctx(), &save, buffer, sizeof buffer, &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "/tmp/durezi-zad-save.txt");
  EXPECT_EQ(s.showSaveDialog(ctx(), &save, buffer, 10, &out), PlatformError::NoSpaceLeft);
  std::size_t count = 0, bytes = 0;
  const Text patterns[] = {Text("*.md"), Text("*.txt")};
  const DialogFilter filter{Text("Text"), patterns, 2};
  OpenDialogOptions open{Text("Open"), Text("/w"), &filter, 1, true, false};
  // The call fails for lack of room, yet the checks below find its filter patterns and flags in
  // lastDialog: the request is recorded even when the answer can't be delivered.
  EXPECT_EQ(s.showOpenDialog(ctx(), &open, buffer, 23, &count, &bytes), PlatformError::NoSpaceLeft);
  EXPECT_EQ(state_->lastDialog.patterns, (std::vector<std::string>{"*.md", "*.txt"}));
  EXPECT_TRUE(state_->lastDialog.allowDirectories);
  // The configuration is changed after slots() was called and still takes effect, so the button is
  // looked up when the dialog is shown.
  state_->config.messageDialogButton = 2;
  const MessageDialog message{Text("T"), Text("M"), Text("I"), Text("P"), Text("S"), Text("3"), MessageDialogStyle::critical};
  std::uint32_t button = 0;
  ASSERT_EQ(s.showMessageDialog(ctx(), &message, &button), PlatformError::Success);
  EXPECT_EQ(button, 2u);
  EXPECT_EQ(state_->lastMessageDialog.texts[0], "T");
  EXPECT_EQ(state_->lastMessageDialog.texts[5], "3");
  EXPECT_EQ(state_->lastMessageDialog.style, MessageDialogStyle::critical);
}

// Notifications live in 16 records. A new id takes the record at the running counter modulo 16 and
// overwrites what was there, while an id that is still present is updated in its own record.
TEST_F(NullPlatformTest, NotificationsReuseRecords) {
  PlatformSlots& s = slots();
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) ids.push_back("n" + std::to_string(i));
  for (int i = 0; i < 16; ++i) {
    const Notification n{ids[static_cast<std::size_t>(i)], Text("t"), Text(""), Text("b"), Text(""), Text("open")};
    ASSERT_EQ(s.showNotification(ctx(), &n), PlatformError::Success);
  }
  const Notification seventeenth{ids[16], Text("t"), Text(""), Text("b"), Text(""), Text("cmd")};
  ASSERT_EQ(s.showNotification(ctx(), &seventeenth), PlatformError::Success);
  EXPECT_EQ(state_->notifications[0].id.view(), "n16");  // counter 16 mod 16
  // "n5" is still in record 5, so it is replaced there and doesn't take record 1, which would be
  // next in turn. The replacement count of 1 shows that overwriting "n0" with "n16" was not
  // counted as a replacement.
  const Notification repeat{ids[5], Text("t"), Text(""), Text("b"), Text(""), Text("again")};
  ASSERT_EQ(s.showNotification(ctx(), &repeat), PlatformError::Success);
  EXPECT_EQ(state_->notifications[5].actionCommand.view(), "again");
  EXPECT_EQ(state_->notificationReplacements, 1u);
  // A body of 1,025 bytes is refused with an error and is not cut to fit.
  const std::string body(1025, 'b');
  const Notification tooLong{Text("x"), Text("t"), Text(""), body, Text(""), Text("")};
  EXPECT_EQ(s.showNotification(ctx(), &tooLong), PlatformError::NoSpaceLeft);
}

// Covers the fixed tables for trays and timers, which free their places differently: removing a
// tray makes room for a new id, but cancelling a timer does not.
TEST_F(NullPlatformTest, TraysTimersAndShell) {
  PlatformSlots& s = slots();
  TrayOptions tray{};
  tray.title = Text("T");
  tray.visible = true;
  for (std::uint32_t id = 1; id <= 8; ++id) ASSERT_EQ(s.updateTray(ctx(), id, &tray), PlatformError::Success);
  EXPECT_EQ(s.updateTray(ctx(), 9, &tray), PlatformError::UnsupportedService);
  // Removing an unknown id succeeds and leaves the count at 8, so callers need not track whether a
  // tray still exists.
  EXPECT_EQ(s.removeTrayIcon(ctx(), 42), PlatformError::Success);
  EXPECT_EQ(state_->trayCount, 8u);
  ASSERT_EQ(s.removeTrayIcon(ctx(), 3), PlatformError::Success);
  EXPECT_EQ(s.updateTray(ctx(), 9, &tray), PlatformError::Success);
  // Unlike removal, changing the title of an unknown tray is an error.
  EXPECT_EQ(s.setTrayTitle(ctx(), 12, Text("x")), PlatformError::InvalidTrayOptions);
  std::vector<TrayMenuItem> items(33);
  EXPECT_EQ(s.setTrayMenu(ctx(), 1, items.data(), 33), PlatformError::InvalidTrayOptions);
  EXPECT_EQ(s.setTrayMenu(ctx(), 1, items.data(), 32), PlatformError::Success);

  for (std::uint64_t id = 1; id <= 16; ++id) ASSERT_EQ(s.setTimer(ctx(), id, 1000, false), PlatformError::Success);
  EXPECT_EQ(s.setTimer(ctx(), 17, 1000, false), PlatformError::UnsupportedService);
  // The timer table is full here, but id 4 already has a record, so setting it again updates that
  // record and needs no new one.
  EXPECT_EQ(s.setTimer(ctx(), 4, 2000, true), PlatformError::Success);
  EXPECT_EQ(s.cancelTimer(ctx(), 4), PlatformError::Success);
  EXPECT_EQ(s.setTimer(ctx(), 17, 1000, false), PlatformError::UnsupportedService);  // a cancelled record stays

  ASSERT_EQ(s.openUrl(ctx(), Text("https://example.invalid/")), PlatformError::Success);
  EXPECT_EQ(state_->openedUrl.view(), "https://example.invalid/");
  // The flag works once: it makes the next call fail and is then cleared by the slot, as the call
  // after that succeeds with no reset in the test.
  state_->failNextOpenUrl = true;
  EXPECT_EQ(s.openUrl(ctx(), Text("x")), PlatformError::UnsupportedService);
  EXPECT_EQ(s.openUrl(ctx(), Text("y")), PlatformError::Success);
  EXPECT_EQ(s.revealPath(ctx(), std::string(4097, 'p')), PlatformError::NoSpaceLeft);
  EXPECT_EQ(state_->revealedPath.length, 0u);
  // Failed calls are logged too, with their error name. The argument is cut to 256 characters in
  // the log, although the path had 4,097.
  EXPECT_EQ(state_->operationLog.back(), "revealPath " + std::string(256, 'p') + " -> NoSpaceLeft");
}

// A list is accepted or refused as a whole. After a refusal the previously installed shortcuts
// must still be in force, which the unchanged counts show.
TEST_F(NullPlatformTest, ShortcutsAndMenusAreValidatedBeforeAnythingIsInstalled) {
  PlatformSlots& s = slots();
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) ids.push_back("s" + std::to_string(i));
  std::vector<ShortcutRecord> shortcuts;
  for (const std::string& id : ids) shortcuts.push_back(ShortcutRecord{id, Text("k"), ModifierFlags{true, false, false, false, false}});
  ASSERT_EQ(s.setShortcuts(ctx(), shortcuts.data(), 2), PlatformError::Success);
  EXPECT_EQ(state_->shortcutCount, 2u);
  EXPECT_EQ(s.setShortcuts(ctx(), shortcuts.data(), 65), PlatformError::InvalidShortcut);
  EXPECT_EQ(state_->shortcutCount, 2u);
  ASSERT_EQ(s.setShortcuts(ctx(), shortcuts.data(), 64), PlatformError::Success);
  // The bad key sits at index 10 of 20. Installing while checking would leave a count of 10 or so;
  // the count stays at 64, so the whole list is checked first.
  shortcuts[10].key = Text("f13");
  EXPECT_EQ(s.setShortcuts(ctx(), shortcuts.data(), 20), PlatformError::InvalidShortcut);
  EXPECT_EQ(state_->shortcutCount, 64u);

  const MenuItemRecord item{Text("Item"), Text("app.item"), Text(""), {}, false, 0};
  const std::vector<MenuItemRecord> many(65, item);
  // 17 menus are one too many. The same vector is used again below with a count of 16, which is
  // accepted.
  std::vector<MenuRecord> menus(17, MenuRecord{Text("M"), &item, 1});
  EXPECT_EQ(s.setMenuBar(ctx(), menus.data(), 17), PlatformError::InvalidMenuOptions);
  // The first menu has 64 items and the second 65, so a check that looked at the first menu alone
  // would miss the problem.
  const MenuRecord big[] = {{Text("A"), many.data(), 64}, {Text("B"), many.data(), 65}};
  EXPECT_EQ(s.setMenuBar(ctx(), big, 2), PlatformError::InvalidMenuOptions);
  ASSERT_EQ(s.setMenuBar(ctx(), menus.data(), 16), PlatformError::Success);
  EXPECT_EQ(state_->menuCount, 16u);
}

// Formats milliseconds since 1970 after adding the configured offset in minutes. Style 0 gives the
// date, 1 the time and 2 both.
TEST_F(NullPlatformTest, LocalDateTimeFromTheConfiguredOffset) {
  struct Case {
    std::int64_t ms;
    std::int16_t offset;
    std::uint8_t style;
    std::string_view want;
  };
  // -1 ms must round down to the second before 1970; rounding toward zero would give 00:00:00. In
  // the last case 1 s minus 90 minutes is -5,399 s, which is 81,001 s into the previous day, or
  // 22:30:01. Its style 5 is formatted like style 2. The date in 2000 checks that a century year
  // divisible by 400 has a leap day.
  const Case cases[] = {
      {0, 0, 2, "1970-01-01 00:00:00"}, {0, 0, 0, "1970-01-01"},         {0, 0, 1, "00:00:00"},
      {-1, 0, 2, "1969-12-31 23:59:59"}, {0, 60, 2, "1970-01-01 01:00:00"}, {951'782'400'000, 0, 0, "2000-02-29"},
      {1'000, -90, 5, "1969-12-31 22:30:01"},
  };
  PlatformSlots& s = slots();
  for (const Case& c : cases) {
    state_->config.utcOffsetMinutes = c.offset;
    char buffer[32];
    Text out;
    ASSERT_EQ(s.formatLocalDateTime(ctx(), c.ms, c.style, buffer, sizeof buffer, &out), PlatformError::Success) << c.want;
    EXPECT_EQ(out.view(), c.want);
  }
  // The last case left the offset at -90, which would shift the boundary values below by an hour
  // and a half.
  state_->config.utcOffsetMinutes = 0;
  // "9999-12-31" fills these 10 bytes exactly, so no room for a terminator is needed. The full
  // form has 19 characters and doesn't fit.
  char small[10];
  Text out;
  EXPECT_EQ(s.formatLocalDateTime(ctx(), 253'402'300'799'000, 0, small, sizeof small, &out), PlatformError::Success);
  EXPECT_EQ(out.view(), "9999-12-31");
  EXPECT_EQ(s.formatLocalDateTime(ctx(), 0, 2, small, sizeof small, &out), PlatformError::NoSpaceLeft);
  // This value lies before the start of year 0, at -62,167,219,200,000 ms. The one in the next
  // check is the first millisecond of year 10000, one second after the last value accepted above.
  EXPECT_EQ(s.formatLocalDateTime(ctx(), -62'200'000'000'000, 0, small, sizeof small, &out), PlatformError::InvalidTimestamp);
  EXPECT_EQ(s.formatLocalDateTime(ctx(), 253'402'300'800'000, 0, small, sizeof small, &out), PlatformError::InvalidTimestamp);
}

// Media calls report durations and sizes taken from configuration or defaults, and need a loaded
// source: playing before a load and seeking after an unload are both errors.
TEST_F(NullPlatformTest, AudioAndVideoAnswerFromTheirTables) {
  state_->config.audio = state_->config.video = true;
  state_->config.audioFilePresent = true;
  // Maps a file extension to a duration in milliseconds. The .mp3 file has no entry, so it gets
  // the default of 120,000 and the seek to 600,000 stops there; the .ogg file gets 5,000.
  const AudioTableEntry audio[] = {{Text(".ogg"), 5'000}};
  state_->config.audioTable = audio;
  state_->config.audioTableCount = 1;
  PlatformSlots& s = slots();
  EXPECT_EQ(s.playAudio(ctx()), PlatformError::InvalidAudioOptions);
  ASSERT_EQ(s.loadAudio(ctx(), Text("/m/song.mp3")), PlatformError::Success);
  ASSERT_EQ(s.seekAudio(ctx(), 600'000), PlatformError::Success);
  EXPECT_EQ(state_->audioPositionMs, 120'000u);
  ASSERT_EQ(s.loadAudio(ctx(), Text("/m/song.ogg")), PlatformError::Success);
  EXPECT_EQ(state_->audioDurationMs, 5'000u);
  EXPECT_EQ(s.loadAudio(ctx(), std::string(1025, 'a')), PlatformError::AudioPathTooLarge);
  state_->config.videoSourcePresent = true;
  const VideoSource source{Text("/v/clip.webm"), {}, 7};
  ASSERT_EQ(s.loadVideo(ctx(), &source), PlatformError::Success);
  EXPECT_EQ(state_->videoDurationMs, 60'000u);
  EXPECT_EQ(state_->videoWidth, 640u);
  EXPECT_EQ(state_->videoHeight, 360u);
  ASSERT_EQ(s.unloadVideo(ctx()), PlatformError::Success);
  EXPECT_EQ(s.seekVideo(ctx(), 1), PlatformError::InvalidVideoOptions);
}

// A capture start reports back through a callback while the call is still running, so the test can
// look at the received packets right after it returns, with no waiting.
TEST_F(NullPlatformTest, CaptureSendsOneStartedPacketAndInputRegionsHaveALimit) {
  state_->config.microphone = true;
  PlatformSlots& s = slots();
  struct Packets {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> seen;
    // Static, because the callback is a plain function pointer; the object travels separately as
    // the user pointer and the tag is handed back unchanged.
    static std::uint8_t receive(void* user, std::uint64_t tag, const AudioCapturePacket* p) {
      EXPECT_EQ(tag, 11u);
      static_cast<Packets*>(user)->seen.emplace_back(p->source, p->kind);
      return kCaptureEnd;  // ignored: nothing more is captured anyway
    }
  } packets;
  const AudioCaptureCallback callback{Packets::receive, &packets, 11};
  ASSERT_EQ(s.startMicrophoneCapture(ctx(), 0, AudioCaptureFormat{48'000, 1}, &callback), PlatformError::Success);
  EXPECT_EQ(packets.seen, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0, 0}}));
  // The first capture is still active at this point, and starting the same one again succeeds.
  ASSERT_EQ(s.startMicrophoneCapture(ctx(), 0, AudioCaptureFormat{44'100, 1}, &callback), PlatformError::Success);
  EXPECT_EQ(packets.seen.size(), 1u);  // an unusual format starts without the packet
  EXPECT_EQ(s.startMicrophoneCapture(ctx(), 1, AudioCaptureFormat{48'000, 1}, &callback), PlatformError::UnsupportedService);
  ASSERT_EQ(s.stopMicrophoneCapture(ctx(), 0), PlatformError::Success);
  EXPECT_FALSE(state_->captures[0].active);

  std::vector<InputRegion> regions(17, InputRegion{Rect{0, 0, 1, 1}, 1});
  EXPECT_EQ(s.setWindowInputRegions(ctx(), 1, Text("main"), regions.data(), 16), PlatformError::Success);
  // The refused list of 17 leaves the 16 regions from the call before in place.
  EXPECT_EQ(s.setWindowInputRegions(ctx(), 1, Text("main"), regions.data(), 17), PlatformError::WindowLimitReached);
  EXPECT_EQ(state_->inputRegionCount, 16u);
  WindowMetrics metrics{};
  state_->config.windowFrameAnswer.values[2] = 800;
  // No window 42 was created in this test; the frame comes straight from the configured answer.
  ASSERT_EQ(s.getWindowFrame(ctx(), 42, &metrics), PlatformError::Success);
  EXPECT_EQ(metrics.values[2], 800.0f);
}

// Encodes a tiny image as PNG in memory and decodes it through the slot, so the test needs no
// image file. PNG is lossless, which allows an exact comparison of the bytes.
TEST_F(NullPlatformTest, ImagesDecodeThroughTheSlot) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, true, 8, 2, 1);
  guint8* px = gdk_pixbuf_get_pixels(pixbuf);
  const guint8 pixels[8] = {10, 20, 30, 128, 1, 2, 3, 255};
  // One copy is enough because there is a single row: 2 pixels of 4 channels are 8 bytes. With
  // more rows the row stride would have to be respected.
  std::memcpy(px, pixels, 8);
  gchar* png = nullptr;
  gsize size = 0;
  // The first nullptr is the error output and the second ends the list of options. The PNG bytes
  // are a separate allocation, so the pixbuf can be released next while png lives until g_free.
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  PlatformSlots& s = slots();
  std::uint8_t out[8] = {};
  DecodedImage image{};
  EXPECT_EQ(s.decodeImage(ctx(), reinterpret_cast<const std::uint8_t*>(png), size, 1'000'000, out, sizeof out, &image),
            PlatformError::Success);
  EXPECT_EQ(image.width, 2u);
  // The first pixel has alpha 128 and must come back as 10, 20, 30, so the decoder delivers
  // straight alpha; premultiplied colour would be about half of that.
  EXPECT_EQ(std::memcmp(out, pixels, 8), 0);
  EXPECT_EQ(s.decodeImage(ctx(), reinterpret_cast<const std::uint8_t*>(png), size, 1'000'000, out, 0, &image),
            PlatformError::ImageTooLarge);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 1u);
  g_free(png);
}

}  // namespace
}  // namespace ui::null_platform
