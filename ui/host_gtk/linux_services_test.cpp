// The services that need no host: credentials against the real Secret Service of the test's
// keyring (and without one), the shell against a desktop entry and a fake file manager on the
// test's bus, the recent-documents file, and local time text.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/host_gtk/fake_desktop_services.h"
#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk {
namespace {

// The Linux slots over a context without a host: the services never touch it.
struct ServiceSlots {
  // The members are initialized in declaration order, context before platform, so the interface is
  // built from a context that already exists. Swapping the two declarations would dereference an
  // unset pointer here.
  ServiceSlots() : context(createLinuxPlatformContext(nullptr, {})), platform(linuxPlatformInterface(*context)) {}
  // The struct owns the context, so an instance is used in place; a copy would delete the same
  // context a second time.
  ~ServiceSlots() { delete context; }
  LinuxPlatformContext* context;
  PlatformInterface platform;
  const PlatformSlots& s() const { return platform.slots; }
  PlatformError set(std::string_view service, std::string_view account, std::string_view secret) const {
    const CredentialRecord r{Text(service), Text(account), Text(secret)};
    return s().setCredential(context, &r);
  }
  PlatformError get(std::string_view service, std::string_view account, char* buffer, std::size_t capacity,
                    std::string* out) const {
    const CredentialKey k{Text(service), Text(account)};
    Text text("", 0);
    // On a refused lookup linuxGetCredential has already reset the text to empty, so a failed get
    // leaves "" in *out and not the result of the call before it.
    const PlatformError e = s().getCredential(context, &k, buffer, capacity, &text);
    *out = std::string(text.view());
    return e;
  }
  PlatformError remove(std::string_view service, std::string_view account) const {
    const CredentialKey k{Text(service), Text(account)};
    return s().deleteCredential(context, &k);
  }
};

// The unit count in front of the names is what tells equal concatenations apart: "ab" + "c" and
// "a" + "bc" both end in "abc" but get 2 and 1. In the last case the lead byte C3 adds one unit
// and F0 adds two, and the continuation bytes add none, which makes 3.
TEST(LinuxCredentials, TargetNamesCountTheServiceInUtf16Units) {
  EXPECT_EQ(credentialTargetName("ab", "c"), "durezi-zad:2:abc");
  EXPECT_EQ(credentialTargetName("a", "bc"), "durezi-zad:1:abc");
  // "é" is one unit, an emoji outside the basic plane two.
  EXPECT_EQ(credentialTargetName("\xC3\xA9\xF0\x9F\x98\x80", "u"), "durezi-zad:3:\xC3\xA9\xF0\x9F\x98\x80u");
}

TEST(LinuxCredentials, SecretsRoundTripThroughTheSecretService) {
  ServiceSlots p;
  EXPECT_TRUE(p.s().supports(p.context, static_cast<std::uint8_t>(PlatformFeature::credentials)));
  // Larger than the 16,384 bytes a secret may have, so the lookups into this buffer do not fail
  // for lack of room.
  std::vector<char> buffer(20'000, 'x');
  std::string got;

  // Exactly kMaxSecretBytes. The check refuses only sizes above the limit, so 16,384 bytes pass
  // and 16,385 are turned away before the store is called.
  const std::string largest(16'384, 'k');
  ASSERT_EQ(p.set("orvane.test", "largest", largest), PlatformError::Success);
  ASSERT_EQ(p.get("orvane.test", "largest", buffer.data(), buffer.size(), &got), PlatformError::Success);
  EXPECT_EQ(got, largest);
  EXPECT_EQ(p.set("orvane.test", "largest", std::string(16'385, 'k')), PlatformError::CredentialFieldTooLarge);
  ASSERT_EQ(p.get("orvane.test", "largest", buffer.data(), buffer.size(), &got), PlatformError::Success);
  EXPECT_EQ(got, largest) << "a refused write keeps the stored secret";

  // The same three letters split apart are two entries.
  ASSERT_EQ(p.set("ab", "c", "first"), PlatformError::Success);
  ASSERT_EQ(p.set("a", "bc", "second"), PlatformError::Success);
  ASSERT_EQ(p.get("ab", "c", buffer.data(), buffer.size(), &got), PlatformError::Success);
  EXPECT_EQ(got, "first");
  ASSERT_EQ(p.get("a", "bc", buffer.data(), buffer.size(), &got), PlatformError::Success);
  EXPECT_EQ(got, "second");

  // Writing again replaces; any bytes are kept as they are.
  const std::string binary("\x00\xff\x01 zero", 8);
  // The length 8 is given explicitly because the text starts with a NUL byte, where a plain C
  // string would end. Only the service and account must be valid UTF-8; the secret is not checked
  // for it.
  ASSERT_EQ(p.set("ab", "c", binary), PlatformError::Success);
  ASSERT_EQ(p.get("ab", "c", buffer.data(), buffer.size(), &got), PlatformError::Success);
  EXPECT_EQ(got, binary);

  // An empty secret is an entry like another: looking it up succeeds with length 0 and is not
  // reported as CredentialNotFound.
  ASSERT_EQ(p.set("orvane.test", "empty", ""), PlatformError::Success);
  ASSERT_EQ(p.get("orvane.test", "empty", buffer.data(), buffer.size(), &got), PlatformError::Success);
  EXPECT_EQ(got, "");

  // One byte short: NoSpaceLeft, nothing written.
  std::vector<char> small(binary.size() - 1, '#');
  // Seven bytes for an eight-byte secret: the store answers TooLarge, which storeError turns into
  // NoSpaceLeft. CredentialFieldTooLarge is kept for writes above the size limit.
  EXPECT_EQ(p.get("ab", "c", small.data(), small.size(), &got), PlatformError::NoSpaceLeft);
  EXPECT_EQ(got, "");
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(small.size(), '#'));

  EXPECT_EQ(p.remove("ab", "c"), PlatformError::Success);
  EXPECT_EQ(p.get("ab", "c", buffer.data(), buffer.size(), &got), PlatformError::CredentialNotFound);
  EXPECT_EQ(p.remove("ab", "c"), PlatformError::CredentialNotFound);
  // Removing "ab"/"c" must leave "a"/"bc" alone, which would fail if entries were matched by the
  // joined letters.
  ASSERT_EQ(p.get("a", "bc", buffer.data(), buffer.size(), &got), PlatformError::Success);

  // Empty or broken names never reach the store.
  EXPECT_EQ(p.set("", "a", "s"), PlatformError::CredentialStoreFailed);
  // The byte FF cannot occur in UTF-8, so utf16Length returns -1 and validKey refuses the account.
  EXPECT_EQ(p.set("s", "\xff", "s"), PlatformError::CredentialStoreFailed);
  EXPECT_EQ(p.get("s", "", buffer.data(), buffer.size(), &got), PlatformError::CredentialStoreFailed);
  // Deleting under an unusable name answers CredentialNotFound, unlike set and get, since no entry
  // can exist under such a name.
  EXPECT_EQ(p.remove("", "a"), PlatformError::CredentialNotFound);
}

// The bridge's credential group over the null platform with the Linux credential slots.
class LinuxCredentialBridge : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    for (std::string_view command :
         {"durezi-zad.credentials.set", "durezi-zad.credentials.get", "durezi-zad.credentials.delete"})
      policies_.push_back({command, {}, {appOrigins_.data(), appOrigins_.size()}});
    settings_.config.present = true;
    settings_.config.policy.policyEnabled = true;
    // The policy list is handed over as a pointer and a size, so this comes after the last
    // push_back: a later one could move the elements and leave the pointer dangling. The same
    // holds for appOrigins_, which the entries point into.
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    customizePlatform_ = [this](PlatformInterface& platform) {
      // Only the slots are replaced, so these functions receive the null platform's context. That
      // works because the Linux credential functions ignore their context argument; a slot that
      // reads it could not be borrowed this way.
      platform.slots.setCredential = linux_.s().setCredential;
      platform.slots.getCredential = linux_.s().getCredential;
      platform.slots.deleteCredential = linux_.s().deleteCredential;
      // The null platform keeps only the head of a reply; the largest secret needs all of it.
      platform.slots.completeBridgeRequest = [](void*, std::uint64_t, Text, Text reply) {
        wholeReply() = std::string(reply.view());
        return PlatformError::Success;
      };
    };
    start();
  }
  // The completion lambda above captures nothing and so cannot reach the fixture; the reply
  // travels through this static instead. It outlives a single test, which is why routeWhole clears
  // it before each request.
  static std::string& wholeReply() {
    static std::string reply;
    return reply;
  }
  // Clearing first means that a request nobody answers yields "" and not the previous reply. No
  // loop is run here, so the answer has to arrive before route returns.
  std::string routeWhole(const std::string& message) {
    wholeReply().clear();
    route(message);
    return wholeReply();
  }
  // The result is inserted as raw JSON, so a string result must bring its own quotes, while true
  // and null are passed bare.
  static std::string ok(std::string_view id, std::string_view result) {
    return "{\"id\":\"" + std::string(id) + "\",\"ok\":true,\"result\":" + std::string(result) + "}";
  }
  std::vector<std::string_view> appOrigins_ = {"orbel://app"};
  std::vector<bridge::CommandPolicy> policies_;
  ServiceSlots linux_;
};

TEST_F(LinuxCredentialBridge, SetGetDeleteTheLargestSecret) {
  const std::string secret(2'560, 'z');  // the most a page may store through the bridge
  const std::string key = "\"service\":\"app.orvane.account\",\"account\":\"refresh\"";
  EXPECT_EQ(routeWhole(request("1", "durezi-zad.credentials.set", "{" + key + ",\"secret\":\"" + secret + "\"}")),
            ok("1", "true"));
  const std::string got = routeWhole(request("2", "durezi-zad.credentials.get", "{" + key + "}"));
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and the first 60 bytes
  // rather than two replies of over 2,500 bytes.
  EXPECT_TRUE(got == ok("2", "\"" + secret + "\"")) << got.size() << " bytes: " << got.substr(0, 60);
  EXPECT_EQ(routeWhole(request("3", "durezi-zad.credentials.delete", "{" + key + "}")), ok("3", "true"));
  // Through the bridge a missing credential is a successful request with the result null, not an
  // error.
  EXPECT_EQ(routeWhole(request("4", "durezi-zad.credentials.get", "{" + key + "}")), ok("4", "null"));
}

// Run by its own CTest entry with no session bus. The home and XDG folders point at an empty
// folder, which must stay empty: without a Secret Service a secret goes nowhere, least of all
// into a file.
TEST_F(LinuxCredentialBridge, DISABLED_WithoutASecretServiceCredentialsAreUnsupported) {
  // Declared before the environment overrides, so it is destroyed after them and the folder exists
  // for as long as the variables name it.
  testing_support::TempDir home;
  testing_support::ScopedEnv h("HOME", home.path().c_str());
  testing_support::ScopedEnv d("XDG_DATA_HOME", home.path().c_str());
  testing_support::ScopedEnv c("XDG_CONFIG_HOME", home.path().c_str());
  testing_support::ScopedEnv k("XDG_CACHE_HOME", home.path().c_str());
  // The session bus socket is by convention found in the runtime folder, so an empty one offers no
  // bus to connect to.
  testing_support::ScopedEnv r("XDG_RUNTIME_DIR", home.path().c_str());
  EXPECT_FALSE(linux_.s().supports(linux_.context, static_cast<std::uint8_t>(PlatformFeature::credentials)));
  // At 16,384 bytes the secret still passes the size check, so the answer comes from the store:
  // Unavailable, mapped to UnsupportedService.
  EXPECT_EQ(linux_.set("orvane.test", "large", std::string(16'384, 's')), PlatformError::UnsupportedService);
  EXPECT_EQ(linux_.set("orvane.test", "a", "s"), PlatformError::UnsupportedService);
  char buffer[16];
  std::string got;
  EXPECT_EQ(linux_.get("orvane.test", "a", buffer, sizeof buffer, &got), PlatformError::UnsupportedService);
  EXPECT_EQ(linux_.remove("orvane.test", "a"), PlatformError::UnsupportedService);
  const std::string expected =
      "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Native service is not "
      "available on this platform\"}}";
  EXPECT_EQ(routeWhole(request("1", "durezi-zad.credentials.set",
                          "{\"service\":\"orvane.test\",\"account\":\"a\",\"secret\":\"s\"}")),
            expected);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
    left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.size() << " entries, the first " << (left.empty() ? "" : left.front());
}

// Run by its own CTest entry: a keyring whose login collection the test locks, with no display
// for the unlock prompt, so every unlock is dismissed.
TEST(LinuxCredentialsLocked, DISABLED_ALockedCollectionWhoseUnlockIsDismissedAnswersLocked) {
  ServiceSlots p;
  // Stored while the collection is still unlocked, so the later get and remove are refused because
  // of the lock and not because the entry is missing.
  ASSERT_EQ(p.set("orvane.test", "kept", "secret"), PlatformError::Success);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  const char* collections[] = {"/org/freedesktop/secrets/collection/login"};
  // The "@ao" in the format takes the ready-made array of object paths, here just the login
  // collection. The call is synchronous, so the service has answered the lock request before the
  // checks below run.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(@ao)", g_variant_new_objv(collections, 1)), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      &error);
  ASSERT_NE(reply, nullptr) << (error != nullptr ? error->message : "");
  g_variant_unref(reply);
  g_object_unref(bus);
  EXPECT_EQ(p.set("orvane.test", "new", "x"), PlatformError::CredentialStoreLocked);
  char buffer[64];
  std::string got;
  // The entry exists but cannot be read, and the caller must be able to tell this from
  // CredentialNotFound, or it might treat a saved credential as gone.
  EXPECT_EQ(p.get("orvane.test", "kept", buffer, sizeof buffer, &got), PlatformError::CredentialStoreLocked);
  EXPECT_EQ(p.remove("orvane.test", "kept"), PlatformError::CredentialStoreLocked);
}

// ---- local time text ----

TEST(LinuxLocalTime, FormatsInTheTimeZoneAndLocale) {
  testing_support::ScopedEnv tz("TZ", "UTC");
  // Copied into a string because a later setlocale call may overwrite the text the returned
  // pointer refers to.
  const std::string before = std::setlocale(LC_TIME, nullptr);
  // The formats %x and %X follow the locale; fixing it makes the expected month/day/year and
  // 24-hour texts hold on every machine.
  ASSERT_NE(std::setlocale(LC_TIME, "C.UTF-8"), nullptr);
  ServiceSlots p;
  struct Case {
    std::int64_t ms;
    std::uint8_t style;
    std::size_t capacity;
    PlatformError error;
    std::string text;
  };
  // The full text has 8 + 1 + 8 = 17 bytes and no terminator is written, so capacity 17 succeeds
  // and 16 fails. For -1 ms the division gives 0 with remainder -1, so the second is lowered to
  // -1, which is 23:59:59 of the day before; plain truncation would show 00:00:00. The time ending
  // in 001 lies one millisecond before kEarliestMs.
  const std::vector<Case> cases = {
      {0, 2, 64, PlatformError::Success, "01/01/70 00:00:00"},
      {0, 2, 17, PlatformError::Success, "01/01/70 00:00:00"},
      {0, 2, 16, PlatformError::LocalTimeFormatFailed, ""},
      {0, 0, 64, PlatformError::Success, "01/01/70"},
      {0, 1, 64, PlatformError::Success, "00:00:00"},
      {-1, 2, 64, PlatformError::Success, "12/31/69 23:59:59"},
      {1'700'000'000'999, 2, 64, PlatformError::Success, "11/14/23 22:13:20"},
      {0, 3, 64, PlatformError::LocalTimeFormatFailed, ""},
      {-11'644'473'600'001, 2, 64, PlatformError::LocalTimeFormatFailed, ""},
      {0, 2, 0, PlatformError::LocalTimeFormatFailed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms) + " style " + std::to_string(c.style) + " capacity " +
                 std::to_string(c.capacity));
    // The extra byte gives the buffer storage even at capacity 0, so that case is refused for its
    // capacity and not for a null pointer.
    std::vector<char> buffer(c.capacity + 1, '#');
    Text out("", 0);
    EXPECT_EQ(p.s().formatLocalDateTime(p.context, c.ms, c.style, buffer.data(), c.capacity, &out), c.error);
    EXPECT_EQ(std::string(out.view()), c.text);
  }
  {
    // Changes the zone between two calls in one process. It takes effect because
    // formatLocalDateTime calls tzset before localtime_r, which need not read TZ itself. Tokyo is
    // nine hours ahead, so time 0 reads 09:00:00.
    testing_support::ScopedEnv east("TZ", "Asia/Tokyo");
    char buffer[64];
    Text out("", 0);
    ASSERT_EQ(p.s().formatLocalDateTime(p.context, 0, 2, buffer, sizeof buffer, &out), PlatformError::Success);
    EXPECT_EQ(std::string(out.view()), "01/01/70 09:00:00");
  }
  std::setlocale(LC_TIME, before.c_str());
  tzset();
}

// ---- shell ----

std::string readAll(const std::string& path) {
  // A file that does not exist yet reads as "", so callers can poll for one that another process
  // is still to create.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the default main context until done() holds or about 20 s of turns have passed.
template <class Done>
bool spinUntil(Done done) {
  for (int i = 0; i < 2'000 && !done(); ++i) {
    // FALSE keeps each turn from blocking: pending events are drained, then the sleep of 10 ms
    // gives other processes time. 2,000 such rounds make the limit of about 20 s.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10'000);
  }
  // Asks once more, which covers a condition met in the last round. done() therefore runs again
  // after it has held and must not have side effects.
  return done();
}

// The test process has folders of its own (the keyring wrapper made them), so a desktop entry
// written there is the default handler for this process alone.
TEST(LinuxShell, OpenUrlRunsTheDefaultHandlerOfTheScheme) {
  const std::string data = g_get_user_data_dir(), config = g_get_user_config_dir();
  testing_support::TempDir temp;
  // The handler script overwrites this file at each launch and adds no newline, so its content can
  // be compared exactly with the last address opened.
  const std::string seen = temp.file("seen.txt");
  const std::string script = temp.write("opener.sh", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(data + "/applications");
  // The stream is a temporary that ends with the statement, so the entry is flushed and closed
  // before openUrl looks for a handler. The x-scheme-handler types are what GLib looks up for the
  // scheme of a URI.
  std::ofstream(data + "/applications/orvane-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=orvane-test-opener.desktop\n"
         "x-scheme-handler/mailto=orvane-test-opener.desktop\n";

  ServiceSlots p;
  EXPECT_TRUE(p.s().supports(p.context, static_cast<std::uint8_t>(PlatformFeature::open_url)));
  ASSERT_EQ(p.s().openUrl(p.context, Text("https://ext.example/x")), PlatformError::Success);
  // Success only says that the handler was launched; the script runs in its own process, so its
  // output has to be waited for.
  ASSERT_TRUE(spinUntil([&] { return readAll(seen) == "https://ext.example/x"; })) << readAll(seen);
  // An e-mail address has no "//" after its scheme; it goes to the mail handler as it is, not
  // as a file of that name in the working folder.
  for (const std::string mail : {"mailto:a@b.example?subject=hi", "MAILTO:c@d.example"}) {
    // The scheme is compared in lower case but the text is passed on as written, so the second
    // address must arrive with its capital letters.
    ASSERT_EQ(p.s().openUrl(p.context, Text(mail)), PlatformError::Success) << mail;
    EXPECT_TRUE(spinUntil([&] { return readAll(seen) == mail; })) << readAll(seen);
  }
  EXPECT_EQ(p.s().openUrl(p.context, Text("", 0)), PlatformError::UnsupportedService);
  // The "://" makes uriOf pass this through as an address; the launch then fails because nothing
  // is registered for the scheme.
  EXPECT_EQ(p.s().openUrl(p.context, Text("nohandler://x")), PlatformError::UnsupportedService);
}

TEST(LinuxShell, RevealPathAsksTheFileManagerForTheFileUri) {
  testing_support::TempDir temp;
  const std::string file = temp.write("a \"quoted\" name.txt", "x");
  testing_live::FakeFileManager manager;
  // Without an owner of the file manager's name the bus call could fail and linuxRevealPath would
  // fall back to opening the parent folder, recording nothing here.
  ASSERT_TRUE(manager.owned());
  ServiceSlots p;
  ASSERT_EQ(p.s().revealPath(p.context, Text(file)), PlatformError::Success);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{uri}));
  g_free(uri);
  EXPECT_EQ(p.s().revealPath(p.context, Text("", 0)), PlatformError::UnsupportedService);
}

TEST(LinuxShell, RecentDocumentsGoToTheRecentlyUsedFile) {
  // Fails when there is no display to connect to, so the test needs one although it shows no
  // window.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testing_support::TempDir temp;
  const std::string file = temp.write("recent.txt", "x");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  const std::string expected = uri;
  g_free(uri);
  const std::string list = std::string(g_get_user_data_dir()) + "/recently-used.xbel";
  ServiceSlots p;
  ASSERT_EQ(p.s().addRecentDocument(p.context, Text(file)), PlatformError::Success);
  // GTK does not save the list at once but from the main loop, so the loop must turn before the
  // entry can show up in the file.
  ASSERT_TRUE(spinUntil([&] { return readAll(list).find(expected) != std::string::npos; }));
  // Purges the whole list and not just the entry added here, so it must run against a data folder
  // that belongs to the test.
  ASSERT_EQ(p.s().clearRecentDocuments(p.context), PlatformError::Success);
  EXPECT_TRUE(spinUntil([&] { return readAll(list).find(expected) == std::string::npos; })) << readAll(list);
  EXPECT_EQ(p.s().addRecentDocument(p.context, Text("", 0)), PlatformError::UnsupportedService);
}

}  // namespace
}  // namespace ui::host_gtk
