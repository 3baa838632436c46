/*
 * Drives a model call from the request checks through building, sending and reading the reply, and
 * tests those steps on their own too. Tests on the ModelCall fixture mostly send real HTTP to a
 * fake provider; the plain tests put a small function in the transport's place or need no
 * transport. A target ties allocator, transport, credential and URL together, a cancel record is
 * initialised from it before the call, and a successful reply is given back with freeModelReply.
 * The fixture watches freed blocks and log lines during its calls, and its TearDown checks them
 * for the key.
 */
#include "app/modelcall/model_call.h"

#include <chrono>
#include <cstring>
#include <strings.h>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/modelcall/http_model_transport.h"
#include "platform/json/value.h"
#include "platform/json/write.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeProvider;
using testing_support::ScriptedResponse;

// Long and distinctive, so that finding these bytes in a freed block or a log line means a copy of
// the key and not a chance match. Tests also compare its address with that of a stored credential
// to prove that a copy was made.
constexpr std::string_view kKey = "sk-test-0123456789abcdef-key";

// The process allocator (zero-filled blocks), watching what goes back: a freed block that
// still holds the key, or a freed reply buffer that is not all zeros, is counted.
class WatchingAllocator {
 public:
  // The callbacks find their way back through context, which holds this object's address, so the
  // object must stay in place while blocks are out. The mutex member makes it impossible to copy
  // or move, which keeps that address right.
  WatchingAllocator() {
    allocator_.context = this;
    // Zero filling matters to the reply check: a short reply leaves most of a 4 MiB buffer
    // unwritten, and leftover bytes there would make a properly zeroed buffer look dirty. The
    // alignment argument is ignored, so blocks have calloc's alignment.
    allocator_.allocateFn = [](void*, std::size_t size, std::size_t) { return std::calloc(1, size); };
    // Handing back null refuses to resize a block, so a block can leave this allocator only
    // through freeFn, where it is inspected.
    allocator_.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
    // The inspection has to come before std::free, because the bytes may not be read once the
    // block is released.
    allocator_.freeFn = [](void* self, void* block, std::size_t size, std::size_t) {
      static_cast<WatchingAllocator*>(self)->inspect(static_cast<const char*>(block), size);
      std::free(block);
    };
  }
  const StateAllocator& allocator() const { return allocator_; }
  // The counters are read under the mutex that inspect takes, so a count is consistent even if
  // blocks are freed on another thread.
  int keyCopiesFreed() const { std::lock_guard l(m_); return keyCopies_; }
  int dirtyReplyBuffers() const { std::lock_guard l(m_); return dirtyReplies_; }
  int replyBuffersFreed() const { std::lock_guard l(m_); return replies_; }

 private:
  // Looks at the whole block by its size, not as a C string, so a key that follows a zero byte is
  // still found. A block adds at most one to keyCopies_, however many copies it holds, and the
  // tests expect the count to be zero.
  void inspect(const char* block, std::size_t size) {
    std::lock_guard l(m_);
    if (std::string_view(block, size).find(kKey) != std::string_view::npos) ++keyCopies_;
    // A reply buffer is recognised by its size alone. Another block of exactly
    // kModelReplyBufferBytes would be counted as one too, and would have to come back zeroed as
    // well.
    if (size == kModelReplyBufferBytes) {
      ++replies_;
      for (std::size_t i = 0; i < size; ++i) {
        if (block[i] != 0) {
          ++dirtyReplies_;
          // One nonzero byte is enough; stopping here makes the counter count buffers and not
          // bytes.
          break;
        }
      }
    }
  }
  StateAllocator allocator_{};
  mutable std::mutex m_;
  int keyCopies_ = 0;
  int dirtyReplies_ = 0;
  int replies_ = 0;
};

