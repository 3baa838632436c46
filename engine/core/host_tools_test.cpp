/*
 * Exercises how the engine binds, fingerprints and calls tools supplied by a host through C-style
 * records and callbacks. A scripted host stands on the other side: a test sets the status, reply
 * and pieces it will give, the engine calls its callbacks through a binding, and the callbacks
 * record what they were handed and which buffers came back. The call tests then compare tag, text,
 * media value and release counts with tables of cases. The last group puts a real output spool
 * behind the writer a stream tool receives and checks the numeric answers its writes get. Reply
 * buffers are borrowed throughout, so they have to outlive the call and the later release.
 */
#include "engine/core/host_tools.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/mcp/canonical_digest.h"
#include "engine/support/abort_flag.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/core/abi_text_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::core {
namespace {

using testing_support::IsOkAndHolds;
using testing_support::ErrorIs;

// The view borrows the reply's buffer, so it must not be read after the reply's release function
// has run.
std::string_view textOf(const HostToolReply& reply) {
  return std::string_view(reinterpret_cast<const char*>(reply.text.bytes), reply.text.length);
}

// ---- A host's tools: what the next call answers, and what the engine gave back ----

struct ScriptedHost {
  std::uint32_t status = 0;
  std::uint32_t media = 0;
  // A borrowed pointer: the scripted bytes are neither copied nor freed here, and their address is
  // later compared with what the engine releases.
  const std::uint8_t* replyBytes = nullptr;
  std::uint64_t replyLength = 0;
  std::vector<std::string> pieces;  // stream tools write these first

  // Seen by the callbacks.
  HostCallHeaderV1 header{};
  // Copied out of the header during the call, so the tests need not read through the header's
  // pointer after the callback has returned.
  std::string sessionId;
  std::string input;
  // Kept apart from the input text because a null pointer leaves `input` as the previous call set
  // it; an empty `input` alone would not show which pointer arrived.
  bool inputPointerNull = false;
  std::vector<std::uint32_t> writeAnswers;
  // One entry per release callback, with the pointer and length as received, so a double release
  // shows up as a second entry.
  std::vector<std::pair<const std::uint8_t*, std::uint64_t>> released;

