// The content stores and the PNG encoder, each against the bare work it cannot avoid:
// - storeFileChangeBlob of a 256 KiB diff (task folder, exclusive temporary, write, fsync,
//   no-replace rename, flush under the final name), against SHA-256 of the same bytes plus a bare
//   create, write and fsync of them in the same folder;
// - the blob and the checkpoint sweeps over 4,096 task folders of 4 referenced files each (so
//   nothing is deleted and the tree stays for the next pass), against a bare walk that opens and
//   lists every folder of the same tree, and against that walk with a stat of each file (the
//   size and kind every sweep needs: the fair pair);
// - pngEncoder of a decoded 1920 x 1080 picture (the decode slot hands out the pixels ready),
//   against zlib deflate of its Up-filtered rows alone.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/base/io.h"
#include "app/stores/blob_store.h"
#include "app/stores/blob_sweep.h"
#include "app/stores/checkpoint_store.h"
#include "app/stores/png_encoder.h"
#include "bench/bench_files.h"
#include "platform/codec/deflate.h"
#include "platform/crypto/sha256.h"
#include "ui/runtime/platform_interface.h"

namespace {

using namespace app;

constexpr std::size_t kDiffBytes = 256 * 1024;
constexpr std::uint64_t kFolders = 4'096;
constexpr std::uint64_t kFilesPerFolder = 4;

std::string diffText() {
  std::string s(kDiffBytes, 'x');
  for (std::size_t i = 0; i < s.size(); i += 64) s[i] = '\n';
  return s;
}

void removeTree(const std::string& path) {
  const std::string command = "rm -rf -- '" + path + "'";
  if (std::system(command.c_str()) != 0) std::perror("rm");
}

struct Folder {
  std::string path = bench_support::makeBenchFolder();
  int fd = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ~Folder() {
    ::close(fd);
    removeTree(path);
  }
};

void BM_StoreBlob256KiB(benchmark::State& state) {
  Folder folder;
  const std::string diff = diffText();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(diff.data());
  std::uint64_t order = 0;
  for (auto _ : state) {
    const BlobWriteResult r = storeFileChangeBlob(posixStoreIo(), folder.fd, systemStateAllocator(), 42, 7, ++order,
                                                  bytes, diff.size(), kDiffBytes);
    if (!r.stored) state.SkipWithError("not stored");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_StoreBlob256KiB)->Unit(benchmark::kMicrosecond);

void BM_Sha256AndBareWrite256KiB(benchmark::State& state) {
  Folder folder;
  ::mkdirat(folder.fd, "42", 0700);
  const int task = ::openat(folder.fd, "42", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  const std::string diff = diffText();
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::crypto::sha256(diff));
    const std::string name = "bare-" + std::to_string(++n);
    const int fd = ::openat(task, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, diff.data(), diff.size()) != static_cast<ssize_t>(diff.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("bare write failed");
    }
    ::close(fd);
  }
  ::close(task);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * diff.size()));
}
BENCHMARK(BM_Sha256AndBareWrite256KiB)->Unit(benchmark::kMicrosecond);

// 4,096 task folders of 4 small files, named as the store names them, all referenced.
struct SweepTree {
  Folder blobs, checkpoints;
  std::vector<FileChangeBlobIdentity> referencedBlobs;
  std::vector<CheckpointIdentity> boundCheckpoints;

  SweepTree() {
    char name[kBlobNameCapacity];
    for (std::uint64_t task = 1; task <= kFolders; ++task) {
      const std::string folder = std::to_string(task);
      ::mkdirat(blobs.fd, folder.c_str(), 0700);
      ::mkdirat(checkpoints.fd, folder.c_str(), 0700);
      for (std::uint64_t f = 1; f <= kFilesPerFolder; ++f) {
        const std::string body = "file " + folder + "/" + std::to_string(f);
        const auto digest = platform::crypto::sha256(body);
        FileChangeBlobIdentity id;
        id.taskId = task;
        id.runGeneration = 1;
        id.changeOrder = f;
        id.byteSize = body.size();
        std::memcpy(id.digest.data(), digest.data(), 32);
        referencedBlobs.push_back(id);
        const std::size_t n = *fileChangeBlobName(id, name, sizeof name);
        put(blobs.fd, folder + "/" + std::string(name, n), body);
        CheckpointIdentity c;
        c.taskId = task;
        c.generation = f;
        c.byteSize = body.size();
        c.digest = id.digest;
        boundCheckpoints.push_back(c);
        const std::size_t m = *checkpointFileName(f, digest.data(), name, sizeof name);
        put(checkpoints.fd, folder + "/" + std::string(name, m), body);
      }
    }
  }
  static void put(int dir, const std::string& name, const std::string& body) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0 && ::write(fd, body.data(), body.size()) < 0) std::perror("write");
    ::close(fd);
  }
};

SweepTree& tree() {
  static SweepTree t;
  return t;
}