// Takes the body by value and moves it on, so the multi-megabyte bodies of the size tests are not
// copied again here.
ScriptedResponse jsonReply(std::string body, int status = 200) {
  return {.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

// The headers a request carried besides the client's own (host, user-agent, accept-encoding
// first, content-length added by the library), in the order sent.
testing_support::HeaderList ourHeaders(const testing_support::RecordedRequest& r) {
  // Entries are copied in order and duplicates are kept, so a header sent twice makes the
  // comparison with the expected list fail.
  testing_support::HeaderList out;
  for (const auto& h : r.headers) {
    // Header names are case-insensitive, and the client writes "Host" where this list has "host",
    // so an exact comparison would let the client's own headers through.
    const bool own = strcasecmp(h.first.c_str(), "host") == 0 || strcasecmp(h.first.c_str(), "user-agent") == 0 ||
                     strcasecmp(h.first.c_str(), "accept-encoding") == 0 ||
                     strcasecmp(h.first.c_str(), "content-length") == 0;
    if (!own) out.push_back(h);
  }
  return out;
}

// Shared set-up for tests that go through the real HTTP transport. TearDown reads the watcher's
// counts before the members are destroyed, so a test must free its successful replies before it
// ends for their buffers to be checked.
class ModelCall : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use http_ without
  // checking it.
  void SetUp() override {
    auto t = HttpModelTransport::create({});
    ASSERT_TRUE(t.has_value());
    http_ = std::move(*t);
  }
  // The target refers to texts stored elsewhere: the URL in urls_, the key in kKey, and the model
  // id in whatever the caller passed, which must outlive the target. Its allocator and transport
  // likewise belong to the fixture.
  ModelCallTarget target(ModelCallFamily family, std::string url, std::string_view model = "m") {
    urls_.push_back(std::move(url));
    return {.allocator = watch_.allocator(), .transport = http_->transport(), .sourceId = "src",
            .credential = kKey, .endpointUrl = urls_.back(), .modelId = model, .family = family};
  }
  // Gives the call a fresh cancel record, initialised from the same target before callModelOnce
  // sees it. The record lives in this frame, so nobody outside can fire it; tests that cancel from
  // another thread keep a record of their own.
  ModelCallResult call(const ModelCallTarget& t, const ModelCallRequest& r) {
    ModelCallCancel cancel;
    initModelCallCancel(cancel, t);
    return callModelOnce(t, r, cancel);
  }
  // Runs even when an ASSERT has ended the test early, so failed calls are held to the same rules
  // as successful ones: no key in a freed block, no unzeroed reply buffer, no key in a captured
  // log line.
  void TearDown() override {
    EXPECT_EQ(watch_.keyCopiesFreed(), 0) << "a copy of the key was freed without being zeroed";
    EXPECT_EQ(watch_.dirtyReplyBuffers(), 0) << "a reply buffer was freed without being zeroed";
    for (const std::string& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  // Declared first, so the capture is already there when SetUp creates the transport, and it is
  // destroyed after the other members.
  AppLogCapture log_;
  WatchingAllocator watch_;
  std::unique_ptr<HttpModelTransport> http_;
  // A deque keeps its elements in place when one is pushed at the end, so the URLs of earlier
  // targets stay valid. In a vector, growth would move the strings and leave those targets
  // pointing at old storage.
  std::deque<std::string> urls_;
};

// Both constants have static storage, and kRequest points at kHi without copying it, so
// messageCount has to match the array. Role 0 is written as "user".
const ModelCallMessage kHi[] = {{.text = "hi", .role = 0}};
const ModelCallRequest kRequest{.system = "s", .messages = kHi, .messageCount = 1, .maxOutputTokens = 64};

// The expected body is compared as text, so the order of its members counts as well as their
// values. Each family appears with and without a system text, because the families place it
// differently: a "system" member, a first message with that role, "instructions", or
// "systemInstruction". Without one, the member or message is left out, not written empty.
TEST_F(ModelCall, EachFamilySendsItsRequestAndReadsItsReply) {
  struct Case {
    std::string_view name;
    ModelCallFamily family;
    std::string route;      // where the provider answers
    std::string endpoint;   // the target's endpoint text, relative to the provider's URL
    std::string model;
    ModelCallRequest request;
    std::string body;
    testing_support::HeaderList headers;
    std::string reply;
    std::string_view text;
    ModelUsage usage;
    ModelStopClass stop;
  };
  // Role 1 becomes "assistant" in three families and "model" in the Gemini one, which the expected
  // bodies below spell out.
  const ModelCallMessage conversation[] = {{.text = "hi", .role = 0}, {.text = "yo", .role = 1}};
  // 4294967295 is 2^32 - 1, the largest limit that is accepted; InvalidRequestsSendNothing shows
  // that one more is refused.
  const ModelCallRequest noSystem{.messages = conversation, .messageCount = 2, .maxOutputTokens = 4294967295};
  const testing_support::HeaderList bearer = {
      {"content-type", "application/json"}, {"accept", "application/json"}, {"authorization", "Bearer " + std::string(kKey)}};
  // For Gemini the model id goes into the path and is percent-encoded: in "m x/y:z" the space,
  // slash and colon become %20, %2F and %3A, while the colon before generateContent stays as it
  // is. A trailing slash on the base URL must not give a double slash. Usage lists input, output
  // and cached input tokens first: input 4, output 5 and cached 2 give {4, 5, 2, 0}, and a reply
  // without usage gives a default ModelUsage.
  const Case cases[] = {
      {"messages", ModelCallFamily::AnthropicMessages, "/v1/messages", "/v1/messages", "m", kRequest,
       R"({"model":"m","system":"s","messages":[{"role":"user","content":"hi"}],"max_tokens":64})",
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"anthropic-version", "2023-06-01"},
        {"x-api-key", std::string(kKey)}},
       R"({"type":"message","content":[{"type":"text","text":"A1"}],"stop_reason":"max_tokens","usage":{"input_tokens":3,"output_tokens":2}})",
       "A1", {3, 2, 0, 0}, ModelStopClass::MaxTokens},
      {"messages without system", ModelCallFamily::AnthropicMessages, "/v1/messages", "/v1/messages", "m", noSystem,
       R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}],"max_tokens":4294967295})",
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"anthropic-version", "2023-06-01"},
        {"x-api-key", std::string(kKey)}},
       R"({"content":[{"type":"text","text":"A2"}],"stop_reason":"end_turn"})", "A2", {}, ModelStopClass::Complete},
      {"chat", ModelCallFamily::OpenaiChatCompletions, "/v1/chat/completions", "/v1/chat/completions", "m", kRequest,
       R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],"max_completion_tokens":64})",
       bearer,
       R"({"choices":[{"finish_reason":"content_filter","message":{"role":"assistant","content":"C1"}}],"usage":{"prompt_tokens":9,"completion_tokens":1}})",
       "C1", {9, 1, 0, 0}, ModelStopClass::Filtered},
      {"chat without system", ModelCallFamily::OpenaiChatCompletions, "/v1/chat/completions", "/v1/chat/completions",
       "m", noSystem,
       R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}],"max_completion_tokens":4294967295})",
       bearer, R"({"choices":[{"finish_reason":"stop","message":{"content":"C2"}}]})", "C2", {},
       ModelStopClass::Complete},
      {"responses", ModelCallFamily::OpenaiResponses, "/v1/responses", "/v1/responses", "m", kRequest,
       R"({"model":"m","instructions":"s","input":[{"role":"user","content":"hi"}],"max_output_tokens":64,"stream":false,"store":false})",
       bearer,
       R"({"status":"completed","output":[{"type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"R1"}]}],"usage":{"input_tokens":4,"output_tokens":5,"input_tokens_details":{"cached_tokens":2}}})",
       "R1", {4, 5, 2, 0}, ModelStopClass::Complete},
      {"responses without system", ModelCallFamily::OpenaiResponses, "/v1/responses", "/v1/responses", "m", noSystem,
       R"({"model":"m","input":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}],"max_output_tokens":4294967295,"stream":false,"store":false})",
       bearer,
       R"({"status":"completed","output":[{"type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"R2"}]}]})",
       "R2", {}, ModelStopClass::Complete},
      {"gemini", ModelCallFamily::GeminiNative, "/v1beta/models/m%20x%2Fy%3Az:generateContent", "", "m x/y:z",
       kRequest,
       R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":64}})",
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"x-goog-api-key", std::string(kKey)}},
       R"({"candidates":[{"content":{"parts":[{"text":"G1"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":6,"candidatesTokenCount":7,"cachedContentTokenCount":1}})",
       "G1", {6, 7, 1, 0}, ModelStopClass::Complete},
      {"gemini with a trailing slash, no system", ModelCallFamily::GeminiNative,
       "/v1beta/models/m%20x%2Fy%3Az:generateContent", "/", "m x/y:z", noSystem,
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]},{"role":"model","parts":[{"text":"yo"}]}],"generationConfig":{"maxOutputTokens":4294967295}})",
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"x-goog-api-key", std::string(kKey)}},
       R"({"candidates":[{"content":{"parts":[{"text":"G2"}]},"finishReason":"MAX_TOKENS"}]})", "G2", {},
       ModelStopClass::MaxTokens},
      {"gemini unreserved marks pass", ModelCallFamily::GeminiNative, "/v1beta/models/aZ09-._~:generateContent", "",
       "aZ09-._~", kRequest,
       R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{"maxOutputTokens":64}})",
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"x-goog-api-key", std::string(kKey)}},
       R"({"candidates":[{"content":{"parts":[{"text":"G3"}]},"finishReason":"STOP"}]})", "G3", {},
       ModelStopClass::Complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider for each case keeps the recorded requests apart, so exactly one is expected
    // below.
    FakeProvider provider;
    provider.enqueue(c.route, jsonReply(c.reply));
    // The bare base URL is joined with the case's endpoint text. For Gemini that text is empty or
    // "/", so the rest of the path has to come from the code under test; the other families are
    // given their full path.
    const std::string base = provider.url("");
    ModelCallResult result = call(target(c.family, base + c.endpoint, c.model), c.request);
    ASSERT_EQ(result.failed, 0) << static_cast<int>(result.failure.kind);
    // The reply's text and numbers are read before freeModelReply, since the view points into
    // memory that the reply holds.
    EXPECT_EQ(result.reply.view(), c.text);
    EXPECT_EQ(result.reply.usage, c.usage);
    EXPECT_EQ(result.reply.stop, c.stop);
    freeModelReply(result);
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The path is compared as the provider recorded it, with its percent signs, so an encoding
    // that is missing or applied twice shows up here.
    EXPECT_EQ(requests[0].target, c.route);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(ourHeaders(requests[0]), c.headers);
    // Fatal, because the next lines index the first three headers.
    ASSERT_GE(requests[0].headers.size(), 3u);
    EXPECT_EQ(requests[0].headers[0].first, "Host") << "the client's own headers come first";
    EXPECT_EQ(requests[0].headers[1].first, "User-Agent");
    EXPECT_EQ(requests[0].headers[2].first, "Accept-Encoding");
  }
}

