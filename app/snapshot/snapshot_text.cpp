#include "app/snapshot/snapshot_text.h"

#include <new>

namespace app::snapshot {

const Workbench& noSecretsWorkbench() noexcept {
  // Made once and kept for the life of the process; it holds no secret and never changes.
  static const Workbench* empty = new (std::nothrow) Workbench{};
  return *empty;
}

}  // namespace app::snapshot
