/*
 * Stores an audit's documents and receipt as files in a fresh event directory, then appends one
 * line to an index so the bundle can be found. persistEvidenceBundle drives the sequence: it
 * checks the target, creates the directories, writes the filled slots and the receipt, renders the
 * manifest from the sizes and digests collected on the way, and turns to the index last. The order
 * matters because the manifest hashes the files and the index line hashes the manifest. An Error
 * from the index steps becomes a warning, while one from an earlier step ends the call.
 */
#include "engine/tools/tasks/formal/formal_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "engine/support/clock.h"
#include "engine/support/digest.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/logger.h"
#include "engine/tools/tasks/formal/formal_checker.h"

namespace engine::tools::formal {
namespace {

// Indexed by the numeric value of ArtifactSlot, so the order must match the enum; a swapped pair
// would file documents under each other's names, and a missing entry would compile as an empty
// name. These 13 names plus the receipt reach kMaxBundleFiles, 14; the manifest is written
// separately and not counted.
constexpr std::array<std::string_view, kArtifactSlotCount> kArtifactNames = {
    "snapshot-source.bin",     "snapshot.json",          "proposal.json",
    "request.json",            "verdict.json",           "checker-stdout.bin",
    "checker-stderr.bin",      "checker-provenance.json", "checker-build-receipt.json",
    "reobserved-snapshot.json", "commit-request.json",    "commit-receipt.json",
    "post-state.json",
};

// The name is a view, which works because the names used are string literals; one built at run
// time would have to outlive renderManifest.
struct BundleFile {
  std::string_view name;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Limits are tested before the file is created, so an oversized document leaves no file. The entry
// is added only after a full write, so the manifest never lists a partial one. The digest is taken
// from the bytes in memory, not read back from disk.
std::expected<void, Error> addBundleFile(const std::string& directory,
                                         std::vector<BundleFile>& files, std::string_view name,
                                         std::string_view bytes) {
  if (files.size() >= kMaxBundleFiles || bytes.size() > kMaxBundleFileBytes) {
    return std::unexpected(Error::ArtifactTooLarge);
  }
  auto written = writeExclusiveFile(directory, name, bytes);
  if (!written) return written;
  files.push_back(BundleFile{name, bytes.size(), support::sha256Hex(bytes)});
  return {};
}

// Values go in without JSON escaping, which holds because the names are fixed literals and the
// caller has checked the event id to be a hex digest. Doubled braces are fmt's way of printing a
// single one.
std::string renderManifest(std::string_view eventId, std::uint64_t elapsedNs,
                           const std::vector<BundleFile>& files) {
  std::string out = fmt::format(
      "{{\"schema_version\":\"{}\",\"event_id\":\"{}\",\"completion_marker\":true,"
      "\"write_policy\":\"exclusive_create_manifest_last\","
      "\"durability\":\"file_fsync_attempted_directory_entry_sync_not_guaranteed\","
      "\"integrity_model\":\"hash_linked_not_signed\","
      "\"storage_threat_model\":\"same_user_storage_not_adversarial\","
      "\"pre_manifest_persistence_elapsed_ns\":{},"
      "\"persistence_latency_boundary\":\"directory_create_through_receipt_fsync_before_manifest\","
      "\"files\":[",
      kBundleSchema, eventId, elapsedNs);
  for (std::size_t i = 0; i < files.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}{{\"name\":\"{}\",\"bytes\":{},\"sha256\":\"{}\"}}",
                   i == 0 ? "" : ",", files[i].name, files[i].bytes, files[i].sha256);
  }
  out += "]}";
  return out;
}

// Absent text becomes a bare null; appendJsonString supplies the quotes for present text.
void appendOptionalString(std::string& out, const std::optional<std::string_view>& text) {
  if (!text) {
    out += "null";
    return;
  }
  support::appendJsonString(out, *text);
}

// bundle_rel is relative to the directory of the index file, so both can be moved together.
// failureKind is inserted unescaped and must therefore need no escaping, unlike the two optional
// strings.
std::expected<std::string, Error> renderIndexLine(std::string_view eventId,
                                                  std::string_view manifestSha256,
                                                  std::string_view receiptSha256,
                                                  const IndexFields& index) {
  std::string out = fmt::format(
      "{{\"schema_version\":\"{}\",\"event_id\":\"{}\",\"bundle_rel\":\"{}/{}\","
      "\"bundle_schema\":\"{}\",\"manifest_sha256\":\"{}\",\"receipt_sha256\":\"{}\","
      "\"started_wall_ns\":{},\"request_id\":",
      kIndexSchema, eventId, kBundleRootName, eventId, kBundleSchema, manifestSha256,
      receiptSha256, int128Decimal(index.startedWallNs));
  appendOptionalString(out, index.requestId);
  out += ",\"snapshot_revision\":";
  appendOptionalString(out, index.snapshotRevision);
  fmt::format_to(std::back_inserter(out), ",\"pipeline_admitted\":{},\"failure_kind\":\"{}\"}}\n",
                 index.pipelineAdmitted, index.failureKind);
  // The count includes the newline: 4096 bytes pass, 4097 do not. The line is refused rather than
  // cut, as a cut line would not be valid JSON.
  if (out.size() > kMaxIndexLineBytes) return std::unexpected(Error::IndexLineTooLarge);
  return out;
}

// Appends the line to the index file in one write. O_NONBLOCK keeps a FIFO at the path from
// holding the audit; it changes nothing for a regular file.
std::expected<void, Error> appendIndexLine(std::string_view telemetryPath, std::string_view line) {
  if (auto made = support::mkdirParents(telemetryDirectory(telemetryPath)); !made) {
    return std::unexpected(Error::IndexOpenFailed);
  }
  const std::string path(telemetryPath);
  // O_APPEND starts each write at the current end of the file, so audits sharing the index do not
  // overwrite each other's lines. O_NOFOLLOW refuses a symlink as the last path component, and
  // mode 0600 matters only when the file is created.
  support::UniqueFd fd(::open(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                              0600));
  if (fd.get() < 0) {
    // Opening a directory for writing fails with EISDIR, so it is reported here like the other
    // non-regular files that the S_ISREG test finds.
    return std::unexpected(errno == EISDIR ? Error::IndexNotRegular : Error::IndexOpenFailed);
  }
  struct stat st {};
  // Queries the open descriptor rather than the path, so the file examined is the one written to.
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::unexpected(Error::IndexStatFailed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::IndexNotRegular);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Written as a subtraction, which cannot wrap because the size is compared first. With 536870900
  // bytes in the file, 12 remain below the limit, so a 20-byte line gives IndexFull.
  if (size > kMaxIndexFileBytes || line.size() > kMaxIndexFileBytes - size) {
    return std::unexpected(Error::IndexFull);
  }
  ssize_t n = 0;
  // Only an interrupted call is repeated. A short write counts as failure and is not continued,
  // since a second append could land behind another process's line.
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    return std::unexpected(Error::IndexWriteFailed);
  }
  (void)::fsync(fd.get());
  return {};
}

void warnIndex(std::string_view eventId, std::string_view what, Error e) {
  support::logCallSite("formal", support::LogLevel::Warn,
                       "artifact bundle {} persisted but discovery index {} failed: {}", eventId,
                       what, errorName(e));
}

}  // namespace

std::string_view artifactFileName(ArtifactSlot slot) noexcept {
  return kArtifactNames[static_cast<std::size_t>(slot)];
}

// "/a/x" gives "/a", "/x" gives "/", and "x" gives an empty view, which persistEvidenceBundle
// refuses. The result points into the argument and lives no longer than it.
std::string_view telemetryDirectory(std::string_view telemetryPath) noexcept {
  const std::size_t slash = telemetryPath.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? telemetryPath.substr(0, 1) : telemetryPath.substr(0, slash);
}

std::string int128Decimal(Int128 value) {
  // The loop below would produce no digit for zero.
  if (value == 0) return "0";
  const bool negative = value < 0;
  // The magnitude as unsigned, so the most negative value needs no special case.
  __extension__ typedef unsigned __int128 Magnitude;
  // Casting before negating keeps the arithmetic unsigned, where wrapping is defined. For -120 the
  // magnitude is 120, the loop prepends 0, 2 and 1, and the sign goes in last.
  Magnitude magnitude = negative ? -static_cast<Magnitude>(value) : static_cast<Magnitude>(value);
  std::string digits;
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

std::expected<void, Error> writeExclusiveFile(std::string_view directory, std::string_view name,
                                              std::string_view bytes) {
  try {
    const std::string path = std::string(directory) + "/" + std::string(name);
    support::OpenFlags flags;
    flags.access = support::OpenAccess::WriteOnly;
    flags.create = true;
    flags.exclusive = true;
    flags.noFollow = true;
    support::UniqueFd fd(support::openPosix(path.c_str(), flags, 0600));
    if (fd.get() < 0) return std::unexpected(Error::ArtifactOpenFailed);
    std::size_t done = 0;
    // Continues after partial writes: if 4 of 10 bytes are taken, the next call asks for 6 from
    // offset 4. Empty input creates an empty file.
    while (done < bytes.size()) {
      const std::size_t want = bytes.size() - done;
      ssize_t n = ::write(fd.get(), bytes.data() + done, want);
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 counts as failure, because retrying it could loop forever.
      if (n <= 0 || static_cast<std::size_t>(n) > want) {
        return std::unexpected(Error::ArtifactWriteFailed);
      }
      done += static_cast<std::size_t>(n);
    }
    (void)::fsync(fd.get());
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<PersistedBundle, Error> persistEvidenceBundle(std::string_view telemetryPath,
                                                            std::string_view eventId,
                                                            std::string_view receipt,
                                                            const FormalArtifacts& artifacts,
                                                            const IndexFields& index) {
  try {
    const Int128 start = support::monotonicNanos();
    const std::string_view directory = telemetryDirectory(telemetryPath);
    // Runs before anything is created, so a refused call leaves no trace on disk. The event id
    // must be a hex digest because it becomes a directory name and is put into JSON unescaped.
    if (!telemetryPath.starts_with('/') || directory.empty() || receipt.empty() ||
        receipt.size() > kMaxBundleFileBytes || !isLowerHexDigest(eventId)) {
      return std::unexpected(Error::InvalidArtifactTarget);
    }
    std::string root(directory);
    // Avoids a double slash when the index file sits directly under "/".
    if (root.back() != '/') root += '/';
    root += kBundleRootName;
    if (auto made = support::mkdirParents(root); !made) return std::unexpected(made.error());
    if (support::isSymlinkOrJunction(root.c_str())) {
      return std::unexpected(Error::ArtifactRootSymlink);
    }
    const std::string eventDir = root + "/" + std::string(eventId);
    // Must create the directory itself: accepting an existing one could mix the files of two
    // audits under one event id.
    if (support::makeDir(eventDir.c_str()) != 0) {
      return std::unexpected(Error::EventDirectoryCreateFailed);
    }

    std::vector<BundleFile> files;
    files.reserve(kMaxBundleFiles);
    // Slot order becomes the manifest's order. An empty document leaves neither file nor entry, so
    // a checker that printed nothing to stderr has no checker-stderr.bin.
    for (std::size_t i = 0; i < kArtifactSlotCount; ++i) {
      if (artifacts.bytes[i].empty()) continue;
      auto added = addBundleFile(eventDir, files, kArtifactNames[i], artifacts.bytes[i]);
      if (!added) return std::unexpected(added.error());
    }
    if (auto added = addBundleFile(eventDir, files, "receipt.json", receipt); !added) {
      return std::unexpected(added.error());
    }
    // Read before the manifest is rendered, because the manifest carries this value and cannot
    // include the time of its own writing.
    const std::uint64_t elapsed = monotonicElapsedSince(start);

    const std::string manifest = renderManifest(eventId, elapsed, files);
    if (auto written = writeExclusiveFile(eventDir, "manifest.json", manifest); !written) {
      return std::unexpected(written.error());
    }

    // The bundle is complete from here on, so the two index failures below still return it as a
    // success, with indexAppended left false.
    PersistedBundle out;
    out.eventId = std::string(eventId);
    out.receiptSha256 = support::sha256Hex(receipt);
    out.manifestSha256 = support::sha256Hex(manifest);
    auto line = renderIndexLine(eventId, out.manifestSha256, out.receiptSha256, index);
    if (!line) {
      warnIndex(eventId, "render", line.error());
      return out;
    }
    if (auto appended = appendIndexLine(telemetryPath, *line); !appended) {
      warnIndex(eventId, "append", appended.error());
      return out;
    }
    out.indexAppended = true;
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools::formal
