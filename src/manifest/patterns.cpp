// The patterns of the command access table: wildcard texts, URL patterns and label globs.
#include <fmt/format.h>

#include "manifest/access.h"
#include "platform/os.h"

namespace ovelo::manifest {

namespace {

constexpr auto npos = std::string_view::npos;

// The first character of `stops` at or after `from` that is not escaped by "\".
std::size_t find_unescaped(std::string_view text, std::string_view stops, std::size_t from = 0) {
    // A backslash skips the character after it, so an escaped stop character is never returned;
    // npos when none is found.
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (stops.find(text[i]) != npos) return i;
    }
    return npos;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }

// Refuses the parts of the pattern syntax this matcher does not implement.
platform::Status check_supported(std::string_view pattern, std::string_view component) {
    for (std::size_t i = 0; i < component.size(); ++i) {
        char c = component[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        // Rejects groups, named parameters (":" followed by a name start, as in "/users/:id") and
        // the "*?" and "*+" modifiers; escaped characters are skipped.
        bool group = c == '(' || c == ')' || c == '{' || c == '}';
        bool named = c == ':' && i + 1 < component.size() && is_name_start(component[i + 1]);
        bool modifier = (c == '?' || c == '+') && i > 0 && component[i - 1] == '*';
        if (group || named || modifier)
            return platform::make_error(fmt::format("URL pattern '{}': unsupported syntax at '{}'", pattern, c));
    }
    return platform::ok_status();
}

}  // namespace

// ---- WildcardText -----------------------------------------------------------

WildcardText::WildcardText(std::string_view pattern) {
    // Splits the pattern at each unescaped "*" into literal pieces, with a backslash keeping the
    // next character literal: "a*b*c" gives "a", "b", "c", "*" gives two empty pieces, and text
    // without "*" gives one piece.
    pieces_.assign(1, "");
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            pieces_.emplace_back();
        } else {
            if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
            pieces_.back() += pattern[i];
        }
    }
}

bool WildcardText::matches(std::string_view text) const {
    // A single piece means there is no wildcard, so only exact equality matches, and an empty
    // pattern matches only empty text.
    if (pieces_.size() == 1) return text == pieces_.front();
    const std::string& first = pieces_.front();
    const std::string& last = pieces_.back();
    // The size check stops the fixed prefix and suffix from overlapping, so "a*a" does not match
    // "a".
    if (text.size() < first.size() + last.size() || !text.starts_with(first) || !text.ends_with(last)) return false;
    // Between the fixed ends, the leftmost place for each inner piece is always the best one.
    std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        // Example: "a*b*c" against "axbyc" leaves the middle "xby"; "b" is found at 1 and the
        // search continues after it.
        auto at = middle.find(pieces_[i]);
        if (at == npos) return false;
        middle.remove_prefix(at + pieces_[i].size());
    }
    return true;
}

// ---- UrlPattern -------------------------------------------------------------

