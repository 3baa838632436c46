// The known secrets masked in text already held, by the same-length rule of mask_in_place.h
// (one masking module: the two rules live there, these name them and apply them to the
// secrets the application knows).
//
// maskSecretInPlace and maskSecretText are the same-length rule under the names its callers
// use; maskTaskCredentials applies it to the credentials the tasks carry and maskKnownSecrets
// to the application's own secret and then those. Nothing allocates or fails; the caller holds
// the text exclusively (the UI thread, for stored texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/stores/mask_in_place.h"
#include "app/stores/workbench.h"

namespace app {

// The same-length rule: false (nothing changed) when the secret is empty, longer than the
// text, or absent.
inline bool maskSecretInPlace(char* text, std::uint64_t length, std::string_view secret) noexcept {
  return maskSecretSameLength(text, length, secret);
}
inline bool maskSecretText(char* text, std::uint64_t length, std::string_view secret) noexcept {
  return maskSecretSameLength(text, length, secret);
}

// The same-length rule for the credential of every present task whose credential takes part
// in masking: its kind byte (the binding state) k has bit 1 of (k - 1) clear, so kinds 1 and 2
// take part and 0, 3 and 4 do not. A credential that is empty or longer than the text is
// skipped.
bool maskTaskCredentials(const TaskSlot* tasks, std::size_t count, char* text, std::uint64_t length) noexcept;

// The task's credential joins the known-secret set (app/base/known_secrets.h) under the task's
// id while its binding holds it, so the texts masked outside the Workbench (the checkpoint
// images) are masked against it too; forgetTaskCredential takes it out when the binding lets
// it go. An empty credential only forgets.
void rememberTaskCredential(const TaskSlot& task) noexcept;
void forgetTaskCredential(const TaskSlot& task) noexcept;

// The application's secret (the known-secret record's primary text), the task credentials,
// then the captured secrets of app/base/known_secrets.h; true when any masked anything.
bool maskKnownSecrets(const Workbench& state, char* text, std::uint64_t length) noexcept;

}  // namespace app
