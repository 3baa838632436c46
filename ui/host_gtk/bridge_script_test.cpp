#include "ui/host_gtk/bridge_script.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace ui::host_gtk {
namespace {

TEST(CompletionScript, InsertsTheReplyOrAnEmptyObject) {
  EXPECT_EQ(completionScript(R"({"id":"1","ok":true})"), R"(window.orbel&&window.orbel._complete({"id":"1","ok":true});)");
  EXPECT_EQ(completionScript(""), "window.orbel&&window.orbel._complete({});");
}

// The web view's test of a reply answers as glib's validation of a text of known length does,
// on every kind of byte sequence: ASCII, each length of character, the largest code point, a NUL,
// overlong forms, surrogates, past U+10FFFF, cut and stray bytes, noncharacters, and long texts
// with a fault at each end.
TEST(CompletionScript, ATextTheWebViewTakesIsWhatGlibValidates) {
  const std::string base64(350 * 1024, 'Q');
  const std::string cases[] = {
      "",
      "{\"id\":\"1\"}",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      std::string("a\0b", 3),
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xF0\x80\x80\xAF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xC3",
      "\xE2\x82",
      "\x80",
      "\xFF",
      "\xEF\xBF\xBE\xEF\xBF\xBF",
      "\xF3\xBF\xBF\xBF",
      base64,
      base64 + "\xC3",
      "\xC3" + base64,
      base64 + std::string(1, '\0'),
      base64 + "\xE2\x82\xAC",
  };
  for (const std::string& text : cases) {
    const bool glib = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
    EXPECT_EQ(isWebText(text), glib) << text.size() << " bytes: " << text.substr(0, 16);
  }
}

// A reply goes as JSON.parse's argument when it is long or may name a "__proto__" member, and
// only when JSON.parse reads it as a script does: every escape one of JSON's, no VT or FF.
TEST(CompletionScript, ParsesOnlyRepliesJsonReadsAsAScriptDoes) {
  const std::string pad(kParsedReplyBytes, 'a');
  const std::string shortPad(kParsedReplyBytes - 20, 'a');
  struct Case {
    std::string name;
    std::string reply;
    bool parsed;
  };
  const Case cases[] = {
      {"short", R"({"id":"1","ok":true,"result":"x"})", false},
      {"one byte short of the boundary", std::string(kParsedReplyBytes - 2, ' ') + "1", false},
      {"at the boundary", std::string(kParsedReplyBytes - 1, ' ') + "1", true},
      {"long with JSON's escapes", "[\"" + pad + R"(\" \\ \/ \b \f \n \r \t \u00e9 \uD800\\q")" + "]", true},
      {"long, an escaped backslash before a q", "[\"" + pad + R"(\\q")" + "]", true},
      {"long with \\q", "[\"" + pad + R"(\q")" + "]", false},
      {"long with \\x41", "[\"" + pad + R"(\x41")" + "]", false},
      {"long with a line continuation", "[\"" + pad + "\\\n\"]", false},
      {"long with \\u and bad hex", "[\"" + pad + R"(\u00g0")" + "]", false},
      {"long with \\u cut at the end", "[\"" + pad + R"(\u00e")", false},
      {"long ending in a backslash", "[\"" + pad + "\\", false},
      {"long with VT between tokens", "[\v\"" + pad + "\"]", false},
      {"long with FF between tokens", "[\"" + pad + "\"\f]", false},
      {"short naming __proto__", R"({"__proto__":{"a":1}})", true},
      {"short naming __proto__ with an escaped o", R"({"__pr\u006fto__":1})", true},
      {"short naming __proto__ with an escaped t", R"({"__pro\u0074o__":1})", true},
      {"short naming __proto__ with \\q too", R"({"__proto__":"\q"})", false},
      {"short with other escapes", shortPad.substr(0, 10) + R"("\u00e9\n")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deliversAsParsedArgument(c.reply), c.parsed);
  }
  EXPECT_EQ(cases[2].reply.size(), kParsedReplyBytes);
}

TEST(EmitScript, QuotesTheNameAsAJsonString) {
  const std::string script = emitScript("a\"b\\c\nd\te\x01", "");
  EXPECT_NE(script.find(R"(var name="a\"b\\c\nd\te\u0001";)"), std::string::npos) << script;
  EXPECT_NE(script.find("var detail=null;"), std::string::npos);
  EXPECT_NE(script.find("window.dispatchEvent(new CustomEvent('durezi-zad:'+name,{detail:detail}))"),
            std::string::npos);
  EXPECT_NE(emitScript("resize", R"({"w":1})").find(R"(var detail={"w":1};)"), std::string::npos);
}

TEST(BridgeScripts, CarryTheSenderTokenInEveryPost) {
  for (const std::string& script : {bridgeScriptSource("0f1e"), dragAdapterScriptSource("0f1e")}) {
    EXPECT_EQ(script.find("SENDER_TOKEN"), std::string::npos);
    EXPECT_NE(script.find("postMessage('0f1e'"), std::string::npos);
  }
  EXPECT_NE(bridgeScriptSource("0f1e").find("postMessage('0f1e' + text)"), std::string::npos);
}

}  // namespace
}  // namespace ui::host_gtk
