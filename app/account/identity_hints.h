// The current user as the account service describes it, reduced to what the front end may
// show: the subject id, the display name and masked hints of the e-mail address and the phone
// number. Full addresses and numbers never leave `readCurrentUserBody`; the parsed document
// holding them is zeroed before it returns.
//
//   maskEmailAddress("ann@example.com")  -> "a***@example.com"
//   maskPhoneNumber("+8613812345678")    -> "+861****5678"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/account_machine.h"
#include "app/base/errors.h"
#include "platform/json/document.h"

namespace app::account {

inline constexpr std::size_t kMaxEmailAddressBytes = 320;
inline constexpr std::size_t kMaxCurrentUserBodyBytes = 16'384;
inline constexpr std::string_view kAccountClientId = "orvane";

// The first character of the local part, "***@" and the domain; empty for an empty address.
// InvalidCurrentUserResponse for an address over 320 bytes, not UTF-8, with a control byte, or
// without exactly one "@" that neither begins nor ends it.
[[nodiscard]] std::expected<std::string, Error> maskEmailAddress(std::string_view email);
// An optional "+", the first three digits, "****" and the last four; empty for an empty number.
// InvalidCurrentUserResponse unless the rest is 7 to 20 ASCII digits.
[[nodiscard]] std::expected<std::string, Error> maskPhoneNumber(std::string_view phone);

// The display name: the value when it is a string of at most 256 bytes of UTF-8, else empty.
[[nodiscard]] std::string takeDisplayName(std::optional<std::string_view> value);

// The identity of a 200 current-user body: "sub" (1..256 bytes), "client_id" ("orvane") and
// "authorization_id" (1..256 bytes) required; "name" kept when a string of at most 256 bytes of
// UTF-8; "email" and "phone_number" strings or null, and a hint that cannot be masked stays
// empty. Anything else, a repeated member, or a body
// outside 1..16,384 bytes is `sorvik_protocol_invalid`.
[[nodiscard]] std::expected<AccountIdentity, AccountErrorCode> readCurrentUserBody(std::string_view body);
// The same, parsing into `scratch`, which is zeroed (wipe()) on every path before it returns.
[[nodiscard]] std::expected<AccountIdentity, AccountErrorCode> readCurrentUserBody(std::string_view body,
                                                                                   platform::json::Document& scratch);

}  // namespace app::account
