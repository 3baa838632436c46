// The front end on the real platform: a page served from a fixture folder under "orbel://app"
// talks through window.orbel, the asset rules hold for requests WebKit makes, and the test aids
// read the page back.
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include "tests/support/temp_dir.h"
#include "ui/host_gtk/bridge_script.h"
#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><title>Fixture front end</title>
<style>html,body{margin:0;height:100%;background:#2060a0}</style>
<script type="module" src="app.js"></script></head><body></body></html>)";

constexpr std::string_view kApp = R"JS(
const data = await (await fetch('data.json')).json();
const out = { data: data.answer, secure: isSecureContext, origin: location.origin };
out.supports = await window.orbel.invoke('durezi-zad.platform.supports', { feature: 'video_playback' });
try { await window.orbel.invoke(''); } catch (e) { out.emptyName = e.name; out.emptyMessage = e.message; }
try { await window.orbel.invoke('test.fail', {}); } catch (e) { out.failMessage = e.message; out.failCode = e.code; }
const probes = {};
for (const path of ['%2e%2e%2fx', 'a/b/route', 'LOGO.PNG', 'a.zz', 'leak.txt', 'missing.js']) {
  const r = await fetch('orbel://app/' + path);
  probes[path] = [r.status, r.headers.get('content-type'), (await r.text()).slice(0, 20)];
}
out.probes = probes;
await window.orbel.invoke('test.report', out);
)JS";

class FrontEndTest : public LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    dir_.write("front/index.html", kIndex);
    dir_.write("front/app.js", kApp);
    dir_.write("front/data.json", R"({"answer":42})");
    dir_.write("front/LOGO.PNG", "png");
    dir_.write("front/a.zz", "zz");
    dir_.write("outside.txt", "outside");
    ASSERT_EQ(symlink(dir_.file("outside.txt").c_str(), dir_.file("front/leak.txt").c_str()), 0);
  }
  testing_support::TempDir dir_;
  std::string root_;
};

std::uint32_t centrePixel(const std::string& png) {
  struct Reader {
    const std::string* bytes;
    std::size_t at;
  } reader{&png, 0};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return 0;
  }
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* row = cairo_image_surface_get_data(surface) + stride * (height / 2);
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, row + 4 * (width / 2), 4);
  cairo_surface_destroy(surface);
  return pixel & 0x00FFFFFFu;  // native-endian ARGB32: drop alpha
}

