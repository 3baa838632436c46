#include "app/stores/checkpoint_masking.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "app/base/known_secrets.h"

namespace app {
namespace {

using platform::crypto::Sha256;
using ui::failed;

constexpr std::size_t kPiece = 1u << 20;

// Overwrites every occurrence of every known secret that starts in [0, starts) of the window;
// the window reaches far enough past `starts` to hold each such occurrence whole.
bool maskWindow(char* window, std::size_t length, std::size_t starts) noexcept {
  bool masked = false;
  forEachKnownSecret([&](std::string_view secret) noexcept {
    std::size_t at = 0;
    while (at < starts && at + secret.size() <= length) {
      const void* hit = ::memmem(window + at, length - at, secret.data(), secret.size());
      if (hit == nullptr) break;
      const std::size_t found = static_cast<std::size_t>(static_cast<const char*>(hit) - window);
      if (found >= starts) break;
      std::memset(window + found, '*', secret.size());
      masked = true;
      at = found + secret.size();
    }
    return true;
  });
  return masked;
}

}  // namespace

std::expected<std::optional<platform::crypto::Sha256Digest>, Error> maskCheckpointImageFile(IoInterface io, int fd,
                                                                                            std::uint64_t size) noexcept {
  if (size < kCheckpointImageTrailerBytes) return std::unexpected(Error::InvalidIdentity);
  if (knownSecretCount() == 0) return std::nullopt;
  const std::uint64_t body = size - kCheckpointImageTrailerBytes;
  const std::size_t reach = longestKnownSecret();
  const std::size_t capacity = kPiece + reach;
  std::unique_ptr<char[]> window(new (std::nothrow) char[capacity]);
  if (!window) return std::unexpected(Error::OutOfMemory);
  struct Wipe {
    char* p;
    std::size_t n;
    ~Wipe() { explicit_bzero(p, n); }
  } wipe{window.get(), capacity};

  Sha256 trailer;  // the body, for the image's own trailer
  Sha256 file;     // the body and the new trailer: the file's identity
  bool maskedAny = false;
  for (std::uint64_t offset = 0; offset < body;) {
    const std::size_t starts = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body - offset));
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, body - offset));
    if (failed(readAllAt(io, fd, window.get(), length, offset))) return std::unexpected(Error::ReadFailed);
    if (maskWindow(window.get(), length, starts)) {
      // The occurrences may run past `starts`: the whole window goes back, and the next one is
      // read from the file as it now is.
      if (failed(writeAllAt(io, fd, Text(window.get(), length), offset))) return std::unexpected(Error::WriteFailed);
      maskedAny = true;
    }
    const std::string_view piece(window.get(), starts);
    trailer.update(piece);
    file.update(piece);
    offset += starts;
  }
  if (!maskedAny) return std::nullopt;
  const platform::crypto::Sha256Digest sum = trailer.digest();
  const std::string_view sumBytes(reinterpret_cast<const char*>(sum.data()), sum.size());
  if (failed(writeAllAt(io, fd, Text(sumBytes.data(), sumBytes.size()), body))) return std::unexpected(Error::WriteFailed);
  file.update(sumBytes);
  return file.digest();
}

}  // namespace app
