// Host tools: tools the host implements with callbacks of its own, either returning their whole
// output in the reply (HostToolV1) or writing it in pieces into an artifact the engine spools
// (HostStreamToolV1).
//
// createRuntime binds each declaration with bindHostTool: the record and its texts are checked,
// the input schema is parsed and limited, and a binding fingerprint ties the name to the
// schema's canonical digest. The result is a binding record (the callbacks and the fingerprint)
// and a tool definition for the registry that points at it. Refusals, in this order
// (stream tool texts in brackets):
//
//   | what                                                         | status, text or error |
//   |--------------------------------------------------------------|-----------------------|
//   | struct_size not 96, a reserved word not 0, no invoke/release | 1 "invalid HostToolV1" ["invalid HostStreamToolV1"] |
//   | schema above 1 MiB                                           | 10 "Host tool schema exceeds DuvadAvaz ABI v1 limit" ["Host stream tool schema ..."] |
//   | name or description above 1 MiB, or the running total of the |                       |
//   |   call passing 16 MiB with name, description, schema        | 10 ResourceLimit      |
//   | name: a length without bytes / not UTF-8                     | 1 InvalidArgument / InvalidUtf8 |
//   | name not a tool name (1 to 64 bytes, see isValidToolName)    | 1 "invalid Host tool name" ["invalid Host stream tool name"] |
//   | name "Skill" (byte for byte; "skill" is fine)                | 1 "Host tool name 'Skill' is reserved by DuvadAvaz" [...] |
//   | description, schema: a length without bytes / not UTF-8      | 1 InvalidArgument / InvalidUtf8 |
//   | parseHostToolSchema, hostToolBindingFingerprint              | their errors by the argument-check map |
//
// During a Run the built-in tool source calls invokeHostTool or invokeHostStreamTool with the
// binding. They never fail on their own: whatever the host answers becomes a success, failed,
// rejected or fatal HostToolReply, and a reply buffer the host filled goes back through its
// release callback exactly once: at once when the engine drops it, or through the reply's text
// payload (releaseHostReplyText) once the caller has copied the kept text.
//
// Bindings are written once and then only read; the handlers run on the calling Run's thread
// and may run on several threads at once for one binding, as the host's callbacks must allow.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/core/abi_status.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/skills/plugins/tool_definition.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "platform/crypto/sha256.h"

