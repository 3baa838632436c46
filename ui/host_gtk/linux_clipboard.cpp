// The clipboard on Linux: the CLIPBOARD selection, addressed by MIME type. Plain text goes as
// the toolkit's text targets; HTML as the "text/html" target and RTF as "text/rtf" and
// "application/rtf", their bytes as they are. Two kinds are read only, for what another program
// copied: "image/png" (the PNG target's bytes as they are, else any picture the toolkit can load,
// encoded as PNG) and "text/uri-list" (the list as offered, else the files of GNOME's
// copied-files target as such a list). Needs the toolkit initialised (the host does it).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk {
namespace {

enum class ClipKind { unsupported, text, html, rtf, png, uris };

ClipKind kindOf(std::string_view mime) {
  std::string lower(mime);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "text" || lower == "text/plain") return ClipKind::text;
  if (lower == "text/html") return ClipKind::html;
  if (lower == "text/rtf" || lower == "application/rtf") return ClipKind::rtf;
  if (lower == "image/png") return ClipKind::png;
  if (lower == "text/uri-list") return ClipKind::uris;
  return ClipKind::unsupported;
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// HTML that another program offered as UTF-16 (it says so with a byte-order mark) becomes UTF-8.
std::string htmlAsUtf8(std::string bytes) {
  const bool le = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  const bool be = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
  if (!le && !be) return bytes;
  gsize written = 0;
  gchar* converted = g_convert(bytes.data() + 2, static_cast<gssize>(bytes.size() - 2), "UTF-8",
                               le ? "UTF-16LE" : "UTF-16BE", nullptr, &written, nullptr);
  if (converted == nullptr) return bytes;
  std::string result(converted, written);
  g_free(converted);
  while (!result.empty() && result.back() == '\0') result.pop_back();
  return result;
}

// The bytes the clipboard's owner gives for one target; empty when it gives none.
std::string targetBytes(const char* name) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern(name, FALSE));
  if (data == nullptr) return "";
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::string result;
  if (bytes != nullptr && length > 0) result.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  gtk_selection_data_free(data);
  return result;
}

// A picture on the clipboard as PNG bytes: the PNG target's bytes, else whatever picture the
// toolkit's loaders read from the other image targets, encoded here.
std::string pictureAsPng() {
  static constexpr std::string_view kPngMagic("\x89PNG\r\n\x1a\n", 8);
  std::string png = targetBytes("image/png");
  if (png.starts_with(kPngMagic)) return png;
  GdkPixbuf* picture = gtk_clipboard_wait_for_image(clipboard());
  if (picture == nullptr) return "";
  gchar* bytes = nullptr;
  gsize length = 0;
  std::string result;
  if (gdk_pixbuf_save_to_buffer(picture, &bytes, &length, "png", nullptr, nullptr) != FALSE && bytes != nullptr)
    result.assign(bytes, length);
  g_free(bytes);
  g_object_unref(picture);
  return result;
}

// The files a file manager copied, as a URI list: the "text/uri-list" target, else GNOME's
// copied-files target (a first line "copy" or "cut", then one URI a line) turned into one.
std::string copiedFiles() {
  std::string list = targetBytes("text/uri-list");
  while (!list.empty() && list.back() == '\0') list.pop_back();
  if (!list.empty()) return list;
  const std::string gnome = targetBytes("x-special/gnome-copied-files");
  std::size_t at = gnome.find('\n');
  if (at == std::string::npos) return "";
  const std::string_view action = std::string_view(gnome).substr(0, at);
  if (action != "copy" && action != "cut") return "";
  for (++at; at < gnome.size();) {
    std::size_t end = gnome.find('\n', at);
    if (end == std::string::npos) end = gnome.size();
    std::string_view uri = std::string_view(gnome).substr(at, end - at);
    while (!uri.empty() && (uri.back() == '\r' || uri.back() == '\0')) uri.remove_suffix(1);
    if (!uri.empty()) list.append(uri).append("\r\n");
    at = end + 1;
  }
  return list;
}

