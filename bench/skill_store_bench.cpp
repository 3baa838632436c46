// The skill stores' hot paths against their floors:
// - scanSkillDirectory of a 512-file, 64 MiB skill against pread of the same files into SHA-256;
// - readSkillEnablementDocument of a 524,288-byte document against json::parse of it;
// - writeSkillManagementDocument of 256 assets against json::write of the same json::Value,
//   with the allocations of each call counted.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/skills/skill_enablement.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_scan.h"
#include "bench/allocation_counter.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace app::skills;

constexpr int kFiles = 512;
// 64 MiB divides evenly into 512 files of 131,072 bytes, so the benchmarks can report a flat 64
// MiB per iteration without adding up sizes.
constexpr std::size_t kFileBytes = (std::size_t{64} << 20) / kFiles;

struct SkillFolder {
  testing_support::TempDir tmp;
  std::vector<std::string> names;
  int fd = -1;
  SkillFolder() {
    std::string bytes(kFileBytes, 'x');
    for (int i = 0; i < kFiles; ++i) {
      std::string name = i == 0 ? "SKILL.md" : "file" + std::to_string(i) + ".txt";
      // Only the first byte of each 4,096-byte block changes. In file 0 the first two blocks begin
      // with 'a' and 'o' (4096 % 26 is 14), in file 1 with 'b' and 'p'. The pattern repeats after
      // 26 files, so files 0 and 26 have the same content.
      for (std::size_t j = 0; j < bytes.size(); j += 4096) bytes[j] = static_cast<char>('a' + (i + j) % 26);
      tmp.write(name, bytes);
      names.push_back(name);
    }
    fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // A destructor's body runs before its members are destroyed, so the descriptor is closed before
  // tmp goes away.
  ~SkillFolder() { ::close(fd); }
};

SkillFolder& folder() {
  static SkillFolder f;
  return f;
}

void BM_ScanSkillDirectory(benchmark::State& state) {
  SkillFolder& f = folder();
  const app::IoInterface io = app::posixStoreIo();
  for (auto _ : state) {
    auto scan = scanSkillDirectory(io, f.fd);
    if (!scan) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{64} << 20));
}
BENCHMARK(BM_ScanSkillDirectory)->Unit(benchmark::kMillisecond);

