// One message of a team inbox, as the team tools read and write mailbox files. The record owns
// its texts; destroying it (or the list that holds it) releases them, so no release function
// exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::support {

struct MailboxMessage {
  std::string from;
  std::string text;
  std::string timestamp;  // formatIsoTimestampMs form
  std::optional<std::string> color;
  std::optional<std::string> summary;
  std::optional<std::string> sessionId;
  std::optional<std::string> leaseId;
  // The message's index in the list it belongs to (the first message read from a file is 0;
  // an appended one gets its index in the list written). Not stored in the file: marking read
  // uses it to find the very message that was consumed.
  std::uint64_t position = 0;
  bool read = false;
};

using MailboxList = std::vector<MailboxMessage>;

}  // namespace engine::support
