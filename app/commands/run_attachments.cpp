#include "app/commands/run_attachments.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "app/base/wipe_text.h"
#include "app/tasks/json/json_writers.h"

namespace app::commands {
namespace {

// The buffer holds user text (a file's name): it grows into a new one and the old one is
// wiped before it goes. The writer calling it is noexcept, so a refused buffer is a false, not
// an exception.
bool growSink(void* context, OutputSink& sink, std::size_t needed) noexcept {
  auto& buffer = *static_cast<std::string*>(context);
  std::string bigger;
  try {
    bigger.assign(std::max(buffer.size() * 2, sink.length + needed + 64), '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(bigger.data(), buffer.data(), sink.length);
  wipeText(buffer);
  buffer.swap(bigger);
  sink.data = buffer.data();
  sink.capacity = buffer.size();
  return true;
}

}  // namespace

std::expected<std::string, Error> quoteJsonText(std::string_view text) noexcept {
  std::string buffer;
  try {
    buffer.assign(text.size() + 16, '\0');
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  OutputSink sink{buffer.data(), buffer.size(), 0, &buffer, &growSink};
  JsonWriter writer{sink, {}};
  if (auto written = writeJsonStringValue(writer, text); !written) {
    wipeText(buffer);
    return std::unexpected(Error::OutOfMemory);
  }
  buffer.resize(sink.length);
  return buffer;
}

}  // namespace app::commands
