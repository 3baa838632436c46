// The reply every models bridge method writes, its error codes, and the reading of the counters
// a mutating method names ("expectedProviderRevision" and the like).
//
// The reply is compact JSON with its members in this order:
//   {"accepted":true,"errorCode":"none","attemptId":null}
//   {"accepted":false,"errorCode":"generation_mismatch","attemptId":null}
// The longest is 89 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"

namespace app::models {

// The error code of a refused models method (4 bits). 6 and 13 share their word: 6 is a store
// limit reached, 13 an allocation or random-source failure.
enum ModelsErrorCode : std::uint8_t {
  kModelsAuthorizationUnavailable = 0,
  kModelsCatalogUnavailable = 1,
  kModelsCustomProviderInvalid = 2,
  kModelsCustomProviderNotFound = 3,
  kModelsGenerationMismatch = 4,
  kModelsNoModels = 5,
  kModelsLimitReached = 6,
  kModelsPersistenceUnavailable = 7,
  kModelsCaptureUnavailable = 8,
  kModelsCredentialStoreWriteFailed = 9,
  kModelsOperationInProgress = 10,
  kModelsTestUnavailable = 11,
  kModelsUserCancelled = 12,
  kModelsResourceExhausted = 13,
};

// The word of a code; 14 and 15 do not occur and read "authorization_unavailable".
[[nodiscard]] std::string_view modelsErrorCodeWord(std::uint8_t code) noexcept;

struct ModelsOutcome {
  bool accepted = false;
  std::uint8_t code = 0;  // meaningful when not accepted
};

// The code of a models mutation's error: OutOfMemory 13, Capacity 6, GenerationMismatch 4,
// ModelNotFound 5, ProviderNotFound 3, anything else 2.
[[nodiscard]] std::uint8_t modelsErrorCodeOf(Error error) noexcept;

inline constexpr std::size_t kModelsReplyMaxBytes = 89;

// The reply into `out`; its length, or NoSpaceLeft when it does not fit `capacity`.
[[nodiscard]] std::expected<std::size_t, Error> writeModelsReply(char* out, std::size_t capacity, bool accepted,
                                                                 std::uint8_t code) noexcept;

// An expected counter: a canonical decimal text (digits only, no leading "0" but "0" itself,
// within 64 bits). "0" is read and then matches no counter. InvalidBridgeId otherwise.
[[nodiscard]] std::expected<std::uint64_t, Error> parseExpectedCounter(std::string_view text) noexcept;

}  // namespace app::models
