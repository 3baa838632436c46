// Tests only: a Workbench whose primary known secret is a given text, held in the test's own
// slot of the secret's full size, as the binding's slot holds it.
#pragma once

#include <string>
#include <string_view>

#include "app/stores/workbench.h"

namespace app::snapshot {

inline void setPrimarySecret(Workbench& workbench, std::string& slot, std::string_view secret) {
  slot.assign(kPrimarySecretBytes, '\0');
  slot.replace(0, secret.size(), secret);
  workbench.knownSecrets.primary = slot.data();
  workbench.knownSecrets.primaryCapacity = slot.size();
  workbench.knownSecrets.primaryLength = secret.size();
}

}  // namespace app::snapshot
