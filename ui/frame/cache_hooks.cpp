/*
 * Turns each retained cache key into a fixed-size key record and back, with one encode and one
 * decode overload per key type. An encoder writes just the fields its key has, so the caller must
 * hand it a zeroed record or stale bytes would count as part of the key. Each decoder reads the
 * offsets its encoder wrote, so the two must change together.
 */
#include "ui/frame/cache_hooks.h"

namespace ui::frame {
namespace {

namespace cw = cache_wire;

// The byte copy works at any alignment and takes the value in the machine's own byte order.
std::uint64_t get64(const std::uint8_t* at) noexcept {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// Any nonzero presence byte is stored as 1, so 1 and 2 give the same record. The id and anchor are
// written even when presence is 0.
void putIdentity(std::uint8_t* r, std::uint8_t has, std::uint64_t id, std::uint64_t anchor) noexcept {
  put32(r + cw::kHasElement, has != 0 ? 1 : 0);
  put64(r + cw::kElement, id);
  put64(r + cw::kAnchor, anchor);
}

}  // namespace

// Keeps the low three bits: kind 11 is written as 3.
void encodeCacheKey(std::uint8_t* r, const PipelineKey& k) noexcept { put32(r + cw::kFirst, k.kind & 7u); }

void encodeCacheKey(std::uint8_t* r, const PathGeometryKey& k) noexcept {
  put32(r + cw::kFlag, k.stroke);
  putIdentity(r, k.hasElementId, k.elementId, k.anchor);
  put64(r + cw::kKey, k.key);
}

void encodeCacheKey(std::uint8_t* r, const ImageKey& k) noexcept {
  put64(r + cw::kFirst, k.imageId);
  put64(r + cw::kKey, k.key);
}

void encodeCacheKey(std::uint8_t* r, const LayerKey& k) noexcept {
  putIdentity(r, k.hasElementId, k.elementId, k.anchor);
  put64(r + cw::kKey, k.key);
}

void encodeCacheKey(std::uint8_t* r, const RenderResourceKey& k) noexcept {
  put32(r + cw::kFlag, k.tag & 7u);
  putIdentity(r, k.hasElementId, k.elementId, k.anchor);
  put64(r + cw::kFirst, k.firstDetail);
  put64(r + cw::kSecond, k.secondDetail);
  put64(r + cw::kKey, k.key);
  // Derived from the whole key, so decoding skips it.
  put32(r + cw::kHash, static_cast<std::uint32_t>(retainedKeyHash(k)));
}

void encodeCacheKey(std::uint8_t* r, const VisualEffectKey& k) noexcept {
  put32(r + cw::kFlag, k.blur);
  putIdentity(r, k.hasElementId, k.elementId, k.anchor);
  put64(r + cw::kKey, k.key);
}

void decodeCacheKey(const std::uint8_t* r, PipelineKey& k) noexcept {
  k = {static_cast<std::uint8_t>(get32(r + cw::kFirst))};
}

// The braces follow the key's member order, element id before presence, not the record's order.
void decodeCacheKey(const std::uint8_t* r, PathGeometryKey& k) noexcept {
  k = {get64(r + cw::kElement), static_cast<std::uint8_t>(get32(r + cw::kHasElement)), get64(r + cw::kAnchor),
       get64(r + cw::kKey), static_cast<std::uint8_t>(get32(r + cw::kFlag))};
}

void decodeCacheKey(const std::uint8_t* r, ImageKey& k) noexcept { k = {get64(r + cw::kFirst), get64(r + cw::kKey)}; }

void decodeCacheKey(const std::uint8_t* r, LayerKey& k) noexcept {
  k = {get64(r + cw::kElement), static_cast<std::uint8_t>(get32(r + cw::kHasElement)), get64(r + cw::kAnchor),
       get64(r + cw::kKey)};
}

void decodeCacheKey(const std::uint8_t* r, RenderResourceKey& k) noexcept {
  k = {get64(r + cw::kElement), static_cast<std::uint8_t>(get32(r + cw::kHasElement)), get64(r + cw::kAnchor),
       get64(r + cw::kFirst), get64(r + cw::kSecond), get64(r + cw::kKey), static_cast<std::uint8_t>(get32(r + cw::kFlag))};
}

void decodeCacheKey(const std::uint8_t* r, VisualEffectKey& k) noexcept {
  k = {get64(r + cw::kElement), static_cast<std::uint8_t>(get32(r + cw::kHasElement)), get64(r + cw::kAnchor),
       get64(r + cw::kKey), static_cast<std::uint8_t>(get32(r + cw::kFlag))};
}

}  // namespace ui::frame
