// The handlers of the interaction rows of the built-in table: AskUserQuestion, CronCreate,
// CronDelete, CronList and PushNotification.
//
// installInteractionToolHandlers() installs each through installBuiltinHandler. Call it once
// before the first run; calling it again installs the same handlers and changes nothing.
#pragma once

namespace engine::tools {

void installInteractionToolHandlers() noexcept;

}  // namespace engine::tools
