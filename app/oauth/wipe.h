// Overwriting secret bytes with zeros in a way the compiler may not drop (explicit_bzero), for
// every buffer that held a token, a code, PKCE material or a credential.
#pragma once

#include <cstddef>
#include <string.h>

namespace app::oauth {

inline void wipe(void* bytes, std::size_t length) noexcept {
  if (bytes != nullptr && length != 0) explicit_bzero(bytes, length);
}

// Zeroes the array on every exit of the scope that holds it.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& target) noexcept : target_(target) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(&target_, sizeof(T)); }

 private:
  T& target_;
};

}  // namespace app::oauth
