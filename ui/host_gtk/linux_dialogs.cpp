// Modal file dialogs (GtkFileChooserNative) and the message box (GtkMessageDialog), owned by the
// host's first window that has one. Each call runs a nested loop on the UI thread until the user
// answers; the host's events go on being dispatched meanwhile. The message box also opens
// without a nested loop (openMessageDialog): the call returns at once and the "response" signal
// brings the answer from the host's own loop.
#include <gtk/gtk.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/linux_platform.h"
#include "ui/runtime/open_dialog_paths.h"

namespace ui::host_gtk {
namespace {

constexpr std::size_t kFilterTextCapacity = 1'024;

GtkWindow* ownerWindow(void* ctx) {
  Host* host = static_cast<LinuxPlatformContext*>(ctx)->host;
  if (host == nullptr) return nullptr;
  for (const auto& [id, entry] : host->windows) {
    if (entry->window != nullptr) return GTK_WINDOW(entry->window);
  }
  return nullptr;
}

std::string joinFilters(const DialogFilter* filters, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < filters[i].patternCount; ++j) {
      if (!text.empty()) text.push_back(';');
      text.append(filters[i].patterns[j].view());
    }
  }
  if (text.size() > kFilterTextCapacity) text.resize(kFilterTextCapacity);
  return text;
}

void applyFilters(GtkFileChooser* chooser, std::string_view extensions) {
  const std::vector<std::string> patterns = dialogFilterPatterns(extensions);
  if (patterns.empty()) return;
  GtkFileFilter* matching = gtk_file_filter_new();
  gtk_file_filter_set_name(matching, "Matching files");
  for (const std::string& p : patterns) gtk_file_filter_add_pattern(matching, p.c_str());
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, matching);  // the chooser takes the floating references
  gtk_file_chooser_add_filter(chooser, all);
  gtk_file_chooser_set_filter(chooser, matching);
}

GtkFileChooserNative* newChooser(void* ctx, Text title, GtkFileChooserAction action, Text defaultPath) {
  const std::string t(title.view());
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(t.empty() ? nullptr : t.c_str(), ownerWindow(ctx), action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!defaultPath.empty()) {
    // A folder that does not exist is ignored and the dialog opens where it would.
    const std::string folder(defaultPath.view());
    if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }
  return native;
}

PlatformError linuxShowOpenDialog(void* ctx, const OpenDialogOptions* o, char* buffer, std::size_t capacity,
                                  std::size_t* pathCount, std::size_t* byteCount) {
  *pathCount = 0;
  *byteCount = 0;
  if (buffer == nullptr || capacity == 0) return PlatformError::Success;
  GtkFileChooserNative* native =
      newChooser(ctx, o->title,
                 o->allowDirectories ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                 o->defaultPath);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, o->allowMultiple ? TRUE : FALSE);
  if (!o->allowDirectories) applyFilters(chooser, joinFilters(o->filters, o->filterCount));
  PlatformError answer = PlatformError::Success;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(chooser);
    std::size_t used = 0;
    for (GSList* l = files; l != nullptr; l = l->next) {
      gchar* path = g_file_get_path(G_FILE(l->data));
      if (path == nullptr) continue;  // not a local file
      // The answer as the platform interface lays it out (ui/runtime/open_dialog_paths.h): a
      // line feed between paths, a line feed inside a name carried as a zero byte.
      const bool fits = appendOpenDialogPath(buffer, capacity, used, *pathCount, path);
      g_free(path);
      if (!fits) {
        *byteCount = capacity + 1;
        answer = PlatformError::NoSpaceLeft;
        break;
      }
      ++*pathCount;
    }
    g_slist_free_full(files, g_object_unref);
    if (answer == PlatformError::Success) *byteCount = used;
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  return answer;
}

PlatformError linuxShowSaveDialog(void* ctx, const SaveDialogOptions* o, char* buffer, std::size_t capacity,
                                  Text* out) {
  *out = Text(buffer, 0);
  if (buffer == nullptr || capacity == 0) return PlatformError::Success;
  GtkFileChooserNative* native = newChooser(ctx, o->title, GTK_FILE_CHOOSER_ACTION_SAVE, o->defaultPath);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!o->defaultName.empty()) gtk_file_chooser_set_current_name(chooser, std::string(o->defaultName.view()).c_str());
  applyFilters(chooser, joinFilters(o->filters, o->filterCount));
  PlatformError answer = PlatformError::Success;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(chooser);
    if (path != nullptr) {
      const std::size_t length = std::strlen(path);
      if (length > capacity) {
        answer = PlatformError::NoSpaceLeft;
      } else {
        std::memcpy(buffer, path, length);
        *out = Text(buffer, length);
      }
      g_free(path);
    }
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
  g_object_unref(native);
  return answer;
}

