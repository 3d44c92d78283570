// The command access table: which IPC commands the web UI may call, from which
// pages and windows, and the check the window shell runs for every call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/permissions.h"
#include "platform/app.h"
#include "platform/result.h"
#include "platform/url.h"

namespace ovelo::manifest {

// Text matched against a pattern of literal characters and "*" (any run of
// characters, empty included); "\" takes the next character literally.
class WildcardText {
public:
    WildcardText() = default;  // matches only the empty text
    explicit WildcardText(std::string_view pattern);
    bool matches(std::string_view text) const;

private:
    std::vector<std::string> pieces_{""};  // the literal runs around the wildcards
};

// A URL pattern in its constructor-string form ("http://127.0.0.1:*/*"): scheme,
// host and port, then path, search and hash, each of literal text and "*". A missing
// or empty search or hash, and a missing, empty or "/" path, match anything; a host
// without a port matches only the scheme's default port. Named groups, regular
// expressions, modifiers and user names are not supported.
class UrlPattern {
public:
    static platform::Result<UrlPattern> compile(std::string_view constructor_string);

    bool matches(const platform::Url& url) const;
    // The URL text parsed first; an unparsable URL matches nothing. A page calls from
    // one address many times, so the last text's answer is kept.
    bool matches(std::string_view url) const;
    const std::string& source() const { return source_; }

private:
    UrlPattern() = default;
    std::string source_;
    WildcardText protocol_, hostname_, port_, pathname_, search_, hash_;
    struct LastAnswer {
        std::mutex lock;
        std::string url;
        bool known = false;
        bool matches = false;
    };
    std::shared_ptr<LastAnswer> last_ = std::make_shared<LastAnswer>();
};

// A window or web-view label pattern: "*" matches any run of characters, "?" one
// character; everything else only itself ("main" matches only "main").
class GlobPattern {
public:
    explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    bool matches(std::string_view label) const;
    const std::string& source() const { return pattern_; }

private:
    std::string pattern_;
};

// Where a calling page must come from: one the window shell serves itself
// (local), or one whose URL matches a pattern (remote).
struct LocalOrigin {};
struct RemoteOrigin {
    std::shared_ptr<const UrlPattern> pattern;
};
using CommandOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
    CommandOrigin origin;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<std::uint64_t> scope_id;

    bool matches(const platform::CallOrigin& call) const;
};

// Command key ("app_ready", "plugin:window|close") -> its grants.
using CommandAccessTable = std::map<std::string, std::vector<CommandGrant>>;

struct AccessAuthority {
    ManifestMap manifests;
    CommandAccessTable allowed;
    CommandAccessTable denied;
    std::map<std::uint64_t, platform::Json> command_scopes;
    std::map<std::string, platform::Json> global_scopes;
    // The application carries its own manifest, so its bare-named commands are checked too.
    bool has_app_manifest = false;

    // A call goes through when no denying grant matches it and an allowing grant of
    // its exact key does.
    bool allows(const platform::CallOrigin& call) const;
};

// The authority the shell's capabilities resolve to: every command of the permissions
// in effect, reachable from window "main" on a local page or a page of
// "http://127.0.0.1:*/*". Throws std::logic_error when the compiled-in data is inconsistent.
AccessAuthority build_access_authority();

}  // namespace ovelo::manifest
