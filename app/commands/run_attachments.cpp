#include "app/commands/run_attachments.h"

#include <algorithm>

#include "app/tasks/json/json_writers.h"

namespace app::commands {
namespace {

bool growSink(void* context, OutputSink& sink, std::size_t needed) {
  auto& buffer = *static_cast<std::string*>(context);
  buffer.resize(std::max(buffer.size() * 2, sink.length + needed + 64));
  sink.data = buffer.data();
  sink.capacity = buffer.size();
  return true;
}

}  // namespace

std::expected<std::string, Error> quoteJsonText(std::string_view text) {
  std::string buffer(text.size() + 16, '\0');
  OutputSink sink{buffer.data(), buffer.size(), 0, &buffer, &growSink};
  JsonWriter writer{sink, {}};
  if (auto written = writeJsonStringValue(writer, text); !written) return std::unexpected(Error::OutOfMemory);
  buffer.resize(sink.length);
  return buffer;
}

}  // namespace app::commands
