// The entry table behind getDuvadAvazAbi (duvadavaz_abi.h): one constant descriptor and its five
// constant groups, built at compile time, never freed, the same pointer on every call from any
// thread.
//
// No entry is null. An entry whose work is not built yet answers 7 "DuvadAvaz error:
// NotImplemented" after clearing its outputs, and touches nothing else. Every entry is noexcept
// with C linkage; a std::bad_alloc that reaches one answers 2 "out of memory: OutOfMemory".
#pragma once

#include <new>

#include "engine/core/abi_status.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/support/errors.h"

namespace engine::core {

// The answer of an entry that is not built yet: 7 with "DuvadAvaz error: NotImplemented".
AbiStatus answerNotImplemented(AbiBuffer* out_error) noexcept;

// Runs an entry's body and turns a std::bad_alloc that reaches it into 2 "out of memory:
// OutOfMemory" (any text the body had written is freed first), so that no exception leaves the
// table.
template <typename Body>
AbiStatus runEntry(AbiBuffer* out_error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    freeAbiBuffer(out_error);
    return writeAbiStatusMessage(2, Error::OutOfMemory, out_error);
  }
}

}  // namespace engine::core
