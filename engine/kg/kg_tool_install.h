// The handlers of the memory tools' built-in rows (KgRecall, KgContext, KgRemember).
//
// installKgToolHandlers() installs each handler into its row of the built-in table through
// installBuiltinHandler, the file tools' hook of the markdown import (installKgMarkdownImport)
// and the executor's experience packets (installExperiencePacketEnricher). Call it once before
// the first run; calling it again installs the same handlers again and changes nothing.
#pragma once

namespace engine::tools {

void installKgToolHandlers() noexcept;

}  // namespace engine::tools
