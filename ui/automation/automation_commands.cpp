/*
 * Supplies the constant data that ties each command word to the way its argument text is matched
 * and to the name its failures carry. Commands without a failure name of their own share
 * "automation.command", and "wait" has an empty one.
 */
#include "ui/automation/automation_commands.h"

namespace ui::automation {

// Rows are found by position alone, so they must keep the order of the enumerators: widget_drag
// has the value 11 and reads the twelfth row. Swapped rows still compile but give a command
// another's rule and failure name. A forgotten row compiles too, leaving an empty word at the end.
const CommandWord kAutomationCommandWords[kAutomationCommandKindCount] = {
    {"reload", ArgumentRule::dropped, "automation.command"},
    {"wait", ArgumentRule::optional, ""},
    {"resize", ArgumentRule::required, "automation.command"},
    {"screenshot", ArgumentRule::required, "automation.screenshot_failed"},
    {"bridge", ArgumentRule::required, "automation.command"},
    {"native-command", ArgumentRule::required, "automation.command"},
    {"widget-action", ArgumentRule::required, "automation.widget_action"},
    {"widget-click", ArgumentRule::required, "automation.widget_click"},
    {"widget-hold", ArgumentRule::required, "automation.widget_hold"},
    {"widget-context-press", ArgumentRule::required, "automation.widget_context_press"},
    {"widget-context-menu", ArgumentRule::required, "automation.widget_context_menu"},
    {"widget-drag", ArgumentRule::required, "automation.widget_drag"},
    {"widget-wheel", ArgumentRule::required, "automation.widget_wheel"},
    {"widget-key", ArgumentRule::required, "automation.widget_key"},
    {"widget-pinch", ArgumentRule::required, "automation.widget_pinch"},
    {"menu-command", ArgumentRule::required, "automation.command"},
    {"shortcut", ArgumentRule::required, "automation.command"},
    {"tray-action", ArgumentRule::required, "automation.tray_action"},
    {"focus", ArgumentRule::required, "automation.command"},
    {"focus-next", ArgumentRule::dropped, "automation.command"},
    {"focus-previous", ArgumentRule::dropped, "automation.command"},
    {"profile", ArgumentRule::onOff, "automation.command"},
    {"provenance", ArgumentRule::required, "automation.provenance"},
};

}  // namespace ui::automation
