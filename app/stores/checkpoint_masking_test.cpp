/*
 * Runs maskCheckpointImageFile on real temporary files and compares the bytes left on disk with an
 * expectation built independently in memory. A scoped guard fills the process-wide secret set that
 * the masking consults, and maskFile carries contents through write, mask and read back. The guard
 * must be alive while maskFile runs, or masking has nothing to search for.
 */
#include "app/stores/checkpoint_masking.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using platform::crypto::Sha256;
using platform::crypto::Sha256Digest;
using testing_support::TempDir;

// Returns the 32 raw digest bytes, not hex, so the result can be appended as a trailer or compared
// with one.
std::string sha(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  const Sha256Digest d = h.digest();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// An image as the engine writes it: the body, then the SHA-256 of the body.
std::string image(const std::string& body) { return body + sha(body); }

// The secret set outlives this object, so the destructor forgets both entries; otherwise they
// would leak into later checks that need an empty set.
struct Secrets {
  Secrets() {
    rememberKnownSecret("mcp/test-token", "tok-7c1e55aa90");
    rememberKnownSecret("task/9", "sk-provider-1234567");
  }
  ~Secrets() {
    forgetKnownSecret("mcp/test-token");
    forgetKnownSecret("task/9");
  }
};

struct MaskedFile {
  std::string bytes;
  std::expected<std::optional<Sha256Digest>, Error> result;
};

// The descriptor is opened for reading and writing because masking rewrites the file in place.
MaskedFile maskFile(const std::string& contents) {
  TempDir dir;
  const std::string path = dir.write("image.ckpt", contents);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  MaskedFile out{{}, maskCheckpointImageFile(posixStoreIo(), fd, contents.size())};
  close(fd);
  out.bytes = TempDir::read(path);
  return out;
}

TEST(CheckpointMasking, EchoedSecretsLeaveTheImageAndItsTrailerStaysTrue) {
  Secrets secrets;
  // One secret across the 1 MiB piece boundary, others inside pieces, one in the last bytes.
  std::string body(3u << 20, 'x');
  body.replace(10, 14, "tok-7c1e55aa90");
  // Starts at 1048571, so 5 bytes lie before the boundary and 9 after it; the first window has to
  // reach past its piece to see it whole.
  body.replace((1u << 20) - 5, 14, "tok-7c1e55aa90");
  body.replace((2u << 20) + 3, 19, "sk-provider-1234567");
  body.replace(body.size() - 14, 14, "tok-7c1e55aa90");
  const MaskedFile m = maskFile(image(body));
  ASSERT_TRUE(m.result.has_value());
  ASSERT_TRUE(m.result->has_value());
  ASSERT_EQ(m.bytes.size(), body.size() + kCheckpointImageTrailerBytes);
  const std::string maskedBody = m.bytes.substr(0, body.size());
  EXPECT_EQ(maskedBody.find("tok-7c1e55aa90"), std::string::npos);
  EXPECT_EQ(maskedBody.find("sk-provider-1234567"), std::string::npos);
  std::string want = body;
  for (std::size_t at : {std::size_t{10}, (std::size_t{1} << 20) - 5, body.size() - 14}) want.replace(at, 14, 14, '*');
  want.replace((2u << 20) + 3, 19, 19, '*');
  EXPECT_TRUE(maskedBody == want);
  EXPECT_EQ(m.bytes.substr(body.size()), sha(maskedBody));
  const std::string digest(reinterpret_cast<const char*>((*m.result)->data()), 32);
  // The returned digest covers body plus new trailer, unlike the trailer, which hashes the body
  // alone.
  EXPECT_EQ(digest, sha(m.bytes));
}

TEST(CheckpointMasking, AnImageWithoutSecretsIsLeftAlone) {
  const std::string clean = image("header and a transcript without any secret");
  {
    Secrets secrets;
    const MaskedFile m = maskFile(clean);
    ASSERT_TRUE(m.result.has_value());
    EXPECT_FALSE(m.result->has_value());
    EXPECT_EQ(m.bytes, clean);
  }
  // No known secret at all: nothing is even read.
  const MaskedFile none = maskFile(image("tok-7c1e55aa90"));
  ASSERT_TRUE(none.result.has_value());
  EXPECT_FALSE(none.result->has_value());
  // 5 bytes cannot hold the 32-byte trailer; the size check precedes the empty-set check, so this
  // fails even with no secrets registered.
  EXPECT_EQ(maskFile("short").result.error(), Error::InvalidIdentity);
}

}  // namespace
}  // namespace app
