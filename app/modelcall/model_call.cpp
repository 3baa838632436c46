/*
 * Turns one model request into a single HTTP POST and the provider's answer into a result,
 * choosing body, URL and headers by protocol family. callModelOnce drives it: check the request,
 * build it, lend a reply buffer to the target's transport, then sort the outcome into a reply or
 * one failure kind. The body, URL, header values and reply buffer come from the target's
 * allocator, which must be handed back the exact size it was asked for, so lengths are carried
 * with the pointers throughout. The cancel record is shared with other threads through its atomic
 * flag, read before building, before sending and after the transport returns. A target or reply
 * that is handed out stays the caller's to release.
 */
#include "app/modelcall/model_call.h"

#include <cstring>
#include <limits>
#include <string.h>

#include "app/modelcall/model_replies.h"
#include "platform/json/utf8.h"

namespace app {

namespace {

// These limits apply at two stages: the first two to the request as given, the last to the JSON
// after escaping. A control byte grows from 1 to 6 bytes, so text within its limit can still
// produce a body that is refused.
constexpr std::size_t kMaxMessages = 4096;
constexpr std::uint64_t kMaxRequestText = 16 * 1024 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

ModelCallFailure failure(ModelCallFailureKind kind, std::uint32_t detail = 0) noexcept { return {detail, kind}; }

// ---- Texts owned through the allocator ----

char* copyText(const StateAllocator& a, std::string_view text) noexcept {
  // One byte at least, so an empty text still has its own (freeable) block.
  auto* p = static_cast<char*>(a.allocate(text.empty() ? 1 : text.size()));
  // The copy has no terminating zero; its length must travel with the pointer.
  if (p != nullptr && !text.empty()) std::memcpy(p, text.data(), text.size());
  return p;
}

// The counterpart of copyText. A view with null data was never allocated and is skipped, while an
// empty view with a non-null pointer owns the one-byte block copyText made for it. The view must
// therefore keep its original size, since that size is what goes back to the allocator.
void freeText(const StateAllocator& a, std::string_view text, bool zero) noexcept {
  if (text.data() == nullptr) return;
  auto* p = const_cast<char*>(text.data());
  // explicit_bzero is used because a plain memset just before a free may be optimized away.
  if (zero && !text.empty()) explicit_bzero(p, text.size());
  a.free(p, text.empty() ? 1 : text.size());
}

// ---- The body: compact JSON written in place ----
//
// The escaping is the JSON writer's standard one (quote, backslash, the named controls, \u00XX
// in lower-case hex for the other bytes below 0x20, everything else raw UTF-8), written straight
// into a buffer of the target's allocator so the user text in it can be zeroed before it is
// freed.
class BodyWriter {
 public:
  explicit BodyWriter(const StateAllocator& a) noexcept : a_(a) {}
  ~BodyWriter() { release(); }

