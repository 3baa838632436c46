// A random source for tests: the real store table whose randomBytes answers the scripted 8-byte
// values in turn, most significant byte first, then fails with IoFailed (or, with thenReal,
// reads the real source). A request of another length fails too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/base/io.h"

namespace app {

struct ScriptedRandom {
  std::vector<std::uint64_t> values;
  bool thenReal = false;
  std::size_t next = 0;
  IoOperations table{};

  // The table is filled here: the interface stays valid while this record does.
  IoInterface io() {
    table = *posixStoreIo().operations;
    table.randomBytes = [](void* ctx, void* out, std::size_t length) {
      auto& self = *static_cast<ScriptedRandom*>(ctx);
      if (self.next == self.values.size() && self.thenReal) {
        return posixStoreIo().operations->randomBytes(nullptr, out, length);
      }
      if (self.next == self.values.size() || length != 8) return PlatformError::IoFailed;
      std::uint64_t v = self.values[self.next++];
      auto* bytes = static_cast<std::uint8_t*>(out);
      for (int i = 7; i >= 0; --i, v >>= 8) bytes[i] = static_cast<std::uint8_t>(v & 0xFF);
      return PlatformError::Success;
    };
    return {this, &table};
  }
};

}  // namespace app
