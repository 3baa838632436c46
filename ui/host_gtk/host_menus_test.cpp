/*
 * Checks three pure text helpers of the host by comparing returned strings: menu shortcut labels,
 * key names and notification text. The first two tests walk constant tables, tracing the key so a
 * failure names its row; the third calls its helper directly. No state passes between them.
 */
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "ui/host_gtk/host.h"

namespace ui::host_gtk {
namespace {

TEST(AcceleratorLabel, NamesModifiersAndKeys) {
  struct Case {
    std::string_view key;
    std::uint32_t modifiers;
    std::string_view want;
  };
  // Bits 1 and 4 each give Ctrl, and both together still print it once: 5 | 16 with "s" gives
  // "\tCtrl+Shift+S". An empty key yields no label, not even the tab, whatever the modifiers; an
  // unknown name such as "fx" passes through unchanged.
  static constexpr Case kCases[] = {
      {"", 5, ""},
      {"s", 5 | 16, "\tCtrl+Shift+S"},
      {"s", 1, "\tCtrl+S"},
      {"f5", 0, "\tF5"},
      {"f12", 8, "\tAlt+F12"},
      {",", 4, "\tCtrl+,"},
      {"escape", 0, "\tEsc"},
      {"arrowleft", 2, "\tWin+Left"},
      {"pagedown", 0, "\tPgDn"},
      {"delete", 0, "\tDel"},
      {"insert", 0, "\tIns"},
      {"fx", 0, "\tfx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(acceleratorLabel(c.key, c.modifiers), c.want);
  }
}

TEST(KeyText, NamesTheLevelZeroSymbol) {
  struct Case {
    unsigned keyval;
    std::string_view want;
  };
  // Letters come back in lower case, so GDK_KEY_Z gives "z". Keys without a name here, such as F13
  // or a bare Shift, give an empty string.
  static constexpr Case kCases[] = {
      {GDK_KEY_a, "a"},           {GDK_KEY_Z, "z"},         {GDK_KEY_7, "7"},       {GDK_KEY_F1, "f1"},
      {GDK_KEY_F12, "f12"},       {GDK_KEY_comma, ","},     {GDK_KEY_equal, "="},   {GDK_KEY_Return, "enter"},
      {GDK_KEY_ISO_Left_Tab, "tab"}, {GDK_KEY_Left, "arrowleft"}, {GDK_KEY_backslash, "\\"}, {GDK_KEY_grave, "`"},
      {GDK_KEY_plus, ""},         {GDK_KEY_F13, ""},        {GDK_KEY_Shift_L, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.keyval);
    EXPECT_EQ(keyTextForKeyval(c.keyval), c.want);
  }
}

TEST(NotificationBody, JoinsSubtitleBodyAndAction) {
  // The blank line before the bracketed action appears only when text precedes it.
  EXPECT_EQ(composeNotificationBody("Sub", "Body", "Open"), "Sub\nBody\n\n[Open]");
  EXPECT_EQ(composeNotificationBody("", "Body", ""), "Body");
  EXPECT_EQ(composeNotificationBody("Sub", "", ""), "Sub");
  EXPECT_EQ(composeNotificationBody("", "", "Open"), "[Open]");
  // A server that draws action buttons shows the label there, not in the text.
  EXPECT_EQ(composeNotificationBody("Sub", "Body", "Open", true), "Sub\nBody");
  EXPECT_EQ(composeNotificationBody("", "", "Open", true), "");
}

}  // namespace
}  // namespace ui::host_gtk
