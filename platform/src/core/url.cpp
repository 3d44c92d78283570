// Absolute URLs through GLib's GUri, normalised the way browsers show them for the
// http-like schemes: lower-case host, default port dropped, "/" for an empty path.
#include <glib.h>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/url.h"

namespace platform {

namespace {

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::string> opt(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}

// Leading and trailing C0 controls and spaces are not part of a URL.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// The host rules of the web's URL standard for the http-like schemes: a host must be
// there, and it holds none of the characters that cannot stand in a domain. (GLib's
// relaxed parse would let "http://" and "https://exa mple.com/" through.)
std::optional<std::string> host_fault(const std::string& scheme, const std::optional<std::string>& host) {
    if (!is_special(scheme) || scheme == "file") return std::nullopt;
    if (!host || host->empty()) return std::string("empty host");
    if (host->find(':') != std::string::npos) {
        if (g_hostname_is_ip_address(host->c_str())) return std::nullopt;
        return std::string("invalid IPv6 address");
    }
    for (unsigned char c : *host) {
        if (c <= 0x20 || c == 0x7F ||
            std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
            return std::string("invalid domain character");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool same_origin(const Url& a, const Url& b) {
    auto port = [](const Url& u) { return u.port ? u.port : default_port_for_scheme(u.scheme); };
    return a.scheme == b.scheme && a.host == b.host && port(a) == port(b);
}

std::string Url::str() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (userinfo) out += *userinfo + "@";
        out += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        if (port) out += fmt::format(":{}", *port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url> url_parse(std::string_view text) {
    std::string input(trim(text));
    if (!g_uri_peek_scheme(input.c_str())) return make_error("relative URL without a base");

    GError* error = nullptr;
    GUri* uri =
        g_uri_parse(input.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), &error);
    if (!uri) {
        std::string message = error ? error->message : "invalid URL";
        if (error) g_error_free(error);
        return make_error(message);
    }
    Url url;
    url.scheme = g_uri_get_scheme(uri);
    url.userinfo = opt(g_uri_get_userinfo(uri));
    url.host = opt(g_uri_get_host(uri));
    int port = g_uri_get_port(uri);
    url.path = g_uri_get_path(uri);
    url.query = opt(g_uri_get_query(uri));
    url.fragment = opt(g_uri_get_fragment(uri));
    g_uri_unref(uri);
    if (auto fault = host_fault(url.scheme, url.host)) return make_error(*fault);

    if (port >= 0 && default_port_for_scheme(url.scheme) != static_cast<std::uint16_t>(port))
        url.port = static_cast<std::uint16_t>(port);
    if (is_special(url.scheme) && url.host) {
        *url.host = os::ascii_lowercase(*url.host);
        if (url.path.empty()) url.path = "/";
    }
    return url;
}

}  // namespace platform
