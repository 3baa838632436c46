/*
 * Checks the text rules with tables of inputs and expected results, then the file reading against
 * a real folder. The tables set SCOPED_TRACE to the input, so a failing row names itself.
 * ReadAssetTest builds a small front-end folder with one file outside it and links pointing both
 * ways, so that a refused link can be told from a missing file. The last test feeds in a FIFO and
 * is arranged to end even if the open were to block.
 */
#include "ui/host_gtk/asset_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ui::host_gtk {
namespace {

// Covers the two ways an address ends up as inline, the fixed answer for files, and authorities
// ended by "/", by "?" or by the end of the text. The upper-case letter in "Example.org" must
// survive, as nothing is lower-cased.
TEST(NormalizeOrigin, NamesWhereAMessageCameFrom) {
  struct Case {
    std::string_view url, want;
  };
  static constexpr Case kCases[] = {
      {"", "orbel://inline"},
      {"about:blank", "orbel://inline"},
      {"no-scheme-here", "orbel://inline"},
      {"file:///home/u/index.html", "file://local"},
      {"https://Example.org:8443/a/b?q=1#f", "https://Example.org:8443"},
      {"http://127.0.0.1:9000?x", "http://127.0.0.1:9000"},
      {"custom:///path", "custom://local"},
      {"orbel://app/index.html", "orbel://app"},
      {"orbel://app", "orbel://app"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(normalizeOrigin(c.url), c.want);
  }
}

// The refused rows fall into two kinds: escapes that cannot be decoded ("a%2", "a%", "a%zz") and
// paths that decode well but then hold a dot segment, a backslash, a colon or a control byte.
TEST(AssetPath, DecodesAndRefusesUnsafePaths) {
  struct Case {
    std::string_view url;
    bool ok;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"orbel://app", true, "index.html"},
      {"orbel://app/", true, "index.html"},
      {"orbel://app/a/b%20c.js?x=1#y", true, "a/b c.js"},
      {"orbel://app//lead", true, "lead"},
      {"orbel://app/a//b/", true, "a//b/"},
      {"orbel://app/%2e%2e%2fx", false, ""},
      {"orbel://app/a/../b", false, ""},
      {"orbel://app/./b", false, ""},
      {"orbel://app/a%5cb", false, ""},
      {"orbel://app/c:x", false, ""},
      {"orbel://app/a%01b", false, ""},
      {"orbel://app/a%7fb", false, ""},
      {"orbel://app/a%2", false, ""},
      {"orbel://app/a%", false, ""},
      {"orbel://app/a%zz", false, ""},
      {"orbel://app/caf%C3%A9.css", true, "caf\xC3\xA9.css"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    std::string path;
    // The empty entry document selects "index.html", which the two bare-origin rows expect.
    EXPECT_EQ(assetPathFromUrl(c.url, "", &path), c.ok);
    if (c.ok) {
      EXPECT_EQ(path, c.want);
    }
  }
  std::string path;
  // The address has an empty path, so the entry document is used, without its leading slash.
  ASSERT_TRUE(assetPathFromUrl("orbel://app/", "/app.html", &path));
  EXPECT_EQ(path, "app.html");
}

// "a.js.zz" shows that only the text after the last dot counts, and "noext" that a name without a
// dot gets the general type.
TEST(ContentType, FollowsTheLastExtensionInLowerCase) {
  struct Case {
    std::string_view path, want;
  };
  static constexpr Case kCases[] = {
      {"a.js", "text/javascript"}, {"m.MJS", "text/javascript"}, {"index.html", "text/html"},
      {"x.htm", "text/html"},      {"s.css", "text/css"},         {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},  {"LOGO.PNG", "image/png"},     {"p.jpg", "image/jpeg"},
      {"p.jpeg", "image/jpeg"},    {"g.gif", "image/gif"},        {"w.webp", "image/webp"},
      {"f.woff", "font/woff"},     {"f.woff2", "font/woff2"},     {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},       {"m.wasm", "application/wasm"}, {"a.js.zz", "application/octet-stream"},
      {"a.zz", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(contentTypeForPath(c.path), c.want);
  }
}

TEST(PatternList, SplitsTrimsAndMatches) {
  // The line holding two spaces is empty after trimming and is dropped like the truly empty one.
  EXPECT_EQ(splitPatternList(" \thttps://a.example/*\r\n\n  \nhttps://b.example \t"),
            (std::vector<std::string>{"https://a.example/*", "https://b.example"}));
  const std::vector<std::string> prefix{"https://ext.example/*"};
  EXPECT_TRUE(matchesPatternList(prefix, "https://ext.example/p"));
  // The slash kept in the prefix is what tells "ext.example" from a longer host that begins with
  // the same letters.
  EXPECT_FALSE(matchesPatternList(prefix, "https://ext.example.evil/p"));
  // Without the slash after the authority the text is no prefix pattern.
  EXPECT_FALSE(matchesPatternList({"https://ext.example*"}, "https://ext.example/p"));
  EXPECT_FALSE(matchesPatternList({"https://*"}, "https://ext.example/p"));
  // Matches through the origin, hence any path and query.
  EXPECT_TRUE(matchesPatternList({"https://ext.example"}, "https://ext.example/any?q"));
  EXPECT_TRUE(matchesPatternList({"https://ext.example/exact"}, "https://ext.example/exact"));
  EXPECT_TRUE(matchesPatternList({"*"}, "anything:at-all"));
  EXPECT_FALSE(matchesPatternList({}, "https://ext.example/p"));
  EXPECT_FALSE(matchesPatternList({"HTTPS://ext.example"}, "https://ext.example/p"));
}

TEST(ResolveAssetUrl, KeepsPathQueryAndFragmentOnTheAppOrigin) {
  EXPECT_EQ(resolveAssetUrl("", "", ""), "orbel://app/index.html");
  EXPECT_EQ(resolveAssetUrl("", "", "/start.html"), "orbel://app/start.html");
  EXPECT_EQ(resolveAssetUrl("orbel://app/a/b?x=1#top", "", ""), "orbel://app/a/b?x=1#top");
  // There is no path, so the entry document is filled in, but the fragment is still carried over.
  EXPECT_EQ(resolveAssetUrl("orbel://app#frag", "", ""), "orbel://app/index.html#frag");
  EXPECT_EQ(resolveAssetUrl("https://elsewhere.example/a", "", "main.html"), "orbel://app/main.html");
  // The path decodes to "../x" and is refused; the url then counts as having no usable path and
  // goes to the entry document.
  EXPECT_EQ(resolveAssetUrl("orbel://app/%2e%2e/x", "", ""), "orbel://app/index.html");
}

TEST(DroppedUris, OnlyLocalFilesBecomePaths) {
  EXPECT_EQ(localPathsFromUriList("file:///home/u/a%20b.txt\r\n# a comment\r\nhttps://example.org/x\r\n"
                                  "file://localhost/tmp/c\r\nfile://otherhost/d\r\nfile:///e"),
            std::string("/home/u/a b.txt\0/tmp/c\0/e", 25));
  EXPECT_EQ(localPathsFromUriList("https://example.org/x\r\n"), "");
  EXPECT_EQ(localPathsFromUriList(""), "");
}

// The root is the "front" subfolder and not the temporary folder itself, which leaves room for a
// file that exists yet lies outside the root.
class ReadAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("front").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("front/a").c_str(), 0755), 0);
    dir_.write("front/index.html", "<p>entry</p>");
    // Six bytes with a zero among them, so a body cut at a zero byte would be noticed.
    dir_.write("front/LOGO.PNG", std::string("\x89PNG\0\1", 6));
    dir_.write("front/a.zz", "zz");
    dir_.write("front/empty.css", "");
    dir_.write("secret.txt", "outside");
    ASSERT_EQ(symlink(dir_.file("secret.txt").c_str(), dir_.file("front/leak.txt").c_str()), 0);
    // A relative link target, resolved from the link's own folder, so it stays beneath the root.
    ASSERT_EQ(symlink("index.html", dir_.file("front/inside.html").c_str()), 0);
    root_ = dir_.file("front");
  }
  testing_support::TempDir dir_;
  std::string root_;
};

