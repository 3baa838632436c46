/*
 * Drives the WebFetch handler end to end against scripted local HTTP servers, with a wrapper
 * script in front of the real curl that records how it was run. The parameterised suite repeats
 * its cases with and without a state root, which selects the spooled or the in-memory form. The
 * breaker count belongs to the process, so the fixture clears it before each test and the
 * large-page test clears it by hand. The last two tests use no network: they call the document
 * writer and the page converter directly on capture spools.
 */
#include "engine/tools/web/web_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_port.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::HttpServer;
using testing_support::IsOk;
using testing_support::ScriptedResponse;
using testing_support::TempDir;

// Expected detail of the failure that brings the count to five. It is compared whole, so a change
// of wording in the handler must be made here too.
constexpr std::string_view kOfflineText =
    "WebFetch failed (5 consecutive network failures) — the environment appears to be OFFLINE. "
    "Further WebFetch calls this run will be rejected; solve the task with local files and "
    "commands only.";
// What every curl run begins with, as the logging "curl" writes its arguments.
constexpr std::string_view kCurlHead =
    "-s --globoff --proto =http,https --proto-redir =http,https --max-time 15 --user-agent "
    "quarniks/0.5.1-dev --write-out %{stderr}%{http_code} %{redirect_url} ";
// Expected detail of a call made while the breaker is already open, where curl is not started at
// all.
constexpr std::string_view kDisabledText =
    "WebFetch disabled for this run after 5 consecutive network failures — the environment "
    "appears to be OFFLINE. Do not retry any network tool; solve the task with local files and "
    "commands only.";

