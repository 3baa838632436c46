#include "app/stores/secret_masking.h"

#include <algorithm>

namespace app {

namespace {

bool takesPartInMasking(std::uint8_t kind) noexcept {
  return (static_cast<std::uint8_t>(kind - 1) & 2) == 0;
}

}  // namespace

bool maskTaskCredentials(const TaskSlot* tasks, std::size_t count, char* text, std::uint64_t length) noexcept {
  bool masked = false;
  for (std::size_t i = 0; i < count; ++i) {
    const TaskSlot& task = tasks[i];
    if (task.present == 0 || !takesPartInMasking(task.bindingState)) continue;
    const std::string_view credential = task.bindingSecret.view();
    if (credential.empty() || credential.size() > length) continue;
    masked = maskSecretInPlace(text, length, credential) || masked;
  }
  return masked;
}

bool maskKnownSecrets(const Workbench& state, char* text, std::uint64_t length) noexcept {
  const KnownSecretRecord& k = state.knownSecrets;
  bool masked = false;
  if (k.primary != nullptr && k.primaryLength != 0)
    masked = maskSecretInPlace(text, length, {k.primary, std::min(k.primaryLength, k.primaryCapacity)});
  return maskTaskCredentials(state.tasks, kTaskRows, text, length) || masked;
}

}  // namespace app
