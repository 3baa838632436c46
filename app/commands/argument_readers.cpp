/*
 * Turns the JSON text of attachment requests into typed values, and joins or counts path lists,
 * with failures returned through std::expected. Each parse function reads the text under its own
 * size limit, matches the members against a table and picks them out by table position, so
 * reordering a table means changing the indices below it. The parsed payload then moves into the
 * result along with the strings taken from it.
 */
#include "app/commands/argument_readers.h"

namespace app::commands {
namespace {

constexpr std::unexpected<Error> malformed() noexcept { return std::unexpected(Error::InvalidBridgePayload); }

}  // namespace

// The transfer readers tell a shortage while reading (OutOfMemory) from a malformed request
// (InvalidBridgePayload); each attachment method answers the shortage its own way.
std::expected<TransferRef, Error> parseTransferRef(std::string_view text) {
  static constexpr MemberSpec kMembers[] = {{"generation", MemberType::String}, {"batchId", MemberType::String}};
  auto payload = parseStrictObject(text, kTransferRefLimit);
  if (!payload) return std::unexpected(payload.error());
  auto members = readMembers(payload->root, kMembers);
  if (!members) return std::unexpected(members.error());
  // Braced initializers are evaluated left to right, so both strings are read before the payload
  // is moved from.
  return TransferRef{stringOf((*members)[0]), stringOf((*members)[1]), std::move(*payload)};
}

std::expected<TransferChunk, Error> parseTransferChunk(std::string_view text) {
  static constexpr MemberSpec kMembers[] = {{"batchId", MemberType::String},
                                            {"generation", MemberType::String},
                                            {"fileIndex", MemberType::Number},
                                            {"offset", MemberType::String},
                                            {"dataBase64", MemberType::String}};
  auto payload = parseStrictObject(text, kTransferChunkLimit);
  if (!payload) return std::unexpected(payload.error());
  auto members = readMembers(payload->root, kMembers);
  if (!members) return std::unexpected(members.error());
  const std::optional<std::uint64_t> index = (*members)[2]->asUint64();
  // Checked before the cast narrows it: 4294967296 would become 0 and point at a different file,
  // while 4294967295 still passes.
  if (!index || *index > UINT32_MAX) return malformed();
  return TransferChunk{stringOf((*members)[0]), stringOf((*members)[1]), static_cast<std::uint32_t>(*index),
                       stringOf((*members)[3]),  stringOf((*members)[4]), std::move(*payload)};
}

// One bad entry refuses the whole list, and an empty array gives an empty vector. Sizes stay text
// here; no number is read from them.
std::expected<std::vector<AddSourceFile>, Error> readAddSourceFiles(platform::json::Node files) {
  static constexpr MemberSpec kMembers[] = {{"name", MemberType::String}, {"sizeBytes", MemberType::String}};
  std::vector<AddSourceFile> out;
  if (!files.isArray()) return malformed();
  out.reserve(files.size());
  for (const platform::json::Node file : files.elements()) {
    auto members = readMembers(file, kMembers);
    if (!members) return std::unexpected(members.error());
    out.push_back({stringOf((*members)[0]), stringOf((*members)[1])});
  }
  return out;
}

// Checks shape only: kind must be one of the four words below, and it is not compared with the
// lists that came with it.
std::expected<AddSource, Error> readAddSource(platform::json::Node source) {
  static constexpr MemberSpec kMembers[] = {{"kind", MemberType::String},
                                            {"paths", MemberType::ArrayOrNull, false},
                                            {"files", MemberType::ArrayOrNull, false}};
  auto members = readMembers(source, kMembers);
  if (!members) return std::unexpected(members.error());
  AddSource out;
  const std::string_view kind = stringOf((*members)[0]);
  if (kind == "picker") {
    out.kind = AddSourceKind::picker;
  } else if (kind == "native_paths") {
    out.kind = AddSourceKind::native_paths;
  } else if (kind == "file_bytes") {
    out.kind = AddSourceKind::file_bytes;
  } else if (kind == "clipboard") {
    out.kind = AddSourceKind::clipboard;
  } else {
    return malformed();
  }
  if (const auto& paths = (*members)[1]) {
    // Three cases stay apart: a missing member leaves pathsGiven at its default, null gives
    // ListPresence::null, and [] gives ListPresence::array with no paths.
    out.pathsGiven = paths->isNull() ? ListPresence::null : ListPresence::array;
    if (paths->isArray()) {
      out.paths.reserve(paths->size());
      for (const platform::json::Node path : paths->elements()) {
        if (!path.isString()) return malformed();
        out.paths.push_back(*path.asString());
      }
    }
  }
  if (const auto& files = (*members)[2]) {
    out.filesGiven = files->isNull() ? ListPresence::null : ListPresence::array;
    if (files->isArray()) {
      auto read = readAddSourceFiles(*files);
      if (!read) return std::unexpected(read.error());
      out.files = std::move(*read);
    }
  }
  return out;
}

std::expected<AddRequest, Error> parseAddRequest(std::string_view text) {
  static constexpr MemberSpec kMembers[] = {{"batchId", MemberType::String},
                                            {"generation", MemberType::String},
                                            {"source", MemberType::Object}};
  auto payload = parseStrictObject(text, kAddRequestLimit);
  if (!payload) return std::unexpected(payload.error());
  auto members = readMembers(payload->root, kMembers);
  if (!members) return std::unexpected(members.error());
  auto source = readAddSource(*(*members)[2]);
  if (!source) return std::unexpected(source.error());
  // The table lists batchId first but the result is built with the generation first, hence index 1
  // before 0.
  return AddRequest{stringOf((*members)[1]), stringOf((*members)[0]), std::move(*source), std::move(*payload)};
}

// Puts one line feed between neighbouring paths and none at the end, and returns the bytes used:
// "/a" and "/bc" give 2 + 1 + 3 = 6. No terminating zero is added, and a refusal part way leaves
// the earlier paths in the buffer.
std::expected<std::size_t, Error> joinPathList(std::span<const std::string_view> paths,
                                               std::span<char, kJoinedPathCapacity> buffer) noexcept {
  if (paths.empty() || paths.size() > kMaxJoinedPaths) return std::unexpected(Error::TooManyFiles);
  std::size_t length = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    // No line feed, nor the zero byte that stands for one in the joined list's layout.
    if (path.empty() || path.front() != '/' || path.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
      return malformed();
    const std::size_t needed = path.size() + (i == 0 ? 0 : 1);
    // length never exceeds the buffer size, so the subtraction cannot wrap; an exact fit passes.
    if (buffer.size() - length < needed) return malformed();
    if (i != 0) buffer[length++] = '\n';
    path.copy(buffer.data() + length, path.size());
    length += path.size();
  }
  return length;
}

// The result is the number of line feeds plus one, with empty lines refused wherever they stand:
// "/a\n/b" gives 2 and "/a\n\n/b" is an error. The lines are not checked to be paths.
std::expected<std::size_t, Error> countPathLines(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(Error::InvalidSelection);
  std::size_t lines = 1;
  char previous = '\n';  // a leading line feed is an empty first line
  for (const char c : text) {
    if (c == '\n') {
      if (previous == '\n') return std::unexpected(Error::InvalidSelection);
      ++lines;
    }
    previous = c;
  }
  // A closing line feed leaves an empty last line, which the loop cannot notice because no
  // character follows it.
  if (previous == '\n') return std::unexpected(Error::InvalidSelection);
  return lines;
}

}  // namespace app::commands
