#include "app/oauth/secret_bytes.h"

#include <cstddef>
#include <map>
#include <memory_resource>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace app::oauth {
namespace {

// A resource that counts its live blocks and, when one comes back, checks that every byte of it
// was overwritten with zeros first.
class WipeCheckingResource final : public std::pmr::memory_resource {
 public:
  ~WipeCheckingResource() override {
    for (auto& [block, size] : live_) ::operator delete(block);
  }
  std::size_t live() const { return live_.size(); }
  bool holds(const void* block) const { return live_.count(const_cast<void*>(block)) != 0; }
  int unwipedReturns = 0;
  bool refuse = false;

 private:
  void* do_allocate(std::size_t bytes, std::size_t) override {
    if (refuse) throw std::bad_alloc();
    void* block = ::operator new(bytes);
    live_[block] = bytes;
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t) override {
    const auto* p = static_cast<const unsigned char*>(block);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (p[i] != 0) {
        ++unwipedReturns;
        break;
      }
    }
    live_.erase(block);
    ::operator delete(block);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::map<void*, std::size_t> live_;
};

const std::string kSecret = "refresh-token-of-the-tracker";

TEST(SecretBytes, ItsBytesAreItsResourcesAndWipedOnEveryRoadBack) {
  WipeCheckingResource a, b;
  {
    // Made in a resource: its block is that resource's, given back wiped when dropped.
    SecretBytes s(kSecret, &a);
    EXPECT_EQ(s.memory(), &a);
    EXPECT_TRUE(a.holds(s.view().data()));
    EXPECT_EQ(s.view(), kSecret);
  }
  EXPECT_EQ(a.live(), 0u);
  {
    // Cleared.
    SecretBytes s(kSecret, &a);
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(a.live(), 0u);
  }
  {
    // Moved by construction: the bytes and their resource go over, nothing is copied.
    SecretBytes s(kSecret, &a);
    const char* block = s.view().data();
    SecretBytes t(std::move(s));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(t.memory(), &a);
    EXPECT_EQ(t.view().data(), block);
    EXPECT_EQ(a.live(), 1u);
  }
  EXPECT_EQ(a.live(), 0u);
  {
    // Moved by assignment within one resource: taken over, the target's old bytes wiped.
    SecretBytes s(kSecret, &a);
    SecretBytes t("old-secret-of-the-target", &a);
    const char* block = s.view().data();
    t = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(t.view().data(), block);
    EXPECT_EQ(a.live(), 1u);
  }
  {
    // Moved by assignment between two resources: copied into the target's, and both old blocks
    // (the target's and the source's) wiped before they go back.
    SecretBytes s(kSecret, &a);
    SecretBytes t("old-secret-of-the-target", &b);
    t = std::move(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(t.view(), kSecret);
    EXPECT_EQ(t.memory(), &b);
    EXPECT_TRUE(b.holds(t.view().data()));
    EXPECT_EQ(a.live(), 0u);
    EXPECT_EQ(b.live(), 1u);
  }
  {
    // The target's resource refuses the copy: the source keeps its bytes, the target is empty.
    SecretBytes s(kSecret, &a);
    SecretBytes t(&b);
    b.refuse = true;
    EXPECT_THROW(t = std::move(s), std::bad_alloc);
    b.refuse = false;
    EXPECT_EQ(s.view(), kSecret);
    EXPECT_TRUE(t.empty());
  }
  EXPECT_EQ(a.live(), 0u);
  EXPECT_EQ(b.live(), 0u);
  EXPECT_EQ(a.unwipedReturns + b.unwipedReturns, 0);
  // Made without a resource: the default one's, as before.
  EXPECT_EQ(SecretBytes(kSecret).memory(), std::pmr::get_default_resource());
  EXPECT_EQ(SecretBytes().memory(), std::pmr::get_default_resource());
}

}  // namespace
}  // namespace app::oauth