  // Appends the whole text or nothing. A failure is not reported here: it is remembered, later
  // appends do nothing, and finish returns it, so the writers below need no checks of their own.
  void raw(std::string_view text) noexcept {
    // An empty view may have no bytes behind it at all (an empty model id), and memcpy must not
    // be handed a null source even for nothing.
    if (text.empty() || !reserve(text.size())) return;
    std::memcpy(data_ + length_, text.data(), text.size());
    length_ += text.size();
  }
  // Writes a quoted JSON string by copying stretches of plain bytes in one go and breaking only at
  // a byte that needs an escape. For a"b the quote at i = 1 flushes "a", writes the two-byte
  // escape and sets run to 2; the final flush writes "b". The input must already be valid UTF-8,
  // which is not checked here.
  void string(std::string_view text) noexcept {
    raw("\"");
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Unsigned, so bytes of multi-byte UTF-8 characters compare as 0x80 and up instead of as
      // negative values below 0x20.
      const auto c = static_cast<unsigned char>(text[i]);
      const char* escape = nullptr;
      // Declared outside the switch because escape may point into it until raw has copied it.
      char hex[7];
      switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
          if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            hex[0] = '\\'; hex[1] = 'u'; hex[2] = '0'; hex[3] = '0';
            hex[4] = kHex[c >> 4]; hex[5] = kHex[c & 15]; hex[6] = '\0';
            escape = hex;
          }
      }
      // A plain byte, which includes every byte from 0x80 up, just extends the current run.
      if (escape == nullptr) continue;
      raw(text.substr(run, i - run));
      raw(escape);
      run = i + 1;
    }
    raw(text.substr(run));
    raw("\"");
  }
  void number(std::uint64_t value) noexcept {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    std::size_t n = 0;
    // The body runs before the test so that 0 still yields one digit. Digits come out lowest
    // first, so 305 is collected as 5, 0, 3 and reversed below.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char out[20];
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    raw({out, n});
  }

  // The body trimmed to its exact length, owned by the caller; ResourceLimit or OutOfMemory.
  std::expected<std::pair<char*, std::size_t>, Error> finish() noexcept {
    // The first failure of any append surfaces here. The partial text stays in the buffer until
    // the destructor wipes it.
    if (failed_) return std::unexpected(failure_);
    // Sized to the text, not to the grown capacity, so the caller can free the block knowing only
    // its length.
    auto* exact = static_cast<char*>(a_.allocate(length_));
    if (exact == nullptr) return std::unexpected(Error::OutOfMemory);
    std::memcpy(exact, data_, length_);
    // Saved first because release sets length_ to 0.
    const std::size_t length = length_;
    release();
    return std::pair{exact, length};
  }

 private:
  // Makes room for more bytes. Returning false leaves the existing text in place but marks the
  // writer failed for good.
  bool reserve(std::size_t more) noexcept {
    if (failed_) return false;
    // length_ never exceeds the limit, so this subtraction cannot wrap, whereas length_ + more
    // could for a huge size.
    if (more > kMaxBodyBytes - length_) return fail(Error::ResourceLimit);
    if (length_ + more <= capacity_) return true;
    // Doubles from 1024 until the text fits: with 1000 bytes held and 2000 more to come, 3000 are
    // needed and the capacity goes 1024, 2048, 4096.
    std::size_t capacity = capacity_ == 0 ? 1024 : capacity_;
    while (capacity < length_ + more) capacity *= 2;
    auto* grown = static_cast<char*>(a_.allocate(capacity));
    if (grown == nullptr) return fail(Error::OutOfMemory);
    if (length_ != 0) std::memcpy(grown, data_, length_);
    const std::size_t length = length_;
    // Wipes and frees the outgrown buffer, so growing leaves no copy of the user text behind. It
    // also resets the length and capacity, which are set again just below.
    release();
    data_ = grown;
    length_ = length;
    capacity_ = capacity;
    return true;
  }
  bool fail(Error e) noexcept {
    failed_ = true;
    failure_ = e;
    return false;
  }
  void release() noexcept {
    if (data_ != nullptr) {
      explicit_bzero(data_, capacity_);
      a_.free(data_, capacity_);
    }
    data_ = nullptr;
    length_ = capacity_ = 0;
  }

  StateAllocator a_;
  char* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
  // Has meaning only once failed_ is set.
  Error failure_ = Error::ResourceLimit;
};

// Only bit 0 counts, so a role of 2 reads as "user" and 3 as "assistant".
std::string_view roleWord(const ModelCallMessage& m) noexcept { return (m.role & 1) != 0 ? "assistant" : "user"; }

// {"role":..,"content":..} objects, one per message, after an optional leading system message.
void writeRoleContentArray(BodyWriter& w, const ModelCallRequest& r, bool systemFirst) noexcept {
  w.raw("[");
  bool first = true;
  // Only the Chat Completions body asks for the system text as a first message; the other families
  // carry it in a field of its own.
  if (systemFirst && !r.system.empty()) {
    w.raw("{\"role\":\"system\",\"content\":");
    w.string(r.system);
    w.raw("}");
    // Makes the first real message start with a comma. Without a system message no comma is
    // written before it.
    first = false;
  }
  for (std::size_t i = 0; i < r.messageCount; ++i) {
    if (!first) w.raw(",");
    first = false;
    w.raw("{\"role\":");
    w.string(roleWord(r.messages[i]));
    w.raw(",\"content\":");
    w.string(r.messages[i].text);
    w.raw("}");
  }
  w.raw("]");
}

