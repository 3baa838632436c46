#include "app/models/catalog_page.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>

#include "platform/json/document.h"
#include "platform/json/utf8.h"

namespace app::models {
namespace {

using platform::json::Node;

// The first fault wins; every later check is skipped.
struct Reader {
  std::optional<Error> fault;
  bool fail(Error e) noexcept {
    if (!fault) fault = e;
    return false;
  }
  // An object's members, by name; a name past the limit fails the page even when unknown, and
  // so does a name given twice. Only the objects read are checked: the parse keeps repeated
  // names, so that a value the reader skips is not looked into.
  template <std::size_t N>
  bool members(const Node& object, const std::array<std::string_view, N>& names, std::array<std::optional<Node>, N>& out) {
    if (!object.isObject()) return fail(Error::ProtocolInvalid);
    std::vector<std::string_view> seen;
    seen.reserve(object.size());
    for (const auto& m : object.members()) {
      if (m.key.size() > kMaxCatalogFieldBytes) return fail(Error::CatalogFieldTooLarge);
      seen.push_back(m.key);
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == m.key) out[i] = m.value;
      }
    }
    std::ranges::sort(seen);
    if (std::ranges::adjacent_find(seen) != seen.end()) return fail(Error::ProtocolInvalid);
    return true;
  }
  // A string read: at most 256 bytes.
  std::optional<std::string_view> string(const Node& value) {
    if (!value.isString()) {
      fail(Error::ProtocolInvalid);
      return std::nullopt;
    }
    const std::string_view s = *value.asString();
    if (s.size() > kMaxCatalogFieldBytes) {
      fail(Error::CatalogFieldTooLarge);
      return std::nullopt;
    }
    return s;
  }
  // null, absent or 0: none; otherwise digits only within 64 bits.
  bool limit(const std::optional<Node>& value, std::optional<std::uint64_t>& out) {
    if (!value || value->isNull()) return true;
    if (!value->isNumber()) return fail(Error::ProtocolInvalid);
    const std::string_view text = *value->numberText();
    if (text.size() > kMaxCatalogFieldBytes) return fail(Error::CatalogFieldTooLarge);
    if (text.empty()) return fail(Error::ProtocolInvalid);
    for (char c : text) {
      if (c < '0' || c > '9') return fail(Error::ProtocolInvalid);
    }
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return fail(Error::ProtocolInvalid);
    if (v != 0) out = v;
    return true;
  }
  // A support object: null, or {"supported": true | false | null}; supported only when true.
  bool supported(const std::optional<Node>& value) {
    if (!value || value->isNull()) return false;
    std::array<std::optional<Node>, 1> m;
    if (!members<1>(*value, {"supported"}, m)) return false;
    return supportFlag(m[0]);
  }
  bool supportFlag(const std::optional<Node>& flag) {
    if (!flag || flag->isNull()) return false;
    if (!flag->isBool()) return fail(Error::ProtocolInvalid);
    return *flag->asBool();
  }
};

void set(ModelMetadata& m, Capability c, bool yes) noexcept {
  m.capabilities[static_cast<std::size_t>(c)] = yes ? TriState::yes : TriState::no;
}

// Every capability true or false; the endpoints decide the protocol.
struct Endpoints {
  bool messages = false, responses = false, chat = false, images = false, videos = false;
};

template <std::size_t N>
void flagGroup(Reader& r, const std::optional<Node>& object, const std::array<std::string_view, N>& names,
               const std::array<Capability, N>& capabilities, ModelMetadata& m) {
  std::array<std::optional<Node>, N> members;
  const bool present = object && !object->isNull() && r.members(*object, names, members);
  for (std::size_t i = 0; i < N; ++i) set(m, capabilities[i], present && r.supported(members[i]));
}