  void reply(std::string_view s) {
    replyBytes = reinterpret_cast<const std::uint8_t*>(s.data());
    replyLength = s.size();
  }
  void seeCall(const HostCallHeaderV1* h, const std::uint8_t* in, std::uint64_t inLength) {
    header = *h;
    sessionId.assign(reinterpret_cast<const char*>(h->session_id), h->session_id_length);
    inputPointerNull = in == nullptr;
    if (in != nullptr) input.assign(reinterpret_cast<const char*>(in), inLength);
  }
};

std::uint32_t hostInvoke(void* user, const HostCallHeaderV1* header, const std::uint8_t* input, std::uint64_t length,
                         HostReplyV1* reply) {
  auto& host = *static_cast<ScriptedHost*>(user);
  host.seeCall(header, input, length);
  // The engine has to hand over a zeroed reply, since a host that leaves it untouched must read as
  // having sent nothing.
  EXPECT_EQ(reply->bytes, nullptr);
  EXPECT_EQ(reply->length, 0u);
  reply->bytes = host.replyBytes;
  reply->length = host.replyLength;
  return host.status;
}

std::uint32_t hostStreamInvoke(void* user, const HostCallHeaderV1* header, const std::uint8_t* input,
                               std::uint64_t length, const HostArtifactWriterV1* writer, std::uint32_t* media,
                               HostReplyV1* reply) {
  auto& host = *static_cast<ScriptedHost*>(user);
  host.seeCall(header, input, length);
  EXPECT_EQ(writer->struct_size, 56u);
  // 134217728 is 128 * 1024 * 1024, the 128 MiB a stream tool is told it may write.
  EXPECT_EQ(writer->max_bytes, 134217728u);
  EXPECT_EQ(*media, 0u);
  // The loop carries on after a non-zero answer, which lets the tests see what a write gets once
  // an earlier one has failed.
  for (const std::string& piece : host.pieces) {
    host.writeAnswers.push_back(
        writer->write(writer->context, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  }
  *media = host.media;
  reply->bytes = host.replyBytes;
  reply->length = host.replyLength;
  return host.status;
}

// Only records the call. The buffers belong to the tests or to static strings, so nothing is freed
// and the recorded pointers stay comparable.
void hostRelease(void* user, HostReplyV1* reply) {
  static_cast<ScriptedHost*>(user)->released.emplace_back(reply->bytes, reply->length);
}

// The binding keeps the host's address as user data, so the host must outlive it. Just one of
// `invoke` and `invokeStream` is set, here and in the stream variant.
HostToolBinding bufferedBinding(ScriptedHost& host) {
  return HostToolBinding{.userData = &host, .invoke = hostInvoke, .release = hostRelease};
}
HostToolBinding streamBinding(ScriptedHost& host) {
  return HostToolBinding{.userData = &host, .invokeStream = hostStreamInvoke, .release = hostRelease};
}

tools::HostRunIdentity identity() {
  tools::HostRunIdentity id;
  id.words[0] = 0x1234560;  // the Session handle the host knows
  id.words[1] = 77;         // run id
  // Copies exactly the 24 characters without the terminating null; the id fills the words from
  // index 2 onwards.
  std::memcpy(&id.words[2], "session-id-of-24-bytes!!", 24);
  id.present = true;
  return id;
}

// What a reply came to, and how often the host got its buffer back once the caller had taken
// what it keeps (the built-in tool source releases a kept text after copying it).
struct Judged {
  HostReplyTag tag;
  bool textPresent;
  std::string text;
  // Releases made before the invoke function returned, meaning the engine kept nothing of the
  // buffer.
  std::size_t releasedAtOnce;
  std::size_t releasedInAll;
};

// The order matters: the text is copied and the early release count taken before the kept buffer
// is given back. A null release function means the reply holds no buffer. For a kept text the
// counts go from 0 to 1; for one dropped inside the call they are 1 and 1.
Judged takeReply(ScriptedHost& host, const HostToolReply& reply) {
  Judged j{reply.tag, reply.textPresent, std::string(textOf(reply)), host.released.size(), 0};
  EXPECT_EQ(reply.error, 0u);
  if (reply.text.release != nullptr) reply.text.release(reply.text.releaseContext, reply.text.bytes, reply.text.length);
  j.releasedInAll = host.released.size();
  return j;
}

// ---- Binding declarations ----

constexpr std::string_view kSchema = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})";

HostToolV1 hostTool(std::string_view name, std::string_view schema = kSchema, std::string_view description = "Lints") {
  HostToolV1 r{};
  r.struct_size = 96;
  r.name = text(name);
  r.description = text(description);
  r.input_schema = text(schema);
  r.invoke = hostInvoke;
  r.release = hostRelease;
  return r;
}

// Copies malformed fields unchanged, so one bad record tests both declaration forms. A null
// `invoke` stays null; otherwise the stream callback replaces it, because the two signatures
// differ.
HostStreamToolV1 asStream(const HostToolV1& r) {
  HostStreamToolV1 s{};
  s.struct_size = r.struct_size;
  s.reserved0 = r.reserved0;
  s.user_data = r.user_data;
  s.name = r.name;
  s.description = r.description;
  s.input_schema = r.input_schema;
  s.invoke = r.invoke == nullptr ? nullptr : hostStreamInvoke;
  s.release = r.release;
  s.reserved1[0] = r.reserved1[0];
  s.reserved1[1] = r.reserved1[1];
  return s;
}

struct BindCase {
  const char* name;
  HostToolV1 record;
  AbiStatus status;
  // A case expects either this error or a fixed text. Where a fixed text is expected the error
  // stays empty, and the other way round.
  std::optional<Error> error;
  std::string_view hostText;    // the fixed text for a HostToolV1
  std::string_view streamText;  // and for a HostStreamToolV1
  // Bytes already charged by earlier declarations. With 50 bytes left, the default tool needs 4
  // for "lint", 5 for "Lints" and 77 for the schema, 86 in all, and is refused.
  std::uint64_t runningTotal = 0;
};

TEST(BindHostTool, RefusesDeclarationsAsTheTableSays) {
  // The shift binds tighter than the bitwise or, so this is 1,048,576 | 1 = 1,048,577 bytes, one
  // past 1 MiB.
  const std::string overMiB(std::size_t{1} << 20 | 1, 'a');
  // Trailing spaces keep the JSON valid, so size is the only ground for refusing it.
  const std::string schemaOverMiB = R"({"type":"object"})" + std::string(std::size_t{1} << 20, ' ');
  const std::string name65(65, 'n');
  // The outer object and the properties object are two levels, and 31 arrays bring the depth to
  // 33, one more than the deepest schema the accepting test uses.
  const std::string deep33 = R"({"type":"object","properties":{"a":)" + std::string(31, '[') + std::string(31, ']') + "}}";
  std::string props1025 = R"({"type":"object","properties":{)";
  // Builds the keys p0 to p1024, with a comma before all but the first. The names are distinct, so
  // the count is refused and not a duplicate key.
  for (int i = 0; i < 1025; ++i) props1025 += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":{}";
  props1025 += "}}";
  // The byte 0xff cannot occur anywhere in UTF-8.
  const std::string badUtf8 = "a\xff";

  // Takes the record by value, so a change made for one row cannot leak into another.
  auto with = [](HostToolV1 r, auto change) {
    change(r);
    return r;
  };
  const std::string_view invalidHost = "invalid HostToolV1", invalidStream = "invalid HostStreamToolV1";
  // Status 1 stands for a malformed declaration and 10 for a crossed resource limit. The 65-byte
  // name is answered with 1, as a badly formed name, although its fault is length. An oversized
  // schema has its own fixed text, while an oversized name or description reports ResourceLimit.
  const BindCase cases[] = {
      {"struct_size 95", with(hostTool("lint"), [](auto& r) { r.struct_size = 95; }), 1, {}, invalidHost, invalidStream},
      {"reserved word", with(hostTool("lint"), [](auto& r) { r.reserved0 = 1; }), 1, {}, invalidHost, invalidStream},
      {"reserved tail", with(hostTool("lint"), [](auto& r) { r.reserved1[1] = 1; }), 1, {}, invalidHost,
       invalidStream},
      {"no invoke", with(hostTool("lint"), [](auto& r) { r.invoke = nullptr; }), 1, {}, invalidHost, invalidStream},
      {"no release", with(hostTool("lint"), [](auto& r) { r.release = nullptr; }), 1, {}, invalidHost, invalidStream},
      {"schema past 1 MiB", hostTool("lint", schemaOverMiB), 10, {}, "Host tool schema exceeds DuvadAvaz ABI v1 limit",
       "Host stream tool schema exceeds DuvadAvaz ABI v1 limit"},
      {"name past 1 MiB", hostTool(overMiB), 10, Error::ResourceLimit, {}, {}},
      {"description past 1 MiB", hostTool("lint", kSchema, overMiB), 10, Error::ResourceLimit, {}, {}},
      {"running total past 16 MiB", hostTool("lint"), 10, Error::ResourceLimit, {}, {},
       kHostToolTotalMaxBytes - 50},
      {"a name length without bytes", with(hostTool("lint"), [](auto& r) { r.name.bytes = nullptr; }), 1,
       Error::InvalidArgument, {}, {}},
      {"a name not UTF-8", hostTool(badUtf8), 1, Error::InvalidUtf8, {}, {}},
      {"a name with a digit first", hostTool("9lint"), 1, {}, "invalid Host tool name", "invalid Host stream tool name"},
      {"a name of 65 bytes", hostTool(name65), 1, {}, "invalid Host tool name", "invalid Host stream tool name"},
      {"an empty name", hostTool(""), 1, {}, "invalid Host tool name", "invalid Host stream tool name"},
      {"Skill", hostTool("Skill"), 1, {}, "Host tool name 'Skill' is reserved by DuvadAvaz",
       "Host stream tool name 'Skill' is reserved by DuvadAvaz"},
      {"a description length without bytes", with(hostTool("lint"), [](auto& r) { r.description.bytes = nullptr; }),
       1, Error::InvalidArgument, {}, {}},
      {"a description not UTF-8", hostTool("lint", kSchema, badUtf8), 1, Error::InvalidUtf8, {}, {}},
      {"a schema length without bytes", with(hostTool("lint"), [](auto& r) { r.input_schema.bytes = nullptr; }), 1,
       Error::InvalidArgument, {}, {}},
      {"a schema not UTF-8", hostTool("lint", "{\"type\":\"object\xff\"}"), 1, Error::InvalidUtf8, {}, {}},
      {"an empty schema", hostTool("lint", ""), 1, Error::UnexpectedEndOfInput, {}, {}},
      {"a schema cut short", hostTool("lint", R"({"type":)"), 1, Error::UnexpectedEndOfInput, {}, {}},
      {"a schema with a key twice", hostTool("lint", R"({"type":"object","type":"object"})"), 1,
       Error::DuplicateField, {}, {}},
      {"a schema that is no JSON", hostTool("lint", "{type}"), 1, Error::SyntaxError, {}, {}},
      {"a schema nested 33 levels", hostTool("lint", deep33), 10, Error::ResourceLimit, {}, {}},
      {"a schema not an object", hostTool("lint", "[]"), 1, Error::InvalidSchema, {}, {}},
      {"a title beside type", hostTool("lint", R"({"type":"object","title":"x"})"), 1, Error::InvalidSchema, {}, {}},
      {"no type", hostTool("lint", R"({"properties":{}})"), 1, Error::InvalidSchema, {}, {}},
      {"type array", hostTool("lint", R"({"type":"array"})"), 1, Error::InvalidSchema, {}, {}},
      {"properties an array", hostTool("lint", R"({"type":"object","properties":[]})"), 1, Error::InvalidSchema, {},
       {}},
      {"1,025 properties", hostTool("lint", props1025), 10, Error::ResourceLimit, {}, {}},
      {"required without properties", hostTool("lint", R"({"type":"object","required":["a"]})"), 1,
       Error::InvalidSchema, {}, {}},
      {"required naming a missing property", hostTool("lint", R"({"type":"object","properties":{"a":{}},"required":["b"]})"),
       1, Error::InvalidSchema, {}, {}},
      {"required naming one twice", hostTool("lint", R"({"type":"object","properties":{"a":{}},"required":["a","a"]})"),
       1, Error::InvalidSchema, {}, {}},
      {"required not an array", hostTool("lint", R"({"type":"object","properties":{"a":{}},"required":"a"})"), 1,
       Error::InvalidSchema, {}, {}},
      {"additionalProperties not a boolean", hostTool("lint", R"({"type":"object","additionalProperties":{}})"), 1,
       Error::InvalidSchema, {}, {}},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(stream ? "stream tool" : "host tool");
      // Starts afresh for both forms, so the host record's bytes are not counted against the
      // stream record.
      std::uint64_t total = c.runningTotal;
      HostToolBinding binding;
      skills::plugins::ToolDefinition definition;
      const AbiOutcome got = stream ? bindHostTool(asStream(c.record), total, binding, definition)
                                    : bindHostTool(c.record, total, binding, definition);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.error, c.error);
      // Rows that expect an error leave both texts empty, so this also checks that no fixed text
      // accompanies the error.
      EXPECT_EQ(got.fixedText, stream ? c.streamText : c.hostText);
    }
  }
}

