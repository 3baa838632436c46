// A whole output written to a spool, sealed into the capture slot a tool outcome carries: the
// one way the facade turns a spool into a capture, for host tools that stream and for outputs
// the gates move out of the transcript.
#pragma once

#include <expected>
#include <utility>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/spool.h"

namespace engine::core::internal {

// Seals the spool into a complete capture of the media kind given. When sealing fails the spool
// is discarded, so no temp file outlives the error.
[[nodiscard]] inline std::expected<tools::CaptureSlot, Error> sealCompleteCapture(tools::OutputSpool& spool,
                                                                                 tools::CaptureMediaKind media) {
  auto sealed = tools::spoolSeal(spool);
  if (!sealed) {
    tools::spoolDiscard(spool);
    return std::unexpected(sealed.error());
  }
  tools::CaptureSlot slot;
  slot.spool = std::move(*sealed);
  slot.mediaKind = media;
  slot.captureComplete = true;
  return slot;
}

}  // namespace engine::core::internal
