// A host tool implemented by a test, for the tool source tests: a buffered or streamed tool whose
// answers the test sets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/host_tools.h"
#include "engine/support/abort_flag.h"

namespace engine::core {

// A host tool implemented in the test: answers `status` with `reply` (buffered), or writes
// `streamBytes` in `chunk`-sized pieces and answers with `media` (streamed).
struct TestHost {
  std::uint32_t status = 0;
  std::string reply;
  std::string streamBytes;
  std::size_t chunk = 65536;
  std::uint32_t media = 1;
  // Raised after the first piece written, when set.
  support::AbortFlag* abortAfterFirstPiece = nullptr;
  std::vector<std::uint32_t> writeAnswers;
  int calls = 0;
  int releases = 0;
  std::uint64_t lastRunId = 0;

  static std::uint32_t invoke(void* self, const HostCallHeaderV1* header, const std::uint8_t*, std::uint64_t,
                              HostReplyV1* out) {
    auto& host = *static_cast<TestHost*>(self);
    ++host.calls;
    host.lastRunId = header->run_id;
    out->bytes = host.reply.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(host.reply.data());
    out->length = host.reply.size();
    return host.status;
  }
  static std::uint32_t invokeStream(void* self, const HostCallHeaderV1*, const std::uint8_t*, std::uint64_t,
                                    const HostArtifactWriterV1* writer, std::uint32_t* media, HostReplyV1* out) {
    auto& host = *static_cast<TestHost*>(self);
    ++host.calls;
    for (std::size_t at = 0; at < host.streamBytes.size(); at += host.chunk) {
      const std::size_t n = std::min(host.chunk, host.streamBytes.size() - at);
      host.writeAnswers.push_back(
          writer->write(writer->context, reinterpret_cast<const std::uint8_t*>(host.streamBytes.data() + at), n));
      if (host.abortAfterFirstPiece != nullptr) host.abortAfterFirstPiece->store(support::kAbortBit);
    }
    if (host.status == 0) {
      *media = host.media;
    } else {
      out->bytes = host.reply.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(host.reply.data());
      out->length = host.reply.size();
    }
    return host.status;
  }
  static void release(void* self, HostReplyV1*) { ++static_cast<TestHost*>(self)->releases; }
};

// Bindings over a TestHost.
inline HostToolBinding bufferedBinding(TestHost& host) {
  HostToolBinding b;
  b.userData = &host;
  b.invoke = &TestHost::invoke;
  b.release = &TestHost::release;
  return b;
}
inline HostToolBinding streamedBinding(TestHost& host) {
  HostToolBinding b;
  b.userData = &host;
  b.invokeStream = &TestHost::invokeStream;
  b.release = &TestHost::release;
  return b;
}

}  // namespace engine::core
