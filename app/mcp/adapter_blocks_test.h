// The blocks of a test allocator that an adapter built over it holds, for the tests that count
// every block of the runtime's allocator while a binding runs: the adapter, its memory, its
// contact round and lists, each binding record's texts and list of tool names, each connector
// with its list of secrets, their bytes and the texts that do not fit in the string itself, one
// handle per open connection, and the servers' failure notes (each with its secrets and error
// tail, and the memory the build made them in). The transport contexts are counted apart
// (transport_blocks_test.h), the leases with the leases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_runtime.h"

namespace app::mcp::testing {

// Where a note made as the runtime configuration makes it sits in its block, and where the memory
// a list allocator carries sits in its own: found once by making one of each.
struct NoteLayout {
  std::ptrdiff_t noteInBlock = -1;
  std::ptrdiff_t resourceInMemory = -1;
};
inline const NoteLayout& noteLayout() {
  static const NoteLayout layout = [] {
    NoteLayout found;
    TestStateAllocator probe;
    McpListMemory* memory = McpListMemory::make(probe.allocator());
    found.resourceInMemory = reinterpret_cast<const char*>(memory->resource()) - reinterpret_cast<const char*>(memory);
    {
      const McpListAllocator<McpServerFailureNote> notes(memory);
      auto note = std::allocate_shared<McpServerFailureNote>(notes, memory->resource());
      const char* object = reinterpret_cast<const char*>(note.get());
      for (std::ptrdiff_t offset = 0; offset <= 256; ++offset) {
        if (probe.holds(object - offset)) {
          found.noteInBlock = offset;
          break;
        }
      }
    }
    memory->release();
    return found;
  }();
  return layout;
}

inline std::uint64_t blocksOfAdapter(const McpAdapter* adapter, const TestStateAllocator& allocator,
                                     std::vector<const void*>& notesSeen, std::vector<const void*>& memoriesSeen) {
  if (adapter == nullptr || !allocator.holds(adapter)) return 0;
  std::uint64_t blocks = 1;
  const auto held = [&](const void* block) { blocks += block != nullptr && allocator.holds(block) ? 1 : 0; };
  const auto list = [&](const auto& l) {
    if (l.capacity() != 0) held(l.data());
  };
  const auto once = [](std::vector<const void*>& seen, const void* p) {
    for (const void* s : seen) {
      if (s == p) return false;
    }
    seen.push_back(p);
    return true;
  };
  held(adapter->memory.memory());
  held(adapter->round.get());
  list(adapter->owners);
  list(adapter->connectors);
  list(adapter->serverEntries);
  list(adapter->bindings);
  for (const McpBindingRecord& binding : adapter->bindings) {
    held(binding.serverId.data());
    held(binding.nameSpace.data());
    list(binding.allowedTools);
    for (const std::pmr::string& tool : binding.allowedTools) held(tool.data());
  }
  for (const StateRecord<McpConnector>& connector : adapter->connectors) {
    held(connector.get());
    list(connector->secretValues);
    for (const oauth::SecretBytes& secret : connector->secretValues) held(secret.view().data());
    held(connector->nameSpace.data());
    held(connector->clientName.data());
    held(connector->clientVersion.data());
    blocks += connector->openConnections.load();
    const McpServerFailureNote* note = connector->note.get();
    if (note == nullptr || !once(notesSeen, note)) continue;
    const NoteLayout& layout = noteLayout();
    held(reinterpret_cast<const char*>(note) - layout.noteInBlock);
    held(note->errorTail.data());
    list(note->secrets);
    for (const oauth::SecretBytes& secret : note->secrets) held(secret.view().data());
    const void* memory = reinterpret_cast<const char*>(note->secrets.get_allocator().resource()) - layout.resourceInMemory;
    if (once(memoriesSeen, memory)) held(memory);
  }
  return blocks;
}

inline std::uint64_t blocksOfAdapter(const McpAdapter* adapter, const TestStateAllocator& allocator) {
  std::vector<const void*> notes;
  std::vector<const void*> memories;
  return blocksOfAdapter(adapter, allocator, notes, memories);
}

// Those of the engine's active adapter and of the adapters it retired and still holds.
inline std::uint64_t blocksOfRunningAdapters(McpRuntimeState* state, const TestStateAllocator& allocator) {
  if (state == nullptr) return 0;
  std::vector<const void*> notes;
  std::vector<const void*> memories;
  std::lock_guard guard(state->lock);
  std::uint64_t blocks = blocksOfAdapter(state->activeAdapter, allocator, notes, memories);
  for (const McpAdapter* retired : state->retiredAdapters) {
    if (retired != state->activeAdapter) blocks += blocksOfAdapter(retired, allocator, notes, memories);
  }
  return blocks;
}

}  // namespace app::mcp::testing
