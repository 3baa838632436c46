// BashOutput, in four phases: argument checks (parseArguments), preparing the call under the
// table lock (prepare), the wait (waitForJob) and the answer with its write-back (answer).
#include "engine/tools/shell/bash_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/support/abort_flag.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/artifacts/projection.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/shell/shell_launcher.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

enum class Mode : std::uint8_t { Exit, Output, Quiet, Pattern };

std::string_view modeWord(Mode mode) noexcept {
  switch (mode) {
    case Mode::Exit: return "exit";
    case Mode::Output: return "output";
    case Mode::Quiet: return "quiet";
    case Mode::Pattern: return "pattern";
  }
  return "exit";
}

struct Arguments {
  std::string jobId;
  bool stdoutOn = true;
  bool stderrOn = true;
  std::optional<std::uint64_t> stdoutSince;
  std::optional<std::uint64_t> stderrSince;
  std::optional<std::uint64_t> waitMs;
  std::optional<std::uint64_t> maxBytes;
  std::optional<Mode> until;
  std::optional<std::uint64_t> quietMs;
  std::optional<std::string> pattern;
  Mode mode = Mode::Exit;
};

std::unexpected<Error> fail(ToolContext& context, Error error, std::string_view message = {}) {
  if (context.errorDetail != nullptr && !message.empty()) context.errorDetail->assign(message);
  return std::unexpected(error);
}

bool absent(const json::Value* v) { return v == nullptr || v->isNull(); }

// A JSON integer literal of 0 or more.
std::optional<std::uint64_t> jsonUnsigned(const json::Value& v) {
  const json::Number* n = v.asNumber();
  if (n == nullptr || n->text().find_first_of(".eE") != std::string_view::npos) return {};
  return n->asUint64();
}

// A JSON integer literal of 0 or more, or a string of decimal digits.
std::optional<std::uint64_t> unsignedOrDigits(const json::Value& v) {
  if (const auto s = v.asString()) {
    auto parsed = support::parseUnsignedDecimal(*s);
    return parsed ? std::optional<std::uint64_t>(*parsed) : std::nullopt;
  }
  return jsonUnsigned(v);
}

// An absent, null, boolean or "true"/"false" channel flag.
std::optional<bool> channelFlag(const json::Value* v) {
  if (absent(v)) return true;
  if (const auto b = v->asBool()) return *b;
  if (const auto s = v->asString()) {
    if (*s == "true") return true;
    if (*s == "false") return false;
  }
  return std::nullopt;
}

