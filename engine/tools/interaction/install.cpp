/*
 * Connects the names of the interaction tools in the built-in table to the functions that run
 * them.
 */
#include "engine/tools/interaction/install.h"

#include "engine/tools/core/tool_contract.h"
#include "engine/tools/interaction/ask_user_question.h"
#include "engine/tools/interaction/cron_tools.h"
#include "engine/tools/interaction/push_notification.h"

namespace engine::tools {

void installInteractionToolHandlers() noexcept {
  // One line per tool of this library.
  installBuiltinHandler("AskUserQuestion", ToolHandler{.text = &askUserQuestionTool});
  // The Cron handlers are installed whether or not a session has a store; without one, each call
  // answers CronUnavailable.
  installBuiltinHandler("CronCreate", ToolHandler{.text = &cronCreateTool});
  installBuiltinHandler("CronDelete", ToolHandler{.text = &cronDeleteTool});
  installBuiltinHandler("CronList", ToolHandler{.text = &cronListTool});
  installBuiltinHandler("PushNotification", ToolHandler{.text = &pushNotificationTool});
}

}  // namespace engine::tools
