/*
 * Hands out the per-thread work areas of text editing: each accessor has its own slot number, and
 * threadRegion keeps one mapped region per slot and thread, so two accessors sharing a slot would
 * overwrite each other's data.
 */
#include "ui/text_editing/text_scratch.h"

#include <sys/mman.h>

#include "ui/runtime/panic.h"

namespace ui::widgets {
namespace {

char* mapScratch(std::uint64_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, so it is caught here and callers need
  // not test the result.
  if (block == MAP_FAILED) frameworkPanic("out of memory allocating per-thread canvas scratch");
  return static_cast<char*>(block);
}

// One region per accessor (its slot) and thread, mapped on its first use and kept for the
// thread's life.
template <int Slot>
char* threadRegion(std::uint64_t bytes) {
  thread_local char* region = nullptr;
  // The size counts on a thread's first call alone; later calls get the same region, so the
  // callers of one accessor must agree on a size.
  if (region == nullptr) region = mapScratch(bytes);
  return region;
}

}  // namespace

char* reducerScratch() { return threadRegion<0>(kReducerScratchBytes); }

char* admissionScratch() { return threadRegion<1>(kAdmissionScratchBytes); }

char* commitTextScratch() { return threadRegion<2>(kCommitTextScratchBytes); }

void* committedTextStateScratch(std::uint64_t bytes) { return threadRegion<3>(bytes); }

std::uint8_t* hookAnswerScratch() { return reinterpret_cast<std::uint8_t*>(threadRegion<4>(kHookAnswerScratchBytes)); }

char* textCopyScratch() { return threadRegion<5>(kTextCopyScratchBytes); }

char* packingScratch() { return threadRegion<6>(kPackingScratchBytes); }

void* fieldLineScratch(std::uint64_t bytes) { return threadRegion<7>(bytes); }

void* fieldLineCacheScratch(std::uint64_t bytes) { return threadRegion<8>(bytes); }

}  // namespace ui::widgets