std::expected<Arguments, Error> parseArguments(ToolContext& context, std::string_view input) {
  auto parsed = json::parse(input);
  if (!parsed) {
    if (parsed.error().code == json::ParseErrorCode::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }
    return fail(context, Error::InvalidBashOutputArgs,
                "BashOutput arguments must be one JSON object with no duplicate keys");
  }
  if (!parsed->isObject()) {
    return fail(context, Error::InvalidBashOutputArgs,
                "BashOutput arguments must be one JSON object with no duplicate keys");
  }
  const json::Value& doc = *parsed;
  Arguments args;

  const json::Value* jobId = doc.find("job_id");
  if (absent(jobId)) return std::unexpected(Error::MissingJobId);
  if (!jobId->isString()) {
    return fail(context, Error::InvalidJobId, "BashOutput job_id must be a string");
  }
  args.jobId = std::string(*jobId->asString());

  const auto out = channelFlag(doc.find("stdout"));
  if (!out) return fail(context, Error::InvalidChannelFlag, "BashOutput stdout must be true or false");
  const auto err = channelFlag(doc.find("stderr"));
  if (!err) return fail(context, Error::InvalidChannelFlag, "BashOutput stderr must be true or false");
  args.stdoutOn = *out;
  args.stderrOn = *err;

  for (const auto& [key, slot] : {std::pair{"stdout_since_byte", &args.stdoutSince},
                                  std::pair{"stderr_since_byte", &args.stderrSince}}) {
    const json::Value* v = doc.find(key);
    if (absent(v)) continue;
    *slot = unsignedOrDigits(*v);
    if (!*slot) {
      return fail(context, Error::InvalidSinceByte,
                  "BashOutput *_since_byte must be a non-negative integer");
    }
  }

  if (const json::Value* v = doc.find("wait_ms"); !absent(v)) {
    args.waitMs = jsonUnsigned(*v);
    if (!args.waitMs || *args.waitMs > kBashOutputMaxWaitMs) {
      return fail(context, Error::InvalidWaitMs, "BashOutput wait_ms must be an integer in 0..600000");
    }
  }
  if (const json::Value* v = doc.find("max_bytes"); !absent(v)) {
    args.maxBytes = jsonUnsigned(*v);
    if (!args.maxBytes || *args.maxBytes < 1 || *args.maxBytes > kBashOutputMaxBytes) {
      return fail(context, Error::InvalidMaxBytes,
                  "BashOutput max_bytes must be an integer in 1..262144");
    }
  }
  if (const json::Value* v = doc.find("until"); !absent(v)) {
    const auto word = v->asString();
    if (word == "exit") args.until = Mode::Exit;
    else if (word == "output") args.until = Mode::Output;
    else if (word == "quiet") args.until = Mode::Quiet;
    else if (word == "pattern") args.until = Mode::Pattern;
    else {
      return fail(context, Error::InvalidUntil,
                  "BashOutput until must be one of \"exit\", \"output\", \"quiet\", \"pattern\"");
    }
  }
  if (const json::Value* v = doc.find("quiet_ms"); !absent(v)) {
    args.quietMs = unsignedOrDigits(*v);
    if (!args.quietMs || *args.quietMs < kBashOutputMinQuietMs ||
        *args.quietMs > kBashOutputMaxQuietMs) {
      return fail(context, Error::InvalidQuietMs, "BashOutput quiet_ms must be in 200..600000");
    }
  }
  if (const json::Value* v = doc.find("pattern"); !absent(v)) {
    const auto text = v->asString();
    if (!text || text->empty() || text->size() > kBashOutputMaxPattern) {
      return fail(context, Error::InvalidPattern,
                  "BashOutput pattern must be a non-empty string of at most 256 bytes");
    }
    args.pattern = std::string(*text);
  }

  if (!args.until && args.quietMs && args.pattern) {
    return fail(context, Error::InvalidUntil, "BashOutput takes quiet_ms or pattern, not both");
  }
  if (args.until && *args.until != Mode::Pattern && args.pattern) {
    return fail(context, Error::InvalidPattern,
                "BashOutput pattern only applies to until \"pattern\"");
  }
  if (args.until && *args.until != Mode::Quiet && args.quietMs) {
    return fail(context, Error::InvalidQuietMs,
                "BashOutput quiet_ms only applies to until \"quiet\"");
  }
  if (args.until == Mode::Pattern && !args.pattern) {
    return fail(context, Error::InvalidPattern, "BashOutput until \"pattern\" needs a pattern");
  }
  args.mode = args.until   ? *args.until
              : args.quietMs ? Mode::Quiet
              : args.pattern ? Mode::Pattern
                             : Mode::Exit;
  const bool anyChannel = args.stdoutOn || args.stderrOn;
  if ((args.mode == Mode::Output || args.mode == Mode::Quiet) && !anyChannel) {
    return fail(context, Error::InvalidUntil,
                "BashOutput until output/quiet needs stdout or stderr to watch");
  }
  if (args.mode == Mode::Pattern && !anyChannel) {
    return fail(context, Error::InvalidPattern, "BashOutput pattern needs stdout or stderr to search");
  }
  return args;
}

// The current size of an open file; none when it cannot be read.
std::optional<std::uint64_t> fileSize(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The longest prefix of the text whose escaped size fits the share, never ending inside a
// character.
std::size_t textPrefixWithin(std::string_view text, std::uint64_t share) noexcept {
  std::uint64_t used = 0;
  std::size_t cut = 0;
  while (cut < text.size()) {
    const std::uint64_t size = support::shortEscapedByteSize(static_cast<unsigned char>(text[cut]));
    if (used + size > share) break;
    used += size;
    ++cut;
  }
  while (cut > 0 && cut < text.size() && isContinuation(static_cast<unsigned char>(text[cut]))) {
    --cut;
  }
  return cut;
}

// The bytes without a character that the end of the read cut short (a lead byte followed by
// fewer continuation bytes than it announces), so that text read in a window is still text.
std::string_view withoutCutCharacter(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if (isContinuation(c)) continue;
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? bytes.substr(0, n - back) : bytes;
  }
  return bytes;
}

