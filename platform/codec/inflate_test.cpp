/*
 * Checks the inflater against streams packed by zlib, so the expected output is simply the bytes
 * that went in. One helper makes repeatable sample data and another packs it as raw deflate. The
 * tests unpack it in a single call, with good, short and damaged input, and then in small steps
 * driven by the consumed and produced counts.
 */
#include "platform/codec/inflate.h"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

std::vector<std::uint8_t> rawDeflate(const std::vector<std::uint8_t>& in) {
  z_stream z{};
  // Negative window bits ask zlib for a raw stream, with no header or trailer, over a 32 KiB
  // window.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflate runs only once, so the buffer must hold the whole result: Z_FINISH gives Z_STREAM_END
  // only when everything fitted.
  std::vector<std::uint8_t> out(deflateBound(&z, in.size()) + 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::uint8_t> sample() {
  std::mt19937 random(11);
  std::vector<std::uint8_t> v(200000);
  // Half noise, half text with long-distance repeats, so matches span the whole window.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>('a' + i % 7);
  return v;
}

TEST(Inflate, OneShotRestoresTheInputAndRefusesWhatDoesNotFit) {
  const std::vector<std::uint8_t> in = sample();
  const std::vector<std::uint8_t> packed = rawDeflate(in);
  std::vector<std::uint8_t> out(in.size());
  std::size_t n = 0;
  ASSERT_EQ(inflateRaw(packed.data(), packed.size(), out.data(), out.size(), &n), InflateStatus::ok);
  EXPECT_EQ(n, in.size());
  EXPECT_EQ(out, in);
  // One byte short of room, the input cut short, and a damaged stream.
  EXPECT_EQ(inflateRaw(packed.data(), packed.size(), out.data(), out.size() - 1, &n), InflateStatus::noSpace);
  EXPECT_EQ(inflateRaw(packed.data(), packed.size() - 10, out.data(), out.size(), &n), InflateStatus::truncated);
  std::vector<std::uint8_t> bad = packed;
  // The low three bits become 1 for the final-block flag and 11 for the type.
  bad[0] = 0xFF;  // block type 3 does not exist
  EXPECT_EQ(inflateRaw(bad.data(), bad.size(), out.data(), out.size(), &n), InflateStatus::corrupt);
  // The empty stream.
  const std::vector<std::uint8_t> empty = rawDeflate({});
  // Even empty input packs to a final block, so this decodes to ok with zero output capacity.
  EXPECT_EQ(inflateRaw(empty.data(), empty.size(), out.data(), 0, &n), InflateStatus::ok);
  EXPECT_EQ(n, 0u);
}

TEST(Inflate, StepsThroughSmallPiecesToTheSameBytes) {
  const std::vector<std::uint8_t> in = sample();
  const std::vector<std::uint8_t> packed = rawDeflate(in);
  RawInflater inflater;
  ASSERT_EQ(inflater.begin(), InflateStatus::ok);
  std::vector<std::uint8_t> out;
  std::uint8_t window[kInflateWindowBytes];
  std::size_t used = 0;
  bool finished = false;
  while (!finished) {
    const std::size_t piece = std::min<std::size_t>(97, packed.size() - used);
    const InflateStep s = inflater.step(packed.data() + used, piece, window, 1000);
    ASSERT_EQ(s.status, InflateStatus::ok);
    // Only consumed bytes are skipped; what a step leaves over is offered again in the next piece.
    used += s.consumed;
    out.insert(out.end(), window, window + s.produced);
    finished = s.finished;
    // A step without progress would repeat forever, so it fails the test instead.
    ASSERT_TRUE(s.consumed != 0 || s.produced != 0 || finished);
  }
  EXPECT_EQ(used, packed.size());
  EXPECT_EQ(out, in);
  const InflateStep after = inflater.step(packed.data(), packed.size(), window, sizeof window);
  EXPECT_TRUE(after.finished);
  EXPECT_EQ(after.produced, 0u);
}

}  // namespace
}  // namespace platform::codec
