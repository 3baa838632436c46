#include "engine/tools/core/web_search_tool.h"

#include "engine/providers/web_search.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

std::expected<std::string, Error> webSearchTool(ToolContext& context, std::string_view input) {
  providers::WebSearchContext search;
  search.errorDetail = context.errorDetail;
  // The run's own client serves the search only when it speaks the messages API; the handler
  // refuses any other family itself.
  if (context.runProvider != nullptr) search.messagesClient = context.runProvider->client;
  search.providerSource = context.childRunProviderFactory;
  search.abortFlag = context.abortFlag;
  if (context.reportSearchProgress) {
    // The turn loop's reporter knows which call it reports for; the identity words are its own.
    search.progress.report = [&context](std::uint64_t word0, std::uint64_t word1,
                                        providers::WebSearchPhase phase, std::string_view text,
                                        std::uint32_t count) {
      context.reportSearchProgress(word0, word1,
                                   phase == providers::WebSearchPhase::ResultsArrived, text,
                                   count);
    };
  }
  return providers::webSearch(search, input);
}

}  // namespace engine::tools