// Sleeps for ms, waking early when the abort flag is raised; true when it was.
bool sleepUnlessAborted(const support::AbortFlag* flag, std::uint64_t ms) {
  constexpr std::uint64_t kSlice = 20;
  while (ms > 0) {
    if (support::abortRequested(flag)) return true;
    const std::uint64_t step = std::min(ms, kSlice);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    ms -= step;
  }
  return support::abortRequested(flag);
}

// One selected channel during the call.
struct Channel {
  std::string_view name;
  bool selected = false;
  support::UniqueFd fd;
  std::uint64_t cursor = 0;
  std::uint64_t cap = 1;
  // Backlog sizing: escaped size of [cursor, countedTo).
  std::uint64_t countedTo = 0;
  std::uint64_t escaped = 0;
  std::optional<PatternSearch> search;
};

struct JobSnapshot {
  JobStatus status = JobStatus::Running;
  std::int32_t exitCode = 0;
  bool exitCodePresent = false;
};

// Looks the job up again (reaping first). JobNotFound when it is gone or changed owner.
std::expected<JobSnapshot, Error> lookUp(JobTable& table, const std::string& id,
                                         const OwnerKey& owner) {
  std::lock_guard lock(table.mutex());
  reapBackgroundJobs(table);
  const JobRecord* record = table.findJob(id);
  if (record == nullptr || record->ownerKey != owner) return std::unexpected(Error::JobNotFound);
  return JobSnapshot{record->status, record->exitCode, record->exitCodePresent};
}

class Call {
 public:
  Call(ToolContext& context, Arguments args) : context_(context), args_(std::move(args)) {
    channels_[0].name = "stdout";
    channels_[1].name = "stderr";
  }

  std::expected<std::string, Error> run() {
    if (auto prepared = prepare(); !prepared) return std::unexpected(prepared.error());
    if (auto waited = waitForJob(); !waited) return std::unexpected(waited.error());
    return answer();
  }

 private:
  std::expected<void, Error> prepare();
  std::expected<void, Error> waitForJob();
  std::expected<std::string, Error> answer();
  // The check of the wait's mode; the word that ends the call, or none.
  std::expected<std::optional<std::string_view>, Error> check();
  std::expected<bool, Error> backlogFills();

  ToolContext& context_;
  Arguments args_;
  std::array<Channel, 2> channels_;
  JobSnapshot job_;
  std::uint64_t startMs_ = 0;
  std::uint64_t endMs_ = 0;
  std::uint64_t waitMs_ = 0;
  std::uint64_t allowance_ = 0;
  std::uint64_t quietSize_ = 0;
  std::uint64_t quietChangedMs_ = 0;
  std::uint64_t minWaitMs_ = 0;
  std::uint8_t lowYield_ = 0;
  Mode mode_ = Mode::Exit;
  bool guard_ = false;
  std::string_view returnedOn_;
  std::optional<std::pair<std::size_t, std::uint64_t>> match_;
};

