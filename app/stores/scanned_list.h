#pragma once
// A JSON array read element by element from the scanner into a list that grows in the history
// arena: the task record and scheduled task readers keep their lists this way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <type_traits>

#include "app/base/errors.h"
#include "app/stores/history_arena.h"
#include "app/stores/json_scanner.h"
#include "app/stores/workbench.h"

namespace app {

// `readOne(T&)` reads one element into a value-initialised slot and answers its error. An empty
// array keeps no storage (a null list).
template <typename T, typename ReadOne>
std::expected<List<T>, Error> readScannedList(HistoryArena& arena, JsonScanner& scanner, ReadOne&& readOne) {
  static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
  if (auto begun = scanner.beginArray(); !begun) return std::unexpected(begun.error());
  T* data = nullptr;
  std::size_t count = 0, capacity = 0;
  while (true) {
    auto more = scanner.nextElement();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (count == capacity) {
      const std::size_t grown = capacity == 0 ? 4 : capacity * 2;
      if (grown > SIZE_MAX / sizeof(T)) return std::unexpected(Error::OutOfMemory);
      auto* bigger = static_cast<T*>(arena.allocate(grown * sizeof(T), alignof(T)));
      if (bigger == nullptr) return std::unexpected(Error::OutOfMemory);
      for (std::size_t i = 0; i < count; ++i) new (bigger + i) T(data[i]);
      data = bigger;
      capacity = grown;
    }
    T* item = new (data + count) T{};
    if (auto read = readOne(*item); !read) return std::unexpected(read.error());
    ++count;
  }
  return List<T>{data, count};
}

}  // namespace app
