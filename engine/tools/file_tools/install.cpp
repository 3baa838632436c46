#include "engine/tools/file_tools/install.h"

#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

void installFileToolHandlers() noexcept {
  // One line per tool of this library.
}

}  // namespace engine::tools