std::expected<void, Error> Call::prepare() {
  if (context_.jobTable == nullptr) return std::unexpected(Error::JobsNotAvailable);
  JobTable& table = *context_.jobTable;
  std::string paths[2];
  std::uint64_t cursors[2] = {0, 0};
  std::uint64_t lastPollMs = 0;
  std::uint8_t lowYield = 0;
  {
    std::lock_guard lock(table.mutex());
    reapBackgroundJobs(table);
    const JobRecord* record = table.findJob(args_.jobId);
    if (record == nullptr || record->ownerKey != context_.ownerKey) {
      return std::unexpected(Error::JobNotFound);
    }
    job_ = JobSnapshot{record->status, record->exitCode, record->exitCodePresent};
    paths[0] = record->stdoutPath;
    paths[1] = record->stderrPath;
    cursors[0] = record->stdoutCursor;
    cursors[1] = record->stderrCursor;
    lastPollMs = record->lastPollMs;
    lowYield = record->lowYieldPolls;
  }
  const bool selected[2] = {args_.stdoutOn, args_.stderrOn};
  const std::optional<std::uint64_t> since[2] = {args_.stdoutSince, args_.stderrSince};
  constexpr std::string_view kOutside[2] = {"BashOutput stdout_since_byte is outside the spool",
                                            "BashOutput stderr_since_byte is outside the spool"};
  for (std::size_t i = 0; i < 2; ++i) {
    Channel& ch = channels_[i];
    ch.selected = selected[i];
    if (!ch.selected) continue;
    ch.cursor = since[i].value_or(cursors[i]);
    ch.countedTo = ch.cursor;
    ch.fd.reset(support::openPosix(paths[i].c_str(), support::OpenFlags{}, 0));
    const auto size = fileSize(ch.fd.get());
    if (size && ch.cursor > *size) return fail(context_, Error::InvalidSinceByte, kOutside[i]);
  }

  startMs_ = support::nowMonotonicMs();
  waitMs_ = args_.waitMs.value_or(kBashOutputDefaultWaitMs);
  mode_ = args_.mode;
  const bool recent = lastPollMs != 0 && startMs_ >= lastPollMs &&
                      startMs_ - lastPollMs <= kPollGuardWindowMs;
  lowYield_ = recent ? lowYield : 0;
  const bool anyChannel = args_.stdoutOn || args_.stderrOn;
  std::uint64_t room = kBashOutputRoom;
  if (waitMs_ != 0 && job_.status == JobStatus::Running && anyChannel &&
      lowYield_ >= kPollGuardThreshold) {
    guard_ = true;
    minWaitMs_ = pollGuardMinWaitMs(lowYield_);
    waitMs_ = std::max(waitMs_, minWaitMs_);
    if (mode_ == Mode::Output || mode_ == Mode::Quiet) mode_ = Mode::Exit;
    room = kBashOutputGuardRoom;
  }
  allowance_ = context_.resultBudgetBytes > room ? context_.resultBudgetBytes - room : 0;
  const std::uint64_t cap =
      args_.maxBytes.value_or(std::clamp<std::uint64_t>(allowance_, 1, kBashOutputMaxBytes));
  for (Channel& ch : channels_) {
    ch.cap = cap;
    if (ch.selected && mode_ == Mode::Pattern) ch.search.emplace(*args_.pattern, ch.cursor);
  }
  quietChangedMs_ = startMs_;
  for (const Channel& ch : channels_) {
    if (ch.selected) quietSize_ += fileSize(ch.fd.get()).value_or(0);
  }
  return {};
}

std::expected<bool, Error> Call::backlogFills() {
  std::uint64_t raw = 0;
  for (const Channel& ch : channels_) {
    if (!ch.selected) continue;
    const std::uint64_t size = fileSize(ch.fd.get()).value_or(0);
    const std::uint64_t unread = size > ch.cursor ? size - ch.cursor : 0;
    // Under the guard a tiny page no longer counts as full.
    if (unread >= ch.cap && !(guard_ && ch.cap < 256)) return true;
    raw += std::min(unread, ch.cap);
  }
  if (raw >= allowance_) return true;
  // Escaped sizes only grow from the raw ones: count the new unread bytes up to each cap.
  std::uint64_t escaped = 0;
  for (Channel& ch : channels_) {
    if (!ch.selected || !ch.fd.valid()) continue;
    const std::uint64_t size = fileSize(ch.fd.get()).value_or(0);
    const std::uint64_t limit = std::min(size, ch.cursor + ch.cap);
    char piece[kReadChunk];
    while (ch.countedTo < limit) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, limit - ch.countedTo));
      const ssize_t got = ::pread(ch.fd.get(), piece, want, static_cast<off_t>(ch.countedTo));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::ReadFailed);
      }
      if (got == 0) break;
      for (ssize_t i = 0; i < got; ++i) ch.escaped += support::shortEscapedByteSize(static_cast<unsigned char>(piece[i]));
      ch.countedTo += static_cast<std::uint64_t>(got);
    }
    escaped += ch.escaped;
  }
  return escaped >= allowance_;
}

