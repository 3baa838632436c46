// The maker service's model list ("/v1/models") as the catalog fetch reads it: one page that
// must hold the whole catalog, checked strictly and mapped to the catalog's models.
//
// The page is {"object":"list","data":[...],"has_more":false}; every entry is a model with an
// id, "object" and "type" both "model", optional display name and token limits, and declared
// capabilities. An entry that declares image or video generation, or none of the three
// protocols, is left out; "messages" wins over "responses", which wins over "chat_completions".
// Member names and the values read are at most 256 bytes; a skipped value is not looked into.
//
// Failures: ProtocolInvalid (any shape fault, "has_more" true, a repeated id),
// CatalogTooLarge (more than 512 entries, an empty body, a body whose parse would need more than
// its working budget: four times the body, 64 KiB to 8 MiB, for the text, a node per value and
// the frames of its deepest nesting; no depth is refused otherwise), CatalogFieldTooLarge (a name
// or value past 256 bytes), OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/models/sorvik_catalog.h"

namespace app::models {

inline constexpr std::size_t kMaxCatalogEntries = 512;
inline constexpr std::size_t kMaxCatalogFieldBytes = 256;

[[nodiscard]] std::expected<std::vector<CatalogModel>, Error> readModelCatalogPage(std::string_view body) noexcept;

// The fetch's transport error as the catalog reports it, by the error's number: NetworkFailed
// and NetworkNotSent are ServiceUnavailable; 1 through Cancelled, and CancelledNotSent, are
// Cancelled; DeadlineExceeded and DeadlineExceededNotSent are DeadlineExceeded; anything else
// below NetworkFailed (ResponseTooLarge among them) is CatalogTooLarge; anything above
// DeadlineExceededNotSent is ProtocolInvalid.
[[nodiscard]] Error classifyCatalogTransport(Error error) noexcept;

// A failed fetch's outcome: 1 Unauthorized; 3 RateLimited, ServiceUnavailable, Cancelled,
// DeadlineExceeded; 5 CatalogTooLarge, CatalogFieldTooLarge; 4 ProtocolInvalid and any other
// error numbered above ServiceUnavailable; 8 any other (OutOfMemory among them).
[[nodiscard]] std::uint8_t catalogFetchOutcome(Error error) noexcept;

}  // namespace app::models
