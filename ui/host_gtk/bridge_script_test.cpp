#include "ui/host_gtk/bridge_script.h"

#include <gtest/gtest.h>

namespace ui::host_gtk {
namespace {

TEST(CompletionScript, InsertsTheReplyOrAnEmptyObject) {
  EXPECT_EQ(completionScript(R"({"id":"1","ok":true})"), R"(window.orbel&&window.orbel._complete({"id":"1","ok":true});)");
  EXPECT_EQ(completionScript(""), "window.orbel&&window.orbel._complete({});");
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
