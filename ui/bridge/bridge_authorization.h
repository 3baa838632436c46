// The three decisions that guard what a page may make the native side do:
// - authorizeAppCommand: may an application command run for this origin (the command policy);
// - admitBridgeCommand: may this origin use a built-in group's scope ("command", "window",
//   "view" or none); with the policy enabled, the policy decides here too;
// - openExternalUrl: may this URL be opened in the user's browser, and opening it.
// The extension hook for these decisions is not asked yet: the built-in rules decide.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "ui/runtime/platform_interface.h"

namespace ui::bridge {

struct TextList {
  const std::string_view* items = nullptr;
  std::size_t count = 0;
};

struct CommandPolicy {
  std::string_view command;            // exact name
  TextList requiredPermissions;        // all must be granted
  TextList allowedOrigins;             // "*" or an equal origin allows; empty allows every origin
};

struct CommandPolicyList {
  const CommandPolicy* items = nullptr;
  std::size_t count = 0;
};

struct CommandPolicySettings {
  TextList grantedPermissions;
  CommandPolicyList commandPolicies;
  bool policyEnabled = false;  // false refuses every application command
};

struct AdmissionSettings {
  TextList declaredCapabilities;  // when not empty, also the granted permissions of the policy check
  TextList builtinOrigins;        // "*" matches every origin
  std::uint8_t builtinAdmission = 0;  // 1 turns the scope rule on
};

struct ExternalUrlPolicy {
  TextList allowedUrlPatterns;  // "*", an exact URL, or "http(s)://host/...*" prefixes
  std::uint32_t externalUrlMode = 0;  // 1 opens matching URLs; anything else refuses all
};

inline constexpr std::size_t kMaxExternalUrlBytes = 4096;

bool authorizeAppCommand(const CommandPolicySettings& policy, std::string_view command,
                         std::string_view origin) noexcept;
bool admitBridgeCommand(const CommandPolicySettings& policy, const AdmissionSettings& admission,
                        std::string_view command, std::string_view origin,
                        std::optional<std::string_view> scope) noexcept;
// InvalidExternalUrl, ExternalUrlTooLarge, NavigationDenied, UnsupportedService (no openUrl slot)
// or the platform's answer.
PlatformError openExternalUrl(const ExternalUrlPolicy& policy, const PlatformInterface& platform,
                              std::string_view url) noexcept;
// The admission alone (steps before opening); 0 when the URL may be opened.
PlatformError admitExternalUrl(const ExternalUrlPolicy& policy, std::string_view url) noexcept;

}  // namespace ui::bridge