// The body's strings are escaped exactly as the JSON writer escapes them.
TEST_F(ModelCall, BodyEscapingIsTheJsonWritersStandardOne) {
  // Mixes characters that have short JSON escapes, control bytes that have none, a slash, the byte
  // 0x7F, and characters of two, three and four UTF-8 bytes. The same text serves as model id,
  // system text and message, so the three places where a string is written are all compared.
  const std::string text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ") + "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  const ModelCallMessage message[] = {{.text = text, .role = 0}};
  const ModelCallRequest request{.system = text, .messages = message, .messageCount = 1, .maxOutputTokens = 1};
  // No server is needed: buildModelHttpRequest only prepares the request, and nothing in this test
  // sends it.
  ModelCallTarget t = target(ModelCallFamily::AnthropicMessages, "http://127.0.0.1:1/x", text);
  ModelHttpRequest http;
  ASSERT_TRUE(buildModelHttpRequest(http, t, request).has_value());
  namespace json = platform::json;
  json::Value messages = json::Value::array();
  messages.push(json::Value::object().set("role", "user").set("content", text));
  // The members are set in the order in which the request writes them, since the two texts are
  // compared byte for byte.
  json::Value want = json::Value::object().set("model", text).set("system", text).set("messages", messages).set(
      "max_tokens", 1);
  EXPECT_EQ(std::string_view(http.body, http.bodyLength), json::write(want));
  // The first request's memory is given back before http is filled again; a second build into the
  // same object would otherwise lose track of it.
  destroyModelHttpRequest(http);

  // An empty Gemini base URL gives a URL that begins with the path.
  ModelCallTarget gemini = target(ModelCallFamily::GeminiNative, "", "m");
  ASSERT_TRUE(buildModelHttpRequest(http, gemini, request).has_value());
  EXPECT_EQ(std::string_view(http.url, http.urlLength), "/v1beta/models/m:generateContent");
  destroyModelHttpRequest(http);
}

// Needs a transport of its own, because the fixture's was created without a CA file and has no
// reason to accept the test CA. The certificate is passed to the provider by address, so it is
// declared first and outlives the provider.
TEST_F(ModelCall, OneFamilyOverTlsWithATestCa) {
  testing_support::TestCa ca;
  const auto cert = ca.issueServerCertificate();
  testing_support::TempDir dir;
  const std::string caFile = dir.write("ca.pem", ca.certPem());
  auto tls = HttpModelTransport::create({.caFile = caFile});
  ASSERT_TRUE(tls.has_value());
  FakeProvider provider({}, {.tls = &cert});
  provider.enqueue("/v1/messages",
                   jsonReply(R"({"content":[{"type":"text","text":"secure"}],"stop_reason":"end_turn"})"));
  ModelCallTarget t = target(ModelCallFamily::AnthropicMessages, provider.url("/v1/messages"));
  // Only the transport is replaced; the target keeps the fixture's allocator, so TearDown checks
  // this call's blocks as well. The object behind tls has to live until the last call.
  t.transport = (*tls)->transport();
  ModelCallResult result = call(t, kRequest);
  ASSERT_EQ(result.failed, 0);
  EXPECT_EQ(result.reply.view(), "secure");
  freeModelReply(result);

  // A server whose certificate another CA signed is refused: transport cause 2.
  testing_support::TestCa other("another throw-away CA");
  const auto foreign = other.issueServerCertificate();
  // Has a route and a reply ready just like the first server, so the certificate's signer is the
  // difference that matters.
  FakeProvider impostor({}, {.tls = &foreign});
  impostor.enqueue("/v1/messages", jsonReply("{}"));
  // The comma operator stores the URL first and then reads back the stored string, so the target
  // refers to text that lives as long as the fixture.
  t.endpointUrl = (urls_.push_back(impostor.url("/v1/messages")), urls_.back());
  // The earlier reply was freed before result is overwritten, which would otherwise drop the last
  // handle on its buffer.
  result = call(t, kRequest);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Transport);
  EXPECT_EQ(result.failure.transportCause(), 2);
}

// The five statuses cover five of the classes; EachStatusTakesItsClass goes through the
// boundaries. Here the point is the path through the real transport: the head alone must decide
// the outcome.
TEST_F(ModelCall, FailedStatusesAreClassifiedWithoutReadingTheBody) {
  struct Case {
    int status;
    std::uint8_t cls;
  };
  for (const Case c : {Case{401, 1}, Case{503, 5}, Case{302, 6}, Case{400, 0}, Case{429, 4}}) {
    SCOPED_TRACE(c.status);
    FakeProvider provider;
    // The body never ends: reading it would hang the call.
    ScriptedResponse r = jsonReply(R"({"error":"nope"})", c.status);
    // The location header makes the 302 a redirect that a client could follow. A follow-up request
    // would raise the count checked at the end of the loop above one.
    r.headers.push_back({"location", "/elsewhere"});
    r.fault = ScriptedResponse::Fault::HangInBody;
    r.faultAfter = 2;
    provider.enqueue("/v1/messages", r);
    ModelCallResult result = call(target(ModelCallFamily::AnthropicMessages, provider.url("/v1/messages")), kRequest);
    ASSERT_EQ(result.failed, 1);
    EXPECT_EQ(result.failure.kind, ModelCallFailureKind::HttpStatus);
    EXPECT_EQ(result.failure.httpStatus(), c.status);
    EXPECT_EQ(result.failure.statusClass(), c.cls);
    EXPECT_EQ(provider.requests().size(), 1u) << "a redirect is not followed";
  }
}

