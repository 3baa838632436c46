/*
 * Checks the three snapshot writers by handing each a hand-built tool row and comparing the exact
 * text it writes. A row goes from the fixture's row helper into its write helper, which runs one
 * writer over a large buffer and returns the text together with the writer's secret flag. Most
 * tests are tables of rows, so a new rule is usually one more case. The later tests step across
 * limits by one byte, set a known secret, or shrink the output until the writer must fail. Tests
 * that need a secret set it before their first write.
 */
#include "app/snapshot/tool_views.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/known_secret_test.h"

namespace app::snapshot {
namespace {

// What one writer call produced. The text is an owned copy, so it outlives the buffer it was
// written into.
struct Written {
  std::string text;
  bool secret = false;
};

// Googletest builds a new fixture object for each test, so a secret set in one test does not reach
// the next.
class ToolViewTest : public ::testing::Test {
 protected:
  void SetUp() override { workbench_ = std::make_unique<Workbench>(); }
  // Call this before write, because the writer consults the workbench while it produces text. A
  // test that does not call it runs with no secret registered by the fixture.
  void setSecret(std::string_view secret) { setPrimarySecret(*workbench_, primary_, secret); }
  // Runs a writer that is expected to succeed. The case of a full output needs its own small sink
  // and is handled apart, in the last test.
  template <typename Writer>
  Written write(Writer writer, const ToolRow& row) {
    // One MiB leaves ample room for the longest rows here, which carry two texts of 100,000 bytes,
    // so a failure under this helper does not come from a full output.
    std::vector<char> buffer(1u << 20);
    OutputSink sink{buffer.data(), buffer.size()};
    SnapshotText text{workbench_.get(), sink};
    auto found = writer(text, row);
    // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
    // function that returns a value. After a failure value_or(false) lets the test go on without
    // reading an absent value.
    EXPECT_TRUE(found.has_value());
    // The text ends at the sink's length, not at a terminating zero, so the zeros left in the rest
    // of the buffer do not enter the comparison.
    return {std::string(buffer.data(), sink.length), found.value_or(false)};
  }
  // Builds a row that is present. The cases use state 0 for a running call, 1 for a completed one
  // and 2 for a failed one; the default is completed. The truncation marks are left alone, and
  // tests that need one set it on the returned row. The parameters are views, and the callers here
  // keep the strings alive until the writer has returned; keep to that when adding a row.
  static ToolRow row(std::string_view name, std::string_view input, std::string_view content = {},
                     std::uint8_t state = 1) {
    ToolRow r;
    r.present = 1;
    r.name = byteText(name);
    r.input = byteText(input);
    r.content = byteText(content);
    r.state = state;
    return r;
  }

