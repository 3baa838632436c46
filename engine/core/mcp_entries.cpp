#include "engine/core/mcp_entries.h"

#include <algorithm>
#include <memory>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/policy_records.h"
#include "engine/core/runtime.h"
#include "engine/mcp/mcp_catalog_document.h"
#include "engine/mcp/mcp_host_transport.h"

namespace engine::core {
namespace {

constexpr std::string_view kNoManagerText = "Runtime has no MCP manager";

// The status of an MCP control failure: OutOfMemory 2, ResourceLimit 10, InvalidConfig 1,
// NotRefreshed `notRefreshedStatus`, ReentrantControlCall 6, anything else 7.
AbiStatus controlStatus(Error error, AbiStatus notRefreshedStatus) noexcept {
  switch (error) {
    case Error::OutOfMemory:
      return 2;
    case Error::ResourceLimit:
      return 10;
    case Error::InvalidConfig:
      return 1;
    case Error::NotRefreshed:
      return notRefreshedStatus;
    case Error::ReentrantControlCall:
    case Error::RuntimeUnavailable:
      return 6;
    default:
      return 7;
  }
}

bool reservedZero(const std::uint64_t (&words)[4]) noexcept {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

}  // namespace

mcp::McpCatalogManager* runtimeMcpCatalogManager(Runtime& runtime) noexcept { return runtime.mcp.get(); }

AbiStatus applyMcpConfiguration(Runtime* runtime, const McpConfigurationV1* config, McpApplyReportV1* out_apply_report,
                                AbiBuffer* out_error) noexcept {
  if (out_apply_report != nullptr) *out_apply_report = McpApplyReportV1{};
  clearAbiBuffer(out_error);
  if (runtime == nullptr) return writeAbiFixedText(1, "runtime is required", out_error);
  if (config == nullptr) return writeAbiFixedText(1, "MCP configuration is required", out_error);
  if (out_apply_report == nullptr) return writeAbiFixedText(1, "out_apply_report is required", out_error);
  if (config->struct_size != MCP_CONFIGURATION_V1_SIZE || config->reserved0 != 0 || !reservedZero(config->reserved1) ||
      config->desired_revision == 0) {
    return writeAbiFixedText(1, "invalid McpConfigurationV1", out_error);
  }
  auto held = acquireRuntimeHold(runtime->catalogs.admission);
  if (!held) return writeAbiStatusMessage(mapRuntimeErrorToAbiStatus(held.error()), held.error(), out_error);
  RuntimeHold hold = std::move(*held);  // given back when the entry ends
  mcp::McpCatalogManager* manager = runtime->mcp.get();
  if (manager == nullptr) return writeAbiFixedText(6, kNoManagerText, out_error);
  std::uint64_t total = 0;
  auto entries =
      mcp::parseMcpServerDeclarations(config->servers, config->server_count, manager->limits.maxServers, total);
  if (!entries) {
    const AbiStatus status = entries.error() == Error::OutOfMemory     ? 2
                             : entries.error() == Error::ResourceLimit ? 10
                                                                       : 1;
    return writeAbiStatusMessage(status, entries.error(), out_error);
  }
  auto applied = mcp::applyMcpServers(*manager, config->desired_revision, *entries);
  if (!applied) return writeAbiStatusMessage(controlStatus(applied.error(), 24), applied.error(), out_error);
  out_apply_report->struct_size = MCP_APPLY_REPORT_V1_SIZE;
  out_apply_report->outcome = std::uint32_t{applied->outcome} + 1;
  out_apply_report->desired_revision = applied->desiredRevision;
  out_apply_report->active_revision = applied->activeRevision;
  out_apply_report->catalog_generation = applied->catalogGeneration;
  return 0;
}

AbiStatus refreshMcpCatalog(Runtime* runtime, std::uint64_t* out_catalog_generation, AbiBuffer* out_error) noexcept {
  if (out_catalog_generation != nullptr) *out_catalog_generation = 0;
  clearAbiBuffer(out_error);
  if (runtime == nullptr) return writeAbiFixedText(1, "runtime is required", out_error);
  if (out_catalog_generation == nullptr) return writeAbiFixedText(1, "out_catalog_generation is required", out_error);
  auto held = acquireRuntimeHold(runtime->catalogs.admission);
  if (!held) return writeAbiStatusMessage(mapRuntimeErrorToAbiStatus(held.error()), held.error(), out_error);
  RuntimeHold hold = std::move(*held);  // given back when the entry ends
  mcp::McpCatalogManager* manager = runtime->mcp.get();
  if (manager == nullptr) return writeAbiFixedText(6, kNoManagerText, out_error);
  auto generation = mcp::refreshMcpCatalogNow(*manager);
  if (!generation) return writeAbiStatusMessage(controlStatus(generation.error(), 7), generation.error(), out_error);
  *out_catalog_generation = *generation;
  return 0;
}

AbiStatus describeMcpCatalog(Runtime* runtime, AbiBuffer* out_description_json, AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_description_json);
  clearAbiBuffer(out_error);
  if (runtime == nullptr) return writeAbiFixedText(1, "runtime is required", out_error);
  if (out_description_json == nullptr) return writeAbiFixedText(1, "out_description_json is required", out_error);
  auto held = acquireRuntimeHold(runtime->catalogs.admission);
  if (!held) return writeAbiStatusMessage(mapRuntimeErrorToAbiStatus(held.error()), held.error(), out_error);
  RuntimeHold hold = std::move(*held);  // given back when the entry ends
  mcp::McpCatalogManager* manager = runtime->mcp.get();
  if (manager == nullptr) return writeAbiFixedText(6, kNoManagerText, out_error);
  auto reading = mcp::readMcpCatalog(*manager);
  if (!reading) return writeAbiStatusMessage(controlStatus(reading.error(), 24), reading.error(), out_error);
  std::expected<std::string, Error> document = std::unexpected(Error::OutOfMemory);
  {
    // The snapshot's reference goes before the document is written.
    std::unique_ptr<mcp::McpCatalogSnapshot, void (*)(mcp::McpCatalogSnapshot*) noexcept> reference(
        reading->catalog, &mcp::releaseMcpCatalogSnapshot);
    try {
      auto view = mcp::buildMcpCatalogView(*reading, reading->catalog->clock());
      reference.reset();
      if (!view) return writeAbiStatusMessage(controlStatus(view.error(), 1), view.error(), out_error);
      for (mcp::McpCatalogView::Tool& tool : view->tools) {
        tool.permissionBinding =
            deriveMcpToolBindingId(McpToolBindingKey{tool.name, tool.serverIdentity, tool.schemaFingerprint});
      }
      document = mcp::writeMcpCatalogDocument(*view);
    } catch (const std::bad_alloc&) {
      document = std::unexpected(Error::OutOfMemory);
    }
  }
  if (!document) {
    const AbiStatus status = document.error() == Error::OutOfMemory ? 2 : document.error() == Error::ResourceLimit ? 10 : 1;
    return writeAbiStatusMessage(status, document.error(), out_error);
  }
  copyAbiOutBytes(*document, out_description_json);
  if (out_description_json->bytes == nullptr) return writeAbiStatusMessage(2, Error::OutOfMemory, out_error);
  return 0;
}

}  // namespace engine::core
