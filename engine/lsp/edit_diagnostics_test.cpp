/*
 * Checks the text helpers by value first and then drives recordPreEditDiagnostics and
 * attachEditDiagnostics against a scripted fake server. The same Published values go through
 * publication() and script() into the server's answers and through errorLine(), block() and
 * member() into the expected text, so the wanted block is built without formatDiagnosticsBlock. In
 * the usual order a test starts the fake, records the baseline, which opens the document as
 * version 0, and then attaches, which sends version 1 and appends to the caller's string.
 * RecordedWaits listens to the manager to show why a wait ended, which the appended text alone
 * cannot tell.
 */
#include "engine/lsp/edit_diagnostics.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/lsp/lsp_manager.h"
#include "engine/lsp/lsp_requests.h"
#include "engine/support/log_capture_test.h"
#include "engine/support/text.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"

namespace engine::lsp {
namespace {

using testing::UnorderedElementsAre;
using testing_lsp::jsonString;
using testing_lsp::LspFixture;
using testing_support::FakeLanguageServer;
using testing_support::IsOk;

// The range covers one character on one line, so diagnostic(0, 0, "m", 4) runs from 0:0 to 0:1. A
// test that needs a wider range overwrites endCharacter afterwards.
LspDiagnostic diagnostic(std::uint32_t line, std::uint32_t character, std::string message,
                         std::uint8_t severity = 1, std::string code = {}, std::string source = {}) {
  LspDiagnostic d;
  d.message = std::move(message);
  d.code = std::move(code);
  d.source = std::move(source);
  d.startLine = line;
  d.startCharacter = character;
  d.endLine = line;
  d.endCharacter = character + 1;
  d.severity = severity;
  return d;
}

// The fingerprint is a view into the local buffer, so it is copied into a string before the buffer
// goes out of scope.
std::string fingerprint(const LspDiagnostic& d) {
  char buffer[kDiagnosticFingerprintBytes];
  return std::string(diagnosticFingerprint(d, buffer));
}

std::string escaped(std::string_view text, std::size_t cap, bool attribute) {
  std::string out;
  appendXmlEscapedCapped(out, text, cap, attribute);
  return out;
}

// ---- Fingerprints, escaping and the block ----

TEST(DiagnosticFingerprint, JoinsSeverityRangeCodeSourceAndMessage) {
  LspDiagnostic d = diagnostic(3, 13, "Use of undeclared identifier 'c'", 1, "undeclared_var_use", "clang");
  // A width of two instead of the helper's one, so the expected 3:13-3:15 can only come from the
  // stored end.
  d.endCharacter = 15;
  EXPECT_EQ(fingerprint(d), "1|3:13-3:15|undeclared_var_use|clang|Use of undeclared identifier 'c'");
  // An empty code and an empty source keep their separators, which gives the three bars in a row
  // and leaves the message in its fixed place.
  EXPECT_EQ(fingerprint(diagnostic(0, 0, "m", 4)), "4|0:0-0:1|||m");
  // A fingerprint of 512 bytes fits; one byte more gives the empty text, so every such long
  // diagnostic counts as the same one.
  const std::size_t fixed = fingerprint(diagnostic(0, 0, "")).size();
  // With an empty message the fingerprint is "1|0:0-0:1|||", 12 bytes, so 500 letters reach
  // exactly 512 and 501 letters make 513.
  EXPECT_EQ(fingerprint(diagnostic(0, 0, std::string(512 - fixed, 'a'))).size(), 512u);
  EXPECT_EQ(fingerprint(diagnostic(0, 0, std::string(513 - fixed, 'a'))), "");
  // Another line, severity and message, yet the same empty text as the case above: the two can no
  // longer be told apart.
  EXPECT_EQ(fingerprint(diagnostic(7, 1, std::string(900, 'b'), 2)), "");
}

TEST(AppendXmlEscapedCapped, EscapesDropsReplacesAndCuts) {
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t cap;
    bool attribute;
    std::string want;
  };
  // Some literals are joined from two pieces because a hex escape takes in every hex digit that
  // follows: "\x7fb" would be read as one escape. In the cases with cap 4, "ab" has used 2, and a
  // three-byte character or a replacement would make 5, so it is left out whole. The ellipsis
  // itself is outside the cap: "abc" with cap 3 plus the ellipsis is six bytes.
  const Case cases[] = {
      {"entities outside an attribute", "a<b>&\"c\"", 100, false, "a&lt;b&gt;&amp;\"c\""},
      {"the quote in an attribute", "x\"y", 100, true, "x&quot;y"},
      {"line breaks and tabs become spaces", "a\nb\r\tc", 100, false, "a b  c"},
      {"other controls and DEL are dropped", std::string("a\x01\x1f\x7f", 4) + "b", 100, false, "ab"},
      {"dropped controls do not count", std::string("\x01\x02\x03") + "abc", 3, false, "abc"},
      {"UTF-8 is copied", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 100, false, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a stray byte becomes U+FFFD", "a\x80z", 100, false, "a\xEF\xBF\xBDz"},
      {"a truncated sequence becomes U+FFFD", "a\xE2\x82", 100, false, "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"the cap cuts with an ellipsis", "abcdef", 3, false, "abc\xE2\x80\xA6"},
      {"text of exactly the cap is whole", "abc", 3, false, "abc"},
      {"an entity counts one", "&&&&", 3, false, "&amp;&amp;&amp;\xE2\x80\xA6"},
      {"a character that does not fit is not split", "ab\xE2\x82\xAC", 4, false, "ab\xE2\x80\xA6"},
      {"a replacement that does not fit", "ab\x80", 4, false, "ab\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.text, c.cap, c.attribute), c.want);
  }
  // A message of 400 bytes keeps its first 300.
  EXPECT_EQ(escaped(std::string(400, 'm'), kDiagnosticsMessageCap, false),
            std::string(300, 'm') + "\xE2\x80\xA6");
}

TEST(DiagnosticsBlock, ListsErrorsOneBasedWithCodeAndSource) {
  // The three errors cover the optional parts: code and source both present, both absent, and a
  // source without a code, where no empty brackets appear. Position 3, 13 prints as [4:14]. The
  // double quote is escaped in the path, which is an attribute, but stays as it is in the message.
  const std::vector<LspDiagnostic> errors = {
      diagnostic(3, 13, "Use of undeclared identifier 'c'", 1, "undeclared_var_use", "clang"),
      diagnostic(0, 0, "bare"),
      diagnostic(9, 2, "line\nbreak <x> & \"q\"", 1, "", "src"),
  };
  EXPECT_EQ(formatDiagnosticsBlock("/r/a \"b\".c", errors),
            "<diagnostics file=\"/r/a &quot;b&quot;.c\">\n"
            "ERROR [4:14] Use of undeclared identifier 'c' [undeclared_var_use] (clang)\n"
            "ERROR [1:1] bare\n"
            "ERROR [10:3] line break &lt;x&gt; &amp; \"q\" (src)\n"
            "</diagnostics>");
  // Without errors the result is the empty text, not an opening and a closing tag with nothing
  // between them.
  EXPECT_EQ(formatDiagnosticsBlock("/r/a.c", {}), "");
}

TEST(DiagnosticsBlock, ShowsTwentyErrorsAndCountsTheRest) {
  std::vector<LspDiagnostic> errors;
  for (std::uint32_t i = 0; i < 25; ++i) errors.push_back(diagnostic(i, 0, fmt::format("e{}", i)));
  std::string want = "<diagnostics file=\"/r/a.c\">\n";
  for (int i = 0; i < 20; ++i) want += fmt::format("ERROR [{}:1] e{}\n", i + 1, i);
  want += "... and 5 more\n</diagnostics>";
  EXPECT_EQ(formatDiagnosticsBlock("/r/a.c", errors), want);
}

TEST(DiagnosticsBlock, ALongBlockIsCutAtACharacterBoundary) {
  // Twenty messages of 300 bytes of a three-byte character: far above 4000 bytes.
  std::string message;
  for (int i = 0; i < 100; ++i) message += "\xE2\x82\xAC";
  // Each message is exactly the 300 bytes the message cap allows, so none is shortened on its own.
  // With "ERROR [1:1] " and the line feed a line takes 313 bytes, and twenty take 6260, so only
  // the limit of the whole block can cut here.
  std::vector<LspDiagnostic> errors(20, diagnostic(0, 0, message));
  const std::string block = formatDiagnosticsBlock("/r/a.c", errors);
  const std::string_view marker = "\xE2\x80\xA6[truncated]";
  // An ASSERT, because the next line subtracts the marker's size, which would wrap around for a
  // block shorter than the marker. The marker stands in place of the closing tag.
  ASSERT_TRUE(block.ends_with(marker)) << block;
  const std::string_view kept = std::string_view(block).substr(0, block.size() - marker.size());
  EXPECT_LE(kept.size(), kMaxDiagnosticsBlockBytes);
  // Stepping back to the start of a three-byte character gives up at most two bytes, so between
  // 3998 and 4000 bytes remain before the marker, which comes on top of the limit.
  EXPECT_GT(kept.size(), kMaxDiagnosticsBlockBytes - 3);
  EXPECT_TRUE(support::isValidUtf8(kept));
  EXPECT_TRUE(kept.ends_with("\xE2\x82\xAC"));
}

// ---- Through the scripted server ----

// One diagnostic as the scripted server publishes it.
struct Published {
  std::uint32_t line = 0;
  std::string message;
  // As the protocol numbers them: 1 error, 2 warning, 3 information, 4 hint.
  int severity = 1;
};

// The notification carries no version, which is why the waits it ends are recorded with published
// version -1. An empty list still makes a publication, one with an empty array, and that ends a
// wait just as a full one does.
std::string publication(std::string_view path, const std::vector<Published>& list) {
  std::string items;
  for (const Published& p : list) {
    if (!items.empty()) items += ',';
    // Doubled braces come out as single ones, and {0} puts the line in three places: start, end
    // and code. The message has no quotes around its placeholder because jsonString supplies them.
    items += fmt::format(
        R"({{"range":{{"start":{{"line":{0},"character":2}},"end":{{"line":{0},"character":5}}}},)"
        R"("severity":{1},"code":"k{0}","source":"kls","message":{2}}})",
        p.line, p.severity, jsonString(p.message));
  }
  return fmt::format(
      R"({{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{{"uri":{},"diagnostics":[{}]}}}})",
      jsonString(fileUriFromPath(path)), items);
}

// A script that publishes `onOpen` for `path` when a document is opened and `onChange` for
// `changedFor` (empty: `path`) on every change; none: nothing is published then.
std::string script(std::string_view path, const std::optional<std::vector<Published>>& onOpen,
                   const std::optional<std::vector<Published>>& onChange,
                   std::string_view changedFor = {}) {
  // An absent list leaves the handler out, while a present but empty one installs a handler that
  // publishes no diagnostics. With both absent the script is just an empty "on" object.
  std::string on;
  if (onOpen) on += R"("textDocument/didOpen": [{"send": )" + publication(path, *onOpen) + "}]";
  if (onChange) {
    if (!on.empty()) on += ',';
    on += R"("textDocument/didChange": [{"send": )" +
          publication(changedFor.empty() ? path : changedFor, *onChange) + "}]";
  }
  return R"({"on": {)" + on + "}}";
}

std::string errorLine(const Published& p) {
  return fmt::format("ERROR [{}:3] {} [k{}] (kls)\n", p.line + 1, p.message, p.line);
}

std::string block(std::string_view path, const std::vector<Published>& errors) {
  std::string out = fmt::format("<diagnostics file=\"{}\">\n", path);
  for (const Published& p : errors) out += errorLine(p);
  return out + "</diagnostics>";
}

// The leading comma belongs to the member because it is appended after an earlier one. Tests that
// start from an empty string therefore expect a fragment that begins with a comma.
std::string member(std::string_view blockText) {
  return blockText.empty() ? std::string() : ",\"lspDiagnostics\":" + jsonString(blockText);
}

using EditDiagnosticsTest = LspFixture;

TEST_F(EditDiagnosticsTest, ReportsTheErrorsTheEditIntroduced) {
  const std::string file = repo_ + "/src/a.kiln";
  const std::string other = repo_ + "/src/b.kiln";
  const Published old1{0, "old one"}, old2{1, "old two"}, fresh{2, "new one"};
  const Published warning{3, "a warning", 2}, info{4, "a note", 3}, hint{5, "a hint", 4};
  struct Case {
    std::string_view name;
    std::string previousText;
    std::string changedFor;
    std::optional<std::vector<Published>> onOpen, onChange;
    std::vector<Published> want;
  };
  // The first case puts the new error between the old ones and the last swaps their order, so
  // comparing by position would fail both. The moved error has range 0:2-0:5 in the baseline and
  // 7:2-7:5 afterwards, hence another fingerprint. The doubled empty braces stand for a
  // publication without diagnostics, not for silence.
  const Case cases[] = {
      {"only the error the old text lacked", "old", "", {{old1, old2}}, {{old1, fresh, old2}}, {fresh}},
      {"an error that moved counts as new", "old", "", {{old1}}, {{Published{7, "old one"}}},
       {Published{7, "old one"}}},
      {"warnings, information and hints stay out", "old", "", {{}}, {{warning, fresh, info, hint}},
       {fresh}},
      {"a new file reports every error of its text", "", "", {{}}, {{old1, fresh}}, {old1, fresh}},
      {"errors that were there before", "old", "", {{old1, old2}}, {{old2, old1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts anew: the check at the end expects a single log and the new text as version
    // 1, which a document still open from the case before would break.
    startFake(script(file, c.onOpen, c.onChange, c.changedFor));
    recordPreEditDiagnostics(manager_.get(), file, c.previousText);
    // The object is left open on purpose, since the member is appended inside it and the closing
    // brace is the caller's to write.
    std::string out = R"({"success":true)";
    ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "new text"), IsOk());
    EXPECT_EQ(out, R"({"success":true)" + member(c.want.empty() ? "" : block(file, c.want)));
    // The server saw the old text opened, then the new one as version 1.
    EXPECT_TRUE(fake_->waitFor("the new text as version 1", [&](const auto& logs) {
      // The handshake's initialize and initialized and then the didOpen take indexes 0 to 2, so
      // the change is the body at index 3.
      return logs.size() == 1 && logs[0].bodies.size() >= 4 &&
             logs[0].bodies[3].find(R"("version":1},"contentChanges":[{"text":"new text"}])") !=
                 std::string::npos;
    }));
  }
}

// The waits of the edits, as the manager reports them.
class RecordedWaits {
 public:
  // The callback keeps a pointer to this object, so it must stay where it is and outlive the waits
  // it records. Create it after startFake and before the first edit call, or the earlier waits are
  // missed.
  explicit RecordedWaits(LspManager& manager) {
    manager.setDiagnosticsWaitObserverForTesting(
        [this](const DiagnosticsWaitEvent& event) { events.push_back(event); });
  }
  // "<version> <sent|held> <end> <published version>" per wait.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const DiagnosticsWaitEvent& e : events) {
      // The end is printed as the number of its enumerator, to be compared with kPublished and
      // kDeadline below. The published version is -1 both when no publication came and when the
      // one that came had no version.
      out.push_back(fmt::format("{} {} {} {}", e.version, e.sent ? "sent" : "held",
                                static_cast<int>(e.result.end), e.result.publishedVersion));
    }
    return out;
  }
  std::vector<DiagnosticsWaitEvent> events;
};

constexpr int kPublished = static_cast<int>(DiagnosticsWaitEnd::Published);
constexpr int kDeadline = static_cast<int>(DiagnosticsWaitEnd::Deadline);

TEST_F(EditDiagnosticsTest, ASilentServerAddsNothing) {
  const std::string file = repo_ + "/src/a.kiln";
  // Started without a script, so the server answers neither the open nor the change with a
  // publication.
  startFake();
  RecordedWaits waits(*manager_);
  recordPreEditDiagnostics(manager_.get(), file, "old");
  std::string out = "{";
  ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "new"), IsOk());
  EXPECT_EQ(out, "{");
  // One log for two calls: a server that stays silent is kept and used again, not started a second
  // time.
  EXPECT_EQ(fake_->logs().size(), 1u);
  // Both waits ran to their deadlines.
  EXPECT_THAT(waits.lines(), testing::ElementsAre(fmt::format("0 sent {} -1", kDeadline),
                                                  fmt::format("1 sent {} -1", kDeadline)));
  // Guards the index on the next line, since a failed EXPECT above would let the test run on with
  // fewer events.
  ASSERT_EQ(waits.events.size(), 2u);
  EXPECT_EQ(waits.events[0].absolutePath, file);
}

// The publication about another file does not end the wait: the one about the edited file that
// follows it does, and its errors are reported.
TEST_F(EditDiagnosticsTest, AnotherFilesPublicationDoesNotEndTheWait) {
  const std::string file = repo_ + "/src/a.kiln";
  const std::string other = repo_ + "/src/b.kiln";
  const Published fresh{2, "new one"};
  // The change is answered with the same error for the other file, and 300 ms later for the edited
  // one. Had the first ended the wait, the edited file would still have the empty list from its
  // opening and nothing would be appended.
  startFake(R"({"on": {"textDocument/didOpen": [{"send": )" + publication(file, {}) +
            R"(}], "textDocument/didChange": [{"send": )" + publication(other, {fresh}) +
            R"(}, {"delay_ms": 300}, {"send": )" + publication(file, {fresh}) + "}]}}");
  RecordedWaits waits(*manager_);
  recordPreEditDiagnostics(manager_.get(), file, "old");
  std::string out;
  ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "new"), IsOk());
  EXPECT_EQ(out, member(block(file, {fresh})));
  EXPECT_THAT(waits.lines(), testing::ElementsAre(fmt::format("0 sent {} -1", kPublished),
                                                  fmt::format("1 sent {} -1", kPublished)));
}

