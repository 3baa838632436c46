/*
 * Decides whether a page may run a command, use a built-in group, open an external URL or load in
 * a web view. The built-in rules compare text exactly, case included. The forms taking a hook fall
 * back to those rules when it is null; otherwise they write the inputs in a fixed order into one
 * request record, send it, and turn the checked 16-byte answer into a bool or a PlatformError. The
 * caller's lists are only read.
 */
#include "ui/bridge/bridge_authorization.h"

#include <cstring>
#include <memory>
#include <new>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

// The hook's request record: 4,096 bytes in place, then doubling on the heap.
class AuthorizationTransport {
 public:
  AuthorizationTransport(std::uint8_t kind, std::uint8_t flag) noexcept {
    // Only the 8 header bytes are cleared, so bytes 4 to 7 are zero unless a caller sets them. The
    // rest of the buffer stays uninitialized and is kept out of the request by size_.
    std::memset(inline_, 0, 8);
    put16(inline_, kAuthorizationOperation);
    inline_[2] = kind;
    inline_[3] = flag;
    size_ = 8;
  }
  std::uint8_t* bytes() noexcept { return heap_ ? heap_.get() : inline_; }
  std::size_t size() const noexcept { return size_; }
  void u64(std::uint64_t v) noexcept {
    std::uint8_t b[8];
    put64(b, v);
    append(b, 8);
  }
  void string(std::string_view text) noexcept {
    u64(text.size());
    append(text.data(), text.size());
  }
  void list(const TextList& list) noexcept {
    u64(list.count);
    for (std::size_t i = 0; i < list.count; ++i) string(list.items[i]);
  }
  void policies(const CommandPolicyList& policies) noexcept {
    u64(policies.count);
    for (std::size_t i = 0; i < policies.count; ++i) {
      string(policies.items[i].command);
      list(policies.items[i].requiredPermissions);
      list(policies.items[i].allowedOrigins);
    }
  }

 private:
  void append(const void* data, std::size_t n) noexcept {
    // An empty string_view may hold a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (n == 0) return;
    // A record of exactly 4,096 bytes stays in place; at 4,090 bytes, adding 8 asks for 4,098 and
    // doubles the capacity to 8,192.
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(bytes() + size_, data, n);
    size_ += n;
  }
  void grow(std::size_t least) noexcept {
    std::size_t capacity = capacity_;
    while (capacity < least) capacity *= 2;
    // The nothrow form yields null on failure, so the check below can end the process with its own
    // message; a thrown bad_alloc would hit noexcept and terminate without it.
    std::unique_ptr<std::uint8_t[]> larger(new (std::nothrow) std::uint8_t[capacity]);
    if (!larger) frameworkPanic("authorization transport allocation failed");
    // Copy before heap_ is replaced: bytes() must still return the old store, and moving into
    // heap_ frees an earlier heap block.
    std::memcpy(larger.get(), bytes(), size_);
    heap_ = std::move(larger);
    capacity_ = capacity;
  }

  std::uint8_t inline_[4'096];
  std::unique_ptr<std::uint8_t[]> heap_;
  std::size_t size_ = 0;
  std::size_t capacity_ = sizeof inline_;
};

struct AuthorizationAnswer {
  std::uint32_t decision, error;
};

// Sends the record; the answer is checked here, the error word by the caller.
AuthorizationAnswer askAuthorization(ExtensionHook hook, AuthorizationTransport& request) noexcept {
  const std::uint32_t kind = request.bytes()[2];
  std::uint8_t answer[16];
  callCompiledHook(hook, request.bytes(), request.size(), answer, exactAnswer("invalid compiled authorization program"),
                   [kind](CompiledAnswerView a) -> std::string_view {
                     // The limit of 3 on the error word also keeps admitExternalUrl's index into
                     // its four-entry table in range.
                     if (a.u32(0) != 1 || a.u32(4) != kind || a.u32(8) > 1 || a.u32(12) > 3)
                       return "invalid compiled authorization program";
                     return "";
                   });
  return {get32(answer + 8), get32(answer + 12)};
}

// Kinds whose answers carry no error of their own: an error word is a broken extension.
bool decisionOf(ExtensionHook hook, AuthorizationTransport& request) noexcept {
  const AuthorizationAnswer a = askAuthorization(hook, request);
  requireCompiled(a.error == 0, "unexpected authorization error");
  return a.decision == 1;
}

bool contains(const TextList& list, std::string_view item) noexcept {
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.items[i] == item) return true;
  return false;
}