// The floor for the scan: one running hash over the bytes of all files in the order of names, with
// no listing, checks or file names in it.
void BM_PreadIntoSha256(benchmark::State& state) {
  SkillFolder& f = folder();
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[8192]);
  for (auto _ : state) {
    platform::crypto::Sha256 hash;
    for (const std::string& name : f.names) {
      const int fd = ::openat(f.fd, name.c_str(), O_RDONLY | O_CLOEXEC);
      off_t offset = 0;
      for (;;) {
        const ssize_t n = ::pread(fd, chunk.get(), 8192, offset);
        // Zero means the end of the file and a negative value an error; both end this file. A full
        // file takes 16 reads of 8,192 bytes and a last one that returns 0.
        if (n <= 0) break;
        hash.update(std::span<const std::uint8_t>(chunk.get(), static_cast<std::size_t>(n)));
        offset += n;
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(hash.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{64} << 20));
}
BENCHMARK(BM_PreadIntoSha256)->Unit(benchmark::kMillisecond);

// A valid enablement document of exactly 524,288 bytes: 16 workspaces and the user list, keys
// of a few kilobytes, the last key padded to the size.
std::string enablementDocument() {
  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  d.lastRevision = 9;
  // Starting at 1000 keeps the numbers four digits wide, so the keys are already in string order
  // as they are added. Each key is 9 + 4 + 3,000 = 3,013 bytes.
  for (int i = 0; i < 120; ++i) d.userDisabledKeys.push_back("user-key-" + std::to_string(1000 + i) + std::string(3000, 'k'));
  for (std::uint64_t w = 1; w <= 16; ++w) {
    WorkspaceSkillOverrides o;
    o.workspaceId = w;
    o.policyRevision = 9;
    // Multiplying by 10 leaves room for the four keys of a workspace: workspace 1 gets 10 to 13
    // and workspace 16 gets 160 to 163, with no number used twice.
    for (int i = 0; i < 4; ++i) o.enabledKeys.push_back("ws-" + std::to_string(w * 10 + static_cast<std::uint64_t>(i)) + std::string(1000, 'e'));
    d.workspaces.push_back(std::move(o));
  }
  std::unique_ptr<char[]> buffer(new char[kSkillStoreDocumentBytes]);
  // The first write only measures the document. It has to fit the buffer, or there is no size to
  // read and the subtraction below would wrap. The keys alone take 425,908 bytes, which leaves
  // less than 98,380 for padding.
  std::size_t size = writeSkillEnablementDocument(buffer.get(), kSkillStoreDocumentBytes, d)->size();
  // A 'p' needs no escaping in JSON, so each one adds exactly one byte and the second write ends
  // on the limit. The padded key is already the last in order, and a longer tail keeps it there.
  d.userDisabledKeys.back().append(kSkillStoreDocumentBytes - size, 'p');
  return std::string(*writeSkillEnablementDocument(buffer.get(), kSkillStoreDocumentBytes, d));
}

void BM_ReadEnablementDocument(benchmark::State& state) {
  const std::string text = enablementDocument();
  // Catches a document that missed the exact size or that the reader refuses. After SkipWithError
  // the loop below runs no iterations.
  if (text.size() != kSkillStoreDocumentBytes || !readSkillEnablementDocument(text, {})) {
    state.SkipWithError("bad document");
  }
  for (auto _ : state) benchmark::DoNotOptimize(readSkillEnablementDocument(text, {}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEnablementDocument)->Unit(benchmark::kMicrosecond);

void BM_JsonParseEnablementDocument(benchmark::State& state) {
  const std::string text = enablementDocument();
  for (auto _ : state) benchmark::DoNotOptimize(platform::json::parse(text, {kSkillStoreDocumentBytes, 8}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseEnablementDocument)->Unit(benchmark::kMicrosecond);

std::vector<SkillAssetRecord> assets() {
  std::vector<SkillAssetRecord> out;
  for (int i = 0; i < 256; ++i) {
    SkillAssetRecord r;
    // Byte 0 makes the 256 ids distinct, and byte 1 keeps record 0 from having an all-zero id.
    r.installId[0] = static_cast<std::uint8_t>(i);
    r.installId[1] = 1;
    // Odd records belong to a project and even ones do not. Record 3 gets workspace 1003, while
    // record 4 gets 0.
    r.isProject = i % 2 == 1;
    r.workspaceId = r.isProject ? 1000 + static_cast<std::uint64_t>(i) : 0;
    r.targetEntry = "skill-number-" + std::to_string(i);
    r.installedAt = 1'700'000'000 + static_cast<std::uint64_t>(i);
    if (i % 3 == 0) r.reimportedAt = r.installedAt + 5;
    // Values wrap at 256. Byte 0 equals i, so no two records share a hash; record 1 starts with 1,
    // 8, 15.
    for (std::size_t b = 0; b < r.contentHash.size(); ++b) r.contentHash[b] = static_cast<std::uint8_t>(b * 7 + static_cast<std::size_t>(i));
    // A quarter of the records, 64 in all, carry a recovery, which makes the writer take its
    // longer path for them. Multiples of 4 are even, so none of these is a project record.
    if (i % 4 == 0) {
      SkillAssetRecovery rec;
      rec.operation = SkillOperationKind::replace;
      rec.phase = SkillRecoveryPhase::candidatePublished;
      rec.candidateEntry = stagingEntryName(r.installId).candidate;
      rec.backupEntry = stagingEntryName(r.installId).backup;
      rec.candidateHash = r.contentHash;
      r.recovery = rec;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_WriteManagementDocument(benchmark::State& state) {
  const std::vector<SkillAssetRecord> records = assets();
  std::unique_ptr<char[]> buffer(new char[kSkillStoreDocumentBytes]);
  std::size_t bytes = 0;
  // Read after the records and the buffer are in place, so the counter reports only what is
  // allocated from the loop onwards.
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    auto text = writeSkillManagementDocument(buffer.get(), kSkillStoreDocumentBytes, records);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteManagementDocument)->Unit(benchmark::kMicrosecond);

void BM_JsonWriteManagementValue(benchmark::State& state) {
  const std::vector<SkillAssetRecord> records = assets();
  std::unique_ptr<char[]> buffer(new char[kSkillStoreDocumentBytes]);
  // The value is parsed from the store writer's own output, so both benchmarks write the same
  // content. Parsing allocates, so it has to stay ahead of the counter reading below.
  const auto value = platform::json::parse(*writeSkillManagementDocument(buffer.get(), kSkillStoreDocumentBytes, records),
                                           {kSkillStoreDocumentBytes, 8});
  std::size_t bytes = 0;
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    // The result is a new string in each pass, so its allocation and release are part of the
    // measurement, whereas the store writer is given a buffer made beforehand.
    std::string text = platform::json::write(*value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriteManagementValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
