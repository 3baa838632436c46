/*
 * Checks the shortcut and menu validators against tables of inputs and expected results. The
 * tables concentrate on the limits, with one value that just fits and one that is a single step
 * too long, and on which error wins when several apply. The functions under test keep no state, so
 * the tests can run in any order.
 */
#include "ui/runtime/shortcut_validation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ui {
namespace {

// The flags are set by position, so reordering the fields of ModifierFlags would silently change
// what these constants mean.
constexpr ModifierFlags kNone{};
constexpr ModifierFlags kShift{false, false, false, false, true};
constexpr ModifierFlags kPrimary{true, false, false, false, false};

TEST(ValidateKey, NamesCharactersAndModifiers) {
  struct Case {
    std::string_view key;
    ModifierFlags modifiers;
    bool want;
  };
  // Rows come in contrasts: "a" fails alone and passes with shift, "Tab" passes once a modifier is
  // held, while "left" and "f13" fail even with one because a modifier does not make up for an
  // unknown name.
  const Case cases[] = {
      {"F5", kNone, true},        {"f12", kNone, true},        {"Escape", kNone, true},
      {"tab", kNone, false},      {"Enter", kNone, false},     {"space", kNone, false},
      {"backspace", kNone, false}, {"a", kNone, false},        {"1", kNone, false},
      {"/", kNone, false},        {"a", kShift, true},         {"Tab", kPrimary, true},
      {"arrowLeft", kNone, true}, {"left", kPrimary, false},   {"f13", kPrimary, false},
      {"`", kPrimary, true},      {"]", kPrimary, true},       {"!", kPrimary, false},
      {"", kPrimary, false},      {std::string(33, 'a'), kPrimary, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validateKey(c.key, c.modifiers), c.want) << c.key;
}

TEST(ValidateShortcut, IdTokensAndKeys) {
  // Named strings, because the table stores views into them and they must live as long as it does.
  const std::string id64(64, 'i'), id65(65, 'i');
  struct Case {
    std::string_view id, key;
    PlatformError want;
  };
  // The last row has a good id and a bad key and gives the same error as a bad id, so the result
  // does not tell which part failed.
  const Case cases[] = {{"save", "s", PlatformError::Success},     {id64, "s", PlatformError::Success},
                        {id65, "s", PlatformError::InvalidShortcut}, {".", "s", PlatformError::InvalidShortcut},
                        {"..", "s", PlatformError::InvalidShortcut}, {"a/b", "s", PlatformError::InvalidShortcut},
                        {"a\nb", "s", PlatformError::InvalidShortcut}, {"", "s", PlatformError::InvalidShortcut},
                        {"save", "f13", PlatformError::InvalidShortcut}};
  for (const Case& c : cases) {
    // The primary modifier is always held, so the key "s" is valid and the id alone decides the
    // rows that use it.
    EXPECT_EQ(validateShortcut(ShortcutRecord{Text(c.id), Text(c.key), kPrimary}), c.want) << c.id;
  }
}

TEST(ValidateMenuBar, LimitsAndTheFirstFailure) {
  const std::string cmd128(128, 'c'), cmd129(129, 'c'), title65(65, 't'), label129(129, 'l');
  // Holds the primary modifier so that a one-letter key such as "u" passes; the default empty key
  // means no shortcut to check.
  auto item = [](std::string_view label, std::string_view command, std::string_view key = "") {
    return MenuItemRecord{Text(label), Text(command), Text(key), kPrimary, false, 0};
  };
  // Its empty label and command would both be refused in an ordinary item, so the valid row passes
  // only if separators are skipped.
  const MenuItemRecord separator{Text(""), Text(""), Text(""), kNone, true, 0};
  struct Case {
    const char* name;
    std::vector<MenuItemRecord> items;
    std::string_view title;
    PlatformError want;
  };
  // The failing rows carry a single fault each, except the last: its label and command are both
  // bad, and the expected error shows that the label is judged first.
  const std::vector<Case> cases = {
      {"valid", {item("Check", "app.check-for-updates", "u"), separator}, "App", PlatformError::Success},
      {"128-byte command", {item("L", cmd128)}, "App", PlatformError::Success},
      {"129-byte command", {item("L", cmd129)}, "App", PlatformError::InvalidCommand},
      {"empty label", {item("", "a")}, "App", PlatformError::InvalidMenuOptions},
      {"long label", {item(label129, "a")}, "App", PlatformError::InvalidMenuOptions},
      {"empty title", {item("L", "a")}, "", PlatformError::InvalidMenuOptions},
      {"long title", {item("L", "a")}, title65, PlatformError::InvalidMenuOptions},
      {"bad key", {item("L", "a", "nokey")}, "App", PlatformError::InvalidShortcut},
      {"label before command", {item("", "..")}, "App", PlatformError::InvalidMenuOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Points into the items of the case, which stay in place for the length of the call.
    const MenuRecord menu{Text(c.title), c.items.data(), c.items.size()};
    EXPECT_EQ(validateMenuBar(&menu, 1), c.want);
  }
  const std::vector<MenuItemRecord> one = {item("L", "a")};
  // The menus share one item, so 17 of them hold 17 items, far below the item limit; only the
  // number of menus can cause the refusal.
  std::vector<MenuRecord> menus(17, MenuRecord{Text("M"), one.data(), 1});
  EXPECT_EQ(validateMenuBar(menus.data(), 16), PlatformError::Success);
  EXPECT_EQ(validateMenuBar(menus.data(), 17), PlatformError::InvalidMenuOptions);
  const std::vector<MenuItemRecord> many(64, item("L", "a"));
  const std::vector<MenuItemRecord> more(65, item("L", "a"));
  // 64 + 64 = 128 items exactly fill the limit.
  const MenuRecord fits[] = {{Text("A"), many.data(), 64}, {Text("B"), many.data(), 64}};
  EXPECT_EQ(validateMenuBar(fits, 2), PlatformError::Success);
  // 64 + 65 = 129. Neither menu is over the limit alone, which proves that items are summed across
  // menus.
  const MenuRecord over[] = {{Text("A"), many.data(), 64}, {Text("B"), more.data(), 65}};
  EXPECT_EQ(validateMenuBar(over, 2), PlatformError::InvalidMenuOptions);
}

}  // namespace
}  // namespace ui
