/*
 * Checks the one-shot function and both incremental hashers against a single table of known
 * digests, so each path is compared with fixed constants and not just with another path. One
 * template drives either hasher type through the same calls. Later tests pick table rows by index,
 * so the row order matters.
 */
#include "platform/crypto/sha256.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

struct Vector {
  std::string_view name;
  std::string message;
  std::string_view hex;
};

// The FIPS 180-4 example messages.
const Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
     "nopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotMatchesStandardVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(toHex(sha256(v.message)), v.hex);
  }
}

// Feeds message in pieces of chunk bytes into a fresh hasher of type H; the hex digest.
template <class H>
std::string digestInChunks(std::string_view message, std::size_t chunk) {
  H h;
  while (!message.empty()) {
    // A chunk of 0 would never shorten the message and the loop would not end. An empty message
    // skips the loop and yields the digest of nothing fed.
    const std::size_t n = std::min(chunk, message.size());
    h.update(message.substr(0, n));
    message.remove_prefix(n);
  }
  return toHex(h.digest());
}

TEST(Sha256, IncrementalInAnyChunkingEqualsOneShot) {
  for (const Vector& v : kVectors) {
    // Sizes around the 64-byte block: the 112-byte message in chunks of 63 leaves one free byte in
    // the buffer, which the next 49 bytes must fill before spilling into a new block.
    for (std::size_t chunk : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 4096u}) {
      SCOPED_TRACE(testing::Message() << v.name << " chunk " << chunk);
      if (v.message.size() > 100'000 && chunk < 63) continue;  // keep the run short
      EXPECT_EQ(digestInChunks<Sha256>(v.message, chunk), v.hex) << "EVP hasher";
      EXPECT_EQ(digestInChunks<Sha256State>(v.message, chunk), v.hex) << "inline state";
    }
  }
}

TEST(Sha256, DigestResetsTheHasher) {
  Sha256 h;
  h.update(std::string_view("garbage"));
  (void)h.digest();
  h.update(std::string_view("abc"));
  EXPECT_EQ(toHex(h.digest()), kVectors[1].hex);
  // Nothing was fed since the previous digest(), so the empty message's row is expected.
  EXPECT_EQ(toHex(h.digest()), kVectors[0].hex);

  Sha256State s;
  s.update(std::string_view("garbage"));
  (void)s.digest();
  s.update(std::string_view("abc"));
  EXPECT_EQ(toHex(s.digest()), kVectors[1].hex);
  EXPECT_EQ(toHex(s.digest()), kVectors[0].hex);
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 a;
  a.update(std::string_view("ab"));
  // The move hands over the context with "ab" already absorbed and leaves a's pointer null, so the
  // context is freed once.
  Sha256 b(std::move(a));
  b.update(std::string_view("c"));
  EXPECT_EQ(toHex(b.digest()), kVectors[1].hex);
}

TEST(Sha256, ToHexIsLowerCaseHighNibbleFirst) {
  // 0x0f checks that a leading zero digit is kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(toHex(bytes), "000fa5ff");
  EXPECT_EQ(toHex({}), "");
}

}  // namespace
}  // namespace platform::crypto
