// The dialogs, notifications and path commands with the runtime's system admission hook: a test
// extension answering the built-in rules gives every reply the built-in checks give, and the
// hook's decisions and broken answers reach the page or end the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/bridge/bridge_test_support.h"
#include "ui/runtime/system_admission.h"

namespace ui::bridge {
namespace {

// One hook call as ruleHook decoded it. A field request leaves decisions empty; an admission
// request leaves length at 0 and head empty.
struct Asked {
  std::uint8_t kind;  // field kind, or the request kind for an admission request
  bool field;
  std::uint64_t length;
  std::string head;                      // the text bytes a field request carried
  std::vector<std::uint32_t> decisions;  // an admission request's field decisions
};
// Calls in the order they came. Global because the hook is a plain function without a context
// argument.
std::vector<Asked> gAsked;

// The built-in checks as an extension would write them: each field by its limit, zero bytes and
// emptiness; the request by the first refused field, then the rules that join two fields.
std::uint32_t fieldRule(std::uint8_t kind, std::uint64_t length, std::string_view head) {
  // Only the carried bytes can be searched. Limits must be tested on length instead, as head may
  // be shorter: a path of 5000 bytes arrives with 4096.
  const bool zero = head.find('\0') != std::string_view::npos;
  auto limited = [&](std::uint64_t limit, std::uint32_t invalid, std::uint32_t tooLarge) -> std::uint32_t {
    // Size goes before content here, so an over-long text with a zero byte is answered as too
    // large.
    if (length > limit) return tooLarge;
    return zero ? invalid : 0;
  };
  switch (kind) {
    // Paths go the other way round: empty or a zero byte is answered first, then the size. An
    // empty path gives 1, 4096 bytes give 0 and 4097 give 2.
    case 0: return length == 0 || zero ? 1 : length > 4096 ? 2 : 0;
    case 1: return length == 0 || zero ? 3 : length > 4096 ? 4 : 0;
    case 2: return limited(512, 5, 6);
    case 3:
    case 4: return limited(4096, 5, 6);
    // Unlike kind 6, this button text may not be empty.
    case 5: return length == 0 ? 5 : limited(128, 5, 6);
    case 6: return limited(128, 5, 6);
    case 10: return length == 0 ? 7 : limited(128, 7, 8);
    case 12: return limited(1024, 7, 8);
    case 14:
      // An empty command is fine on its own. Whether it fits the label is decided in the admission
      // request, once both lengths are known.
      if (length == 0) return 0;
      if (length > 128) return 8;
      if (zero) return 7;
      return head == "." || head == ".." ? 9 : 0;
    default: return limited(128, 7, 8);
  }
}

// Noted during the field requests, because the admission request that follows carries decisions
// but no lengths. Every notification asks about both texts, so the values are fresh each time.
std::uint32_t gLabelLength = 0, gCommandLength = 0;  // the notification action's two texts
// The unset mark is not 0, since 0 admits and a test must be able to force that too.
std::uint32_t gForced = 0xFFFFFFFF;                  // a decision every request answers instead, when set
// Goes into the last word of each answer; a test sets it to make an otherwise valid answer broken.
std::uint32_t gLastWord = 0;

// Stands in for an extension. Byte 2 tells the two request forms apart: 0 is a field, with its
// kind in byte 3, its full length in bytes 8 to 15 and its text from byte 32; another value is the
// kind of an admission request, with field decisions from byte 32.
std::size_t ruleHook(const void* request, std::size_t length, void* answer, std::size_t) {
  const auto* bytes = static_cast<const std::uint8_t*>(request);
  Asked asked{};
  asked.field = bytes[2] == 0;
  // The decision goes into words[2]; words[1] stays 0 for a field and repeats the kind for an
  // admission request.
  std::uint32_t words[4] = {1, 0, 0, gLastWord};
  if (asked.field) {
    asked.kind = bytes[3];
    // Copied out by bytes, since the raw request pointer promises no alignment.
    std::memcpy(&asked.length, bytes + 8, 8);
    asked.head.assign(reinterpret_cast<const char*>(bytes) + 32, length - 32);
    words[2] = fieldRule(asked.kind, asked.length, asked.head);
    if (asked.kind == 13) gLabelLength = static_cast<std::uint32_t>(asked.length);
    if (asked.kind == 14) gCommandLength = static_cast<std::uint32_t>(asked.length);
  } else {
    asked.kind = bytes[2];
    words[1] = asked.kind;
    // Eight decisions of four bytes each. Places the request has no text for read as 0.
    for (std::size_t at = 32; at < 64; at += 4) {
      std::uint32_t d;
      std::memcpy(&d, bytes + at, 4);
      asked.decisions.push_back(d);
    }
    // An empty title is refused before any length; then the first refused field.
    if (asked.kind == 4 && asked.decisions[1] == 7) words[2] = 7;
    // The first refusal wins: 0,0,0,0,0,5,0,0 gives 5, and a later one cannot replace it.
    for (std::uint32_t d : asked.decisions)
      if (words[2] == 0 && d != 0) words[2] = d;
    // Label and command must come together. "Open" without a command compares false with true and
    // gives 7; both or neither pass. A field already refused keeps its own decision.
    if (asked.kind == 4 && words[2] == 0 && (gLabelLength == 0) != (gCommandLength == 0)) words[2] = 7;
  }
  // Replaces the computed answer for field requests too, so a forced refusal already applies to
  // the first text.
  if (gForced != 0xFFFFFFFF) words[2] = gForced;
  gAsked.push_back(asked);
  std::memcpy(answer, words, sizeof words);
  // The size of the four words written.
  return 16;
}

class SystemRequestTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // This style runs the test anew in the child process instead of carrying on from a bare fork,
    // which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gAsked.clear();
    gForced = 0xFFFFFFFF;
    gLastWord = 0;
    for (std::string_view command :
         {"durezi-zad.dialog.openFile", "durezi-zad.dialog.saveFile", "durezi-zad.dialog.showMessage",
          "durezi-zad.os.showNotification", "durezi-zad.os.revealPath", "durezi-zad.os.addRecentDocument",
          "durezi-zad.command.invoke"})
      policies_.push_back({command, {}, {}});
    settings_.config.present = true;
    settings_.config.policy.policyEnabled = true;
    // Points into policies_, so the list must be complete here and must not grow afterwards.
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    start();
  }
  std::string ask(std::string_view command, const std::string& payload) {
    // Queued for every command, as ask does not tell dialogs from the rest; an admitted dialog
    // then finds its answer waiting.
    null_platform::queueDialogAnswer(*platformState_, {null_platform::DialogAnswer::Kind::cancel, {}, {}});
    return route(request("1", command, payload));
  }
  std::vector<CommandPolicy> policies_;
};