// The second edit of a file: its previous text is what the server holds since the first edit,
// so it is not sent again and the publication it had ends that wait at once; the new text's
// wait ends on the publication for its version, not on an older one.
TEST_F(EditDiagnosticsTest, ASecondEditWaitsOnlyForThePublicationOfItsOwnText) {
  const std::string file = repo_ + "/src/a.kiln";
  const Published first{1, "first"}, second{2, "second"};
  // publication() writes no version, so one is spliced in right after the uri member. The uri text
  // is built exactly as publication() builds it; if the two drifted apart, find would return npos
  // and replace would throw.
  const auto versioned = [&](int version, const std::vector<Published>& list) {
    std::string text = publication(file, list);
    const std::string uri = R"("uri":)" + jsonString(fileUriFromPath(file));
    text.replace(text.find(uri), uri.size(), uri + fmt::format(R"(,"version":{})", version));
    return text;
  };
  // Each change is first answered with a stale publication (of version 0).
  startFake(R"({"on": {"textDocument/didOpen": [{"send": )" + versioned(0, {}) +
            R"(}]}, "on_nth": {"textDocument/didChange": [[{"send": )" + versioned(0, {}) +
            R"(}, {"delay_ms": 200}, {"send": )" + versioned(1, {first}) + R"(}], [{"send": )" +
            versioned(0, {}) + R"(}, {"delay_ms": 200}, {"send": )" + versioned(2, {first, second}) +
            "}]]}}");
  RecordedWaits waits(*manager_);
  recordPreEditDiagnostics(manager_.get(), file, "v0");
  std::string out;
  ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "v1"), IsOk());
  // The stale answer has an empty list, so a wait that stopped there would have left the string
  // empty instead of reporting the first error.
  EXPECT_EQ(out, member(block(file, {first})));
  recordPreEditDiagnostics(manager_.get(), file, "v1");
  // The call appends, so the first result has to go before the second is compared.
  out.clear();
  ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "v2"), IsOk());
  // The server publishes both errors for v2, but "first" has been in the baseline since the
  // previous edit.
  EXPECT_EQ(out, member(block(file, {second})));
  // In order: opening v0 ends on version 0, the change to v1 passes over the stale 0 and ends on
  // 1, the unchanged v1 is held and finds version 1 already there, and the change to v2 ends on 2.
  EXPECT_THAT(waits.lines(), testing::ElementsAre(fmt::format("0 sent {} 0", kPublished),
                                                  fmt::format("1 sent {} 1", kPublished),
                                                  fmt::format("1 held {} 1", kPublished),
                                                  fmt::format("2 sent {} 2", kPublished)));
  // The server saw three texts: v1 was not sent a second time.
  EXPECT_TRUE(fake_->waitFor("three syncs", [](const auto& logs) {
    // Two handshake messages and three texts make five bodies; sending v1 again would make six.
    return logs.size() == 1 && logs[0].bodies.size() == 5;
  }));
}