// Each block makes the transport or the reply go wrong at a later point: connecting, filling the
// buffer, reading the body as JSON, losing the connection, and finally a well-formed reply of a
// kind that is not supported.
TEST_F(ModelCall, TransportFailures) {
  // Nothing listens: cause 1.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::closedLoopbackPort()) + "/v1";
  ModelCallResult result = call(target(ModelCallFamily::OpenaiChatCompletions, closed), kRequest);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Transport);
  EXPECT_EQ(result.failure.transportCause(), 1);

  // A body over the 4 MiB buffer: kind other.
  FakeProvider provider;
  // One byte over the limit, 4,194,305 in all. The result is Other and not Transport, which fits
  // the table in TransportErrors, where ResponseTooLarge maps to Other with cause 0.
  provider.enqueue("/big", jsonReply(std::string(kModelReplyBufferBytes + 1, ' ')));
  result = call(target(ModelCallFamily::OpenaiChatCompletions, provider.url("/big")), kRequest);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Other);

  // Exactly 4 MiB fits the buffer (and is then read: whitespace only is no JSON object).
  provider.enqueue("/edge", jsonReply(std::string(kModelReplyBufferBytes, ' ')));
  result = call(target(ModelCallFamily::OpenaiChatCompletions, provider.url("/edge")), kRequest);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::MalformedReply);

  // A connection closed before the head: a stream failure, cause 4. (A fresh server: on a
  // reused connection the HTTP library would send the request again.)
  FakeProvider closingProvider;
  ScriptedResponse closing;
  closing.fault = ScriptedResponse::Fault::CloseBeforeHead;
  closingProvider.enqueue("/close", closing);
  result = call(target(ModelCallFamily::OpenaiChatCompletions, closingProvider.url("/close")), kRequest);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Transport);
  EXPECT_EQ(result.failure.transportCause(), 4);

  // An unsupported reply shape from a 200.
  provider.enqueue("/tool", jsonReply(R"({"choices":[{"finish_reason":"stop","message":{"content":"a","tool_calls":[{}]}}]})"));
  result = call(target(ModelCallFamily::OpenaiChatCompletions, provider.url("/tool")), kRequest);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::UnsupportedReply);
}

// The refusals are made before the transport is used, so the provider must have recorded nothing
// after the whole table. Its one queued reply is still there for the accepted call that follows,
// and a bad request that slipped through would have been answered and noticed.
TEST_F(ModelCall, InvalidRequestsSendNothing) {
  FakeProvider provider;
  provider.enqueue("/v1/messages", jsonReply(R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})"));
  const ModelCallTarget t = target(ModelCallFamily::AnthropicMessages, provider.url("/v1/messages"));
  // One vector serves both sides of the limit: with a count of 4097 it is refused, with 4096 it is
  // sent.
  std::vector<ModelCallMessage> many(4097, ModelCallMessage{.text = "x"});
  const ModelCallMessage empty[] = {{.text = ""}};
  // 0xC3 begins a two-byte UTF-8 character whose second byte does not follow, so the text ends in
  // the middle of a character.
  const ModelCallMessage broken[] = {{.text = "a\xC3"}};
  struct Case {
    std::string_view name;
    ModelCallRequest request;
    ModelCallFailureKind want;
  };
  // Most cases are InvalidRequest, but the last is not: a token limit of 4294967296 is one above
  // the largest 32-bit number and is reported as Other. The system text is checked for UTF-8 like
  // the messages; 0xFF cannot occur in valid UTF-8.
  const Case cases[] = {
      {"max tokens 0", {.messages = kHi, .messageCount = 1, .maxOutputTokens = 0}, ModelCallFailureKind::InvalidRequest},
      {"no message", {.messages = kHi, .messageCount = 0, .maxOutputTokens = 1}, ModelCallFailureKind::InvalidRequest},
      {"4097 messages", {.messages = many.data(), .messageCount = 4097, .maxOutputTokens = 1},
       ModelCallFailureKind::InvalidRequest},
      {"empty message", {.messages = empty, .messageCount = 1, .maxOutputTokens = 1},
       ModelCallFailureKind::InvalidRequest},
      {"broken UTF-8", {.messages = broken, .messageCount = 1, .maxOutputTokens = 1},
       ModelCallFailureKind::InvalidRequest},
      {"broken system", {.system = "\xFF", .messages = kHi, .messageCount = 1, .maxOutputTokens = 1},
       ModelCallFailureKind::InvalidRequest},
      {"max tokens 2^32", {.messages = kHi, .messageCount = 1, .maxOutputTokens = 4294967296},
       ModelCallFailureKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelCallResult result = call(t, c.request);
    ASSERT_EQ(result.failed, 1);
    EXPECT_EQ(result.failure.kind, c.want);
  }
  EXPECT_TRUE(provider.requests().empty());

  // 4,096 messages are sent.
  ModelCallResult result = call(t, {.messages = many.data(), .messageCount = 4096, .maxOutputTokens = 1});
  EXPECT_EQ(result.failed, 0);
  freeModelReply(result);
  EXPECT_EQ(provider.requests().size(), 1u);

  // A request text over 16 MiB in all: kind other.
  const std::string half(8 * 1024 * 1024, 'a');
  const ModelCallMessage big[] = {{.text = half}, {.text = half}};
  result = call(t, {.system = "s", .messages = big, .messageCount = 2, .maxOutputTokens = 1});
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Other);
}

// Fires the cancel from a second thread while callModelOnce is blocked waiting for an answer, so
// the call can end only if the transport itself is interrupted; a flag that nobody looks at would
// not wake it.
TEST_F(ModelCall, AWatchdogCancelsAServerThatNeverAnswers) {
  FakeProvider provider;
  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  provider.enqueue("/v1/responses", hang);
  const ModelCallTarget t = target(ModelCallFamily::OpenaiResponses, provider.url("/v1/responses"));
  ModelCallCancel cancel;
  initModelCallCancel(cancel, t);
  // Captures the provider and the cancel record by reference, so the thread has to be joined
  // before they go out of scope.
  std::thread watchdog([&] {
    // Waits until the provider has the request. Fired earlier, the cancel could end the call
    // before sending and would not test the interruption.
    ASSERT_TRUE(provider.waitForRequests(1, 10s));
    EXPECT_TRUE(fireModelCallCancel(cancel));
    EXPECT_FALSE(fireModelCallCancel(cancel)) << "the transport is cancelled once";
  });
  ModelCallResult result = callModelOnce(t, kRequest, cancel);
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  watchdog.join();
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Cancelled);

  // A cancel already set ends the call before anything is sent.
  result = callModelOnce(t, kRequest, cancel);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Cancelled);
  EXPECT_EQ(provider.requests().size(), 1u);
}