void writeAnthropicMessages(BodyWriter& w, const ModelCallRequest& r) noexcept { writeRoleContentArray(w, r, false); }

void writeGeminiParts(BodyWriter& w, std::string_view text) noexcept {
  w.raw("[{\"text\":");
  w.string(text);
  w.raw("}]");
}

void writeGeminiContents(BodyWriter& w, const ModelCallRequest& r) noexcept {
  w.raw("[");
  for (std::size_t i = 0; i < r.messageCount; ++i) {
    if (i != 0) w.raw(",");
    // Gemini calls the assistant side "model", so roleWord is not used here.
    w.raw((r.messages[i].role & 1) != 0 ? "{\"role\":\"model\",\"parts\":" : "{\"role\":\"user\",\"parts\":");
    writeGeminiParts(w, r.messages[i].text);
    w.raw("}");
  }
  w.raw("]");
}

void writeGeminiGenerationConfig(BodyWriter& w, std::uint64_t maxTokens) noexcept {
  w.raw("{\"maxOutputTokens\":");
  w.number(maxTokens);
  w.raw("}");
}

void writeBody(BodyWriter& w, const ModelCallTarget& t, const ModelCallRequest& r) noexcept {
  // The literal fragments must join up into valid JSON, as nothing checks the finished text. An
  // empty system text leaves its key out entirely instead of sending an empty string.
  switch (t.family) {
    case ModelCallFamily::AnthropicMessages:
      w.raw("{\"model\":");
      w.string(t.modelId);
      if (!r.system.empty()) {
        w.raw(",\"system\":");
        w.string(r.system);
      }
      w.raw(",\"messages\":");
      writeAnthropicMessages(w, r);
      w.raw(",\"max_tokens\":");
      w.number(r.maxOutputTokens);
      w.raw("}");
      return;
    case ModelCallFamily::OpenaiChatCompletions:
      w.raw("{\"model\":");
      w.string(t.modelId);
      w.raw(",\"messages\":");
      writeRoleContentArray(w, r, true);
      w.raw(",\"max_completion_tokens\":");
      w.number(r.maxOutputTokens);
      w.raw("}");
      return;
    case ModelCallFamily::OpenaiResponses:
      w.raw("{\"model\":");
      w.string(t.modelId);
      if (!r.system.empty()) {
        w.raw(",\"instructions\":");
        w.string(r.system);
      }
      w.raw(",\"input\":");
      writeRoleContentArray(w, r, false);
      w.raw(",\"max_output_tokens\":");
      w.number(r.maxOutputTokens);
      w.raw(",\"stream\":false,\"store\":false}");
      return;
    case ModelCallFamily::GeminiNative:
      w.raw("{");
      if (!r.system.empty()) {
        w.raw("\"systemInstruction\":{\"parts\":");
        // The comma written after this object can be unconditional because "contents" follows in
        // every case.
        writeGeminiParts(w, r.system);
        w.raw("},");
      }
      w.raw("\"contents\":");
      writeGeminiContents(w, r);
      w.raw(",\"generationConfig\":");
      writeGeminiGenerationConfig(w, r.maxOutputTokens);
      w.raw("}");
      return;
  }
}

// ---- The URL and the headers ----

bool unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Fills in only the allocator and the URL. Three families use the endpoint as it stands; Gemini's
// is assembled from the base, a fixed path, the encoded model id and the verb.
std::expected<void, Error> initModelHttpRequest(ModelHttpRequest& out, const ModelCallTarget& t) noexcept {
  out.allocator = t.allocator;
  if (t.family != ModelCallFamily::GeminiNative) {
    out.url = copyText(t.allocator, t.endpointUrl);
    if (out.url == nullptr) return std::unexpected(Error::OutOfMemory);
    out.urlLength = t.endpointUrl.size();
    return {};
  }
  constexpr std::string_view kPath = "v1beta/models/";
  constexpr std::string_view kVerb = ":generateContent";
  const std::string_view base = t.endpointUrl;
  // Adds a slash only when the base lacks one, so bases with and without a trailing slash give the
  // same URL.
  const bool slash = base.empty() || base.back() != '/';
  std::size_t length = base.size() + (slash ? 1 : 0) + kPath.size() + kVerb.size();
  // Must count exactly what the loop below writes, since the block is later freed with the written
  // length as its size. The id "a/b" counts 1 + 3 + 1 = 5 bytes and is written as a%2Fb.
  for (unsigned char c : t.modelId) length += unreserved(c) ? 1 : 3;
  auto* url = static_cast<char*>(t.allocator.allocate(length));
  if (url == nullptr) return std::unexpected(Error::OutOfMemory);
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(url + n, s.data(), s.size());
    n += s.size();
  };
  put(base);
  if (slash) put("/");
  put(kPath);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : t.modelId) {
    if (unreserved(c)) {
      url[n++] = static_cast<char>(c);
    } else {
      url[n++] = '%';
      url[n++] = kHex[c >> 4];
      url[n++] = kHex[c & 15];
    }
  }
  put(kVerb);
  out.url = url;
  out.urlLength = n;
  return {};
}

