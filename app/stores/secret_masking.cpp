/*
 * Runs several sources of secrets over one caller-owned buffer, each pass reading what the
 * previous one left, and reports whether one of them hit. A task's credential is filed in the
 * known-secret set under a key built from the task id, so remembering and forgetting must see the
 * same id.
 */
#include "app/stores/secret_masking.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "app/base/known_secrets.h"

namespace app {

namespace {

// Kind 0 wraps to 255, whose bit 1 is set, so it stays out like 3 and 4.
bool takesPartInMasking(std::uint8_t kind) noexcept {
  return (static_cast<std::uint8_t>(kind - 1) & 2) == 0;
}

}  // namespace

namespace {

// "task/" and the task id in decimal.
struct TaskSecretKey {
  // The prefix takes 5 bytes and a 64-bit id at most 20 digits, so 25 of the 32 suffice and
  // to_chars cannot run out of room.
  char bytes[32];
  std::size_t size = 0;
  explicit TaskSecretKey(std::uint64_t id) noexcept {
    std::memcpy(bytes, "task/", 5);
    const auto end = std::to_chars(bytes + 5, bytes + sizeof bytes, id).ptr;
    size = static_cast<std::size_t>(end - bytes);
  }
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

}  // namespace

void rememberTaskCredential(const TaskSlot& task) noexcept {
  rememberKnownSecret(TaskSecretKey(task.id).view(), task.bindingSecret.view());
}

void forgetTaskCredential(const TaskSlot& task) noexcept { forgetKnownSecret(TaskSecretKey(task.id).view()); }

bool maskTaskCredentials(const TaskSlot* tasks, std::size_t count, char* text, std::uint64_t length) noexcept {
  bool masked = false;
  for (std::size_t i = 0; i < count; ++i) {
    const TaskSlot& task = tasks[i];
    if (task.present == 0 || !takesPartInMasking(task.bindingState)) continue;
    const std::string_view credential = task.bindingSecret.view();
    if (credential.empty() || credential.size() > length) continue;
    // The call stands left of the ||, so it still runs after an earlier hit.
    masked = maskSecretInPlace(text, length, credential) || masked;
  }
  return masked;
}

bool maskKnownSecrets(const Workbench& state, char* text, std::uint64_t length) noexcept {
  const KnownSecretRecord& k = state.knownSecrets;
  bool masked = false;
  if (k.primary != nullptr && k.primaryLength != 0)
    masked = maskSecretInPlace(text, length, {k.primary, std::min(k.primaryLength, k.primaryCapacity)});
  masked = maskTaskCredentials(state.tasks, kTaskRows, text, length) || masked;
  forEachKnownSecret([&](std::string_view secret) noexcept {
    if (secret.size() <= length) masked = maskSecretInPlace(text, length, secret) || masked;
    return true;
  });
  return masked;
}

}  // namespace app
