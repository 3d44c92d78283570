// The web views' shared context: the profile folder the core chose, and the shell's own
// pages (ovelo://localhost/<path>), served from the core's assets.
#include <atomic>

#include "gtk/gtk_backend.h"
#include "gtk/web_process_channel.h"
#include "gtk_test_hooks.h"
#include "platform/os.h"

namespace platform::gtk {

namespace {

// A download's destination comes from the window it started in; without an answer
// (no such window any more, or a refusal) it is cancelled before anything is written.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
    // The path stays empty when the view belongs to no WebWindow, which cancels the download
    // below.
    std::optional<std::string> path;
    WebKitURIRequest* request = webkit_download_get_request(download);
    // Without a request, the URL passed on is empty.
    const std::string uri = request ? or_empty(webkit_uri_request_get_uri(request)) : std::string();
    if (WebWindow* w = WebWindow::of_view(webkit_download_get_web_view(download)))
        path = w->download_destination(uri, or_empty(suggested_name));
    if (path)
        webkit_download_set_destination(download, path->c_str());
    else
        webkit_download_cancel(download);
    // TRUE tells WebKit that the destination has been decided here.
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // Each download gets its own destination handler as soon as it starts.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// Read by every context's get() and written by the test hook below. It is atomic so that the store
// and the load may happen on different threads.
std::atomic<bool> load_module{true};

// The folder of the web-process module: beside the executable. Without it, the bridge
// sends every call by script message.
std::optional<std::filesystem::path> web_process_module_dir() {
    if (!load_module.load()) return std::nullopt;
    std::error_code ec;
    auto dir = os::current_exe().parent_path() / web_process_channel::kDirectory;
    // A missing folder, or an error reported through ec, returns no folder.
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

}  // namespace

// Only stores the profile folder and the asset lookup; the WebKit context is created on the first
// get().
WebContext::WebContext(std::filesystem::path profile_dir,
                       std::function<std::optional<AssetResponse>(const std::string&)> asset)
    : profile_dir_(std::move(profile_dir)), asset_(std::move(asset)) {}

WebContext::~WebContext() {
    // context_ is set only if get() ran.
    if (context_) g_object_unref(context_);
}

// rfind from position 0 can only match at the start, so this is a prefix test for "<scheme>:". A
// URL that contains the scheme only later does not count.
bool WebContext::is_own_page(const std::string& url) { return url.rfind(std::string(kScheme) + ":", 0) == 0; }

// Created once, on the first call; later calls return the same context. Site data goes under the
// profile folder and the cache into its Cache subfolder.
WebKitWebContext* WebContext::get() {
    if (context_) return context_;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", profile_dir_.c_str(), "base-cache-directory", (profile_dir_ / "Cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The new context keeps its own reference to the data manager, so this one is released.
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    if (auto dir = web_process_module_dir()) webkit_web_context_set_web_extensions_directory(context_, dir->c_str());
    // `this` is the handler's data with no destroy notify, so this WebContext must outlive
    // context_. The destructor releases it.
    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // The scheme is registered as secure and CORS-enabled, so its pages count as secure origins
    // and may be fetched across origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context_;
}

void WebContext::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& self = *static_cast<WebContext*>(data);
    std::optional<AssetResponse> asset;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        // Only the host "localhost" is served, and only when an asset lookup was given. Any other
        // host, or a URL that does not parse, gets the 404 below.
        if (g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && self.asset_)
            asset = self.asset_(or_empty(g_uri_get_path(uri)));
        g_uri_unref(uri);
    }
    bool found = asset.has_value();
    if (!found) asset = AssetResponse{"text/plain", "not found", std::nullopt};
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The length given is the body's size in bytes.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->csp_header) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp_header->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response, stream and bytes are released here after finish.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace platform::gtk

namespace platform {

// Test hook: with false, later contexts load no web-process module.
void gtk_test_load_web_process_module(bool load) { gtk::load_module.store(load); }

}  // namespace platform
