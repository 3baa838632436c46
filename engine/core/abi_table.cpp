#include "engine/core/abi_table.h"

#include <utility>

#include "engine/core/abi_status.h"
#include "engine/core/live_handles.h"
#include "engine/core/mcp_entries.h"
#include "engine/core/run_start.h"
#include "engine/core/runtime.h"
#include "engine/core/session.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_compact.h"
#include "engine/core/session_describe.h"
#include "engine/core/session_mcp.h"
#include "engine/core/session_model.h"
#include "engine/core/session_restore.h"
#include "engine/core/session_settings.h"
#include "engine/skills/skill_catalog_query.h"
#include "engine/skills/skill_catalog_registry.h"
#include "engine/support/errors.h"

namespace engine::core {

AbiStatus answerNotImplemented(AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_error);
  return writeAbiStatusMessage(7, Error::NotImplemented, out_error);
}

namespace {

template <typename T>
void clearOut(T** out) noexcept {
  if (out != nullptr) *out = nullptr;
}

AbiStatus answerStale(const char* text, AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_error);
  return writeAbiFixedText(kStaleHandleStatus, text, out_error);
}

bool isStaleSession(const Session* session) noexcept { return session != nullptr && !isSessionLive(session); }
bool isStaleRuntime(const Runtime* runtime) noexcept { return runtime != nullptr && !isRuntimeLive(runtime); }

// runEntry for an entry whose handle must be live: a handle that is not (destroyed already, or
// never made) answers stale without the entry touching it. A null handle is the entry's own
// to refuse.
template <typename Body>
AbiStatus runSessionEntry(Session* session, AbiBuffer* out_error, Body&& body) noexcept {
  if (isStaleSession(session)) return answerStale(kStaleSessionText, out_error);
  return runEntry(out_error, std::forward<Body>(body));
}
template <typename Body>
AbiStatus runRuntimeEntry(Runtime* runtime, AbiBuffer* out_error, Body&& body) noexcept {
  if (isStaleRuntime(runtime)) return answerStale(kStaleRuntimeText, out_error);
  return runEntry(out_error, std::forward<Body>(body));
}

AbiOutcome fromSkillOutcome(const skills::SkillCallOutcome& outcome) noexcept {
  return {outcome.status, outcome.error, outcome.fixedText};
}

// The host's catalog handle is the skill registry's one-word box.
skills::SkillCatalogBox* boxOf(DuvadAvazSkillCatalog* catalog) noexcept {
  return reinterpret_cast<skills::SkillCatalogBox*>(catalog);
}

}  // namespace
}  // namespace engine::core

using engine::core::answerNotImplemented;
using engine::core::boxOf;
using engine::core::clearAbiBuffer;
using engine::core::clearOut;
using engine::core::fromSkillOutcome;
using engine::core::runEntry;
using engine::core::runRuntimeEntry;
using engine::core::runSessionEntry;
using engine::core::answerStale;
using engine::core::isStaleSession;
using engine::core::kStaleSessionText;
namespace skills = engine::skills;

// The entries as the table holds them: C linkage, noexcept, internal to this file.
extern "C" {

static void tableFreeAbiBuffer(AbiBuffer* buffer) noexcept { engine::core::freeAbiBuffer(buffer); }

// ---- runtime group
static AbiStatus tableCreateRuntime(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                                    Runtime** out_runtime, AbiBuffer* out_error) noexcept {
  return runEntry(out_error, [&] { return engine::core::createRuntime(config, extensions, out_runtime, out_error); });
}
static AbiStatus tableDestroyRuntime(Runtime* runtime, AbiBuffer* out_error) noexcept {
  return runRuntimeEntry(runtime, out_error, [&] { return engine::core::destroyRuntime(runtime, out_error); });
}

// ---- session group
static AbiStatus tableCreateSession(Runtime* runtime, const SessionConfig* config, const SessionCallbacks* callbacks,
                                    Session** out_session, AbiBuffer* out_error) noexcept {
  if (out_session != nullptr) *out_session = nullptr;
  return runRuntimeEntry(runtime, out_error,
                  [&] { return engine::core::createSession(runtime, config, callbacks, out_session, out_error); });
}

static AbiStatus tableDestroySession(Session* session, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error, [&] { return engine::core::destroySession(session, out_error); });
}