// The granted list is passed apart from the policy because admitBridgeCommand may put the declared
// capabilities in its place. The first entry with the command's exact name decides alone, so a
// later duplicate has no effect. All its permissions must be granted before its origins are looked
// at; one matching origin is then enough.
bool policyAllows(const TextList& granted, const CommandPolicySettings& policy, std::string_view command,
                  std::string_view origin) noexcept {
  if (!policy.policyEnabled || policy.commandPolicies.count == 0) return false;
  const CommandPolicy* entry = nullptr;
  for (std::size_t i = 0; i < policy.commandPolicies.count && entry == nullptr; ++i)
    if (policy.commandPolicies.items[i].command == command) entry = &policy.commandPolicies.items[i];
  if (entry == nullptr) return false;
  for (std::size_t i = 0; i < entry->requiredPermissions.count; ++i)
    if (!contains(granted, entry->requiredPermissions.items[i])) return false;
  if (entry->allowedOrigins.count == 0) return true;
  for (std::size_t i = 0; i < entry->allowedOrigins.count; ++i) {
    std::string_view allowed = entry->allowedOrigins.items[i];
    if (allowed == "*" || allowed == origin) return true;
  }
  return false;
}

bool startsWith(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// A prefix pattern: a scheme, a non-empty host, a slash, an optional path, then "*".
bool isPrefixPattern(std::string_view pattern) noexcept {
  std::size_t scheme = startsWith(pattern, "https://") ? 8 : startsWith(pattern, "http://") ? 7 : 0;
  if (scheme == 0) return false;
  std::size_t slash = pattern.find('/', scheme);
  return slash != std::string_view::npos && slash > scheme && slash < pattern.size() - 1;
}

}  // namespace

bool authorizeAppCommand(const CommandPolicySettings& policy, std::string_view command,
                         std::string_view origin) noexcept {
  return policyAllows(policy.grantedPermissions, policy, command, origin);
}

bool admitBridgeCommand(const CommandPolicySettings& policy, const AdmissionSettings& admission,
                        std::string_view command, std::string_view origin,
                        std::optional<std::string_view> scope) noexcept {
  if (policy.policyEnabled) {
    // The declared capabilities replace the granted permissions and are not merged with them: with
    // "view" declared and "fs" granted, a command requiring "fs" is refused. The scope and
    // builtinAdmission play no part on this path.
    const TextList& granted =
        admission.declaredCapabilities.count != 0 ? admission.declaredCapabilities : policy.grantedPermissions;
    return policyAllows(granted, policy, command, origin);
  }
  if (!scope || admission.builtinAdmission != 1) return false;
  bool originMatches = false;
  for (std::size_t i = 0; i < admission.builtinOrigins.count && !originMatches; ++i) {
    std::string_view entry = admission.builtinOrigins.items[i];
    originMatches = entry == "*" || entry == origin;
  }
  if (!originMatches) return false;
  if (admission.declaredCapabilities.count == 0) return true;
  if (contains(admission.declaredCapabilities, *scope)) return true;
  // Declaring "window" covers the other scopes as well, but not the reverse: "view" alone does not
  // admit "window".
  return *scope != "window" && contains(admission.declaredCapabilities, "window");
}

PlatformError admitExternalUrl(const ExternalUrlPolicy& policy, std::string_view url) noexcept {
  if (url.empty()) return PlatformError::InvalidExternalUrl;
  // Length is tested before the scheme, so an overlong URL reports ExternalUrlTooLarge whatever
  // its scheme.
  if (url.size() > kMaxExternalUrlBytes) return PlatformError::ExternalUrlTooLarge;
  if (!startsWith(url, "https://") && !startsWith(url, "http://")) return PlatformError::InvalidExternalUrl;
  for (char ch : url) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x20 test; as
    // unsigned it is 195, so UTF-8 text passes.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return PlatformError::InvalidExternalUrl;
  }
  if (policy.externalUrlMode != 1 || policy.allowedUrlPatterns.count == 0) return PlatformError::NavigationDenied;
  for (std::size_t i = 0; i < policy.allowedUrlPatterns.count; ++i) {
    std::string_view pattern = policy.allowedUrlPatterns.items[i];
    if (pattern == "*" || pattern == url) return PlatformError::Success;
    if (!pattern.empty() && pattern.back() == '*' && isPrefixPattern(pattern) &&
        startsWith(url, pattern.substr(0, pattern.size() - 1)))
      return PlatformError::Success;
  }
  return PlatformError::NavigationDenied;
}

