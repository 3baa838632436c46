/*
 * Edits a list of prompt sections in place and then flattens it into one text with digests.
 * Merging must come first: it appends host sections at the end of the list and leaves their
 * placement to the sort in the join. The join hands out ids that view strings inside the list, so
 * changing the list afterwards can leave the manifest dangling. No state is kept between calls.
 * Each function that allocates turns bad_alloc into OutOfMemory, because an exception leaving a
 * noexcept function would terminate the process.
 */
#include "engine/core/prompt_profiles_merge.h"

#include <algorithm>
#include <new>
#include <utility>

namespace engine::core {
namespace {

constexpr std::string_view kSeparator = "\n\n";

std::vector<PromptSection>::iterator findSection(std::vector<PromptSection>& sections, std::string_view id) noexcept {
  return std::find_if(sections.begin(), sections.end(), [id](const PromptSection& s) { return s.id == id; });
}

bool leftOut(const PromptSection& section) noexcept { return section.optional && section.text.empty(); }

}  // namespace

// Only a replace counts: an empty profile, or one that merely removes this id, still gives true.
bool builtinIdentityInUse(std::span<const PromptProfileEntry> entries) noexcept {
  return std::none_of(entries.begin(), entries.end(), [](const PromptProfileEntry& e) {
    return e.operation == PromptProfileOperation::replace && e.id == "quarniks:identity";
  });
}

std::expected<std::string, Error> interpolateProfileText(std::string_view text, std::string_view model,
                                                         std::string_view workspaceRoot) noexcept {
  try {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (;;) {
      const PlaceholderFind found = findPlaceholder(text, at);
      if (found.scan != PlaceholderScan::found) break;  // a malformed "{{" and the rest stay as written
      const ProfilePlaceholder& p = found.placeholder;
      std::string_view value;
      if (p.name == "model") {
        value = model;
      } else if (p.name == "workspace_root") {
        value = workspaceRoot;
      } else if (p.name == "platform") {
        value = kPromptProfilePlatform;
      } else {
        // An unknown name is copied back with its braces, so the text is unchanged here.
        value = text.substr(p.start, p.end - p.start);
      }
      // For "On {{platform}}." the placeholder spans [3, 15): this appends "On ", then "linux",
      // and the scan resumes at 15, leaving "." for the tail. Scanning moves through the source
      // text only, so a "{{model}}" inside an inserted value is not expanded.
      out.append(text.substr(at, p.start - at));
      out.append(value);
      at = p.end;
    }
    out.append(text.substr(at));
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> mergePromptProfile(std::vector<PromptSection>& sections,
                                              std::span<const PromptProfileEntry> entries, std::string_view model,
                                              std::string_view workspaceRoot) noexcept {
  try {
    for (const PromptProfileEntry& entry : entries) {
      std::string text;
      if (entry.interpolate) {
        auto filled = interpolateProfileText(entry.text, model, workspaceRoot);
        if (!filled) return std::unexpected(filled.error());
        text = std::move(*filled);
      } else {
        text.assign(entry.text);
      }
      switch (entry.operation) {
        case PromptProfileOperation::add:
          sections.push_back(PromptSection{.id = std::string(entry.id),
                                           .order = entry.order,
                                           .text = std::move(text),
                                           .sectionClass = KernelSectionClass::removable,
                                           .optional = true,
                                           .origin = PromptSectionOrigin::host});
          break;
        case PromptProfileOperation::replace: {
          auto it = findSection(sections, entry.id);
          // Giving text to an empty optional section would make leftOut false and bring it into
          // the prompt, so it is skipped.
          if (it != sections.end() && !leftOut(*it)) {
            it->text = std::move(text);
            it->origin = PromptSectionOrigin::host;
          }
          break;
        }
        case PromptProfileOperation::remove: {
          auto it = findSection(sections, entry.id);
          if (it != sections.end()) sections.erase(it);
          break;
        }
      }
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<AssembledPrompt, Error> joinPromptSections(std::vector<PromptSection>& sections) noexcept {
  try {
    // Sorting moves the strings, so it has to finish before the manifest takes views of the ids.
    // Host sections were appended, so they follow kernel sections of equal order.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const PromptSection& a, const PromptSection& b) { return a.order < b.order; });
    AssembledPrompt prompt;
    for (const PromptSection& section : sections) {
      if (leftOut(section)) continue;
      // Tests the manifest, not the text: a non-optional first section with empty text still
      // counts, so "" and "A" join as "\n\nA".
      if (!prompt.manifest.empty()) prompt.text.append(kSeparator);
      prompt.text.append(section.text);
      prompt.manifest.push_back(PromptManifestEntry{.id = section.id,
                                                    .order = section.order,
                                                    .origin = section.origin,
                                                    .sectionClass = section.sectionClass,
                                                    .digest = platform::crypto::sha256(section.text)});
    }
    // Covers the separators too, unlike the section digests.
    prompt.digest = platform::crypto::sha256(prompt.text);
    return prompt;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::core
