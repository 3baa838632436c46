/*
 * Pins down what the payload readers and URL checks accept and which error each refusal gives.
 * Most tests walk a table of inputs with the wanted result, where an empty result stands for a
 * refusal. Only the overloads without a hook are called, so the results come from the local
 * parsing rules. The web view and view variants are run side by side or in paired tests, because
 * they differ in their error codes and in what they allow.
 */
#include "ui/bridge/bridge_descriptor.h"

#include <string>

#include <gtest/gtest.h>

namespace ui::bridge {
namespace {

// The two 20-digit rows sit on either side of the 64-bit limit: the first is the largest value and
// the second trips the overflow test on its last digit. The other refusals stop at the first byte
// that is no digit, such as the '.' in 7.0 or the 'e' in 1e2.
TEST(WindowIdValue, AcceptsPlainDigitsOnly) {
  struct Case {
    std::string_view payload;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {R"({"windowId":7})", 7},
      {R"({"windowId":18446744073709551615})", UINT64_MAX},
      {R"({"windowId":18446744073709551616})", std::nullopt},
      {R"({"windowId":7.0})", std::nullopt},
      {R"({"windowId":-1})", std::nullopt},
      {R"({"windowId":"7"})", std::nullopt},
      {R"({"windowId":1e2})", std::nullopt},
      {R"({"windowId":true})", std::nullopt},
      {R"({"other":7})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the payload to a failure message, since the rows share one assertion line.
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(readWindowIdValue(c.payload, "windowId"), c.want);
  }
}

// Window 3 is the caller throughout. An absent id and id 3 both succeed, id 4 is a cross-window
// error, and a quoted or negative 3 is an invalid id, not a match.
TEST(WindowIdValue, WebViewAndViewRulesAddressOnlyTheCallingWindow) {
  EXPECT_EQ(checkWebViewWindowId("{}", 3), 3u);
  EXPECT_EQ(checkWebViewWindowId(R"({"windowId":3})", 3), 3u);
  EXPECT_EQ(checkWebViewWindowId(R"({"windowId":4})", 3).error(), PlatformError::CrossWindowWebViewDenied);
  EXPECT_EQ(checkWebViewWindowId(R"({"windowId":"3"})", 3).error(), PlatformError::InvalidWebViewWindowId);
  EXPECT_EQ(checkViewWindowId(R"({"windowId":4})", 3).error(), PlatformError::CrossWindowViewDenied);
  EXPECT_EQ(checkViewWindowId(R"({"windowId":-3})", 3).error(), PlatformError::InvalidViewWindowId);
  EXPECT_EQ(checkViewWindowId(R"({"windowId":3})", 3), 3u);
}

struct FrameCase {
  std::string_view payload;
  std::optional<Rect> want;  // nothing: refused
};

// The ASSERT macros return from this helper only, so the caller's loop goes on with its next row
// after a failure. Exact float comparison works because the table uses values such as 1.5 that a
// float holds exactly.
void expectFrame(const std::expected<Rect, PlatformError>& got, const FrameCase& c, PlatformError refusal) {
  if (!c.want) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), refusal);
    return;
  }
  ASSERT_TRUE(got.has_value()) << platformErrorName(got.error());
  EXPECT_EQ(got->x, c.want->x);
  EXPECT_EQ(got->y, c.want->y);
  EXPECT_EQ(got->width, c.want->width);
  EXPECT_EQ(got->height, c.want->height);
}

// The rows show the uneven treatment of bad members: a quoted x falls back to 0, while a quoted or
// missing width refuses the frame. A negative x is a readable number, so it gets no fallback and
// is refused.
TEST(DescriptorFrames, WebViewFrameFromFrameObjectOrTopLevel) {
  const FrameCase cases[] = {
      {R"({"url":"x","width":10,"height":5})", Rect{0, 0, 10, 5}},
      {R"({"frame":{"x":1.5,"y":2,"width":10,"height":5}})", Rect{1.5f, 2, 10, 5}},
      // With a frame object the top-level members are ignored.
      {R"({"width":10,"height":5,"frame":{"width":3,"height":4}})", Rect{0, 0, 3, 4}},
      {R"({"frame":{},"width":10,"height":5})", std::nullopt},
      {R"({"width":0,"height":5})", std::nullopt},
      {R"({"width":10})", std::nullopt},
      {R"({"x":"7","width":10,"height":5})", Rect{0, 0, 10, 5}},
      {R"({"x":-1,"width":10,"height":5})", std::nullopt},
      {R"({"width":1e1,"height":5})", std::nullopt},
      {R"({"width":"10","height":5})", std::nullopt},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.payload);
    expectFrame(readWebViewFrame(c.payload), c, PlatformError::InvalidWebViewOptions);
  }
}

