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
// CatalogTooLarge (more than 512 entries, an empty body), CatalogFieldTooLarge (a name or value
// past 256 bytes), OutOfMemory.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/models/sorvik_catalog.h"

namespace app::models {

inline constexpr std::size_t kMaxCatalogEntries = 512;
inline constexpr std::size_t kMaxCatalogFieldBytes = 256;

[[nodiscard]] std::expected<std::vector<CatalogModel>, Error> readModelCatalogPage(std::string_view body) noexcept;

}  // namespace app::models