struct Case {
  const char* command;
  std::string payload;
};

std::vector<Case> requestTable() {
  // Each string sits exactly on a limit, so one more letter in a payload makes it one byte too
  // long: t512 passes as a title, t512 with another t does not.
  const std::string t512(512, 't'), p4096(4096, 'p'), b128(128, 'b'), n1024(1024, 'n');
  return {
      {"durezi-zad.dialog.openFile", "{\"title\":\"" + t512 + "\"}"},
      {"durezi-zad.dialog.openFile", "{\"title\":\"" + t512 + "t\"}"},
      {"durezi-zad.dialog.openFile", "{\"title\":\"a\\u0000b\"}"},
      {"durezi-zad.dialog.openFile", "{\"defaultPath\":\"" + p4096 + "p\"}"},
      {"durezi-zad.dialog.saveFile", "{\"defaultName\":\"a\\u0000\"}"},
      {"durezi-zad.dialog.saveFile", "{\"defaultPath\":\"" + p4096 + "\",\"defaultName\":\"" + p4096 + "q\"}"},
      {"durezi-zad.dialog.showMessage", "{\"title\":\"T\",\"message\":\"m\"}"},
      {"durezi-zad.dialog.showMessage", "{\"primaryButton\":\"\"}"},
      {"durezi-zad.dialog.showMessage", "{\"primaryButton\":\"" + b128 + "b\"}"},
      {"durezi-zad.dialog.showMessage", "{\"tertiaryButton\":\"\\u0000\"}"},
      {"durezi-zad.dialog.showMessage", "{\"informativeText\":\"" + p4096 + "i\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"Done\",\"body\":\"" + n1024 + "\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"" + b128 + "b\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"body\":\"" + n1024 + "n\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"id\":\"a\\u0000\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"actionLabel\":\"Open\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"actionCommand\":\"app.open\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"actionLabel\":\"Go\",\"actionCommand\":\"..\"}"},
      {"durezi-zad.os.showNotification", "{\"title\":\"T\",\"actionLabel\":\"Go\",\"actionCommand\":\"app.open\"}"},
      {"durezi-zad.os.revealPath", "{\"path\":\"/tmp/x\"}"},
      {"durezi-zad.os.revealPath", "{\"path\":\"\"}"},
      {"durezi-zad.os.revealPath", "{\"path\":\"" + p4096 + "p\"}"},
      {"durezi-zad.os.addRecentDocument", "{\"path\":\"a\\u0000\"}"},
      {"durezi-zad.os.addRecentDocument", "{\"path\":\"" + p4096 + "\"}"},
  };
}

