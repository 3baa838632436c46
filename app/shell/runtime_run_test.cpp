/*
 * Checks what one whole run of the application does, by running its primary instance inside the
 * test process. Most tests fill a temporary home's environment, start the primary on the null
 * platform, stop it, and then read what is left: the log, the session journal, standard error or
 * the number of shutdowns. Two hooks of the startup context look inside a run: onPlatform is
 * handed the platform, and driveRun receives the started runtime and returns the run's outcome.
 * The last test uses the real GTK host and needs an X server.
 */
#include "app/shell/runtime_run.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "app/shell/app_composition.h"
#include "app/shell/app_folders.h"
#include "app/shell/shell_test_support.h"
#include "ui/bridge/saved_window_state.h"
#include "ui/host_gtk/host.h"
#include "ui/runtime/io_interface.h"

extern char** environ;

namespace app::shell {
namespace {

using testing::InProcessPrimary;
using testing::TestHome;

// Standard error of this process, kept in a file while it lives.
class StderrCapture {
 public:
  // Members are initialized in declaration order, so the temporary folder exists before descriptor
  // 2 is duplicated. The duplicate keeps the original standard error reachable while descriptor 2
  // points at the file.
  StderrCapture() : saved_(dup(2)) {
    path_ = dir_.file("stderr");
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // A test that returns early through a failed ASSERT still gets its standard error back.
  ~StderrCapture() { restore(); }
  // The swap back happens once, marked by saved_ becoming -1; a later call, such as the
  // destructor's after a test's own, only reads the file again.
  std::string restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return testing_support::TempDir::read(path_);
  }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  int saved_;
};

// One whole run of the primary on the null platform: started, stopped at once.
std::string runOnce(const Environment& env, StartupContext context = {}) {
  // The context is taken by value, so the caller's hooks are kept while its environment is
  // replaced by env.
  context.environment = env;
  InProcessPrimary primary(std::move(context));
  // An empty result means that the run composed and ended without an error; anything else is text
  // to show.
  if (!primary.waitComposed()) return "did not compose: " + primary.stop();
  return primary.stop();
}

// Returns the first line containing needle, without its newline, or "" when there is none. A last
// line without a newline counts too: in "a\nbc" a search for "c" finds no further newline, takes
// the rest from offset 2 and returns "bc".
std::string firstLineWith(const std::string& text, std::string_view needle) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find(needle) != std::string::npos) return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// A key typed into a settings form travels in the bridge call as a member; the recording masks
// it before it is written, also when the application never learned it as a secret (a create
// that made nothing), and keeps the call's other members.
TEST(RuntimeRun, TheRecordingMasksTheTypedKeysOfTheSettingsFormsCalls) {
  struct Case {
    const char* what;
    std::string bytes, want;
  };
  // Masking works in place on a pointer and a length, so the text cannot change size: the 13
  // characters of sk-typed-1234 become 13 asterisks. The second case has escaped quotes, since the
  // call is itself inside a JSON string, and the last has apiKey as a value, which must not cause
  // any masking.
  const Case cases[] = {
      {"a custom provider's create",
       R"({"method":"orvane.models.customProviders.create","payload":{"displayName":"Mine","apiKey":"sk-typed-1234"}})",
       R"({"method":"orvane.models.customProviders.create","payload":{"displayName":"Mine","apiKey":"*************"}})"},
      {"a built-in provider's create carried inside a string",
       R"({"message":"{\"method\":\"orvane.models.builtinProviders.create\",\"payload\":{\"providerId\":\"p\",\"apiKey\":\"k-typed\"}}"})",
       R"({"message":"{\"method\":\"orvane.models.builtinProviders.create\",\"payload\":{\"providerId\":\"p\",\"apiKey\":\"*******\"}}"})"},
      {"an MCP server's captured secret", R"({"name":"TOKEN","secret":"s3cret"})", R"({"name":"TOKEN","secret":"******"})"},
      {"nothing secret", R"({"displayName":"apiKey","baseUrl":"http://127.0.0.1:1"})",
       R"({"displayName":"apiKey","baseUrl":"http://127.0.0.1:1"})"},
  };
  AppShellState shell;
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    maskRecordedBytesForTest(shell, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(bytes, c.want) << c.what;
  }
}

TEST(RuntimeRun, TheLogFormatFollowsTheEnvironmentAndTheStartRecordNamesTheAppAndPlatform) {
  struct Case {
    const char* format;  // nullptr: unset
    bool jsonLines;
  };
  // Among these values only "text" switches the format: an unset variable and the unknown name
  // "yaml" both give JSON lines.
  const Case cases[] = {{nullptr, true}, {"jsonl", true}, {"json_lines", true}, {"yaml", true}, {"text", false}};
  for (const Case& c : cases) {
    TestHome home;
    home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
    home.env.set("DUREZI_ZAD_LOG_DIR", home.dir.file("logs"));
    if (c.format != nullptr) home.env.set("DUREZI_ZAD_LOG_FORMAT", c.format);
    const char* what = c.format != nullptr ? c.format : "unset";
    ASSERT_EQ(runOnce(home.env), "") << what;
    const std::string log = testing_support::TempDir::read(home.dir.file("logs/durezi-zad.jsonl"));
    const std::string init = firstLineWith(log, "runtime.init");
    ASSERT_FALSE(init.empty()) << what << ": " << log;
    // A JSON record opens with a brace, so the line's first character tells the two formats apart.
    EXPECT_EQ(init.front() == '{', c.jsonLines) << what << ": " << init;
    if (c.jsonLines) {
      EXPECT_NE(init.find("\"app\":\"orvane\""), std::string::npos) << init;
      EXPECT_NE(init.find("\"platform\":\"null\""), std::string::npos) << init;
      EXPECT_NE(init.find("\"log_path\":"), std::string::npos) << init;
    } else {
      EXPECT_NE(init.find("orvane"), std::string::npos) << init;
      EXPECT_NE(init.find("null"), std::string::npos) << init;
    }
    EXPECT_NE(log.find("runtime.done"), std::string::npos) << what;
  }
}

TEST(RuntimeRun, WithoutALogFolderTheLogGoesToTheStateFolderAndAnEmptyOneMeansTheCurrentFolder) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  ASSERT_EQ(runOnce(home.env), "");
  const std::string logs = home.dir.file("state/app.orvane.desktop.main/logs/durezi-zad.jsonl");
  EXPECT_NE(testing_support::TempDir::read(logs).find("runtime.init"), std::string::npos);

