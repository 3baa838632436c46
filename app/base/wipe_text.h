// Overwriting a text that held a secret (a token, a key, a code) with zeros in a way the
// compiler may not drop, then giving its buffer back.
#pragma once

#include <string>
#include <string.h>

namespace app {

inline void wipeText(std::string& text) noexcept {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

}  // namespace app
