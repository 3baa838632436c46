// The canonical digest of a JSON object: SHA-256 over a byte form in which member order,
// whitespace and the spelling of a double do not matter, so two texts that say the same thing
// have one digest. Tool schemas are fingerprinted with it, and a tool call's arguments are
// identified by it.
//
// The byte form, written recursively (u64 values little-endian):
//   null 'n', true 't', false 'f';
//   an integer literal that fits a signed 64-bit value: 'i' and the value as 8 bytes;
//   any other number a double holds: 'd' and the 8 bytes of the double, -0 written as +0;
//   an integer literal beyond the signed 64-bit range: 'q', the text's length, the text;
//   a string: 's', its length, its bytes;
//   an array: 'a', its element count, the elements in order;
//   an object: 'o', its member count, then the members sorted by name in unsigned byte order
//     (a prefix first), each as the name's length, the name, the value.
// The kept text of a number decides its form: "1" is 'i' and "1.0" is 'd', so they differ,
// while "0.0" and "-0.0" agree.
//
// Errors: ResourceLimit for an empty text or one above 1 MiB, nesting deeper than 64 (the
// top-level value is level 1) or more than 65,536 values; OutOfMemory; InvalidArguments for a
// text that does not parse, that is not an object, or that holds a number beyond the range of a
// double (the parser refuses it). Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/crypto/sha256.h"

namespace engine::mcp {

inline constexpr std::size_t kCanonicalTextMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kCanonicalMaxDepth = 64;
inline constexpr std::size_t kCanonicalMaxValues = 65536;

[[nodiscard]] std::expected<platform::crypto::Sha256Digest, Error> canonicalSchemaDigest(std::string_view text) noexcept;

}  // namespace engine::mcp
