/*
 * Drives reconcileRetained through a small fixture that plays the part of a view: one call is a
 * frame, and commit turns its retained list into the next frame's previous list. The tests check
 * the actions across frames, what happens when a list has no room, and that the scan and the index
 * agree. The index region belongs to the thread, so tests that run on one thread share it. For
 * that reason the failed mapping is tried in a child process, and the family test fills the region
 * with a pattern before it looks for use.
 */
#include "ui/frame/resources/retained_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <vector>

namespace ui::frame {
namespace {

// Owns the storage behind one RetainedCacheLists. The lists hold raw pointers into the vectors, so
// retained and actions must keep their size after construction, and a copied Cache would still
// write into the source's vectors. The extra element gives a capacity of 0 a real buffer, while
// lists carries the capacity asked for.
template <class Key>
struct Cache {
  std::vector<RetainedEntry<Key>> previous, retained;
  std::vector<CacheAction<Key>> actions;
  RetainedCacheLists<Key> lists;
  Cache(std::uint64_t retainedCapacity, std::uint64_t actionCapacity)
      : retained(retainedCapacity + 1), actions(actionCapacity + 1) {
    lists.retained = retained.data();
    lists.retainedCapacity = retainedCapacity;
    lists.actions = actions.data();
    lists.actionCapacity = actionCapacity;
  }
  PlatformError run(const std::vector<Key>& items, std::uint64_t frame, RetainedCacheOptions options) {
    // Set again on each run, since commit may have moved the buffer of previous.
    lists.previous = previous.data();
    lists.previousCount = previous.size();
    return reconcileRetained<Key>(items.size(), [&](std::uint64_t j) { return items[j]; }, lists, frame, options);
  }
  // Takes only the first retainedCount entries; the rest of the vector is unused room. A test that
  // leaves this call out repeats the frame against the older list.
  void commit() { previous.assign(retained.begin(), retained.begin() + static_cast<std::ptrdiff_t>(lists.retainedCount)); }
};

// Drops the anchor when there is an id: path(1, 7, 10) has anchor 0, while path(0, 7, 10) keeps 7.
// A path with an id therefore stays the same resource wherever it stands in the plan.
PathGeometryKey path(std::uint64_t id, std::uint64_t anchor, std::uint64_t key) {
  return {id, static_cast<std::uint8_t>(id != 0 ? 1 : 0), id != 0 ? 0 : anchor, key, 0};
}

const RetainedCacheOptions kPaths{PlatformError::PathGeometryCacheListFull};

TEST(RetainedCache, UploadsRetainsAndEvictsAcrossFrames) {
  Cache<PathGeometryKey> c(16, 32);
  // Item 2 repeats item 0 and is skipped, so the three actions come from items 0, 1 and 3. That is
  // why the third action below has currentIndex 3: it counts places in the frame's list, repeats
  // included.
  const std::vector<PathGeometryKey> first = {path(1, 0, 10), path(2, 0, 20), path(1, 0, 10), path(3, 0, 30)};
  ASSERT_EQ(c.run(first, 1, kPaths), PlatformError::Success);
  ASSERT_EQ(c.lists.actionCount, 3u) << "two identical items give one action";
  ASSERT_EQ(c.lists.retainedCount, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(c.actions[i].action, CacheActionKind::Upload);
  EXPECT_EQ(c.actions[2].currentIndex, 3u);
  EXPECT_EQ(c.retained[2].frameNumber, 1u);
  c.commit();

  ASSERT_EQ(c.run(first, 2, kPaths), PlatformError::Success);
  ASSERT_EQ(c.lists.actionCount, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.actions[i].action, CacheActionKind::Retain);
    EXPECT_EQ(c.actions[i].previousIndex, i) << "retains in order";
  }
  c.commit();

  // The committed list holds ids 1, 2, 3 at places 0, 1, 2. Ids 1 and 3 are retained first;
  // evictions follow in a second pass over the previous list, so id 2 comes last with
  // previousIndex 1.
  ASSERT_EQ(c.run({path(1, 0, 10), path(3, 0, 30)}, 3, kPaths), PlatformError::Success);
  ASSERT_EQ(c.lists.actionCount, 3u);
  EXPECT_EQ(c.actions[1].action, CacheActionKind::Retain);
  EXPECT_EQ(c.actions[2].action, CacheActionKind::Evict);
  EXPECT_EQ(c.actions[2].previousIndex, 1u);
  EXPECT_EQ(c.actions[2].hasCurrentIndex, 0);
}

TEST(RetainedCache, AnAnonymousPathMovedInThePlanIsANewResource) {
  Cache<PathGeometryKey> c(4, 8);
  ASSERT_EQ(c.run({path(0, 3, 10)}, 1, kPaths), PlatformError::Success);
  c.commit();
  // Only the anchor differs from the first frame, and that is enough to make the keys unequal.
  ASSERT_EQ(c.run({path(0, 4, 10)}, 2, kPaths), PlatformError::Success);
  ASSERT_EQ(c.lists.actionCount, 2u);
  EXPECT_EQ(c.actions[0].action, CacheActionKind::Upload);
  EXPECT_EQ(c.actions[1].action, CacheActionKind::Evict);
}

TEST(RetainedCache, FullListsAndSkippedSteps) {
  // With both capacities 0 and the default options the call returns before it looks at an item.
  Cache<PathGeometryKey> none(0, 0);
  EXPECT_EQ(none.run({path(1, 0, 1)}, 1, kPaths), PlatformError::Success);
  EXPECT_EQ(none.lists.actionCount, 0u);
  // One nonzero capacity is enough to turn the skip off. The action is written first and then the
  // retained entry finds no room, so a full status can leave a partly filled action list.
  Cache<PathGeometryKey> oneAction(0, 1);
  EXPECT_EQ(oneAction.run({path(1, 0, 1)}, 1, kPaths), PlatformError::PathGeometryCacheListFull)
      << "the first retained entry has no room";
  Cache<RenderResourceKey> resources(0, 0);
  // The second field turns the skip off: an empty frame still succeeds, but the first item fails
  // for want of an action slot.
  const RetainedCacheOptions always{PlatformError::RenderResourceCacheListFull, false};
  EXPECT_EQ(resources.run({}, 1, always), PlatformError::Success);
  EXPECT_EQ(resources.run({RenderResourceKey{1, 1, 0, 0, 0, 5, 2}}, 1, always), PlatformError::RenderResourceCacheListFull);
}

TEST(RetainedCache, IndexedAndScannedLookupsGiveTheSameLists) {
  // The sizes lie on both sides of kRetainedScanLimit, but the force flags below choose the lookup
  // at each size.
  for (const std::uint64_t n : {63u, 64u, 300u}) {
    std::vector<RenderResourceKey> a, b;
    for (std::uint64_t i = 0; i < n; ++i) {
      a.push_back({i % 5 == 0 ? 0 : i, static_cast<std::uint8_t>(i % 5 == 0 ? 0 : 1), i % 5 == 0 ? i : 0, 0, 0, i * 7, 2});
      if (i % 3 != 0) b.push_back(a.back());  // a third gone
      if (i % 11 == 0) b.push_back({i + 10000, 1, 0, 0, 0, i, 3});  // some new
      // Not each of these is a repeat: 26 was pushed above and now appears twice, while 39 is a
      // multiple of 3 and enters the list only here.
      if (i % 13 == 0) b.push_back(a.back());  // some repeated
    }
    Cache<RenderResourceKey> scan(2048, 4096), index(2048, 4096);
    RetainedCacheOptions s{PlatformError::RenderResourceCacheListFull, false, true, false};
    RetainedCacheOptions x{PlatformError::RenderResourceCacheListFull, false, false, true};
    ASSERT_EQ(scan.run(a, 1, s), PlatformError::Success);
    ASSERT_EQ(index.run(a, 1, x), PlatformError::Success);
    scan.commit();
    index.commit();
    ASSERT_EQ(scan.run(b, 2, s), PlatformError::Success);
    ASSERT_EQ(index.run(b, 2, x), PlatformError::Success);
    ASSERT_EQ(scan.lists.actionCount, index.lists.actionCount) << n;
    ASSERT_EQ(scan.lists.retainedCount, index.lists.retainedCount);
    // Compares place by place, so the order of the actions must agree too, not just their set.
    for (std::uint64_t i = 0; i < scan.lists.actionCount; ++i) {
      EXPECT_EQ(scan.actions[i].key, index.actions[i].key);
      EXPECT_EQ(scan.actions[i].action, index.actions[i].action);
      EXPECT_EQ(scan.actions[i].previousIndex, index.actions[i].previousIndex);
      EXPECT_EQ(scan.actions[i].currentIndex, index.actions[i].currentIndex);
    }
  }
}

// With no address space left for the thread's index region, an indexed lookup scans instead and
// gives the scanned lists, across two frames. Run in a child.
void reconcileWithoutAddressSpace() {
  std::vector<RenderResourceKey> a, b;
  for (std::uint64_t i = 0; i < 300; ++i) {
    a.push_back({i, 1, 0, 0, 0, i * 7, 2});
    if (i % 3 != 0) b.push_back(a.back());
    if (i % 11 == 0) b.push_back({i + 10000, 1, 0, 0, 0, i, 3});
  }
  Cache<RenderResourceKey> scan(2048, 4096), index(2048, 4096);
  // Once the limit is set, commit must not need new memory. With this room its assign fits in
  // place, as a frame here retains at most 300 entries.
  scan.previous.reserve(2048);
  index.previous.reserve(2048);
  const RetainedCacheOptions s{PlatformError::RenderResourceCacheListFull, false, true, false};
  const RetainedCacheOptions x{PlatformError::RenderResourceCacheListFull, false, false, true};
  // The library's thread storage is allocated on first touch: touch it while pages can be had.
  if (retainedIndexRegionMappedForTesting()) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // Pages already mapped stay usable, but a new mapping fails, so retainedIndexRegion returns null
  // even though x forces the index.
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // The first pass uploads everything; the second works against the committed first list and so
  // also covers retains and evictions. Both use frame number 1, which is not compared.
  for (const std::vector<RenderResourceKey>* items : {&a, &b}) {
    if (scan.run(*items, 1, s) != PlatformError::Success || index.run(*items, 1, x) != PlatformError::Success)
      std::_Exit(3);
    if (scan.lists.actionCount != index.lists.actionCount || scan.lists.retainedCount != index.lists.retainedCount)
      std::_Exit(4);
    for (std::uint64_t i = 0; i < scan.lists.actionCount; ++i)
      if (!(scan.actions[i].key == index.actions[i].key) || scan.actions[i].action != index.actions[i].action ||
          scan.actions[i].previousIndex != index.actions[i].previousIndex)
        std::_Exit(4);
    scan.commit();
    index.commit();
  }
  // Exit codes tell the failures apart: 2 setup, 3 a status, 4 differing lists, 5 an empty result
  // or a region that was mapped after all.
  std::_Exit(index.lists.retainedCount != 0 && !retainedIndexRegionMappedForTesting() ? 0 : 5);
}

TEST(RetainedCache, AnIndexRegionThatCannotBeMappedIsScannedInstead) {
  // This style runs the binary again for the child. A plain fork would inherit a region mapped by
  // an earlier test, and the child would leave with code 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reconcileWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

// The thread's index region is the render resources' alone: 64 items of another family scan and
// leave it as it was; 64 render resources (not 63) look up through it.
TEST(RetainedCache, OnlyRenderResourcesUseTheIndex) {
  std::uint32_t* region = retainedIndexRegion();
  // An indexed run zeroes both halves before its first lookup, so even one without items would
  // wipe this nonzero pattern.
  auto mark = [&] {
    for (std::uint64_t i = 0; i < 2 * kRetainedIndexSlots; ++i) region[i] = 0xA5A5A5A5u;
  };
  auto untouched = [&] {
    for (std::uint64_t i = 0; i < 2 * kRetainedIndexSlots; ++i)
      if (region[i] != 0xA5A5A5A5u) return false;
    return true;
  };
  std::vector<PathGeometryKey> paths;
  std::vector<LayerKey> layers;
  std::vector<VisualEffectKey> effects;
  std::vector<ImageKey> images;
  std::vector<PipelineKey> pipelines;
  for (std::uint64_t i = 0; i < 64; ++i) {
    paths.push_back(path(i + 1, 0, i));
    layers.push_back(LayerKey{i + 1, 1, 0, i});
    effects.push_back(VisualEffectKey{i + 1, 1, 0, i, 0});
    images.push_back(ImageKey{i + 1, i});
    // Only 7 distinct kinds, but the threshold looks at the item count before repeats are dropped,
    // and that is still 64.
    pipelines.push_back(PipelineKey{static_cast<std::uint8_t>(i % 7)});
  }
  mark();
  Cache<PathGeometryKey> p(2048, 4096);
  ASSERT_EQ(p.run(paths, 1, kPaths), PlatformError::Success);
  Cache<LayerKey> l(2048, 4096);
  ASSERT_EQ(l.run(layers, 1, {PlatformError::LayerCacheListFull}), PlatformError::Success);
  Cache<VisualEffectKey> v(2048, 4096);
  ASSERT_EQ(v.run(effects, 1, {PlatformError::VisualEffectCacheListFull}), PlatformError::Success);
  Cache<ImageKey> im(2048, 4096);
  ASSERT_EQ(im.run(images, 1, {PlatformError::ImageCacheListFull}), PlatformError::Success);
  Cache<PipelineKey> pl(2048, 4096);
  ASSERT_EQ(pl.run(pipelines, 1, {PlatformError::RenderPipelineCacheListFull}), PlatformError::Success);
  EXPECT_EQ(p.lists.retainedCount, 64u);
  EXPECT_TRUE(untouched()) << "another family looked up through the index";

  std::vector<RenderResourceKey> resources;
  for (std::uint64_t i = 0; i < 63; ++i) resources.push_back({i + 1, 1, 0, 0, 0, i, 2});
  // A new cache has no previous entries, so the item count alone decides between scan and index.
  Cache<RenderResourceKey> below(2048, 4096);
  ASSERT_EQ(below.run(resources, 1, {PlatformError::RenderResourceCacheListFull, false}), PlatformError::Success);
  EXPECT_TRUE(untouched()) << "63 render resources scan";
  resources.push_back({64, 1, 0, 0, 0, 63, 2});
  Cache<RenderResourceKey> at(2048, 4096);
  ASSERT_EQ(at.run(resources, 1, {PlatformError::RenderResourceCacheListFull, false}), PlatformError::Success);
  EXPECT_FALSE(untouched()) << "64 render resources use the index";
  EXPECT_EQ(at.lists.retainedCount, 64u);
}

}  // namespace
}  // namespace ui::frame
