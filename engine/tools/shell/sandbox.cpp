/*
 * Decides whether a shell command may run unconfined and cleans up a profile file, working from
 * the arguments alone with no shared state.
 */
#include "engine/tools/shell/sandbox.h"

#include "engine/support/file_io.h"

namespace engine::tools {

std::expected<SandboxWrap, Error> sandboxWrapCommand(std::string_view /*command*/,
                                                     const SandboxSettings& policy,
                                                     std::string_view /*projectRoot*/,
                                                     bool optOut) {
  if (policy.enabled && !optOut && policy.requireSandbox) {
    return std::unexpected(Error::SandboxUnavailable);
  }
  // The default result has an empty profile path, so deleteFileQuiet does nothing with it.
  return SandboxWrap{};
}

void deleteFileQuiet(const SandboxProfileFile& file) noexcept {
  if (file.kept || file.path.empty()) return;
  (void)support::deleteFile(file.path.c_str());
}

}  // namespace engine::tools
