/*
 * Turns a transcript into the message list of a provider request in four steps with a fixed order.
 * build copies the sendable blocks into request messages, dropOrphanResults removes results that
 * answer no open call, stubMissingResults fills in for calls without a result, and mergeSameRole
 * joins neighbours of one role. Each repair pass moves the messages into a new vector and then
 * puts that vector back into the caller's list. Merging comes last because dropping a message or
 * inserting a stub can itself create neighbours of one role.
 */
#include "engine/context/repair.h"

#include <cstddef>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/support/logger.h"

namespace engine::context {
namespace {

using support::LogLevel;
using support::logCallSite;
using providers::BlockKind;
using providers::ContentBlock;
using providers::RequestBlock;
using providers::RequestKind;
using providers::RequestMessage;
using providers::Transcript;
using providers::TranscriptMessage;

constexpr std::string_view kModule = "repair";

RequestMessage textMessage(std::string_view text, bool assistant) {
  RequestMessage m;
  m.role = assistant ? 1 : 0;
  m.blocks.push_back(RequestBlock::text(text));
  return m;
}

// Whether a message reaches the request at all: thinking and reasoning items alone do not.
bool hasSendableBlock(const TranscriptMessage& message) noexcept {
  // An empty block list also gives false, so build emits no message without blocks.
  for (const ContentBlock& b : message.blocks) {
    if (b.kind != BlockKind::Thinking && b.kind != BlockKind::ReasoningItem) return true;
  }
  return false;
}

void build(std::vector<RequestMessage>& out, const Transcript& transcript,
           std::optional<std::string_view> leading, std::optional<std::string_view> trailing) {
  if (leading && !leading->empty()) out.push_back(textMessage(*leading, false));
  if (!transcript.summary.empty()) out.push_back(textMessage(transcript.summary, true));
  const std::size_t count = transcript.messages.size();
  // A start index past the end is clamped to the message count: with 1 message and index 9, start
  // becomes 1 and the loop does not run.
  const std::size_t start =
      transcript.startIndex > count ? count : static_cast<std::size_t>(transcript.startIndex);
  for (std::size_t i = start; i < count; ++i) {
    const TranscriptMessage& message = transcript.messages[i];
    if (!hasSendableBlock(message)) continue;
    RequestMessage m;
    m.role = message.assistant ? 1 : 0;
    m.blocks.reserve(message.blocks.size());
    for (const ContentBlock& b : message.blocks) {
      // Reasoning items are kept here, unlike thinking: they travel along once hasSendableBlock
      // has found some other block in the same message.
      if (b.kind == BlockKind::Thinking) continue;
      m.blocks.push_back(providers::requestBlockOf(b));
    }
    out.push_back(std::move(m));
  }
  if (trailing && !trailing->empty()) out.push_back(textMessage(*trailing, false));
}

// Pass 1: a tool_result survives only as the first answer to a tool_use of the nearest
// assistant message before it.
void dropOrphanResults(std::vector<RequestMessage>& list) {
  // Call ids of the latest assistant message that still wait for a result. The views point at the
  // transcript's text, so they stay valid when blocks are moved or overwritten. User messages do
  // not clear the set, so the answers may be spread over several of them.
  std::unordered_set<std::string_view> open;
  std::vector<RequestMessage> kept;
  kept.reserve(list.size());
  for (RequestMessage& m : list) {
    if (m.isAssistant()) {
      open.clear();
      for (const RequestBlock& b : m.blocks) {
        if (b.kind == RequestKind::ToolUse) open.insert(b.id());
      }
      kept.push_back(std::move(m));
      continue;
    }
    std::size_t dropped = 0;
    std::size_t w = 0;
    for (std::size_t r = 0; r < m.blocks.size(); ++r) {
      const RequestBlock& b = m.blocks[r];
      // erase returns 1 for the first result of an open id and 0 after that: of two results for
      // call a, the first is kept and the second dropped. Other block kinds never reach the erase.
      if (b.kind == RequestKind::ToolResult && open.erase(b.toolUseId()) == 0) {
        ++dropped;
        continue;
      }
      m.blocks[w++] = b;
    }
    m.blocks.resize(w);
    if (dropped > 0) {
      logCallSite(kModule, LogLevel::Debug, "stripped {} orphan tool_result block(s)", dropped);
    }
    // Text beside an orphan keeps the message alive; only a message emptied by the dropping goes.
    if (dropped > 0 && m.blocks.empty()) continue;
    kept.push_back(std::move(m));
  }
  list = std::move(kept);
}

// Pass 2: every tool_use without an answer before the next assistant message gets a stub
// result right after its message.
void stubMissingResults(std::vector<RequestMessage>& list) {
  std::vector<RequestMessage> out;
  out.reserve(list.size());
  std::unordered_set<std::string_view> answered;
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.push_back(std::move(list[i]));
    // This reference holds only until the stubs are pushed below, because that push can exceed the
    // reserved size and move the vector's storage.
    const RequestMessage& assistant = out.back();
    if (!assistant.isAssistant()) continue;
    answered.clear();
    // Looks ahead in list, where the messages after i have not been moved from yet. Several user
    // messages in a row can each supply answers.
    for (std::size_t j = i + 1; j < list.size() && !list[j].isAssistant(); ++j) {
      for (const RequestBlock& b : list[j].blocks) {
        if (b.kind == RequestKind::ToolResult) answered.insert(b.toolUseId());
      }
    }
    // One message carries all stubs of this assistant message, in call order. Its role keeps the
    // default value, which counts as user.
    RequestMessage stubs;
    for (const RequestBlock& b : assistant.blocks) {
      if (b.kind == RequestKind::ToolUse && !answered.contains(b.id())) {
        stubs.blocks.push_back(RequestBlock::toolResult(b.id(), kMissingToolResultStub, true));
      }
    }
    if (stubs.blocks.empty()) continue;
    logCallSite(kModule, LogLevel::Debug, "stubbed {} missing tool_result(s)", stubs.blocks.size());
    out.push_back(std::move(stubs));
  }
  list = std::move(out);
}

bool holdsToolResult(const RequestMessage& m) noexcept {
  for (const RequestBlock& b : m.blocks) {
    if (b.kind == RequestKind::ToolResult) return true;
  }
  return false;
}

bool holdsTextOrImage(const RequestMessage& m) noexcept {
  for (const RequestBlock& b : m.blocks) {
    if (b.kind == RequestKind::Text || b.kind == RequestKind::Image) return true;
  }
  return false;
}

// Pass 3: neighbours of one role become one message, unless that would put a tool_result
// beside a text or image block (providers refuse such mixed user messages).
void mergeSameRole(std::vector<RequestMessage>& list) {
  if (list.empty()) return;
  std::vector<RequestMessage> out;
  out.reserve(list.size());
  out.push_back(std::move(list[0]));
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Taken anew in each round, so a run of three mergeable messages collapses into the first of
    // them.
    RequestMessage& earlier = out.back();
    RequestMessage& later = list[i];
    const bool sameRole = earlier.isAssistant() == later.isAssistant();
    // Looks at both messages together: a result next to an image stays apart, and so does text
    // that follows a message already holding both kinds.
    const bool mixed = (holdsToolResult(earlier) || holdsToolResult(later)) &&
                       (holdsTextOrImage(earlier) || holdsTextOrImage(later));
    if (!sameRole || mixed) {
      out.push_back(std::move(later));
      continue;
    }
    std::vector<RequestBlock> merged;
    merged.reserve(earlier.blocks.size() + later.blocks.size());
    merged.insert(merged.end(), earlier.blocks.begin(), earlier.blocks.end());
    merged.insert(merged.end(), later.blocks.begin(), later.blocks.end());
    earlier.blocks = std::move(merged);
    logCallSite(kModule, LogLevel::Debug, "merged consecutive {} messages",
                earlier.isAssistant() ? "assistant" : "user");
  }
  list = std::move(out);
}

}  // namespace

std::expected<providers::RequestMessageList, Error> repairTranscript(
    const Transcript& transcript, std::optional<std::string_view> leading,
    std::optional<std::string_view> trailing) {
  try {
    // The list is local until it is returned, so a failed allocation in any step discards the
    // half-built list.
    providers::RequestMessageList list;
    build(list.messages, transcript, leading, trailing);
    dropOrphanResults(list.messages);
    stubMissingResults(list.messages);
    mergeSameRole(list.messages);
    return list;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::context