TEST_F(FrontEndTest, ThePageTalksThroughTheBridgeFromTheAppOrigin) {
  std::vector<BridgeRequest> requests;
  std::string report, png, title;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    requests.push_back(r);
    if (r.command == "durezi-zad.platform.supports") {
      reply(r, platform_.slots.supports(platform_.context, static_cast<std::uint8_t>(PlatformFeature::video_playback))
                   ? "true"
                   : "false");
    } else if (r.command == "test.fail") {
      replyError(r, "Nope", "not_found");
    } else if (r.command == "test.report") {
      report = r.payload;
      reply(r, "null");
      png = snapshotWebViewForTesting(host_, 1, "main");
      title = evaluateScriptForTesting(host_, 1, "main", "document.title").value_or("");
      quit();
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  auto doc = platform::json::parse(report);
  ASSERT_TRUE(doc) << report;
  EXPECT_EQ(platform::json::write(*doc->find("data")), "42");
  EXPECT_EQ(platform::json::write(*doc->find("secure")), "true");
  EXPECT_EQ(platform::json::write(*doc->find("origin")), R"("orbel://app")");
  EXPECT_EQ(platform::json::write(*doc->find("supports")), "false");
  EXPECT_EQ(platform::json::write(*doc->find("emptyName")), R"("TypeError")");
  EXPECT_EQ(platform::json::write(*doc->find("emptyMessage")), R"("command must be a non-empty string")");
  EXPECT_EQ(platform::json::write(*doc->find("failMessage")), R"("Nope")");
  EXPECT_EQ(platform::json::write(*doc->find("failCode")), R"("not_found")");
  // invoke("") posted nothing: only the three real requests arrived, all from the app origin.
  ASSERT_EQ(requests.size(), 3u);
  for (const BridgeRequest& r : requests) {
    EXPECT_EQ(r.origin, "orbel://app");
    EXPECT_EQ(r.label, "main");
    EXPECT_EQ(r.windowId, 1u);
  }
  const std::string probes = platform::json::write(*doc->find("probes"));
  EXPECT_NE(probes.find(R"("%2e%2e%2fx":[400,"text/plain","Unsafe asset path"])"), std::string::npos) << probes;
  EXPECT_NE(probes.find(R"("a/b/route":[200,"text/html","<!doctype html>)"), std::string::npos) << probes;
  EXPECT_NE(probes.find(R"("LOGO.PNG":[200,"image/png","png"])"), std::string::npos) << probes;
  EXPECT_NE(probes.find(R"("a.zz":[200,"application/octet-stream","zz"])"), std::string::npos) << probes;
  EXPECT_NE(probes.find(R"("leak.txt":[404,"text/plain","Asset not found"])"), std::string::npos) << probes;
  EXPECT_EQ(title, R"("Fixture front end")");
  ASSERT_FALSE(png.empty());
  EXPECT_EQ(centrePixel(png), 0x2060a0u);
}


// The drop aid hands absolute paths to the main web view as a file manager's drag of their file
// URIs: the URI list is read as a drag's data is, so the paths come back whole (spaces and
// non-ASCII names through their URI escapes) in one files-dropped event.
TEST_F(FrontEndTest, TheDropAidRaisesTheFilesAsOneDrop) {
  const std::vector<std::string> paths = {dir_.file("a b.png"), dir_.file("n\xc3\xbc.txt")};
  std::vector<std::vector<std::string>> drops;
  bool dropped = false, missingWindow = true, relative = true;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    if (e.eventKind() == PlatformEventKind::files_dropped) {
      std::vector<std::string> got;
      for (std::size_t i = 0; i < e.payload.filesDropped.pathCount; ++i) got.emplace_back(e.payload.filesDropped.paths[i].view());
      drops.push_back(std::move(got));
      quit();
      return;
    }
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.fail") {
      replyError(r, "Nope", "not_found");
    } else if (r.command == "test.report") {
      reply(r, "null");
      missingWindow = dropFilesForTesting(host_, 9, paths);
      const std::vector<std::string> rel = {"relative/x.txt"};
      relative = dropFilesForTesting(host_, 1, rel);
      dropped = dropFilesForTesting(host_, 1, paths);
    } else {
      reply(r, "false");
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  EXPECT_FALSE(missingWindow);
  EXPECT_FALSE(relative);
  EXPECT_TRUE(dropped);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], paths);
}

// A page message is handed over while worker wakes keep coming: the loop does not drain the
// wakes first. Each wake here posts the next one, as a busy worker would, for at most kChain
// wakes; the page's second message, posted as soon as its first is answered, must arrive while
// the chain still runs.
TEST_F(FrontEndTest, APageMessageIsDeliveredWhileWakesKeepComing) {
  constexpr int kChain = 1'000'000;
  dir_.write("front/app.js", R"JS(
await window.orbel.invoke('test.first', {});
await window.orbel.invoke('test.second', {});
)JS");
  int wakes = 0, wakesAtSecond = -1;
  bool chaining = false;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    if (e.eventKind() == PlatformEventKind::wake && chaining) {
      ++wakes;
      if (wakes < kChain) {
        platform_.slots.wakeFromThread(platform_.context);
      } else {
        chaining = false;
        if (wakesAtSecond >= 0) quit();
      }
      return;
    }
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.first") {
      chaining = true;
      platform_.slots.wakeFromThread(platform_.context);
      reply(r, "null");
    } else if (r.command == "test.second") {
      wakesAtSecond = wakes;
      chaining = false;
      reply(r, "null");
      quit();
    } else {
      reply(r, "null");
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  EXPECT_GE(wakesAtSecond, 0) << "the second message never arrived";
  EXPECT_LT(wakesAtSecond, kChain) << "the page's message waited until the wakes stopped";
}

// Replies of every length reach the page as the same object, whether they travel as a script
// (short) or as a string argument the page parses (long): lengths on both sides of the boundary,
// a 350 KB one the size of a snapshot chunk, multi-byte UTF-8, U+2028 and escapes in a long
// string; a long reply and the event sent after it arrive in that order.
TEST_F(FrontEndTest, RepliesOfEveryLengthArriveWholeAndInOrder) {
  dir_.write("front/app.js", R"JS(
const seen = [];
window.orbel.on('test.after', (detail) => seen.push('event ' + detail.n));
const out = { lengths: [] };
for (let i = 0; i < 6; i++) {
  const r = await window.orbel.invoke('test.long', { i });
  const t = r.text;
  out.lengths.push([t.length, t.charCodeAt(0), t.charCodeAt(1), t.charCodeAt(2), t.charCodeAt(t.length - 3),
                    t.charCodeAt(t.length - 2), t.charCodeAt(t.length - 1)]);
  seen.push('reply ' + i);
}
out.seen = seen;
await window.orbel.invoke('test.report', out);
)JS");
  // The text's length so that the whole reply is just below, at and past the boundary.
  const std::size_t envelope = std::string_view(R"({"id":"1","ok":true,"result":{"text":""}})").size();
  const std::string unit = "\xc3\xa9\xe2\x80\xa8\\\"\xf0\x9f\x98\x80";  // é U+2028 \" 😀: 3 UTF-16 units + 2 + 2
  auto text = [&](int i) -> std::string {
    switch (i) {
      case 0: return std::string(kParsedReplyBytes - envelope - 1, 'a');
      case 1: return std::string(kParsedReplyBytes - envelope, 'b');
      case 2: return std::string(kParsedReplyBytes - envelope + 1, 'c');
      case 3: return std::string(350'000, 'd');
      case 4: {
        std::string t;
        while (t.size() < 100'000) t += unit;
        return t;
      }
      default: return "";
    }
  };
  std::string report;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.long") {
      const int i = r.payload[5] - '0';  // {"i":N}
      reply(r, "{\"text\":\"" + text(i) + "\"}");
      const std::string detail = "{\"n\":" + std::to_string(i) + "}";
      platform_.slots.emitViewEvent(platform_.context, 1, Text("test.after"), Text(detail));
    } else if (r.command == "test.report") {
      report = r.payload;
      reply(r, "null");
      quit();
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  auto doc = platform::json::parse(report);
  ASSERT_TRUE(doc) << report.substr(0, 200);
  // Each text's length in UTF-16 units and its first and last three units; the fifth holds
  // 9,091 units of 11 bytes, 5 UTF-16 units each (é, U+2028, a quote, a surrogate pair).
  auto plain = [](std::size_t n, int c) {
    const std::string u = std::to_string(c);
    return "[" + std::to_string(n) + "," + u + "," + u + "," + u + "," + u + "," + u + "," + u + "]";
  };
  const std::string expected = "[" + plain(kParsedReplyBytes - envelope - 1, 'a') + "," +
                               plain(kParsedReplyBytes - envelope, 'b') + "," +
                               plain(kParsedReplyBytes - envelope + 1, 'c') + "," + plain(350'000, 'd') + "," +
                               "[45455,233,8232,34,34,55357,56832],[0,null,null,null,null,null,null]]";
  EXPECT_EQ(platform::json::write(*doc->find("lengths")), expected);
  // Each reply is seen before the event sent after it (the report leaves before the last event).
  EXPECT_EQ(platform::json::write(*doc->find("seen")),
            R"(["reply 0","event 0","reply 1","event 1","reply 2","event 2","reply 3","event 3","reply 4","event 4","reply 5"])");
}

// Replies the bridge's check admits that JSON.parse reads otherwise than a script, or refuses:
// an escape JSON lacks and a vertical tab between tokens in a long reply still arrive, as the
// script reads them, before the event sent after them; a member named "__proto__" (a key from a
// model's tool input or a file name) arrives as a member of its own, short or long, spelled out
// or escaped, never as the object's prototype.
TEST_F(FrontEndTest, RepliesJsonReadsOtherwiseArriveAsTheirValue) {
  dir_.write("front/app.js", R"JS(
const out = { order: [], values: [] };
const kCases = 6;
function describe(r) {
  if (typeof r.text === 'string') return r.text.length + ' ' + r.text.slice(-6);
  return JSON.stringify(Object.keys(r.map)) + ' ' + (Object.getPrototypeOf(r.map) === Object.prototype) +
         ' ' + JSON.stringify(Object.getOwnPropertyDescriptor(r.map, '__proto__'));
}
function ask(i) {
  window.orbel.invoke('test.odd', { i }).then((r) => {
    out.order.push('reply ' + i);
    out.values[i] = describe(r);
  });
}
window.orbel.on('test.after', (detail) => {
  out.order.push('event ' + detail.n);
  if (detail.n + 1 < kCases) ask(detail.n + 1);
  else window.orbel.invoke('test.report', out);
});
ask(0);
)JS");
  const std::string pad(20'000, 'a');
  auto result = [&](int i) -> std::string {
    switch (i) {
      case 0: return "{\"text\":\"" + pad + "\\qx\"}";    // \q reads as q in a script
      case 1: return "{\"text\":\v\"" + pad + "x\"}";     // VT is a script's whitespace
      case 2: return R"({"map":{"__proto__":{"a":1},"b":2}})";
      case 3: return R"({"map":{"__proto__":{"a":1},"b":2},"pad":")" + pad + "\"}";
      case 4: return R"({"map":{"\u005f_pr\u006fto__":{"a":1},"b":2}})";
      default: return R"({"map":{"__proto__":null,"b":2}})";
    }
  };
  std::string report;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.odd") {
      const int i = r.payload[5] - '0';  // {"i":N}
      reply(r, result(i));
      const std::string detail = "{\"n\":" + std::to_string(i) + "}";
      platform_.slots.emitViewEvent(platform_.context, 1, Text("test.after"), Text(detail));
    } else if (r.command == "test.report") {
      report = r.payload;
      reply(r, "null");
      quit();
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  auto doc = platform::json::parse(report);
  ASSERT_TRUE(doc) << report.substr(0, 200);
  EXPECT_EQ(platform::json::write(*doc->find("order")),
            R"(["reply 0","event 0","reply 1","event 1","reply 2","event 2","reply 3","event 3","reply 4","event 4","reply 5","event 5"])");
  const std::string member =
      R"(\"b\"] true {\"value\":{\"a\":1},\"writable\":true,\"enumerable\":true,\"configurable\":true}")";
  EXPECT_EQ(platform::json::write(*doc->find("values")),
            R"(["20002 aaaaqx","20001 aaaaax","[\"__proto__\",)" + member + R"(,"[\"__proto__\",)" + member +
                R"(,"[\"__proto__\",)" + member +
                R"(,"[\"__proto__\",\"b\"] true {\"value\":null,\"writable\":true,\"enumerable\":true,\"configurable\":true}"])");
}

// An event's detail that names a member "__proto__" (a file name, a key of a model's tool input)
// arrives with it as a member of its own, spelled out or escaped, never as the object's
// prototype; a detail with characters a string literal must escape arrives whole.
TEST_F(FrontEndTest, AnEventsDetailNamingProtoKeepsItAsAMember) {
  dir_.write("front/app.js", R"JS(
const out = [];
window.orbel.on('test.detail', (d) => {
  out.push(JSON.stringify(Object.keys(d.map)) + ' ' + (Object.getPrototypeOf(d.map) === Object.prototype) + ' ' +
           JSON.stringify(Object.getOwnPropertyDescriptor(d.map, '__proto__')) + ' ' + JSON.stringify(d.note));
  if (out.length === 2) window.orbel.invoke('test.report', out);
});
window.orbel.invoke('test.ready', {});
)JS");
  std::string report;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.ready") {
      reply(r, "null");
      platform_.slots.emitViewEvent(platform_.context, 1, Text("test.detail"),
                                    Text(R"({"map":{"__proto__":{"a":1},"b":2},"note":"q\"\\ \u2028 )" "\xe2\x80\xa8" R"("})"));
      platform_.slots.emitViewEvent(platform_.context, 1, Text("test.detail"),
                                    Text(R"({"map":{"\u005f_pr\u006fto__":{"a":1},"b":2},"note":null})"));
    } else if (r.command == "test.report") {
      report = r.payload;
      reply(r, "null");
      quit();
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  const std::string member =
      R"(\"b\"] true {\"value\":{\"a\":1},\"writable\":true,\"enumerable\":true,\"configurable\":true})";
  EXPECT_EQ(report, R"(["[\"__proto__\",)" + member + R"( \"q\\\"\\\\ )" "\xe2\x80\xa8 \xe2\x80\xa8" R"(\"","[\"__proto__\",)" + member +
                        R"( null"])");
}

// A long reply that is not UTF-8 (the bridge's check lets any byte past ASCII through) arrives,
// each byte that is not UTF-8 read as U+FFFD, before the event sent after it; the web view drops
// a script that is not UTF-8 whole, so such a reply used to be lost.
TEST_F(FrontEndTest, ALongReplyThatIsNotUtf8ArrivesAsAScriptReadsIt) {
  dir_.write("front/app.js", R"JS(
const out = { order: [] };
window.orbel.on('test.after', () => {
  out.order.push('event');
  window.orbel.invoke('test.report', out);
});
window.orbel.invoke('test.bytes', {}).then((r) => {
  out.order.push('reply');
  out.text = [r.text.length, r.text.charCodeAt(0), r.text.charCodeAt(1), r.text.charCodeAt(r.text.length - 1)];
});
)JS");
  std::string report;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) loadFrontEnd(root_);
    BridgeRequest r;
    if (!parseBridge(e, &r)) return;
    if (r.command == "test.bytes") {
      reply(r, "{\"text\":\"\xff" + std::string(kParsedReplyBytes, 'a') + "\"}");
      platform_.slots.emitViewEvent(platform_.context, 1, Text("test.after"), Text("{}"));
    } else if (r.command == "test.report") {
      report = r.payload;
      reply(r, "null");
      quit();
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  EXPECT_EQ(report, R"({"order":["reply","event"],"text":[16385,65533,97,97]})");
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
