// The DuvadAvaz Runtime: the process-wide engine object a host makes once with createRuntime and
// gives back with destroyRuntime. It owns what its Sessions share: the tool registry, the host's
// tool bindings, a private temporary directory (temp_root.h), a random instance key, the Skill
// catalogs the host asked for, and the admission block every entry passes.
//
// The admission block is the embedded Skill catalog registry's (skill_catalog_registry.h): one
// lock; an entry's hold is its active-call count; a lease is a catalog reference (a host's catalog
// box or a Session's binding), the leased bytes the catalog bytes charged; the instance key is its
// catalog scope key, drawn from the kernel's random source when the Runtime is made and wiped with
// explicit_bzero when it goes. destroyRuntime is refused with 3 "busy: RuntimeBusy" while an entry
// holds the Runtime, a catalog box is unreleased or a Session holds the tool registry; once it
// has begun, every hold is refused with RuntimeUnavailable.
//
// Host tools and host stream tools are bound in declaration order (host_tools.h); the registry
// lists them after the built-in tools.
//
// createRuntime installs the built-in tool handlers of the tool libraries once per process.
// Built-in tools without a handler yet (Glob, Grep, WebFetch, AskUserQuestion) are registered and
// answer NotImplemented when called; Glob and Grep still need a ripgrep executable to be
// registered. Every Runtime has an MCP manager over its initial MCP servers (mcp_catalog.h); no
// server is contacted until the first refresh or rebuilding apply.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/host_tools.h"
#include "engine/core/temp_root.h"
#include "engine/core/tool_registry.h"
#include "engine/mcp/mcp_catalog.h"
#include "engine/skills/skill_catalog_registry.h"
#include "engine/support/errors.h"

namespace engine::core {

// The limits handed to the MCP manager: the three of RuntimeLimitsV1 and three fixed ones.
struct RuntimeLimits {
  std::uint64_t mcpServerMax = 64;       // 1 to 64
  std::uint64_t mcpServerNameMax = 24;   // 1 to 24 bytes
  std::uint64_t mcpThirdLimit = 4096;    // 1 to 4,096
  std::uint64_t mcpByteLimit = 67108864;  // 64 MiB
  std::uint64_t mcpFirstTimeLimit = 30000;
  std::uint64_t mcpSecondTimeLimit = 300000;
};

// Null gives the defaults. InvalidArgument for a wrong struct_size or a reserved word that is not
// 0, ResourceLimit for a value outside its range.
[[nodiscard]] std::expected<RuntimeLimits, Error> parseRuntimeLimits(const RuntimeLimitsV1* limits) noexcept;

// The host's built-in names as slices of its bytes (nothing copied; valid for the call).
// ResourceLimit past 1,024 names, a name past 1 MiB or a running total past totalLimit;
// InvalidArgument for a non-zero length with a null pointer (or names without an array);
// InvalidUtf8.
[[nodiscard]] std::expected<std::vector<std::string_view>, Error> copyBuiltinToolNames(
    const AbiText* names, std::uint64_t count, std::uint64_t& runningTotal, std::uint64_t totalLimit);

// The admission block (and catalog registry) of a Runtime.
[[nodiscard]] skills::SkillCatalogRegistry& runtimeCatalogRegistry(Runtime& runtime) noexcept;
[[nodiscard]] const ToolRegistry& runtimeToolRegistry(const Runtime& runtime) noexcept;
[[nodiscard]] const RuntimeTempRoot& runtimeTempRoot(const Runtime& runtime) noexcept;

// The entries of the runtime group.
AbiStatus createRuntime(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions, Runtime** out_runtime,
                        AbiBuffer* out_error) noexcept;
AbiStatus destroyRuntime(Runtime* runtime, AbiBuffer* out_error) noexcept;

}  // namespace engine::core

// The object behind the header's opaque Runtime handle. One allocation, made by createRuntime
// and freed by destroyRuntime; nothing outside engine/core reaches into it.
struct Runtime {
  engine::skills::SkillCatalogRegistry catalogs;
  std::unique_ptr<engine::core::ToolRegistry> tools;
  std::unique_ptr<engine::core::RuntimeTempRoot> tempRoot;
  // In declaration order. The registry's host entries point at these records, so the lists are
  // sized once, before any is bound, and never change afterwards.
  std::vector<engine::core::HostToolBinding> hostToolBindings;
  std::vector<engine::core::HostToolBinding> hostStreamToolBindings;
  engine::core::RuntimeLimits limits;
  bool hasMcpManager = false;
  std::unique_ptr<engine::mcp::McpCatalogManager> mcp;  // set when hasMcpManager
};