TEST_F(EditDiagnosticsTest, TheNextEditReportsOnlyWhatItIntroduced) {
  const std::string file = repo_ + "/src/a.kiln";
  const Published warning{0, "w", 2}, error{1, "e"};
  // Both changes, to v1 and to v2, get the same answer, so the second edit brings nothing the
  // baseline does not know.
  startFake(script(file, {{warning}}, {{warning, error}}));
  recordPreEditDiagnostics(manager_.get(), file, "v0");
  EXPECT_THAT(diagnosticsBaselineForTesting(*manager_, file),
              UnorderedElementsAre("2|0:2-0:5|k0|kls|w"));
  std::string out;
  ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "v1"), IsOk());
  EXPECT_EQ(out, member(block(file, {error})));
  // The baseline now holds what the server said of the new text, warnings included.
  EXPECT_THAT(diagnosticsBaselineForTesting(*manager_, file),
              UnorderedElementsAre("2|0:2-0:5|k0|kls|w", "1|1:2-1:5|k1|kls|e"));
  out.clear();
  // No pre-edit call comes before this one, so only the baseline recorded by the previous attach
  // can keep the error out of the result.
  ASSERT_THAT(attachEditDiagnostics(manager_.get(), out, file, "v2"), IsOk());
  EXPECT_EQ(out, "");
}