// "Bearer " and the credential, in a scratch buffer the caller zeroes and frees.
char* buildBearerAuthorization(const StateAllocator& a, std::string_view credential, std::size_t& length) noexcept {
  constexpr std::string_view kBearer = "Bearer ";
  length = kBearer.size() + credential.size();
  auto* scratch = static_cast<char*>(a.allocate(length));
  if (scratch == nullptr) return nullptr;
  std::memcpy(scratch, kBearer.data(), kBearer.size());
  if (!credential.empty()) std::memcpy(scratch + kBearer.size(), credential.data(), credential.size());
  return scratch;
}

// Stops at the first header that fails. Those already added stay in the request, and the caller's
// destroyModelHttpRequest frees them.
std::expected<void, Error> addHeaders(ModelHttpRequest& r, const ModelCallTarget& t) noexcept {
  auto plain = [&](std::string_view name, std::string_view value) { return addModelHttpHeader(r, name, value, false); };
  if (auto e = plain("content-type", "application/json"); !e) return e;
  if (auto e = plain("accept", "application/json"); !e) return e;
  switch (t.family) {
    case ModelCallFamily::AnthropicMessages:
      if (auto e = plain("anthropic-version", "2023-06-01"); !e) return e;
      return addModelHttpHeader(r, "x-api-key", t.credential, true);
    case ModelCallFamily::GeminiNative:
      return addModelHttpHeader(r, "x-goog-api-key", t.credential, true);
    case ModelCallFamily::OpenaiChatCompletions:
    case ModelCallFamily::OpenaiResponses: {
      std::size_t length = 0;
      char* scratch = buildBearerAuthorization(t.allocator, t.credential, length);
      if (scratch == nullptr) return std::unexpected(Error::OutOfMemory);
      auto added = addModelHttpHeader(r, "authorization", {scratch, length}, true);
      // The header has its own copy by now, or adding it failed; in both cases the scratch with
      // the credential is wiped before it is freed.
      explicit_bzero(scratch, length);
      t.allocator.free(scratch, length);
      return added;
    }
  }
  return {};
}

bool validUtf8(std::string_view text) noexcept { return platform::json::isValidUtf8(text); }

}  // namespace

// ---- Headers ----

std::expected<void, Error> addModelHttpHeader(ModelHttpRequest& r, std::string_view name, std::string_view value,
                                              bool sensitive) noexcept {
  // Checked before the value is copied, so a refusal has nothing to undo.
  if (r.headerCount >= kModelHttpHeaderCapacity) return std::unexpected(Error::ResourceLimit);
  char* storage = copyText(r.allocator, value);
  if (storage == nullptr) return std::unexpected(Error::OutOfMemory);
  r.headerStorage[r.headerCount] = storage;
  // The name is kept as a view and not copied, so it must outlive the request; the callers here
  // pass literals.
  r.headers[r.headerCount] = {name, {storage, value.size()}, static_cast<std::uint8_t>(sensitive ? 1 : 0)};
  // Counted last, so a failed add leaves the request as it was and destroyModelHttpRequest walks
  // only filled slots.
  ++r.headerCount;
  return {};
}

// ---- Targets and cancel records ----