TEST(BindHostTool, AcceptsWhatTheTableAllows) {
  const std::string name64(64, 'n');
  // These rows sit just inside the limits: 64 bytes of name, and 2 objects plus 30 arrays for 32
  // levels. Lowercase "skill" passes because the reserved name is matched with its case.
  const std::string deep32 = R"({"type":"object","properties":{"a":)" + std::string(30, '[') + std::string(30, ']') + "}}";
  const std::string_view accepted[][2] = {
      {"skill", R"({"type":"object"})"},
      {"_x-1", R"({"type":"object","properties":{},"required":[],"additionalProperties":true})"},
      {name64, deep32},
  };
  for (const auto& [name, schema] : accepted) {
    SCOPED_TRACE(name);
    std::uint64_t total = 0;
    HostToolBinding binding;
    skills::plugins::ToolDefinition definition;
    const HostToolV1 record = hostTool(name, schema);
    EXPECT_TRUE(bindHostTool(record, total, binding, definition).ok());
    // For the first row this is 5 + 17 + 5 = 27 bytes: name, schema and description all count
    // towards the shared total.
    EXPECT_EQ(total, name.size() + schema.size() + 5);  // and the description "Lints"
  }
}

TEST(BindHostTool, FillsTheBindingAndTheDefinition) {
  ScriptedHost host;
  // "path" is declared before "n" so that sorting the properties would be noticed. The `maxLength`
  // inside a property also shows that members of a property's own schema are not held to the
  // top-level list of allowed keys.
  HostToolV1 record = hostTool("lint", R"({"type":"object","properties":{"path":{"type":"string","maxLength":9},"n":{}},"required":["path"],"additionalProperties":false})");
  record.user_data = &host;
  // A non-zero start shows that binding adds to the running total and does not overwrite it.
  std::uint64_t total = 100;
  HostToolBinding binding;
  skills::plugins::ToolDefinition definition;
  ASSERT_TRUE(bindHostTool(record, total, binding, definition).ok());
  EXPECT_EQ(binding.userData, &host);
  EXPECT_EQ(binding.invoke, &hostInvoke);
  EXPECT_EQ(binding.invokeStream, nullptr);
  EXPECT_EQ(binding.release, &hostRelease);
  // The stored fingerprint must equal one computed separately from the same name and the raw
  // schema bytes.
  EXPECT_THAT(hostToolBindingFingerprint("lint", std::string_view(reinterpret_cast<const char*>(record.input_schema.bytes),
                                                                  record.input_schema.length)),
              IsOkAndHolds(binding.fingerprint));
  EXPECT_EQ(definition.name, "lint");
  EXPECT_EQ(definition.description, "Lints");
  // The definition points at the caller's binding object, so that object must stay in place for as
  // long as the definition is used.
  EXPECT_EQ(definition.binding, &binding);
  EXPECT_EQ(definition.effect, 2);
  EXPECT_EQ(definition.toolClass, 0);
  EXPECT_EQ(definition.flags, 0);
  EXPECT_TRUE(definition.nativeRequired.empty());
  const ParsedToolSchema& schema = definition.inputSchema;
  EXPECT_EQ(schema.type, "object");
  ASSERT_TRUE(schema.propertiesPresent);
  ASSERT_EQ(schema.properties.size(), 2u);
  EXPECT_EQ(schema.properties[0].first, "path");
  EXPECT_EQ(schema.properties[1].first, "n");
  EXPECT_THAT(schema.required, testing::ElementsAre("path"));
  // Presence and value are separate, so an explicit false can be told from a schema that leaves
  // the key out.
  EXPECT_TRUE(schema.additionalProperties.present);
  EXPECT_FALSE(schema.additionalProperties.value);
  EXPECT_EQ(total, 100 + record.name.length + record.description.length + record.input_schema.length);

  // Reuses the filled binding on purpose: binding a stream tool has to clear the `invoke` left by
  // the first call, or both callbacks would be set.
  HostStreamToolV1 stream = asStream(record);
  ASSERT_TRUE(bindHostTool(stream, total, binding, definition).ok());
  EXPECT_EQ(binding.invoke, nullptr);
  EXPECT_EQ(binding.invokeStream, &hostStreamInvoke);
}