  // A variable set to an empty string differs from an unset one: the log then goes to the current
  // folder, so the test first moves into a folder of its own.
  TestHome here;
  here.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  here.env.set("DUREZI_ZAD_LOG_DIR", "");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(here.dir.path().c_str()), 0);
  // The result is checked only after the process is back in its previous folder. The current
  // folder belongs to the whole process, so an ASSERT that returned from here would leave later
  // tests in this test's temporary folder.
  const std::string result = runOnce(here.env);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(result, "");
  EXPECT_NE(testing_support::TempDir::read(here.dir.file("durezi-zad.jsonl")).find("runtime.init"), std::string::npos);
}

// A logs folder that cannot be named (the state folder's path past 1,024 bytes) and no
// DUREZI_ZAD_LOG_DIR: the run goes on without a log file, and writes none into the current folder.
TEST(RuntimeRun, ALogsFolderThatCannotBeNamedLeavesTheRunWithoutALogFile) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  // One component of 1,024 letters takes the path past the limit whatever the length of the
  // temporary folder's own path.
  home.env.set("XDG_STATE_HOME", home.dir.file(std::string(1024, 's')));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(home.dir.path().c_str()), 0);
  const std::string result = runOnce(home.env);
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(result, "");
  EXPECT_FALSE(std::filesystem::exists(home.dir.file("durezi-zad.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(home.dir.file("last-panic.txt")));
}

TEST(RuntimeRun, ARecordingFileThatCannotBeMadeIsReportedAndTheRunGoesOn) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  // Nothing makes the folder "missing", so creating the journal inside it fails.
  const std::string path = home.dir.file("missing/journal.bin");
  home.env.set("DUREZI_ZAD_SESSION_RECORD", path);
  StderrCapture capture;
  const std::string result = runOnce(home.env);
  // Read after the run has been stopped, so that what it printed up to its end is in the file.
  const std::string err = capture.restore();
  EXPECT_EQ(result, "");
  EXPECT_NE(err.find("session recording disabled: cannot create " + path + ": FileNotFound\n"), std::string::npos)
      << err;
}

// A run that ends with an error leaves its journal as it stands: no end record is written and no
// "session journal sealed" line is printed, though the recording began.
TEST(RuntimeRun, ARunThatEndsWithAnErrorLeavesItsJournalUnsealed) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  const std::string path = home.dir.file("journal.bin");
  home.env.set("DUREZI_ZAD_SESSION_RECORD", path);
  home.env.set("DUREZI_ZAD_LOG_DIR", home.dir.file("logs"));
  StartupContext context;
  // Stands in for the platform's loop and fails at once, after the runtime has started: by then
  // the recording has begun and runtime.init is in the log.
  context.driveRun = [](ui::RuntimeState&, const ui::HostDescriptor&) { return ui::PlatformError::CreateFailed; };
  context.environment = home.env;
  StderrCapture capture;
  // The clock is read on both sides of the run, so the start time in the journal can be checked as
  // a range, in milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  InProcessPrimary primary(context);
  (void)primary.waitComposed();
  (void)primary.stop();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string err = capture.restore();
  EXPECT_NE(err.find("session recording to " + path + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("session journal sealed"), std::string::npos) << err;
  // The failed run still stops the application once, and logs no "runtime.done".
  EXPECT_EQ(primary.shutdownCalls(), 1);
  const std::string log = testing_support::TempDir::read(home.dir.file("logs/durezi-zad.jsonl"));
  EXPECT_NE(log.find("runtime.init"), std::string::npos) << log;
  EXPECT_EQ(log.find("runtime.done"), std::string::npos) << log;
  const std::string journal = testing_support::TempDir::read(path);
  ASSERT_GT(journal.size(), 16u);
  // The journal's records after its 16-byte preamble, each a kind byte and a 4-byte length: none
  // is the end record (kind 6).
  std::size_t at = 16;
  // Ends as the kind of the final record. The string below takes the first record's payload, and
  // only if that is a session header (kind 1); otherwise it stays empty and the size check fails.
  std::uint8_t lastKind = 0;
  std::string header;
  // A record needs 5 bytes for its kind and length. With the 43-byte header payload expected
  // below, the first record spans bytes 16 to 63 and the next begins at 64.
  while (at + 5 <= journal.size()) {
    lastKind = static_cast<std::uint8_t>(journal[at]);
    std::uint32_t length = 0;
    std::memcpy(&length, journal.data() + at + 1, 4);
    if (at == 16 && lastKind == 1) header = journal.substr(at + 5, length);
    at += 5 + length;
  }
  // The steps must land exactly on the end: a record cut short would leave at beyond the size, or
  // fewer than 5 bytes unread.
  EXPECT_EQ(at, journal.size());
  EXPECT_NE(lastKind, 6);
  // The session header comes first: fingerprint, the platform's name, the display name, the
  // start's wall clock and the main window's opening size, little-endian.
  ASSERT_EQ(header.size(), 8u + 4 + 4 + 4 + 6 + 8 + 4 + 4 + 1) << "no session header first";
  // Copied with memcpy because a field may lie at any offset, such as the 8-byte clock at 26,
  // where a direct read could be misaligned.
  const auto u32At = [&](std::size_t o) {
    std::uint32_t v = 0;
    std::memcpy(&v, header.data() + o, 4);
    return v;
  };
  const auto f32At = [&](std::size_t o) {
    float v = 0;
    std::memcpy(&v, header.data() + o, 4);
    return v;
  };
  // Strings are a 4-byte length and then their bytes: 4 at offset 8 and "null" at 12, 6 at 16 and
  // "Orvane" at 20. That puts the clock at 26, the width at 34, the height at 38 and the last byte
  // at 42.
  EXPECT_EQ(u32At(8), 4u);
  EXPECT_EQ(header.substr(12, 4), "null");
  EXPECT_EQ(u32At(16), 6u);
  EXPECT_EQ(header.substr(20, 6), "Orvane");
  std::uint64_t recordedAt = 0;
  std::memcpy(&recordedAt, header.data() + 26, 8);
  EXPECT_GE(recordedAt, static_cast<std::uint64_t>(before));
  EXPECT_LE(recordedAt, static_cast<std::uint64_t>(after));
  EXPECT_EQ(f32At(34), 1180.0f);
  EXPECT_EQ(f32At(38), 760.0f);
  EXPECT_EQ(header[42], 0) << "window_chrome_source";
}

// The runtime starts with the main window's fixed configuration and the application's image
// budget, whatever the platform does with them.
TEST(RuntimeRun, TheRuntimeStartsWithTheMainWindowsConfigurationAndTheImageBudget) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  StartupContext context;
  ui::StartupWindow main{};
  std::string label, title;
  std::uint64_t imageBudget = 0;
  // Starts at 1, the opposite of the expected 0, so the check also proves that the hook ran.
  std::uint8_t automation = 1;
  // The state belongs to the run, so what is checked later is copied out here, the label and title
  // into strings of their own.
  context.driveRun = [&](ui::RuntimeState& state, const ui::HostDescriptor&) {
    main = state.options.mainWindow;
    label = std::string(main.label.view());
    title = std::string(main.title.view());
    imageBudget = state.options.maxImagePixelBytes;
    automation = state.options.automationEnabled;
    return ui::PlatformError::Success;
  };
  EXPECT_EQ(runOnce(home.env, context), "");
  EXPECT_EQ(main.id, 1u);
  EXPECT_EQ(label, "main");
  EXPECT_EQ(title, "Orvane");
  EXPECT_EQ(main.frame.x, 0.0f);
  EXPECT_EQ(main.frame.y, 0.0f);
  EXPECT_EQ(main.frame.width, 1180.0f);
  EXPECT_EQ(main.frame.height, 760.0f);
  EXPECT_EQ(main.minWidth, 320.0f);
  EXPECT_EQ(main.minHeight, 520.0f);
  EXPECT_EQ(main.frameMode, 2) << "with no saved state the platform places the window";
  EXPECT_EQ(imageBudget, 1'048'576u);
  EXPECT_EQ(automation, 0);
}