// A cancel that lands while the transport finishes turns a complete 200 into cancelled.
TEST_F(ModelCall, ACancelLandingAsTheReplyCompletesWins) {
  // Stands in for the transport and makes the timing exact: the body is complete and the status is
  // 200, yet the flag is set before send returns. The call can notice this only by reading the
  // flag again after the transport is done.
  struct Late {
    static TransportReply send(void*, const ModelHttpRequestView&, ModelCallCancel& cancel, char* buffer,
                               std::size_t) noexcept {
      constexpr std::string_view kBody = R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";
      std::memcpy(buffer, kBody.data(), kBody.size());
      cancel.cancelled.store(1);
      return {.bodyLength = kBody.size(), .status = 200};
    }
  };
  ModelCallTarget t = target(ModelCallFamily::AnthropicMessages, "http://127.0.0.1:1/");
  // The members are the context, the send function and the cancel function. Send needs no context
  // here, and the cancel function may be null because the flag is set directly.
  t.transport = {nullptr, &Late::send, nullptr};
  // The buffer already holds the reply when the call is cancelled, so TearDown also checks that a
  // reply which is thrown away goes back zeroed.
  ModelCallResult result = call(t, kRequest);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Cancelled);
}

// A transport that answers with a scripted status and a Messages reply, counting its sends.
struct ScriptedStatus {
  std::uint16_t status = 200;
  int sends = 0;
  // A static function, since the transport is a plain set of pointers; the context it is given
  // must be the ScriptedStatus whose status and count are meant. The body has no terminating zero,
  // so bodyLength alone says where it ends.
  static TransportReply send(void* context, const ModelHttpRequestView&, ModelCallCancel&, char* buffer,
                             std::size_t) noexcept {
    auto& self = *static_cast<ScriptedStatus*>(context);
    ++self.sends;
    constexpr std::string_view kBody = R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})";
    std::memcpy(buffer, kBody.data(), kBody.size());
    return {.bodyLength = kBody.size(), .status = self.status};
  }
};

// Every status from 200 to 299 has its reply read; one either side is an http_status failure.
TEST(ModelCallSend, TheWholeTwoHundredRangeIsRead) {
  // The two inner values are the ends of the success range and the two outer ones lie just outside
  // it. The same body comes with each, so the status alone decides whether it is read.
  for (const std::uint16_t status : {std::uint16_t{199}, std::uint16_t{200}, std::uint16_t{299}, std::uint16_t{300}}) {
    SCOPED_TRACE(status);
    ScriptedStatus scripted{.status = status};
    const ModelCallTarget t{.allocator = systemStateAllocator(), .transport = {&scripted, &ScriptedStatus::send, nullptr},
                            .credential = kKey, .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                            .family = ModelCallFamily::AnthropicMessages};
    ModelCallCancel cancel;
    initModelCallCancel(cancel, t);
    ModelCallResult result = callModelOnce(t, kRequest, cancel);
    if (status >= 200 && status <= 299) {
      ASSERT_EQ(result.failed, 0);
      EXPECT_EQ(result.reply.view(), "ok");
    } else {
      ASSERT_EQ(result.failed, 1);
      EXPECT_EQ(result.failure.kind, ModelCallFailureKind::HttpStatus);
      EXPECT_EQ(result.failure.httpStatus(), status);
      // 199 and 300 both fall in class 6, the one for statuses without a class of their own.
      EXPECT_EQ(result.failure.statusClass(), 6);
    }
    // Called for the failed results as well, so freeModelReply has to accept a result that carries
    // no reply.
    freeModelReply(result);
  }
}

// A cancel that lands while the request is being built ends the call cancelled before the
// transport is asked to send anything.
TEST(ModelCallSend, ACancelLandingWhileTheRequestIsBuiltSendsNothing) {
  // Sets the cancel flag at the first allocation and still returns a usable block, so the call
  // cannot end as OutOfMemory instead.
  struct CancellingAllocator {
    ModelCallCancel* cancel = nullptr;
    static void* allocate(void* self, std::size_t size, std::size_t) {
      static_cast<CancellingAllocator*>(self)->cancel->cancelled.store(1);
      return std::calloc(1, size);
    }
    static void release(void*, void* block, std::size_t, std::size_t) { std::free(block); }
  };
  ModelCallCancel cancel;
  CancellingAllocator cancelling{&cancel};
  StateAllocator allocator{.context = &cancelling, .allocateFn = &CancellingAllocator::allocate,
                           .freeFn = &CancellingAllocator::release};
  ScriptedStatus scripted;
  const ModelCallTarget t{.allocator = allocator, .transport = {&scripted, &ScriptedStatus::send, nullptr},
                          .credential = kKey, .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                          .family = ModelCallFamily::AnthropicMessages};
  // The flag is clear when the call begins, so the request checks pass; it is set while memory is
  // being taken for the request. The call therefore has to look at it once more between building
  // and sending, and the send count of 0 proves that it does.
  initModelCallCancel(cancel, t);
  ModelCallResult result = callModelOnce(t, kRequest, cancel);
  ASSERT_EQ(result.failed, 1);
  EXPECT_EQ(result.failure.kind, ModelCallFailureKind::Cancelled);
  EXPECT_EQ(scripted.sends, 0);
}

// Only the one who turns the flag from live to cancelled calls the transport's cancel, and a
// transport without a cancel operation is cancelled by the flag alone.
TEST(ModelCallCancelRecord, TheTransportIsCancelledOnceByTheFirstToFire) {
  struct Counting {
    int calls = 0;
    static void cancel(void* context, ModelCallCancel&) noexcept { ++static_cast<Counting*>(context)->calls; }
  };
  Counting counting;
  // Only the transport is filled in: firing a cancel uses neither the allocator nor the texts.
  // Send is null because this test makes no call.
  const ModelCallTarget t{.transport = {&counting, nullptr, &Counting::cancel}};
  ModelCallCancel cancel;
  initModelCallCancel(cancel, t);
  EXPECT_TRUE(fireModelCallCancel(cancel));
  EXPECT_FALSE(fireModelCallCancel(cancel));
  EXPECT_FALSE(fireModelCallCancel(cancel));
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(cancel.cancelled.load(), 1u);

  const ModelCallTarget bare{};
  ModelCallCancel flagOnly;
  initModelCallCancel(flagOnly, bare);
  EXPECT_TRUE(fireModelCallCancel(flagOnly));
  EXPECT_EQ(flagOnly.cancelled.load(), 1u);
}

