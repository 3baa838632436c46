// A digest of one repeated byte, for the grant and policy record tests that need identities
// told apart by a glance at their bytes.
#pragma once

#include <cstdint>

#include "engine/core/grants.h"

namespace engine::core::testing_digest {

// The 32-byte digest with every byte `byte`.
inline Digest32 filled(std::uint8_t byte) {
  Digest32 d{};
  d.fill(byte);
  return d;
}

}  // namespace engine::core::testing_digest