std::expected<ModelCallTarget*, Error> makeModelCallTarget(const ModelCallTarget& from) noexcept {
  const StateAllocator& a = from.allocator;
  void* block = a.allocate(sizeof(ModelCallTarget), alignof(ModelCallTarget));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  // The four texts start as null views. That is what lets releaseModelCallTarget run on a
  // half-filled target.
  auto* target = new (block) ModelCallTarget{.allocator = a, .transport = from.transport, .family = from.family};
  // The two arrays must list the texts in the same order, because they are paired by index.
  std::string_view* fields[] = {&target->sourceId, &target->credential, &target->endpointUrl, &target->modelId};
  const std::string_view sources[] = {from.sourceId, from.credential, from.endpointUrl, from.modelId};
  for (std::size_t i = 0; i < 4; ++i) {
    char* copy = copyText(a, sources[i]);
    if (copy == nullptr) {
      // Frees the texts copied so far and the record; those not reached still have null data and
      // are skipped.
      releaseModelCallTarget(target);
      return std::unexpected(Error::OutOfMemory);
    }
    *fields[i] = {copy, sources[i].size()};
  }
  return target;
}

void releaseModelCallTarget(ModelCallTarget* target) noexcept {
  if (target == nullptr) return;
  // Copied out because the record holding the allocator is destroyed before its own block is
  // freed.
  const StateAllocator a = target->allocator;
  freeText(a, target->credential, true);
  freeText(a, target->sourceId, false);
  freeText(a, target->endpointUrl, false);
  freeText(a, target->modelId, false);
  target->~ModelCallTarget();
  a.free(target, sizeof(ModelCallTarget), alignof(ModelCallTarget));
}

void initModelCallCancel(ModelCallCancel& cancel, const ModelCallTarget& target) noexcept {
  cancel.transportContext = target.transport.context;
  cancel.cancel = target.transport.cancel;
  // Stored last with release order, so a thread that sees this value also sees the two fields
  // above. Call this before the record is shared: on a record in use it would turn a fired cancel
  // back to live.
  cancel.cancelled.store(0, std::memory_order_release);
}

bool fireModelCallCancel(ModelCallCancel& cancel) noexcept {
  // The exchange picks one winner among several threads. The flag is already set when the
  // transport's cancel runs, so an exchange that is cut can find the reason in it.
  if (cancel.cancelled.exchange(1, std::memory_order_acq_rel) != 0) return false;
  if (cancel.cancel != nullptr) cancel.cancel(cancel.transportContext, cancel);
  return true;
}

// ---- Classifiers ----

std::uint8_t classifyHttpStatus(std::uint16_t status) noexcept {
  switch (status) {
    case 400:
    case 409:
    case 422:
      return 0;
    case 401:
      return 1;
    case 403:
      return 2;
    case 404:
      return 3;
    case 429:
      return 4;
    default:
      // Redirects and the remaining 4xx codes fall into the last class: 503 gives 5, while 302 and
      // 418 give 6.
      return status >= 500 && status <= 599 ? 5 : 6;
  }
}

// Memory and cancel errors get kinds of their own, so a caller can tell them from a network fault.
// Most others become a Transport failure with the cause in the detail.
ModelCallFailure classifyTransportError(Error error) noexcept {
  auto transport = [](TransportCause c) {
    return failure(ModelCallFailureKind::Transport, static_cast<std::uint32_t>(c));
  };
  switch (error) {
    case Error::OutOfMemory:
      return failure(ModelCallFailureKind::OutOfMemory);
    case Error::Cancelled:
      return failure(ModelCallFailureKind::Cancelled);
    case Error::DnsFailed:
      return transport(TransportCause::Dns);
    case Error::ConnectFailed:
      return transport(TransportCause::Connect);
    case Error::TlsFailed:
      return transport(TransportCause::Tls);
    case Error::WriteFailed:
      return transport(TransportCause::Write);
    case Error::Unexpected:
      return transport(TransportCause::Unexpected);
    // The file and stream errors of the operating system that the error set names.
    case Error::ReadFailed:
    case Error::NoSpaceLeft:
    case Error::WouldBlock:
      return transport(TransportCause::Stream);
    case Error::InvalidHttp:
      return transport(TransportCause::Protocol);
    default:
      break;
  }
  // The errors numbered after the TLS failure are the transport's protocol and reply errors
  // (those named above took their cause first); everything below it is no transport fault.
  if (errorNumber(error) > errorNumber(Error::TlsFailed)) return transport(TransportCause::Protocol);
  return failure(ModelCallFailureKind::Other);
}

