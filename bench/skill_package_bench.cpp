// Skill packages: reading a 32 MiB package of 512 deflate entries (inspect and extract) against
// zlib's inflate of the same entries written with plain write calls; writing a 512-file, 64 MiB
// skill as a package against one sequential write of the same bytes with their CRC-32; and an
// install of that skill (copy, scan, two renames, three store writes) against copying its files
// through a 1,024-byte buffer alone.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/skills/skill_archive.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_recovery.h"
#include "app/skills/skill_scan.h"
#include "app/skills/skill_state.h"
#include "platform/codec/crc32.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace app;
using namespace app::skills;

// The count includes SKILL.md, so the loops that make the other files start at 1 and produce 511
// of them.
constexpr int kFiles = 512;

// Text-like bytes: 16 symbols, so deflate halves them.
std::string fileBytes(std::mt19937& random, std::size_t n) {
  static const char kSymbols[] = "abcdefghijklmnop";
  std::string s(n, '\0');
  // The mask keeps the index between 0 and 15, so the array's terminating NUL is never picked.
  // Sixteen symbols carry four bits in each eight-bit byte.
  for (char& c : s) c = kSymbols[random() & 15];
  return s;
}

// The package on disk together with the place of each entry's compressed bytes, so the zlib
// baseline can go straight to the data and spend no time on parsing headers.
struct Package {
  testing_support::TempDir dir;
  std::string path;
  struct Entry {
    std::string name;
    std::uint64_t dataOffset, compressed, uncompressed;
  };
  std::vector<Entry> entries;

