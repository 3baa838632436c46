// The model binding of a Run's title request and the opener that turns it into a call target.
// The binding is copied when the Run is prepared (UI thread) and used by the Run's worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/state_allocator.h"
#include "app/modelcall/model_call.h"

namespace app {

// The title request's model binding: the execution binding's model id, endpoint URL and
// credential, copied when the Run is prepared (owned through `allocator`; the credential is
// zero-filled before it is freed) with its protocol family as the execution configuration
// numbers it.
struct TitleModelBinding {
  bool present = false;
  StateAllocator allocator{};
  char* modelId = nullptr;
  std::size_t modelIdLength = 0;
  char* endpoint = nullptr;
  std::size_t endpointLength = 0;
  char* credential = nullptr;
  std::size_t credentialLength = 0;
  std::uint8_t protocol = 0;  // ExecutionProtocol
};

// Copies the binding's texts; false (nothing held) when an allocation fails.
[[nodiscard]] bool copyTitleModelBinding(TitleModelBinding& out, const StateAllocator& allocator,
                                         std::string_view modelId, std::string_view endpoint,
                                         std::string_view credential, std::uint8_t protocol) noexcept;
// Zeroes the credential, frees the texts and clears the binding.
void freeTitleModelBinding(TitleModelBinding& binding) noexcept;

// Opens the one-shot model request of a task title: a heap ModelCallTarget for the binding
// (released with releaseModelCallTarget), or null. The family is already the call's own.
struct TitleRequestOpener {
  void* context = nullptr;
  ModelCallTarget* (*open)(void* context, const TitleModelBinding& binding, ModelCallFamily family,
                           const StateAllocator& allocator) noexcept = nullptr;
};

}  // namespace app
