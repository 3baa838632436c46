/*
 * Works in two passes: the listing collects matching names, then each is deleted, so the folder
 * does not change while it is being read. Failures are not reported to the caller, who only gets
 * the number deleted.
 */
#include "app/stores/store_temp_sweep.h"

#include <string>
#include <vector>

#include "app/base/app_log.h"

namespace app {

bool isStoreTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix) noexcept {
  constexpr std::size_t kDigits = 16;
  // The exact length keeps prefix, digits and suffix from overlapping and the substr below in
  // range.
  if (name.size() != prefix.size() + kDigits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (const char c : name.substr(prefix.size(), kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint32_t sweepStoreTemporaries(IoInterface io, int folder, std::string_view prefix,
                                    std::string_view suffix) noexcept {
  if (folder < 0) return 0;
  struct Scan {
    std::string_view prefix, suffix;
    std::vector<std::string> names;
  };
  std::uint32_t removed = 0;
  try {
    Scan scan{prefix, suffix, {}};
    const PlatformError listed = io.operations->listAt(
        io.context, folder,
        [](void* user, Text name, EntryKind kind) {
          auto& s = *static_cast<Scan*>(user);
          if (kind == EntryKind::file && isStoreTemporaryName(name.view(), s.prefix, s.suffix)) {
            s.names.emplace_back(name.view());
          }
        },
        &scan);
    if (ui::failed(listed)) return 0;
    for (const std::string& name : scan.names) {
      if (ui::failed(io.operations->deleteAt(io.context, folder, Text(name)))) continue;
      // Counted before the log line is built, so an allocation failure there ends the sweep but
      // still reports this deletion.
      ++removed;
      appLog(LogLevel::Info, "Store start-up: removed the stale temporary " + name);
    }
  } catch (...) {
  }
  return removed;
}

}  // namespace app
