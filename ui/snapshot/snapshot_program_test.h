// A test extension of the compiled snapshot program: programs set per text mode and item kind
// (built with Program's literal, value and collection pieces), and an escape that brackets each
// byte of a chunk ("[x]" for escape 20, "\x" for 21) or answers a set number of bytes. The
// capture's own questions (operation 283) get the built-in rules' answers.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "ui/snapshot/snapshot_program.h"
#include "ui/runtime/snapshot_operation.h"

namespace ui::snapshot_testing {

// The built-in rules' answer to a capture question (operation r[2]), read back from the request
// alone and written as the answer's kSnapshotAnswerBytes.
inline std::size_t answerByBuiltinRules(const std::uint8_t* r, std::size_t length, std::uint8_t* a) {
  SnapshotQuery q{};
  std::memcpy(&q.flags, r + 4, 4);
  std::uint64_t w[8];
  std::memcpy(w, r + 8, sizeof w);
  q.a = w[0], q.b = w[1], q.c = w[2], q.d = w[3], q.e = w[4], q.f = w[5], q.g = w[6], q.h = w[7];
  std::memcpy(&q.value, r + 72, 4);
  std::memcpy(&q.first, r + 76, 8);
  std::memcpy(&q.second, r + 84, 8);
  std::memcpy(&q.third, r + 92, 8);
  q.samples = reinterpret_cast<const std::uint32_t*>(r + kSnapshotRequestHeadBytes);
  q.sampleCount = (length - kSnapshotRequestHeadBytes) / 4;
  const SnapshotResult out = runSnapshotOperation(nullptr, r[2], q);
  std::memset(a, 0, kSnapshotAnswerBytes);
  a[0] = out.flags;
  std::memcpy(a + 8, out.r, sizeof out.r);
  std::memcpy(a + 72, out.geometry, sizeof out.geometry);
  return kSnapshotAnswerBytes;
}

struct Program {
  std::string bytes;
  Program& literal(std::string_view text) {
    bytes.push_back('\0');
    bytes.push_back(static_cast<char>(text.size() & 0xff));
    bytes.push_back(static_cast<char>(text.size() >> 8));
    bytes.append(text);
    return *this;
  }
  Program& value(std::uint16_t slot, std::uint8_t format) {
    bytes.push_back('\1');
    bytes.push_back(static_cast<char>(slot & 0xff));
    bytes.push_back(static_cast<char>(slot >> 8));
    bytes.push_back(static_cast<char>(format));
    return *this;
  }
  Program& collection(std::uint8_t id) {
    bytes.push_back('\2');
    bytes.push_back(static_cast<char>(id));
    return *this;
  }
  Program& raw(std::string_view b) {
    bytes.append(b);
    return *this;
  }
};

struct ProgramHook {
  static inline std::map<std::pair<int, int>, std::string> programs;  // (mode, item kind)
  static inline std::size_t reportedLength = 0;  // when set, the length a program answer reports
  static inline int escapeAnswer = -1;           // when set, the bytes an escape answers
  static inline std::string contexts;            // "collection:index/count " of each item request

  static void reset() {
    programs.clear();
    reportedLength = 0;
    escapeAnswer = -1;
    contexts.clear();
  }
  static void set(SnapshotTextMode mode, int itemKind, const Program& p) {
    programs[{static_cast<int>(mode), itemKind}] = p.bytes;
  }

  static std::size_t hook(const void* request, std::size_t length, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    auto* out = static_cast<char*>(answer);
    if ((r[0] | r[1] << 8) == kSnapshotHookOperation)
      return answerByBuiltinRules(r, length, static_cast<std::uint8_t*>(answer));
    const std::uint8_t escape = r[kProgramRequestEscapeAt];
    if (escape != 0) {
      const std::size_t n = static_cast<std::size_t>(r[kProgramRequestChunkLengthAt] | r[kProgramRequestChunkLengthAt + 1] << 8);
      if (escapeAnswer >= 0) return static_cast<std::size_t>(escapeAnswer);
      std::string text;
      for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(r[kProgramRequestContextAt + i]);
        if (escape == 20) text += std::string("[") + c + "]";
        else text += std::string("\\") + c;
      }
      if (text.size() > capacity) return text.size();
      std::memcpy(out, text.data(), text.size());
      return text.size();
    }
    std::uint32_t collection, index, count;
    std::memcpy(&collection, r + kProgramContextCollectionAt, 4);
    std::memcpy(&index, r + kProgramContextIndexAt, 4);
    std::memcpy(&count, r + kProgramContextCountAt, 4);
    if (collection != 0xFFFFFFFF)
      contexts += std::to_string(collection) + ":" + std::to_string(index) + "/" + std::to_string(count) + " ";
    if (reportedLength != 0) return reportedLength;
    const auto found = programs.find({r[kProgramRequestModeAt], r[kProgramRequestItemKindAt]});
    if (found == programs.end()) return 0;
    std::memcpy(out, found->second.data(), found->second.size());
    return found->second.size();
  }
};

}  // namespace ui::snapshot_testing