// The clipboard's content of a kind; empty when there is none.
std::string readKind(ClipKind kind) {
  if (kind == ClipKind::png) return pictureAsPng();
  if (kind == ClipKind::uris) return copiedFiles();
  if (kind == ClipKind::text) {
    gchar* text = gtk_clipboard_wait_for_text(clipboard());
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  }
  const char* names[2] = {"text/html", nullptr};
  if (kind == ClipKind::rtf) names[0] = "text/rtf", names[1] = "application/rtf";
  for (const char* name : names) {
    if (name == nullptr) break;
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard(), gdk_atom_intern(name, FALSE));
    if (data == nullptr) continue;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    std::string result;
    if (bytes != nullptr && length > 0) result.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    gtk_selection_data_free(data);
    if (kind == ClipKind::html) result = htmlAsUtf8(std::move(result));
    while (!result.empty() && result.back() == '\0') result.pop_back();
    if (!result.empty()) return result;
  }
  return "";
}

PlatformError answerRead(const std::string& content, char* buffer, std::size_t capacity, Text* out) {
  *out = Text("", 0);
  if (content.size() > capacity || (buffer == nullptr && !content.empty())) {
    if (buffer != nullptr) std::memcpy(buffer, content.data(), capacity);  // the beginning, like a cut read
    return PlatformError::NoSpaceLeft;
  }
  if (!content.empty()) std::memcpy(buffer, content.data(), content.size());
  *out = Text(buffer, content.size());
  return PlatformError::Success;
}

PlatformError linuxReadClipboardText(void*, char* buffer, std::size_t capacity, Text* out) {
  return answerRead(readKind(ClipKind::text), buffer, capacity, out);
}

PlatformError linuxReadClipboardData(void*, Text mime, char* buffer, std::size_t capacity, Text* out) {
  *out = Text("", 0);
  const ClipKind kind = kindOf(mime.view());
  if (kind == ClipKind::unsupported) return PlatformError::UnsupportedService;
  return answerRead(readKind(kind), buffer, capacity, out);
}

void setText(Text text) {
  const std::string copy(text.view());
  gtk_clipboard_set_text(clipboard(), copy.data(), static_cast<gint>(copy.size()));
  gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
}

PlatformError linuxWriteClipboardText(void*, Text text) {
  setText(text);
  return PlatformError::Success;
}

// Bytes offered under the kind's target names until another owner takes the clipboard.
bool setBytes(ClipKind kind, std::string_view bytes) {
  static constexpr GtkTargetEntry kHtml[] = {{const_cast<gchar*>("text/html"), 0, 0}};
  static constexpr GtkTargetEntry kRtf[] = {{const_cast<gchar*>("text/rtf"), 0, 0},
                                            {const_cast<gchar*>("application/rtf"), 0, 0}};
  const GtkTargetEntry* targets = kind == ClipKind::html ? kHtml : kRtf;
  const guint count = kind == ClipKind::html ? 1 : 2;
  auto* owned = new std::string(bytes);
  const gboolean ok = gtk_clipboard_set_with_data(
      clipboard(), targets, count,
      [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
        const auto* s = static_cast<const std::string*>(data);
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar*>(s->data()), static_cast<gint>(s->size()));
      },
      [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, owned);
  if (!ok) delete owned;
  if (ok) gtk_clipboard_set_can_store(clipboard(), nullptr, 0);
  return ok != FALSE;
}

PlatformError linuxWriteClipboardData(void*, const ClipboardData* d) {
  const ClipKind kind = kindOf(d->mimeType.view());
  if (kind == ClipKind::unsupported || kind == ClipKind::png || kind == ClipKind::uris)
    return PlatformError::UnsupportedService;
  if (kind == ClipKind::text) {
    setText(d->data);
    return PlatformError::Success;
  }
  return setBytes(kind, d->data.view()) ? PlatformError::Success : PlatformError::UnsupportedService;
}

}  // namespace

void installClipboardSlots(PlatformSlots& s) {
  s.readClipboardText = linuxReadClipboardText;
  s.writeClipboardText = linuxWriteClipboardText;
  s.readClipboardData = linuxReadClipboardData;
  s.writeClipboardData = linuxWriteClipboardData;
}

}  // namespace ui::host_gtk
