// The two walks over a transcript that keep a run's image results in check before and after
// each request: the image wire cap (clear delivered image results, oldest first, while the
// images the request would carry exceed the cap) and the delivered marks (which tool results
// the opened request carried whole).
//
// Both take the transcript's lock for the whole walk and walk it once; images are recognised
// from their first bytes only. Log lines are written after the lock is released.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/providers/transcript.h"

namespace engine::loop {

struct ImageWireCapResult {
  // The image bytes from the active start on, after clearing (saturating).
  std::uint64_t imageBytes = 0;
  std::uint64_t cleared = 0;
  std::uint64_t clearedBytes = 0;
  std::uint64_t newBytes = 0;
};

// Sums the image bytes from the active start (tool results whose content is an image, image
// blocks); while the sum exceeds the cap, clears delivered image results of user messages,
// oldest first (a cleared result below the usage anchor's message count clears the anchor), and
// advances the generation once when anything was cleared. Logs "image wire cap: cleared ..."
// (info) and, when the sum still exceeds the cap, "image wire cap exceeded by non-trimmable
// images: ..." (warn), module "agent".
ImageWireCapResult applyImageWireCap(providers::Transcript& transcript, std::uint64_t cap);

// Marks every tool result: before the active start delivered; after it delivered unless it is
// an image result of the nearest preceding assistant message's calls whose id the opened
// stream names as omitted. A message whose results were all delivered gets its flag set.
void markDeliveredImages(providers::Transcript& transcript,
                         std::span<const std::string> omittedImageToolIds);

}  // namespace engine::loop