// Puts a "curl" first on PATH that appends its arguments to a log, one run a line, and then
// runs the real curl; the old PATH comes back at the end of the test.
class CurlOnPath {
 public:
  // The two log paths are set first because the script text below embeds them.
  explicit CurlOnPath(const TempDir& dir)
      : log_(dir.file("curl-runs.log")), environment_(dir.file("curl-env.log")) {
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    const char* old = ::getenv("PATH");
    if (old != nullptr) oldPath_ = old;
    const std::string bin = dir.file("bin");
    ::mkdir(bin.c_str(), 0700);
    // "$*" joins the arguments with spaces into one line. The run log is appended to, while the
    // environment file is overwritten and so holds the last run only. The absolute curl path keeps
    // the script from finding itself on PATH, and exec makes curl take over the shell's process,
    // so its exit code is what the handler sees.
    const std::string script = fmt::format(
        "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\nenv > '{}'\nexec /usr/bin/curl \"$@\"\n", log_,
        environment_);
    const std::string path = dir.write("bin/curl", script);
    ::chmod(path.c_str(), 0700);
    ::setenv("PATH", (bin + ":" + oldPath_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  // A PATH that was unset before is unset again, not left as an empty string.
  ~CurlOnPath() {
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, while the first object may still need its own
  // directory in front.
  CurlOnPath(const CurlOnPath&) = delete;
  CurlOnPath& operator=(const CurlOnPath&) = delete;

  // One string per curl run, oldest first. The log is created by the first run, so a missing file
  // means that no curl was started.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    if (::access(log_.c_str(), F_OK) != 0) return lines;
    const std::string text = TempDir::read(log_);
    std::size_t start = 0;
    // The script ends each line with a newline, so a log of "a\nb\n" gives "a" and "b", and start
    // then equals the size and ends the loop.
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The environment the last run started with.
  std::string environment() const { return TempDir::read(environment_); }

 private:
  std::string log_;
  std::string environment_;
  // Empty when PATH was not set at construction.
  std::optional<std::string> oldPath_;
};

// Every test runs through both forms: with a state root (spooled) and without (in memory).
class WebFetchTest : public testing::TestWithParam<bool> {
 protected:
  // Failures counted by an earlier test would otherwise carry over and could open the breaker
  // here.
  void SetUp() override {
    resetWebFetchBreaker();
    context_.errorDetail = &detail_;
    // 1 MiB is ample for the small pages of this suite, so the spooled form also answers inline
    // and document() can expect PlainText.
    context_.resultBudgetBytes = 1 << 20;
    if (GetParam()) context_.artifactStoreRoot = dir_.file("state");
  }

  // Clears the detail first, so that whatever a test finds in it afterwards comes from this call.
  std::expected<ToolOutcome, Error> call(std::string_view input) {
    detail_.clear();
    return webFetchTool(context_, input);
  }
  // The URL is pasted into the JSON as it is, so it must hold no quote or backslash. Tests that
  // need escapes build their own input and use call().
  std::expected<ToolOutcome, Error> fetch(std::string_view url) {
    return call(fmt::format(R"({{"url":"{}","prompt":"anything"}})", url));
  }
  // The inline document of a fetch that must succeed.
  std::string document(std::string_view url) {
    // On failure the expectation is recorded and an empty string returned, so the caller's
    // comparison fails without reading a missing outcome.
    auto outcome = fetch(url);
    EXPECT_THAT(outcome, IsOk());
    if (!outcome) return {};
    EXPECT_EQ(outcome->kind, OutcomeKind::PlainText);
    return outcome->outputText;
  }

  // The order of these members matters: curl_ is built from dir_, and on destruction it restores
  // PATH before dir_ goes. The context points at detail_, which therefore stands before it.
  TempDir dir_;
  CurlOnPath curl_{dir_};
  std::string detail_;
  ToolContext context_;
};

// Gives the two runs of a test readable endings, such as ".../Spooled", in place of an index.
std::string formName(const testing::TestParamInfo<bool>& form) {
  return form.param ? "Spooled" : "InMemory";
}

INSTANTIATE_TEST_SUITE_P(Forms, WebFetchTest, testing::Bool(), formName);

TEST_P(WebFetchTest, PagesComeBackAsTextInTheResultDocument) {
  struct Case {
    std::string_view name, body, content;
  };
  // The contents are written as they appear inside the JSON, with quotes escaped. The numeric
  // reference is expected to pass through undecoded, unlike the named entity, and a script is
  // dropped whole even when it contains something that looks like a tag.
  const Case cases[] = {
      {"entity", "<p>a&amp;b</p>", "a&b"},
      {"script with a tag inside", "<script>if (a<b) x('<i>');</script>text", "text"},
      {"numeric reference", "a&#39;b", "a&#39;b"},
      {"quote and utf-8", "<b>say \"caf\xC3\xA9\"</b>", "say \\\"caf\xC3\xA9\\\""},
      {"empty page", "", ""},
  };
  HttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue({.status = 200, .body = std::string(c.body)});
    const std::string url = server.url("/page");
    // "bytes" counts the converted text (escapes undone), not the download.
    std::string text(c.content);
    // Removes the backslash before each quote to get the length of the plain text. The
    // "caf\xC3\xA9" case shrinks from 13 to 11 bytes, its accented letter counting as two.
    for (std::size_t at; (at = text.find("\\\"")) != std::string::npos;) text.erase(at, 1);
    EXPECT_EQ(document(url), fmt::format(R"({{"url":"{}","bytes":{},"content":"{}"}})", url,
                                         text.size(), c.content));
  }
  ASSERT_TRUE(server.waitForRequests(std::size(cases), std::chrono::seconds(10)));
  const auto first = server.requests().front();
  EXPECT_EQ(first.header("user-agent").value_or(""), "quarniks/0.5.1-dev");
  // The URL follows the fixed arguments directly, which also shows that the first request carries
  // no --resolve pin.
  EXPECT_EQ(curl_.runs().front(), std::string(kCurlHead) + server.url("/page"));
}

// curl run without --fail exits with zero on a 404, so the handler treats the error page as a
// successful fetch.
TEST_P(WebFetchTest, AnErrorStatusPageIsConvertedLikeAnyOther) {
  HttpServer server;
  server.enqueue({.status = 404, .body = "<h1>Not found</h1>"});
  EXPECT_THAT(document(server.url("/gone")), HasSubstr(R"("content":"Not found"})"));
}

TEST_P(WebFetchTest, FiveNetworkFailuresOpenTheBreakerAndTheSixthStartsNoCurl) {
  // Nothing listens on this port, so each connection is refused at once and curl exits with a
  // non-zero code, which counts as a network failure.
  const std::string url = fmt::format("http://127.0.0.1:{}/", testing_support::closedLoopbackPort());
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(fetch(url), ErrorIs(Error::FetchFailed));
    EXPECT_EQ(detail_, "");
  }
  EXPECT_THAT(fetch(url), ErrorIs(Error::FetchFailed));
  EXPECT_EQ(detail_, kOfflineText);
  EXPECT_THAT(fetch(url), ErrorIs(Error::FetchFailed));
  EXPECT_EQ(detail_, kDisabledText);
  // Six calls but five runs: the last one was answered by the open breaker.
  EXPECT_EQ(curl_.runs().size(), 5u);

  // A new run starts cleared.
  resetWebFetchBreaker();
  EXPECT_EQ(webFetchBreakerCountForTesting(), 0u);
  EXPECT_THAT(fetch(url), ErrorIs(Error::FetchFailed));
  EXPECT_EQ(detail_, "");
  EXPECT_EQ(curl_.runs().size(), 6u);
}

TEST_P(WebFetchTest, ASuccessClearsTheCount) {
  const std::string dead = fmt::format("http://127.0.0.1:{}/", testing_support::closedLoopbackPort());
  HttpServer server;
  server.enqueue({.status = 200, .body = "ok"});
  for (int i = 0; i < 3; ++i) EXPECT_THAT(fetch(dead), ErrorIs(Error::FetchFailed));
  EXPECT_EQ(webFetchBreakerCountForTesting(), 3u);
  EXPECT_THAT(document(server.url("/")), HasSubstr(R"("content":"ok")"));
  EXPECT_EQ(webFetchBreakerCountForTesting(), 0u);
  // Three failures before the success and two after it make five in all, but only the last two are
  // consecutive, so the count ends at 2 and the breaker stays closed.
  for (int i = 0; i < 2; ++i) EXPECT_THAT(fetch(dead), ErrorIs(Error::FetchFailed));
  EXPECT_EQ(webFetchBreakerCountForTesting(), 2u);
}

TEST_P(WebFetchTest, InputChecksComeFirstAndLeaveTheBreakerAlone) {
  struct Case {
    std::string_view name, input;
    Error want;
  };
  const Case cases[] = {
      {"no url", R"({"prompt":"x"})", Error::MissingUrl},
      {"empty url", R"({"url":""})", Error::EmptyUrl},
      {"upper-case scheme", R"({"url":"HTTP://example.com"})", Error::InvalidUrl},
      {"ftp", R"({"url":"ftp://example.com"})", Error::InvalidUrl},
      {"secure prefix short of its slash", R"({"url":"https:/"})", Error::InvalidUrl},
      {"an option", R"({"url":"--output=/tmp/x"})", Error::InvalidUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(call(c.input), ErrorIs(c.want));
  }
  EXPECT_TRUE(curl_.runs().empty());
  EXPECT_EQ(webFetchBreakerCountForTesting(), 0u);

  // The bare prefixes pass the checks and go to curl, which cannot fetch them.
  EXPECT_THAT(call(R"({"url":"http://"})"), ErrorIs(Error::FetchFailed));
  EXPECT_THAT(call(R"({"url":"https://"})"), ErrorIs(Error::FetchFailed));
  EXPECT_EQ(curl_.runs(), (std::vector<std::string>{std::string(kCurlHead) + "http://",
                                                     std::string(kCurlHead) + "https://"}));
}

TEST_P(WebFetchTest, TheUrlIsDecodedFromItsJsonFormBeforeItIsChecked) {
  HttpServer server;
  server.enqueue({.status = 200, .body = "decoded"});
  std::string escaped = server.url("/p\\u0061ge");
  // Writes each slash as "\/", which JSON also allows. Stepping by 2 passes the inserted backslash
  // and the slash itself; a smaller step would find the same slash again and never end.
  for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) {
    escaped.insert(at, "\\");
  }
  auto outcome = call(R"({"url":")" + escaped + "\"}");
  ASSERT_THAT(outcome, IsOk());
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(server.requests().front().target, "/page");
  // The answer repeats the decoded URL, with its slashes plain again.
  EXPECT_THAT(outcome->outputText, HasSubstr(R"("url":")" + server.url("/page") + "\""));

  // An escaped option or scheme is refused like a plain one, and a bad escape is no URL.
  EXPECT_THAT(call(R"({"url":"\u002d-output=/tmp/x"})"), ErrorIs(Error::InvalidUrl));
  EXPECT_THAT(call(R"({"url":"\u0066tp://127.0.0.1/"})"), ErrorIs(Error::InvalidUrl));
  EXPECT_THAT(call(R"({"url":"http:\/\/h\x"})"), ErrorIs(Error::InvalidUrl));
  // Only the successful fetch ran curl; the three refused inputs stopped before it.
  EXPECT_EQ(curl_.runs().size(), 1u);
}

TEST_P(WebFetchTest, CurlNeverSeesTheKgKey) {
  // The key is put into this process's own environment, so a child that simply inherited
  // everything would log it.
  ASSERT_EQ(::setenv("QUARNIKS_KG_API_KEY", "kg-secret", 1), 0);
  HttpServer server;
  server.enqueue({.status = 200, .body = "ok"});
  EXPECT_THAT(document(server.url("/")), HasSubstr(R"("content":"ok")"));
  ::unsetenv("QUARNIKS_KG_API_KEY");
  const std::string environment = curl_.environment();
  // Finding PATH proves that the log holds a real environment, so the missing key below is not
  // just the result of an empty file.
  EXPECT_THAT(environment, HasSubstr("PATH="));
  EXPECT_THAT(environment, Not(HasSubstr("QUARNIKS_KG_API_KEY")));
}

TEST_P(WebFetchTest, BracketsAndBracesInTheUrlAreOneRequest) {
  HttpServer server;
  // With globbing, curl would expand this URL to 3 x 2 = 6 requests. The spare responses let extra
  // requests be answered, so that they would show up in the count below.
  for (int i = 0; i < 3; ++i) server.enqueue({.status = 200, .body = "page"});
  EXPECT_THAT(document(server.url("/a[1-3]{x,y}")), HasSubstr(R"("content":"page")"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target, "/a[1-3]{x,y}");
}

// Covers a relative and an absolute Location. The document names the URL first asked for and holds
// only the last page's text; the body sent with the first redirect is dropped.
TEST_P(WebFetchTest, ARedirectToTheSameHostIsFollowed) {
  HttpServer server;
  server.enqueue({.status = 302, .headers = {{"Location", "/moved"}}, .body = "<p>old</p>"});
  server.enqueue({.status = 301, .headers = {{"Location", server.url("/final")}}});
  server.enqueue({.status = 200, .body = "<p>new</p>"});
  const std::string url = server.url("/start");
  EXPECT_EQ(document(url), fmt::format(R"({{"url":"{}","bytes":3,"content":"new"}})", url));
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].target, "/moved");
  EXPECT_EQ(server.requests()[2].target, "/final");
  // One run for each hop, because the handler and not curl follows the redirects.
  EXPECT_EQ(curl_.runs().size(), 3u);
}

TEST_P(WebFetchTest, ARedirectToAnotherHostThatIsNotPublicIsRefusedUnsent) {
  // 127.0.0.2 is loopback too, and another host than the one the user approved.
  HttpServer elsewhere({.address = "127.0.0.2"});
  elsewhere.enqueue({.status = 200, .body = "secret"});
  HttpServer server;
  const std::string target = elsewhere.url("/latest/meta-data");
  // Another loopback address, a host name that resolves to loopback, and two schemes that are not
  // HTTP.
  const std::string locations[] = {target, "http://localhost:1/", "file:///etc/passwd",
                                   "ftp://127.0.0.1/"};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    server.enqueue({.status = 302, .headers = {{"Location", location}}});
    EXPECT_THAT(fetch(server.url("/")), ErrorIs(Error::FetchFailed));
    EXPECT_THAT(detail_, StartsWith("WebFetch did not follow the redirect to " + location));
  }
  // Each call clears the detail, so this looks at the last location alone, the ftp one.
  EXPECT_THAT(detail_, HasSubstr("only http and https"));
  // One request and one curl run for each location show that the target of the redirect was not
  // contacted.
  EXPECT_EQ(server.requests().size(), std::size(locations));
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(curl_.runs().size(), std::size(locations));
  // A refused redirect says nothing about the network.
  EXPECT_EQ(webFetchBreakerCountForTesting(), 0u);

  // The same server asked for directly is fetched: the first URL is the user's to approve.
  EXPECT_THAT(document(target), HasSubstr(R"("content":"secret")"));
}

TEST_P(WebFetchTest, AnAbortedRunIsTheCallsErrorAndNoNetworkFailure) {
  // The flag is already raised when the call starts. The server hangs before it sends a response
  // head, so the fetch cannot finish first and hide the abort.
  support::AbortFlag abort{1};
  context_.abortFlag = &abort;
  HttpServer server;
  server.enqueue({.status = 200, .body = "x", .fault = ScriptedResponse::Fault::HangBeforeHead});
  EXPECT_THAT(fetch(server.url("/")), ErrorIs(Error::Aborted));
  EXPECT_EQ(webFetchBreakerCountForTesting(), 0u);
}

TEST(WebFetchSpooled, ALargePageGoesToTheArtifactStoreAsJson) {
  resetWebFetchBreaker();
  TempDir dir;
  CurlOnPath curl(dir);
  ToolContext context;
  context.artifactStoreRoot = dir.file("state");
  // Far below the size of the document: 2000 paragraphs of at least five bytes each make over
  // 10,000 bytes of text, so the answer must be a sealed capture.
  context.resultBudgetBytes = 1000;
  HttpServer server;
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<p>line&nbsp;" + std::to_string(i) + "</p>\n";
  server.enqueue({.status = 200, .body = page});
  auto outcome = webFetchTool(context, R"({"url":")" + server.url("/big") + "\"}");
  ASSERT_THAT(outcome, IsOk());
  ASSERT_EQ(outcome->kind, OutcomeKind::SealedCapture);
  ASSERT_EQ(outcome->captures.count, 1u);
  EXPECT_EQ(outcome->captures.slots[0].mediaKind, CaptureMediaKind::Json);
  EXPECT_TRUE(outcome->captures.slots[0].captureComplete);
}

// The document is escaped in 64 KiB pieces: a UTF-8 sequence across a piece boundary stays whole.
TEST(WebFetchSpooled, DocumentKeepsASequenceThatStraddlesAPiece) {
  TempDir dir;
  const std::string root = dir.file("state");
  // The emoji takes four bytes. Starting it 1, 2 or 3 bytes before the end of a piece puts that
  // many of its bytes in the first piece; the last value starts it exactly on the boundary, where
  // nothing is split.
  for (const std::size_t before : {kCaptureChunkBytes - 1, kCaptureChunkBytes - 2,
                                   kCaptureChunkBytes - 3, kCaptureChunkBytes}) {
    SCOPED_TRACE(before);
    const std::string text = std::string(before, 'x') + "\xF0\x9F\x99\x82" + "\"end";
    auto spool = openToolCaptureSpool(root, kCaptureLimitPageTextBytes);
    ASSERT_THAT(spool, IsOk());
    ASSERT_THAT(appendToolCaptureSpool(*spool, text), IsOk());
    // The writer takes sealed text only, so the spool is sealed before it is handed over.
    ASSERT_THAT(sealToolCaptureSpool(*spool), IsOk());
    auto result = openToolCaptureSpool(root, kCaptureLimitBytes);
    ASSERT_THAT(result, IsOk());
    ASSERT_THAT(writeWebFetchDocument("http://h/", *spool, *result), IsOk());
    auto written = readCaptureSpoolRange(*result, 0, result->captured);
    ASSERT_THAT(written, IsOk());
    // The byte count is that of the unescaped text: the filler, four bytes of emoji and four for
    // the quote and "end". The backslash added before the quote is not counted.
    EXPECT_EQ(*written, fmt::format(R"({{"url":"http://h/","bytes":{},"content":"{}{}\"end"}})",
                                    text.size(), std::string(before, 'x'), "\xF0\x9F\x99\x82"));
  }
}

TEST(WebFetchSpooled, TextPastItsSpoolLimitIsArtifactTooLarge) {
  TempDir dir;
  const std::string root = dir.file("state");
  auto page = openToolCaptureSpool(root, kCaptureLimitBytes);
  ASSERT_THAT(page, IsOk());
  // Without its tags the page gives exactly 200,000 bytes of text.
  ASSERT_THAT(appendToolCaptureSpool(*page, "<p>" + std::string(200000, 'a') + "</p>"), IsOk());
  ASSERT_THAT(sealToolCaptureSpool(*page), IsOk());
  auto small = openToolCaptureSpool(root, 100000);
  ASSERT_THAT(small, IsOk());
  EXPECT_THAT(convertHtmlCapture(*page, *small), ErrorIs(Error::ArtifactTooLarge));
  // The limit is inclusive: text that fills the spool to its last byte still fits. The same page
  // capture serves again after the failed attempt, because each conversion reads it from the
  // start.
  auto roomy = openToolCaptureSpool(root, 200000);
  ASSERT_THAT(roomy, IsOk());
  EXPECT_THAT(convertHtmlCapture(*page, *roomy), IsOk());
  EXPECT_EQ(roomy->captured, 200000u);
}

}  // namespace
}  // namespace engine::tools