std::expected<std::optional<std::string_view>, Error> Call::check() {
  switch (mode_) {
    case Mode::Output:
      for (const Channel& ch : channels_) {
        if (ch.selected && fileSize(ch.fd.get()).value_or(0) > ch.cursor) {
          return std::optional<std::string_view>("output");
        }
      }
      return std::optional<std::string_view>{};
    case Mode::Exit:
    case Mode::Quiet: {
      auto fills = backlogFills();
      if (!fills) return std::unexpected(fills.error());
      if (*fills) return std::optional<std::string_view>("backlog");
      return std::optional<std::string_view>{};
    }
    case Mode::Pattern:
      for (std::size_t i = 0; i < channels_.size(); ++i) {
        Channel& ch = channels_[i];
        if (!ch.selected || !ch.fd.valid()) continue;
        auto found = ch.search->pass(ch.fd.get(), fileSize(ch.fd.get()).value_or(0));
        if (!found) return std::unexpected(found.error());
        if (*found) {
          match_ = std::pair{i, **found};
          return std::optional<std::string_view>("pattern");
        }
      }
      return std::optional<std::string_view>{};
  }
  return std::optional<std::string_view>{};
}

std::expected<void, Error> Call::waitForJob() {
  endMs_ = startMs_;
  if (job_.status != JobStatus::Running) {
    returnedOn_ = "exit";
    return {};
  }
  if (waitMs_ == 0) {
    returnedOn_ = "snapshot";
    return {};
  }
  auto first = check();
  if (!first) return std::unexpected(first.error());
  if (*first) {
    returnedOn_ = **first;
    endMs_ = support::nowMonotonicMs();
    return {};
  }
  const std::uint64_t deadline = startMs_ + waitMs_;
  for (;;) {
    if (support::abortRequested(context_.abortFlag)) return std::unexpected(Error::Aborted);
    auto snapshot = lookUp(*context_.jobTable, args_.jobId, context_.ownerKey);
    if (!snapshot) return std::unexpected(snapshot.error());
    job_ = *snapshot;
    if (job_.status != JobStatus::Running) {
      returnedOn_ = "exit";
      break;
    }
    auto ended = check();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      returnedOn_ = **ended;
      break;
    }
    const std::uint64_t now = support::nowMonotonicMs();
    if (mode_ == Mode::Quiet) {
      std::uint64_t size = 0;
      bool unread = false;
      for (const Channel& ch : channels_) {
        if (!ch.selected) continue;
        const std::uint64_t s = fileSize(ch.fd.get()).value_or(0);
        size += s;
        unread = unread || s > ch.cursor;
      }
      if (size != quietSize_) {
        quietSize_ = size;
        quietChangedMs_ = now;
      } else if (unread && now - quietChangedMs_ >= args_.quietMs.value_or(kBashOutputDefaultQuietMs)) {
        returnedOn_ = "quiet";
        break;
      }
    }
    if (now >= deadline) {
      returnedOn_ = "deadline";
      break;
    }
    bool searching = false;
    for (const Channel& ch : channels_) searching = searching || (ch.search && ch.search->stoppedShort());
    if (!searching && sleepUnlessAborted(context_.abortFlag,
                                         std::min(kBashOutputMaxSleepMs, deadline - now))) {
      return std::unexpected(Error::Aborted);
    }
  }
  const std::uint64_t now = support::nowMonotonicMs();
  endMs_ = std::max(now, startMs_);
  return {};
}