// ---- Fingerprints ----

TEST(HostToolBindingFingerprint, HashesTheDomainTheNameAndTheCanonicalSchemaDigest) {
  const std::string_view schema = R"({"type":"object","properties":{"b":{},"a":{}}})";
  auto schemaDigest = mcp::canonicalSchemaDigest(schema);
  ASSERT_TRUE(schemaDigest.has_value());
  // The expected input is built by hand: domain string, null byte, name length, name, then the raw
  // schema digest. Changing any part of this layout changes the fingerprints.
  std::string bytes = std::string("duvadavaz-r6-host-tool-binding") + '\0';
  // The length is eight bytes, little-endian, 4 for "lint". The explicit size of 8 is needed
  // because the string constructor would otherwise stop at the first null byte.
  bytes += std::string("\x04\0\0\0\0\0\0\0", 8) + "lint";
  bytes.append(reinterpret_cast<const char*>(schemaDigest->data()), schemaDigest->size());
  EXPECT_THAT(hostToolBindingFingerprint("lint", schema), IsOkAndHolds(platform::crypto::sha256(bytes)));
  // Reordered members are the same schema; another name is another binding.
  EXPECT_EQ(hostToolBindingFingerprint("lint", R"({"properties":{"a":{},"b":{}},"type":"object"})"),
            hostToolBindingFingerprint("lint", schema));
  EXPECT_NE(hostToolBindingFingerprint("lint2", schema), hostToolBindingFingerprint("lint", schema));

  // The name may have 1 to 512 bytes here, a wider range than the 64 that a declaration may use.
  EXPECT_THAT(hostToolBindingFingerprint("", schema), ErrorIs(Error::InvalidIdentity));
  EXPECT_THAT(hostToolBindingFingerprint(std::string(513, 'n'), schema), ErrorIs(Error::InvalidIdentity));
  EXPECT_TRUE(hostToolBindingFingerprint(std::string(512, 'n'), schema).has_value());
  // The same "[]" schema gives InvalidSchema when a tool is bound but InvalidArguments here.
  EXPECT_THAT(hostToolBindingFingerprint("lint", "[]"), ErrorIs(Error::InvalidArguments));
}

