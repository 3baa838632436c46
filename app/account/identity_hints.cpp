/*
 * Reads the account service's description of the current user and keeps only an identity fit for
 * display, with the address and number masked. The body is parsed into a scratch document, the
 * required members are checked, and then the optional ones are reduced one by one. A broken
 * required member refuses the whole answer, while an optional text that cannot be used only leaves
 * its field empty. A guard zeroes the scratch document on each way out, so what is returned must
 * own its text.
 */
#include "app/account/identity_hints.h"

#include <optional>

#include "app/oauth/oauth_urls.h"
#include "platform/json/document.h"

namespace app::account {
namespace {

namespace json = platform::json;

std::unexpected<Error> invalid() { return std::unexpected(Error::InvalidCurrentUserResponse); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the UTF-8 sequence its lead byte starts (the text is known to be valid).
std::size_t sequenceLength(unsigned char lead) {
  // Continuation bytes never lead in valid text, so three thresholds are enough: 0xC3 gives 2 and
  // 0xF0 gives 4.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// An absent member and one of another kind both come back empty; callers that must tell them apart
// check the kind first.
std::optional<std::string_view> stringMember(const json::Node& doc, std::string_view key) {
  const std::optional<json::Node> v = doc.find(key);
  if (!v) return std::nullopt;
  return v->asString();
}

// The e-mail address and the phone number are strings or null; any other kind breaks the
// answer's rules (unlike the display name, which is simply dropped).
bool isStringOrNullWhenPresent(const json::Node& doc, std::string_view key) {
  const std::optional<json::Node> v = doc.find(key);
  return !v || v->isString() || v->isNull();
}

// Zeroes the scratch document when the body has been read, on every path.
struct WipeOnExit {
  json::Document& scratch;
  ~WipeOnExit() { scratch.wipe(); }
};

bool isBoundedText(std::string_view text, std::size_t limit) {
  return !text.empty() && text.size() <= limit && oauth::isValidUtf8(text);
}

}  // namespace

std::expected<std::string, Error> maskEmailAddress(std::string_view email) {
  if (email.empty()) return std::string();
  if (email.size() > kMaxEmailAddressBytes || !oauth::isValidUtf8(email)) return invalid();
  for (const char c : email) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control test below,
    // refusing every non-ASCII address.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) return invalid();
  }
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return invalid();
  if (email.substr(0, at).find('@') != std::string_view::npos) return invalid();
  // Cutting by whole characters keeps the hint valid UTF-8. For "x@y" both the length and the
  // position are 1, and the hint is "x***@y".
  const std::size_t first = sequenceLength(static_cast<unsigned char>(email.front()));
  if (first > at) return invalid();
  std::string hint(email.substr(0, first));
  hint += "***@";
  hint += email.substr(at + 1);
  return hint;
}

std::expected<std::string, Error> maskPhoneNumber(std::string_view phone) {
  if (phone.empty()) return std::string();
  const bool plus = phone.front() == '+';
  const std::string_view digits = plus ? phone.substr(1) : phone;
  // Seven is three plus four, so the digits kept at each end never overlap and the subtraction
  // below cannot wrap. The plus sign is not counted.
  if (digits.size() < 7 || digits.size() > 20) return invalid();
  for (const char c : digits) {
    if (!isDigit(c)) return invalid();
  }
  std::string hint = plus ? "+" : "";
  hint += digits.substr(0, 3);
  hint += "****";
  hint += digits.substr(digits.size() - 4);
  return hint;
}

std::string takeDisplayName(std::optional<std::string_view> value) {
  if (!value || value->size() > kMaxDisplayNameBytes || !oauth::isValidUtf8(*value)) return {};
  return std::string(*value);
}

std::expected<AccountIdentity, AccountErrorCode> readCurrentUserBody(std::string_view body) {
  json::Document scratch;
  return readCurrentUserBody(body, scratch);
}

std::expected<AccountIdentity, AccountErrorCode> readCurrentUserBody(std::string_view body, json::Document& scratch) {
  const auto protocolInvalid = std::unexpected(AccountErrorCode::sorvik_protocol_invalid);
  if (body.empty() || body.size() > kMaxCurrentUserBodyBytes) return protocolInvalid;
  // The parser refuses repeated members. The document's copy of the body holds the full
  // address and number: it is zeroed before this function returns.
  const WipeOnExit wipe{scratch};
  // The guard already exists at this point, so a body that fails to parse is zeroed as well.
  auto doc = scratch.parse(body);
  if (!doc || !doc->isObject()) return protocolInvalid;
  const auto sub = stringMember(*doc, "sub");
  if (!sub || !isBoundedText(*sub, kMaxAccountIdBytes)) return protocolInvalid;
  const auto client = stringMember(*doc, "client_id");
  // The comparison is exact, including case: "Orvane" is refused.
  if (!client || *client != kAccountClientId) return protocolInvalid;
  const auto authorization = stringMember(*doc, "authorization_id");
  if (!authorization || !isBoundedText(*authorization, 256)) return protocolInvalid;
  // Checked before masking, because stringMember would make a number look like an absent member
  // and let it pass.
  if (!isStringOrNullWhenPresent(*doc, "email") || !isStringOrNullWhenPresent(*doc, "phone_number")) {
    return protocolInvalid;
  }

  AccountIdentity identity;
  // Copies the text out; the scratch document is zeroed when this function returns.
  identity.accountId = std::string(*sub);
  identity.displayName = takeDisplayName(stringMember(*doc, "name"));
  if (const auto email = stringMember(*doc, "email")) {
    if (auto hint = maskEmailAddress(*email)) identity.emailHint = std::move(*hint);
  }
  if (const auto phone = stringMember(*doc, "phone_number")) {
    if (auto hint = maskPhoneNumber(*phone)) identity.phoneHint = std::move(*hint);
  }
  // A hint can be longer than its address (3 bytes of "x@y" become 6), so it has a bound of its
  // own.
  if (identity.emailHint.size() > kMaxEmailHintBytes || identity.phoneHint.size() > kMaxPhoneHintBytes) {
    return protocolInvalid;
  }
  return identity;
}

}  // namespace app::account