// Checks the two mappings that follow each other: an HTTP library error becomes an Error, which
// becomes a failure kind and cause. An unknown host name, for example, becomes DnsFailed and then
// Transport with cause 0.
TEST(ModelCallClassify, TransportErrors) {
  struct Case {
    Error error;
    ModelCallFailureKind kind;
    std::uint8_t cause;
  };
  // A cause of 0 stands for a DNS failure only when the kind is Transport; the other kinds read 0
  // as well, so the kind must be looked at first. The groups are not obvious from the names:
  // NoSpaceLeft and WouldBlock count as read failures, while CancelledBeforeSend is Other and not
  // Cancelled.
  const Case cases[] = {
      {Error::OutOfMemory, ModelCallFailureKind::OutOfMemory, 0},
      {Error::Cancelled, ModelCallFailureKind::Cancelled, 0},
      {Error::DnsFailed, ModelCallFailureKind::Transport, 0},
      {Error::ConnectFailed, ModelCallFailureKind::Transport, 1},
      {Error::TlsFailed, ModelCallFailureKind::Transport, 2},
      {Error::WriteFailed, ModelCallFailureKind::Transport, 3},
      {Error::ReadFailed, ModelCallFailureKind::Transport, 4},
      {Error::NoSpaceLeft, ModelCallFailureKind::Transport, 4},
      {Error::InvalidHttp, ModelCallFailureKind::Transport, 5},
      {Error::Unexpected, ModelCallFailureKind::Transport, 6},
      {Error::ResponseTooLarge, ModelCallFailureKind::Other, 0},
      {Error::CancelledBeforeSend, ModelCallFailureKind::Other, 0},
      {Error::DeadlineExceeded, ModelCallFailureKind::Other, 0},
      {Error::IoFailed, ModelCallFailureKind::Other, 0},
      {Error::WouldBlock, ModelCallFailureKind::Transport, 4},
      // Numbered after the TLS failure: the transport's protocol and reply errors.
      {Error::MalformedResponse, ModelCallFailureKind::Transport, 5},
      {Error::UnsupportedResponse, ModelCallFailureKind::Transport, 5},
      // Below it: no transport fault.
      {Error::InvalidResponse, ModelCallFailureKind::Other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(errorName(c.error));
    const ModelCallFailure f = classifyTransportError(c.error);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.transportCause(), c.cause);
  }
  namespace http = platform::http;
  using Step = HttpModelTransport::Step;
  // The step matters as well as the error: the same Unexpected becomes ConnectFailed while opening
  // but stays Unexpected while reading. An invalid URL does not count as a failed connection even
  // though it is found in the Open step.
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Open, http::Error::UnknownHostName), Error::DnsFailed);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Open, http::Error::TemporaryNameServerFailure), Error::DnsFailed);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Open, http::Error::Unexpected), Error::ConnectFailed);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Read, http::Error::Unexpected), Error::Unexpected);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Open, http::Error::TlsInitializationFailed), Error::TlsFailed);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Send, http::Error::BrokenPipe), Error::WriteFailed);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Read, http::Error::ConnectionResetByPeer), Error::ReadFailed);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Head, http::Error::HttpHeadersInvalid), Error::InvalidHttp);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Read, http::Error::DecompressionFailure), Error::InvalidHttp);
  EXPECT_EQ(HttpModelTransport::mapHttpError(Step::Open, http::Error::InvalidUrl), Error::Unexpected);
}

// Each status takes its class; a status beside a listed one takes the class of any other.
TEST(ModelCallClassify, EachStatusTakesItsClass) {
  // 402 lies between two listed statuses and still takes class 6, so the 4xx range is matched by
  // single values, whereas 500 to 599 is one range with 499 and 600 outside it. 200 gets class 6
  // too: the classifier does not know success, so the call has to test for 2xx before asking it.
  const std::pair<std::uint16_t, std::uint8_t> cases[] = {
      {400, 0}, {409, 0}, {422, 0}, {401, 1}, {403, 2}, {404, 3}, {429, 4}, {500, 5}, {503, 5}, {599, 5},
      {200, 6}, {302, 6}, {402, 6}, {408, 6}, {410, 6}, {421, 6}, {428, 6}, {499, 6}, {600, 6}};
  for (const auto& [status, cls] : cases) EXPECT_EQ(classifyHttpStatus(status), cls) << status;
}

// The request text may reach 16 MiB in all, the system text counted; one byte more is kind
// other. The cancel flag is looked at only after every other check.
TEST(ModelCallCheck, TheRequestTextMayReachSixteenMebibytesInAll) {
  const std::string half(8 * 1024 * 1024, 'a');
  const std::string halfLess(8 * 1024 * 1024 - 1, 'a');
  const ModelCallMessage both[] = {{.text = half}, {.text = half}};
  // One byte short of 16 MiB, so that the system text "s" fills it up: 8,388,607 + 8,388,608 + 1 =
  // 16,777,216, which is still accepted.
  const ModelCallMessage bothLess[] = {{.text = halfLess}, {.text = half}};
  // The total, with the one-byte system text, passes the limit at the second message, before the
  // empty third one is reached. The result is therefore Other and not InvalidRequest, which fixes
  // the order of the checks.
  const ModelCallMessage emptyLast[] = {{.text = half}, {.text = half}, {.text = ""}};
  const std::string whole(16 * 1024 * 1024, 's');
  const ModelCallMessage one[] = {{.text = "x"}};
  struct Case {
    const char* name;
    ModelCallRequest request;
    std::optional<ModelCallFailureKind> want;
  };
  const Case cases[] = {
      {"16 MiB of messages", {.messages = both, .messageCount = 2, .maxOutputTokens = 1}, std::nullopt},
      {"16 MiB with the system text", {.system = "s", .messages = bothLess, .messageCount = 2, .maxOutputTokens = 1},
       std::nullopt},
      {"one byte more", {.system = "s", .messages = both, .messageCount = 2, .maxOutputTokens = 1},
       ModelCallFailureKind::Other},
      {"a system text of 16 MiB and a message", {.system = whole, .messages = one, .messageCount = 1,
                                                  .maxOutputTokens = 1},
       ModelCallFailureKind::Other},
      {"the limit passed before a later empty message",
       {.system = "s", .messages = emptyLast, .messageCount = 3, .maxOutputTokens = 1}, ModelCallFailureKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Used without initModelCallCancel: a new record starts out not cancelled, and the check needs
    // no transport.
    ModelCallCancel cancel;
    auto checked = checkModelCallRequest(c.request, cancel);
    ASSERT_EQ(checked.has_value(), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(checked.error().kind, *c.want);
    }
    // Runs the same request again with the flag set. A request that was refused before must keep
    // its kind, and one that passed must now be Cancelled, which value_or expresses for both.
    cancel.cancelled.store(1);
    checked = checkModelCallRequest(c.request, cancel);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, c.want.value_or(ModelCallFailureKind::Cancelled));
  }
}