TEST_F(SystemRequestTest, AHookAnsweringTheBuiltInRulesRepliesAsTheBuiltInChecks) {
  const std::vector<Case> cases = requestTable();
  std::vector<std::string> builtIn;
  // The built-in replies are gathered before the hook is installed and serve as the expected
  // values, so no reply text is spelled out here.
  for (const Case& c : cases) builtIn.push_back(ask(c.command, c.payload));
  EXPECT_TRUE(gAsked.empty());
  runtime_->hooks.systemAdmission = ruleHook;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].command) + " " + cases[i].payload.substr(0, 60));
    // Emptied for each case, so the check below proves that this very request reached the hook.
    gAsked.clear();
    EXPECT_EQ(ask(cases[i].command, cases[i].payload), builtIn[i]);
    EXPECT_FALSE(gAsked.empty());
  }
  // Different outcomes among the cases, so the comparison covers refusals and admissions alike.
  EXPECT_NE(builtIn[0], builtIn[1]);
  // The indices follow requestTable: 0 and 1 are titles of 512 and 513 bytes, 11 and 12 a body at
  // its limit and an empty title. Inserting a case earlier shifts them.
  EXPECT_NE(builtIn[11], builtIn[12]);
}

TEST_F(SystemRequestTest, EachTextIsAskedByItselfThenTheRequestWithTheirDecisions) {
  runtime_->hooks.systemAdmission = ruleHook;
  ask("durezi-zad.dialog.showMessage", "{\"title\":\"T\",\"message\":\"m\",\"tertiaryButton\":\"\\u0000\"}");
  // Six texts and the request itself. Texts missing from the payload are asked about as well.
  ASSERT_EQ(gAsked.size(), 7u);
  const std::uint8_t kinds[6] = {2, 4, 4, 5, 6, 6};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(gAsked[i].field);
    EXPECT_EQ(gAsked[i].kind, kinds[i]) << i;
  }
  // The payload has no primary button, so the hook is shown the default text.
  EXPECT_EQ(gAsked[3].head, "OK");
  EXPECT_FALSE(gAsked[6].field);
  EXPECT_EQ(gAsked[6].kind, 3);
  // The zero byte in the sixth text gives 5 at index 5; the last two places belong to no text.
  EXPECT_EQ(gAsked[6].decisions, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 5, 0, 0}));

  // A notification's six texts in record order; a path is one field request and nothing more.
  gAsked.clear();
  ask("durezi-zad.os.showNotification", "{\"title\":\"T\",\"actionLabel\":\"Go\",\"actionCommand\":\"app.go\"}");
  ASSERT_EQ(gAsked.size(), 7u);
  for (std::uint8_t k = 0; k < 6; ++k) EXPECT_EQ(gAsked[k].kind, 9 + k);
  EXPECT_EQ(gAsked[5].head, "app.go");
  EXPECT_EQ(gAsked[6].kind, 4);
  gAsked.clear();
  const std::string longPath(5000, 'p');
  ask("durezi-zad.os.revealPath", "{\"path\":\"" + longPath + "\"}");
  ASSERT_EQ(gAsked.size(), 1u);
  EXPECT_EQ(gAsked[0].length, 5000u);
  EXPECT_EQ(gAsked[0].head.size(), 4096u);  // only the kind's leading bytes travel
}

TEST_F(SystemRequestTest, TheHooksDecisionIsTheReply) {
  runtime_->hooks.systemAdmission = ruleHook;
  // The payload is empty, so "too large" in the reply can only come from the hook's number.
  gForced = 6;
  EXPECT_EQ(
      ask("durezi-zad.dialog.openFile", "{}"),
      "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Dialog field is too large\"}}");
  EXPECT_TRUE(platformState_->lastDialog.title.empty());
  gForced = 8;
  EXPECT_EQ(
      ask("durezi-zad.os.showNotification", "{\"title\":\"fine\"}"),
      "{\"id\":\"1\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"Notification field is too "
      "large\"}}");
  // The hook may admit what the built-in checks refuse: an empty title reaches the platform.
  gForced = 0;
  EXPECT_EQ(ask("durezi-zad.os.showNotification", "{\"title\":\"\"}"), "{\"id\":\"1\",\"ok\":true,\"result\":true}");
}

TEST_F(SystemRequestTest, ABrokenDecisionEndsTheProcess) {
  runtime_->hooks.systemAdmission = ruleHook;
  // Outside the decisions 0 to 9 that the rules above give. Each death check runs its request in a
  // child process, so the test goes on to the next one.
  gForced = 12;
  EXPECT_DEATH(ask("durezi-zad.dialog.showMessage", "{}"), "^invalid compiled system admission result\n");
  EXPECT_DEATH(ask("durezi-zad.os.showNotification", "{\"title\":\"T\"}"),
               "^invalid compiled system admission result\n");
  // Back to computed decisions: the path is admitted, and the last word alone breaks the answer.
  gForced = 0xFFFFFFFF;
  gLastWord = 1;
  EXPECT_DEATH(ask("durezi-zad.os.addRecentDocument", "{\"path\":\"/a\"}"),
               "^invalid compiled system admission result\n");
}

}  // namespace
}  // namespace ui::bridge
