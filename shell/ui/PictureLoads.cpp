/*
 * Hands picture bytes from the UI process back to the web process. A wanted URL waits in g_wanted;
 * each http or https load in the watched view is tagged with the URL it began with, and when such
 * a load finishes well and its URL is wanted, the bytes are read asynchronously and sent to the
 * page as a PictureData message. A load that finishes before its URL is asked for sends nothing,
 * and the URL waits for the next load.
 */
#include "shell/ui/PictureLoads.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumo::shell {
namespace {

WebKitWebView* g_view = nullptr;
// Kept until a load of the URL succeeds: a failed one leaves it wanted for the next.
std::set<std::string>* g_wanted = nullptr;

constexpr const char* kRequestUriKey = "lumo-request-uri";

// Takes over the URL string that OnFinished allocated, so it is freed on both ways out. The URL
// has already left g_wanted by now: when the bytes cannot be read, it has to be asked for again.
void OnData(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> url(static_cast<std::string*>(data));
  gsize length = 0;
  guchar* bytes =
      webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
  if (!bytes) return;
  if (g_view) {
    msg::PictureData picture{*url, std::vector<uint8_t>(bytes, bytes + length)};
    webkit_web_view_send_message_to_page(
        g_view, webkit_user_message_new(msg::PictureData::kName, msg::Encode(picture)), nullptr,
        nullptr, nullptr);
  }
  g_free(bytes);
}

void OnFinished(WebKitWebResource* resource, gpointer) {
  if (!g_wanted) return;
  auto* requested = static_cast<const char*>(g_object_get_data(G_OBJECT(resource), kRequestUriKey));
  if (!requested) return;
  auto it = g_wanted->find(requested);
  if (it == g_wanted->end()) return;
  // An error page is not the picture.
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  // Without a response the status is 0 and counts as a failure; 200 to 299 pass, so a 404 leaves
  // the URL wanted.
  guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (g_object_get_data(G_OBJECT(resource), "lumo-failed") || status < 200 || status > 299) return;
  auto* url = new std::string(*it);
  g_wanted->erase(it);
  webkit_web_resource_get_data(resource, nullptr, OnData, url);
}

void OnFailed(WebKitWebResource* resource, GError*, gpointer) {
  g_object_set_data(G_OBJECT(resource), "lumo-failed", GINT_TO_POINTER(1));
}

void OnLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest* request,
                   gpointer) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri ||
      (g_ascii_strncasecmp(uri, "http:", 5) != 0 && g_ascii_strncasecmp(uri, "https:", 6) != 0))
    return;
  // The web process may name the URL only while the load runs, so every load is watched.
  g_object_set_data_full(G_OBJECT(resource), kRequestUriKey, g_strdup(uri), g_free);
  g_signal_connect(resource, "failed", G_CALLBACK(OnFailed), nullptr);
  g_signal_connect(resource, "finished", G_CALLBACK(OnFinished), nullptr);
}

}  // namespace

void WatchPictureLoads(WebKitWebView* view) {
  g_view = view;
  g_signal_connect(view, "resource-load-started", G_CALLBACK(OnLoadStarted), nullptr);
}

void OnPictureWanted(const msg::PictureWanted& message) {
  if (!g_wanted) g_wanted = new std::set<std::string>();
  if (!message.url.empty()) g_wanted->insert(message.url);
}

}  // namespace lumo::shell