bool runBridgeAuthorization(ExtensionHook hook, const CommandPolicySettings& policy, std::string_view command,
                            std::string_view origin) noexcept {
  if (hook == nullptr) return authorizeAppCommand(policy, command, origin);
  AuthorizationTransport request(4, policy.policyEnabled ? 1 : 0);
  request.list(policy.grantedPermissions);
  request.policies(policy.commandPolicies);
  request.string(command);
  request.string(origin);
  return decisionOf(hook, request);
}

bool admitBridgeCommand(ExtensionHook hook, const CommandPolicySettings& policy, const AdmissionSettings& admission,
                        std::string_view command, std::string_view origin,
                        std::optional<std::string_view> scope) noexcept {
  if (hook == nullptr) return admitBridgeCommand(policy, admission, command, origin, scope);
  AuthorizationTransport request(5, policy.policyEnabled ? 1 : 0);
  request.bytes()[4] = admission.builtinAdmission;
  // Needed because no scope and an empty scope both end the record with a zero length.
  request.bytes()[5] = scope ? 1 : 0;
  // The fields carry no tags, so the hook can tell them apart only by position; keep this order in
  // step with the layout in the header.
  request.list(admission.declaredCapabilities);
  request.list(policy.grantedPermissions);
  request.policies(policy.commandPolicies);
  request.list(admission.builtinOrigins);
  request.string(command);
  request.string(origin);
  request.string(scope.value_or(std::string_view()));
  return decisionOf(hook, request);
}

PlatformError admitExternalUrl(ExtensionHook hook, const ExternalUrlPolicy& policy, std::string_view url) noexcept {
  if (hook == nullptr) return admitExternalUrl(policy, url);
  AuthorizationTransport request(6, policy.externalUrlMode == 1 ? 1 : 0);
  request.list(policy.allowedUrlPatterns);
  request.string(url);
  request.u64(kMaxExternalUrlBytes);
  const AuthorizationAnswer a = askAuthorization(hook, request);
  constexpr PlatformError kRefusals[4] = {PlatformError::Success, PlatformError::InvalidExternalUrl,
                                          PlatformError::ExternalUrlTooLarge, PlatformError::NavigationDenied};
  // The error is looked at before the decision, so an answer with decision 1 and error 2 still
  // refuses, with ExternalUrlTooLarge.
  if (a.error != 0) return kRefusals[a.error];
  requireCompiled(a.decision == 1, "invalid compiled external admission");
  return PlatformError::Success;
}

// Admission runs before the slot is checked, so a refused URL reports its own reason even on a
// platform without openUrl.
PlatformError openExternalUrl(ExtensionHook hook, const ExternalUrlPolicy& policy, const PlatformInterface& platform,
                              std::string_view url) noexcept {
  PlatformError admitted = admitExternalUrl(hook, policy, url);
  if (admitted != PlatformError::Success) return admitted;
  if (platform.slots.openUrl == nullptr) return PlatformError::UnsupportedService;
  return platform.slots.openUrl(platform.context, Text(url));
}

bool admitWebViewOrigin(ExtensionHook hook, const TextList& trusted, std::string_view origin) noexcept {
  if (hook == nullptr) {
    // An empty trusted list admits no origin.
    for (std::size_t i = 0; i < trusted.count; ++i)
      if (trusted.items[i] == "*" || trusted.items[i] == origin) return true;
    return false;
  }
  AuthorizationTransport request(2, 0);
  request.list(trusted);
  request.string(origin);
  return decisionOf(hook, request);
}

PlatformError openExternalUrl(const ExternalUrlPolicy& policy, const PlatformInterface& platform,
                              std::string_view url) noexcept {
  PlatformError admitted = admitExternalUrl(policy, url);
  if (admitted != PlatformError::Success) return admitted;
  if (platform.slots.openUrl == nullptr) return PlatformError::UnsupportedService;
  return platform.slots.openUrl(platform.context, Text(url));
}

}  // namespace ui::bridge
