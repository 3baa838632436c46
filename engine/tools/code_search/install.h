// The handlers of the code-search rows of the built-in table (FindSymbol, CodeMap) and CodeMap's
// description builder.
//
// installCodeSearchToolHandlers() installs each handler into its row through
// installBuiltinHandler, and describeCodeMapTool through installBuiltinDescriptionBuilder. Call
// it once before the first run; calling it again installs the same handlers and changes nothing.
#pragma once

namespace engine::tools {

void installCodeSearchToolHandlers() noexcept;

}  // namespace engine::tools