TEST(RuntimeRun, ASavedFrameIsRestoredAsItIsAndTheApplicationIsStoppedOnce) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  // 13.5 and 901.25 are exact in a float, so the restored frame can be compared for equality, and
  // rounding to whole pixels on the way would show.
  ASSERT_TRUE(home.saveMainWindow(13.5f, 27, 901.25f, 611));

  ui::Rect frame{};
  StartupContext context;
  ui::null_platform::NullPlatformState* platform = nullptr;
  // The null platform's configuration holds the startup window, which shows the frame the run
  // chose. No GTK host exists here, so the hook gets null for it.
  context.onPlatform = [&](const ui::PlatformInterface& p, ui::host_gtk::Host* host) {
    EXPECT_EQ(host, nullptr);
    platform = static_cast<ui::null_platform::NullPlatformState*>(p.context);
    frame = platform->config.startupWindow.frame;
  };
  context.environment = home.env;
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed());
  EXPECT_EQ(primary.stop(), "");
  EXPECT_EQ(frame.x, 13.5f);
  EXPECT_EQ(frame.y, 27.0f);
  EXPECT_EQ(frame.width, 901.25f);
  EXPECT_EQ(frame.height, 611.0f);
  // The null platform's run ends with app_shutdown, which stops the application inside the
  // loop; the end of the run must not stop it again.
  EXPECT_EQ(primary.shutdownCalls(), 1);

  // Without a saved window, frame must be overwritten with the default size, 1180 by 760, instead
  // of keeping 901.25 by 611.
  TestHome fresh;
  fresh.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  StartupContext plain;
  plain.onPlatform = [&](const ui::PlatformInterface& p, ui::host_gtk::Host*) {
    frame = static_cast<ui::null_platform::NullPlatformState*>(p.context)->config.startupWindow.frame;
  };
  EXPECT_EQ(runOnce(fresh.env, plain), "");
  EXPECT_EQ(frame.width, 1180.0f);
  EXPECT_EQ(frame.height, 760.0f);
}