Endpoints mapCatalogCapabilities(Reader& r, const std::optional<Node>& value, ModelMetadata& m) {
  Endpoints e;
  std::array<std::optional<Node>, 10> c;
  // Absent: every capability false and no endpoint. Given, it must be an object (null is a
  // shape fault, unlike the groups inside it).
  const bool present =
      value &&
      r.members<10>(*value, {"batch", "citations", "code_execution", "structured_outputs", "thinking", "effort",
                             "context_management", "input", "output", "endpoints"},
                    c);
  const auto opt = [&](std::size_t i) { return present ? c[i] : std::optional<Node>{}; };
  set(m, Capability::batch, r.supported(opt(0)));
  set(m, Capability::citations, r.supported(opt(1)));
  set(m, Capability::code_execution, r.supported(opt(2)));
  set(m, Capability::structured_outputs, r.supported(opt(3)));
  // thinking: {"supported", "types": {"adaptive", "enabled"}}
  {
    std::array<std::optional<Node>, 2> t;
    const bool has = opt(4) && !opt(4)->isNull() && r.members<2>(*opt(4), {"supported", "types"}, t);
    set(m, Capability::thinking_supported, has && r.supportFlag(t[0]));
    flagGroup<2>(r, has ? t[1] : std::nullopt, {"adaptive", "enabled"},
                 {Capability::thinking_adaptive, Capability::thinking_enabled}, m);
  }
  {
    std::array<std::optional<Node>, 5> f;
    const bool has = opt(5) && !opt(5)->isNull() && r.members<5>(*opt(5), {"supported", "low", "medium", "high", "max"}, f);
    set(m, Capability::effort_supported, has && r.supportFlag(f[0]));
    set(m, Capability::effort_low, has && r.supported(f[1]));
    set(m, Capability::effort_medium, has && r.supported(f[2]));
    set(m, Capability::effort_high, has && r.supported(f[3]));
    set(m, Capability::effort_max, has && r.supported(f[4]));
  }
  {
    std::array<std::optional<Node>, 4> f;
    const bool has = opt(6) && !opt(6)->isNull() &&
                     r.members<4>(*opt(6), {"supported", "compact_20260112", "clear_tool_uses_20250919",
                                            "clear_thinking_20251015"},
                                  f);
    set(m, Capability::context_management_supported, has && r.supportFlag(f[0]));
    set(m, Capability::context_management_compact_20260112, has && r.supported(f[1]));
    set(m, Capability::context_management_clear_tool_uses_20250919, has && r.supported(f[2]));
    set(m, Capability::context_management_clear_thinking_20251015, has && r.supported(f[3]));
  }
  flagGroup<5>(r, opt(7), {"text", "image", "audio", "video", "pdf"},
               {Capability::text_input, Capability::image_input, Capability::audio_input, Capability::video_input,
                Capability::pdf_input},
               m);
  flagGroup<5>(r, opt(8), {"text", "image", "audio", "video", "embedding"},
               {Capability::output_text, Capability::output_image, Capability::output_audio,
                Capability::output_video, Capability::output_embedding},
               m);
  std::array<std::optional<Node>, 6> ep;
  if (opt(9) && !opt(9)->isNull() &&
      r.members<6>(*opt(9), {"messages", "responses", "chat_completions", "images_generations", "videos", "embeddings"},
                   ep)) {
    e.messages = r.supported(ep[0]);
    e.responses = r.supported(ep[1]);
    e.chat = r.supported(ep[2]);
    e.images = r.supported(ep[3]);
    e.videos = r.supported(ep[4]);
    // No protocol of ours serves embeddings, yet the member is one of the page's: a value of
    // another form is a fault of the page, not a member to skip.
    (void)r.supported(ep[5]);
  }
  return e;
}

// One entry; nullopt with the reader's fault on failure, or an entry that is left out (no
// fault, `kept` false).
// `earlier` holds the ids of the page's earlier entries, left out ones included; a repeated id
// fails before the rest of the entry is read.
std::optional<CatalogModel> readEntry(Reader& r, const Node& entry, const std::vector<std::string_view>& earlier,
                                      bool& kept) {
  kept = false;
  std::array<std::optional<Node>, 7> m;
  if (!r.members<7>(entry, {"id", "object", "type", "display_name", "max_input_tokens", "max_tokens", "capabilities"},
                    m)) {
    return std::nullopt;
  }
  if (!m[0] || !m[1] || !m[2]) {
    r.fail(Error::ProtocolInvalid);
    return std::nullopt;
  }
  auto object = r.string(*m[1]);
  auto type = r.string(*m[2]);
  if (!object || !type) return std::nullopt;
  if (*object != "model" || *type != "model") {
    r.fail(Error::ProtocolInvalid);
    return std::nullopt;
  }
  auto id = r.string(*m[0]);
  if (!id) return std::nullopt;
  if (id->empty() || !platform::json::isValidUtf8(*id) || std::ranges::find(earlier, *id) != earlier.end()) {
    r.fail(Error::ProtocolInvalid);
    return std::nullopt;
  }
  CatalogModel model;
  if (m[3] && !m[3]->isNull()) {
    auto name = r.string(*m[3]);
    if (!name) return std::nullopt;
    model.displayName.assign(*name);
  }
  if (!r.limit(m[4], model.metadata.maxInputTokens) || !r.limit(m[5], model.metadata.maxOutputTokens)) {
    return std::nullopt;
  }
  const Endpoints e = mapCatalogCapabilities(r, m[6], model.metadata);
  if (r.fault) return std::nullopt;
  model.id.assign(*id);
  if (e.images || e.videos) return model;
  if (e.messages) {
    model.protocol = ProviderProtocol::anthropic_messages;
  } else if (e.responses) {
    model.protocol = ProviderProtocol::openai_responses;
  } else if (e.chat) {
    model.protocol = ProviderProtocol::openai_chat_completions;
  } else {
    return model;
  }
  kept = true;
  return model;
}

