// application/x-www-form-urlencoded writing for OAuth: A-Z, a-z, 0-9, "-", ".", "_" and "~"
// stay as they are; every other byte, the space included, becomes "%" and two upper-case hex
// digits (never "+"). Fields are "name=value", joined by "&". Used for token forms and for the
// query of authorization URLs. A full writer answers WriteFailed; a field is written whole or
// not at all.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "app/oauth/text_writer.h"

namespace app::oauth {

using FormField = std::pair<std::string_view, std::string_view>;

[[nodiscard]] std::expected<void, Error> formUrlEncode(FixedWriter& writer, std::string_view bytes) noexcept;
[[nodiscard]] std::expected<void, Error> writeFormField(FixedWriter& writer, std::string_view name,
                                                        std::string_view value) noexcept;
[[nodiscard]] std::expected<void, Error> writeFormFields(FixedWriter& writer, std::span<const FormField> fields) noexcept;

}  // namespace app::oauth