  std::unique_ptr<Workbench> workbench_;
  std::string primary_;
};

// Builds a complete, well-formed Bash result. The argument is pasted in just before the closing
// brace, so it must be empty or begin with a comma, and a member already listed would then occur
// twice. The backslash in stdout belongs to a raw string: the document holds the JSON escape, not
// a line break.
std::string bashResult(std::string_view overrides) {
  std::string doc = R"({"schema_version":"quarniks.bash-result.v2","exit_code":0,"stdout":"hi\n",)"
                    R"("stdout_encoding":"utf-8","stdout_truncated":false,"stdout_capture_complete":true,)"
                    R"("stderr":"","stderr_encoding":"utf-8","stderr_truncated":false,"stderr_capture_complete":true)";
  doc += overrides;
  doc += "}";
  return doc;
}

// A row has two halves that fail apart from each other. A bad input makes command and description
// null but keeps the result, while a bad content makes only the result null. A tool name other
// than the exact "Bash" makes the whole member null.
TEST_F(ToolViewTest, TheBashMember) {
  struct Case {
    std::string name;
    std::string toolName, input, content;
    std::uint8_t state;
    std::string want;
  };
  // How the unchanged base result is shown. The schema and encoding members are checked but not
  // written, and each truncation and capture pair folds into one incomplete flag.
  const std::string ok = R"({"exitCode":0,"stdout":"hi\n","stderr":"","stdoutIncomplete":false,"stderrIncomplete":false})";
  const std::string base = bashResult("");
  // Drops one member by erasing from its leading comma up to the next comma. For the last member,
  // stderr_capture_complete, no comma follows, so it erases up to the closing brace and leaves
  // that in place. It does not work for the first member, which has no leading comma, nor for a
  // value that contains one.
  auto without = [&](std::string_view member) {
    std::string d = base;
    const std::size_t at = d.find(",\"" + std::string(member) + "\":");
    const std::size_t end = d.find(',', at + 1);
    d.erase(at, (end == std::string::npos ? d.size() - 1 : end) - at);
    return d;
  };
  // Changes the first occurrence only. If the wanted text is absent, find gives npos and replace
  // throws, so a mistyped pattern fails the test instead of quietly testing the unchanged
  // document.
  auto replacedIn = [](std::string d, std::string_view from, std::string_view to) {
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // The same edit on a fresh copy of base. To change two places, wrap this call in replacedIn, as
  // the case with exit code -1 does.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string d = base;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // A repeated command is neither the first nor the last value but a failed input, so both input
  // texts become null. The encoding is compared exactly, so "UTF-8" in capitals is refused. The
  // exit code must fit a signed 32-bit integer: -2147483648 and 2147483647 are shown, and one step
  // beyond either makes the whole result null, not just the code. The running case carries a
  // complete result, which shows that the state alone withholds it.
  const std::vector<Case> cases = {
      {"completed", "Bash", R"({"command":"echo hi","description":null})", base, 1,
       R"(,"bash":{"command":"echo hi","description":null,"result":)" + ok + "}"},
      {"lower-case name", "bash", R"({"command":"echo hi"})", base, 1, R"(,"bash":null)"},
      {"running", "Bash", R"({"command":"ls","description":"list"})", base, 0,
       R"(,"bash":{"command":"ls","description":"list","result":null})"},
      {"unknown member skipped", "Bash", R"({"timeout":[1,{"a":2}],"command":"ls"})", base, 1,
       R"(,"bash":{"command":"ls","description":null,"result":)" + ok + "}"},
      {"command twice", "Bash", R"({"command":"a","command":"b"})", base, 1,
       R"(,"bash":{"command":null,"description":null,"result":)" + ok + "}"},
      {"no command", "Bash", R"({"description":"x"})", base, 1,
       R"(,"bash":{"command":null,"description":null,"result":)" + ok + "}"},
      {"input an array", "Bash", R"(["ls"])", base, 1,
       R"(,"bash":{"command":null,"description":null,"result":)" + ok + "}"},
      {"capture flag missing", "Bash", R"({"command":"ls"})", without("stderr_capture_complete"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":null})"},
      {"another schema", "Bash", R"({"command":"ls"})", replaced("bash-result.v2", "bash-result.v3"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":null})"},
      {"another encoding", "Bash", R"({"command":"ls"})",
       replaced(R"("stdout_encoding":"utf-8")", R"("stdout_encoding":"base64")"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":null})"},
      {"capture incomplete and exit -1", "Bash", R"({"command":"ls"})",
       replacedIn(replaced(R"("exit_code":0,)", R"("exit_code":-1,)"), R"("stdout_capture_complete":true)",
                  R"("stdout_capture_complete":false)"),
       1,
       R"(,"bash":{"command":"ls","description":null,"result":{"exitCode":-1,"stdout":"hi\n","stderr":"",)"
       R"("stdoutIncomplete":true,"stderrIncomplete":false}})"},
      {"another stderr encoding", "Bash", R"({"command":"ls"})",
       replaced(R"("stderr_encoding":"utf-8")", R"("stderr_encoding":"UTF-8")"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":null})"},
      {"smallest exit code", "Bash", R"({"command":"ls"})",
       replaced(R"("exit_code":0,)", R"("exit_code":-2147483648,)"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":{"exitCode":-2147483648,"stdout":"hi\n","stderr":"",)"
       R"("stdoutIncomplete":false,"stderrIncomplete":false}})"},
      {"largest exit code", "Bash", R"({"command":"ls"})",
       replaced(R"("exit_code":0,)", R"("exit_code":2147483647,)"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":{"exitCode":2147483647,"stdout":"hi\n","stderr":"",)"
       R"("stdoutIncomplete":false,"stderrIncomplete":false}})"},
      {"exit code below 32 bits", "Bash", R"({"command":"ls"})",
       replaced(R"("exit_code":0,)", R"("exit_code":-2147483649,)"), 1,
       R"(,"bash":{"command":"ls","description":null,"result":null})"},
      {"exit code past 32 bits", "Bash", R"({"command":"ls"})", replaced(R"("exit_code":0,)", R"("exit_code":2147483648,)"),
       1, R"(,"bash":{"command":"ls","description":null,"result":null})"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    ToolRow r = row(c.toolName, c.input, c.content, c.state);
    EXPECT_EQ(write(writeBashCallSnapshot, r).text, c.want);
  }
}

TEST_F(ToolViewTest, InputLimitsAndTruncation) {
  // Exactly 131,072 bytes is parsed; one more, or a truncated input, is not.
  const std::string head = R"({"command":"ls","pad":")";
  // The last 2 stands for the closing quote and brace. The head is 23 bytes, so 131,047 letters
  // are added and 23 + 131,047 + 2 gives 131,072.
  std::string atLimit = head + std::string(131'072 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(atLimit.size(), 131'072u);
  std::string pastLimit = head + std::string(131'073 - head.size() - 2, 'p') + "\"}";
  // State 0 makes the result null in these rows whatever happens, so the command alone tells
  // whether the input was parsed.
  EXPECT_EQ(write(writeBashCallSnapshot, row("Bash", atLimit, "", 0)).text,
            R"(,"bash":{"command":"ls","description":null,"result":null})");
  EXPECT_EQ(write(writeBashCallSnapshot, row("Bash", pastLimit, "", 0)).text,
            R"(,"bash":{"command":null,"description":null,"result":null})");
  // The text is complete, valid JSON, so only the mark can make the command null.
  ToolRow truncated = row("Bash", R"({"command":"ls"})", "", 0);
  truncated.inputTruncated = 1;
  EXPECT_EQ(write(writeBashCallSnapshot, truncated).text, R"(,"bash":{"command":null,"description":null,"result":null})");

  std::string readAtLimit = R"({"file_path":"/a","pad":")";
  readAtLimit += std::string(131'072 - readAtLimit.size() - 2, 'p') + "\"}";
  EXPECT_EQ(write(writeToolPresentation, row("Read", readAtLimit)).text,
            R"(,"presentation":{"kind":"read","target":"/a","offset":null,"limit":null})");
  // White space after the object is legal, so the added space changes nothing but the size. Here a
  // refused input makes the whole member null, where the Bash writer keeps its object and nulls
  // the fields inside it.
  EXPECT_EQ(write(writeToolPresentation, row("Read", readAtLimit + " ")).text, R"(,"presentation":null)");
  ToolRow readTruncated = row("Read", R"({"file_path":"/a"})");
  readTruncated.inputTruncated = 1;
  EXPECT_EQ(write(writeToolPresentation, readTruncated).text, R"(,"presentation":null)");
}

// An unknown member nested a few hundred deep is skipped; one nested tens of thousands deep
// fails the parse rather than taking the stack of the thread that builds the snapshot.
TEST_F(ToolViewTest, ADeeplyNestedUnknownMemberIsBoundedNotFatal) {
  // Gives 20 bytes of head, two brackets for each level and one closing brace, with the command
  // placed before the nested member.
  const auto nested = [](std::size_t depth) {
    return R"({"command":"ls","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(write(writeBashCallSnapshot, row("Bash", nested(200), "", 0)).text,
            R"(,"bash":{"command":"ls","description":null,"result":null})");
  // At this depth the text is 20 + 130,000 + 1 = 130,021 bytes. The assertion below keeps it
  // within the size limit, so the null that follows comes from the depth. The command had already
  // been read when the parse failed, and it is still not shown.
  const std::string deep = nested(65'000);
  ASSERT_LE(deep.size(), 131'072u);
  EXPECT_EQ(write(writeBashCallSnapshot, row("Bash", deep, "", 0)).text,
            R"(,"bash":{"command":null,"description":null,"result":null})");
}

// A missing or null required member, such as a pattern or a job_id, makes the whole presentation
// null, while an optional one is shown as null. A bad result nulls only "result" and keeps the
// input's fields. In a BashOutput result an absent stdout becomes an empty string and an absent
// flag false, but an explicit null in either place rejects the result.
TEST_F(ToolViewTest, ThePresentationMember) {
  struct Case {
    std::string name, toolName, input, content;
    std::uint8_t state;
    // Only the member's value; the loop puts the comma and key in front.
    std::string want;
  };
  // Offsets and limits are judged by value and written as quoted decimal digits: 10.0 and 1e1 both
  // give "10". A negative, fractional or larger than 64-bit number nulls the whole presentation,
  // so 18446744073709551615 passes and the next integer does not. Escapes are decoded to UTF-8:
  // the pair d83d, de00 is 0x10000 + 0x3d * 0x400 + 0x200 = U+1F600, written as F0 9F 98 80, while
  // half a pair fails the input.
  const std::vector<Case> cases = {
      {"read with limit", "Read", R"({"file_path":"/w/a.txt","limit":20})", "", 1,
       R"({"kind":"read","target":"/w/a.txt","offset":null,"limit":"20"})"},
      {"offset 10.0", "Read", R"({"file_path":"/a","offset":10.0})", "", 1,
       R"({"kind":"read","target":"/a","offset":"10","limit":null})"},
      {"offset 1e1", "Read", R"({"file_path":"/a","offset":1e1})", "", 1,
       R"({"kind":"read","target":"/a","offset":"10","limit":null})"},
      {"offset -5", "Read", R"({"file_path":"/a","offset":-5})", "", 1, "null"},
      {"offset 1.5", "Read", R"({"file_path":"/a","offset":1.5})", "", 1, "null"},
      {"offset past 64 bits", "Read", R"({"file_path":"/a","offset":18446744073709551616})", "", 1, "null"},
      {"largest offset", "Read", R"({"file_path":"/a","offset":18446744073709551615})", "", 1,
       R"({"kind":"read","target":"/a","offset":"18446744073709551615","limit":null})"},
      {"lower-case read", "read", R"({"file_path":"/a"})", "", 1, "null"},
      {"write", "Write", R"({"file_path":"/a","content":"x"})", "", 1, R"({"kind":"write","target":"/a"})"},
      {"edit", "Edit", R"({"file_path":"/a"})", "", 1, R"({"kind":"edit","target":"/a"})"},
      {"glob", "Glob", R"({"pattern":"*.c","path":null})", "", 1, R"({"kind":"glob","pattern":"*.c","scope":null})"},
      {"grep with only a pattern", "Grep", R"({"pattern":"x"})", "", 1,
       R"({"kind":"grep","pattern":"x","scope":null,"include":null})"},
      {"grep with a null pattern", "Grep", R"({"pattern":null})", "", 1, "null"},
      {"web search", "WebSearch", R"({"query":"a \"b\""})", "", 1, R"({"kind":"web_search","query":"a \"b\""})"},
      {"kill shell", "KillShell", R"({"job_id":"j1"})", "", 1, R"({"kind":"kill_shell","jobId":"j1"})"},
      {"web fetch", "WebFetch", R"({"url":"https://x/","prompt":"sum"})",
       R"({"url":"https://x/","content":"body","bytes":null})", 1,
       R"({"kind":"web_fetch","url":"https://x/","prompt":"sum","result":{"url":"https://x/","bytes":null,"content":"body"}})"},
      {"web fetch without content", "WebFetch", R"({"url":"https://x/"})", R"({"url":"https://x/","bytes":4})", 1,
       R"({"kind":"web_fetch","url":"https://x/","prompt":null,"result":null})"},
      {"web fetch running", "WebFetch", R"({"url":"u"})", R"({"url":"u","content":"c"})", 0,
       R"({"kind":"web_fetch","url":"u","prompt":null,"result":null})"},
      {"bash output", "BashOutput", R"({"job_id":"j1"})", R"({"status":"exited","stdout":"o","stderr_truncated":true})",
       1,
       R"({"kind":"bash_output","jobId":"j1","result":{"status":"exited","stdout":"o","stderr":"",)"
       R"("stdoutIncomplete":false,"stderrIncomplete":true}})"},
      {"bash output status failed", "BashOutput", R"({"job_id":"j1"})", R"({"status":"failed"})", 1,
       R"({"kind":"bash_output","jobId":"j1","result":null})"},
      {"bash output null stdout", "BashOutput", R"({"job_id":"j1"})", R"({"status":"running","stdout":null})", 1,
       R"({"kind":"bash_output","jobId":"j1","result":null})"},
      {"bash output without a job id", "BashOutput", R"({"jobId":"j1"})", R"({"status":"exited"})", 1, "null"},
      {"bash output with a null flag", "BashOutput", R"({"job_id":"j1"})", R"({"status":"exited","stdout_truncated":null})",
       1, R"({"kind":"bash_output","jobId":"j1","result":null})"},
      {"an input that is a string", "Read", R"("x")", "", 1, "null"},
      {"white space around the object", "Read", " \t\r\n{\"file_path\":\"/a\"} \n", "", 1,
       R"({"kind":"read","target":"/a","offset":null,"limit":null})"},
      {"trailing content", "Read", R"({"file_path":"/a"} x)", "", 1, "null"},
      {"an escaped path", "Read", R"({"file_path":"/a\u00e9\ud83d\ude00"})", "", 1,
       "{\"kind\":\"read\",\"target\":\"/a\xC3\xA9\xF0\x9F\x98\x80\",\"offset\":null,\"limit\":null}"},
      {"a lone surrogate", "Read", R"({"file_path":"\ud83d"})", "", 1, "null"},
      {"bash has none", "Bash", R"({"command":"ls"})", "", 1, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(writeToolPresentation, row(c.toolName, c.input, c.content, c.state)).text,
              ",\"presentation\":" + c.want);
  }
}

// Only state 2 shows a detail; the same envelope under state 1 or 3 gives null. A repeated "error"
// or "detail" and a detail that is not a string give null too, while unknown members are passed
// over.
TEST_F(ToolViewTest, TheErrorDetail) {
  struct Case {
    std::string name, content;
    std::uint8_t state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"detail shown", R"({"error":{"code":"x","detail":"bad path","recoverable":false}})", 2, R"("bad path")"},
      {"detail missing", R"({"error":{"code":"x"}})", 2, "null"},
      {"detail twice", R"({"error":{"detail":"a","detail":"b"}})", 2, "null"},
      {"detail not a string", R"({"error":{"detail":7}})", 2, "null"},
      {"error twice", R"({"error":{"detail":"a"},"error":{"detail":"b"}})", 2, "null"},
      {"completed call", R"({"error":{"detail":"a"}})", 1, "null"},
      {"state code 3", R"({"error":{"detail":"a"}})", 3, "null"},
      {"other members skipped", R"({"ok":false,"error":{"x":[1],"detail":"d"},"y":null})", 2, R"("d")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(writeToolErrorDetail, row("Read", "{}", c.content, c.state)).text, ",\"errorDetail\":" + c.want);
  }
  std::string big = R"({"error":{"detail":"d","pad":")";
  // This envelope closes with three characters, a quote and two braces, hence the 3 where the
  // padding elsewhere subtracts 2.
  big += std::string(131'073 - big.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(big.size(), 131'073u);
  EXPECT_EQ(write(writeToolErrorDetail, row("Read", "{}", big, 2)).text, ",\"errorDetail\":null");
  // The fourth character from the end is the last padding letter. Removing it leaves valid JSON of
  // exactly 131,072 bytes, so the detail appears and the size is shown to be the only obstacle
  // before.
  big.erase(big.size() - 4, 1);
  EXPECT_EQ(write(writeToolErrorDetail, row("Read", "{}", big, 2)).text, ",\"errorDetail\":\"d\"");
  ToolRow truncated = row("Read", "{}", R"({"error":{"detail":"d"}})", 2);
  truncated.contentTruncated = 1;
  EXPECT_EQ(write(writeToolErrorDetail, truncated).text, ",\"errorDetail\":null");
}

TEST_F(ToolViewTest, AKnownSecretIsMaskedAndReported) {
  setSecret("sk-live-123");
  const Written bash = write(writeBashCallSnapshot, row("Bash", R"({"command":"curl -H sk-live-123 x"})", "", 0));
  EXPECT_EQ(bash.text, R"(,"bash":{"command":"curl -H *** x","description":null,"result":null})");
  EXPECT_TRUE(bash.secret);
  // The secret is still registered here, so the flag follows the text shown and not the mere
  // existence of a secret.
  EXPECT_FALSE(write(writeBashCallSnapshot, row("Bash", R"({"command":"ls"})", "", 0)).secret);
  const Written read = write(writeToolPresentation, row("Read", R"({"file_path":"/sk-live-123"})"));
  EXPECT_EQ(read.text, R"(,"presentation":{"kind":"read","target":"/***","offset":null,"limit":null})");
  EXPECT_TRUE(read.secret);
  const Written detail = write(writeToolErrorDetail, row("Read", "{}", R"({"error":{"detail":"sk-live-123"}})", 2));
  EXPECT_EQ(detail.text, R"(,"errorDetail":"***")");
  EXPECT_TRUE(detail.secret);
}

// Every free text a writer shows is tested for a known secret, and each, alone, makes the writer
// report one: the command, the description, stdout and stderr, a path, a pattern, a scope, an
// include glob, a query, a URL, a prompt, a job id and a fetched page's URL and content.
TEST_F(ToolViewTest, EachShownTextReportsItsSecret) {
  setSecret("sk-live-123");
  const std::string s = "sk-live-123";
  // Puts the secret at the front of a member's string value. The pattern includes the closing
  // quote of the name and the opening quote of the value, so "stdout" cannot match
  // "stdout_encoding", and the member must hold a string.
  auto bashWith = [&](std::string_view member) {
    std::string d = bashResult("");
    const std::string from = "\"" + std::string(member) + "\":\"";
    d.insert(d.find(from) + from.size(), s);
    return d;
  };
  struct Case {
    std::string name;
    // Chooses the writer: true for the Bash member, false for the presentation.
    bool bash;
    std::string toolName, input, content;
  };
  // Each row holds the secret in one place only. A writer that failed to test that field would
  // have no other field to raise the flag for it.
  const std::vector<Case> cases = {
      {"description", true, "Bash", R"({"command":"ls","description":"d )" + s + R"("})", ""},
      {"stdout", true, "Bash", R"({"command":"ls"})", bashWith("stdout")},
      {"stderr", true, "Bash", R"({"command":"ls"})", bashWith("stderr")},
      {"write path", false, "Write", R"({"file_path":"/)" + s + R"("})", ""},
      {"edit path", false, "Edit", R"({"file_path":"/)" + s + R"("})", ""},
      {"glob pattern", false, "Glob", R"({"pattern":")" + s + R"("})", ""},
      {"glob scope", false, "Glob", R"({"pattern":"*","path":")" + s + R"("})", ""},
      {"grep pattern", false, "Grep", R"({"pattern":")" + s + R"("})", ""},
      {"grep scope", false, "Grep", R"({"pattern":"x","path":")" + s + R"("})", ""},
      {"grep include", false, "Grep", R"({"pattern":"x","glob":")" + s + R"("})", ""},
      {"query", false, "WebSearch", R"({"query":")" + s + R"("})", ""},
      {"url", false, "WebFetch", R"({"url":")" + s + R"("})", ""},
      {"prompt", false, "WebFetch", R"({"url":"u","prompt":")" + s + R"("})", ""},
      {"fetched url", false, "WebFetch", R"({"url":"u"})", R"({"url":")" + s + R"(","content":"c"})"},
      {"fetched content", false, "WebFetch", R"({"url":"u"})", R"({"url":"u","content":")" + s + R"("})"},
      {"kill shell job", false, "KillShell", R"({"job_id":")" + s + R"("})", ""},
      {"job id", false, "BashOutput", R"({"job_id":")" + s + R"("})", ""},
      {"job stdout", false, "BashOutput", R"({"job_id":"j"})", R"({"status":"running","stdout":")" + s + R"("})"},
      {"job stderr", false, "BashOutput", R"({"job_id":"j"})", R"({"status":"running","stderr":")" + s + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The completed state is needed for the rows whose secret sits in the content, because a
    // running call's result is not read.
    const ToolRow r = row(c.toolName, c.input, c.content, 1);
    const Written w = c.bash ? write(writeBashCallSnapshot, r) : write(writeToolPresentation, r);
    EXPECT_TRUE(w.secret) << w.text;
    // Looks for a middle piece of the secret that occurs nowhere else in these rows, so a text
    // masked only in part is caught as well.
    EXPECT_EQ(w.text.find("live"), std::string::npos) << w.text;
    EXPECT_NE(w.text.find("***"), std::string::npos) << w.text;
  }
}

// The result side's flags and limits: stderr incomplete by either of its members, a BashOutput's
// stdout flag, a fetched size shown quoted, a content marked truncated or one byte past the limit
// giving "result":null, and every optional member of the Glob and Grep rows in its place.
TEST_F(ToolViewTest, ResultFlagsAndContentLimits) {
  auto replaced = [](std::string d, std::string_view from, std::string_view to) {
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  const std::string base = bashResult("");
  // This call and the next two each flip one flag of an otherwise complete result. A stream is
  // incomplete when it was truncated or when its capture was not complete, and the other stream's
  // flag must stay false.
  EXPECT_EQ(write(writeBashCallSnapshot,
                  row("Bash", R"({"command":"ls"})",
                      replaced(base, R"("stderr_capture_complete":true)", R"("stderr_capture_complete":false)")))
                .text,
            R"(,"bash":{"command":"ls","description":null,"result":{"exitCode":0,"stdout":"hi\n","stderr":"",)"
            R"("stdoutIncomplete":false,"stderrIncomplete":true}})");
  EXPECT_EQ(write(writeBashCallSnapshot,
                  row("Bash", R"({"command":"ls"})",
                      replaced(base, R"("stdout_truncated":false)", R"("stdout_truncated":true)")))
                .text,
            R"(,"bash":{"command":"ls","description":null,"result":{"exitCode":0,"stdout":"hi\n","stderr":"",)"
            R"("stdoutIncomplete":true,"stderrIncomplete":false}})");
  EXPECT_EQ(write(writeBashCallSnapshot,
                  row("Bash", R"({"command":"ls"})",
                      replaced(base, R"("stderr_truncated":false)", R"("stderr_truncated":true)")))
                .text,
            R"(,"bash":{"command":"ls","description":null,"result":{"exitCode":0,"stdout":"hi\n","stderr":"",)"
            R"("stdoutIncomplete":false,"stderrIncomplete":true}})");
  EXPECT_EQ(write(writeToolPresentation, row("BashOutput", R"({"job_id":"j"})",
                                             R"({"status":"killed","stderr":"e","stdout_truncated":true})"))
                .text,
            R"(,"presentation":{"kind":"bash_output","jobId":"j","result":{"status":"killed","stdout":"",)"
            R"("stderr":"e","stdoutIncomplete":true,"stderrIncomplete":false}})");
  // The stored members come in another order than the written ones: bytes, content, url here, but
  // url, bytes, content in the output. The Glob and Grep rows below shuffle their input in the
  // same way. The size is the largest unsigned 64-bit value and must keep all its digits.
  EXPECT_EQ(write(writeToolPresentation,
                  row("WebFetch", R"({"url":"u"})", R"({"bytes":18446744073709551615,"content":"c","url":"v"})"))
                .text,
            R"(,"presentation":{"kind":"web_fetch","url":"u","prompt":null,)"
            R"("result":{"url":"v","bytes":"18446744073709551615","content":"c"}})");
  EXPECT_EQ(write(writeToolPresentation, row("Glob", R"({"path":"/w","pattern":"*.c"})")).text,
            R"(,"presentation":{"kind":"glob","pattern":"*.c","scope":"/w"})");
  EXPECT_EQ(write(writeToolPresentation, row("Grep", R"({"glob":"*.h","path":"/w","pattern":"x"})")).text,
            R"(,"presentation":{"kind":"grep","pattern":"x","scope":"/w","include":"*.h"})");

  // A result marked truncated, or one byte past the limit, is not read; one at the limit is.
  struct Case {
    // The last field is the text expected when the result is refused; the accepted text is not
    // spelled out because it is compared only by its shape.
    std::string name, toolName, input, content, nullResult;
  };
  // The head must end inside an open string value of the outermost object, because the two
  // characters added last close just that string and that object.
  auto padded = [](std::string head, std::size_t size) {
    head += std::string(size - head.size() - 2, 'p') + "\"}";
    return head;
  };
  // The Bash row cuts the closing brace off the base document so that a padding member can follow
  // its last one. The padding is an unknown member and is skipped.
  const std::vector<Case> cases = {
      {"bash", "Bash", R"({"command":"ls"})",
       padded(base.substr(0, base.size() - 1) + R"(,"pad":")", 131'072),
       R"(,"bash":{"command":"ls","description":null,"result":null})"},
      {"web fetch", "WebFetch", R"({"url":"u"})", padded(R"({"url":"v","content":"c","pad":")", 131'072),
       R"(,"presentation":{"kind":"web_fetch","url":"u","prompt":null,"result":null})"},
      {"bash output", "BashOutput", R"({"job_id":"j"})", padded(R"({"status":"exited","pad":")", 131'072),
       R"(,"presentation":{"kind":"bash_output","jobId":"j","result":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool bash = c.toolName == "Bash";
    auto run = [&](const ToolRow& r) {
      return bash ? write(writeBashCallSnapshot, r).text : write(writeToolPresentation, r).text;
    };
    // Guards the premise of the checks below: if the padding were miscounted, the added space
    // would no longer be the byte that crosses the limit.
    ASSERT_EQ(c.content.size(), 131'072u);
    const std::string atLimit = run(row(c.toolName, c.input, c.content, 1));
    EXPECT_NE(atLimit, c.nullResult);
    // Prints only the start of the text on failure, which is enough to see what the result became.
    EXPECT_NE(atLimit.find("\"result\":{"), std::string::npos) << atLimit.substr(0, 200);
    // The trailing space is legal JSON, so the refusal can come only from the size.
    EXPECT_EQ(run(row(c.toolName, c.input, c.content + " ", 1)), c.nullResult);
    ToolRow truncated = row(c.toolName, c.input, c.content, 1);
    truncated.contentTruncated = 1;
    EXPECT_EQ(run(truncated), c.nullResult);
    // A failed call's result is read as a completed one's.
    EXPECT_EQ(run(row(c.toolName, c.input, c.content, 2)), atLimit);
  }
}

// The input's texts are written before the result is read, so a result may take the whole
// scratch area however long the input's texts were.
TEST_F(ToolViewTest, TheResultReusesTheWholeScratchArea) {
  // Two texts of this length make 200,000 bytes, more than the 131,072 of the scratch area, yet
  // each document fits by itself. A writer that kept the input's text there while reading the
  // result would run out of room and give a null result.
  const std::string big(100'000, 'x');
  struct Case {
    std::string name, toolName, input, content;
  };
  const std::vector<Case> cases = {
      {"bash", "Bash", R"({"command":")" + big + R"("})",
       R"({"schema_version":"quarniks.bash-result.v2","exit_code":0,"stdout":")" + big +
           R"(","stdout_encoding":"utf-8","stdout_truncated":false,"stdout_capture_complete":true,"stderr":"",)"
           R"("stderr_encoding":"utf-8","stderr_truncated":false,"stderr_capture_complete":true})"},
      {"web fetch", "WebFetch", R"({"url":")" + big + R"("})", R"({"url":"u","content":")" + big + R"("})"},
      {"bash output", "BashOutput", R"({"job_id":")" + big + R"("})", R"({"status":"exited","stdout":")" + big + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRow r = row(c.toolName, c.input, c.content, 1);
    const std::string text = c.toolName == "Bash" ? write(writeBashCallSnapshot, r).text : write(writeToolPresentation, r).text;
    // Both checks are wanted: the first rejects a refused result, the second proves that an object
    // was written.
    EXPECT_EQ(text.find("\"result\":null"), std::string::npos) << text.substr(0, 120);
    EXPECT_NE(text.find("\"result\":{"), std::string::npos);
  }
}

TEST_F(ToolViewTest, AFullOutputFailsTheMember) {
  const std::string result = bashResult("");
  const ToolRow r = row("Bash", R"({"command":"echo hi"})", result, 1);
  // The length of the full member, measured with ample room. Every smaller capacity must then
  // fail.
  const std::size_t whole = write(writeBashCallSnapshot, r).text.size();
  // Going through each capacity makes the output fill up at every point of the member, from the
  // leading comma to the last closing brace, so a write whose failure was ignored would show.
  for (std::size_t capacity = 0; capacity < whole; ++capacity) {
    // One byte more than the sink is told about, so that the vector is not empty and data() points
    // to real storage when the capacity is 0.
    std::vector<char> buffer(capacity + 1);
    // The sink and the text are made anew each round, because the sink carries the length written
    // so far.
    OutputSink sink{buffer.data(), capacity};
    SnapshotText text{workbench_.get(), sink};
    auto found = writeBashCallSnapshot(text, r);
    // Fatal on purpose: error() may not be read from an expected that holds a value. The capacity
    // is printed to show where the writer wrongly succeeded.
    ASSERT_FALSE(found.has_value()) << capacity;
    EXPECT_EQ(found.error(), Error::SnapshotTooLarge);
  }
}

}  // namespace
}  // namespace app::snapshot
