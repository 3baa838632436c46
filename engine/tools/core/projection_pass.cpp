// Divisions: budgets; the cap search; classification of results; enlarging tool-made
// projections; the pass; the stats line.
#include "engine/tools/core/projection_pass.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "engine/run/stream_diagnostics.h"
#include "engine/providers/image_result.h"
#include "engine/providers/transcript.h"
#include "engine/support/logger.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "platform/json/document.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::tools {
namespace {

using engine::support::LogLevel;

constexpr std::string_view kReadArtifactTool = "ReadArtifact";
constexpr std::string_view kBashResultSchema = "quarniks.bash-result.v2";
// A bash-result document names its schema within this many leading bytes.
constexpr std::size_t kBashSchemaWindow = 96;
// Upper bound on the head and tail windows of one enlarged preview taken together, however large
// the preview budget is.
constexpr std::uint64_t kEnlargeWindowLimit = 65536;

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  // The room left above a is compared before adding, so the sum itself can't wrap.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturatingSub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// ---------------------------------------------------------------------------------------------
// The cap search

struct CapModel {
  std::uint64_t perResultLimit = 0;
  std::uint64_t previewBudget = 0;

  // Below the per-result limit a projection has to fit the cap, overhead included; at the limit
  // the whole preview budget applies. With a limit of 8192 and a budget of 7552, cap 5000 gives
  // 4360, cap 500 gives 0 and cap 8192 gives 7552.
  [[nodiscard]] std::uint64_t previewFor(std::uint64_t cap) const noexcept {
    if (cap < perResultLimit) return std::min(previewBudget, saturatingSub(cap, kProjectionOverheadBytes));
    return previewBudget;
  }
};

// What the batch would cost if everything above cap were spilled. The cost of exempt results must
// already be in base, since they are skipped here.
std::uint64_t batchCost(std::span<const std::uint64_t> sizes, std::span<const bool> exempt, std::uint64_t base,
                        const CapModel& model, std::uint64_t cap) noexcept {
  const std::uint64_t projected = saturatingAdd(model.previewFor(cap), kProjectionOverheadBytes);
  std::uint64_t cost = base;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (exempt[i]) continue;
    const std::uint64_t s = sizes[i];
    // A text shorter than its own projection is charged at its own size, because spilling it would
    // save nothing. At cap 0 the projected size is 640, so a 500-byte text costs 500 and a
    // 9000-byte text costs 640.
    cost = saturatingAdd(cost, s <= cap ? s : std::min(s, projected));
  }
  return cost;
}

// ---------------------------------------------------------------------------------------------
// Classification of results

// What the pass knows of one result between its steps.
struct ResultState {
  // True only while the image stays inline; spillImages clears it, and the later cost sums then
  // use the text's length instead of the flat image cost.
  bool image = false;
  bool json = false;
  bool exempt = false;
};

bool isImageResult(std::string_view text) noexcept {
  return engine::providers::recogniseImageResult(text).has_value();
}

// Exempt from the cap: errors, ReadArtifact results, images and texts that already are
// projections.
bool isExempt(const BatchResultRef& ref, bool image) noexcept {
  return ref.isError || ref.toolName == kReadArtifactTool || image || ref.text->starts_with(kProjectionPrefix);
}

// A tool-made artifact projection the pass may enlarge or restore.
bool isToolArtifactProjection(const BatchResultRef& ref) noexcept {
  // An error text that happens to start with the prefix is left alone, as is whatever ReadArtifact
  // returned.
  return !ref.isError && ref.toolName != kReadArtifactTool && ref.text->starts_with(kArtifactProjectionPrefix);
}

// Of a json::Value or a json::Node alike.
template <typename Json>
std::optional<std::uint64_t> uint64Member(const Json& object, std::string_view key) {
  const auto v = object.find(key);
  if (!v) return std::nullopt;
  return v->asUint64();
}