void BM_BlobAndCheckpointSweeps(benchmark::State& state) {
  SweepTree& t = tree();
  for (auto _ : state) {
    const bool a = sweepFileChangeBlobFolder(posixStoreIo(), t.blobs.fd, systemStateAllocator(), t.referencedBlobs, {},
                                             262'144);
    const bool b = sweepCheckpointFolder(posixStoreIo(), t.checkpoints.fd, systemStateAllocator(), t.boundCheckpoints, {});
    if (!a || !b) state.SkipWithError("a sweep stopped");
  }
  state.counters["folders"] = static_cast<double>(2 * kFolders);
}
BENCHMARK(BM_BlobAndCheckpointSweeps)->Unit(benchmark::kMillisecond);

std::size_t walk(int root) {
  std::size_t files = 0;
  const int dup = ::dup(root);
  DIR* top = ::fdopendir(dup);
  ::rewinddir(top);
  while (dirent* e = ::readdir(top)) {
    if (e->d_name[0] == '.') continue;
    const int fd = ::openat(root, e->d_name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    DIR* sub = ::fdopendir(fd);
    while (dirent* f = ::readdir(sub))
      if (f->d_name[0] != '.') ++files;
    ::closedir(sub);
  }
  ::closedir(top);
  return files;
}

void BM_BareReaddirWalkOfBothTrees(benchmark::State& state) {
  SweepTree& t = tree();
  for (auto _ : state) {
    benchmark::DoNotOptimize(walk(t.blobs.fd));
    benchmark::DoNotOptimize(walk(t.checkpoints.fd));
  }
}
BENCHMARK(BM_BareReaddirWalkOfBothTrees)->Unit(benchmark::kMillisecond);

// The walk above with what a sweep cannot do without for each file it keeps or deletes: its size
// and kind, one fstatat (no link followed) per file. The sweeps' fair pair.
std::size_t walkAndStat(int root) {
  std::size_t bytes = 0;
  const int dup = ::dup(root);
  DIR* top = ::fdopendir(dup);
  ::rewinddir(top);
  while (dirent* e = ::readdir(top)) {
    if (e->d_name[0] == '.') continue;
    const int fd = ::openat(root, e->d_name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    DIR* sub = ::fdopendir(fd);
    while (dirent* f = ::readdir(sub)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(fd, f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        bytes += static_cast<std::size_t>(st.st_size);
    }
    ::closedir(sub);
  }
  ::closedir(top);
  return bytes;
}

void BM_ReaddirWalkWithAStatPerFile(benchmark::State& state) {
  SweepTree& t = tree();
  for (auto _ : state) {
    benchmark::DoNotOptimize(walkAndStat(t.blobs.fd));
    benchmark::DoNotOptimize(walkAndStat(t.checkpoints.fd));
  }
}
BENCHMARK(BM_ReaddirWalkWithAStatPerFile)->Unit(benchmark::kMillisecond);

// A 1920 x 1080 picture of gradients with some texture and sparse noise, whose PNG fits the
// limit at the first pass (as a screenshot or a plain photograph does).
std::vector<std::uint8_t> picture() {
  std::vector<std::uint8_t> rgba(1920u * 1080u * 4u);
  std::mt19937 random(3);
  for (std::size_t y = 0; y < 1080; ++y)
    for (std::size_t x = 0; x < 1920; ++x) {
      std::uint8_t* p = &rgba[(y * 1920 + x) * 4];
      const auto r = static_cast<std::uint32_t>(random());
      p[0] = static_cast<std::uint8_t>(x / 8 + ((x * y) >> 9 & 7));
      p[1] = static_cast<std::uint8_t>(y / 5 + ((r & 63) == 0 ? (r >> 8 & 3) : 0));
      p[2] = static_cast<std::uint8_t>((x + y) / 12);
      p[3] = 255;
    }
  return rgba;
}

const std::vector<std::uint8_t>& decoded() {
  static const std::vector<std::uint8_t> p = picture();
  return p;
}

ui::PlatformError readyPixels(void*, const std::uint8_t*, std::size_t, std::uint64_t, std::uint8_t* output,
                              std::size_t capacity, ui::DecodedImage* out) {
  const auto& p = decoded();
  if (capacity < p.size()) return ui::PlatformError::ImageTooLarge;
  std::memcpy(output, p.data(), p.size());
  out->width = 1920;
  out->height = 1080;
  out->pixels = output;
  out->byteCount = p.size();
  return ui::PlatformError::Success;
}

void BM_PngEncoder1080p(benchmark::State& state) {
  ui::PlatformInterface platform{};
  platform.slots.decodeImage = readyPixels;
  const PngEncoderContext context{&platform, true, std::this_thread::get_id()};
  const std::uint8_t file[1] = {0};
  std::size_t length = 0;
  for (auto _ : state) {
    auto png = pngEncoder(&context, systemStateAllocator(), file, sizeof file);
    if (!png) {
      state.SkipWithError("pngEncoder failed");
      break;
    }
    length = png->length;
    systemStateAllocator().free(png->bytes, png->length);
  }
  state.counters["png_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_PngEncoder1080p)->Unit(benchmark::kMillisecond);

void BM_DeflateOfFilteredRows1080p(benchmark::State& state) {
  const auto& p = decoded();
  const std::size_t stride = 1920 * 4;
  std::vector<std::uint8_t> filtered((stride + 1) * 1080);
  for (std::size_t y = 0; y < 1080; ++y) {
    filtered[y * (stride + 1)] = 2;
    for (std::size_t x = 0; x < stride; ++x)
      filtered[y * (stride + 1) + 1 + x] =
          static_cast<std::uint8_t>(p[y * stride + x] - (y == 0 ? 0 : p[(y - 1) * stride + x]));
  }
  std::vector<std::uint8_t> out(filtered.size() + filtered.size() / 100 + 1024);
  std::size_t n = 0;
  for (auto _ : state) {
    if (platform::codec::deflateZlib(filtered.data(), filtered.size(), out.data(), out.size(), &n) !=
        platform::codec::DeflateStatus::ok) {
      state.SkipWithError("deflate failed");
    }
  }
  state.counters["zlib_bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_DeflateOfFilteredRows1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