static AbiStatus tableStartRun(Session* session, uint64_t run_id, const RunInputV1* input, const RunOptionsV1* options,
                               RunResultV1* out_result, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                  [&] { return engine::core::startRun(session, run_id, input, options, out_result, out_error); });
}

static AbiStatus tableAbortRun(Session* session, uint64_t run_id, uint32_t abort_reason, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::abortRun(session, run_id, abort_reason, out_error); });
}

// ---- settings group
static AbiStatus tableRestoreSession(Runtime* runtime, const RestoreConfigV1* config, const SessionCallbacks* callbacks,
                                     Session** out_session, AbiBuffer* out_restore_report_json,
                                     AbiBuffer* out_error) noexcept {
  if (out_session != nullptr) *out_session = nullptr;
  clearAbiBuffer(out_restore_report_json);
  return runRuntimeEntry(runtime, out_error, [&] {
    return engine::core::restoreSession(runtime, config, callbacks, out_session, out_restore_report_json, out_error);
  });
}
static AbiStatus tableDescribeSession(Session* session, AbiBuffer* out_description_json, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::describeSession(session, out_description_json, out_error); });
}
static AbiStatus tableSetSessionModel(Session* session, const uint8_t* model, uint64_t model_length,
                                      AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::setSessionModel(session, model, model_length, out_error); });
}
static AbiStatus tableSetPermissionRules(Session* session, const PermissionRulesV1* rules,
                                         AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::setPermissionRules(session, rules, out_error); });
}
static AbiStatus tableCompactSession(Session* session, uint64_t operation_id, CompactResultV1* out_result,
                                     AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                  [&] { return engine::core::compactSession(session, operation_id, out_result, out_error); });
}
static AbiStatus tableAbortCompact(Session* session, uint64_t operation_id, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::abortCompact(session, operation_id, out_error); });
}
static AbiStatus tableExportCheckpoint(Session* session, const CheckpointExportConfigV1* config,
                                       CheckpointExportResultV1* result, AbiBuffer* out_error) noexcept {
  if (isStaleSession(session)) return answerStale(kStaleSessionText, out_error);
  return engine::core::exportCheckpoint(session, config, result, out_error);
}
static AbiStatus tableSetPromptProfile(Session* session, const PromptProfileV1* profile,
                                       AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::setPromptProfile(session, profile, out_error); });
}
static AbiStatus tableSetPermissionMode(Session* session, uint32_t mode, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error, [&] { return engine::core::setPermissionMode(session, mode, out_error); });
}

// ---- skill group
static AbiStatus tableQuerySkillCatalog(Runtime* runtime, const SkillCatalogQueryV1* query,
                                        DuvadAvazSkillCatalog** out_catalog, AbiBuffer* out_descriptor_json,
                                        AbiBuffer* out_error) noexcept {
  clearOut(out_catalog);
  clearAbiBuffer(out_descriptor_json);
  clearAbiBuffer(out_error);
  return runRuntimeEntry(runtime, out_error, [&] {
    skills::SkillCatalogRegistry* registry =
        runtime != nullptr ? &engine::core::runtimeCatalogRegistry(*runtime) : nullptr;
    skills::SkillCatalogBox* box = nullptr;
    const skills::SkillCallOutcome outcome =
        skills::querySkillCatalog(registry, query, out_catalog != nullptr ? &box : nullptr, out_descriptor_json);
    if (out_catalog != nullptr) *out_catalog = reinterpret_cast<DuvadAvazSkillCatalog*>(box);
    return fromSkillOutcome(outcome).write(out_error);
  });
}
static AbiStatus tableReleaseSkillCatalog(DuvadAvazSkillCatalog* catalog, AbiBuffer* out_error) noexcept {
  clearAbiBuffer(out_error);
  return runEntry(out_error, [&] { return fromSkillOutcome(skills::releaseSkillCatalog(boxOf(catalog))).write(out_error); });
}
static AbiStatus tableBindSkillCatalog(Session* session, DuvadAvazSkillCatalog* catalog, const SkillPolicyV1* policy,
                                       AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                  [&] { return engine::core::bindSkillCatalog(session, catalog, policy, out_error); });
}