// Every allocation of a call refused in turn: out_of_memory, and nothing left behind.
TEST(ModelCallMemory, EachRefusedAllocationEndsOutOfMemoryLeavingNothing) {
  // Writes a fixed reply without allocating, so the refusals counted below fall on the allocations
  // of the call itself.
  struct Fixed {
    static TransportReply send(void*, const ModelHttpRequestView&, ModelCallCancel&, char* buffer,
                               std::size_t) noexcept {
      constexpr std::string_view kBody = R"({"choices":[{"finish_reason":"stop","message":{"content":"ok"}}]})";
      std::memcpy(buffer, kBody.data(), kBody.size());
      return {.bodyLength = kBody.size(), .status = 200};
    }
  };
  // Has no upper bound, because the number of allocations is not fixed here. If a call makes k of
  // them, the rounds 1 to k each lose one and fail; round k + 1 refuses nothing, succeeds and
  // leaves the loop. A new allocation in the call is thus covered without changing this test.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    TestStateAllocator a;
    a.refuseRequest(n);
    const ModelCallTarget t{.allocator = a.allocator(), .transport = {nullptr, &Fixed::send, nullptr},
                            .credential = kKey, .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                            .family = ModelCallFamily::OpenaiChatCompletions};
    ModelCallCancel cancel;
    initModelCallCancel(cancel, t);
    ModelCallResult result = callModelOnce(t, kRequest, cancel);
    if (result.failed == 0) {
      EXPECT_EQ(result.reply.view(), "ok");
      freeModelReply(result);
      EXPECT_EQ(a.liveBlocks(), 0u);
      break;
    }
    // No freeModelReply comes before the block count here: a failed call must have given back its
    // memory itself by the time it returns.
    EXPECT_EQ(result.failure.kind, ModelCallFailureKind::OutOfMemory);
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
}

// A request text within its 16 MiB whose escaping makes the body longer than 16 MiB is kind
// other and sends nothing; a body of exactly 16 MiB is sent.
TEST(ModelCallBuild, ABodyPastSixteenMebibytesIsKindOtherAndSendsNothing) {
  // Records the length of each body it is asked to send. The context is the vector itself, so an
  // empty vector means that send was not called.
  struct Counting {
    static TransportReply send(void* context, const ModelHttpRequestView& request, ModelCallCancel&, char* buffer,
                               std::size_t) noexcept {
      static_cast<std::vector<std::size_t>*>(context)->push_back(request.body.size());
      constexpr std::string_view kBody = R"({"choices":[{"finish_reason":"stop","message":{"content":"ok"}}]})";
      std::memcpy(buffer, kBody.data(), kBody.size());
      return {.bodyLength = kBody.size(), .status = 200};
    }
  };
  std::vector<std::size_t> sent;
  const ModelCallTarget t{.allocator = systemStateAllocator(), .transport = {&sent, &Counting::send, nullptr},
                          .credential = kKey, .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                          .family = ModelCallFamily::OpenaiChatCompletions};
  // The body around the text: {"model":"m","messages":[{"role":"user","content":""}],"max_completion_tokens":1}
  constexpr std::size_t kFrame = 81;
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  // Each control byte is written as a six-byte escape: 3 MiB of them take 18 MiB of body.
  const std::string controls(3 * 1024 * 1024, '\x01');
  // 16,777,135 letters that need no escape, plus the 81 bytes around them, give exactly
  // 16,777,216.
  const std::string exact(kLimit - kFrame, 'a');
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<ModelCallFailureKind> want;
  };
  const Case cases[] = {
      {"escaped past the limit", controls, ModelCallFailureKind::Other},
      {"exactly the limit", exact, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is shared by the cases through the target's context, so it is emptied to count
    // this call alone.
    sent.clear();
    const ModelCallMessage message[] = {{.text = c.text, .role = 0}};
    ModelCallCancel cancel;
    initModelCallCancel(cancel, t);
    ModelCallResult result =
        callModelOnce(t, {.messages = message, .messageCount = 1, .maxOutputTokens = 1}, cancel);
    if (c.want) {
      ASSERT_EQ(result.failed, 1);
      EXPECT_EQ(result.failure.kind, *c.want);
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(result.failed, 0);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], kLimit);
    }
    freeModelReply(result);
  }
}

// An empty key still gives the family its credential header: an empty value, or "Bearer "
// alone.
TEST(ModelCallBuild, AnEmptyKeyStillHasItsHeader) {
  const std::pair<ModelCallFamily, std::pair<std::string_view, std::string_view>> cases[] = {
      {ModelCallFamily::AnthropicMessages, {"x-api-key", ""}},
      {ModelCallFamily::GeminiNative, {"x-goog-api-key", ""}},
      {ModelCallFamily::OpenaiChatCompletions, {"authorization", "Bearer "}},
      {ModelCallFamily::OpenaiResponses, {"authorization", "Bearer "}},
  };
  for (const auto& [family, header] : cases) {
    SCOPED_TRACE(static_cast<int>(family));
    const ModelCallTarget t{.allocator = systemStateAllocator(), .credential = "", .endpointUrl = "https://h/x",
                            .modelId = "m", .family = family};
    ModelHttpRequest http;
    ASSERT_TRUE(buildModelHttpRequest(http, t, kRequest).has_value());
    // Fatal, since the next line subtracts one from the count to find the last header.
    ASSERT_GE(http.headerCount, 1u);
    const HttpHeaderEntry& last = http.headers[http.headerCount - 1];
    EXPECT_EQ(last.name, header.first);
    EXPECT_EQ(last.value, header.second);
    EXPECT_EQ(last.sensitive, 1);
    destroyModelHttpRequest(http);
  }
}

// The role is bit 0 of the role byte, whatever the other bits hold: set is the assistant's, clear
// the user's, each family writing its own word.
TEST(ModelCallBuild, TheRoleIsBitZeroOfTheRoleByte) {
  // 2 is binary 10 with bit 0 clear, and 3 is binary 11 with it set. Testing for nonzero would
  // take 2 for the assistant, and testing for equality with 1 would take 3 for the user.
  const ModelCallMessage messages[] = {{.text = "a", .role = 2}, {.text = "b", .role = 3}};
  const ModelCallRequest request{.messages = messages, .messageCount = 2, .maxOutputTokens = 1};
  const std::pair<ModelCallFamily, std::string_view> cases[] = {
      {ModelCallFamily::AnthropicMessages,
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],"max_tokens":1})"},
      {ModelCallFamily::OpenaiChatCompletions,
       R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],"max_completion_tokens":1})"},
      {ModelCallFamily::OpenaiResponses,
       R"({"model":"m","input":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}],"max_output_tokens":1,"stream":false,"store":false})"},
      {ModelCallFamily::GeminiNative,
       R"({"contents":[{"role":"user","parts":[{"text":"a"}]},{"role":"model","parts":[{"text":"b"}]}],"generationConfig":{"maxOutputTokens":1}})"},
  };
  for (const auto& [family, body] : cases) {
    SCOPED_TRACE(static_cast<int>(family));
    const ModelCallTarget t{.allocator = systemStateAllocator(), .credential = kKey, .endpointUrl = "https://h/x",
                            .modelId = "m", .family = family};
    ModelHttpRequest http;
    ASSERT_TRUE(buildModelHttpRequest(http, t, request).has_value());
    EXPECT_EQ(std::string_view(http.body, http.bodyLength), body);
    destroyModelHttpRequest(http);
  }
}

