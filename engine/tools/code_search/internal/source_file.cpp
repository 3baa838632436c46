/*
 * Holds the file and process steps that code-search tools share: turning a path into one that can
 * be opened, reading a bounded regular file, and setting up ripgrep runs. The option builders copy
 * settings out of the ToolContext, while ripgrepFileList runs the process itself and splits its
 * output into lines. Failures come back as Error values, except that ripgrepFileList lets an
 * allocation failure in its list escape to the caller.
 */
#include "engine/tools/code_search/internal/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "engine/lsp/language_servers.h"
#include "engine/support/child_process.h"
#include "engine/support/file_io.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools::code_search_internal {
namespace {

// The read buffer grows by this much per read, so a file is held in memory at most one chunk past
// the size limit before it is refused.
constexpr std::size_t kReadChunkBytes = 65536;

}  // namespace

PathResolveOptions searchPathOptions(const ToolContext& context) {
  PathResolveOptions options;
  options.homeDirectory = context.homeDirectory;
  options.resolveRelative = false;
  return options;
}

std::optional<std::string> sourcePathOnDisk(std::string_view path, std::string_view workingDirectory) {
  return lsp::toAbsolutePath(path, workingDirectory);
}

std::expected<std::string, Error> readSourceFile(const std::string& absolutePath) {
  if (absolutePath.size() >= kSourcePathLimitBytes) return std::unexpected(Error::FileNotFound);
  // O_NONBLOCK: a FIFO named like a source file must not stall the tool in open().
  support::UniqueFd fd(::open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(Error::FileNotFound);
  // The type is checked on the open descriptor, not on the path, so the file that was checked is
  // the one that gets read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(Error::FileNotFound);
  try {
    std::string bytes;
    for (;;) {
      const std::size_t at = bytes.size();
      // Each round extends the buffer by a full chunk and then trims it to what arrived; a short
      // read therefore leaves no zero bytes between pieces.
      bytes.resize(at + kReadChunkBytes);
      const ssize_t got = ::read(fd.get(), bytes.data() + at, kReadChunkBytes);
      if (got < 0) {
        bytes.resize(at);
        // An interrupted read is repeated at the same offset, as the buffer has just been cut back
        // to it.
        if (errno == EINTR) continue;
        return std::unexpected(Error::ReadError);
      }
      bytes.resize(at + static_cast<std::size_t>(got));
      // End of file is tested before the limit, and the limit itself is allowed: 2097152 bytes
      // arrive as 32 full chunks, pass the size test, and are returned by the next, empty read.
      // One byte more gives FileTooLarge.
      if (got == 0) return bytes;
      if (bytes.size() > kSourceFileLimitBytes) return std::unexpected(Error::FileTooLarge);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

CapturedChildOptions ripgrepSpooledRunOptions(const ToolContext& context) {
  return CapturedChildOptions{.abortFlag = context.abortFlag,
                              .timeoutMs = 0,
                              .progress = context.progress,
                              .workingDirectory = context.workingDirectory};
}

support::CapturedRunOptions ripgrepMemoryRunOptions(const ToolContext& context, std::uint64_t outputLimit) {
  support::CapturedRunOptions options;
  options.abortFlag = context.abortFlag;
  options.timeoutMs = 0;
  options.progress = context.progress;
  options.outputLimit = outputLimit;
  options.workingDirectory = context.workingDirectory;
  return options;
}

std::expected<std::vector<std::string>, Error> ripgrepFileList(const std::vector<std::string>& argv,
                                                              std::uint64_t listingLimit,
                                                              const ToolContext& context) {
  support::CapturedRunOptions options;
  options.abortFlag = context.abortFlag;
  options.timeoutMs = 0;
  options.outputLimit = listingLimit;
  options.workingDirectory = context.workingDirectory;
  auto listing = support::runProcessOnce(argv, options);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> files;
  std::string_view rest = *listing;
  // For "a\n\nb" the pieces are "a", an empty one that is dropped, and "b". The last has no
  // newline, so find gives npos and the whole rest is removed, which ends the loop. The views
  // point into listing, hence the copy into files.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) files.emplace_back(piece);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return files;
}

}  // namespace engine::tools::code_search_internal
