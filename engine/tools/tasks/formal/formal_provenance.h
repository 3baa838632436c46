// The checker's two sidecar files: "<checker>.provenance.json" says what the pinned binary is
// (its version, the schemas it speaks, its source digests, axiom audit and build host) and
// "<checker>.build-receipt.json" binds that document and the binary together by digest and
// dates the build. checkCheckerProvenance reads both after a clean checker run and checks them
// against fixed expectations and the size and digest measured before the run. The link is by
// hash only: nothing here checks a signature.
//
// On Linux the build host must be "Linux" on the machine's own architecture (uname's machine).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools::formal {

inline constexpr std::size_t kMaxEvidenceFileBytes = 65536;

struct CheckerProvenanceRecord {
  std::string provenanceBytes;
  std::string provenanceSha256;  // the build receipt's artifact_manifest_sha256
  std::string buildReceiptBytes;
  std::string buildReceiptSha256;
  std::uint64_t binaryBytes = 0;
  std::string binarySha256;
  std::string kernelSourceSha256;
  std::string memoryKernelSourceSha256;
  std::string artifactKernelSourceSha256;
  std::string mainSourceSha256;
  std::string axiomAuditSourceSha256;
  std::string hostOs;
  std::string hostArch;
  std::string linker;
  std::string leanVersion;
  std::string builtAtUtc;
};

// Errors, first failure wins: ProvenanceOpenFailed, ProvenanceStatFailed, ProvenanceSizeInvalid,
// ProvenanceReadFailed, ProvenanceChangedDuringRead (either file), InvalidProvenanceJson,
// ProvenanceSchemaMismatch, InvalidProvenanceHash, ProvenanceBinaryMismatch,
// InvalidProvenanceText, ProvenanceHostMismatch, InvalidBuildReceiptJson,
// InvalidBuildReceiptHash, BuildReceiptSchemaMismatch, BuildReceiptBindingMismatch,
// InvalidBuildReceiptTimestamp, OutOfMemory.
[[nodiscard]] std::expected<CheckerProvenanceRecord, Error> checkCheckerProvenance(
    const std::string& checkerPath, std::uint64_t binaryBytes, std::string_view binarySha256);

// The whole file, 1 to 65,536 bytes, refused when it changes while it is read.
[[nodiscard]] std::expected<std::string, Error> readBoundedEvidenceFile(const std::string& path);

[[nodiscard]] std::string provenancePath(std::string_view checkerPath);
[[nodiscard]] std::string buildReceiptPath(std::string_view checkerPath);

// "YYYY-MM-DDTHH:MM:SSZ" naming a real UTC second (leap days included, year not 0).
[[nodiscard]] bool isUtcTimestamp(std::string_view text) noexcept;

// The running machine's architecture as uname(2) reports it ("x86_64").
[[nodiscard]] std::string hostMachineArchitecture();

}  // namespace engine::tools::formal