TEST_F(ReadAssetTest, ServesFilesWithTheirTypes) {
  AssetResponse r = readAsset(root_, "orbel://app/LOGO.PNG", "", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.contentType, "image/png");
  EXPECT_EQ(r.body, std::string("\x89PNG\0\1", 6));
  r = readAsset(root_, "orbel://app/a.zz", "", false);
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_EQ(r.body, "zz");
  // An empty file is a success with an empty body, not a 404.
  r = readAsset(root_, "orbel://app/empty.css", "", false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  r = readAsset(root_, "orbel://app", "", false);
  EXPECT_EQ(r.body, "<p>entry</p>");
  EXPECT_EQ(r.contentType, "text/html");
  // A link that stays inside the folder is served.
  EXPECT_EQ(readAsset(root_, "orbel://app/inside.html", "", false).body, "<p>entry</p>");
}

TEST_F(ReadAssetTest, AnswersUnsafePathsWith400) {
  // The fallback is on here, yet the answer stays 400, since the path is refused before the folder
  // is opened.
  const AssetResponse r = readAsset(root_, "orbel://app/%2e%2e%2fx", "", true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "Bad Request");
  EXPECT_EQ(r.contentType, "text/plain");
  EXPECT_EQ(r.body, "Unsafe asset path");
}

TEST_F(ReadAssetTest, MissingFilesAndFoldersFallBackOnlyWithSpaFallback) {
  // Folder "a" exists but "a/b" does not, so the open fails with ENOENT.
  AssetResponse r = readAsset(root_, "orbel://app/a/b/route", "index.html", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html");
  EXPECT_EQ(r.body, "<p>entry</p>");
  // Here the open succeeds and the fallback is chosen because the descriptor is a folder.
  EXPECT_EQ(readAsset(root_, "orbel://app/a", "index.html", true).body, "<p>entry</p>");
  for (const std::string_view url : {"orbel://app/a/b/route", "orbel://app/a", "orbel://app/missing.js"}) {
    SCOPED_TRACE(url);
    r = readAsset(root_, url, "index.html", false);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    EXPECT_EQ(r.body, "Asset not found");
  }
}

TEST_F(ReadAssetTest, ALinkOutOfTheFolderIsNotFoundEvenWithSpaFallback) {
  // The target exists, so the fallback must not turn the refused link into a 200 with the entry
  // document.
  for (const bool spa : {false, true}) {
    SCOPED_TRACE(spa);
    const AssetResponse r = readAsset(root_, "orbel://app/leak.txt", "index.html", spa);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Asset not found");
  }
}

TEST_F(ReadAssetTest, AFifoInTheFolderIsNotFoundWithoutWaitingForAWriter) {
  ASSERT_EQ(mkfifo(dir_.file("front/fifo.js").c_str(), 0600), 0);
  for (const bool spa : {false, true}) {
    SCOPED_TRACE(spa);
    // Runs on a thread of its own so that the test can stop waiting. The future's destructor would
    // also wait for that thread, which is why a blocked open has to be released below.
    auto served = std::async(std::launch::async, [&] { return readAsset(root_, "orbel://app/fifo.js", "index.html", spa); });
    if (served.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Still in open(): a writer lets it go, so the test ends instead of hanging.
      const int writer = open(dir_.file("front/fifo.js").c_str(), O_WRONLY | O_CLOEXEC);
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "reading the FIFO waited for a writer";
    }
    const AssetResponse r = served.get();
    // The FIFO opens without blocking and is then refused as no regular file. It is neither
    // missing nor a folder, so the fallback changes nothing.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Asset not found");
  }
}

}  // namespace
}  // namespace ui::host_gtk
