// The skill catalog's hot paths: reading the engine's descriptor of 1,024 skills into a
// CatalogStorage (against parsing the same text into a json::Value), the harvest's marked copy
// (against a plain cloneSkillEntries), and the "skillManagement" value with 256 assets and 1,024
// skills (against the listing of the same catalog).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/skills/skill_catalog.h"
#include "app/skills/skill_enablement.h"
#include "app/skills/skill_state.h"
#include "app/snapshot/skill_listing.h"
#include "app/snapshot/skill_members.h"
#include "platform/json/parse.h"

namespace {

// A distinct digest per (n, kind).
std::string hex64(unsigned n, char kind) {
  // The kind character, 63 zero-padded hex digits and the terminating NUL make exactly 65 bytes.
  // hex64(10, 'c') gives 'c', 62 zeros and 'a'. The kind has to be a hex digit itself for the
  // whole id to read as hex; the callers here pass 'a' to 'e'.
  char id[65];
  std::snprintf(id, sizeof id, "%c%063x", kind, n);
  return std::string(id, 64);
}

std::string descriptorOf(unsigned skills) {
  std::string s = "{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + hex64(1, 'a') +
                  "\",\"catalog_revision\":\"" + hex64(2, 'b') + "\",\"health\":\"healthy\",\"skills\":[";
  for (unsigned i = 0; i < skills; ++i) {
    // The comma goes before each skill but the first, so the array has no trailing comma and zero
    // skills still give valid JSON.
    if (i != 0) s += ",";
    // The policy key "skill-<i>" is relied on further down: BM_HarvestMarkedCopy disables skills
    // by that key, so a new pattern here must be carried over there.
    s += "{\"skill_id\":\"" + hex64(i, 'c') + "\",\"skill_policy_key\":\"skill-" + std::to_string(i) +
         "\",\"invocation_name\":\"skill-" + std::to_string(i) +
         "\",\"source\":{\"provider_id\":\"agents.directory\",\"source_scope\":\"workspace\",\"source_instance_id\":"
         "\"agents.workspace.default\",\"contribution_id\":\"" +
         hex64(i, 'd') + "\"},\"content_revision\":\"" + hex64(i, 'e') + "\",\"display_name\":\"Skill " +
         std::to_string(i) +
         "\",\"description\":\"Checks the change set against the team's rules and reports what it finds.\","
         "\"argument_schema\":{\"schema\":\"sorvik.skill-arguments/v1\",\"max_values\":64,\"names\":[\"target\","
         "\"mode\"]}}";
  }
  return s + "],\"issues\":[]}";
}

const std::string& descriptor() {
  // Built on the first call and kept until exit, so both readers work on the same bytes.
  static const std::string d = descriptorOf(1024);
  return d;
}

void BM_ReadDescriptorIntoStorage(benchmark::State& state) {
  // The probe reads once before timing starts. It builds the static descriptor, reports a rejected
  // descriptor by its error name, and lets the loop below dereference its result without a check.
  if (auto probe = app::skills::readSkillCatalogDescriptor(descriptor(), app::systemStateAllocator()); !probe) {
    state.SkipWithError(std::string(app::errorName(probe.error())).c_str());
    return;
  } else {
    app::skills::freeSkillCatalogCopy(*probe);
  }
  for (auto _ : state) {
    auto c = app::skills::readSkillCatalogDescriptor(descriptor(), app::systemStateAllocator());
    benchmark::DoNotOptimize(c->skillCount);
    // Each pass releases its copy, so memory stays level over many iterations and the measured
    // time includes the release.
    app::skills::freeSkillCatalogCopy(*c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * descriptor().size()));
}
BENCHMARK(BM_ReadDescriptorIntoStorage);

void BM_ParseDescriptorIntoValue(benchmark::State& state) {
  for (auto _ : state) {
    auto v = platform::json::parse(descriptor());
    benchmark::DoNotOptimize(v->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * descriptor().size()));
}
BENCHMARK(BM_ParseDescriptorIntoValue);

app::skills::SkillCatalogCopy& catalog() {
  // One catalog shared by reference with the clone, snapshot and listing benchmarks. It lives
  // until the program ends, so no caller may pass it to freeSkillCatalogCopy; they free their own
  // clones.
  static app::skills::SkillCatalogCopy c = *app::skills::readSkillCatalogDescriptor(descriptor(), app::systemStateAllocator());
  return c;
}

void BM_HarvestMarkedCopy(benchmark::State& state) {
  app::skills::SkillEnablementDocument doc = app::skills::defaultSkillEnablementDocument({});
  for (int i = 0; i < 128; i += 2) doc.userDisabledKeys.push_back("skill-" + std::to_string(i));
  // Insertion order is numeric, which is not string order: once sorted, "skill-10" stands before
  // "skill-2". The loop above disables the even numbers from 0 to 126, which is 64 keys.
  std::sort(doc.userDisabledKeys.begin(), doc.userDisabledKeys.end());
  for (auto _ : state) {
    auto copy = app::skills::cloneSkillEntries(catalog(), app::systemStateAllocator());
    // This loop is the only work that BM_CloneSkillEntries lacks, so the gap between the two times
    // is the price of marking 1,024 entries against the 64 disabled keys.
    for (app::skills::SkillEntry& e : copy->skillSpan())
      e.enabled = app::skills::isSkillEnabled(doc, app::skills::SkillScopeKey{}, e.skillPolicyKey);
    benchmark::DoNotOptimize(copy->skills);
    app::skills::freeSkillCatalogCopy(*copy);
  }
}
BENCHMARK(BM_HarvestMarkedCopy);

void BM_CloneSkillEntries(benchmark::State& state) {
  for (auto _ : state) {
    auto copy = app::skills::cloneSkillEntries(catalog(), app::systemStateAllocator());
    benchmark::DoNotOptimize(copy->skills);
    app::skills::freeSkillCatalogCopy(*copy);
  }
}
BENCHMARK(BM_CloneSkillEntries);

app::skills::SkillManagementState& managementState() {
  static app::skills::SkillManagementState s = [] {
    app::skills::SkillManagementState m;
    m.stores.sourceSettingsLoaded = true;
    m.stores.sourceSettings = {2, {1, 0, 1, 0}};
    m.stores.sourcesDirectory = 1;
    m.stores.managementHealth = app::skills::SkillStoreHealth::ready;
    m.stores.management.loaded = true;
    m.stores.enablementHealth = app::skills::SkillStoreHealth::ready;
    m.stores.enablement = app::skills::defaultSkillEnablementDocument({});
    m.catalogs.home = "/home/u";
    for (unsigned i = 0; i < 256; ++i) {
      app::skills::SkillAssetRecord a;
      // Every fourth skill of the catalog has an asset: i = 0 targets "skill-0" and i = 255
      // targets "skill-1020".
      a.targetEntry = "skill-" + std::to_string(i * 4);
      // Byte 0 runs from 0 to 255, which makes the 256 ids distinct, and byte 15 keeps the first
      // of them from being all zeros.
      a.installId[0] = static_cast<std::uint8_t>(i);
      a.installId[15] = 1;
      m.stores.management.assets.push_back(a);
    }
    return m;
  }();
  return s;
}

void BM_WriteSkillManagementSnapshot(benchmark::State& state) {
  app::skills::SkillManagementState& s = managementState();
  // The catalog is put into the slot here, not in managementState(), because the state outlives
  // this function. The library may call the function several times while it settles on an
  // iteration count, and each call sets the slot up again.
  s.catalogs.personal.slot.catalog = catalog();
  s.catalogs.personal.slot.state = 2;
  s.catalogs.personal.slot.selectionRevision = 1;
  std::string buffer(1 << 24, '\0');
  for (auto _ : state) {
    // A new sink with length 0 makes each pass write from the start of the same 16 MiB buffer, so
    // the buffer is allocated once, outside the timing.
    app::OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    app::snapshot::SnapshotText t{nullptr, sink};
    (void)app::snapshot::writeSkillManagementSnapshot({&s, nullptr, {}}, t);
    benchmark::DoNotOptimize(sink.length);
  }
  // Empties the slot again, so that the static state does not go on referring to the shared
  // catalog after the run.
  s.catalogs.personal.slot.catalog = {};
  s.catalogs.personal.slot.state = 1;
}
BENCHMARK(BM_WriteSkillManagementSnapshot);

void BM_SkillListingOfTheCatalog(benchmark::State& state) {
  std::vector<app::snapshot::SkillListingEntry> entries;
  // The entries take a pointer to each skill's argument names, so the loop binds by reference to
  // the static catalog, which outlives them.
  for (const app::skills::SkillEntry& e : catalog().skillSpan())
    entries.push_back({e.skillId, e.invocationName, e.displayName, e.description, e.argumentNames.data(),
                       e.argumentNames.size(), e.maxValues, e.enabled});
  app::snapshot::SkillListingView view;
  view.availability = 2;
  view.revision = catalog().revision;
  view.selectionRevision = 1;
  // The view points into the vector, so entries must not grow after this line.
  view.skills = entries.data();
  view.skillCount = entries.size();
  std::string buffer(1 << 24, '\0');
  for (auto _ : state) {
    app::OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    (void)app::snapshot::writeSkillListing(nullptr, sink, view);
    benchmark::DoNotOptimize(sink.length);
  }
}
BENCHMARK(BM_SkillListingOfTheCatalog);

}  // namespace

BENCHMARK_MAIN();
