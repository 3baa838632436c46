/*
 * Turns errors into the few reason words a reply may carry, and writes the JSON reply of a skill
 * operation. The two functions don't call each other: a caller first gets a word, then hands it in
 * as the reason of a refused reply. The writer checks the combination of arguments, builds the
 * whole text in a string and copies it to the caller's buffer only once it is known to fit.
 */
#include "app/skills/skill_reasons.h"

#include <cstring>
#include <string>

namespace app::skills {

std::optional<std::string_view> skillReasonWord(Error error) noexcept {
  switch (error) {
    case Error::ExecutorShuttingDown: return "shutting_down";
    case Error::QueueFull:
    case Error::ProjectionCapacity:
    case Error::StoreTooLarge:
    case Error::StoreEncodeFailed:
    case Error::WorkspaceCapacity:
    case Error::SkillCapacity:
    case Error::RevisionExhausted: return "capacity_reached";
    case Error::WriteFailed:
    case Error::RootUnavailable:
    case Error::TargetUnavailable:
    case Error::CandidateUnavailable:
    case Error::FileTransactionFailed:
    case Error::PersistenceFailed:
    case Error::PersistenceOutcomeUnknown:
    case Error::RecoveryUnavailable: return "local_storage_failed";
    case Error::TaskBusy: return "busy";
    case Error::StaleCatalog:
    case Error::TransactionAlreadyActive:
    case Error::TransactionMissing:
    case Error::InvalidTransaction:
    case Error::RevisionMismatch: return "state_changed";
    case Error::SkillNotFound:
    case Error::AssetNotFound: return "asset_unavailable";
    case Error::SourceUnavailable:
    case Error::ArchiveCorrupt:
    case Error::SkillDefinitionMissing:
    case Error::InvalidDefinition:
    case Error::InvalidAsset:
    case Error::InvalidSkillId: return "source_changed";
    case Error::DuplicateTarget:
    case Error::TargetAlreadyExists: return "target_exists";
    case Error::CatalogLoading: return "catalog_loading";
    case Error::UnknownWorkspace:
    case Error::WorkspaceIdentityUntrusted:
    case Error::WorkspaceUnavailable: return "workspace_unavailable";
    case Error::WorkspaceEpochMismatch: return "workspace_changed";
    // An error listed nowhere above has no word, so a newly added error lands here until it is
    // given a case.
    default: return std::nullopt;
  }
}

std::expected<std::string_view, Error> writeSkillOperationReply(char* buffer, std::size_t capacity, bool accepted,
                                                                const std::optional<InstallId>& installId,
                                                                bool verificationPending,
                                                                std::optional<std::string_view> reason) noexcept {
  // An accepted reply may have verification pending or not, while a refused one must have it
  // false.
  const bool valid = accepted ? (installId.has_value() && !reason.has_value())
                              : (!installId.has_value() && !verificationPending && reason.has_value());
  if (!valid) return std::unexpected(Error::InvalidSkillMutationResult);
  try {
    std::string out = accepted ? "{\"accepted\":true,\"installId\":\"" : "{\"accepted\":false,\"installId\":null";
    if (accepted) {
      // Two digits for each byte of the id, with no terminator, which is why the append below
      // passes the size.
      char hex[32];
      writeLowerHex(installId->data(), installId->size(), hex);
      out.append(hex, sizeof hex).push_back('"');
    }
    out.append(",\"verificationPending\":").append(verificationPending ? "true" : "false").append(",\"reason\":");
    if (reason) {
      // Reason words are the table's plain ASCII words: no escaping needed.
      out.append("\"").append(*reason).append("\"}");
    } else {
      out.append("null}");
    }
    // A text of exactly the capacity fits, since no terminating zero is written. The check comes
    // before the copy, so a refused reply leaves the buffer untouched.
    if (out.size() > capacity) return std::unexpected(Error::NoSpaceLeft);
    std::memcpy(buffer, out.data(), out.size());
    return std::string_view(buffer, out.size());
  } catch (const std::bad_alloc&) {
    // Building the string can throw, and an exception leaving this noexcept function would end the
    // program.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::skills