// "stdout_captured_bytes" + "stderr_captured_bytes" of a bash-result document holding at least
// one of them as an integer >= 0. The document carries the command's output; two members are
// read and nothing is kept.
std::optional<std::uint64_t> bashCapturedBytes(std::string_view text) {
  // This cheap look at the start spares other texts a full parse. The 23-byte name must lie wholly
  // inside the window, so it can start no later than offset 73.
  if (text.substr(0, kBashSchemaWindow).find(kBashResultSchema) == std::string_view::npos) return std::nullopt;
  platform::json::Document document;
  auto parsed = document.parse(text);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  const auto out = uint64Member(*parsed, "stdout_captured_bytes");
  const auto err = uint64Member(*parsed, "stderr_captured_bytes");
  if (!out && !err) return std::nullopt;
  // A missing stream counts as 0: 100 captured bytes of stdout and no stderr member give 100.
  return saturatingAdd(out.value_or(0), err.value_or(0));
}

// A projection is JSON by its media type; any other text when it is one whole JSON document.
bool isJsonResult(std::string_view text) {
  // The media type describes the stored original. Testing the projection text itself would only
  // tell that the wrapper is JSON.
  if (text.starts_with(kProjectionPrefix)) {
    auto parsed = platform::json::parse(text);
    if (!parsed) return false;
    const platform::json::Value* media = parsed->find("media_type");
    const auto mediaText = media == nullptr ? std::nullopt : media->asString();
    return mediaText && mediaText->starts_with(kMediaTypeJson);
  }
  return engine::run::isCompleteJson(text);
}

// ---------------------------------------------------------------------------------------------
// Enlarging tool-made projections

// The whole artifact, when every read succeeds and the blob is exactly the recorded size.
std::optional<std::string> readWholeArtifact(std::string_view root, const ProjectionRecord& record) {
  std::string bytes;
  // The reservation is bounded, since regrowProjection calls this only for originals no larger
  // than the cap, which never exceeds the per-result limit.
  bytes.reserve(record.originalBytes);
  while (bytes.size() < record.originalBytes) {
    // A 70000-byte artifact is read as 32768, 32768 and 4464 bytes. An artifact of 0 bytes needs
    // no read and yields an empty text.
    const std::uint64_t want = std::min<std::uint64_t>(record.originalBytes - bytes.size(), kProjectionReadChunk);
    auto range = readArtifactRange(root, record.artifactId, bytes.size(), want);
    if (!range) {
      // Running out of memory must end the pass, so it is thrown on to projectToolResult, which
      // turns it back into an error. For other failures the projection simply stays as it is.
      if (range.error() == Error::OutOfMemory) throw std::bad_alloc();
      return std::nullopt;
    }
    // A projection whose size disagrees with its blob would put back a cut or partial text
    // as if it were whole.
    if (range->data.empty() || range->totalBytes != record.originalBytes) return std::nullopt;
    // Empty reads were turned away above, so each round makes progress and the loop ends.
    bytes += range->data;
  }
  return bytes;
}

