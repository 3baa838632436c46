// The engine's host-request documents: a permission request a tool call of a Run waits on, or
// a question to the user ("ask_question"). readHostRequestDocument reads both into a
// HostRequest whose arena owns every text and list; parseHostRequest accepts only permission
// requests, since the application answers no questions.
//
// Errors of a record: MalformedJson (not UTF-8, not well-formed JSON), UnknownTag (neither form),
// InvalidPayload (a member missing, repeated, of the wrong type or failing its rule),
// OutOfMemory; UnsupportedUiRequest from parseHostRequest for a question. A failed record owns
// nothing. No shared state: safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/tasks/documents/document_reading.h"
#include "app/tasks/documents/run_events.h"

namespace app {

// response words: deny_once 0, deny_session 1, allow_once 2, allow_session 3.
// scope: exact_arguments 0, file_target 1.
struct PermissionRequestFields {
  DocText type, requestId, sessionId;
  std::uint64_t runId = 0;
  DocText toolCallId;
  ToolIdentity tool;
  DocText canonicalArgumentsDigest;
  std::uint64_t policyGeneration = 0;
  DocText argumentsJson;
  DocList<std::uint8_t> responses;
  bool candidatePresent = false;
  DocText candidateRuleId;
  bool candidateTargetPresent = false;
  DocText candidateTarget;
  std::uint8_t candidateScope = 0;
};

struct QuestionOption {
  DocText label, description, preview;
};
struct Question {
  DocText question, header;
  DocList<QuestionOption> options;
  bool multi = false;
};

struct HostRequest {
  DocumentArena arena;  // inactive when error is set
  std::uint8_t kind = 0;  // 1 permission, 0 question
  PermissionRequestFields permission;
  DocList<Question> questions;
  std::uint16_t error = 0;
};

[[nodiscard]] HostRequest readHostRequestDocument(const StateAllocator& allocator, std::string_view document) noexcept;
[[nodiscard]] HostRequest parseHostRequest(const StateAllocator& allocator, std::string_view document) noexcept;
void freeHostRequest(HostRequest& record) noexcept;

}  // namespace app
