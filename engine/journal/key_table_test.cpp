/*
 * Checks KeyTable by running the same random operations on it and on a std::map, then comparing
 * sizes, membership and values. A second test grows a KeyTableSet to 100000 keys, then clears and
 * reuses it. Both build keys through collidingKey, which fixes the hash separately from the
 * identity, so a test decides how crowded each home is.
 */
#include "engine/journal/key_table.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace engine::journal {
namespace {

using Key = KeyTable<int>::Key;

// Keys whose hash (first eight bytes) takes only a few values, so that probe runs are long,
// wrap round the end of the array, and erases must shift entries back.
Key collidingKey(std::uint32_t id, std::uint32_t home) {
  Key k{};
  // Bytes 0 to 3 hold home and bytes 8 to 11 hold id, both low byte first; the rest stay zero.
  // Keys with equal home but different id therefore share a hash yet compare unequal.
  for (int i = 0; i < 4; ++i) k[i] = static_cast<std::uint8_t>(home >> (8 * i));
  for (int i = 0; i < 4; ++i) k[8 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  return k;
}

TEST(KeyTable, AgreesWithAnOrderedMapThroughRandomInsertsErasesAndClears) {
  std::mt19937 rng(28);
  for (const std::uint32_t homes : {1u, 3u, 63u, 64u, 100000u}) {
    KeyTable<int> table;
    std::map<Key, int> reference;
    for (int step = 0; step < 10000; ++step) {
      const auto id = static_cast<std::uint32_t>(rng() % 200);
      // With homes at 64, the 200 ids share homes 60 to 63, fifty each: id 7 gets 60 + 3 = 63.
      const Key key = collidingKey(id, homes == 64 ? 60 + id % 4 : id % homes);
      const auto op = static_cast<unsigned>(rng() % 100);
      if (op < 45) {
        table.emplace(key, step);
        reference.emplace(key, step);
      } else if (op < 55) {
        table.insert_or_assign(key, -step);
        reference.insert_or_assign(key, -step);
      } else if (op < 80) {
        table.erase(key);
        reference.erase(key);
      } else if (op < 90) {
        // find gives null for an absent key, so this also checks that erasing a null result
        // changes nothing.
        table.erase(table.find(key));
        reference.erase(key);
      } else if (op == 99 && step % 7 == 0) {
        table.clear();
        reference.clear();
      }
      ASSERT_EQ(table.size(), reference.size()) << "homes " << homes << " step " << step;
      ASSERT_EQ(table.empty(), reference.empty());
      // Every key, present or not, answers as the reference does.
      if (step % 20 == 0) {
        for (std::uint32_t probe = 0; probe < 200; ++probe) {
          const Key k = collidingKey(probe, homes == 64 ? 60 + probe % 4 : probe % homes);
          const auto* found = table.find(k);
          const auto it = reference.find(k);
          ASSERT_EQ(found != nullptr, it != reference.end()) << "homes " << homes << " step " << step;
          if (found != nullptr) {
            EXPECT_EQ(found->first, k);
            ASSERT_EQ(found->second, it->second);
          }
        }
      }
    }
  }
}

TEST(KeyTable, SetKeepsKeysAcrossGrowthAndEmptiesOnClear) {
  KeyTableSet set;
  for (std::uint32_t i = 0; i < 100000; ++i) set.insert(collidingKey(i, i * 2654435761u));
  EXPECT_EQ(set.size(), 100000u);
  for (std::uint32_t i = 0; i < 100000; ++i) ASSERT_TRUE(set.contains(collidingKey(i, i * 2654435761u))) << i;
  EXPECT_FALSE(set.contains(collidingKey(100000, 100000u * 2654435761u)));
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(collidingKey(5, 5u * 2654435761u)));
  set.insert(collidingKey(5, 5u * 2654435761u));
  EXPECT_TRUE(set.contains(collidingKey(5, 5u * 2654435761u)));
}

}  // namespace
}  // namespace engine::journal