// ---- MCP group
static AbiStatus tableApplyMcpConfiguration(Runtime* runtime, const McpConfigurationV1* config,
                                            McpApplyReportV1* out_apply_report, AbiBuffer* out_error) noexcept {
  return runRuntimeEntry(runtime, out_error, [&] {
    return engine::core::applyMcpConfiguration(runtime, config, out_apply_report, out_error);
  });
}
static AbiStatus tableRefreshMcpCatalog(Runtime* runtime, uint64_t* out_catalog_generation, AbiBuffer* out_error) noexcept {
  return runRuntimeEntry(runtime, out_error,
                  [&] { return engine::core::refreshMcpCatalog(runtime, out_catalog_generation, out_error); });
}
static AbiStatus tableDescribeMcpCatalog(Runtime* runtime, AbiBuffer* out_description_json, AbiBuffer* out_error) noexcept {
  return runRuntimeEntry(runtime, out_error,
                  [&] { return engine::core::describeMcpCatalog(runtime, out_description_json, out_error); });
}
static AbiStatus tableSetMcpSelection(Session* session, const McpSelectionV1* selection, AbiBuffer* out_error) noexcept {
  return runSessionEntry(session, out_error,
                         [&] { return engine::core::setMcpSelection(session, selection, out_error); });
}

}  // extern "C"

namespace {

constexpr DuvadAvazRuntimeGroup kRuntimeGroup{DUVADAVAZ_RUNTIME_GROUP_SIZE, 0, tableCreateRuntime,
                                              tableDestroyRuntime};
constexpr DuvadAvazSessionGroup kSessionGroup{DUVADAVAZ_SESSION_GROUP_SIZE, 0, tableCreateSession,
                                              tableDestroySession, tableStartRun, tableAbortRun};
constexpr DuvadAvazSettingsGroup kSettingsGroup{DUVADAVAZ_SETTINGS_GROUP_SIZE, 0, tableRestoreSession,
                                                tableDescribeSession,  tableSetSessionModel,
                                                tableSetPermissionRules, tableCompactSession,
                                                tableAbortCompact,     tableExportCheckpoint,
                                                tableSetPromptProfile, tableSetPermissionMode};
constexpr DuvadAvazSkillGroup kSkillGroup{DUVADAVAZ_SKILL_GROUP_SIZE, 0, tableQuerySkillCatalog,
                                          tableReleaseSkillCatalog, tableBindSkillCatalog};
constexpr DuvadAvazMcpGroup kMcpGroup{DUVADAVAZ_MCP_GROUP_SIZE, 0, tableApplyMcpConfiguration,
                                      tableRefreshMcpCatalog, tableDescribeMcpCatalog, tableSetMcpSelection};

alignas(8) constexpr DuvadAvazAbi kAbi{DUVADAVAZ_ABI_SIZE, DUVADAVAZ_ABI_VERSION, DUVADAVAZ_ABI_REVISION,
                                       tableFreeAbiBuffer, &kRuntimeGroup, &kSessionGroup, &kSettingsGroup,
                                       &kSkillGroup, &kMcpGroup};

}  // namespace

extern "C" const DuvadAvazAbi* getDuvadAvazAbi(uint32_t version) {
  return version == DUVADAVAZ_ABI_VERSION ? &kAbi : nullptr;
}