// ---- Calling host tools ----

TEST(InvokeHostTool, PassesTheRunHeaderAndTheInput) {
  ScriptedHost host;
  const HostToolBinding binding = bufferedBinding(host);
  const tools::HostRunIdentity id = identity();
  (void)invokeHostTool(binding, id, R"({"path":"a"})");
  EXPECT_EQ(host.header.struct_size, 56u);
  EXPECT_EQ(host.header.reserved0, 0u);
  // The first identity word comes back to the host as its session pointer, with the value
  // unchanged.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(host.header.session), 0x1234560u);
  EXPECT_EQ(host.header.run_id, 77u);
  EXPECT_EQ(host.header.session_id_length, 24u);
  EXPECT_EQ(host.sessionId, "session-id-of-24-bytes!!");
  EXPECT_EQ(host.header.reserved1[0], 0u);
  EXPECT_EQ(host.header.reserved1[1], 0u);
  EXPECT_EQ(host.input, R"({"path":"a"})");
  EXPECT_FALSE(host.inputPointerNull);

  (void)invokeHostTool(binding, id, "");
  // Empty input reaches the host as a null pointer, so a host must check the length or pointer
  // before reading.
  EXPECT_TRUE(host.inputPointerNull);
}

struct ReplyCase {
  const char* name;
  std::uint32_t status;
  std::uint32_t media;  // stream tools only
  enum class Reply { Empty, Text, PointerOnly, LengthOnly, OverLimit, AtLimit, BadUtf8 } reply;
  HostReplyTag tag;
  bool textPresent;
  std::string_view text;
  // 1 when the engine drops the buffer during the call; 0 when the text is kept for the caller to
  // release or when the host filled nothing.
  std::size_t releasedAtOnce;
  // The engine's zero-based value for the callback's media 1 to 3; rows that don't succeed expect
  // 0.
  std::uint8_t mediaValue = 0;
};

