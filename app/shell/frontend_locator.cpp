#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/shell/app_folders.h"
#include "app/shell/app_shell.h"

namespace app::shell {
namespace {

// "." and ".." folded without touching the file system.
std::string foldPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t next = path.find('/', i);
    const std::size_t end = next == std::string_view::npos ? path.size() : next;
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

// Whether the path names a regular file that opens for reading (a folder opens read-only too,
// but nothing can be read from it).
bool readableFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return file;
}

// The first of the application's installed folders, relative to the program's folder, where
// `relative` (a folder) holds `probe`: beside the program (a build folder), in an application
// bundle's resources, in the source tree two folders up, and where `cmake --install` puts the
// application's files: <prefix>/share/orvane.
std::expected<std::string, Error> findInstalled(std::string_view executablePath, std::string_view relative,
                                                std::string_view probe) {
  std::string exe(executablePath);
  if (exe.empty()) {
    std::string buffer(98'302, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errorFromErrno(errno));
    buffer.resize(static_cast<std::size_t>(n));
    exe = std::move(buffer);
  }
  const std::size_t slash = exe.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
  for (std::string_view base : {"", "/../resources", "/../Resources", "/../..", "/../share/orvane"}) {
    const std::string path = foldPath(folder + std::string(base) + "/" + std::string(relative));
    if (readableFile(path + "/" + std::string(probe))) return path;
  }
  return std::unexpected(Error::FrontendAssetsNotFound);
}

}  // namespace

std::expected<std::string, Error> findFrontendFolder(std::string_view executablePath) {
  return findInstalled(executablePath, "frontend/dist", "index.html");
}

std::string findWindowIcon(std::string_view executablePath) {
  const std::string_view relative = kWindowIconRelative;
  const std::size_t slash = relative.rfind('/');
  if (auto folder = findInstalled(executablePath, relative.substr(0, slash), relative.substr(slash + 1)))
    return *folder + std::string(relative.substr(slash));
  return std::string(relative);
}

ui::PlatformError locateFrontend(void* context, const ui::HostDescriptor*, ui::WindowSource* out) {
  auto* shell = static_cast<AppShellState*>(context);
  if (shell == nullptr || out == nullptr) return ui::PlatformError::InvalidArgument;
  *out = ui::WindowSource{};
  if (auto url = shell->startup->environment.nonEmpty("DUREZI_ZAD_FRONTEND_URL")) {
    out->text = ui::Text(*url);
    out->sourceKind = 1;
    return ui::PlatformError::Success;
  }
  out->text = ui::Text(kPackagedOrigin);
  out->rootPath = ui::Text(shell->assetFolder);
  out->entryDocument = ui::Text("index.html");
  out->origin = ui::Text(kPackagedOrigin);
  out->flags = 1;
  out->pathsPresent = 1;
  out->sourceKind = 2;
  return ui::PlatformError::Success;
}

}  // namespace app::shell