TEST(DescriptorFrames, ViewFrameOnlyFromFrameObjectAndAllowsZeroSize) {
  const FrameCase cases[] = {
      {R"({"frame":{"width":0,"height":0}})", Rect{0, 0, 0, 0}},
      {R"({"frame":{"x":3,"y":"a","width":2,"height":1}})", Rect{3, 0, 2, 1}},
      {R"({"frame":{"x":-0.5,"width":2,"height":1}})", std::nullopt},
      {R"({"frame":{"width":-1,"height":1}})", std::nullopt},
      {R"({"frame":{"height":1}})", std::nullopt},
      {R"({"frame":null})", std::nullopt},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = readViewFrame(c.payload, false);
    // Absent and refused are different outcomes here. Each row has a "frame" member, so an empty
    // optional is a failure, and it has to be caught before the double dereference below.
    if (got && !got->has_value()) {
      ADD_FAILURE() << "frame read as absent";
      continue;
    }
    // Drops the optional layer so that the helper shared with the web view test can compare the
    // result.
    expectFrame(got ? std::expected<Rect, PlatformError>(**got) : std::unexpected(got.error()), c,
                PlatformError::InvalidViewOptions);
  }
  // Top-level members are not a view frame: absent, or refused when required.
  auto absent = readViewFrame(R"({"width":10,"height":5})", false);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(readViewFrame(R"({"width":10,"height":5})", true).error(), PlatformError::InvalidViewOptions);
}

// Each row goes through both readers, which share the number rules and differ in the error. Unlike
// frame members, layers accept an exponent, so 1e2 is 100. The smallest value is written as a
// subtraction because 2147483648 does not fit an int before the minus is applied.
TEST(DescriptorLayers, WholeI32OrRefused) {
  struct Case {
    std::string_view payload;
    std::optional<std::int32_t> want;  // nothing: refused
  };
  const Case cases[] = {
      {R"({"layer":-3})", -3},
      {R"({"layer":2147483647})", 2147483647},
      {R"({"layer":-2147483648})", -2147483647 - 1},
      {R"({"layer":2147483648})", std::nullopt},
      {R"({"layer":2.5})", std::nullopt},
      {R"({"layer":2.0})", 2},
      {R"({"layer":1e2})", 100},
      {R"({"layer":"2"})", std::nullopt},
      {R"({"layer":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto web = readWebViewLayer(c.payload);
    auto view = readViewLayer(c.payload);
    if (c.want) {
      EXPECT_EQ(web, *c.want);
      ASSERT_TRUE(view.has_value());
      EXPECT_EQ(*view, c.want);
    } else {
      EXPECT_EQ(web.error(), PlatformError::InvalidWebViewOptions);
      EXPECT_EQ(view.error(), PlatformError::InvalidViewOptions);
    }
  }
  // Without a "layer" the readers part ways: the web view one gives 0, the view one a success
  // holding nothing.
  EXPECT_EQ(readWebViewLayer("{}"), 0);
  ASSERT_TRUE(readViewLayer("{}").has_value());
  EXPECT_FALSE(readViewLayer("{}")->has_value());
}

TEST(DescriptorUrls, OriginsAndAdmission) {
  struct Case {
    std::string_view url;
    std::string_view origin;  // empty: InvalidWebViewOptions
  };
  const Case cases[] = {
      {"https://docs.example/a?b#c", "https://docs.example"},
      {"https://docs.example?q", "https://docs.example"},
      {"https://docs.example#f", "https://docs.example"},
      {"https://docs.example", "https://docs.example"},
      {"about:blank", "about://local"},
      {"https://", ""},
      {"https:///path", ""},
      {"docs.example/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto origin = webUrlOrigin(c.url);
    if (c.origin.empty()) EXPECT_EQ(origin.error(), PlatformError::InvalidWebViewOptions);
    else EXPECT_EQ(origin, c.origin);
  }
  const std::string longOrigin = "https://" + std::string(504, 'a');
  EXPECT_TRUE(webUrlOrigin(longOrigin).has_value());
  EXPECT_EQ(webUrlOrigin(longOrigin + "a/x").error(), PlatformError::InvalidWebViewOptions);

  const std::string_view trusted[] = {"https://docs.example", "about://local"};
  const TextList list{trusted, 2};
  EXPECT_EQ(admitWebViewUrl(list, "about:blank"), PlatformError::Success);
  // The trusted entry is a prefix of this host, which shows that origins are compared whole and
  // not by their beginning.
  EXPECT_EQ(admitWebViewUrl(list, "https://docs.example.evil/"), PlatformError::NavigationDenied);
  EXPECT_EQ(admitWebViewUrl(list, ""), PlatformError::MissingWebViewUrl);
  std::string atLimit = "https://docs.example/";
  // Pads the path to exactly 4,096 bytes, the last accepted length; the origin stays short, so
  // only the URL limit is tested.
  atLimit.resize(4096, 'p');
  EXPECT_EQ(admitWebViewUrl(list, atLimit), PlatformError::Success);
  EXPECT_EQ(admitWebViewUrl(list, atLimit + "p"), PlatformError::WebViewUrlTooLarge);
  // A "*" entry admits an origin that is not listed by name.
  const std::string_view any[] = {"*"};
  EXPECT_EQ(admitWebViewUrl({any, 1}, "https://anything.example/"), PlatformError::Success);
  const std::string_view empty[] = {""};
  EXPECT_FALSE(originInList({empty, 1}, "https://docs.example"));
  EXPECT_TRUE(originInList({empty, 1}, ""));
}

}  // namespace
}  // namespace ui::bridge
