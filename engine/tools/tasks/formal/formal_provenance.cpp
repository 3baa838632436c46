/*
 * Reads a checker's two JSON sidecars into one CheckerProvenanceRecord, or returns the first error
 * met. checkCheckerProvenance wraps check, which finishes with the provenance before it opens the
 * build receipt, because the receipt is compared with the provenance's digest and with the binary
 * digest taken from it. Both files come in through readBoundedEvidenceFile, and their digests are
 * computed over those raw bytes, not over the parsed values. No state is kept between calls.
 */
#include "engine/tools/tasks/formal/formal_provenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "engine/support/digest.h"
#include "engine/tools/tasks/formal/formal_checker.h"
#include "engine/tools/tasks/formal/formal_json.h"
#include "platform/json/parse.h"

namespace engine::tools::formal {
namespace {

using platform::json::Value;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns the byte count, 0 at the end of the file, or -1 for an error other than a signal
// interruption, which is retried. The count may be less than n, so a caller that needs n bytes
// must loop.
ssize_t readSome(int fd, char* at, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, at, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool isPrintableAscii(std::string_view s, std::size_t max) noexcept {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Non-ASCII text is refused either way.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// `invalid` names the document at fault, so one parser serves both sidecars. Running out of memory
// keeps its own error and is not reported as bad JSON.
std::expected<Value, Error> parseDocument(std::string_view bytes, Error invalid) {
  auto doc = platform::json::parse(bytes, {.maxBytes = kMaxEvidenceFileBytes, .maxDepth = 4});
  if (doc) return std::move(*doc);
  if (doc.error().code == platform::json::ParseErrorCode::OutOfMemory) {
    return std::unexpected(Error::OutOfMemory);
  }
  return std::unexpected(invalid);
}

// The order of the steps decides which error wins when a file has several faults, so moving a
// check changes what callers see.
std::expected<CheckerProvenanceRecord, Error> check(const std::string& checkerPath,
                                                    std::uint64_t binaryBytes,
                                                    std::string_view binarySha256) {
  CheckerProvenanceRecord r;
  auto bytes = readBoundedEvidenceFile(provenancePath(checkerPath));
  if (!bytes) return std::unexpected(bytes.error());
  r.provenanceBytes = std::move(*bytes);

  auto doc = parseDocument(r.provenanceBytes, Error::InvalidProvenanceJson);
  if (!doc) return std::unexpected(doc.error());
  // The indices used below count through this list, not through the document: 6 is binary_bytes, 7
  // to 12 are the digests, 13 to 15 the axiom and smoke results, 16 to 19 the host, linker and
  // Lean version. Inserting a name shifts them all.
  constexpr std::array<std::string_view, 20> kNames = {
      "schema_version",        "checker_version",         "request_schema",
      "memory_request_schema", "artifact_request_schema", "verdict_schema",
      "binary_bytes",          "binary_sha256",           "kernel_source_sha256",
      "memory_kernel_source_sha256", "artifact_kernel_source_sha256", "main_source_sha256",
      "axiom_audit_source_sha256", "axiom_policy", "axiom_audit",
      "native_smoke",          "host_os",                 "host_arch",
      "linker",                "lean_version"};
  auto m = readExactMembers<20>(*doc, kNames);
  if (!m) return std::unexpected(Error::InvalidProvenanceJson);
  std::array<std::string_view, 20> text{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 6) continue;
    auto s = (*m)[i]->asString();
    if (!s) return std::unexpected(Error::InvalidProvenanceJson);
    text[i] = *s;
  }
  auto bytesField = readU64((*m)[6]);
  if (!bytesField) return std::unexpected(Error::InvalidProvenanceJson);

  // Lines up with the first six names, so text[0] must be the artifact schema and text[5] the
  // verdict schema.
  constexpr std::array<std::string_view, 6> kFixed = {
      "quarniks-formal-artifact-v4",         "quarniks-formal-kernel-v2",
      "quarniks-formal-request-v1",          "quarniks-memory-migration-request-v1",
      "quarniks-artifact-verification-request-v1", "quarniks-formal-verdict-v2"};
  for (std::size_t i = 0; i < kFixed.size(); ++i) {
    if (text[i] != kFixed[i]) return std::unexpected(Error::ProvenanceSchemaMismatch);
  }
  if (text[13] != "propext,Quot.sound" || text[14] != "passed" || text[15] != "passed") {
    return std::unexpected(Error::ProvenanceSchemaMismatch);
  }
  r.provenanceSha256 = support::sha256Hex(r.provenanceBytes);
  // Lower case is required because the digests are compared as text below; the right digest in
  // capitals would otherwise be reported as a mismatch.
  for (std::size_t i = 7; i <= 12; ++i) {
    if (!isLowerHexDigest(text[i])) return std::unexpected(Error::InvalidProvenanceHash);
  }
  // Both expected values are the caller's, so the document cannot vouch for its own binary.
  if (text[7] != binarySha256 || *bytesField != binaryBytes) {
    return std::unexpected(Error::ProvenanceBinaryMismatch);
  }
  // An empty host_arch is refused here. That matters to the next test: hostMachineArchitecture
  // returns an empty string when uname fails, and a non-empty host_arch cannot match it.
  if (!isPrintableAscii(text[16], 64) || !isPrintableAscii(text[17], 64) ||
      !isPrintableAscii(text[18], 64) || !isPrintableAscii(text[19], 512)) {
    return std::unexpected(Error::InvalidProvenanceText);
  }
  // The checker must have been built for the host that runs it.
  if (text[16] != "Linux" || text[17] != hostMachineArchitecture()) {
    return std::unexpected(Error::ProvenanceHostMismatch);
  }
  // These are copies, as the parsed document ends with this function and the record outlives it.
  r.binaryBytes = *bytesField;
  r.binarySha256 = std::string(text[7]);
  r.kernelSourceSha256 = std::string(text[8]);
  r.memoryKernelSourceSha256 = std::string(text[9]);
  r.artifactKernelSourceSha256 = std::string(text[10]);
  r.mainSourceSha256 = std::string(text[11]);
  r.axiomAuditSourceSha256 = std::string(text[12]);
  r.hostOs = std::string(text[16]);
  r.hostArch = std::string(text[17]);
  r.linker = std::string(text[18]);
  r.leanVersion = std::string(text[19]);

  auto receipt = readBoundedEvidenceFile(buildReceiptPath(checkerPath));
  if (!receipt) return std::unexpected(receipt.error());
  r.buildReceiptBytes = std::move(*receipt);
  auto rdoc = parseDocument(r.buildReceiptBytes, Error::InvalidBuildReceiptJson);
  if (!rdoc) return std::unexpected(rdoc.error());
  auto rm = readExactMembers<4>(
      *rdoc, {"schema_version", "binary_sha256", "artifact_manifest_sha256", "built_at_utc"});
  if (!rm) return std::unexpected(Error::InvalidBuildReceiptJson);
  std::array<std::string_view, 4> rt{};
  for (std::size_t i = 0; i < rt.size(); ++i) {
    auto s = (*rm)[i]->asString();
    if (!s) return std::unexpected(Error::InvalidBuildReceiptJson);
    rt[i] = *s;
  }
  if (!isLowerHexDigest(rt[2]) || !isLowerHexDigest(rt[1])) {
    return std::unexpected(Error::InvalidBuildReceiptHash);
  }
  if (rt[0] != "quarniks-formal-build-receipt-v1") {
    return std::unexpected(Error::BuildReceiptSchemaMismatch);
  }
  // Changing one byte of the provenance, even white space, changes provenanceSha256 and breaks
  // this link.
  if (rt[2] != r.provenanceSha256 || rt[1] != r.binarySha256) {
    return std::unexpected(Error::BuildReceiptBindingMismatch);
  }
  if (!isUtcTimestamp(rt[3])) return std::unexpected(Error::InvalidBuildReceiptTimestamp);
  r.builtAtUtc = std::string(rt[3]);
  r.buildReceiptSha256 = support::sha256Hex(r.buildReceiptBytes);
  return r;
}

}  // namespace

std::string provenancePath(std::string_view checkerPath) {
  return std::string(checkerPath) + ".provenance.json";
}

std::string buildReceiptPath(std::string_view checkerPath) {
  return std::string(checkerPath) + ".build-receipt.json";
}

std::string hostMachineArchitecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::string();
  return std::string(u.machine);
}

std::expected<std::string, Error> readBoundedEvidenceFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(Error::ProvenanceOpenFailed);
  struct stat before {};
  if (::fstat(file.fd, &before) != 0 || before.st_size < 0) {
    return std::unexpected(Error::ProvenanceStatFailed);
  }
  // A directory can be opened read-only on Linux, so it gets this far and is refused for its type.
  // The bounds are inclusive: sizes 1 and 65,536 pass, 0 and 65,537 do not.
  if (!S_ISREG(before.st_mode) || before.st_size < 1 ||
      static_cast<std::uint64_t>(before.st_size) > kMaxEvidenceFileBytes) {
    return std::unexpected(Error::ProvenanceSizeInvalid);
  }
  std::string bytes(static_cast<std::size_t>(before.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = readSome(file.fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) return std::unexpected(Error::ProvenanceReadFailed);
    // The end came before the size seen at the start, so the file shrank.
    if (got == 0) return std::unexpected(Error::ProvenanceChangedDuringRead);
    filled += static_cast<std::size_t>(got);
  }
  // The buffer is full at the expected size; one more byte to read means the file grew.
  char extra = 0;
  ssize_t more = readSome(file.fd, &extra, 1);
  if (more < 0) return std::unexpected(Error::ProvenanceReadFailed);
  if (more > 0) return std::unexpected(Error::ProvenanceChangedDuringRead);
  struct stat after {};
  if (::fstat(file.fd, &after) != 0 || !S_ISREG(after.st_mode) ||
      after.st_size != before.st_size) {
    return std::unexpected(Error::ProvenanceChangedDuringRead);
  }
  return bytes;
}

bool isUtcTimestamp(std::string_view t) noexcept {
  // The length is tested first, which keeps the fixed positions used below in range.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z') {
    return false;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  // For "2026" v runs 2, 20, 202, 2026. The digits were checked above, so each subtraction gives 0
  // to 9.
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = 0; i < len; ++i) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  if (year == 0 || month < 1 || month > 12) return false;
  // 1900 divides by 100 but not by 400 and has no leap day; 2000 and 2024 have one.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month was checked above, so the index is 0 to 11. February 2024 gives 28 + 1 = 29.
  int length = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  // Second 60 is refused, so a leap second does not count as a real time here.
  return day >= 1 && day <= length && hour <= 23 && minute <= 59 && second <= 59;
}

std::expected<CheckerProvenanceRecord, Error> checkCheckerProvenance(
    const std::string& checkerPath, std::uint64_t binaryBytes, std::string_view binarySha256) {
  // Building the strings may throw; only exhausted memory becomes an error value, and other
  // exceptions pass through.
  try {
    return check(checkerPath, binaryBytes, binarySha256);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::formal