TEST_F(EditDiagnosticsTest, WithoutAServerForTheFileNothingStarts) {
  const std::string outside = testing_lsp::beyondAnyRepository(dir_) + "/a.kiln";
  struct Case {
    std::string_view name;
    bool manager;
    std::string path;
    bool klsOnPath;
  };
  const Case cases[] = {
      {"no manager", false, repo_ + "/src/a.kiln", true},
      {"no server registered for Markdown", true, repo_ + "/notes.md", true},
      {"outside a git workspace", true, outside, true},
      // Last: the scoped PATH is unset when it ends, until the fixture's fake puts it back.
      {"the server is not installed", true, repo_ + "/src/a.kiln", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If a server did start, it would publish an error for the changed text, so an unchanged
    // string also shows that none was asked.
    startFake(script(c.path, {{}}, {{Published{0, "e"}}}));
    // Held in an optional so that PATH is replaced for just the one case, yet stays replaced until
    // the end of that iteration.
    std::optional<testing_support::ScopedEnv> path;
    if (!c.klsOnPath) path.emplace("PATH", dir_.path().c_str());
    LspManager* manager = c.manager ? manager_.get() : nullptr;
    recordPreEditDiagnostics(manager, c.path, "");
    std::string out = "{";
    ASSERT_THAT(attachEditDiagnostics(manager, out, c.path, "x"), IsOk());
    EXPECT_EQ(out, "{");
    EXPECT_TRUE(fake_->logs().empty());
    // Checked on the fixture's manager even in the case that passes none. Zero clients says more
    // than the empty logs: the manager did not keep an entry for a server it could not start
    // either.
    EXPECT_EQ(manager_->clientCountForTesting(), 0u);
  }
}

// The log lines need the logger configured for debug, which happens once per process: the
// scenario runs in a child of this test binary.
constexpr const char* kLogChild = "EditDiagnosticsLogChild.DISABLED_Run";

TEST(EditDiagnosticsLogChild, DISABLED_Run) {
  // The prefix keeps this test out of ordinary runs and the parent asks for it by name. This check
  // covers a run with disabled tests enabled but no scenario set.
  if (support::testing_logs::loggerScenario() == nullptr) GTEST_SKIP();
  testing_support::TempDir dir;
  const std::string repo = dir.file("repo");
  // An empty directory is enough, because findGitRoot only asks whether ".git" exists.
  std::filesystem::create_directories(repo + "/.git");
  std::filesystem::create_directories(repo + "/src");
  FakeLanguageServer fake(testing_lsp::kFakeServerProgram,
                          script(repo + "/src/a.kiln", {{}}, {{Published{0, "e"}}}));
  // The relative paths below are resolved against this directory: the block at the end names the
  // absolute path, while the log line repeats the path as it was passed.
  LspManager manager(LspManagerOptions{repo});
  std::string out;
  ASSERT_THAT(attachEditDiagnostics(nullptr, out, "src/a.kiln", "x"), IsOk());
  ASSERT_THAT(attachEditDiagnostics(&manager, out, "notes.md", "x"), IsOk());
  EXPECT_EQ(out, "");
  recordPreEditDiagnostics(&manager, "src/a.kiln", "");
  ASSERT_THAT(attachEditDiagnostics(&manager, out, "src/a.kiln", "x"), IsOk());
  EXPECT_EQ(out, member(block(repo + "/src/a.kiln", {Published{0, "e"}})));
}

TEST(EditDiagnosticsLog, SaysWhatWasAttachedAndWhenNothingWas) {
  const auto run = support::testing_logs::runLoggerScenario(kLogChild, "edit", {"QUARNIKS_LOG=lsp:debug"});
  const std::string debug = support::testing_logs::linePrefix(support::LogLevel::Debug, "lsp");
  const std::string info = support::testing_logs::linePrefix(support::LogLevel::Info, "lsp");
  // Nothing for the call without a manager; one line each for the other two.
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, "no new diagnostics for "), 1) << run.err;
  EXPECT_EQ(support::testing_logs::countOccurrences(
                run.err, debug + "no new diagnostics for notes.md (server absent, outside "
                                 "workspace, or code clean)\n"),
            1)
      << run.err;
  const std::string attached = info + "attached ";
  const std::size_t at = run.err.find(attached);
  // The offsets below are computed from this position, so the test must stop here if the line is
  // missing.
  ASSERT_NE(at, std::string::npos) << run.err;
  // The count depends on how long the temporary directory's path is, so its digits are stepped
  // over to check the rest of the line, and the number is then compared only with the size of a
  // block whose path is empty.
  std::size_t end = at + attached.size();
  while (end < run.err.size() && run.err[end] >= '0' && run.err[end] <= '9') ++end;
  // At least one digit, or std::stoul below would throw.
  ASSERT_GT(end, at + attached.size()) << run.err;
  EXPECT_EQ(run.err.substr(end, run.err.find('\n', end) + 1 - end),
            " chars of diagnostics for src/a.kiln\n");
  // The block: the path line, one error line and the closing tag.
  EXPECT_GT(std::stoul(run.err.substr(at + attached.size(), end - at - attached.size())),
            std::string("<diagnostics file=\"\">\nERROR [1:3] e [k0] (kls)\n</diagnostics>").size());
}

}  // namespace
}  // namespace engine::lsp
