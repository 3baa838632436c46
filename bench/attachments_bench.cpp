// The attachment paths, each against the bare work it cannot avoid:
// - a native-path add of one 100,000,000-byte file: the source opened and judged, admitted,
//   copied through the 64 KiB buffer with its status compared and the staged file flushed, then
//   classified (checked again, first bytes read), and released; against a plain read/write copy
//   through a 64 KiB buffer with one fsync;
// - a 262,144-byte preview: the job's read (two status checks, UTF-8 and line checks) and the
//   drain's masking over one secret; against reading the file alone;
// - appendReceive of a 131,072-byte chunk through its handler (the strict chunk reader, the
//   connection checks, the base64 decode, the write at its offset); against the base64 decode
//   and one pwrite alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/attachments/attachment_methods.h"
#include "app/attachments/attachment_service.h"
#include "app/attachments/file_operations.h"
#include "app/attachments/preview.h"
#include "bench/bench_files.h"
#include "platform/codec/base64.h"

namespace {

using namespace app::attachments;

// Both the add and the plain copy move this many bytes. With a 64 KiB buffer and full reads that
// is 1,526 steps: 1,525 of 65,536 bytes, then a last one of 57,600.
constexpr std::uint64_t kBigFile = 100'000'000;
constexpr std::size_t kPreviewBytes = 262'144;
// The size before encoding. 131,072 leaves a remainder of 2 when divided by 3, so its base64 form
// is 174,764 characters and ends in one padding sign.
constexpr std::size_t kChunk = 131'072;

// Owns the scratch directory for its lifetime. Removal goes through an error_code, so a failure
// there can't throw out of the destructor.
struct Folder {
  std::string path = bench_support::makeBenchFolder();
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One folder serves the whole program: it is made at the first call and removed when statics are
// destroyed after main. The benchmarks share it, so each needs file names of its own.
Folder& folder() {
  static Folder f;
  return f;
}

// The name may hold a subfolder, which must exist already, since O_CREAT makes only the file;
// previewRoot creates "ws" first for that reason. The loop carries on after a partial write from
// the bytes already done.
std::string writeFile(const std::string& name, const std::string& bytes) {
  const std::string path = folder().path + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

// Written once, at the first call, and then shared by the add and the plain copy, so both read the
// same file. The 100 MB string lives only inside the lambda and is freed before any timing starts.
const std::string& bigSource() {
  static const std::string path = [] {
    std::string bytes(kBigFile, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return writeFile("big.txt", bytes);
  }();
  return path;
}

// Can be called again, since an existing folder is no error. Each call opens a new descriptor,
// which the caller must close.
int openAttachments() {
  const std::string path = folder().path + "/attachments";
  std::filesystem::create_directories(path);
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void BM_NativePathAdd(benchmark::State& state) {
  const std::string& source = bigSource();
  const app::IoInterface io = app::posixStoreIo();
  const int dir = openAttachments();
  AttachmentStore store;
  store.table.io = io;
  store.table.directory = dir;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kCopyBufferBytes]);
  // Stays 0 for the whole run; both the open and the copy take it as their cancel flag.
  const std::atomic<std::uint8_t> notCancelled{0};
  for (auto _ : state) {
    auto key = reserveBatchKey(store.table, {});
    OpenedSource opened[1];
    auto got = openSourcePaths(io, source, 1, opened, notCancelled);
    // The benchmark works the table by hand: the reservation is lifted here, and the key it gave
    // is then used for the admission.
    store.table.reserved = false;
    // The offered size is the one found on the opened source, so the admission is asked for the
    // real 100,000,000 bytes.
    const OfferedFile offered[1] = {{opened[0].displayName, opened[0].size}};
    auto admitted = admitTransferBatch(store.table, offered, false, *key);
    // The batch holds indexes into the table's entries, so its first element leads to the entry of
    // the only file. The path record is copied out before the copy starts.
    const StagedPathRecord record = store.table.entries[store.table.batch.entries[0]].path;
    auto copied = copySourceToStaged(io, dir, opened[0], record, {buffer.get(), kCopyBufferBytes}, notCancelled);
    closeSources(io, opened);
    // File 0 is the whole batch, so the next index is 1 before the batch is classified.
    store.table.batch.nextFileIndex = 1;
    auto items = classifyStagedBatch(store, *admitted, kStagedEntries);
    if (!got || !copied || !items || items->size() != 1) {
      state.SkipWithError("the add failed");
      break;
    }
    const std::uint64_t id = (*items)[0].entryId;
    // Part of the timed pass. It also keeps the passes alike, as the next one starts without this
    // pass's entry in the table.
    releaseStagedEntries(store.table, {&id, 1});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFile));
  ::close(dir);
}
// Wall-clock time is used because waiting for the disk in a flush takes little CPU time and would
// otherwise hardly show.
BENCHMARK(BM_NativePathAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCopy(benchmark::State& state) {
  const std::string& source = bigSource();
  const std::string target = folder().path + "/plain-copy.bin";
  std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
  for (auto _ : state) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL makes the open fail if the target exists, so every pass has to unlink it at its end.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::uint64_t offset = 0;
    while (offset < kBigFile) {
      const ssize_t n = ::pread(in, buffer.get(), kCopyBufferBytes, static_cast<off_t>(offset));
      if (n <= 0) break;
      if (::pwrite(out, buffer.get(), static_cast<std::size_t>(n), static_cast<off_t>(offset)) != n) break;
      offset += static_cast<std::uint64_t>(n);
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
    ::unlink(target.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFile));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

struct OneSecret {
  std::string secret = "sk-bench-secret-0123456789";
};
// True when the text is a proper beginning of the secret, such as "sk-be". The full secret gives
// false, as secretAt handles that, and an empty text gives true.
bool secretBeginning(void* context, std::string_view text) {
  const std::string& s = static_cast<OneSecret*>(context)->secret;
  return text.size() < s.size() && std::string_view(s).substr(0, text.size()) == text;
}
// Returns the position just past the secret, not its start: a match at 131,072 gives 131,098. The
// position must not exceed the text's size, because the subtraction is unsigned and would wrap.
std::optional<std::uint64_t> secretAt(void* context, std::string_view text, std::uint64_t position) {
  const std::string& s = static_cast<OneSecret*>(context)->secret;
  if (text.size() - position >= s.size() && std::memcmp(text.data() + position, s.data(), s.size()) == 0)
    return position + s.size();
  return std::nullopt;
}

// Returns the start of the next secret at or after the given position, unlike secretAt, which
// gives the end.
std::optional<std::uint64_t> secretFrom(void* context, std::string_view text, std::uint64_t from) {
  const std::size_t at = text.find(static_cast<OneSecret*>(context)->secret, static_cast<std::size_t>(from));
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

const std::string& previewRoot() {
  static const std::string root = [] {
    std::filesystem::create_directories(folder().path + "/ws");
    std::string text;
    while (text.size() < kPreviewBytes) text += "a line of ordinary source text, nothing secret in it\n";
    // Leaves room for one newline, so the file is exactly 262,144 bytes and ends in a full line.
    // The 53-byte line fits 4,946 times, and the last line is cut to "a lin".
    text.resize(kPreviewBytes - 1);
    text += '\n';
    // The 26 replaced bytes must equal the secret's length, or the file's size changes. Offset
    // 131,072 is the fourth byte of a line, so the secret lies within that line and no newline is
    // overwritten.
    text.replace(kPreviewBytes / 2, 26, OneSecret{}.secret);
    writeFile("ws/preview.txt", text);
    return folder().path + "/ws";
  }();
  return root;
}

void BM_Preview(benchmark::State& state) {
  const std::string& root = previewRoot();
  OneSecret secret;
  // Filled by position: the context first, then the three callbacks that cast it back to
  // OneSecret. The secret must outlive this object.
  const PreviewSecrets secrets{&secret, secretBeginning, secretAt, secretFrom};
  const FilePreviewLimits limits;
  for (auto _ : state) {
    FilePreviewRead read = readFilePreview(app::posixStoreIo(), root, "preview.txt", limits);
    RedactedPreview shown = redactPreviewContent(read.content, read.truncated, secrets);
    // Asking for a redaction as well as a ready read proves that the masking found the secret, so
    // the figure can't come from a pass that skipped it.
    if (read.state != FilePreviewState::ready || !shown.redacted) {
      state.SkipWithError("the preview failed");
      break;
    }
    benchmark::DoNotOptimize(shown.content.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPreviewBytes));
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMicrosecond);

void BM_ReadFileAlone(benchmark::State& state) {
  const std::string path = previewRoot() + "/preview.txt";
  std::string buffer(kPreviewBytes, '\0');
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t got = 0;
    while (got < kPreviewBytes) {
      const ssize_t n = ::pread(fd, buffer.data() + got, kPreviewBytes - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPreviewBytes));
}
BENCHMARK(BM_ReadFileAlone)->Unit(benchmark::kMicrosecond);

// Makes a file of 8,388,608 bytes, with the last chunk at offset 8,257,536.
constexpr std::size_t kChunksPerFile = 64;

bool anyThread(const void*) noexcept { return true; }

void BM_AppendReceive(benchmark::State& state) {
  const int dir = openAttachments();
  auto store = std::make_unique<AttachmentStore>();
  store->table.io = app::posixStoreIo();
  store->table.directory = dir;
  auto s = std::make_unique<AttachmentServices>();
  std::uint8_t running = 1;
  std::uint64_t inFlight = 0, generation = 1, window = 1;
  bool open = true;
  std::uint8_t mode = static_cast<std::uint8_t>(AttachmentInputMode::fileBytes);
  // The connection keeps pointers to the locals above, so they must stay alive while the handlers
  // run. The same window is passed for two of them, so those two can't differ.
  s->connection = {&running, &inFlight, &open, &generation, &window, &window, &mode, anyThread, nullptr};
  s->store = store.get();
  s->random = app::posixStoreIo();
  const std::string data = platform::codec::encodeBase64(std::string(kChunk, 'r'));
  std::uint64_t batch = 0;
  std::vector<std::string> payloads;
  std::unique_ptr<char[]> reply(new char[1 << 20]);
  auto call = [&](std::string_view command, const std::string& payload) {
    return ui::bridge::BridgeCall{"1", command, payload, "orbel://app", 1, "main"};
  };
  // Cancels the batch before, if there is one, and begins the next with a new id. Batch 0 means
  // none has begun yet. The 64 payloads, about 11 MB in all, are built here so that the timed call
  // doesn't include making the JSON.
  auto beginBatch = [&] {
    if (batch != 0) {
      const std::string ref = "{\"generation\":\"1\",\"batchId\":\"" + std::to_string(batch) + "\"}";
      (void)cancelReceive(s.get(), call("orvane.attachments.cancelReceive", ref), reply.get(), 1 << 20);
    }
    ++batch;
    const std::string begin = "{\"generation\":\"1\",\"batchId\":\"" + std::to_string(batch) +
                              "\",\"files\":[{\"name\":\"chunks.bin\",\"sizeBytes\":\"" +
                              std::to_string(kChunk * kChunksPerFile) + "\"}]}";
    (void)beginReceive(s.get(), call("orvane.attachments.beginReceive", begin), reply.get(), 1 << 20);
    payloads.clear();
    for (std::size_t i = 0; i < kChunksPerFile; ++i)
      payloads.push_back("{\"generation\":\"1\",\"batchId\":\"" + std::to_string(batch) +
                         "\",\"fileIndex\":0,\"offset\":\"" + std::to_string(i * kChunk) + "\",\"dataBase64\":\"" +
                         data + "\"}");
  };
  beginBatch();
  std::size_t next = 0;
  for (auto _ : state) {
    // The declared size is used up after 64 chunks, so a new batch is begun with the clock
    // stopped.
    if (next == kChunksPerFile) {
      state.PauseTiming();
      beginBatch();
      next = 0;
      state.ResumeTiming();
    }
    // The chunks go in rising order, each at the offset where the one before ended.
    auto answer = appendReceive(s.get(), call("orvane.attachments.appendReceive", payloads[next++]), reply.get(), 1 << 20);
    if (!answer || answer->find("accepted") == std::string_view::npos) {
      state.SkipWithError("the chunk was refused");
      break;
    }
  }
  // Counts decoded bytes, not base64 characters, so the rate compares directly with
  // BM_DecodeAndPwrite.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  // Comes before the close of the directory, whose descriptor the store's table still holds.
  releaseConnectionAttachmentSlots(*s);
  ::close(dir);
}
BENCHMARK(BM_AppendReceive)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndPwrite(benchmark::State& state) {
  const std::string data = platform::codec::encodeBase64(std::string(kChunk, 'r'));
  const std::string target = folder().path + "/decode-target.bin";
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto scratch = std::make_unique<std::array<std::uint8_t, kChunkScratchBytes>>();
  std::size_t next = 0;
  for (auto _ : state) {
    auto n = decodeChunk(data, *scratch);
    // The offset wraps after 64 chunks, so pass 64 writes at 0 again and the target stays within 8
    // MiB however many passes run. A short write counts as a failure.
    if (!n || ::pwrite(fd, scratch->data(), *n, static_cast<off_t>((next++ % kChunksPerFile) * kChunk)) !=
                  static_cast<ssize_t>(*n)) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  ::close(fd);
}
BENCHMARK(BM_DecodeAndPwrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