std::expected<std::string, Error> Call::answer() {
  ChannelRead reads[2];
  std::uint64_t needs[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!channels_[i].selected) continue;
    auto read = readChannel(channels_[i].fd.get(), channels_[i].cursor, channels_[i].cap);
    if (!read) return std::unexpected(read.error());
    reads[i] = std::move(*read);
    needs[i] = channelNeed(reads[i].bytes, reads[i].text);
  }
  // Share the allowance when the channels together need more.
  std::uint64_t shares[2] = {needs[0], needs[1]};
  if (needs[0] + needs[1] > allowance_) {
    const std::uint64_t half = allowance_ / 2;
    if (!channels_[1].selected) shares[0] = allowance_;
    else if (!channels_[0].selected) shares[1] = allowance_;
    else if (needs[0] <= half) shares[1] = allowance_ - needs[0];
    else if (needs[1] <= half) shares[0] = allowance_ - needs[1];
    else {
      shares[0] = half;
      shares[1] = allowance_ - half;
    }
  }

  std::string out = R"({"job_id":)";
  support::writeJsonString(out, args_.jobId);
  out += R"(,"status":")";
  out += jobStatusWord(job_.status);
  out += '"';
  if (job_.exitCodePresent) fmt::format_to(std::back_inserter(out), R"(,"exit_code":{})", job_.exitCode);
  std::uint64_t next[2] = {channels_[0].cursor, channels_[1].cursor};
  std::uint64_t returnedTotal = 0;
  bool anyTruncated = false;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!channels_[i].selected) continue;
    const ChannelRead& r = reads[i];
    const std::string_view bytes = r.bytes;
    const std::size_t keep =
        r.text ? textPrefixWithin(bytes, shares[i])
               : static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), shares[i] / 4 * 3));
    next[i] = r.cursor + keep;
    const bool truncated = keep < r.readBytes || next[i] < r.total;
    anyTruncated = anyTruncated || truncated;
    returnedTotal += keep;
    fmt::format_to(std::back_inserter(out), R"(,"{}":)", channels_[i].name);
    writeChannelText(out, bytes.substr(0, keep), r.text);
    fmt::format_to(std::back_inserter(out), R"(,"{}_encoding":"{}")", channels_[i].name,
                   r.text ? "utf-8" : "base64");
    writeChannelCursors(out, channels_[i].name, r.total, next[i], truncated);
  }
  const std::uint64_t waited = endMs_ >= startMs_ ? endMs_ - startMs_ : 0;
  fmt::format_to(std::back_inserter(out), R"(,"waited_ms":{},"returned_on":"{}")", waited,
                 returnedOn_);
  if (mode_ == Mode::Pattern) {
    if (match_) {
      fmt::format_to(std::back_inserter(out), R"(,"pattern_match":{{"channel":"{}","offset":{}}})",
                     channels_[match_->first].name, match_->second);
    } else {
      out += R"(,"pattern_searched_to":{)";
      bool first = true;
      for (const Channel& ch : channels_) {
        if (!ch.selected) continue;
        const std::uint64_t to = ch.search ? ch.search->searchedTo() : ch.cursor;
        fmt::format_to(std::back_inserter(out), R"({}"{}":{})", first ? "" : ",", ch.name, to);
        first = false;
      }
      out += '}';
    }
  }
  const bool running = job_.status == JobStatus::Running;
  if (guard_) {
    fmt::format_to(std::back_inserter(out),
                   R"(,"poll_guard":{{"low_yield_polls":{},"until":"{}","min_wait_ms":{}}})",
                   lowYield_, modeWord(mode_), minWaitMs_);
    if (running && returnedOn_ == "deadline" && !anyTruncated && !match_) {
      out += R"(,"note":)";
      support::writeJsonString(
          out, mode_ == Mode::Pattern
                   ? "Several polls in a row returned only a few bytes while this job kept "
                     "running, so this call ignored other output and waited up to the larger of "
                     "wait_ms and poll_guard.min_wait_ms for your pattern; it has not appeared "
                     "yet. Poll again with the same pattern when you need it, do other work "
                     "meanwhile, or KillShell the job."
                   : "Several polls in a row returned only a few bytes while this job kept "
                     "running, so this call ignored progress output and waited up to the larger "
                     "of wait_ms and poll_guard.min_wait_ms for the job to end. Its exit is "
                     "announced to you automatically: do other work or end your turn instead of "
                     "polling again.");
    }
  }
  out += '}';

  // Write back: cursors, the guard's accounting, exit_reported.
  std::lock_guard lock(context_.jobTable->mutex());
  JobRecord* record = context_.jobTable->findJob(args_.jobId);
  if (record == nullptr || record->ownerKey != context_.ownerKey) {
    return std::unexpected(Error::JobNotFound);
  }
  if (channels_[0].selected) record->stdoutCursor = next[0];
  if (channels_[1].selected) record->stderrCursor = next[1];
  if (!running) {
    record->lowYieldPolls = 0;
    record->lastPollMs = 0;
    record->exitReported = true;
  } else if (returnedOn_ == "exit" || returnedOn_ == "pattern") {
    record->lowYieldPolls = 0;
    record->lastPollMs = 0;
  } else if (returnedOn_ != "snapshot") {
    const bool large = returnedTotal > kLowYieldBytes && (!guard_ || anyTruncated);
    if (large) {
      record->lowYieldPolls = 0;
      record->lastPollMs = 0;
    } else {
      const bool recent = record->lastPollMs != 0 && startMs_ >= record->lastPollMs &&
                          startMs_ - record->lastPollMs <= kPollGuardWindowMs;
      const std::uint8_t base = recent ? record->lowYieldPolls : 0;
      record->lowYieldPolls = base == 255 ? 255 : static_cast<std::uint8_t>(base + 1);
      record->lastPollMs = std::max<std::uint64_t>(support::nowMonotonicMs(), 1);
    }
  }
  return out;
}

}  // namespace

