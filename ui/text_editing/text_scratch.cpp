#include "ui/text_editing/text_scratch.h"

#include <sys/mman.h>

#include "ui/runtime/panic.h"

namespace ui::widgets {
namespace {

char* mapScratch(std::uint64_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) frameworkPanic("out of memory allocating per-thread canvas scratch");
  return static_cast<char*>(block);
}

}  // namespace

char* reducerScratch() {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(kReducerScratchBytes);
  return region;
}

char* admissionScratch() {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(kAdmissionScratchBytes);
  return region;
}

char* commitTextScratch() {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(kCommitTextScratchBytes);
  return region;
}

void* committedTextStateScratch(std::uint64_t bytes) {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(bytes);
  return region;
}

std::uint8_t* hookAnswerScratch() {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(kHookAnswerScratchBytes);
  return reinterpret_cast<std::uint8_t*>(region);
}

char* textCopyScratch() {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(kTextCopyScratchBytes);
  return region;
}

char* packingScratch() {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(kPackingScratchBytes);
  return region;
}

void* fieldLineScratch(std::uint64_t bytes) {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(bytes);
  return region;
}

void* fieldLineCacheScratch(std::uint64_t bytes) {
  thread_local char* region = nullptr;
  if (region == nullptr) region = mapScratch(bytes);
  return region;
}

}  // namespace ui::widgets
