// Test helpers for run events: a Session with a core whose on_event records every document (or
// refuses from a given event on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/session.h"

namespace engine::core {

struct RecordedEvent {
  std::string json;
  std::uint32_t structSize = 0;
  const ::Session* session = nullptr;
  std::uint64_t runId = 0;
  std::string sessionId;
  void* userData = nullptr;
};

struct EventRecorder {
  std::vector<RecordedEvent> events;
  // Events from this index on are refused (recorded all the same).
  std::size_t refuseFrom = SIZE_MAX;

  [[nodiscard]] std::vector<std::string> documents() const {
    std::vector<std::string> out;
    for (const RecordedEvent& e : events) out.push_back(e.json);
    return out;
  }

  static std::uint8_t onEvent(void* userData, const RunEventHeaderV1* header, const std::uint8_t* json,
                              std::uint64_t length) {
    auto* self = static_cast<EventRecorder*>(userData);
    RecordedEvent e;
    if (json != nullptr) e.json.assign(reinterpret_cast<const char*>(json), length);
    e.structSize = header->struct_size;
    e.session = header->session;
    e.runId = header->run_id;
    e.sessionId.assign(reinterpret_cast<const char*>(header->session_id), header->session_id_length);
    e.userData = userData;
    self->events.push_back(std::move(e));
    return self->events.size() > self->refuseFrom ? 0 : 1;
  }
};

// A Session object with a bare core and the recorder as its event callback; nothing else of a
// Session is built.
class EventSessionFixture {
 public:
  EventSessionFixture() : session_(std::make_unique<::Session>()) {
    session_->core = std::make_unique<SessionCore>();
    session_->core->identity = std::string(kSessionId);
    session_->callbacks.struct_size = SESSION_CALLBACKS_SIZE;
    session_->callbacks.user_data = &recorder;
    session_->callbacks.on_event = &EventRecorder::onEvent;
  }

  [[nodiscard]] ::Session& session() { return *session_; }
  [[nodiscard]] std::string_view sessionId() const { return kSessionId; }

  EventRecorder recorder;

 private:
  static constexpr std::string_view kSessionId = "0123456789abcdef01234567";
  std::unique_ptr<::Session> session_;
};

}  // namespace engine::core
