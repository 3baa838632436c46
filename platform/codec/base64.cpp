/*
 * Converts bytes to Base64 text in the standard and URL alphabets, and standard text back to
 * bytes. The encoders turn three bytes into four 6-bit digits; the string functions size the
 * output first and let the Into functions fill it. Only standard encoding uses the vector helpers,
 * with the scalar loop finishing their remainder. Decoding is strict about length, alphabet and
 * padding.
 */
#include "platform/codec/base64.h"

#include "platform/codec/internal/simd_base64.h"

namespace platform::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for anything outside the standard alphabet, including "=", "-", "_" and white space.
int base64Digit(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Writes four characters for each started group of three bytes and no terminator; the caller
// provides the room.
void encodeBase64Into(const void* bytes, std::size_t length, char* out) noexcept {
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  // The vector forms take the whole steps they can; the loop below finishes the rest.
  if (length >= 28 && internal::avx2Base64Available()) {
    i = internal::encodeBase64Avx2(in, length, out);
    // Relies on i being a multiple of 3: 24 bytes taken means 32 characters written.
    out += i / 3 * 4;
  }
  if (length - i >= 16 && internal::ssse3Base64Available()) {
    const std::size_t n = internal::encodeBase64Ssse3(in + i, length - i, out);
    i += n;
    out += n / 3 * 4;
  }
  for (; i + 3 <= length; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    *out++ = kAlphabet[(n >> 18) & 63];
    *out++ = kAlphabet[(n >> 12) & 63];
    *out++ = kAlphabet[(n >> 6) & 63];
    *out++ = kAlphabet[n & 63];
  }
  const std::size_t left = length - i;
  if (left > 0) {
    // Missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    if (left == 2) n |= std::uint32_t{in[i + 1]} << 8;
    *out++ = kAlphabet[(n >> 18) & 63];
    *out++ = kAlphabet[(n >> 12) & 63];
    *out++ = left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    *out = '=';
  }
}

// Leaves out the padding, so "M" becomes "TQ". Bytes FB FF give "-_8", where the standard form is
// "+/8=".
void encodeBase64UrlInto(const void* bytes, std::size_t length, char* out) noexcept {
  const auto* in = static_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | std::uint32_t{in[i + 2]};
    *out++ = kUrlAlphabet[(n >> 18) & 63];
    *out++ = kUrlAlphabet[(n >> 12) & 63];
    *out++ = kUrlAlphabet[(n >> 6) & 63];
    *out++ = kUrlAlphabet[n & 63];
  }
  const std::size_t left = length - i;
  if (left > 0) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    if (left == 2) n |= std::uint32_t{in[i + 1]} << 8;
    *out++ = kUrlAlphabet[(n >> 18) & 63];
    *out++ = kUrlAlphabet[(n >> 12) & 63];
    if (left == 2) *out = kUrlAlphabet[(n >> 6) & 63];
  }
}

std::string encodeBase64Url(std::string_view bytes) {
  std::string out(encodedBase64UrlLength(bytes.size()), '\0');
  encodeBase64UrlInto(bytes.data(), bytes.size(), out.data());
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out(encodedBase64Length(bytes.size()), '\0');
  encodeBase64Into(bytes.data(), bytes.size(), out.data());
  return out;
}

// Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the last group; elsewhere "=" reaches
      // base64Digit and fails, as in "TQ==TWFu".
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a digit after padding
      d[k] = base64Digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    const auto v = static_cast<std::uint32_t>((d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3]);
    out += static_cast<char>((v >> 16) & 0xFF);
    // Each pad drops one byte: "TQ==" has two and yields only "M".
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace platform::codec
