#include "app/snapshot/skill_listing.h"

#include <array>

#include "app/snapshot/snapshot_text.h"
#include "app/stores/budget.h"

namespace app::snapshot {

namespace {

bool viewHoldsSecret(const Workbench& w, const SkillListingView& v) noexcept {
  if (containsKnownSecret(w, v.revision)) return true;
  for (std::size_t i = 0; i < v.skillCount; ++i) {
    const SkillListingEntry& e = v.skills[i];
    for (std::string_view s : {e.skillId, e.invocationName, e.displayName, e.description})
      if (containsKnownSecret(w, s)) return true;
    for (std::size_t a = 0; a < e.argumentCount; ++a)
      if (containsKnownSecret(w, e.argumentNames[a])) return true;
  }
  for (std::size_t i = 0; i < v.issueCount; ++i)
    if (containsKnownSecret(w, v.issues[i].invocationName)) return true;
  return false;
}

}  // namespace

std::expected<void, Error> writeSkillListing(const Workbench* masking, OutputSink& sink,
                                             const SkillListingView& v) noexcept {
  static constexpr std::array<std::string_view, 5> kWords = {"uninitialized", "loading", "ready", "degraded",
                                                             "unavailable"};
  SnapshotText t{masking, sink};
  const bool listed = v.availability == 2 || v.availability == 3;
  t.raw("{\"availability\":");
  t.word(kWords[v.availability < 4 ? v.availability : 4]);
  t.raw(",\"redacted\":");
  t.boolean(v.redacted || (masking != nullptr && viewHoldsSecret(*masking, v)));
  t.raw(",\"revision\":");
  if (listed)
    t.text(v.revision);
  else
    t.raw("null");
  t.raw(",\"selectionRevision\":");
  t.optionalQuoted(listed, v.selectionRevision);
  t.raw(",\"skills\":[");
  for (std::size_t i = 0; i < v.skillCount; ++i) {
    const SkillListingEntry& e = v.skills[i];
    t.raw(i == 0 ? "{\"skillId\":" : ",{\"skillId\":");
    t.text(e.skillId);
    t.raw(",\"invocationName\":");
    t.text(e.invocationName);
    t.raw(",\"displayName\":");
    t.text(e.displayName);
    t.raw(",\"description\":");
    t.text(e.description);
    t.raw(",\"argumentNames\":[");
    for (std::size_t a = 0; a < e.argumentCount; ++a) {
      if (a != 0) t.raw(",");
      t.text(e.argumentNames[a]);
    }
    t.raw("],\"maxValues\":");
    t.bareNumber(e.maxValues);
    t.raw(",\"enabled\":");
    t.boolean(e.enabled);
    t.raw("}");
  }
  t.raw("],\"issues\":[");
  for (std::size_t i = 0; i < v.issueCount; ++i) {
    t.raw(i == 0 ? "{\"code\":" : ",{\"code\":");
    t.word(v.issues[i].code);
    t.raw(",\"invocationName\":");
    if (v.issues[i].hasInvocationName)
      t.text(v.issues[i].invocationName);
    else
      t.raw("null");
    t.raw("}");
  }
  t.raw("]}");
  return t.result();
}

}  // namespace app::snapshot