namespace engine::core {

inline constexpr std::uint64_t kHostToolTextMaxBytes = std::uint64_t{1} << 20;     // 1 MiB
inline constexpr std::uint64_t kHostToolTotalMaxBytes = std::uint64_t{16} << 20;   // one createRuntime call
inline constexpr std::uint64_t kHostReplyMaxBytes = std::uint64_t{16} << 20;       // 16,777,216
inline constexpr std::uint64_t kHostArtifactMaxBytes = std::uint64_t{128} << 20;   // 134,217,728
inline constexpr std::size_t kHostSchemaMaxDepth = 32;
inline constexpr std::size_t kHostSchemaMaxEntries = 1024;  // properties members, required names
inline constexpr std::size_t kHostToolFingerprintMaxNameBytes = 512;

// The engine's record of one host tool declaration, owned by the Runtime in declaration order.
// Exactly one of the two invoke callbacks is set.
struct HostToolBinding {
  void* userData = nullptr;
  HostToolInvokeFn invoke = nullptr;              // host tools
  HostStreamToolInvokeFn invokeStream = nullptr;  // host stream tools
  HostReplyReleaseFn release = nullptr;
  platform::crypto::Sha256Digest fingerprint{};
};

// A tool's input schema as the registry keeps it.
using ParsedToolSchema = skills::plugins::ToolInputSchema;

// Checks and binds one declaration (the table above). `runningTotal` is the byte total of the
// whole createRuntime call; it grows by the three text lengths once they fit. On success
// `binding` is filled, and `definition` gets the name, description, parsed schema, effect 2
// (execute), class 0 and a pointer to `binding`, which must therefore stay where it is for as
// long as the definition (and the registry entry made from it) lives. On failure both may hold
// partial values and are to be dropped. Throws std::bad_alloc only.
[[nodiscard]] AbiOutcome bindHostTool(const HostToolV1& record, std::uint64_t& runningTotal,
                                      HostToolBinding& binding, skills::plugins::ToolDefinition& definition);
[[nodiscard]] AbiOutcome bindHostTool(const HostStreamToolV1& record, std::uint64_t& runningTotal,
                                      HostToolBinding& binding, skills::plugins::ToolDefinition& definition);

// A host tool's schema: one JSON object, at most 1 MiB, nested at most 32 levels (the top-level
// value is level 1), with no members but "type" (required, the string "object"), "properties"
// (an object of at most 1,024 members), "required" (an array of at most 1,024 distinct names of
// properties, so none without "properties") and "additionalProperties" (a boolean).
// ResourceLimit for the sizes; InvalidSchema for the rest; a text that does not parse gives
// the parser's error (json_parse_error.h).
[[nodiscard]] std::expected<ParsedToolSchema, Error> parseHostToolSchema(std::string_view text);

// SHA-256 over "duvadavaz-r6-host-tool-binding" with its zero byte, the name's length (u64
// little-endian), the name and the schema's canonical digest (canonical_digest.h); never all
// zero (the first byte is set to 1 then). InvalidIdentity for a name of 0 or more than 512
// bytes, and canonicalSchemaDigest's errors.
[[nodiscard]] std::expected<platform::crypto::Sha256Digest, Error> hostToolBindingFingerprint(
    std::string_view name, std::string_view schemaText) noexcept;

// ---- Calls during a Run ----

enum class HostReplyTag : std::uint8_t { Success = 0, Failed = 1, Rejected = 2, Fatal = 3 };

// Gives a kept reply text back to the host; empty texts are never handed back.
using HostReplyTextRelease = void (*)(const HostToolBinding* binding, const std::uint8_t* bytes,
                                      std::uint64_t length) noexcept;

// A reply text the host still owns: the caller copies it and then calls
// release(releaseContext, bytes, length).
struct HostReplyText {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t length = 0;
  const HostToolBinding* releaseContext = nullptr;
  HostReplyTextRelease release = nullptr;
};

struct HostToolReply {
  // Set for the success of a host tool (possibly the empty text) and for a failed or rejected
  // reply that carries text (then textPresent is set).
  HostReplyText text;
  // The success of a stream tool: 0, 1 or 2 (the host's media 1, 2 or 3), carried unread.
  std::uint8_t media = 0;
  bool textPresent = false;
  HostReplyTag tag = HostReplyTag::Fatal;
  // An engine error; these handlers always leave it 0.
  std::uint16_t error = 0;
};

// The release function placed in a kept reply's text payload: binding.release(user_data,
// &{bytes, length}) when the length is not 0.
void releaseHostReplyText(const HostToolBinding* binding, const std::uint8_t* bytes, std::uint64_t length) noexcept;

// The engine side of a stream tool's output, which the built-in tool source puts over the call's
// output spool: writes one piece and answers none, Aborted, ArtifactTooLarge, ArtifactSinkFailed
// or ArtifactSinkClosed.
struct EngineArtifactWriter {
  void* sink = nullptr;
  std::expected<void, Error> (*write)(void* sink, std::string_view bytes) noexcept = nullptr;
};

// The host call header of a Run: the Session handle (identity word 0), the run id (word 1) and a
// pointer to the 24-byte Session id (words 2 to 4 of `identity`, which must outlive the call).
[[nodiscard]] HostCallHeaderV1 hostCallHeader(const tools::HostRunIdentity& identity) noexcept;

// The write function of the host's HostArtifactWriterV1, whose context is an EngineArtifactWriter:
// a null context, or a null pointer with a length, gives 3; otherwise the piece (a zero length
// passes the empty piece) goes to the engine writer, and its answer is mapped: none 0, Aborted 1,
// ArtifactTooLarge 2, ArtifactSinkClosed 4, anything else 3.
std::uint32_t writeHostArtifact(void* context, const std::uint8_t* bytes, std::uint64_t length) noexcept;

// Calls a host tool (binding.invoke) and judges its reply, in order:
//   status 3 or above                         fatal (a filled reply released)
//   exactly one of pointer and length 0       released; rejected (2), failed (1), fatal (0)
//   length above 16 MiB or not UTF-8          released; rejected (2), else failed (even for 0)
//   empty                                     success with the empty text; failed, rejected
//   otherwise the text is kept (not copied)   success; failed, rejected with textPresent
[[nodiscard]] HostToolReply invokeHostTool(const HostToolBinding& binding, const tools::HostRunIdentity& identity,
                                           std::string_view input) noexcept;

// Calls a host stream tool (binding.invokeStream) with a writer over `writer` and judges its
// reply, in order:
//   status 3 or above                         fatal (a filled reply released)
//   exactly one of pointer and length 0       released; rejected (2), failed (1), fatal (0)
//   status 0: an empty reply and media 1-3    success with media 0-2, no text; else fatal
//   status 1, 2: media not 0, an empty reply, a reply above 16 MiB or not UTF-8
//                                             failed or rejected without text (released)
//   otherwise                                 failed or rejected with the kept text
[[nodiscard]] HostToolReply invokeHostStreamTool(const HostToolBinding& binding,
                                                 const tools::HostRunIdentity& identity, std::string_view input,
                                                 const EngineArtifactWriter& writer) noexcept;

}  // namespace engine::core
