// The handlers of the code-search rows of the built-in table (FindSymbol, CodeMap, Grep, Glob)
// and the description builders of CodeMap, Grep and Glob.
//
// installCodeSearchToolHandlers() installs each handler into its row through
// installBuiltinHandler, and each description builder through installBuiltinDescriptionBuilder. Call
// it once before the first run; calling it again installs the same handlers and changes nothing.
#pragma once

namespace engine::tools {

void installCodeSearchToolHandlers() noexcept;

}  // namespace engine::tools
