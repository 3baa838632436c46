#include "engine/core/abi_table.h"

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/abi_text_test.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string take(AbiBuffer& buffer) {
  std::string text(reinterpret_cast<const char*>(buffer.bytes), static_cast<std::size_t>(buffer.length));
  getDuvadAvazAbi(1)->freeAbiBuffer(&buffer);
  return text;
}

// An out_error the host did not clear: the entry overwrites it without freeing it.
AbiBuffer staleBuffer() {
  static uint8_t stale[8];
  return {stale, sizeof stale};
}

TEST(AbiTableTest, RestoreSessionClearsItsOutputsBeforeItsFirstCheck) {
  const DuvadAvazAbi* abi = getDuvadAvazAbi(1);
  ASSERT_NE(abi, nullptr);
  int fake = 0;
  Session* outSession = reinterpret_cast<Session*>(&fake);
  AbiBuffer json = staleBuffer();
  AbiBuffer error = staleBuffer();
  EXPECT_EQ(abi->settings->restoreSession(nullptr, nullptr, nullptr, &outSession, &json, &error), 1u);
  EXPECT_EQ(take(error), "runtime is required");
  EXPECT_EQ(abi->settings->restoreSession(nullptr, nullptr, nullptr, &outSession, &json, nullptr), 1u);
  EXPECT_EQ(fake, 0);  // nothing behind the handle was touched
  EXPECT_EQ(outSession, nullptr);
  EXPECT_EQ(json.bytes, nullptr);
  EXPECT_EQ(json.length, 0u);
}

TEST(AbiTableTest, ABadAllocReachingAnEntryIsOutOfMemory) {
  AbiBuffer error{};
  const AbiStatus status = runEntry(&error, [&]() -> AbiStatus {
    writeAbiFixedText(1, "written before the failure", &error);  // freed, not leaked
    throw std::bad_alloc();
  });
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(take(error), "out of memory: OutOfMemory");
  EXPECT_EQ(runEntry(nullptr, []() -> AbiStatus { throw std::bad_alloc(); }), 2u);
  EXPECT_EQ(runEntry(&error, [] { return AbiStatus{4}; }), 4u);
}

class AbiTableSkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeConfigV1 config{};
    config.struct_size = RUNTIME_CONFIG_V1_SIZE;
    AbiBuffer error{};
    ASSERT_EQ(abi_->runtime->createRuntime(&config, nullptr, &runtime_, &error), 0u) << take(error);
  }
  void TearDown() override {
    if (runtime_ != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(abi_->runtime->destroyRuntime(runtime_, &error), 0u) << take(error);
    }
  }

  SkillCatalogQueryV1 query() const {
    SkillCatalogQueryV1 q{};
    q.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
    q.workspace_root = text(workspace_.path());
    return q;
  }

  const DuvadAvazAbi* abi_ = getDuvadAvazAbi(1);
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  TempDir workspace_;
  Runtime* runtime_ = nullptr;
};

TEST_F(AbiTableSkillTest, AnUnreleasedCatalogKeepsTheRuntimeUntilItIsReleased) {
  const SkillCatalogQueryV1 q = query();
  DuvadAvazSkillCatalog* catalog = nullptr;
  AbiBuffer document{};
  AbiBuffer error = staleBuffer();
  ASSERT_EQ(abi_->skill->querySkillCatalog(runtime_, &q, &catalog, &document, &error), 0u) << take(error);
  EXPECT_EQ(error.bytes, nullptr);
  ASSERT_NE(catalog, nullptr);
  EXPECT_TRUE(take(document).starts_with(R"({"schema":"sorvik.skill-catalog/v1","catalog_scope_id":)"));

  EXPECT_EQ(abi_->runtime->destroyRuntime(runtime_, &error), 3u);
  EXPECT_EQ(take(error), "busy: RuntimeBusy");

  // The Runtime stays usable: another query and its release.
  DuvadAvazSkillCatalog* second = nullptr;
  ASSERT_EQ(abi_->skill->querySkillCatalog(runtime_, &q, &second, &document, &error), 0u) << take(error);
  take(document);
  EXPECT_EQ(abi_->skill->releaseSkillCatalog(second, &error), 0u);

  EXPECT_EQ(abi_->skill->releaseSkillCatalog(catalog, &error), 0u);
  EXPECT_EQ(error.bytes, nullptr);
  EXPECT_EQ(abi_->runtime->destroyRuntime(runtime_, &error), 0u) << take(error);
  runtime_ = nullptr;
}

TEST_F(AbiTableSkillTest, SkillEntryRefusalsWriteTheirTexts) {
  const SkillCatalogQueryV1 q = query();
  SkillCatalogQueryV1 bad = q;
  bad.reserved1 = 1;
  DuvadAvazSkillCatalog* catalog = nullptr;
  AbiBuffer document{};
  struct Case {
    std::string_view name;
    std::function<AbiStatus(AbiBuffer*)> call;
    AbiStatus status;
    std::string_view text;
  };
  const Case cases[] = {
      {"no runtime", [&](AbiBuffer* e) { return abi_->skill->querySkillCatalog(nullptr, &q, &catalog, &document, e); },
       1, "runtime is required"},
      {"no out_catalog",
       [&](AbiBuffer* e) { return abi_->skill->querySkillCatalog(runtime_, &q, nullptr, &document, e); }, 1,
       "out_catalog is required"},
      {"bad record", [&](AbiBuffer* e) { return abi_->skill->querySkillCatalog(runtime_, &bad, &catalog, &document, e); },
       1, "invalid SkillCatalogQueryV1"},
      {"no catalog", [&](AbiBuffer* e) { return abi_->skill->releaseSkillCatalog(nullptr, e); }, 1,
       "Skill catalog is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbiBuffer error = staleBuffer();
    EXPECT_EQ(c.call(&error), c.status);
    EXPECT_EQ(take(error), c.text);
    EXPECT_EQ(c.call(nullptr), c.status);
    EXPECT_EQ(catalog, nullptr);
    EXPECT_EQ(document.bytes, nullptr);
  }
}

}  // namespace
}  // namespace engine::core