  Package() {
    // The fixed seed gives the same contents in each run, which keeps results comparable between
    // runs.
    std::mt19937 random(5);
    testing_support::ZipBuilder zip;
    zip.file("SKILL.md", "---\nname: big\n---\n", 8);
    std::vector<std::string> names;
    for (int i = 1; i < kFiles; ++i) {
      const std::string name = "files/f" + std::to_string(i);
      zip.file(name, fileBytes(random, 104'000), 8);
    }
    const std::string bytes = zip.build();
    path = dir.write("big.zip", bytes);
    // The entries' data, found from the local headers in order.
    std::size_t at = 0;
    // A local header has 30 fixed bytes, then the name, the extra field and the data. The walk
    // ends at the first record with another signature, which is where the central directory
    // begins. It needs the sizes to be in the local headers, since it steps by them.
    while (at + 30 <= bytes.size() && bytes.compare(at, 4, "PK\3\4") == 0) {
      // ZIP numbers are little-endian: the bytes 0x34 0x12 give 0x1234. The casts to an unsigned
      // byte stop values of 0x80 and above from being sign-extended.
      auto u16 = [&](std::size_t p) { return static_cast<std::uint8_t>(bytes[p]) | static_cast<std::uint8_t>(bytes[p + 1]) << 8; };
      auto u32 = [&](std::size_t p) { return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16; };
      const std::size_t nameLength = u16(at + 26), extra = u16(at + 28);
      // For "SKILL.md" at offset 0, with a name of 8 bytes and no extra field, the data starts at
      // 30 + 8 = 38.
      Entry e{bytes.substr(at + 30, nameLength), at + 30 + nameLength + extra, u32(at + 18), u32(at + 22)};
      entries.push_back(e);
      at = e.dataOffset + e.compressed;
    }
  }
};

Package& package() {
  static Package p;
  return p;
}

// Empties the folder but keeps the folder itself, because BM_ReadPackage holds a descriptor to it
// across iterations.
void removeContents(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

void BM_ReadPackage(benchmark::State& state) {
  Package& p = package();
  testing_support::TempDir out;
  const IoInterface io = posixStoreIo();
  const int file = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
  const int folder = ::open(out.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (auto _ : state) {
    // Inspection and extraction are timed together, as one full read of a package.
    auto inspection = inspectSkillPackage(io, file);
    if (!inspection) {
      state.SkipWithError(std::string(errorName(inspection.error())).c_str());
      break;
    }
    if (!extractSkillPackage(io, file, folder)) {
      state.SkipWithError("extract failed");
      break;
    }
    // Clearing the extracted files is not part of reading a package, so the clock stands still for
    // it.
    state.PauseTiming();
    removeContents(out.path());
    state.ResumeTiming();
  }
  ::close(folder);
  ::close(file);
  // The rate counts the bytes of the package file, not the extracted bytes. The baseline uses the
  // same measure, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fs::file_size(p.path));
  state.counters["package_MiB"] = static_cast<double>(fs::file_size(p.path)) / 1048576.0;
}

void BM_ReadPackageZlibBaseline(benchmark::State& state) {
  Package& p = package();
  testing_support::TempDir out;
  const int file = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<unsigned char> input(4096), window(65536);
  for (auto _ : state) {
    // removeContents also deletes "files" after each pass, and open does not create parent
    // folders, so it has to be made again before the entries named "files/f1" and up.
    fs::create_directories(out.file("files"));
    for (const Package::Entry& e : p.entries) {
      const int fd = ::open(out.file(e.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      z_stream z{};
      // ZIP holds raw deflate data without zlib's header and trailer. The negative window size
      // tells zlib so; with plain 15 it would look for that header and fail.
      inflateInit2(&z, -15);
      std::uint64_t offset = e.dataOffset, left = e.compressed;
      int r = Z_OK;
      while (r != Z_STREAM_END) {
        // Input is refilled only once zlib has used it all. If the data ran out before the
        // stream's end, inflate could make no progress and would return Z_BUF_ERROR, which leaves
        // the loop below instead of spinning.
        if (z.avail_in == 0 && left > 0) {
          const std::size_t n = std::min<std::uint64_t>(left, input.size());
          if (::pread(file, input.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) break;
          offset += n;
          left -= n;
          z.next_in = input.data();
          z.avail_in = static_cast<uInt>(n);
        }
        // The whole window is offered again on each turn, because whatever the last call produced
        // has already been written out.
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) break;
        const std::size_t made = window.size() - z.avail_out;
        if (made > 0 && ::write(fd, window.data(), made) != static_cast<ssize_t>(made)) break;
      }
      inflateEnd(&z);
      ::close(fd);
    }
    state.PauseTiming();
    removeContents(out.path());
    state.ResumeTiming();
  }
  ::close(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fs::file_size(p.path));
}

// The unpacked skill that the write and install benchmarks share as their source. They only read
// from it, so one folder serves them all.
struct Skill {
  testing_support::TempDir dir;
  std::string folder;
  Skill() {
    std::mt19937 random(9);
    folder = dir.file("big");
    fs::create_directories(folder + "/files");
    dir.write("big/SKILL.md", "---\nname: big\n---\n");
    // SKILL.md's text is 18 bytes and the other 511 files share the rest. The division rounds
    // down, so the total cannot pass the limit. With a limit of 64 MiB each file gets 131,328
    // bytes and the total is 67,108,626, which is 238 short.
    const std::size_t each = (kMaxSkillTotalBytes - 18) / (kFiles - 1);
    for (int i = 1; i < kFiles; ++i) dir.write("big/files/f" + std::to_string(i), fileBytes(random, each));
  }
};

Skill& skill() {
  static Skill s;
  return s;
}

void BM_WritePackage(benchmark::State& state) {
  Skill& s = skill();
  testing_support::TempDir out;
  const IoInterface io = posixStoreIo();
  const int folder = ::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // One scan before the loop supplies the file list, so scanning is left out of the time for
  // writing.
  auto scan = scanSkillDirectory(io, folder);
  if (!scan) {
    state.SkipWithError("scan failed");
    return;
  }
  const std::string target = out.file("big.skill");
  for (auto _ : state) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    BufferedFileWriter writer(io, fd);
    // The outcome is kept in a flag so that the descriptor is closed on failure as well as on
    // success.
    const bool ok = writeSkillPackage(writer, io, folder, scan->files).has_value();
    ::close(fd);
    if (!ok) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    // O_EXCL refuses an existing file, so the target must be gone before the next pass opens it.
    fs::remove(target);
    state.ResumeTiming();
  }
  ::close(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scan->totalBytes));
}

void BM_WritePackageSequentialBaseline(benchmark::State& state) {
  Skill& s = skill();
  testing_support::TempDir out;
  const IoInterface io = posixStoreIo();
  const int folder = ::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto scan = scanSkillDirectory(io, folder);
  const std::string target = out.file("big.bin");
  // Declared outside the loop so its capacity is reused, and later files of the same size cause no
  // further allocation.
  std::vector<char> data;
  for (auto _ : state) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::uint32_t crc = 0;
    for (const SkillFileEntry& f : scan->files) {
      data.resize(f.size);
      const int in = ::openat(folder, f.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (::pread(in, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) state.SkipWithError("read");
      ::close(in);
      // Each file gets a checksum of its own, as each entry of a ZIP does, so the value is
      // replaced here and not carried on from file to file.
      crc = platform::codec::crc32(data.data(), data.size());
      // A file of 131,328 bytes goes out as 16 full writes of 8,192 bytes and one of 256.
      for (std::size_t at = 0; at < data.size(); at += 8192) {
        const std::size_t n = std::min<std::size_t>(8192, data.size() - at);
        if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) state.SkipWithError("write");
      }
    }
    benchmark::DoNotOptimize(crc);
    ::close(fd);
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  ::close(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scan->totalBytes));
}

void BM_Install(benchmark::State& state) {
  Skill& s = skill();
  testing_support::TempDir home;
  fs::create_directories(home.file(".agents/skills"));
  fs::create_directories(home.file("store"));
  const IoInterface io = posixStoreIo();
  const int folder = ::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int storeDir = ::open(home.file("store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The source's scan is the command's check against its preview; the install scans the copy.
  auto scan = scanSkillDirectory(io, folder);
  std::uint8_t n = 0;
  for (auto _ : state) {
    // A fresh state for each pass keeps the in-memory asset list from growing with the iteration
    // count. The management store is marked loaded and ready by hand, so no load is timed.
    SkillManagementState st;
    st.io = io;
    st.stores.management.io = io;
    st.stores.management.directory = storeDir;
    st.stores.management.loaded = true;
    st.stores.managementHealth = SkillStoreHealth::ready;
    auto root = openSkillsDirectory(io, home.path(), SkillScopeKey{});
    SkillAssetRecord r;
    r.targetEntry = "big";
    r.installedAt = 1;
    // The counter wraps from 255 to 0, so ids repeat after 256 passes. Byte 1 keeps the id from
    // being all zeros when that happens.
    r.installId[0] = ++n;
    r.installId[1] = 1;
    r.contentHash = scan->contentHash;
    auto done = commitSkillInstall(st, *root, folder, *scan, r, false);
    // The pending mark names the asset by its install id, so it comes after the commit, and the
    // short circuit skips it when the commit failed.
    if (!done || !markSkillReconciliationPending(st.stores.management, r.installId)) {
      state.SkipWithError("install");
      break;
    }
    state.PauseTiming();
    // The root is opened anew in each pass, so without this close a long run would use up the
    // process's descriptors. Removing "big" next frees the name for the following install.
    closeSkillRoot(*root);
    fs::remove_all(home.file(".agents/skills/big"));
    state.ResumeTiming();
  }
  ::close(storeDir);
  ::close(folder);
}

void BM_InstallCopyBaseline(benchmark::State& state) {
  Skill& s = skill();
  testing_support::TempDir home;
  const int folder = ::open(s.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto scan = scanSkillDirectory(posixStoreIo(), folder);
  // At 131,328 bytes a file takes 129 reads that return data, the last of them 256 bytes, and one
  // more that returns 0 and ends the loop.
  char buffer[1024];
  for (auto _ : state) {
    fs::create_directories(home.file("copy/files"));
    for (const SkillFileEntry& f : scan->files) {
      const int in = ::openat(folder, f.path.c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open(home.file("copy/" + f.path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ssize_t got = 0;
      while ((got = ::read(in, buffer, sizeof buffer)) > 0) {
        if (::write(out, buffer, static_cast<std::size_t>(got)) != got) state.SkipWithError("write");
      }
      ::close(in);
      ::close(out);
    }
    state.PauseTiming();
    fs::remove_all(home.file("copy"));
    state.ResumeTiming();
  }
  ::close(folder);
}

// These benchmarks spend much of their time waiting for the file system, which CPU time leaves
// out, so the iteration counts and rates here go by wall-clock time.
BENCHMARK(BM_ReadPackage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPackageZlibBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePackage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WritePackageSequentialBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Install)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallCopyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