TEST(RuntimeRun, TheSettingsShortcutOnPrimaryAndCommaAndTheNavigationPolicyAreInstalled) {
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  StartupContext context;
  std::size_t count = 0;
  bool navigationPolicySet = false;
  std::string id, key;
  ui::ModifierFlags modifiers{};
  // The started runtime has installed its shortcuts on the platform by the time it is driven.
  context.driveRun = [&](ui::RuntimeState& state, const ui::HostDescriptor&) {
    const auto* platform = static_cast<const ui::null_platform::NullPlatformState*>(state.options.platform.context);
    count = platform->shortcutCount;
    navigationPolicySet = platform->navigationPolicySet;
    if (count != 0) {
      id = std::string(platform->shortcuts[0].id.view());
      key = std::string(platform->shortcuts[0].key.view());
      modifiers = platform->shortcuts[0].modifiers;
    }
    return ui::PlatformError::Success;
  };
  EXPECT_EQ(runOnce(home.env, context), "");
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(id, "settings.open");
  EXPECT_EQ(key, ",");
  // The shortcut carries the primary flag alone; no concrete modifier such as control may be set
  // beside it.
  EXPECT_TRUE(modifiers.primary);
  EXPECT_FALSE(modifiers.command || modifiers.control || modifiers.option || modifiers.shift);
  EXPECT_TRUE(navigationPolicySet) << "the navigation policy is installed before the run";
}

