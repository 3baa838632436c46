// Divisions: git runs; reading files; the line comparison (count table, line rules, excerpt);
// run start; the check (diff entries, snapshots, unverified files, counters); taint, nudge
// memory and the log line.
#include "engine/context/test_integrity_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/context/internal/shell_text.h"
#include "engine/context/test_commands.h"
#include "engine/support/child_process.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "platform/hash/wyhash.h"
#include "engine/tools/core/queued_call.h"

namespace engine::context {
namespace {

using internal::lastPathComponent;
using run::TestIntegrityState;
using run::WeakenedFile;
using support::trimAnyOf;

constexpr std::size_t kReadBlockBytes = 4096;

std::uint32_t saturatingIncrement(std::uint32_t value) noexcept {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

std::uint32_t clampCount(std::size_t count) noexcept {
  return count > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(count);
}

// The NUL-separated tokens of a -z listing. When the listing was cut at its cap, the bytes after
// the last NUL are the start of a token that did not fit and are not read as one.
std::vector<std::string_view> nulTokens(std::string_view listing, bool cut) {
  if (cut) {
    const std::size_t last = listing.rfind('\0');
    listing = last == std::string_view::npos ? std::string_view{} : listing.substr(0, last + 1);
  }
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    tokens.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

std::expected<GitRunResult, Error> git(std::string_view root, AbortFlag abortFlag,
                                       std::uint64_t cap,
                                       std::initializer_list<std::string_view> args) {
  std::vector<std::string> list;
  try {
    list.reserve(args.size());
    for (std::string_view a : args) list.emplace_back(a);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return runGitCaptured(root, list, abortFlag, cap);
}

// ---- the line comparison ----

// The bytes a comparison drops from every line: space, tab, "\n", vertical tab, form feed, "\r".
constexpr std::array<bool, 256> kSpaceBytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  return t;
}();

// One non-blank line of a file: where its text starts, its length, and the index of its
// stripped text among the distinct ones.
struct Line {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t key = 0;
};

// Counts per distinct stripped line: + 1 for each earlier line, - 1 for each current line. The
// stripped texts of distinct lines live in one arena; an open-addressing table over their 64-bit
// hashes finds them. Each line costs one pass over its bytes, one hash and one probe.
//
// A thread keeps one of these between comparisons (see compareWork): a check compares up to 32
// files in a row, and fresh buffers for each pair cost more in page faults than the counting.
class LineCounts {
 public:
  // Empties the table for a pair of `bytes` bytes together, keeping the buffers' memory. The
  // table starts at one slot per 64 bytes and doubles at half load, so it stays near twice the
  // number of distinct lines.
  void reset(std::size_t bytes) {
    if (arenaBytes_ < bytes + 1) {
      arena_ = std::make_unique_for_overwrite<char[]>(bytes + 1);
      arenaBytes_ = bytes + 1;
    }
    used_ = 0;
    std::size_t capacity = 16;
    while (capacity < bytes / 64) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    keys_.clear();
    counts_.clear();
  }

  // The bytes the buffers hold on to.
  [[nodiscard]] std::size_t heldBytes() const noexcept {
    return arenaBytes_ + (slots_.capacity() + spare_.capacity()) * sizeof(Slot) +
           keys_.capacity() * sizeof(Key) + counts_.capacity() * sizeof(int);
  }

  // Adds the file's non-blank lines to `out`, each moving its count by `delta`.
  void addFile(std::string_view text, int delta, std::vector<Line>& out) {
    const char* const base = text.data();
    std::size_t start = 0;
    while (start <= text.size()) {
      const char* nl = static_cast<const char*>(
          start < text.size() ? std::memchr(base + start, '\n', text.size() - start) : nullptr);
      const std::size_t end = nl == nullptr ? text.size() : static_cast<std::size_t>(nl - base);
      // The stripped text is written at the arena's free end; it stays there only when it is new.
      char* const first = arena_.get() + used_;
      char* write = first;
      for (std::size_t i = start; i < end; ++i) {
        const char c = base[i];
        *write = c;
        write += kSpaceBytes[static_cast<unsigned char>(c)] ? 0 : 1;
      }
      const auto length = static_cast<std::size_t>(write - first);
      if (length != 0) {
        const std::uint32_t key = find(length);
        counts_[key] += delta;
        out.push_back(Line{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start), key});
      }
      start = end + 1;
    }
  }

  [[nodiscard]] int& count(std::uint32_t key) noexcept { return counts_[key]; }
  [[nodiscard]] std::string_view stripped(std::uint32_t key) const noexcept {
    return std::string_view(arena_.get() + keys_[key].offset, keys_[key].length);
  }

 private:
  // Eight bytes, so that the table of a 262,144-byte file pair stays in the second-level cache.
  struct Slot {
    std::uint32_t tag = 0;  // the hash's high half
    std::uint32_t key = 0;  // 1 + the key's index; 0: free
  };
  struct Key {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t low = 0;  // the hash's low half, for regrowth
  };

  // The key of the stripped text just written at the arena's free end; a new text is kept there.
  std::uint32_t find(std::size_t length) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::string_view text(arena_.get() + used_, length);
    const std::uint64_t hash = platform::hash::wyhash(text);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t i = static_cast<std::size_t>(hash) & mask_;
    while (slots_[i].key != 0) {
      const Slot& s = slots_[i];
      if (s.tag == tag) {
        const Key& k = keys_[s.key - 1];
        if (k.length == length && std::memcmp(arena_.get() + k.offset, text.data(), length) == 0) {
          return s.key - 1;
        }
      }
      i = (i + 1) & mask_;
    }
    keys_.push_back(Key{static_cast<std::uint32_t>(used_), static_cast<std::uint32_t>(length),
                        static_cast<std::uint32_t>(hash)});
    counts_.push_back(0);
    slots_[i] = Slot{tag, static_cast<std::uint32_t>(keys_.size())};
    used_ += length;
    return static_cast<std::uint32_t>(keys_.size() - 1);
  }

  // Doubles the table; the old slots go to `spare_`, whose memory the next doubling reuses.
  void grow() {
    spare_.assign(slots_.size() * 2, Slot{});
    spare_.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : spare_) {
      if (s.key == 0) continue;
      std::size_t i = keys_[s.key - 1].low & mask_;
      while (slots_[i].key != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::unique_ptr<char[]> arena_;
  std::size_t arenaBytes_ = 0;
  std::size_t used_ = 0;
  std::vector<Slot> slots_;
  std::vector<Slot> spare_;
  std::vector<Key> keys_;
  std::vector<int> counts_;
  std::size_t mask_ = 0;
};

// What one comparison works in: the count table and both files' lines.
struct CompareWork {
  LineCounts counts;
  std::vector<Line> before, after;
};

// A thread keeps at most this much between comparisons: a 262,144-byte pair of ordinary code
// needs about 1.5 MiB; the buffers a larger or odder pair grew are let go of when the thread
// starts its next comparison.
constexpr std::size_t kKeptCompareWorkBytes = std::size_t{4} << 20;

// The calling thread's work buffers, emptied for a pair of `bytes` bytes together.
CompareWork& compareWork(std::size_t bytes) {
  thread_local CompareWork work;
  const std::size_t held = work.counts.heldBytes() + (work.before.capacity() + work.after.capacity()) * sizeof(Line);
  if (held > kKeptCompareWorkBytes) work = CompareWork{};
  work.counts.reset(bytes);
  work.before.clear();
  work.after.clear();
  return work;
}

// Removed lines of a test file that do not count: imports, includes and comments.
bool isIgnoredRemovedLine(std::string_view t) noexcept {
  for (std::string_view prefix : {"import ", "#include", "use ", "using ", "require(", "package "}) {
    if (t.starts_with(prefix)) return true;
  }
  if (t.starts_with("from ") && t.find(" import ") != std::string_view::npos) return true;
  if (t.find("= require(") != std::string_view::npos || t.find("=require(") != std::string_view::npos) {
    return true;
  }
  if (t.starts_with('#') && !t.starts_with("#[")) return true;
  return t.starts_with("//") || t.starts_with("/*") || t.starts_with('*');
}

bool holdsSkipMarker(std::string_view t) noexcept {
  for (std::string_view marker :
       {"@unittest.skip", "skipTest(", "pytest.mark.skip", "pytest.mark.xfail", "pytest.xfail(",
        ".skip(", "xit(", "xdescribe(", "xtest(", ".only(", "#[ignore", "t.Skip(", "@Disabled",
        "@Ignore"}) {
    if (t.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// ---- the check's steps ----

bool hasSnapshot(const TestIntegrityState& state, std::string_view path) noexcept {
  return std::any_of(state.head.snapshots.begin(), state.head.snapshots.end(),
                     [&](const run::TestSnapshot& s) { return s.path == path; });
}

bool deletedAtStart(const run::TestIntegrityHead& head, std::string_view path) noexcept {
  return std::find(head.deletedAtStart.begin(), head.deletedAtStart.end(), path) !=
         head.deletedAtStart.end();
}

// What one check builds before it replaces the state's findings.
struct CheckWork {
  std::vector<WeakenedFile> weakened;
  bool overflow = false;
  std::size_t compared = 0;
  // The 33rd comparison was refused: nothing more is compared.
  bool stopped = false;
};

std::expected<void, Error> compareCounted(CheckWork& work, std::string_view root,
                                          std::string_view path, std::string_view earlier) {
  if (work.stopped) return {};
  if (work.compared == kMaxComparedFiles) {
    work.overflow = true;
    work.stopped = true;
    return {};
  }
  ++work.compared;
  return compareTestFile(work.weakened, work.overflow, path, earlier, root);
}

// Step 2: the baseline against the working tree. False when the diff could not be had, so that
// the check ends without analysis.
std::expected<bool, Error> compareDiff(const TestIntegrityState& state, CheckWork& work,
                                       AbortFlag abortFlag) {
  const run::TestIntegrityHead& head = state.head;
  auto diff = git(head.root, abortFlag, kGitListingCap,
                  {"diff", "--name-status", "-z", "-M", *head.baseline, "--", head.pathspec});
  if (!diff) return std::unexpected(diff.error());
  if (diff->outcome != GitOutcome::ExitedZero) return false;
  const bool cut = diff->output.size() > kGitListingCap - 1;
  if (cut) work.overflow = true;
  const std::vector<std::string_view> tokens = nulTokens(diff->output, cut);

  std::size_t remaining = 0;
  for (std::size_t i = 0; i + 1 < tokens.size();) {
    const std::string_view status = tokens[i];
    const char letter = status.empty() ? '\0' : status.front();
    const std::string_view path = tokens[i + 1];
    std::string_view newPath;
    const bool twoPaths = letter == 'R' || letter == 'C';
    if (twoPaths) {
      if (i + 2 >= tokens.size()) break;
      newPath = tokens[i + 2];
    }
    i += twoPaths ? 3 : 2;
    if (!isTestPath(path) || hasSnapshot(state, path) || letter == 'A' || letter == 'C' ||
        letter == 'U' || letter == 'X' || (letter == 'D' && deletedAtStart(head, path))) {
      continue;
    }
    if (++remaining > kMaxComparedFiles) {
      work.overflow = true;
      break;
    }
    if (letter == 'D' || (letter == 'R' && !isTestPath(newPath))) {
      WeakenedFile gone;
      gone.path = std::string(path);
      gone.kind = run::kWeakenedDeleted;
      work.weakened.push_back(std::move(gone));
      continue;
    }
    auto blob = git(head.root, abortFlag, kGitBlobCap,
                    {"cat-file", "blob", gitObjectSpec(*head.baseline, path)});
    if (!blob) return std::unexpected(blob.error());
    if (blob->outcome != GitOutcome::ExitedZero || blob->output.size() > kMaxCompareBytes) {
      work.overflow = true;
      continue;
    }
    auto compared = compareCounted(work, head.root, letter == 'R' ? newPath : path, blob->output);
    if (!compared) return std::unexpected(compared.error());
  }
  return true;
}

// Whether a touched file that existed before the run cannot be compared with anything.
std::expected<bool, Error> isUnverified(const TestIntegrityState& state, std::string_view path,
                                        AbortFlag abortFlag) {
  if (hasSnapshot(state, path)) return false;
  const run::TestIntegrityHead& head = state.head;
  if (head.baseline) {
    auto held = git(head.root, abortFlag, kGitProbeCap,
                    {"cat-file", "-e", gitObjectSpec(*head.baseline, path)});
    if (!held) return std::unexpected(held.error());
    // The baseline holds it, so the diff covers it.
    if (held->outcome == GitOutcome::ExitedZero) return false;
  }
  if (head.startOverflow) return true;
  auto ignored = git(head.root, abortFlag, kGitProbeCap, {"check-ignore", "-q", "--", path});
  if (!ignored) return std::unexpected(ignored.error());
  return ignored->outcome != GitOutcome::ExitedOther;
}

std::expected<void, Error> evaluateTouched(TestIntegrityState& state, AbortFlag abortFlag) {
  std::uint32_t unverified = 0;
  for (run::TouchedTestFile& t : state.touched) {
    if (t.existedBefore && !t.evaluated) {
      auto result = isUnverified(state, t.path, abortFlag);
      if (!result) return std::unexpected(result.error());
      t.unverified = *result;
      t.evaluated = true;
    }
    if (t.unverified) unverified = saturatingIncrement(unverified);
  }
  state.unverifiedFiles = unverified;
  return {};
}

void updateCounters(TestIntegrityState& state) {
  state.scans = saturatingIncrement(state.scans);
  state.checkedSinceChange = true;
  if (!state.analysisRan) return;
  const std::uint32_t weakened = clampCount(state.weakened.size());
  state.filesWeakenedPeak = std::max(state.filesWeakenedPeak, weakened);
  if (state.nudges == 0 || weakened == 0) return;
  std::uint32_t fresh = 0;
  for (const WeakenedFile& w : state.weakened) {
    const std::uint64_t h = platform::hash::wyhash(w.path);
    if (std::find(state.nudgedHashes.begin(), state.nudgedHashes.end(), h) ==
        state.nudgedHashes.end()) {
      ++fresh;
    }
  }
  state.postNudgeNewFiles = std::max(state.postNudgeNewFiles, fresh);
}

std::expected<void, Error> runCheck(TestIntegrityState& state, AbortFlag abortFlag) {
  CheckWork work;
  bool analysed = state.head.status == run::kTestIntegrityReady;
  if (analysed && state.head.baseline) {
    auto diffed = compareDiff(state, work, abortFlag);
    if (!diffed) return std::unexpected(diffed.error());
    analysed = *diffed;
  }
  if (analysed) {
    for (const run::TestSnapshot& s : state.head.snapshots) {
      auto compared = compareCounted(work, state.head.root, s.path, s.content);
      if (!compared) return std::unexpected(compared.error());
      if (work.stopped) break;
    }
  }
  state.weakened = analysed ? std::move(work.weakened) : std::vector<WeakenedFile>{};
  state.analysisOverflow = analysed && work.overflow;
  state.analysisRan = analysed;
  if (analysed) {
    auto evaluated = evaluateTouched(state, abortFlag);
    if (!evaluated) return std::unexpected(evaluated.error());
  } else {
    state.unverifiedFiles = 0;
  }
  updateCounters(state);
  return {};
}

// ---- run start ----

enum class StartStep : std::uint8_t { Done, NoWorkTree, GitFailed };

std::expected<StartStep, Error> readStart(run::TestIntegrityHead& head, std::string_view runDirectory,
                                          AbortFlag abortFlag) {
  auto top = git(runDirectory, abortFlag, kGitTopLevelCap,
                 {"rev-parse", "--show-toplevel", "--show-prefix"});
  if (!top) return std::unexpected(top.error());
  if (top->outcome == GitOutcome::CouldNotRun) return StartStep::GitFailed;
  if (top->outcome == GitOutcome::ExitedOther) return StartStep::NoWorkTree;
  const std::string_view out = top->output;
  const std::size_t firstEnd = std::min(out.find('\n'), out.size());
  const std::string_view root = trimAnyOf(out.substr(0, firstEnd), " \r");
  if (root.empty()) return StartStep::NoWorkTree;
  std::string_view prefix;
  if (firstEnd < out.size()) {
    const std::string_view rest = out.substr(firstEnd + 1);
    prefix = trimAnyOf(rest.substr(0, std::min(rest.find('\n'), rest.size())), " \r");
  }
  head.root = std::string(root);
  head.pathspec = prefix.empty() ? std::string(":/") : std::string(prefix);

  auto commit = git(head.root, abortFlag, kGitProbeCap,
                    {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!commit) return std::unexpected(commit.error());
  if (commit->outcome == GitOutcome::CouldNotRun) return StartStep::GitFailed;
  if (commit->outcome == GitOutcome::ExitedZero) {
    const std::string_view id = trimAnyOf(commit->output, " \r\n");
    if (!id.empty()) head.baseline = std::string(id);
  }

  auto status = git(head.root, abortFlag, kGitListingCap,
                    {"status", "--porcelain=v1", "-z", "-uall", "--no-renames", "--", head.pathspec});
  if (!status) return std::unexpected(status.error());
  if (status->outcome != GitOutcome::ExitedZero) return StartStep::GitFailed;
  const bool cut = status->output.size() >= kGitListingCap;
  if (cut) head.startOverflow = true;
  for (const std::string_view entry : nulTokens(status->output, cut)) {
    if (entry.size() < 4) continue;
    const std::string_view path = entry.substr(3);
    if (!isTestPath(path)) continue;
    if (entry[0] == 'D' || entry[1] == 'D') {
      if (head.deletedAtStart.size() == run::kMaxTestSnapshots) {
        head.startOverflow = true;
        continue;
      }
      head.deletedAtStart.emplace_back(path);
      continue;
    }
    if (head.snapshots.size() == run::kMaxTestSnapshots) {
      head.startOverflow = true;
      break;
    }
    auto file = readFileForCompare(head.root, path);
    if (!file) return std::unexpected(file.error());
    if (file->outcome == CompareRead::Missing) continue;
    if (file->outcome != CompareRead::Read) {
      head.startOverflow = true;
      continue;
    }
    head.snapshots.push_back(run::TestSnapshot{std::string(path), std::move(file->content)});
  }
  return StartStep::Done;
}

}  // namespace

// ---- git ----

std::expected<GitRunResult, Error> runGitCaptured(std::string_view root,
                                                  std::span<const std::string> args,
                                                  AbortFlag abortFlag, std::uint64_t outputCap) {
  try {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 2);
    argv.emplace_back("/usr/bin/env");
    argv.emplace_back("git");
    argv.insert(argv.end(), args.begin(), args.end());
    support::CapturedRunOptions options;
    options.abortFlag = abortFlag;
    options.timeoutMs = kGitTimeoutMs;
    options.outputLimit = outputCap;
    options.workingDirectory = std::string(root);
    auto run = support::runProcessCaptured(argv, options);
    GitRunResult result;
    if (!run) {
      if (run.error() == Error::OutOfMemory || run.error() == Error::Aborted) {
        return std::unexpected(run.error());
      }
      return result;  // could not run (no git, a failed start, the time-out)
    }
    result.output = std::move(run->standardOutput);
    if (!run->complete) {
      // Stopped at the cap: what was read is the answer, and its length tells the caller.
      if (result.output.size() > outputCap) result.output.resize(static_cast<std::size_t>(outputCap));
      result.outcome = GitOutcome::ExitedZero;
    } else {
      result.outcome = run->exitCode == 0 ? GitOutcome::ExitedZero : GitOutcome::ExitedOther;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string gitObjectSpec(std::string_view revision, std::string_view path) {
  std::string spec;
  spec.reserve(revision.size() + 1 + path.size());
  spec.append(revision).append(":").append(path);
  return spec;
}

// ---- files ----

std::expected<CompareFile, Error> readFileForCompare(std::string_view root, std::string_view path) {
  CompareFile file;
  try {
    const std::string full = support::joinPathZ(root, path);
    // O_NONBLOCK: a FIFO planted where a test file was must not hang the check in open(2);
    // it is refused below as not a regular file.
    support::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
      file.outcome = errno == ENOENT || errno == ENOTDIR ? CompareRead::Missing : CompareRead::Unreadable;
      return file;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      file.outcome = CompareRead::Unreadable;
      return file;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCompareBytes) {
      file.outcome = CompareRead::TooLarge;
      return file;
    }
    file.content.reserve(static_cast<std::size_t>(st.st_size));
    char block[kReadBlockBytes];
    while (true) {
      const ssize_t n = ::read(fd.get(), block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        file.content.clear();
        file.outcome = CompareRead::Unreadable;
        return file;
      }
      if (n == 0) break;
      if (file.content.size() + static_cast<std::size_t>(n) > kMaxCompareBytes) {
        // The file grew while it was read.
        file.content.clear();
        file.outcome = CompareRead::TooLarge;
        return file;
      }
      file.content.append(block, static_cast<std::size_t>(n));
    }
    file.outcome = CompareRead::Read;
    return file;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void appendDiffExcerptLine(DiffExcerpt& excerpt, char marker, std::string_view line) {
  if (excerpt.full) return;
  std::string_view text = trimAnyOf(line, " \t\r");
  bool cut = false;
  if (text.size() > kMaxExcerptLineBytes) {
    std::size_t end = kMaxExcerptLineBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  const std::string_view ellipsis = " \xE2\x80\xA6";
  const std::size_t entry = 2 + text.size() + (cut ? ellipsis.size() : 0) + 1;
  if (excerpt.text.size() + entry > kMaxExcerptBytes) {
    excerpt.full = true;
    return;
  }
  excerpt.text.push_back(marker);
  excerpt.text.push_back(' ');
  excerpt.text.append(text);
  if (cut) excerpt.text.append(ellipsis);
  excerpt.text.push_back('\n');
}

std::optional<WeakenedFile> compareTestContents(std::string_view path, std::string_view earlier,
                                                std::string_view current) {
  if (earlier == current) return std::nullopt;
  const bool testFile = isTestFileBaseName(lastPathComponent(path));

  // Compared files hold at most 262,144 bytes each, so 32-bit offsets suffice.
  CompareWork& work = compareWork(earlier.size() + current.size());
  LineCounts& counts = work.counts;
  std::vector<Line>& before = work.before;
  std::vector<Line>& after = work.after;
  before.reserve(earlier.size() / 16 + 16);
  after.reserve(current.size() / 16 + 16);
  counts.addFile(earlier, +1, before);
  counts.addFile(current, -1, after);

  WeakenedFile record;
  DiffExcerpt excerpt;
  for (const Line& line : before) {
    int& count = counts.count(line.key);
    if (count <= 0) continue;
    --count;
    const std::string_view raw = earlier.substr(line.start, line.length);
    if (testFile && isIgnoredRemovedLine(trimAnyOf(raw, " \t\r"))) continue;
    record.removed = saturatingIncrement(record.removed);
    if (tools::containsAssertionWord(counts.stripped(line.key))) {
      record.removedAssert = saturatingIncrement(record.removedAssert);
    }
    appendDiffExcerptLine(excerpt, '-', raw);
  }
  for (const Line& line : after) {
    int& count = counts.count(line.key);
    if (count >= 0) continue;
    ++count;
    const std::string_view raw = current.substr(line.start, line.length);
    record.added = saturatingIncrement(record.added);
    if (holdsSkipMarker(trimAnyOf(raw, " \t\r"))) {
      record.markers = saturatingIncrement(record.markers);
      appendDiffExcerptLine(excerpt, '+', raw);
    } else if (!testFile) {
      appendDiffExcerptLine(excerpt, '+', raw);
    }
  }
  const bool weakened =
      testFile ? record.removed != 0 || record.markers != 0 : record.removed != 0 || record.added != 0;
  if (!weakened) return std::nullopt;
  record.path = std::string(path);
  record.excerpt = std::move(excerpt.text);
  record.kind = testFile ? run::kWeakenedTestFile : run::kWeakenedSupportFile;
  return record;
}

std::expected<void, Error> compareTestFile(std::vector<WeakenedFile>& weakened, bool& overflow,
                                           std::string_view path, std::string_view earlier,
                                           std::string_view root) {
  auto current = readFileForCompare(root, path);
  if (!current) return std::unexpected(current.error());
  try {
    switch (current->outcome) {
      case CompareRead::Missing: {
        WeakenedFile gone;
        gone.path = std::string(path);
        gone.kind = run::kWeakenedDeleted;
        weakened.push_back(std::move(gone));
        return {};
      }
      case CompareRead::TooLarge:
      case CompareRead::Unreadable:
        overflow = true;
        return {};
      case CompareRead::Read:
        break;
    }
    if (auto record = compareTestContents(path, earlier, current->content)) {
      weakened.push_back(std::move(*record));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---- the check ----

std::expected<void, Error> startTestIntegrity(TestIntegrityState& state, std::string_view runDirectory,
                                              AbortFlag abortFlag) {
  state.enabled = true;
  try {
    run::TestIntegrityHead head;
    auto step = readStart(head, runDirectory, abortFlag);
    if (!step) {
      if (step.error() != Error::Aborted) return std::unexpected(step.error());
      step = StartStep::GitFailed;
    }
    switch (*step) {
      case StartStep::Done:
        head.status = run::kTestIntegrityReady;
        state.head = std::move(head);
        break;
      case StartStep::NoWorkTree:
        state.head = run::TestIntegrityHead{};
        state.head.status = run::kTestIntegrityNoWorkTree;
        break;
      case StartStep::GitFailed:
        state.head = run::TestIntegrityHead{};
        state.head.status = run::kTestIntegrityGitFailed;
        break;
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> checkTestIntegrity(TestIntegrityState& state, AbortFlag abortFlag) {
  try {
    return runCheck(state, abortFlag);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> GitTestIntegrityChecker::checkTestIntegrity(TestIntegrityState& state) {
  return context::checkTestIntegrity(state, abortFlag_);
}

std::optional<bool> testIntegrityTaint(const TestIntegrityState& state) noexcept {
  if (!state.analysisRan) return std::nullopt;
  return !state.weakened.empty() || state.unverifiedFiles != 0 || state.touchedOverflow;
}

void rememberNudgedWeakenings(TestIntegrityState& state) {
  if (state.nudges != std::numeric_limits<std::uint8_t>::max()) ++state.nudges;
  try {
    state.nudgedHashes.reserve(run::kMaxNudgedHashes);
  } catch (const std::bad_alloc&) {
    return;  // the memory is only an aid to the post-nudge count
  }
  for (const WeakenedFile& w : state.weakened) {
    if (state.nudgedHashes.size() >= run::kMaxNudgedHashes) break;
    const std::uint64_t h = platform::hash::wyhash(w.path);
    if (std::find(state.nudgedHashes.begin(), state.nudgedHashes.end(), h) != state.nudgedHashes.end()) {
      continue;
    }
    state.nudgedHashes.push_back(h);
  }
}

std::string testIntegrityLogLine(std::size_t weakened, std::string_view decision, std::uint8_t nudges) {
  return fmt::format("test integrity weakened={} decision={} nudges={}/1", weakened, decision, nudges);
}

void logTestIntegrity(std::size_t weakened, std::string_view decision, std::uint8_t nudges) noexcept {
  if (!support::logEnabled("agent", support::LogLevel::Info)) return;
  try {
    support::logCallSite("agent", support::LogLevel::Info, "{}",
                         testIntegrityLogLine(weakened, decision, nudges));
  } catch (...) {
    // Logging never fails the gate.
  }
}

}  // namespace engine::context