// A model id that is an empty view with no bytes behind it is written as an empty string (the
// body writer copies nothing from it).
TEST(ModelCallBuild, AnEmptyModelIdIsAnEmptyString) {
  const ModelCallTarget t{.allocator = systemStateAllocator(), .credential = kKey, .endpointUrl = "https://h/x",
                          .modelId = {}, .family = ModelCallFamily::OpenaiChatCompletions};
  ModelHttpRequest http;
  ASSERT_TRUE(buildModelHttpRequest(http, t, kRequest).has_value());
  EXPECT_EQ(std::string_view(http.body, http.bodyLength),
            R"({"model":"","messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}],"max_completion_tokens":64})");
  destroyModelHttpRequest(http);
}

// The request body holds the user's texts: the body and the buffers it grew through go back
// zeroed, whether the call succeeded or failed. (The texts carry the key, which the watching
// allocator looks for in every block it gets back.)
TEST(ModelCallMemory, TheBodyGoesBackZeroed) {
  // The key stands at both ends with 3,000 bytes between, so copies lie far apart in the body and
  // can land in buffers of different sizes as it grows. Its characters need no JSON escape, so it
  // appears in the body unchanged and the watcher can find it.
  const std::string text = std::string(kKey) + std::string(3000, 'x') + std::string(kKey);
  const ModelCallMessage message[] = {{.text = text, .role = 0}};
  const ModelCallRequest request{.system = text, .messages = message, .messageCount = 1, .maxOutputTokens = 1};
  for (const ModelCallFamily family : {ModelCallFamily::OpenaiResponses, ModelCallFamily::OpenaiChatCompletions,
                                       ModelCallFamily::AnthropicMessages, ModelCallFamily::GeminiNative}) {
    // 200 goes on to read the reply, and 500 stops at the status. The scripted body is a Messages
    // reply whatever the family, so the test does not assert how the call ends, only what was sent
    // and what was freed.
    for (const std::uint16_t status : {std::uint16_t{200}, std::uint16_t{500}}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(family) << " " << status);
      WatchingAllocator watch;
      ScriptedStatus scripted{.status = status};
      // The credential is a different, short text, so a hit for kKey can come only from the user's
      // texts and not from the credential header.
      const ModelCallTarget t{.allocator = watch.allocator(), .transport = {&scripted, &ScriptedStatus::send, nullptr},
                              .credential = "k", .endpointUrl = "http://127.0.0.1:1/", .modelId = "m",
                              .family = family};
      ModelCallCancel cancel;
      initModelCallCancel(cancel, t);
      ModelCallResult result = callModelOnce(t, request, cancel);
      freeModelReply(result);
      // Exactly one send shows that the body was really built; a call refused earlier would pass
      // the next check without testing anything.
      EXPECT_EQ(scripted.sends, 1);
      EXPECT_EQ(watch.keyCopiesFreed(), 0) << "a block holding the user's text was freed without being zeroed";
    }
  }
}

// Six headers fit a request, a seventh is refused and leaves the six as they were; the
// sensitive value goes back zeroed when the request is destroyed.
TEST(ModelCallHeaders, ASeventhHeaderIsRefusedAndTheSensitiveValueZeroed) {
  WatchingAllocator watch;
  ModelHttpRequest r;
  // The request is put together by hand here and not by buildModelHttpRequest, so it needs its
  // allocator before the first header is added.
  r.allocator = watch.allocator();
  const std::string_view names[] = {"a", "b", "c", "d", "e"};
  for (std::string_view name : names) ASSERT_TRUE(addModelHttpHeader(r, name, "v", false).has_value());
  // Takes the sixth and last place, so a refused header that overwrote the end of the list would
  // damage this one and be noticed.
  ASSERT_TRUE(addModelHttpHeader(r, "x-api-key", kKey, true).has_value());
  const auto seventh = addModelHttpHeader(r, "g", "v", false);
  ASSERT_FALSE(seventh.has_value());
  EXPECT_EQ(seventh.error(), Error::ResourceLimit);
  ASSERT_EQ(r.headerCount, 6u);
  EXPECT_EQ(r.headers[5].name, "x-api-key");
  EXPECT_EQ(r.headers[5].value, kKey);
  EXPECT_NE(r.headers[5].value.data(), kKey.data()) << "the header holds its own copy";
  EXPECT_EQ(r.headers[5].sensitive, 1);
  // Must come before the watcher is read, since the header's copy of the key goes back only here.
  // It also sets the count to 0, so the object no longer lists headers whose memory is gone.
  destroyModelHttpRequest(r);
  EXPECT_EQ(r.headerCount, 0u);
  EXPECT_EQ(watch.keyCopiesFreed(), 0);
}

// Makes a heap copy of a target and releases it under two allocators: one that counts live blocks,
// to find leaks, and one that looks for the key in what is freed.
TEST(ModelCallTarget, AHeapTargetOwnsItsTextsAndZeroesTheKey) {
  TestStateAllocator a;
  const ModelCallTarget from{.allocator = a.allocator(), .sourceId = "s", .credential = kKey,
                             .endpointUrl = "http://x/", .modelId = "", .family = ModelCallFamily::GeminiNative};
  auto t = makeModelCallTarget(from);
  ASSERT_TRUE(t.has_value());
  // A different address with equal content proves a copy, so the new target does not depend on the
  // texts of the one it was made from.
  EXPECT_NE((*t)->credential.data(), kKey.data());
  EXPECT_EQ((*t)->credential, kKey);
  EXPECT_EQ((*t)->family, ModelCallFamily::GeminiNative);
  releaseModelCallTarget(*t);
  EXPECT_EQ(a.liveBlocks(), 0u);
  // The key's copy goes back zeroed.
  WatchingAllocator watch;
  // Copies the plain target and changes only its allocator: the heap target takes its memory from
  // the allocator named in the target it is given.
  ModelCallTarget watched = from;
  watched.allocator = watch.allocator();
  auto w = makeModelCallTarget(watched);
  ASSERT_TRUE(w.has_value());
  releaseModelCallTarget(*w);
  EXPECT_EQ(watch.keyCopiesFreed(), 0) << "the key was freed without being zeroed";
  // Refusing the fifth request must still fail, so a target takes at least five allocations, even
  // with an empty model id. A refusal part of the way through has to give back what was already
  // taken, which the live block count checks.
  for (std::uint64_t n = 1; n <= 5; ++n) {
    // Puts the request count back first, so that n counts from the start of this attempt and not
    // from the allocations made before.
    a.resetCounts();
    a.refuseRequest(n);
    EXPECT_FALSE(makeModelCallTarget(from).has_value());
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace app
