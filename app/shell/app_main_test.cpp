/*
 * Checks start-up from three sides: the built program run as a child and judged by its exit status
 * and output, the helper functions called directly, and the composed shell record inspected from
 * the onComposed hook. That hook fires after the descriptor and bridge table are filled and before
 * the runtime runs, so what it sees is exactly what the runtime is about to get. Tests that start
 * the application take their environment and folders from a TestHome, and each case changes a copy
 * of that environment or builds a new home, so cases do not affect one another. Expected error
 * texts are compared whole, which also catches any extra line on standard error.
 */
#include "app/shell/app_main.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/shell/app_folders.h"
#include "app/shell/shell_test_support.h"

namespace app::shell {
namespace {

using testing::InProcessPrimary;
using testing::TestHome;
using testing::kProgram;
using testing::runProgram;

TEST(AppMain, TheProgramsStartUpErrorsArePrintedByNameAndEndWithStatusOne) {
  TestHome home;
  // The file is given no execute permission here: validateArchiveToolPath asks for a regular file
  // and does not look at the mode bits.
  home.dir.write("tool", "#!/bin/sh\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    std::string err;
  };
  // The rows fail at different depths. The archive and skill root rows end before a state root
  // exists, and the row without a home ends while the root is resolved. The two replay rows need
  // the development URL, because the journal is read in the last step and the search for the front
  // end folder would otherwise come first. They expect two lines: readReplayJournal writes the one
  // with the path, and the bare name is the answer of appMain.
  const Case cases[] = {
      {"the interpreter alone", {{"ORVANE_LOCAL_ARCHIVE_PYTHON", home.dir.file("tool")}}, {},
       "InvalidArchiveConfiguration\n"},
      {"a relative helper", {{"ORVANE_LOCAL_ARCHIVE_HELPER", "tool"}}, {}, "InvalidArchiveConfiguration\n"},
      {"a helper that is a folder", {{"ORVANE_LOCAL_ARCHIVE_HELPER", home.dir.path()}}, {},
       "InvalidArchiveConfiguration\n"},
      {"a missing helper", {{"ORVANE_LOCAL_ARCHIVE_HELPER", home.dir.file("nope")}}, {}, "FileNotFound\n"},
      // Beside a helper, the interpreter is checked as strictly.
      {"a relative interpreter beside a helper",
       {{"ORVANE_LOCAL_ARCHIVE_PYTHON", "tool"}, {"ORVANE_LOCAL_ARCHIVE_HELPER", home.dir.file("tool")}}, {},
       "InvalidArchiveConfiguration\n"},
      {"an interpreter that is a folder beside a helper",
       {{"ORVANE_LOCAL_ARCHIVE_PYTHON", home.dir.path()}, {"ORVANE_LOCAL_ARCHIVE_HELPER", home.dir.file("tool")}}, {},
       "InvalidArchiveConfiguration\n"},
      {"a missing skill root", {{"ORVANE_LOCAL_SKILL_ROOT", home.dir.file("nope")}}, {}, "FileNotFound\n"},
      {"no home and no data folder", {}, {"HOME", "XDG_DATA_HOME"}, "MissingRequiredEnv\n"},
      {"a replay journal that is missing",
       {{"DUREZI_ZAD_SESSION_REPLAY", home.dir.file("none.journal")}, {"DUREZI_ZAD_FRONTEND_URL", "http://x"}},
       {},
       "session replay: cannot read " + home.dir.file("none.journal") + ": FileNotFound\nFileNotFound\n"},
      // A folder opens for reading, and its first read fails: that is a read error.
      {"a replay journal that is a folder",
       {{"DUREZI_ZAD_SESSION_REPLAY", home.dir.file("run")}, {"DUREZI_ZAD_FRONTEND_URL", "http://x"}},
       {},
       "session replay: cannot read " + home.dir.file("run") + ": ReadFailed\nReadFailed\n"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's variables from leaking into the next; an
    // interpreter left set, for example, would change the rows that test a helper by itself.
    Environment env = home.env;
    for (const auto& [k, v] : c.set) env.set(k, v);
    for (const auto& k : c.unset) env.unset(k);
    auto r = runProgram(kProgram, {}, env);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    // An exact match, so a row also fails when a cause line appears where just the error name is
    // expected.
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
  // The helper alone switches the override on, and the start goes on past it.
  Environment helperOnly = home.env;
  // With the URL set the search for the front end folder is skipped, so the start cannot end in
  // FrontendAssetsNotFound. A name other than InvalidArchiveConfiguration then shows that a helper
  // without an interpreter was accepted.
  helperOnly.set("ORVANE_LOCAL_ARCHIVE_HELPER", home.dir.file("tool"));
  helperOnly.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  EXPECT_EQ(runProgram(kProgram, {}, helperOnly).err, "CreateFailed\n");
}

// The soft limit of open files goes up to the hard one at start; a hard limit too low for the
// program is named on standard error, and the start ends before anything meets it.
TEST(AppMain, TheOpenFileLimitIsRaisedToTheHardOneAndAShortageIsNamed) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The hard limit must lie above the 64 set below, or there would be no room to raise the soft
  // limit and the test would prove nothing.
  ASSERT_GT(before.rlim_max, 64u);
  rlimit low = before;
  // Just the soft limit is lowered. An ordinary process may raise that again up to the hard limit,
  // but could not take back a lowered hard limit.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const OpenFileLimit raised = raiseOpenFileLimit();
  rlimit after{};
  // The limit is read back from the system, so the answer of raiseOpenFileLimit is checked against
  // what is really in force and not just against itself.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised.soft, static_cast<std::uint64_t>(before.rlim_max));
  EXPECT_EQ(raised.hard, static_cast<std::uint64_t>(before.rlim_max));
  // The limit belongs to the whole process, so it is put back before later tests open files under
  // it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);

  // The floor itself is enough: 256 gives an empty text and 255 gives the message. The hard limit
  // of 4096 in the second call does not rescue it, since the decision rests on the soft limit and
  // the hard one is merely quoted.
  EXPECT_EQ(openFileShortage({kOpenFileFloor, kOpenFileFloor}), "");
  EXPECT_EQ(openFileShortage({kOpenFileFloor - 1, 4096}).substr(0, 15), "only 255 files ");

  TestHome home;
  // Both limits are set to 48, so there is nothing to raise and 48 stays below the floor of 256.
  // This runs in a child because lowering the hard limit here would bind the rest of the test
  // process.
  auto r = runProgram("/usr/bin/prlimit", {"--nofile=48:48", kProgram}, home.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "orvane: start-up failed: only 48 files may be open at once (RLIMIT_NOFILE, hard limit 48); orvane needs at "
            "least 256: raise the limit (ulimit -n) and start it again\nResourceLimit\n");
}

TEST(AppMain, WithoutAFrontEndTheStartEndsAndTheFirstCandidateHoldingIndexWins) {
  TestHome home;
  StartupContext context;
  context.environment = home.env;
  context.executablePath = home.dir.file("elsewhere/bin/orvane");
  // The start gets through the state root, the instance lease and the activation server before it
  // looks for the front end, so this name also shows that those steps succeeded in this home.
  EXPECT_EQ(std::string(appMain(context)), "FrontendAssetsNotFound");
  // Candidates 1 and 4 of <dir>/a/b/bin: <dir>/a/b/bin/frontend/dist and <dir>/a/frontend/dist.
  ASSERT_TRUE(createDirectories(home.dir.file("a/b/bin/frontend/dist")));
  // Candidate 1 already exists as a folder but holds no index.html yet, so the search has to pass
  // it over and settle on candidate 4. Writing the file into candidate 1 below turns the answer
  // round.
  ASSERT_TRUE(createDirectories(home.dir.file("a/frontend/dist")));
  home.dir.write("a/frontend/dist/index.html", "4");
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/orvane")).value(), home.dir.file("a/frontend/dist"));
  home.dir.write("a/b/bin/frontend/dist/index.html", "1");
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/orvane")).value(), home.dir.file("a/b/bin/frontend/dist"));
  ASSERT_TRUE(createDirectories(home.dir.file("a/b/resources/frontend/dist")));
  home.dir.write("a/b/resources/frontend/dist/index.html", "2");
  // Candidate 2 is now complete as well and still loses to candidate 1. The program path contains
  // ".." and ".", while the expected answer is free of both.
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/../bin/./orvane")).value(),
            home.dir.file("a/b/bin/frontend/dist"));
  // An installed program: <prefix>/bin/orvane finds <prefix>/share/orvane/frontend/dist.
  ASSERT_TRUE(createDirectories(home.dir.file("prefix/share/orvane/frontend/dist")));
  home.dir.write("prefix/share/orvane/frontend/dist/index.html", "5");
  EXPECT_EQ(findFrontendFolder(home.dir.file("prefix/bin/orvane")).value(), home.dir.file("prefix/share/orvane/frontend/dist"));
}

// The window icon is looked for where the page is: beside the program first, then where an
// installation puts it; a folder of its name is no icon, and without one the relative path stays.
TEST(AppMain, TheWindowIconIsFoundWhereThePageIs) {
  TestHome home;
  const std::string program = home.dir.file("prefix/bin/orvane");
  // No icon exists anywhere yet, so this pins the fallback: the relative path comes back as it is,
  // not an empty text or an error.
  EXPECT_EQ(findWindowIcon(program), "assets/icons/app-icon.png");
  // This makes a folder with the icon's own name, in the place that is searched first. A check for
  // mere existence would accept it.
  ASSERT_TRUE(createDirectories(home.dir.file("prefix/bin/assets/icons/app-icon.png")));
  EXPECT_EQ(findWindowIcon(program), "assets/icons/app-icon.png") << "a folder was taken for the icon";
  ASSERT_TRUE(createDirectories(home.dir.file("prefix/share/orvane/assets/icons")));
  home.dir.write("prefix/share/orvane/assets/icons/app-icon.png", "installed");
  EXPECT_EQ(findWindowIcon(program), home.dir.file("prefix/share/orvane/assets/icons/app-icon.png"));
  // <dir>/build/orvane has both: its own, and <dir>/share/orvane's as if installed.
  ASSERT_TRUE(createDirectories(home.dir.file("build/assets/icons")));
  ASSERT_TRUE(createDirectories(home.dir.file("share/orvane/assets/icons")));
  home.dir.write("share/orvane/assets/icons/app-icon.png", "installed");
  // The program's folder is <dir>/build, so the installed place is <dir>/share/orvane, one level
  // up. It wins here because build/assets/icons is still empty; the next write fills it and the
  // answer changes to the nearer icon.
  EXPECT_EQ(findWindowIcon(home.dir.file("build/orvane")), home.dir.file("share/orvane/assets/icons/app-icon.png"));
  home.dir.write("build/assets/icons/app-icon.png", "beside");
  EXPECT_EQ(findWindowIcon(home.dir.file("build/orvane")), home.dir.file("build/assets/icons/app-icon.png"));
}

// Where the page comes from, as the descriptor holds it at start and as the locator answers when
// the host loads the main web view: the packaged assets of the located folder served as
// "orbel://app", or, with a development URL, that URL alone (an empty value counts as unset).
TEST(AppMain, ThePageLoadsThePackagedAssetsOrTheDevelopmentUrl) {
  // Holds its own copies of the texts, because the comparisons run after the primary has stopped
  // and the shell record that the originals belong to may be gone. The defaulted comparison covers
  // all seven fields.
  struct Source {
    std::string text, rootPath, entry, origin;
    int flags = 0, pathsPresent = 0, kind = 0;
    bool operator==(const Source&) const = default;
  };
  const auto sourceOf = [](const ui::WindowSource& w) {
    return Source{std::string(w.text.view()), std::string(w.rootPath.view()), std::string(w.entryDocument.view()),
                  std::string(w.origin.view()), w.flags, w.pathsPresent, w.sourceKind};
  };
  struct Case {
    const char* name;
    std::optional<std::string> url;
    bool development;
  };
  // The "empty" row must behave like "unset", since the URL is read with nonEmpty. Both therefore
  // need a real front end folder, which is why the executable path comes from the home.
  const Case cases[] = {{"unset", std::nullopt, false}, {"empty", "", false}, {"set", "http://127.0.0.1:5173/", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    if (c.url) home.env.set("DUREZI_ZAD_FRONTEND_URL", *c.url);
    StartupContext context;
    context.environment = home.env;
    context.executablePath = home.executable();
    Source atStart, located;
    // Starts as a failure, so a hook that never ran cannot pass for a successful lookup.
    ui::PlatformError locate = ui::PlatformError::CallbackFailed;
    // The bridge's trusted origins and every command's policy follow the same variable: the
    // development server is admitted only with a development URL.
    std::vector<std::string> trusted, policyOrigins;
    // The hook writes into locals by reference. They are declared before the primary and so
    // outlive it, and they are read after stop().
    context.onComposed = [&](AppShellState& shell) {
      const ui::bridge::BridgeSettings bridge = bridgeSettingsFor(shell.connection->bridge);
      for (std::size_t i = 0; i < bridge.admission.builtinOrigins.count; ++i)
        trusted.emplace_back(bridge.admission.builtinOrigins.items[i]);
      // Takes the last policy of the table as the sample; the lists of the other policies are not
      // compared here.
      const auto& last = shell.connection->bridge.policies.back().allowedOrigins;
      for (std::size_t i = 0; i < last.count; ++i) policyOrigins.emplace_back(last.items[i]);
      atStart = sourceOf(shell.descriptor.mainWindowSource);
      ui::WindowSource out{};
      // Calls the locator through the descriptor with the descriptor's own context, the same pair
      // of values that start-up handed to the runtime.
      locate = shell.descriptor.frontEndLocator(shell.descriptor.context, &shell.descriptor, &out);
      located = sourceOf(out);
    };
    InProcessPrimary primary(context);
    ASSERT_TRUE(primary.waitComposed()) << primary.stop();
    EXPECT_EQ(primary.stop(), "");
    // The descriptor names the packaged origin in both modes, and with a development URL just its
    // root path differs. The switch to the URL happens in the locator's answer, which is compared
    // separately below.
    const Source packaged{"orbel://app", c.development ? "frontend/dist" : home.frontEnd, "index.html", "orbel://app",
                          1, 1, 2};
    EXPECT_TRUE(atStart == packaged) << atStart.text << " " << atStart.rootPath << " kind " << atStart.kind;
    ASSERT_EQ(locate, ui::PlatformError::Success);
    const Source want = c.development ? Source{*c.url, "", "", "", 0, 0, 1} : packaged;
    EXPECT_TRUE(located == want) << located.text << " " << located.rootPath << " kind " << located.kind;
    // The URL in the table ends in a slash, and the located source keeps it, but the admitted
    // origin is written without one: an origin is scheme, host and port, with no path.
    const std::vector<std::string> origins =
        c.development ? std::vector<std::string>{"orbel://app", "http://127.0.0.1:5173"} : std::vector<std::string>{"orbel://app"};
    EXPECT_EQ(trusted, origins);
    EXPECT_EQ(policyOrigins, origins);
  }
}

// Without the folder beside the program, the bundle's resources come before the source tree:
// "resources", then "Resources", then two folders up.
TEST(AppMain, TheResourcesCandidatesComeBeforeTheSourceTreeInTheirOrder) {
  TestHome home;
  ASSERT_TRUE(createDirectories(home.dir.file("a/frontend/dist")));
  home.dir.write("a/frontend/dist/index.html", "4");
  ASSERT_TRUE(createDirectories(home.dir.file("a/b/Resources/frontend/dist")));
  home.dir.write("a/b/Resources/frontend/dist/index.html", "3");
  // The source tree folder was complete first, yet "Resources" wins, so the answer follows the
  // order of the candidates and not the order in which they were made.
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/orvane")).value(), home.dir.file("a/b/Resources/frontend/dist"));
  ASSERT_TRUE(createDirectories(home.dir.file("a/b/resources/frontend/dist")));
  home.dir.write("a/b/resources/frontend/dist/index.html", "2");
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/orvane")).value(), home.dir.file("a/b/resources/frontend/dist"));
  // A folder without "index.html" is passed over, and so is one whose "index.html" is a folder.
  ASSERT_TRUE(createDirectories(home.dir.file("a/b/bin/frontend/dist")));
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/orvane")).value(), home.dir.file("a/b/resources/frontend/dist"));
  // Makes index.html itself a folder, so a test for existence alone would now choose this
  // candidate.
  ASSERT_TRUE(createDirectories(home.dir.file("a/b/bin/frontend/dist/index.html")));
  EXPECT_EQ(findFrontendFolder(home.dir.file("a/b/bin/orvane")).value(), home.dir.file("a/b/resources/frontend/dist"));
}

// An archive tool's path: 1 to 4,096 bytes of UTF-8, absolute, naming a regular file; the
// answer is its canonical path.
TEST(AppMain, AnArchiveToolPathIsAbsoluteUtf8WithinItsLimitAndNamesARegularFile) {
  testing_support::TempDir dir;
  ASSERT_TRUE(createDirectories(dir.file("tools")));
  dir.write("tools/helper", "#!/bin/sh\n");
  ASSERT_EQ(symlink(dir.file("tools/helper").c_str(), dir.file("link").c_str()), 0);
  // The expected path is resolved too, since the temporary folder may itself be reached through a
  // link.
  const std::string canonical = canonicalPath(dir.file("tools/helper")).value();
  struct Case {
    const char* name;
    std::string path;
    std::expected<std::string, Error> want;
  };
  using E = std::unexpected<Error>;
  // The two long rows sit on either side of the limit. "/" and 4,096 letters make 4,097 bytes,
  // refused by the size check before the file system is asked. "/" and 4,095 letters make 4,096
  // bytes, which pass that check and fail in canonicalPath, whose NameTooLong comes through
  // unchanged. The folder row resolves well and is refused later, by the regular file check.
  const Case cases[] = {
      {"a file", dir.file("tools/helper"), canonical},
      {"a link to it", dir.file("link"), canonical},
      {"folded on the way", dir.file("tools/../tools/./helper"), canonical},
      {"empty", "", E(Error::InvalidArchiveConfiguration)},
      {"relative", "tools/helper", E(Error::InvalidArchiveConfiguration)},
      {"not UTF-8", dir.path() + "/\xFF", E(Error::InvalidArchiveConfiguration)},
      {"4,097 bytes", "/" + std::string(4096, 'a'), E(Error::InvalidArchiveConfiguration)},
      {"4,096 bytes, missing", "/" + std::string(4095, 'a'), E(Error::NameTooLong)},
      {"a folder", dir.file("tools"), E(Error::InvalidArchiveConfiguration)},
      {"missing", dir.file("tools/none"), E(Error::FileNotFound)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateArchiveToolPath(c.path), c.want) << c.name;
  }
}

// Only the value "0" turns a replay's verification off.
TEST(AppMain, AReplayVerifiesUnlessTheSwitchIsExactlyZero) {
  struct Case {
    std::optional<std::string> value;
    bool verifies;
  };
  // The comparison is made on the whole optional value: an unset variable differs from "0", and so
  // do "00" and " 0", as nothing is trimmed or read as a number.
  const Case cases[] = {{std::nullopt, true}, {"0", false}, {"00", true}, {"false", true},
                        {"no", true},         {"", true},   {"1", true},  {" 0", true}};
  for (const Case& c : cases) {
    Environment env;
    if (c.value) env.set("DUREZI_ZAD_SESSION_VERIFY", *c.value);
    EXPECT_EQ(replayVerifies(env), c.verifies) << c.value.value_or("(unset)");
  }
}

TEST(AppMain, AReplayReadsItsJournalInAThrowAwayStateRootAndLeavesTheUsersStoresAlone) {
  TestHome home;
  // The journal is read after the front end step, so without this URL the start could end there
  // and never reach the size check.
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  struct Case {
    std::size_t bytes;
    std::string err;
  };
  // The sizes lie on either side of the limit. With full 4,096-byte reads, 32,768 of them give
  // exactly 134,217,728 bytes, and the next read finds the end of the file. One byte more makes
  // that next read return 1, which would pass the limit, so the journal is refused.
  const Case cases[] = {
      {134'217'729, "session replay: cannot read " + home.dir.file("j") + ": StreamTooLong\nStreamTooLong\n"},
      // Read whole, then refused by the player: zeros are no journal.
      {134'217'728, "session replay refused " + home.dir.file("j") +
                        ": not a session journal (bad magic) - record one with DUREZI_ZAD_SESSION_RECORD=<path>\n"
                        "JournalBadMagic\n"},
  };
  for (const Case& c : cases) {
    const int fd = open(home.dir.file("j").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Growing an empty file this way fills it with zeros without writing them, so the test need
    // not produce 128 MiB of data.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.bytes)), 0);
    close(fd);
    Environment env = home.env;
    env.set("DUREZI_ZAD_SESSION_REPLAY", home.dir.file("j"));
    auto r = runProgram(kProgram, {}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  struct stat st {};
  // A replay takes its root from makeReplayRoot and never calls resolveStateRoot, so the ordinary
  // state root must not even have been created.
  EXPECT_NE(stat(home.stateRoot().c_str(), &st), 0) << "the user's state root was touched";
  // Looks for leftovers of the throw-away root, which the teardown removes even when the replay
  // ends in an error. rfind with position 0 tests the start of the name: it gives 0 for a name
  // with this prefix and npos for others.
  DIR* d = opendir(home.dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) EXPECT_NE(std::string_view(e->d_name).rfind("orvane-replay-", 0), 0u) << e->d_name;
  closedir(d);
}

TEST(AppMain, AHomeThatIsNotAFolderIsLeftUnsetAndTheStartGoesOn) {
  // Each kind is refused by a different check: "invalid" by validUtf8 before the path is resolved,
  // "missing" by canonicalPath, and "file" by the folder test after stat.
  for (const char* kind : {"file", "missing", "invalid"}) {
    TestHome home;
    home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
    home.dir.write("file", "x");
    const std::string value = std::string(kind) == "file"      ? home.dir.file("file")
                              : std::string(kind) == "missing" ? home.dir.file("missing")
                                                               : home.dir.path() + "/\xFF";
    // A folder whose name is not UTF-8 exists, and is still no home folder.
    if (std::string(kind) == "invalid") {
      // The folder has to exist, or the row would be refused as missing and would say nothing
      // about the UTF-8 check.
      ASSERT_EQ(mkdir(value.c_str(), 0700), 0);
    }
    home.env.set("HOME", value);
    StartupContext context;
    context.environment = home.env;
    // A value the shell would not hold by itself, so an empty text afterwards proves both that the
    // hook ran and that the home folder was left empty.
    std::string seen = "unset";
    context.onComposed = [&](AppShellState& shell) { seen = shell.homeFolder; };
    InProcessPrimary primary(context);
    ASSERT_TRUE(primary.waitComposed()) << kind << ": " << primary.stop();
    EXPECT_EQ(primary.stop(), "") << kind;
    EXPECT_EQ(seen, "") << kind;
  }
  // The counterpart with the home's own HOME: without it, a start that never kept any home folder
  // would pass the loop above.
  TestHome home;
  home.env.set("DUREZI_ZAD_FRONTEND_URL", "http://127.0.0.1:5173");
  StartupContext context;
  context.environment = home.env;
  std::string seen;
  context.onComposed = [&](AppShellState& shell) { seen = shell.homeFolder; };
  InProcessPrimary primary(context);
  ASSERT_TRUE(primary.waitComposed());
  EXPECT_EQ(primary.stop(), "");
  // Compared in canonical form, because the shell stores the resolved path and not the text of the
  // variable.
  EXPECT_EQ(seen, canonicalPath(home.dir.path()).value());
}

}  // namespace
}  // namespace app::shell
