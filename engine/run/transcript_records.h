// Transcript records as the turn loop handles them, and the end of a turn's early workers.
//
// - contentBlockKindName: the word of a block kind ("text", "tool_use", "tool_result",
//   "thinking", "image", "reasoning_item").
// - requireBlockKind: the checked view of a block as one kind. Reading a block as a kind other
//   than its own is a broken invariant of the loop: the process ends with a message naming
//   both kinds.
// - freeContentBlock, freeMessageBlocks, freeMessageList: release a transcript's texts at once
//   rather than when its owner goes away (a discarded child transcript, a dropped block list).
//   Ownership itself is RAII; these only return the memory early.
// - RunWorkerSet and joinRunWorkers: the read-only tool calls the loop starts on worker
//   threads while the model is still streaming. joinRunWorkers waits for every started worker,
//   without a time limit, and releases what the loop was not handed: result texts, and the
//   output spool files a worker left on disk (a file already gone is no failure).
//
// Threads: a worker touches only its own record until it has finished; joinRunWorkers runs on
// the loop's thread. startRunWorker and joinRunWorkers are not called concurrently on one set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/providers/transcript.h"

namespace engine::run {

using providers::BlockKind;
using providers::ContentBlock;
using providers::Transcript;
using providers::TranscriptMessage;

// The word of a kind; "invalid" for a value outside 0..5 (which never occurs in a transcript).
[[nodiscard]] std::string_view contentBlockKindName(BlockKind kind) noexcept;

// The block, when it is of the expected kind; otherwise ends the process with
// "content block kind mismatch: expected <word>, found <word>".
const ContentBlock& requireBlockKind(const ContentBlock& block, BlockKind expected) noexcept;
ContentBlock& requireBlockKind(ContentBlock& block, BlockKind expected) noexcept;

// Releases the texts the block's kind owns (three for tool_use, two for the others). The block
// keeps its kind and flag.
void freeContentBlock(ContentBlock& block) noexcept;
// Releases every block in order, then the list itself.
void freeMessageBlocks(std::vector<ContentBlock>& blocks) noexcept;
// Releases every message's blocks in order, the message list, and last the summary text. Takes
// the transcript's lock.
void freeMessageList(Transcript& transcript) noexcept;

// One result a worker produced.
struct WorkerResultEntry {
  std::string first;
  std::string second;
  std::string third;
};

enum class WorkerSpoolKind : std::uint8_t { Memory = 0, File = 1 };

// An output spool a worker holds; a file spool's file is deleted when the loop was not handed
// the results.
struct WorkerSpool {
  bool present = false;
  WorkerSpoolKind kind = WorkerSpoolKind::Memory;
  std::string path;
  std::string first;
  std::string second;
};

// The completion state of a worker's thread.
enum class WorkerCompletion : std::uint8_t { NotStarted = 0, Running = 1, Finished = 2 };

struct RunWorker {
  std::thread thread;
  // Finished once the body has returned; set by the worker thread (release ordering).
  std::atomic<WorkerCompletion> completion{WorkerCompletion::NotStarted};
  // The body the thread runs; released once the thread is joined.
  std::function<void(RunWorker&)> body;
  bool started = false;
  std::string resultBuffer;
  std::vector<WorkerResultEntry> results;
  std::vector<std::string> records;
  std::array<WorkerSpool, 2> spools;
  std::uint8_t spoolCount = 0;  // 0 to 2
  // The loop took the results (and the spools) over; the join leaves them alone.
  bool handedOver = false;
};

// A turn's early-start workers, in the order they were started.
struct RunWorkerSet {
  std::vector<std::unique_ptr<RunWorker>> workers;
};

// Adds a worker and starts its thread running the body. The worker is always added; its
// started flag tells whether the thread could be made (when not, the body has not run and the
// loop runs the call itself). The body must not throw.
RunWorker& startRunWorker(RunWorkerSet& set, std::function<void(RunWorker&)> body);

// Waits for every started worker in order and releases what was not handed over (see above).
// A joined worker whose completion is not Finished is a broken invariant and ends the process.
void joinRunWorkers(RunWorkerSet& set) noexcept;

}  // namespace engine::run