// The message box of a dialog record: plain labels (no mnemonics), in the given order, each
// answering the response 100 + its place in the caller's list, so a missing secondary leaves the
// tertiary answering 2.
GtkWidget* newMessageDialog(void* ctx, const MessageDialog* d) {
  const std::string title = d->title.empty() ? std::string("durezi-zad") : std::string(d->title.view());
  const std::string message = d->message.empty() ? title : std::string(d->message.view());
  static constexpr GtkMessageType kTypes[3] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING, GTK_MESSAGE_ERROR};
  const auto style = static_cast<std::size_t>(d->style);
  GtkWidget* dialog =
      gtk_message_dialog_new(ownerWindow(ctx), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             kTypes[style < 3 ? style : 0], GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (!d->informativeText.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             std::string(d->informativeText.view()).c_str());
  }
  const std::pair<Text, gint> buttons[3] = {
      {d->primaryButton.empty() ? Text("OK") : d->primaryButton, 100},
      {d->secondaryButton, 101},
      {d->tertiaryButton, 102},
  };
  for (const auto& [label, id] : buttons) {
    if (label.empty()) continue;
    GtkWidget* b = gtk_button_new_with_label(std::string(label.view()).c_str());
    gtk_widget_set_can_default(b, TRUE);  // the primary is the default response
    gtk_widget_show(b);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, id);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 100);
  return dialog;
}

PlatformError linuxShowMessageDialog(void* ctx, const MessageDialog* d, std::uint32_t* button) {
  *button = 0;
  GtkWidget* dialog = newMessageDialog(ctx, d);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (response == 101) *button = 1;
  if (response == 102) *button = 2;
  if (response != 100 && response != 101 && response != 102 && d->closeAnswersSecondary) *button = 1;
  return PlatformError::Success;
}

// ---- message dialogs that do not hold the loop ----

// The reply of one open dialog, owned by its widget (freed when the widget goes).
struct OpenDialogReply {
  std::uint64_t id = 0;
  MessageDialogReply reply{};
};

// The dialogs up now by id. UI thread only.
std::map<std::uint64_t, GtkWidget*>& openMessageDialogs() {
  static std::map<std::uint64_t, GtkWidget*> open;
  return open;
}
std::uint64_t gMessageDialogSerial = 0;

constexpr const char* kReplyKey = "durezi-zad-dialog-reply";

// Whatever takes the dialog down (its answer, a close, its owner window going) forgets it.
void onMessageDialogDestroyed(GtkWidget*, gpointer data) {
  openMessageDialogs().erase(static_cast<OpenDialogReply*>(data)->id);
}

// A button, or the window closed (Escape, the title bar): the dialog goes, then the reply is
// called, so a reply that opens the next dialog finds this one gone.
void onMessageDialogResponse(GtkDialog* dialog, gint response, gpointer data) {
  const OpenDialogReply answered = *static_cast<OpenDialogReply*>(data);
  const std::uint32_t button = response == 100   ? 0U
                               : response == 101 ? 1U
                               : response == 102 ? 2U
                                                 : kMessageDialogDismissed;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answered.reply.answered != nullptr) answered.reply.answered(answered.reply.context, answered.id, button);
}

PlatformError linuxOpenMessageDialog(void* ctx, const MessageDialog* d, const MessageDialogReply* reply,
                                     std::uint64_t* dialogId) {
  *dialogId = 0;
  GtkWidget* dialog = newMessageDialog(ctx, d);
  auto* record = new OpenDialogReply{++gMessageDialogSerial, *reply};
  g_object_set_data_full(G_OBJECT(dialog), kReplyKey, record, [](gpointer p) { delete static_cast<OpenDialogReply*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(onMessageDialogResponse), record);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onMessageDialogDestroyed), record);
  openMessageDialogs()[record->id] = dialog;
  *dialogId = record->id;
  gtk_window_present(GTK_WINDOW(dialog));
  return PlatformError::Success;
}

PlatformError linuxCloseMessageDialog(void*, std::uint64_t dialogId) {
  const auto found = openMessageDialogs().find(dialogId);
  if (found == openMessageDialogs().end()) return PlatformError::Success;
  GtkWidget* dialog = found->second;
  // Taken down unanswered: the reply is forgotten before the widget goes.
  if (auto* record = static_cast<OpenDialogReply*>(g_object_get_data(G_OBJECT(dialog), kReplyKey))) {
    record->reply = MessageDialogReply{};
  }
  gtk_widget_destroy(dialog);
  return PlatformError::Success;
}

}  // namespace

std::vector<std::string> dialogFilterPatterns(std::string_view extensions) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= extensions.size()) {
    std::size_t end = extensions.find(';', start);
    if (end == std::string_view::npos) end = extensions.size();
    std::string_view entry = extensions.substr(start, end - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && std::string_view(" \t\r\n").find(entry.back()) != std::string_view::npos) {
      entry.remove_suffix(1);
    }
    if (!entry.empty()) {
      if (entry.find('*') != std::string_view::npos) {
        out.emplace_back(entry);
      } else if (entry.front() == '.') {
        out.push_back("*" + std::string(entry));
      } else {
        out.push_back("*." + std::string(entry));
      }
    }
    start = end + 1;
  }
  return out;
}

void installDialogSlots(PlatformSlots& s) {
  s.showOpenDialog = linuxShowOpenDialog;
  s.showSaveDialog = linuxShowSaveDialog;
  s.showMessageDialog = linuxShowMessageDialog;
  s.openMessageDialog = linuxOpenMessageDialog;
  s.closeMessageDialog = linuxCloseMessageDialog;
}

}  // namespace ui::host_gtk