// What every reply case expects of the judged reply: its tag and text, and a filled buffer given
// back exactly once in all.
void expectJudgedAs(const Judged& j, const ReplyCase& c, bool filled) {
  EXPECT_EQ(j.tag, c.tag);
  EXPECT_EQ(j.textPresent, c.textPresent);
  EXPECT_EQ(j.text, c.text);
  EXPECT_EQ(j.releasedAtOnce, c.releasedAtOnce);
  EXPECT_EQ(j.releasedInAll, filled ? 1u : 0u);
}

// Fills the host's reply as the case says, over buffers that live for the test.
void scriptReply(ScriptedHost& host, ReplyCase::Reply kind, const std::string& big) {
  using R = ReplyCase::Reply;
  // Static because the host stores only pointers, which are still read after this function
  // returns.
  static const std::string kText = "tool says hi";
  // Ends in a lead byte that lacks its continuation byte, which makes the text invalid UTF-8.
  static const std::string kBad = "bad \xc3";
  switch (kind) {
    case R::Empty:
      host.reply("");
      // The empty literal has a non-null address, so without this line the case would be a pointer
      // with length 0, which is judged differently.
      host.replyBytes = nullptr;
      break;
    case R::Text:
      host.reply(kText);
      break;
    case R::PointerOnly:
      host.replyBytes = reinterpret_cast<const std::uint8_t*>(kText.data());
      host.replyLength = 0;
      break;
    case R::LengthOnly:
      host.replyBytes = nullptr;
      // There are no bytes behind this length, so the engine must refuse the pair without reading
      // it.
      host.replyLength = 5;
      break;
    case R::OverLimit:
      host.reply(big);
      break;
    case R::AtLimit:
      host.reply(std::string_view(big).substr(0, kHostReplyMaxBytes));
      break;
    case R::BadUtf8:
      host.reply(kBad);
      break;
  }
}

TEST(InvokeHostTool, JudgesEachReplyAndGivesEveryFilledBufferBackOnce) {
  using R = ReplyCase::Reply;
  using T = HostReplyTag;
  // One byte over the limit, so the same string serves the oversized case and, cut by one, the
  // case exactly at the limit.
  const std::string big(kHostReplyMaxBytes + 1, 'x');
  const std::string_view atLimit = std::string_view(big).substr(0, kHostReplyMaxBytes);
  // A mismatched pointer and length turns success into Fatal, while Failed and Rejected keep their
  // tag and lose the text. An oversized or non-UTF-8 text turns success into Failed. Statuses 3
  // and 99 are Fatal whatever the reply holds. `textPresent` is set just for a usable failure or
  // rejection text; a success carries its text without it.
  const ReplyCase cases[] = {
      {"success with text", 0, 0, R::Text, T::Success, false, "tool says hi", 0},
      {"success, empty", 0, 0, R::Empty, T::Success, false, "", 0},
      {"success, a pointer and length 0", 0, 0, R::PointerOnly, T::Fatal, false, "", 1},
      {"success, a length and no pointer", 0, 0, R::LengthOnly, T::Fatal, false, "", 1},
      {"failed, a pointer and length 0", 1, 0, R::PointerOnly, T::Failed, false, "", 1},
      {"rejected, a length and no pointer", 2, 0, R::LengthOnly, T::Rejected, false, "", 1},
      {"success, 16 MiB + 1 byte", 0, 0, R::OverLimit, T::Failed, false, "", 1},
      {"rejected, 16 MiB + 1 byte", 2, 0, R::OverLimit, T::Rejected, false, "", 1},
      {"success, exactly 16 MiB", 0, 0, R::AtLimit, T::Success, false, atLimit, 0},
      {"success, not UTF-8", 0, 0, R::BadUtf8, T::Failed, false, "", 1},
      {"failed, empty", 1, 0, R::Empty, T::Failed, false, "", 0},
      {"failed with text", 1, 0, R::Text, T::Failed, true, "tool says hi", 0},
      {"rejected with text", 2, 0, R::Text, T::Rejected, true, "tool says hi", 0},
      {"status 3 with text", 3, 0, R::Text, T::Fatal, false, "", 1},
      {"status 99, empty", 99, 0, R::Empty, T::Fatal, false, "", 0},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.status = c.status;
    scriptReply(host, c.reply, big);
    // Either field being non-zero counts as filled, so even a mismatched pair is owed a release.
    const bool filled = host.replyBytes != nullptr || host.replyLength != 0;
    const HostToolBinding binding = bufferedBinding(host);
    const Judged j = takeReply(host, invokeHostTool(binding, identity(), "{}"));
    expectJudgedAs(j, c, filled);
    // The host must get back the same pointer and length it gave, including mismatched pairs,
    // since it may need both to free the buffer.
    for (const auto& [bytes, length] : host.released) {
      EXPECT_EQ(bytes, host.replyBytes);
      EXPECT_EQ(length, host.replyLength);
    }
  }
}