// ---- Building ----

std::expected<void, ModelCallFailure> checkModelCallRequest(const ModelCallRequest& r,
                                                            const ModelCallCancel& cancel) noexcept {
  // The order of checks decides which failure a request with several problems reports: malformed
  // content is InvalidRequest, a well-formed request over a limit is Other.
  const auto invalid = std::unexpected(failure(ModelCallFailureKind::InvalidRequest));
  const auto other = std::unexpected(failure(ModelCallFailureKind::Other));
  if (r.maxOutputTokens == 0) return invalid;
  if (r.messageCount == 0 || r.messageCount > kMaxMessages || r.messages == nullptr) return invalid;
  if (!validUtf8(r.system)) return invalid;
  if (r.maxOutputTokens > std::numeric_limits<std::uint32_t>::max()) return other;
  std::uint64_t total = r.system.size();
  for (std::size_t i = 0; i < r.messageCount; ++i) {
    const std::string_view text = r.messages[i].text;
    if (text.empty() || !validUtf8(text)) return invalid;
    // The clamp keeps the subtraction from wrapping when the system text alone is over the limit.
    // With 17 MiB of system text the room left is 0, and since no message may be empty, the first
    // one fails here.
    if (text.size() > kMaxRequestText - std::min<std::uint64_t>(total, kMaxRequestText)) return other;
    total += text.size();
  }
  // Checked last, so an invalid request is reported as such even when it is already cancelled.
  if (cancel.cancelled.load(std::memory_order_acquire) != 0)
    return std::unexpected(failure(ModelCallFailureKind::Cancelled));
  return {};
}

std::expected<void, Error> buildModelHttpRequest(ModelHttpRequest& out, const ModelCallTarget& t,
                                                 const ModelCallRequest& r) noexcept {
  // Overwrites the record without freeing anything, so a request that was built before must be
  // destroyed first.
  out = ModelHttpRequest{};
  out.allocator = t.allocator;
  {
    // The inner scope ends the writer before the URL and headers are built, so its larger working
    // buffer is wiped and freed early.
    BodyWriter writer(t.allocator);
    writeBody(writer, t, r);
    auto body = writer.finish();
    // A plain return is enough here, since out holds no memory yet. Later failures go through
    // fail, which destroys the parts already built.
    if (!body) return std::unexpected(body.error());
    out.body = body->first;
    out.bodyLength = body->second;
  }
  auto fail = [&](Error e) -> std::expected<void, Error> {
    destroyModelHttpRequest(out);
    return std::unexpected(e);
  };
  if (auto url = initModelHttpRequest(out, t); !url) return fail(url.error());
  if (auto headers = addHeaders(out, t); !headers) return fail(headers.error());
  return {};
}

void destroyModelHttpRequest(ModelHttpRequest& r) noexcept {
  for (std::size_t i = 0; i < r.headerCount; ++i) {
    // The view's size is the size copyText was given, which freeText needs to return the right
    // amount, also for an empty value.
    const std::string_view value = r.headers[i].value;
    freeText(r.allocator, {r.headerStorage[i], value.size()}, r.headers[i].sensitive != 0);
  }
  if (r.url != nullptr) freeText(r.allocator, {r.url, r.urlLength}, false);
  if (r.body != nullptr) {
    // Wiped for every request, as the body carries the user's text whatever the family.
    explicit_bzero(r.body, r.bodyLength);
    r.allocator.free(r.body, r.bodyLength);
  }
  const StateAllocator a = r.allocator;
  // Clearing the pointers and the count makes a second destroy do nothing. The allocator is put
  // back afterwards.
  r = ModelHttpRequest{};
  r.allocator = a;
}

// ---- The call ----

