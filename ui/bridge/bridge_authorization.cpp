#include "ui/bridge/bridge_authorization.h"

namespace ui::bridge {
namespace {

bool contains(const TextList& list, std::string_view item) noexcept {
  for (std::size_t i = 0; i < list.count; ++i)
    if (list.items[i] == item) return true;
  return false;
}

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
  return *scope != "window" && contains(admission.declaredCapabilities, "window");
}

PlatformError admitExternalUrl(const ExternalUrlPolicy& policy, std::string_view url) noexcept {
  if (url.empty()) return PlatformError::InvalidExternalUrl;
  if (url.size() > kMaxExternalUrlBytes) return PlatformError::ExternalUrlTooLarge;
  if (!startsWith(url, "https://") && !startsWith(url, "http://")) return PlatformError::InvalidExternalUrl;
  for (char ch : url) {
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

PlatformError openExternalUrl(const ExternalUrlPolicy& policy, const PlatformInterface& platform,
                              std::string_view url) noexcept {
  PlatformError admitted = admitExternalUrl(policy, url);
  if (admitted != PlatformError::Success) return admitted;
  if (platform.slots.openUrl == nullptr) return PlatformError::UnsupportedService;
  return platform.slots.openUrl(platform.context, Text(url));
}

}  // namespace ui::bridge