TEST(InvokeHostStreamTool, JudgesEachReplyAndGivesEveryFilledBufferBackOnce) {
  using R = ReplyCase::Reply;
  using T = HostReplyTag;
  const std::string big(kHostReplyMaxBytes + 1, 'x');
  // A stream tool's output goes through the writer, so success needs media 1 to 3 and an empty
  // reply; anything else is Fatal. A failure must leave media at 0: with media 1 it stays Failed
  // but its text is dropped and the buffer released at once.
  const ReplyCase cases[] = {
      {"success, media 1", 0, 1, R::Empty, T::Success, false, "", 0, 0},
      {"success, media 2", 0, 2, R::Empty, T::Success, false, "", 0, 1},
      {"success, media 3", 0, 3, R::Empty, T::Success, false, "", 0, 2},
      {"success, media 0", 0, 0, R::Empty, T::Fatal, false, "", 0},
      {"success, media 4", 0, 4, R::Empty, T::Fatal, false, "", 0},
      {"success with a reply text", 0, 1, R::Text, T::Fatal, false, "", 1},
      {"success, a pointer and length 0", 0, 1, R::PointerOnly, T::Fatal, false, "", 1},
      {"failed with text", 1, 0, R::Text, T::Failed, true, "tool says hi", 0},
      {"rejected with text", 2, 0, R::Text, T::Rejected, true, "tool says hi", 0},
      {"failed with a media value", 1, 1, R::Text, T::Failed, false, "", 1},
      {"rejected, empty", 2, 0, R::Empty, T::Rejected, false, "", 0},
      {"failed, a length and no pointer", 1, 0, R::LengthOnly, T::Failed, false, "", 1},
      {"rejected, 16 MiB + 1 byte", 2, 0, R::OverLimit, T::Rejected, false, "", 1},
      {"failed, not UTF-8", 1, 0, R::BadUtf8, T::Failed, false, "", 1},
      {"status 3 with text", 3, 2, R::Text, T::Fatal, false, "", 1},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.status = c.status;
    host.media = c.media;
    scriptReply(host, c.reply, big);
    const bool filled = host.replyBytes != nullptr || host.replyLength != 0;
    const HostToolBinding binding = streamBinding(host);
    // An empty writer is enough because these hosts have no pieces, so the write callback is not
    // used.
    const EngineArtifactWriter noWriter{};
    const HostToolReply reply = invokeHostStreamTool(binding, identity(), "{}", noWriter);
    EXPECT_EQ(reply.media, c.mediaValue);
    const Judged j = takeReply(host, reply);
    expectJudgedAs(j, c, filled);
  }
}

// ---- The artifact writer over a real output spool ----

// The engine writer the built-in tool source puts over a call's spool: a failure is sticky, an
// abort stops the writes, and the spool's errors become the sink's.
struct SpoolSink {
  tools::OutputSpool spool;
  const support::AbortFlag* abort = nullptr;
  // The first failure, which answers all later writes through this sink.
  std::optional<Error> failed;
};

std::expected<void, Error> writeToSpool(void* context, std::string_view bytes) noexcept {
  auto& sink = *static_cast<SpoolSink*>(context);
  // Checked before the abort flag, so an earlier failure is still reported after the run is
  // aborted, and the spool is not touched again.
  if (sink.failed) return std::unexpected(*sink.failed);
  if (support::abortRequested(sink.abort)) {
    sink.failed = Error::Aborted;
    return std::unexpected(Error::Aborted);
  }
  auto written = tools::spoolWrite(sink.spool, bytes);
  if (written) return {};
  // Too large and closed keep their own meaning; other spool errors fold into one general failure.
  // The host sees these as 2, 4 and 3, with 1 for an abort and 0 for success.
  sink.failed = written.error() == Error::ArtifactTooLarge      ? Error::ArtifactTooLarge
                : written.error() == Error::ArtifactSpoolClosed ? Error::ArtifactSinkClosed
                                                                : Error::ArtifactSinkFailed;
  return std::unexpected(*sink.failed);
}

// Drives the stream path into a spool in a temporary directory. The writer holds the address of
// the sink, and the sink that of the abort flag. Members are destroyed in reverse order, so the
// directory, declared first, outlives the spool inside it.
class HostArtifactWriter : public testing::Test {
 protected:
  void SetUp() override {
    auto spool = tools::spoolCreate(dir_.path());
    ASSERT_TRUE(spool.has_value());
    sink_.spool = std::move(*spool);
    sink_.abort = &abort_;
  }

