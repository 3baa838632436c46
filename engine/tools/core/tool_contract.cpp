/*
 * Looks tools up by name, walks the names a run may show and turns a handler's result into a
 * ToolOutcome. The built-in rows are constant, so handlers and description builders installed at
 * run time sit in two static arrays, indexed by a row's position in the table. Installing finds
 * the slot by name; reading finds it by the row's address, after trying what the row itself
 * carries. A row with neither yields an absent handler, which invokeToolHandler answers with
 * NotImplemented. Dynamic tools bypass the slots, since their entries hold their own pointers.
 */
#include "engine/tools/core/tool_contract.h"

#include <array>
#include <atomic>

#include "engine/tools/core/tool_context.h"

namespace engine::tools {

std::string_view hostOutcomeName(HostOutcome outcome) noexcept {
  switch (outcome) {
    case HostOutcome::Ok:
      return "ok";
    case HostOutcome::HostFailed:
      return "host_failed";
    case HostOutcome::HostRejected:
      return "host_rejected";
    case HostOutcome::HostFatal:
      return "host_fatal";
  }
  // Reached only by a value outside the enumerators, which then reads as "ok".
  return "ok";
}

providers::ToolDefinition ToolRecord::definition() const noexcept {
  return providers::ToolDefinition{
      .name = name, .description = shortDescription, .inputSchema = schema};
}

providers::ToolDefinition ToolRecord::definition(std::string_view description) const noexcept {
  providers::ToolDefinition built = definition();
  built.description = description;
  return built;
}

std::expected<std::string, Error> ToolRecord::description(const ToolSetOptions& options) const {
  const DescriptionBuilder builder = builtinDescriptionBuilder(*this);
  if (builder == nullptr) return std::string(shortDescription);
  return builder(options);
}

const ToolRecord* findBuiltinTool(std::string_view name) noexcept {
  for (const ToolRecord& record : builtinTools()) {
    if (record.name == name) return &record;
  }
  return nullptr;
}

const DynamicToolEntry* findDynamicTool(std::span<const DynamicToolEntry> entries,
                                        std::string_view name) noexcept {
  for (const DynamicToolEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// A call may step over several refused names before it returns one. With no ToolSource and two
// dynamic tools, indexes 0 to 41 are rows, 42 and 43 the dynamic tools, and 44 ends the walk.
std::optional<std::string> VisibleToolNames::next() {
  const ToolContext& context = *context_;
  while (!done_) {
    std::optional<std::string> name;
    // Advanced before the policy is asked, so a refused name is passed over rather than tried
    // again forever.
    const std::size_t index = index_++;
    if (context.toolSource != nullptr) {
      name = context.toolSource->toolNameAt(index);
    } else if (index < kBuiltinToolCount) {
      name = std::string(builtinTools()[index].name);
    } else if (context.dynamicTools != nullptr &&
               index - kBuiltinToolCount < context.dynamicTools->size()) {
      name = (*context.dynamicTools)[index - kBuiltinToolCount].name;
    }
    if (!name) {
      // Latches the end: later calls return none without asking the ToolSource again.
      done_ = true;
      break;
    }
    if (context.executionPolicy != nullptr && !context.executionPolicy->allowsToolName(*name)) {
      continue;
    }
    return name;
  }
  return std::nullopt;
}

std::string joinVisibleToolNames(const ToolContext& context) {
  std::string list;
  VisibleToolNames names(context);
  while (std::optional<std::string> name = nextVisibleToolName(names)) {
    if (!list.empty()) list.append(", ");
    list.append(*name);
  }
  return list;
}

namespace {

// The outcome keeps its defaults apart from the text: PlainText, host outcome Ok, no captures and
// no artifact.
std::expected<ToolOutcome, Error> textOutcome(std::expected<std::string, Error> text) {
  if (!text) return std::unexpected(text.error());
  ToolOutcome outcome;
  outcome.outputText = std::move(*text);
  return outcome;
}

}  // namespace

namespace {

// One slot per row; pointers are published with release and read with acquire, so a handler
// installed before the first run is seen by every worker thread.
struct InstalledHandler {
  std::atomic<TextToolHandler> text{nullptr};
  std::atomic<OutcomeToolHandler> outcome{nullptr};
};

std::array<InstalledHandler, kBuiltinToolCount>& installedHandlers() noexcept {
  // Built on first use, so an install made during another file's static initialisation still finds
  // the array ready.
  static std::array<InstalledHandler, kBuiltinToolCount> handlers;
  return handlers;
}

std::array<std::atomic<DescriptionBuilder>, kBuiltinToolCount>& installedBuilders() noexcept {
  static std::array<std::atomic<DescriptionBuilder>, kBuiltinToolCount> builders{};
  return builders;
}

// The slot of a row of the table, or none for a record that is not one of its rows.
std::optional<std::size_t> rowIndex(const ToolRecord& row) noexcept {
  const auto table = builtinTools();
  // Membership goes by address, not name: a copy of a row has no slot.
  if (&row < table.data() || &row >= table.data() + table.size()) return std::nullopt;
  return static_cast<std::size_t>(&row - table.data());
}

}  // namespace

bool installBuiltinHandler(std::string_view name, ToolHandler handler) noexcept {
  const ToolRecord* row = findBuiltinTool(name);
  if (row == nullptr) return false;
  InstalledHandler& slot = installedHandlers()[static_cast<std::size_t>(row - builtinTools().data())];
  // Both pointers are overwritten, null ones too, so installing a text-only handler clears an
  // earlier outcome handler. The two stores are not one atomic step, which is why installs belong
  // before the first run.
  slot.text.store(handler.text, std::memory_order_release);
  slot.outcome.store(handler.outcome, std::memory_order_release);
  return true;
}

ToolHandler builtinHandler(const ToolRecord& row) noexcept {
  // One pointer set in the row is enough to ignore the slot entirely; the two are never merged.
  if (row.handler.present()) return row.handler;
  const auto table = builtinTools();
  if (&row < table.data() || &row >= table.data() + table.size()) return {};
  const InstalledHandler& slot = installedHandlers()[static_cast<std::size_t>(&row - table.data())];
  return ToolHandler{.text = slot.text.load(std::memory_order_acquire),
                     .outcome = slot.outcome.load(std::memory_order_acquire)};
}

bool installBuiltinDescriptionBuilder(std::string_view name, DescriptionBuilder builder) noexcept {
  const ToolRecord* row = findBuiltinTool(name);
  if (row == nullptr) return false;
  // The index is always present here because findBuiltinTool returns a pointer into the table.
  // Storing a null builder brings back the short description for a row without its own.
  installedBuilders()[*rowIndex(*row)].store(builder, std::memory_order_release);
  return true;
}

DescriptionBuilder builtinDescriptionBuilder(const ToolRecord& row) noexcept {
  if (row.descriptionBuilder != nullptr) return row.descriptionBuilder;
  const std::optional<std::size_t> index = rowIndex(row);
  if (!index) return nullptr;
  return installedBuilders()[*index].load(std::memory_order_acquire);
}

std::expected<ToolOutcome, Error> invokeToolHandler(const ToolHandler& handler, CallingForm form,
                                                    ToolContext& context,
                                                    std::string_view input) {
  // The form decides, not whichever pointer is set: a Text call with only an outcome handler falls
  // through to NotImplemented.
  if (form == CallingForm::Outcome && handler.outcome != nullptr) {
    return handler.outcome(context, input);
  }
  if (form == CallingForm::Text && handler.text != nullptr) {
    return textOutcome(handler.text(context, input));
  }
  return std::unexpected(Error::NotImplemented);
}

std::expected<ToolOutcome, Error> invokeDynamicTool(const DynamicToolEntry& entry,
                                                    ToolContext& context,
                                                    std::string_view input) {
  if (entry.form == CallingForm::Outcome && entry.outcome != nullptr) {
    return entry.outcome(context, input, entry.handlerContext);
  }
  if (entry.form == CallingForm::Text && entry.text != nullptr) {
    return textOutcome(entry.text(context, input, entry.handlerContext));
  }
  return std::unexpected(Error::NotImplemented);
}

}  // namespace engine::tools
