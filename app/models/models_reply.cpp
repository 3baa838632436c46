/*
 * Turns the outcome of a models command into a small JSON reply and reads the decimal counters
 * that come in as text. An Error becomes a numeric code through modelsErrorCodeOf, and
 * writeModelsReply turns such a code into its word. Nothing here allocates or keeps state.
 */
#include "app/models/models_reply.h"

#include <cstring>

namespace app::models {

// The position in the table is the code, so the order must not change. Codes 6 and 13 share one
// word, and codes from 14 up fall back to the first.
std::string_view modelsErrorCodeWord(std::uint8_t code) noexcept {
  static constexpr std::string_view kWords[] = {"authorization_unavailable",
                                                "catalog_unavailable",
                                                "custom_provider_invalid",
                                                "custom_provider_not_found",
                                                "generation_mismatch",
                                                "no_models",
                                                "local_resource_exhausted",
                                                "custom_provider_persistence_unavailable",
                                                "custom_provider_capture_unavailable",
                                                "credential_store_write_failed",
                                                "operation_in_progress",
                                                "custom_model_test_unavailable",
                                                "user_cancelled",
                                                "local_resource_exhausted"};
  return code < std::size(kWords) ? kWords[code] : kWords[0];
}

// An error without its own case is reported as an invalid provider.
std::uint8_t modelsErrorCodeOf(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return kModelsResourceExhausted;
    case Error::Capacity: return kModelsLimitReached;
    case Error::GenerationMismatch: return kModelsGenerationMismatch;
    case Error::ModelNotFound: return kModelsNoModels;
    case Error::ProviderNotFound: return kModelsCustomProviderNotFound;
    default: return kModelsCustomProviderInvalid;
  }
}

std::expected<std::size_t, Error> writeModelsReply(char* out, std::size_t capacity, bool accepted,
                                                   std::uint8_t code) noexcept {
  const std::string_view head = accepted ? R"({"accepted":true,"errorCode":")" : R"({"accepted":false,"errorCode":")";
  // Only the low four bits pick the word, so 0x13 reads as 3, custom_provider_not_found. An
  // accepted reply ignores the code.
  const std::string_view word = accepted ? "none" : modelsErrorCodeWord(code & 0x0F);
  constexpr std::string_view tail = R"(","attemptId":null})";
  const std::size_t n = head.size() + word.size() + tail.size();
  // Checked before the first copy, so a short buffer is left untouched. The reply has no
  // terminating zero; callers need the returned length.
  if (n > capacity) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(out, head.data(), head.size());
  std::memcpy(out + head.size(), word.data(), word.size());
  std::memcpy(out + head.size() + word.size(), tail.data(), tail.size());
  return n;
}

// Accepts one spelling per number: "0" passes, while "", "007" and "+7" are refused.
std::expected<std::uint64_t, Error> parseExpectedCounter(std::string_view text) noexcept {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::unexpected(Error::InvalidBridgeId);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(Error::InvalidBridgeId);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a final 5 gives UINT64_MAX,
    // and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(Error::InvalidBridgeId);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace app::models