// Every open level of nesting costs the parse its frames: the document's (a frame and its first
// child), the reader's (two pairs of iterators) and the index's.
constexpr std::uint64_t kLevelBytes = 192;

// What parsing the body costs the reader: its copy of the text, one 16-byte node for every
// value and member name, and the frames of its deepest nesting. The nodes and levels are counted
// in one pass over the bytes before the parse: a string's opening quote, a container's opening
// bracket, the first byte of a number or literal.
struct ParseCost {
  std::uint64_t bytes = 0;
  std::size_t depth = 0;  // the deepest nesting, which the parse is then allowed
};

ParseCost parseWorkingBytes(std::string_view body) noexcept {
  std::uint64_t nodes = 0;
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false, inScalar = false;
  for (const char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    const bool structural = c == '{' || c == '[' || c == '}' || c == ']' || c == ',' || c == ':' || c == '"' ||
                            c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!structural) {
      if (!inScalar) ++nodes;
      inScalar = true;
      continue;
    }
    inScalar = false;
    if (c == '"') {
      ++nodes;
      inString = true;
    } else if (c == '{' || c == '[') {
      ++nodes;
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return {body.size() + nodes * 16 + deepest * kLevelBytes, deepest};
}

}  // namespace

std::expected<std::vector<CatalogModel>, Error> readModelCatalogPage(std::string_view body) noexcept {
  if (body.empty()) return std::unexpected(Error::CatalogTooLarge);
  // The parse may use four times the body, at least 64 KiB and at most 8 MiB.
  const std::uint64_t budget = std::clamp<std::uint64_t>(std::uint64_t{4} * body.size(), 65'536, 8'388'608);
  const ParseCost cost = parseWorkingBytes(body);
  if (cost.bytes > budget) return std::unexpected(Error::CatalogTooLarge);
  try {
    platform::json::Document doc;
    // No depth of its own is refused: a skipped value may nest as deep as the budget pays for.
    auto root = doc.parse(body, {.maxBytes = body.size(), .maxDepth = cost.depth, .refuseDuplicateKeys = false});
    // A parse that ran out of memory says nothing about the page.
    if (platform::json::ranOutOfMemory(root)) return std::unexpected(Error::OutOfMemory);
    if (!root) return std::unexpected(Error::ProtocolInvalid);
    Reader r;
    std::array<std::optional<Node>, 3> page;
    if (!r.members<3>(*root, {"object", "data", "has_more"}, page)) return std::unexpected(*r.fault);
    if (!page[0] || !page[1] || !page[2]) return std::unexpected(Error::ProtocolInvalid);
    auto object = r.string(*page[0]);
    if (!object) return std::unexpected(*r.fault);
    if (*object != "list" || !page[1]->isArray() || !page[2]->isBool() || *page[2]->asBool()) {
      return std::unexpected(Error::ProtocolInvalid);
    }
    if (page[1]->size() > kMaxCatalogEntries) return std::unexpected(Error::CatalogTooLarge);
    std::vector<CatalogModel> models;
    models.reserve(page[1]->size());
    std::vector<std::string_view> ids;
    ids.reserve(page[1]->size());
    for (const Node& entry : page[1]->elements()) {
      bool kept = false;
      std::optional<CatalogModel> model = readEntry(r, entry, ids, kept);
      if (r.fault) return std::unexpected(*r.fault);
      ids.push_back(*entry.find("id")->asString());
      if (kept) models.push_back(std::move(*model));
    }
    return models;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

Error classifyCatalogTransport(Error error) noexcept {
  const std::uint16_t n = errorNumber(error);
  if (error == Error::NetworkFailed || error == Error::NetworkNotSent) return Error::ServiceUnavailable;
  if ((n >= 1 && n <= errorNumber(Error::Cancelled)) || error == Error::CancelledNotSent) return Error::Cancelled;
  if (error == Error::DeadlineExceeded || error == Error::DeadlineExceededNotSent) return Error::DeadlineExceeded;
  if (n < errorNumber(Error::NetworkFailed)) return Error::CatalogTooLarge;
  return Error::ProtocolInvalid;
}

std::uint8_t catalogFetchOutcome(Error error) noexcept {
  switch (error) {
    case Error::Unauthorized: return 1;
    case Error::RateLimited:
    case Error::ServiceUnavailable:
    case Error::Cancelled:
    case Error::DeadlineExceeded: return 3;
    case Error::CatalogTooLarge:
    case Error::CatalogFieldTooLarge: return 5;
    default: return errorNumber(error) > errorNumber(Error::ServiceUnavailable) ? 4 : 8;
  }
}

}  // namespace app::models
