// The baseline of the start-up bench (bench/app_start.py): a bare WebKitGTK window that shows the
// page's bundle as the application's window does (the same size, the page's files served from
// its folder through a URI scheme of the program's own, no hardware acceleration) and nothing
// else: no stores, no engine, no bridge behind the page.
//   bare-webview FOLDER
// A stand-in for the page's bridge object takes the page's first request; the program then prints
// the wall clock (CLOCK_REALTIME, nanoseconds) of that moment on a line of its own and exits.
// That is the moment the application's log records as its first "bridge_message".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

std::string gFolder;

// The bundle's files by path; a path that leaves the folder is refused.
void serveAsset(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gchar* bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents((gFolder + path).c_str(), &bytes, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = g_str_has_suffix(path.c_str(), ".js")    ? "text/javascript"
                     : g_str_has_suffix(path.c_str(), ".css") ? "text/css"
                     : g_str_has_suffix(path.c_str(), ".html") ? "text/html"
                                                                : "application/octet-stream";
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), type);
  g_object_unref(stream);
}

void firstRequest(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  std::fflush(stdout);
  gtk_main_quit();
}

// The page's bridge object as far as its first request: each request is posted to the handler and
// never answered.
constexpr const char* kBridgeStandIn =
    "Object.defineProperty(window, 'orbel', {value: Object.freeze({"
    "invoke: function (m, p) { window.webkit.messageHandlers.orbel.postMessage(String(m)); return new Promise(function () {}); },"
    "on: function () { return function () {}; }})});";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare-webview FOLDER\n");
    return 2;
  }
  gFolder = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serveAsset, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::orbel", G_CALLBACK(firstRequest), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "orbel");
  WebKitUserScript* script = webkit_user_script_new(kBridgeStandIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_main();
  return 0;
}
