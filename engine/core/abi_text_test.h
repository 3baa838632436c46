// The host's side of texts in the facade tests: a view as an AbiText, and an engine-written
// buffer read and given back with freeAbiBuffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/abi_status.h"
#include "engine/core/duvadavaz_abi.h"

namespace engine::core {

inline AbiText text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

inline std::string takeText(AbiBuffer& buffer) {
  std::string s(reinterpret_cast<const char*>(buffer.bytes), buffer.length);
  freeAbiBuffer(&buffer);
  return s;
}

}  // namespace engine::core
