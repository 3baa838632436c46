// The JSON writers of a model's capability values that "models.json" and the snapshot's models
// member share, so that both spell an optional bool and the "output", "thinking" and "effort"
// objects alike (those objects' inner keys are the same words in both documents; only the
// enclosing keys differ in case, and each document writes those itself).
//
// A Writer is any output with `raw(std::string_view)` and `result()`, which answers
// std::expected<void, Error>: the store's string writer, or the snapshot's bounded text. Each
// writer writes compact JSON and answers the writer's result, so a bounded writer that ran out
// reports it here.
//
//   writeModalityList(out, metadata);  // {"text":true,"image":null,...}
#pragma once

#include <expected>
#include <initializer_list>
#include <string_view>

#include "app/base/errors.h"
#include "app/models/models_document.h"

namespace app::models {

// true, false, or null when the flag is unset.
template <class Writer>
std::expected<void, Error> writeOptionalBool(Writer& w, TriState value) {
  w.raw(value == TriState::yes ? std::string_view("true") : value == TriState::no ? std::string_view("false") : "null");
  return w.result();
}

namespace capability_json_detail {

struct Member {
  std::string_view key;  // with its quotes, its colon and, after the first, a leading comma
  Capability capability;
};

template <class Writer>
void writeMembers(Writer& w, const ModelMetadata& m, std::initializer_list<Member> members) {
  w.raw("{");
  for (const Member& member : members) {
    w.raw(member.key);
    (void)writeOptionalBool(w, m.get(member.capability));
  }
  w.raw("}");
}

}  // namespace capability_json_detail

// The output modalities: {"text":..,"image":..,"audio":..,"video":..,"embedding":..}.
template <class Writer>
std::expected<void, Error> writeModalityList(Writer& w, const ModelMetadata& m) {
  capability_json_detail::writeMembers(w, m,
                                       {{"\"text\":", Capability::output_text},
                                        {",\"image\":", Capability::output_image},
                                        {",\"audio\":", Capability::output_audio},
                                        {",\"video\":", Capability::output_video},
                                        {",\"embedding\":", Capability::output_embedding}});
  return w.result();
}

// Thinking: {"supported":..,"adaptive":..,"enabled":..}.
template <class Writer>
std::expected<void, Error> writeThinkingCapability(Writer& w, const ModelMetadata& m) {
  capability_json_detail::writeMembers(w, m,
                                       {{"\"supported\":", Capability::thinking_supported},
                                        {",\"adaptive\":", Capability::thinking_adaptive},
                                        {",\"enabled\":", Capability::thinking_enabled}});
  return w.result();
}

// Effort: {"supported":..,"low":..,"medium":..,"high":..,"max":..}.
template <class Writer>
std::expected<void, Error> writeEffortCapability(Writer& w, const ModelMetadata& m) {
  capability_json_detail::writeMembers(w, m,
                                       {{"\"supported\":", Capability::effort_supported},
                                        {",\"low\":", Capability::effort_low},
                                        {",\"medium\":", Capability::effort_medium},
                                        {",\"high\":", Capability::effort_high},
                                        {",\"max\":", Capability::effort_max}});
  return w.result();
}

}  // namespace app::models