// The live run: the real GTK host on the X server the tests run under.
TEST(RuntimeRunLive, TheMainWindowOpensTheFrontEndFromTheAppOriginAndClosingItEndsTheRunCleanly) {
  TestHome home;
  // The page writes its origin and whether it is a secure context into its title, so one script
  // result answers both questions.
  home.dir.write("bin/frontend/dist/index.html",
                 "<!doctype html><html><body><script>"
                 "document.title = location.origin + '|' + isSecureContext;"
                 "</script></body></html>");
  // The run is given home.env instead of the test's own environment, so the variables that lead to
  // the display and the session bus are copied over. Unset ones are passed over; a missing DISPLAY
  // fails the test just below.
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
    if (const char* value = std::getenv(name)) home.env.set(name, value);
  ASSERT_TRUE(home.env.get("DISPLAY")) << "the live test runs under an X server";
  // The window icon where an installation puts it, from bin/: share/orvane/assets/icons.
  ASSERT_TRUE(createDirectories(home.dir.file("share/orvane/assets/icons")));
  // The sides are unequal, 40 by 24, so that a swapped width and height would be noticed.
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 40, 24);
  ASSERT_NE(picture, nullptr);
  gdk_pixbuf_fill(picture, 0x24303fff);
  ASSERT_TRUE(gdk_pixbuf_save(picture, home.dir.file("share/orvane/assets/icons/app-icon.png").c_str(), "png",
                              nullptr, nullptr));
  g_object_unref(picture);
  int iconWidth = 0, iconHeight = 0;
  StartupContext context;
  context.environment = home.env;
  context.executablePath = home.executable();
  std::string seen;
  bool windowShown = false, timedOut = false;
  // g_timeout_add takes a plain function and one pointer, so the callback captures nothing and
  // gets what it needs through this struct. It lives in the test body because the timer goes on
  // firing after onPlatform has returned.
  struct Poll {
    ui::PlatformInterface platform;
    ui::host_gtk::Host* host;
    std::string* seen;
    bool* windowShown;
    bool* timedOut;
    int* iconWidth;
    int* iconHeight;
    int ticks;
  } poll{};
  context.onPlatform = [&](const ui::PlatformInterface& p, ui::host_gtk::Host* host) {
    ASSERT_NE(host, nullptr);
    poll = {p, host, &seen, &windowShown, &timedOut, &iconWidth, &iconHeight, 0};
    g_timeout_add(100, [](gpointer data) -> gboolean {
      auto* s = static_cast<Poll*>(data);
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l != nullptr; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) {
          *s->windowShown = true;
          if (GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(l->data))) {
            *s->iconWidth = gdk_pixbuf_get_width(icon);
            *s->iconHeight = gdk_pixbuf_get_height(icon);
          }
        }
      // Frees the list alone; the windows in it are not owned by the caller.
      g_list_free(list);
      // The result is JSON text, which is why the expected value has quotes inside it. When there
      // is no result, the last value stays.
      if (auto title = ui::host_gtk::evaluateScriptForTesting(s->host, 1, "main", "document.title"))
        *s->seen = *title;
      // Closing the main window ends the run: without a status item the close policy is quit.
      if (*s->seen == "\"orbel://app|true\"") {
        s->platform.slots.closeWindow(s->platform.context, 1);
        return G_SOURCE_REMOVE;
      }
      // Gives up at the 301st tick, about 30 seconds in, and quits the platform, so that appMain
      // returns and the checks fail instead of the test hanging.
      if (++s->ticks > 300) {
        *s->timedOut = true;
        s->platform.slots.quit(s->platform.context);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &poll);
  };
  EXPECT_EQ(std::string(appMain(context)), "");
  EXPECT_TRUE(windowShown);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(seen, "\"orbel://app|true\"");
  EXPECT_EQ(iconWidth, 40) << "the main window has not the installed icon";
  EXPECT_EQ(iconHeight, 24);
  // Everything was released: the locks are free again.
  EXPECT_EQ(testing::flockProbe(home.stateRoot() + "/.orvane-instance.lock"), 0);
}

}  // namespace
}  // namespace app::shell