std::optional<std::string> readWindow(std::string_view root, std::string_view id, std::uint64_t offset,
                                      std::uint64_t limit) {
  auto range = readArtifactRange(root, id, offset, limit);
  if (!range) {
    if (range.error() == Error::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return std::move(range->data);
}

// The preview bytes the projection already carries.
std::uint64_t carriedPreviewBytes(const platform::json::Value& projection) {
  return saturatingAdd(uint64Member(projection, "preview_head_bytes").value_or(0),
                       uint64Member(projection, "preview_tail_bytes").value_or(0));
}

// A larger preview of the projection for budget b, when it carries more preview bytes.
std::optional<std::string> enlargedProjection(std::string_view root, const ProjectionRecord& record,
                                              std::uint64_t carried, std::uint64_t budget) {
  // The window is split about three to one between head and tail, each held to one read chunk.
  // Budget 7552 gives 5664 and 1888; budget 60000 gives a head cut from 45000 to 32768 and a tail
  // of 27232. Dividing before multiplying leaves the remainder to the tail.
  const std::uint64_t span = std::min(budget, kEnlargeWindowLimit);
  const std::uint64_t headWindow = std::min(span / 4 * 3, kProjectionReadChunk);
  const std::uint64_t tailWindow = std::min(saturatingSub(span, headWindow), kProjectionReadChunk);
  auto head = readWindow(root, record.artifactId, 0, headWindow);
  if (!head) return std::nullopt;
  std::string tail;
  const std::uint64_t tailOffset = saturatingSub(record.originalBytes, tailWindow);
  // The tail is read only if it starts at or after the end of the head, so no byte is shown twice.
  // With 8000 original bytes and a budget of 9360, the tail would start at 5660, inside the
  // 7020-byte head, and is left out.
  if (budget > headWindow && tailOffset >= head->size()) {
    auto read = readWindow(root, record.artifactId, tailOffset, tailWindow);
    if (!read) return std::nullopt;
    tail = std::move(*read);
  }
  // One window that isn't plain text switches text mode off for the whole preview.
  const bool textMode = isPlainText(*head) && isPlainText(tail);
  ArtifactProjectionText rebuilt = writeArtifactProjection(record, *head, tail, budget, textMode);
  // An equal or smaller preview is no gain, so the old projection is kept.
  if (rebuilt.previewBytes <= carried) return std::nullopt;
  return std::move(rebuilt.text);
}

// Restores or enlarges one tool-made projection; true when its text was replaced.
bool regrowProjection(std::string& text, std::string_view root, std::uint64_t cap, std::uint64_t budget) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return false;
  auto record = readToolResultProjection(*parsed);
  if (!record) return false;
  const std::uint64_t carried = carriedPreviewBytes(*parsed);
  std::optional<std::string> replacement;
  // Full text comes back only if the capture was complete and the original fits the cap. If that
  // read fails, the projection stays and no enlargement is tried in its place.
  if (record->captureComplete && record->originalBytes <= cap) {
    replacement = readWholeArtifact(root, *record);
  } else if (carried <= budget && budget > 3) {
    // A budget above 3 makes the quarter taken in enlargedProjection at least 1, so the head
    // window is never empty.
    replacement = enlargedProjection(root, *record, carried, budget);
  }
  if (!replacement) return false;
  text = std::move(*replacement);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The pass

struct Pass {
  std::span<const BatchResultRef> results;
  // Held by reference, so the limits must outlive the pass.
  const ProjectionLimits& limits;
  CapModel model;
  std::vector<ResultState> states;
  // Input of the cap search, filled twice with different meanings: regrowCap enters original sizes
  // for tool-made projections, spillOverCap the current text lengths.
  std::vector<std::uint64_t> sizes;
  // A plain array because std::vector<bool> packs its bits and can't be viewed as a span of bool.
  std::unique_ptr<bool[]> exempt;
  // Summed cost of the exempt results. regrowCap and classify each build it from 0, and
  // spillImages corrects it as images become projections.
  std::uint64_t base = 0;
  ProjectionStats stats;

  Pass(std::span<const BatchResultRef> r, const ProjectionLimits& l)
      : results(r), limits(l), states(r.size()), sizes(r.size()), exempt(std::make_unique<bool[]>(r.size())) {
    model.perResultLimit = l.perResultLimit;
    // Without an override a full preview plus its overhead just fills the limit: 8192 gives 7552,
    // and 7552 + 640 is 8192 again.
    model.previewBudget = l.hasPreviewBudgetOverride ? l.previewBudgetOverride
                                                     : saturatingSub(l.perResultLimit, kProjectionOverheadBytes);
  }

  // Searches with sizes, exempt and base as they stand, so the calling step must have brought all
  // three up to date first.
  std::uint64_t cap() const noexcept {
    return searchResultCap(sizes, std::span<const bool>(exempt.get(), results.size()), base, limits.turnBudget,
                           limits.perResultLimit, model.previewBudget);
  }

  // Step 1: the cap at which tool-made projections would be restored or enlarged.
  std::uint64_t regrowCap() {
    bool found = false;
    base = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const BatchResultRef& ref = results[i];
      const std::string& text = *ref.text;
      if (isToolArtifactProjection(ref)) {
        // Charged at the original size, as though the text were already back, so the cap found
        // leaves room for what regrowing may add. A projection whose size can't be read counts at
        // its present length.
        sizes[i] = projectionOriginalBytes(text).value_or(text.size());
        // The search must be free to vary this result's cost. classify sets the flag anew after
        // regrowing.
        exempt[i] = false;
        found = true;
        continue;
      }
      const bool image = isImageResult(text);
      sizes[i] = text.size();
      exempt[i] = isExempt(ref, image);
      if (exempt[i]) base = saturatingAdd(base, image ? kInlineImageCostBytes : text.size());
    }
    // With no tool-made projection, regrow will skip every result, so the search is spared.
    return found ? cap() : limits.perResultLimit;
  }

  // Step 2.
  void regrow(std::uint64_t cap) {
    const std::uint64_t budget = model.previewFor(cap);
    for (const BatchResultRef& ref : results) {
      if (!isToolArtifactProjection(ref)) continue;
      if (!regrowProjection(*ref.text, limits.storeRoot, cap, budget)) continue;
      stats.regrown = saturatingAdd(stats.regrown, 1);
      // A text that no longer starts with the projection prefix is the original itself, so it
      // counts as restored as well as regrown.
      if (!ref.text->starts_with(kProjectionPrefix)) stats.reinlined = saturatingAdd(stats.reinlined, 1);
    }
  }

  // Step 3: raw bytes, artifacts already held, JSON, images and the exempt base.
  void classify() {
    // Regrowing may have replaced texts, so the base and the flags from regrowCap are stale and
    // are built again from the current texts.
    base = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const BatchResultRef& ref = results[i];
      const std::string& text = *ref.text;
      // The order of the tests matters: a projection is credited with the size of its original, a
      // bash result with the bytes its command produced, and only the rest with their own length.
      // A short projection of a 1000000-byte artifact thus adds 1000000 to raw.
      if (auto original = projectionOriginalBytes(text)) {
        stats.raw = saturatingAdd(stats.raw, *original);
        stats.artifactBytes = saturatingAdd(stats.artifactBytes, *original);
        stats.spills = saturatingAdd(stats.spills, 1);
      } else if (auto captured = bashCapturedBytes(text)) {
        stats.raw = saturatingAdd(stats.raw, *captured);
      } else {
        stats.raw = saturatingAdd(stats.raw, text.size());
      }
      ResultState& state = states[i];
      state.json = isJsonResult(text);
      if (state.json) stats.jsonResults = saturatingAdd(stats.jsonResults, 1);
      state.image = isImageResult(text);
      state.exempt = isExempt(ref, state.image);
      exempt[i] = state.exempt;
      if (state.exempt) base = saturatingAdd(base, state.image ? kInlineImageCostBytes : text.size());
    }
  }

  // Step 4: spill the largest images while the batch's images exceed the image budget.
  std::expected<void, Error> spillImages() {
    // This budget is measured in text bytes, not in the flat inline cost that the turn budget
    // uses.
    std::uint64_t images = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (states[i].image) images = saturatingAdd(images, results[i].text->size());
    }
    // Taking the largest first needs few spills. Images of 9, 5 and 4 million bytes with 10
    // million left come to 18; spilling the 9 leaves 9, and the loop stops.
    while (images > limits.imageBudgetRemaining) {
      std::optional<std::size_t> largest;
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (!states[i].image) continue;
        // The strict comparison picks the earliest of equally large images.
        if (!largest || results[i].text->size() > results[*largest].text->size()) largest = i;
      }
      if (!largest) break;
      std::string& text = *results[*largest].text;
      // Taken before the spill, which replaces the text; the running image total must drop by the
      // old length.
      const std::uint64_t length = text.size();
      auto spilled = spillResult(text, states[*largest].json, limits.storeRoot, stats, 0, false);
      if (!spilled) return spilled;
      stats.imageSpills = saturatingAdd(stats.imageSpills, 1);
      states[*largest].image = false;  // now a projection, still exempt
      // Swaps the flat image charge for the projection's real length: a base of 6400 with a
      // 700-byte projection becomes 700. Without this the cap search would still pay for the
      // spilled image.
      base = saturatingAdd(saturatingSub(base, kInlineImageCostBytes), text.size());
      images = saturatingSub(images, length);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (states[i].image && results[i].text->size() > limits.perResultLimit) {
        stats.imageExempt = saturatingAdd(stats.imageExempt, 1);
      }
    }
    return {};
  }

  // Step 5: spill what does not fit the cap the turn budget allows.
  std::expected<void, Error> spillOverCap() {
    // Measured again, since regrowing and image spills changed lengths and regrowCap had entered
    // original sizes.
    for (std::size_t i = 0; i < results.size(); ++i) sizes[i] = results[i].text->size();
    const std::uint64_t c = cap();
    const std::uint64_t budget = model.previewFor(c);
    // Keeps a result that its projection would not shorten, matching the minimum in batchCost. At
    // cap 300 the budget is 0 and the threshold 640, so a 500-byte text stays although it is above
    // the cap.
    const std::uint64_t threshold = std::max(c, saturatingAdd(budget, kProjectionOverheadBytes));
    // True when the turn budget, rather than the per-result limit, set the cap.
    const bool turnLimited = c < limits.perResultLimit;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (states[i].exempt || results[i].text->size() <= threshold) continue;
      auto spilled = spillResult(*results[i].text, states[i].json, limits.storeRoot, stats, budget, turnLimited);
      if (!spilled) return spilled;
    }
    return {};
  }

  // Steps 6 and 7.
  void finish() {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::uint64_t length = results[i].text->size();
      stats.projected = saturatingAdd(stats.projected, length);
      cost = saturatingAdd(cost, states[i].image ? kInlineImageCostBytes : length);
    }
    // This can still be true after spilling: exempt results aren't touched by the cap, and each
    // projection costs its overhead even at cap 0.
    stats.budgetExhausted = cost > limits.turnBudget;
    if (!limits.storeRoot.empty()) stats.sessionArtifactBytes = sessionArtifactBytes(limits.storeRoot);
  }

  std::expected<ProjectionStats, Error> run() {
    // Regrowing comes first so that the later steps classify, count and, if need be, spill the
    // enlarged texts. It needs a store to read from.
    if (!limits.storeRoot.empty() && !results.empty()) regrow(regrowCap());
    classify();
    if (auto images = spillImages(); !images) return std::unexpected(images.error());
    if (auto capped = spillOverCap(); !capped) return std::unexpected(capped.error());
    finish();
    return stats;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Budgets

std::uint64_t perResultBudget(std::uint64_t contextWindowTokens) noexcept {
  // A window of 200000 tokens gives 25000; 32000 gives 4000, raised to 8192; 1000000 gives 125000,
  // lowered to 65536.
  return std::clamp<std::uint64_t>(contextWindowTokens / 8, 8192, 65536);
}

std::uint64_t turnResultBudget(std::uint64_t contextWindowTokens) noexcept {
  // 6W/5 without overflow for any W.
  const std::uint64_t sixFifths = contextWindowTokens / 5 * 6 + contextWindowTokens % 5 * 6 / 5;
  // 128003 tokens give 25600 * 6 + 3 * 6 / 5 = 153603, within the range; 200000 give 240000,
  // lowered to 204800.
  return std::clamp<std::uint64_t>(sixFifths, 16384, 204800);
}

std::uint64_t imageBudgetRemaining(std::uint64_t transcriptImages) noexcept {
  return saturatingSub(kRunImageBudgetBytes, transcriptImages);
}

std::uint64_t transcriptImageBytes(const providers::Transcript& transcript) {
  // Held for the whole walk, because the start index, the message list and the blocks must belong
  // to the same state.
  std::unique_lock hold(transcript.lock);
  std::uint64_t total = 0;
  const auto& messages = transcript.messages;
  // A start index past the end is pulled back to the size, so the loop does not run and the total
  // is 0.
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(transcript.startIndex, messages.size()));
  for (std::size_t m = start; m < messages.size(); ++m) {
    for (const providers::ContentBlock& block : messages[m].blocks) {
      if (block.kind == providers::BlockKind::Image) {
        total = saturatingAdd(total, block.second.size());
      } else if (block.kind == providers::BlockKind::ToolResult) {
        if (auto image = engine::providers::recogniseImageResult(block.second)) {
          total = saturatingAdd(total, image->data.size());
        }
      }
    }
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// The cap search

std::uint64_t searchResultCap(std::span<const std::uint64_t> sizes, std::span<const bool> exempt, std::uint64_t base,
                              std::uint64_t budget, std::uint64_t perResultLimit,
                              std::uint64_t previewBudget) noexcept {
  const CapModel model{.perResultLimit = perResultLimit, .previewBudget = previewBudget};
  // The limit is tried first because most of the search can be skipped when everything fits.
  if (batchCost(sizes, exempt, base, model, perResultLimit) <= budget) return perResultLimit;
  if (perResultLimit == 0 || batchCost(sizes, exempt, base, model, 0) > budget) return 0;
  // The cost never falls as the cap grows, so the largest fitting cap is found by bisection.
  std::uint64_t lo = 0;
  // From here on lo is a cap known to fit, and every cap above hi is known not to.
  std::uint64_t hi = perResultLimit;
  while (lo < hi) {
    // Rounds up so that lo = mid always advances. With lo 4 and hi 5, rounding down would give 4
    // again and the loop would never end.
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    if (batchCost(sizes, exempt, base, model, mid) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // Example: sizes 10000 and 3000, base 0, budget 8000, limit 8192, preview budget 7552. The limit
  // costs 8192 + 3000, too much. At cap 5000 the first shrinks to 4360 + 640 and the second stays
  // whole, which makes exactly 8000, so 5000 is returned.
  return lo;
}

std::expected<ProjectionStats, Error> projectToolResult(std::span<const BatchResultRef> results,
                                                        const ProjectionLimits& limits) {
  // Catches failed allocations of the pass's own vectors and strings as well as those rethrown by
  // the artifact reads.
  try {
    Pass pass(results, limits);
    return pass.run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// The stats line

bool projectionStatsNotable(const ProjectionStats& stats) noexcept {
  return stats.spills != 0 || stats.fallback != 0 || stats.regrown != 0 || stats.budgetExhausted;
}

void logProjectionStats(const ProjectionStats& s, std::string_view requestId) noexcept {
  support::logCallSiteReq(
      "agent", LogLevel::Info, requestId,
      "tool-result projection: raw={} projected={} artifact_bytes={} spills={} fallback={} turn_spills={} "
      "image_spills={} image_exempt={} regrown={} reinlined={} session_artifact_bytes={} budget_exhausted={}",
      s.raw, s.projected, s.artifactBytes, s.spills, s.fallback, s.turnSpills, s.imageSpills, s.imageExempt, s.regrown,
      s.reinlined, s.sessionArtifactBytes, s.budgetExhausted ? "true" : "false");
}

void addProjectionTotals(ProjectionTotals& totals, const ProjectionStats& stats) noexcept {
  // Each counter stands alone and orders no other memory, so relaxed suffices. A concurrent reader
  // may see one batch only partly added.
  constexpr auto relaxed = std::memory_order_relaxed;
  totals.raw.fetch_add(stats.raw, relaxed);
  totals.projected.fetch_add(stats.projected, relaxed);
  totals.artifactBytes.fetch_add(stats.artifactBytes, relaxed);
  totals.spills.fetch_add(stats.spills, relaxed);
  totals.fallback.fetch_add(stats.fallback, relaxed);
  totals.jsonResults.fetch_add(stats.jsonResults, relaxed);
  totals.jsonFallbacks.fetch_add(stats.jsonFallbacks, relaxed);
  totals.turnSpills.fetch_add(stats.turnSpills, relaxed);
  totals.imageSpills.fetch_add(stats.imageSpills, relaxed);
  totals.imageExempt.fetch_add(stats.imageExempt, relaxed);
  totals.regrown.fetch_add(stats.regrown, relaxed);
  totals.reinlined.fetch_add(stats.reinlined, relaxed);
  // The session total only grows; the largest report wins, whichever run made it.
  std::uint64_t seen = totals.maxSessionArtifactBytes.load(relaxed);
  // A failed exchange loads the current maximum into seen, and the test runs again. If this batch
  // reports 500 and another thread has just stored 700, the loop ends and 700 stays.
  while (stats.sessionArtifactBytes > seen &&
         !totals.maxSessionArtifactBytes.compare_exchange_weak(seen, stats.sessionArtifactBytes,
                                                               relaxed)) {
  }
  if (stats.budgetExhausted) totals.exhaustedBatches.fetch_add(1, relaxed);
}

}  // namespace engine::tools