std::uint64_t pollGuardMinWaitMs(std::uint8_t lowYieldPolls) noexcept {
  switch (lowYieldPolls) {
    case 0: case 1: case 2: return 0;
    case 3: return 30000;
    case 4: return 60000;
    case 5: return 120000;
    case 6: return 240000;
    default: return 300000;
  }
}

std::expected<ChannelRead, Error> readChannel(int fd, std::uint64_t cursor, std::uint64_t cap) {
  ChannelRead r;
  r.cursor = cursor;
  if (fd < 0) return r;
  r.total = fileSize(fd).value_or(0);
  const std::uint64_t want = r.total > cursor ? std::min(r.total - cursor, cap + 3) : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t piece = std::min(kReadChunk, bytes.size() - got);
    const ssize_t n = ::pread(fd, bytes.data() + got, piece, static_cast<off_t>(cursor + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::ReadFailed);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  r.readBytes = got;
  // A read that stopped inside the file may have cut its last character short.
  const std::string_view whole = cursor + got < r.total ? withoutCutCharacter(bytes) : std::string_view(bytes);
  r.text = support::isValidUtf8(whole);
  const std::size_t keep = r.text ? support::truncateUtf8(whole, static_cast<std::size_t>(cap)).size()
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(got, cap));
  bytes.resize(keep);
  r.bytes = std::move(bytes);
  return r;
}

std::uint64_t channelNeed(std::string_view bytes, bool text) noexcept {
  if (!text) return 4 * ((bytes.size() + 2) / 3);
  std::uint64_t need = 0;
  for (const char c : bytes) need += support::shortEscapedByteSize(static_cast<unsigned char>(c));
  return need;
}

void writeChannelText(std::string& out, std::string_view bytes, bool text) {
  writePreviewString(out, bytes, text);
}

void writeChannelCursors(std::string& out, std::string_view name, std::uint64_t total,
                         std::uint64_t nextOffset, bool truncated) {
  fmt::format_to(std::back_inserter(out),
                 R"(,"{0}_total_bytes":{1},"{0}_next_offset":{2},"{0}_truncated":{3})", name,
                 total, nextOffset, truncated ? "true" : "false");
}

PatternSearch::PatternSearch(std::string_view pattern, std::uint64_t start) noexcept
    : pattern_(pattern.substr(0, kBashOutputMaxPattern)), searchedTo_(start) {}

std::expected<std::optional<std::uint64_t>, Error> PatternSearch::pass(int fd, std::uint64_t size) {
  stoppedShort_ = false;
  std::uint64_t passed = 0;
  const std::size_t keep = pattern_.size() - 1;
  while (searchedTo_ < size) {
    if (passed >= kSearchPassBytes) {
      stoppedShort_ = true;
      break;
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({kSearchChunk, size - searchedTo_, kSearchPassBytes - passed}));
    const ssize_t n = ::pread(fd, buffer_.data() + carry_, want, static_cast<off_t>(searchedTo_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::ReadFailed);
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    bytesRead_ += got;
    passed += got;
    const std::size_t filled = carry_ + got;
    const std::uint64_t bufferStart = searchedTo_ - carry_;
    searchedTo_ += got;
    const void* hit = ::memmem(buffer_.data(), filled, pattern_.data(), pattern_.size());
    if (hit != nullptr) {
      const auto at = static_cast<std::uint64_t>(static_cast<const char*>(hit) - buffer_.data());
      return std::optional<std::uint64_t>(bufferStart + at);
    }
    // Keep the tail that could begin a match ending in the next chunk.
    const std::size_t tail = std::min(keep, filled);
    std::memmove(buffer_.data(), buffer_.data() + filled - tail, tail);
    carry_ = tail;
  }
  return std::optional<std::uint64_t>{};
}

std::expected<std::string, Error> bashOutputTool(ToolContext& context, std::string_view input) {
  auto args = parseArguments(context, input);
  if (!args) return std::unexpected(args.error());
  if (context.jobTable == nullptr) return std::unexpected(Error::JobsNotAvailable);
  Call call(context, std::move(*args));
  return call.run();
}

}  // namespace engine::tools