  // Runs a stream tool that writes the pieces and then succeeds with media 1.
  HostToolReply run(std::vector<std::string> pieces) {
    // Replaces the pieces, but `writeAnswers` keeps growing, so a test with two runs sees the
    // answers of both in order.
    host_.pieces = std::move(pieces);
    host_.media = 1;
    return invokeHostStreamTool(streamBinding(host_), identity(), "{}", writer_);
  }

  testing_support::TempDir dir_;
  support::AbortFlag abort_{0};
  SpoolSink sink_;
  EngineArtifactWriter writer_{&sink_, writeToSpool};
  ScriptedHost host_;
};

TEST_F(HostArtifactWriter, WritesThePiecesIntoTheSpool) {
  const HostToolReply reply = run({"hello ", "", "world"});
  EXPECT_EQ(reply.tag, HostReplyTag::Success);
  EXPECT_EQ(reply.media, 0);
  // The empty piece in the middle is answered with success like the others and adds no bytes.
  EXPECT_THAT(host_.writeAnswers, testing::ElementsAre(0u, 0u, 0u));
  auto sealed = tools::spoolSeal(sink_.spool);
  ASSERT_TRUE(sealed.has_value());
  // 6 bytes from "hello " and 5 from "world".
  EXPECT_EQ(sealed->size, 11u);
  EXPECT_EQ(testing_support::TempDir::read(sealed->tempPath), "hello world");
}

TEST_F(HostArtifactWriter, AnswersAbortedOnceTheRunIsAborted) {
  host_.pieces = {"a"};
  (void)run({"a"});
  abort_.store(support::kAbortBit, std::memory_order_release);
  (void)run({"b", "c"});
  // The first answer is from the run before the abort. In the second run "b" meets the flag and
  // "c" the failure stored by it.
  EXPECT_THAT(host_.writeAnswers, testing::ElementsAre(0u, 1u, 1u));
  EXPECT_EQ(sink_.spool.summary.totalBytes, 1u);
}

TEST_F(HostArtifactWriter, AnswersClosedForAClosedSpoolAndKeepsAnsweringIt) {
  tools::spoolDiscard(sink_.spool);
  (void)run({"a", "b"});
  // Only "a" reaches the closed spool; "b" gets the stored error.
  EXPECT_THAT(host_.writeAnswers, testing::ElementsAre(4u, 4u));
}

TEST_F(HostArtifactWriter, AnswersFailedWhenTheSpoolFileCannotBeWritten) {
  // The spool's descriptor now writes to a device that is always full.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // dup2 replaces the file behind the spool's descriptor number, so the spool goes on using the
  // same number while its writes fail for lack of space. The duplicate stays open after the
  // original descriptor is closed.
  ASSERT_GE(::dup2(full, sink_.spool.fd), 0);
  ::close(full);
  (void)run({"a", "b"});
  EXPECT_THAT(host_.writeAnswers, testing::ElementsAre(3u, 3u));
}

TEST_F(HostArtifactWriter, AnswersTooLargePastTheSpoolLimitAndWritesNothing) {
  // An untouched anonymous mapping: 128 MiB + 1 readable zero bytes that cost no memory.
  const std::size_t size = tools::kSpoolMaxBytes + 1;
  void* big = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  ASSERT_NE(big, MAP_FAILED);
  // Built by hand so that the write function can be called directly with one huge buffer, without
  // copying it into a string piece.
  const HostArtifactWriterV1 writer{56, 0, &writer_, writeHostArtifact, kHostArtifactMaxBytes, {0, 0, 0}};
  EXPECT_EQ(writer.write(writer.context, static_cast<const std::uint8_t*>(big), size), 2u);
  // The oversized write is refused whole; no leading part of it is counted in the spool.
  EXPECT_EQ(sink_.spool.summary.totalBytes, 0u);
  ::munmap(big, size);
}

TEST_F(HostArtifactWriter, AnswersFailedForANullContextOrANullPointerWithALength) {
  EXPECT_EQ(writeHostArtifact(nullptr, reinterpret_cast<const std::uint8_t*>("a"), 1), 3u);
  EXPECT_EQ(writeHostArtifact(&writer_, nullptr, 1), 3u);
  // A null pointer is acceptable when the length is 0, because there is nothing to read.
  EXPECT_EQ(writeHostArtifact(&writer_, nullptr, 0), 0u);
  EXPECT_EQ(sink_.spool.summary.totalBytes, 0u);
  // Bad arguments are answered before the sink is involved, so they do not set its sticky failure
  // and later valid writes are not blocked by them.
  EXPECT_FALSE(sink_.failed.has_value());
}

}  // namespace
}  // namespace engine::core
