/*
 * Frees transcript texts early, checks block kinds, and starts and joins worker threads. A
 * worker's thread runs its body and marks completion as its last step; joinRunWorkers waits for
 * it, checks that mark, and then frees results and spool files unless the loop took them over. A
 * failed check ends in brokenInvariant, which prints one line and aborts. Memory is given back by
 * swapping with an empty string or vector, since clear would keep the capacity.
 */
#include "engine/run/transcript_records.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/support/logger.h"
#include "platform/thread/thread_name.h"

namespace engine::run {
namespace {

// Ends the process with one line on standard error: the loop's records are no longer what it
// built, and going on would read the wrong texts.
[[noreturn]] void brokenInvariant(std::string_view message) noexcept {
  {
    // The inner block gives the lock back before the abort. The print is bounded by a precision
    // because a string_view need not end in a NUL.
    std::lock_guard<std::mutex> hold(support::stderrLock());
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
  std::abort();
}

// Empties a text and gives its memory back.
void releaseText(std::string& text) noexcept { std::string().swap(text); }

void releaseWorkerResults(RunWorker& worker) noexcept {
  releaseText(worker.resultBuffer);
  for (WorkerResultEntry& entry : worker.results) {
    releaseText(entry.first);
    releaseText(entry.second);
    releaseText(entry.third);
  }
  std::vector<WorkerResultEntry>().swap(worker.results);
  std::vector<std::string>().swap(worker.records);
}

void releaseWorkerSpools(RunWorker& worker) noexcept {
  // Keeps the index inside the array: a spoolCount of 3 would still visit only slots 0 and 1.
  const std::size_t count = std::min<std::size_t>(worker.spoolCount, worker.spools.size());
  for (std::size_t i = 0; i < count; ++i) {
    WorkerSpool& spool = worker.spools[i];
    // A memory spool is passed over with its texts and its present flag unchanged.
    if (!spool.present || spool.kind != WorkerSpoolKind::File) continue;
    // A path that cannot name a file (empty, or with a NUL inside) is skipped; a file that is
    // already gone does not stop the release.
    if (!spool.path.empty() && spool.path.find('\0') == std::string::npos) (void)::unlink(spool.path.c_str());
    releaseText(spool.path);
    releaseText(spool.first);
    releaseText(spool.second);
    // A later join of the same set then skips this slot and does not unlink again.
    spool.present = false;
  }
}

}  // namespace

std::string_view contentBlockKindName(BlockKind kind) noexcept {
  switch (kind) {
    case BlockKind::Text:
      return "text";
    case BlockKind::ToolUse:
      return "tool_use";
    case BlockKind::ToolResult:
      return "tool_result";
    case BlockKind::Thinking:
      return "thinking";
    case BlockKind::Image:
      return "image";
    case BlockKind::ReasoningItem:
      return "reasoning_item";
  }
  // Reached by a value that matches no enumerator, such as a cast 6.
  return "invalid";
}

const ContentBlock& requireBlockKind(const ContentBlock& block, BlockKind expected) noexcept {
  if (block.kind != expected) {
    // format_to_n returns the untruncated length, so the min below keeps the view inside the
    // buffer. The longest mismatch, reasoning_item with tool_result, takes 71 characters.
    char line[128];
    const auto written = fmt::format_to_n(line, sizeof line, "content block kind mismatch: expected {}, found {}",
                                          contentBlockKindName(expected), contentBlockKindName(block.kind));
    brokenInvariant(std::string_view(line, std::min(written.size, sizeof line)));
  }
  return block;
}

// The cast selects the const overload; without it this function would call itself without end.
ContentBlock& requireBlockKind(ContentBlock& block, BlockKind expected) noexcept {
  (void)requireBlockKind(static_cast<const ContentBlock&>(block), expected);
  return block;
}

void freeContentBlock(ContentBlock& block) noexcept {
  releaseText(block.first);
  releaseText(block.second);
  if (block.kind == BlockKind::ToolUse) releaseText(block.third);
}

void freeMessageBlocks(std::vector<ContentBlock>& blocks) noexcept {
  for (ContentBlock& block : blocks) freeContentBlock(block);
  std::vector<ContentBlock>().swap(blocks);
}

void freeMessageList(Transcript& transcript) noexcept {
  // Held until the summary is gone, so no other holder of the lock sees a half-released
  // transcript.
  std::unique_lock hold(transcript.lock);
  for (TranscriptMessage& message : transcript.messages) freeMessageBlocks(message.blocks);
  std::vector<TranscriptMessage>().swap(transcript.messages);
  releaseText(transcript.summary);
}

RunWorker& startRunWorker(RunWorkerSet& set, std::function<void(RunWorker&)> body) {
  // The unique_ptr keeps the worker's address fixed when the vector grows; the thread and the
  // caller both hold a reference to it.
  set.workers.push_back(std::make_unique<RunWorker>());
  RunWorker& worker = *set.workers.back();
  worker.body = std::move(body);
  // Must precede the thread, or it could overwrite the Finished that a short body has already
  // stored.
  worker.completion.store(WorkerCompletion::Running, std::memory_order_relaxed);
  try {
    worker.thread = std::thread([&worker] {
      platform::nameThisThread("dvz-early-tool");
      worker.body(worker);
      worker.completion.store(WorkerCompletion::Finished, std::memory_order_release);
    });
    worker.started = true;
  } catch (const std::system_error&) {
    // The thread could not be made; the body stays in the worker, not run.
    worker.completion.store(WorkerCompletion::NotStarted, std::memory_order_relaxed);
    worker.started = false;
  }
  return worker;
}

void joinRunWorkers(RunWorkerSet& set) noexcept {
  for (const std::unique_ptr<RunWorker>& slot : set.workers) {
    if (!slot) continue;
    RunWorker& worker = *slot;
    if (worker.started) {
      if (worker.thread.joinable()) worker.thread.join();
      // Finished is stored after the body returns, so once the thread is joined no other value is
      // possible in a sound run.
      if (worker.completion.load(std::memory_order_acquire) != WorkerCompletion::Finished) {
        brokenInvariant("early tool worker joined before it finished");
      }
      // Destroys the body's captures, which must wait until the thread has stopped using them.
      worker.body = nullptr;
      worker.started = false;
    }
    // Tested after the join, so a handed-over worker is still waited for. A worker that never
    // started passes here too and is released.
    if (worker.handedOver) continue;
    releaseWorkerResults(worker);
    releaseWorkerSpools(worker);
  }
}

}  // namespace engine::run
