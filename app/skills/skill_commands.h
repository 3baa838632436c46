// The skill asset commands, as handlers for the application's bridge (context: the
// SkillManagementState, null while none is composed; the shell's entry guards run first):
//
//   "orvane.skills.chooseImport" {"kind":"package"|"directory"} -> the preview, or {"selected":false}
//   "orvane.skills.install"      {"previewId","scope","workspaceId","expectedWorkspaceEpoch","allowReplace"}
//   "orvane.skills.reimport"     {"installId","previewId"}
//   "orvane.skills.retry"        {"installId"}
//   "orvane.skills.uninstall"    {"installId"}
//       -> {"accepted","installId","verificationPending","reason"}
//   "orvane.skills.detail"       {"installId"} -> {"available","definition","fileCount","totalBytes","reason"}
//   "orvane.skills.export"       {"installId"} -> {"exported","fileName","reason"}
//
// chooseImport reads a package (inspected, then unpacked into a ".skill-preview-" folder of the
// staging root that is deleted before the reply) or a folder into the single preview. Install
// and reimport take that preview, read the source again, and move a complete candidate folder
// into place by renames, each recorded in the asset's recovery record first; the asset then
// waits in reconciliation_pending for the catalog that verifies it. Retry finishes or undoes an
// interrupted operation by its recorded phase; uninstall moves the folder aside to its backup
// name. Detail and export read the installed copy only.
//
// skillOperationBusy is set for the whole of each asset command, dialogs included. UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_paths.h"
#include "app/skills/skill_scan.h"
#include "ui/bridge/bridge_router.h"

namespace app::skills {

struct SkillManagementState;
struct SkillImportPreview;

inline constexpr std::string_view kChooseSkillImportMethod = "orvane.skills.chooseImport";
inline constexpr std::string_view kInstallSkillMethod = "orvane.skills.install";
inline constexpr std::string_view kReimportSkillMethod = "orvane.skills.reimport";
inline constexpr std::string_view kSkillDetailMethod = "orvane.skills.detail";
inline constexpr std::string_view kExportSkillMethod = "orvane.skills.export";
inline constexpr std::string_view kRetrySkillMethod = "orvane.skills.retry";
inline constexpr std::string_view kUninstallSkillMethod = "orvane.skills.uninstall";

inline constexpr std::size_t kSkillDialogBytes = 65'536;
inline constexpr std::size_t kSkillChosenPathLimit = 16'384;
inline constexpr std::uint64_t kSkillPreviewLifetimeNs = 300'000'000'000;

using SkillHandlerResult = std::expected<std::string_view, std::string_view>;

SkillHandlerResult handleChooseSkillImport(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                           std::size_t capacity);
SkillHandlerResult handleInstallSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                      std::size_t capacity);
SkillHandlerResult handleReimportSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                       std::size_t capacity);
SkillHandlerResult handleSkillDetail(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                     std::size_t capacity);
SkillHandlerResult handleExportSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                     std::size_t capacity);
SkillHandlerResult handleRetrySkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                    std::size_t capacity);
SkillHandlerResult handleUninstallSkill(void* context, const ui::bridge::BridgeCall& call, char* buffer,
                                        std::size_t capacity);

// The preview, taken at most once: it is cleared whatever the outcome, and answered only when
// its id, window and connection match and it has not expired.
[[nodiscard]] std::optional<SkillImportPreview> takeSkillImportPreview(SkillManagementState& state,
                                                                       std::uint64_t id, std::uint64_t window,
                                                                       std::uint64_t connection,
                                                                       std::uint64_t now) noexcept;

// The tail of the preview reply: ,"fileCount":<count>,"totalBytes":<total>}.
void writeSkillPreviewCounts(JsonBufferWriter& out, std::uint64_t fileCount, std::uint64_t totalBytes) noexcept;

// Copies the scan's files from `source` into `destination`, each through a temporary sibling
// renamed onto its name: DestinationUnavailable (a parent folder), WriteFailed.
[[nodiscard]] std::expected<void, Error> writeStagedSkillFiles(IoInterface io, int destination, int source,
                                                               const std::vector<SkillFileEntry>& files) noexcept;

struct SkillInstallOutcome {
  InstallId installId{};
  bool replaced = false;
};

// The install transaction: the record joins the store with a recovery record, a complete
// candidate is built and checked beside the target, and only then is the target moved to the
// backup name (when replacing) and the candidate renamed onto it, each step persisted.
[[nodiscard]] std::expected<SkillInstallOutcome, Error> commitSkillInstall(SkillManagementState& state,
                                                                          const SkillRoot& root, int source,
                                                                          const SkillDirectoryScan& scan,
                                                                          const SkillAssetRecord& record,
                                                                          bool allowReplace) noexcept;

}  // namespace app::skills
