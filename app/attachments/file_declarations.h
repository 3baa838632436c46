// The "files" member of a receive request: the files the page is about to send, each an object
// of exactly the string members "name" and "sizeBytes". The texts are kept as sent; the
// admission checks the names and reads the sizes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "platform/json/value.h"

namespace app::attachments {

struct FileDeclaration {
  std::string name;
  std::string sizeText;
};

// InvalidBridgePayload for anything but an array of such objects (another member, a missing
// one, a value that is not a string).
[[nodiscard]] std::expected<std::vector<FileDeclaration>, Error> readFileDeclarations(const platform::json::Value& files);

}  // namespace app::attachments
