// The engine's transcript: the conversation of a session as the turn loop keeps it.
//
// A Transcript owns every text of every message. Its block kinds carry fixed numbers (0 text,
// 1 tool_use, 2 tool_result, 3 thinking, 4 image, 5 reasoning_item) because the checkpoint
// file stores them; never renumber them. Code that only reads a block tells kinds apart by the
// enumerator, not by the number.
//
// Threads: a Transcript's messages, generation, start index, summary, compaction count and
// usage anchor are guarded by its lock; whoever reads or changes them from more than one thread
// holds it. The message and block types themselves carry no lock.
//
// Provider request writers do not read these types directly: they read the request view
// (request_view.h), which borrows the texts held here.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::providers {

// Block kinds of a transcript message, numbered as the checkpoint file stores them.
enum class BlockKind : std::uint8_t {
  Text = 0,
  ToolUse = 1,
  ToolResult = 2,
  Thinking = 3,
  Image = 4,
  ReasoningItem = 5,
};

// One content block: up to three owned texts, an error flag and the kind. Which text means
// what depends on the kind; use the factory functions and the named accessors.
//
//   kind            first          second      third
//   Text            text
//   ToolUse         id             name        input (one JSON object text, as the model sent it)
//   ToolResult      tool_use_id    content                  (+ isError)
//   Thinking        thinking text
//   Image           media_type     data (base64)
//   ReasoningItem   model id       item (one JSON object text, echoed byte for byte)
struct ContentBlock {
  std::string first;
  std::string second;
  std::string third;
  bool isError = false;
  // tool_result only: the content is known to be text, so clearing may skip its image test.
  // Cleared whenever the content is replaced.
  bool textOnly = false;
  // tool_result only: a request carried the result to the provider whole (an image result the
  // request replaced by a notice was not delivered). Only delivered image results may be
  // cleared to keep the requests under their image cap.
  bool delivered = false;
  BlockKind kind = BlockKind::Text;

  static ContentBlock text(std::string text);
  static ContentBlock thinking(std::string text);
  static ContentBlock toolUse(std::string id, std::string name, std::string input);
  static ContentBlock toolResult(std::string toolUseId, std::string content, bool isError = false);
  static ContentBlock image(std::string mediaType, std::string data);
  static ContentBlock reasoningItem(std::string modelId, std::string item);
};

// One message: its blocks in order and its role.
struct TranscriptMessage {
  std::vector<ContentBlock> blocks;
  bool assistant = false;  // the role bit: clear = user, set = assistant
  // A further flag byte the turn loop keeps with a message; false for appended text messages.
  // The loop sets it once every image result of the message reached the provider.
  bool flag = false;
};

// The prompt size the provider reported (or recovery asserted) for the request that covered
// the first `messageCount` messages. Usable only while messageCount is not greater than the
// transcript's message count.
struct UsageAnchor {
  std::uint64_t tokens = 0;
  std::uint64_t messageCount = 0;
  bool present = false;
};

// The run's shared message list. Messages are never removed: compaction moves startIndex
// forward and replaces the summary.
struct Transcript {
  std::vector<TranscriptMessage> messages;
  // Advanced by every change that invalidates estimates, snapshots or the usage anchor: an
  // appended message, a rewritten tool result, a new summary or start index.
  std::uint64_t generation = 0;
  // The active start: messages before this index are represented by the summary and are
  // neither sent nor estimated; requests and checkpoints start here.
  std::uint64_t startIndex = 0;
  // The compaction summary that stands in for the messages before startIndex; empty: none.
  std::string summary;
  // Advanced only by a committed compaction.
  std::uint64_t compactionCount = 0;
  UsageAnchor usageAnchor;
  // Guards every field above.
  mutable std::shared_mutex lock;
};

// The display query of a request: scanning from the newest message, skipping assistant
// messages, the first non-empty text block of a user message that does not begin with one of
// the nudge markers ("[progress update]", "[delivery cadence]", "[test integrity]"). The text
// is borrowed from the messages; the empty text when there is none.
[[nodiscard]] std::string_view latestUserText(std::span<const TranscriptMessage> messages);

}  // namespace engine::providers