ModelCallResult callModelOnce(const ModelCallTarget& target, const ModelCallRequest& request,
                              ModelCallCancel& cancel) noexcept {
  ModelCallResult result;
  // Records the failure and returns the result. The early exits return it at once; after the
  // transport has run its value is ignored, so that control still reaches the cleanup at the end.
  auto fail = [&](ModelCallFailure f) {
    result.failure = f;
    result.failed = 1;
    return result;
  };
  if (auto checked = checkModelCallRequest(request, cancel); !checked) return fail(checked.error());

  ModelHttpRequest http;
  // Needs no destroy on this path, because a failed build has already freed its parts. A body over
  // the limit ends up as Other.
  if (auto built = buildModelHttpRequest(http, target, request); !built)
    return fail(failure(built.error() == Error::OutOfMemory ? ModelCallFailureKind::OutOfMemory
                                                            : ModelCallFailureKind::Other));

  // Catches a cancel that fired while the request was being built, before the large buffer is
  // allocated and anything is sent.
  if (cancel.cancelled.load(std::memory_order_acquire) != 0) {
    destroyModelHttpRequest(http);
    return fail(failure(ModelCallFailureKind::Cancelled));
  }
  auto* buffer = static_cast<char*>(target.allocator.allocate(kModelReplyBufferBytes));
  if (buffer == nullptr) {
    destroyModelHttpRequest(http);
    return fail(failure(ModelCallFailureKind::OutOfMemory));
  }

  // A target without a send operation is treated as a transport that failed with Unexpected, so it
  // takes the same path through the cleanup.
  const TransportReply reply = target.transport.send == nullptr
                                   ? TransportReply{.error = errorNumber(Error::Unexpected)}
                                   : target.transport.send(target.transport.context, http.view(), cancel, buffer,
                                                           kModelReplyBufferBytes);
  // A transport error is looked at before the flag, so an exchange that fails for another reason
  // keeps that cause even if a cancel fired meanwhile.
  if (reply.error != 0) {
    fail(classifyTransportError(static_cast<Error>(reply.error)));
  } else if (cancel.cancelled.load(std::memory_order_acquire) != 0) {
    // The exchange completed but the caller had already cancelled, so the answer is dropped
    // without being parsed.
    fail(failure(ModelCallFailureKind::Cancelled));
  } else if (reply.status >= 200 && reply.status <= 299) {
    // The reported length is capped at the buffer size, so the reader never looks past the buffer
    // whatever the transport returned.
    auto read = readModelReply(target.family, target.allocator,
                               {buffer, std::min(reply.bodyLength, kModelReplyBufferBytes)});
    if (read) {
      // The result takes over the answer text, which has to live outside the buffer since that is
      // wiped below.
      result.reply = *read;
      result.failed = 0;
    } else if (read.error() == Error::MalformedResponse) {
      fail(failure(ModelCallFailureKind::MalformedReply));
    } else if (read.error() == Error::UnsupportedResponse) {
      fail(failure(ModelCallFailureKind::UnsupportedReply));
    } else if (read.error() == Error::OutOfMemory) {
      fail(failure(ModelCallFailureKind::OutOfMemory));
    } else {
      fail(failure(ModelCallFailureKind::Other));
    }
  } else {
    // Packs both values into one number: 429 has class 4, so the detail is 4 * 65536 + 429 =
    // 262573, which httpStatus and statusClass take apart again.
    fail(failure(ModelCallFailureKind::HttpStatus,
                 static_cast<std::uint32_t>(reply.status) |
                     (static_cast<std::uint32_t>(classifyHttpStatus(reply.status)) << 16)));
  }
  // All of it: a transport may have written past what it reported before it failed.
  explicit_bzero(buffer, kModelReplyBufferBytes);
  target.allocator.free(buffer, kModelReplyBufferBytes);
  destroyModelHttpRequest(http);
  return result;
}

void freeModelReply(ModelReply& reply) noexcept {
  if (reply.text != nullptr) {
    explicit_bzero(reply.text, reply.textLength);
    // Freed with textLength as the block size, so the caller must not change the length or the
    // pointer beforehand.
    reply.owner.free(reply.text, reply.textLength);
  }
  reply = ModelReply{};
}

void freeModelReply(ModelCallResult& result) noexcept {
  // The reply is cleared after the free while failed stays as it was, so a second call finds a
  // null text and frees nothing.
  if (result.failed == 0) freeModelReply(result.reply);
  result.reply = ModelReply{};
}

}  // namespace app