platform::Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    // The scheme ends at the first unescaped ":", which must come before any "/", "?" or "#" and
    // must not be the first character.
    auto colon = find_unescaped(text, ":/?#");
    if (colon == npos || colon == 0 || text[colon] != ':')
        return platform::make_error(fmt::format("URL pattern '{}' has no scheme", text));
    std::string protocol = platform::os::ascii_lowercase(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    std::string hostname, port;
    // Without "//" the hostname and port stay empty, so such a pattern matches only URLs with an
    // empty host and no port.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = find_unescaped(rest, "/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == npos ? std::string_view{} : rest.substr(end);
        if (find_unescaped(authority, "@") != npos)
            return platform::make_error(fmt::format("URL pattern '{}': user names are not supported", text));
        // The port follows the last colon outside an IPv6 literal's brackets.
        std::size_t separator = npos;
        int brackets = 0;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '\\')
                ++i;
            else if (authority[i] == '[')
                ++brackets;
            else if (authority[i] == ']')
                --brackets;
            else if (authority[i] == ':' && brackets == 0)
                separator = i;
        }
        // Example: "[::1]:8080" gives hostname "[::1]" and port "8080"; with no colon outside
        // brackets, the whole authority is the hostname.
        hostname = platform::os::ascii_lowercase(authority.substr(0, separator));
        if (separator != npos) port = authority.substr(separator + 1);
        // A port equal to the scheme's default is stored empty, which matches only a URL that
        // carries no port.
        if (auto default_port = platform::default_port_for_scheme(protocol);
            default_port && port == std::to_string(*default_port))
            port.clear();
    }

    auto split = find_unescaped(rest, "?#");
    std::string_view pathname = rest.substr(0, split), search, hash;
    if (split != npos && rest[split] == '?') {
        // "*?" would be a modifier in pattern syntax, which this matcher does not implement.
        if (split > 0 && rest[split - 1] == '*')
            return platform::make_error(fmt::format("URL pattern '{}': unsupported syntax at '?'", text));
        auto hash_at = find_unescaped(rest, "#", split + 1);
        search = rest.substr(split + 1, hash_at == npos ? npos : hash_at - split - 1);
        if (hash_at != npos) hash = rest.substr(hash_at + 1);
    } else if (split != npos) {
        hash = rest.substr(split + 1);
    }
    if (pathname.empty() || pathname == "/") pathname = "*";
    if (search.empty()) search = "*";
    if (hash.empty()) hash = "*";

    for (std::string_view component :
         {std::string_view(protocol), std::string_view(hostname), std::string_view(port), pathname, search, hash}) {
        if (auto status = check_supported(text, component); !status) return std::move(status).take_error();
    }

    UrlPattern pattern;
    pattern.source_ = text;
    pattern.protocol_ = WildcardText(protocol);
    pattern.hostname_ = WildcardText(hostname);
    pattern.port_ = WildcardText(port);
    pattern.pathname_ = WildcardText(pathname);
    pattern.search_ = WildcardText(search);
    pattern.hash_ = WildcardText(hash);
    return pattern;
}

bool UrlPattern::matches(const platform::Url& url) const {
    // IPv6 hosts are matched in their bracketed form, as patterns write them.
    std::string host = url.host.value_or("");
    // A host containing a colon is an IPv6 literal, and bracketing it makes "::1" compare as
    // "[::1]".
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    // Every component must match; an absent host, port, query or fragment is compared as empty
    // text.
    return protocol_.matches(url.scheme) && hostname_.matches(host) &&
           port_.matches(url.port ? std::to_string(*url.port) : std::string()) && pathname_.matches(url.path) &&
           search_.matches(url.query.value_or("")) && hash_.matches(url.fragment.value_or(""));
}

bool UrlPattern::matches(std::string_view url) const {
    {
        // A one-entry cache of the last URL and its result, reached through last_ so that a const
        // method can update it. The lock is released while parsing, so concurrent callers may
        // parse at once, and the last writer's entry is kept.
        std::lock_guard<std::mutex> l(last_->lock);
        if (last_->known && last_->url == url) return last_->matches;
    }
    auto parsed = platform::url_parse(url);
    // A URL that fails to parse never matches, and that result is cached too.
    const bool result = parsed && matches(*parsed);
    std::lock_guard<std::mutex> l(last_->lock);
    last_->url.assign(url);
    last_->known = true;
    last_->matches = result;
    return result;
}

// ---- GlobPattern ------------------------------------------------------------

bool GlobPattern::matches(std::string_view label) const {
    // "*" matches any run of characters and "?" matches any single one, with backtracking only to
    // the most recent "*".
    std::string_view pattern = pattern_;
    std::size_t p = 0, t = 0, star = npos, resume = 0;
    while (t < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[t])) {
            ++p;
            ++t;
        } else if (star != npos) {
            // Let the last "*" take one more character and try again.
            p = star + 1;
            // Example: "a*c" against "abc": "a" matches, the "*" is noted with resume 1, and "c"
            // fails against "b", so the star takes "b" and "c" then matches at 2.
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars are consumed above, so "ab*" matches "ab", and an empty label matches only an
    // empty pattern or one made of stars.
    return p == pattern.size();
}

}  // namespace ovelo::manifest
