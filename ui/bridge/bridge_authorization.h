// The three decisions that guard what a page may make the native side do:
// - authorizeAppCommand: may an application command run for this origin (the command policy);
// - admitBridgeCommand: may this origin use a built-in group's scope ("command", "window",
//   "view" or none); with the policy enabled, the policy decides here too;
// - openExternalUrl: may this URL be opened in the user's browser, and opening it.
// With the runtime's authorization hook (CompiledHookTable.bridgeAuthorization) set, each form
// taking an ExtensionHook asks it instead of the built-in rules; with it empty they are the
// built-in rules.
//
// Authorization transport, the hook's request (little-endian; strings are a u64 length and the
// bytes, lists a u64 count and the elements; built on the stack up to 4,096 bytes, else in a
// heap record, whose failed allocation ends the process with "authorization transport allocation
// failed"):
//   header, 8 bytes: u16 344 at 0, u8 request kind at 2, u8 flag at 3, then (kind 5) u8
//   builtinAdmission at 4 and u8 1 when a scope word is given at 5, zero up to 8;
//   kind 2, web view origin: flag 0; builtinOrigins, the origin;
//   kind 4, command authorization: flag policyEnabled; grantedPermissions, the policy list (per
//     entry: the command, its requiredPermissions, its allowedOrigins), the command, the origin;
//   kind 5, command admission: flag policyEnabled; declaredCapabilities, grantedPermissions, the
//     policy list, builtinOrigins, the command, the origin, the scope word (empty when none);
//   kind 6, external URL: flag 1 when externalUrlMode is 1; allowedUrlPatterns, the URL, u64
//     4,096 (the length limit).
// Answer, exactly 16 bytes: u32 version 1, u32 the kind, u32 decision (0 refuse, 1 allow), u32
// error (0 to 3). A wrong size, version, echo, a decision above 1 or an error above 3 ends the
// process with "invalid compiled authorization program"; an error other than 0 on kinds 2, 4
// and 5 with "unexpected authorization error". On kind 6 the error is the refusal (1
// InvalidExternalUrl, 2 ExternalUrlTooLarge, 3 NavigationDenied) and error 0 with decision 0
// ends the process with "invalid compiled external admission".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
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

inline constexpr std::uint16_t kAuthorizationOperation = 344;

// The same decisions through the authorization hook when it is set.
bool runBridgeAuthorization(ExtensionHook hook, const CommandPolicySettings& policy, std::string_view command,
                            std::string_view origin) noexcept;
bool admitBridgeCommand(ExtensionHook hook, const CommandPolicySettings& policy, const AdmissionSettings& admission,
                        std::string_view command, std::string_view origin,
                        std::optional<std::string_view> scope) noexcept;
PlatformError admitExternalUrl(ExtensionHook hook, const ExternalUrlPolicy& policy, std::string_view url) noexcept;
PlatformError openExternalUrl(ExtensionHook hook, const ExternalUrlPolicy& policy, const PlatformInterface& platform,
                              std::string_view url) noexcept;
// Whether a web view may load a page of this origin (the hook's kind 2; without it, the origin
// is one of trusted, "*" matching every origin).
bool admitWebViewOrigin(ExtensionHook hook, const TextList& trusted, std::string_view origin) noexcept;

}  // namespace ui::bridge
