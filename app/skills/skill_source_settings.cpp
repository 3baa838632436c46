/*
 * Reads, checks and writes the small JSON document that holds the source flags and their revision.
 * Loading takes a stable snapshot of the file, parses it strictly and sorts the result into
 * outcomes that callers treat differently. Writing formats the whole document in a stack buffer
 * before the store file is touched. Reader and writer share the row table kCompatSkillSources, so
 * the names and flag positions of both sides stay in step.
 */
#include "app/skills/skill_source_settings.h"

#include <array>

#include "app/base/json_buffer_writer.h"
#include "app/skills/skill_store_file.h"
#include "platform/json/parse.h"

namespace app::skills {
namespace {

namespace json = platform::json;

bool allDigits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A JSON number written with decimal digits only (no sign, fraction or exponent) that fits u64.
std::optional<std::uint64_t> digitsNumber(const json::Value& v) noexcept {
  const json::Number* n = v.asNumber();
  // Judges the number as written, so 1.0, 1e3 and -1 are refused even where their value would be a
  // whole number.
  if (n == nullptr || !allDigits(n->text())) return std::nullopt;
  return n->asUint64();
}

// The "revision" member: decimal digits only, within u64, not 0.
std::expected<std::uint64_t, Error> readSettingsRevision(const json::Value& member) noexcept {
  auto value = digitsNumber(member);
  if (!value || *value == 0) return std::unexpected(Error::InvalidSettings);
  return *value;
}

// Compares the change time as well as the size, because a rewrite of equal length would otherwise
// go unnoticed.
bool sameVersion(const EntryMetadata& a, const EntryMetadata& b) noexcept {
  return a.size == b.size && a.inode == b.inode && a.changeSeconds == b.changeSeconds &&
         a.changeNanoseconds == b.changeNanoseconds;
}

SkillSourcesReadResult absent(Error e) noexcept {
  SkillSourcesReadResult r;
  r.error = e;
  return r;
}

}  // namespace

// Accepts one spelling per value: "0" and "10" pass, "" and "01" do not. Zero is valid here, so
// callers that need a non-zero number check for it themselves.
std::optional<std::uint64_t> parseCanonicalDecimal(std::string_view text) noexcept {
  if (!allDigits(text) || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a final 5 gives exactly
    // UINT64_MAX and passes, while a final 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::expected<SkillSourceSettings, Error> parseSkillSourcesDocument(std::string_view bytes) noexcept {
  try {
    if (bytes.empty()) return std::unexpected(Error::InvalidSettings);
    // No nesting bound below what the 4,096 bytes can hold (the parser's nesting costs heap,
    // not stack): a later schema's deeper values must reach the schema check, not end as a
    // syntax error.
    auto parsed = json::parse(bytes, {kMaxSkillSourcesBytes, kMaxSkillSourcesBytes});
    if (!parsed) {
      if (parsed.error().code == json::ParseErrorCode::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      return std::unexpected(Error::InvalidSettings);
    }
    const json::Value& doc = *parsed;
    if (!doc.isObject()) return std::unexpected(Error::InvalidSettings);
    const json::Value* schema = doc.find("schema");
    if (schema == nullptr) return std::unexpected(Error::InvalidSettings);
    auto schemaValue = digitsNumber(*schema);
    if (!schemaValue || *schemaValue == 0) return std::unexpected(Error::InvalidSettings);
    // Decided before the member count and the other members are looked at, so a document of
    // another schema with extra members is reported as unsupported and not as damaged.
    if (*schemaValue != 1) return std::unexpected(Error::UnsupportedSchema);
    if (doc.size() != 3) return std::unexpected(Error::InvalidSettings);
    const json::Value* revision = doc.find("revision");
    if (revision == nullptr) return std::unexpected(Error::InvalidSettings);
    auto revisionValue = readSettingsRevision(*revision);
    if (!revisionValue) return std::unexpected(revisionValue.error());
    const json::Value* sources = doc.find("sources");
    // An equal count plus a successful lookup of each row below rules out unknown source names.
    if (sources == nullptr || !sources->isObject() || sources->size() != kCompatSkillSources.size()) {
      return std::unexpected(Error::InvalidSettings);
    }
    SkillSourceSettings out;
    out.revision = *revisionValue;
    for (const CompatSkillSource& row : kCompatSkillSources) {
      const json::Value* flag = sources->find(row.id);
      if (flag == nullptr || !flag->isBool()) return std::unexpected(Error::InvalidSettings);
      out.sources[row.index] = *flag->asBool() ? 1 : 0;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Checks the entry by name, opens it, then checks the handle again, because the name may have come
// to mean another entry in between. Only a file that is plainly not there returns without an
// error.
SkillSourcesReadResult loadSkillSourcesFile(IoInterface io, int directory) noexcept {
  const IoOperations* ops = io.operations;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  const PlatformError statted = ops->statAt(io.context, directory, Text(kSkillSourcesFileName), &kind, &size);
  if (statted == PlatformError::FileNotFound) return {};
  if (ui::failed(statted)) return absent(Error::ReadFailed);
  if (kind != EntryKind::file) return absent(Error::UnsupportedEntry);
  int fd = -1;
  if (ui::failed(ops->openAt(io.context, directory, Text(kSkillSourcesFileName), ui::kIoRead | kIoNoFollow, &fd))) {
    return absent(Error::ReadFailed);
  }
  struct Closer {
    IoInterface io;
    int fd;
    ~Closer() { (void)io.operations->close(io.context, fd); }
  } closer{io, fd};
  EntryMetadata first;
  if (ui::failed(ops->statHandle(io.context, fd, &first))) return absent(Error::ReadFailed);
  if (first.kind != EntryKind::file) return absent(Error::UnsupportedEntry);
  // This bound also keeps the read loop below inside the buffer.
  if (first.size > kMaxSkillSourcesBytes) {
    SkillSourcesReadResult r;
    r.outcome = SkillSourcesReadOutcome::tooLarge;
    return r;
  }
  std::array<char, kMaxSkillSourcesBytes> buffer;
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked for, so the loop continues from the bytes done. A
  // read of 0 means the file has shrunk, and the length check below then fails.
  while (done < first.size) {
    std::size_t got = 0;
    if (ui::failed(ops->pread(io.context, fd, buffer.data() + done, static_cast<std::size_t>(first.size) - done, done,
                              &got))) {
      return absent(Error::ReadFailed);
    }
    if (got == 0) break;
    done += got;
  }
  EntryMetadata second;
  // A file that changed while it was read is a read failure and not a malformed one, so a
  // half-written document is not mistaken for damage.
  if (ui::failed(ops->statHandle(io.context, fd, &second)) || done != first.size || !sameVersion(first, second)) {
    return absent(Error::ReadFailed);
  }
  auto parsed = parseSkillSourcesDocument(std::string_view(buffer.data(), done));
  SkillSourcesReadResult r;
  if (parsed) {
    r.settings = *parsed;
    r.outcome = SkillSourcesReadOutcome::loaded;
  } else if (parsed.error() == Error::UnsupportedSchema) {
    r.outcome = SkillSourcesReadOutcome::unsupportedSchema;
  } else if (parsed.error() == Error::OutOfMemory) {
    // Kept apart from malformed: running out of memory says nothing about the bytes, and a
    // malformed file may be reset.
    r.error = Error::OutOfMemory;
  } else {
    r.outcome = SkillSourcesReadOutcome::malformed;
  }
  return r;
}

std::expected<std::string_view, Error> formatSkillSourcesDocument(char* out, std::size_t capacity,
                                                                  std::uint64_t revision,
                                                                  const CompatSourceFlags& sources) noexcept {
  // The reader refuses revision 0, so it is never written either.
  if (revision == 0) return std::unexpected(Error::InvalidSettings);
  JsonBufferWriter w(out, capacity);
  w.raw("{\"schema\":1,\"revision\":");
  w.number(revision);
  w.raw(",\"sources\":{");
  for (const CompatSkillSource& row : kCompatSkillSources) {
    // The comma depends on the row's index and not on the loop position, so the table must begin
    // with index 0.
    if (row.index > 0) w.raw(",");
    w.raw("\"");
    w.raw(row.id);
    w.raw((sources[row.index] & 1) ? "\":true" : "\":false");
  }
  w.raw("}}\n");
  // One check at the end covers all the writes above; a document that does not fit is an error,
  // not a shortened text.
  if (w.overflowed()) return std::unexpected(Error::InvalidSettings);
  return w.text();
}

std::expected<void, Error> writeSkillSourcesFile(IoInterface io, int directory, std::uint64_t revision,
                                                 const CompatSourceFlags& sources) noexcept {
  std::array<char, kMaxSkillSourcesBytes> buffer;
  auto text = formatSkillSourcesDocument(buffer.data(), buffer.size(), revision, sources);
  if (!text) return std::unexpected(text.error());
  return writeSkillStoreFile({io, directory, "skill-sources", kSkillSourcesFileName}, *text, kMaxSkillSourcesBytes);
}

}  // namespace app::skills
