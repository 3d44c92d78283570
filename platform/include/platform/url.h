// Absolute URL parsing shared by the whole shell: scheme lower-cased, the scheme's
// default port dropped, serialisation like "http://127.0.0.1:38471/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct Url {
    std::string scheme;  // lower case
    std::optional<std::string> host;  // as serialised (lower case for http-like schemes)
    std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
    std::string path;  // "/" for http-like URLs without a path; "blank" for about:blank
    std::optional<std::string> query;  // without '?'
    std::optional<std::string> fragment;  // without '#'
    std::optional<std::string> userinfo;  // "user:password" before '@', when given

    std::string str() const;  // the serialised URL
};

// The default port of "http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21; none otherwise.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

// Errors use the parser's own texts, e.g. "relative URL without a base".
Result<Url> url_parse(std::string_view text);

// Same scheme, host and port, a scheme's default port counting as given.
bool same_origin(const Url& a, const Url& b);

}  // namespace platform
