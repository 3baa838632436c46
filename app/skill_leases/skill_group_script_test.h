// Tests only: the engine's skill group wrapped so that a test sees each query, can hold it, and
// can change the engine's answer (ScriptedAbi carries the table).
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/duvadavaz_abi.h"

namespace app::skills::testing {

// What the forwarding wrapper of the skill group saw of one query.
struct SeenQuery {
  std::string workspaceRoot, home, token;
  std::vector<std::pair<std::uint32_t, std::string>> sources;  // kind, source id
  std::thread::id thread;
  bool emptyTokenPointerNull = true;  // an empty third text was lent with a null pointer
};

// The skill group's entries wrapped: each query is recorded and forwarded to the real engine;
// `status` (when set) replaces the engine's answer after the real query ran, so a real catalog
// handle comes back with it; `descriptor` replaces the descriptor text; `during` runs inside;
// `answer` may change the engine's outputs last (the handle and the descriptor buffer).
struct SkillGroupScript {
  std::vector<SeenQuery> seen;
  std::function<AbiStatus()> status;
  std::function<std::string()> descriptor;
  std::function<void()> during;
  std::function<void(DuvadAvazSkillCatalog**, AbiBuffer*)> answer;
  int releases = 0;

  static SkillGroupScript*& current() {
    static SkillGroupScript* s = nullptr;
    return s;
  }
  static AbiStatus query(Runtime* runtime, const SkillCatalogQueryV1* q, DuvadAvazSkillCatalog** out,
                         AbiBuffer* descriptorOut, AbiBuffer* error) {
    SkillGroupScript& self = *current();
    auto text = [](AbiText t) { return std::string(reinterpret_cast<const char*>(t.bytes), t.length); };
    SeenQuery s{text(q->workspace_root), text(q->home), text(q->host_revision_token), {}, std::this_thread::get_id(),
                q->host_revision_token.length != 0 || q->host_revision_token.bytes == nullptr};
    for (std::uint64_t i = 0; i < q->source_count; ++i) s.sources.emplace_back(q->sources[i].scope_kind, text(q->sources[i].source_id));
    self.seen.push_back(s);
    if (self.during) self.during();
    const AbiStatus real = getDuvadAvazAbi(1)->skill->querySkillCatalog(runtime, q, out, descriptorOut, error);
    if (self.descriptor && real == 0) {
      getDuvadAvazAbi(1)->freeAbiBuffer(descriptorOut);
      const std::string d = self.descriptor();
      descriptorOut->bytes = static_cast<std::uint8_t*>(std::malloc(d.size() + 1));
      std::memcpy(descriptorOut->bytes, d.data(), d.size());
      descriptorOut->length = d.size();
    }
    if (self.answer) self.answer(out, descriptorOut);
    return self.status ? self.status() : real;
  }
  static AbiStatus release(DuvadAvazSkillCatalog* catalog, AbiBuffer* error) {
    ++current()->releases;
    return getDuvadAvazAbi(1)->skill->releaseSkillCatalog(catalog, error);
  }
};

}  // namespace app::skills::testing
