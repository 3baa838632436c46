#include "app/attachments/file_declarations.h"

namespace app::attachments {

std::expected<std::vector<FileDeclaration>, Error> readFileDeclarations(const platform::json::Value& files) {
  const auto* array = files.asArray();
  if (array == nullptr) return std::unexpected(Error::InvalidBridgePayload);
  std::vector<FileDeclaration> out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    const auto* object = item.asObject();
    if (object == nullptr || object->size() != 2) return std::unexpected(Error::InvalidBridgePayload);
    const auto* name = item.find("name");
    const auto* size = item.find("sizeBytes");
    if (name == nullptr || size == nullptr || !name->isString() || !size->isString())
      return std::unexpected(Error::InvalidBridgePayload);
    out.push_back({std::string(*name->asString()), std::string(*size->asString())});
  }
  return out;
}

}  // namespace app::attachments
