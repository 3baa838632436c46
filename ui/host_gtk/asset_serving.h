// The rules by which a web view serves the front end from a folder and decides where a page may
// go: page origins, asset paths inside "orbel://app" addresses, the content type of a file, the
// navigation pattern lists, and reading an asset beneath its folder.
//
// Everything here is pure text work except readAsset, which opens the file with openat2 and
// RESOLVE_BENEATH relative to the asset folder: a symbolic link (or "..") that leaves the folder
// fails to open, so a link inside the front-end folder can never serve a file outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ui::host_gtk {

// The origin the front end is served under and reported as.
inline constexpr std::string_view kAppOrigin = "orbel://app";
inline constexpr std::string_view kAssetScheme = "orbel";

// "orbel://inline" for an empty or about: address and for one without "://"; "file://local" for
// the file scheme; else scheme, "://" and authority as written ("scheme://local" when the
// authority is empty).
std::string normalizeOrigin(std::string_view url);

// A relative path may be served when it is not empty and no segment is "." or "..", or holds a
// byte below 0x20, 0x7F, ":" or "\". Empty segments are allowed.
bool isSafeAssetPath(std::string_view path) noexcept;

// The path (or "index.html" when empty) without leading "/" and "\"; "index.html" when that is
// not a safe path.
std::string entryDocumentForm(std::string_view path);

// The percent-decoded path of an address, without leading separators; the entry document for a
// bare origin. Empty (failure) when a "%" is not followed by two hex digits or the path is not
// safe.
bool assetPathFromUrl(std::string_view url, std::string_view entryDocument, std::string* out);

// By the last extension, lower-cased: "text/javascript", "text/html", ... and
// "application/octet-stream" for anything unknown.
std::string_view contentTypeForPath(std::string_view relativePath) noexcept;

// A line-feed separated list: lines trimmed (spaces and tabs in front, spaces, tabs, CR and LF
// behind), empty lines dropped.
std::vector<std::string> splitPatternList(std::string_view text);

// A pattern matches when it is "*", equals the url's origin or the whole url, or ends in "*"
// after a prefix of scheme, "://", a non-empty authority and a "/" that the url begins with.
bool matchesPatternList(const std::vector<std::string>& patterns, std::string_view url);

// Where an asset web view goes for its url: its path, query and fragment under "orbel://app"
// when the url is on the app origin, else the entry document.
std::string resolveAssetUrl(std::string_view url, std::string_view appOrigin, std::string_view entryDocument);

// The local paths of a dropped "text/uri-list" (file URIs only; comment lines, other schemes
// and names that do not convert are skipped), joined by single zero bytes.
std::string localPathsFromUriList(std::string_view uriList);

struct AssetResponse {
  int status;
  std::string reason;
  std::string contentType;
  std::string body;
};

// Answers one request for url from the folder root: 400 "Unsafe asset path" for a path that
// fails, 404 "Asset not found" for a file that is missing, unreadable or not beneath root, else
// 200 with the bytes. With spaFallback a missing file or a folder serves the entry document.
AssetResponse readAsset(std::string_view root, std::string_view url, std::string_view entryDocument,
                        bool spaFallback);

}  // namespace ui::host_gtk
