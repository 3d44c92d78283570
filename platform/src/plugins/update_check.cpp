// The updater's pieces: versions, the release manifest, HTTPS transfers and verified downloads.
#include <libsoup/soup.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "plugins/internal.h"

namespace platform::plugins {

namespace {

// An empty string counts as not all digits, so callers reject empty parts through this check.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros, so "01" fails while "0" passes. from_chars fails on values past the
// uint64 range, which also gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Always gives at least one piece. "a..b" splits into "a", "" and "b", and "" gives a single empty
// piece, which identifier_ok then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

bool identifier_ok(std::string_view id) {
    return !id.empty() && id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                              std::string_view::npos;
}

// A member that is missing, or that is not a string, counts as absent rather than as an error.
std::optional<std::string> string_member(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Drops one leading v or V, then checks and discards the build metadata after "+". Next it keeps
// the pre-release identifiers after the first "-" and needs exactly three numeric core parts. For
// example, "v1.2.3-rc.1+build.5" gives 1, 2, 3 with pre-release ["rc", "1"]. "1.2" fails, and so
// does "1.2.3-01", because a numeric identifier has a leading zero.
std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto a = parse_number(core[0]), b = parse_number(core[1]), c = parse_number(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

// Returns -1, 0 or 1. The core numbers decide first, then the pre-release identifiers.
int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without pre-release identifiers ranks above one with them.
    if (a.pre.empty() || b.pre.empty()) return cmp(b.pre.size(), a.pre.size()) * (a.pre.empty() != b.pre.empty());
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto &x = a.pre[i], &y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        int c = 0;
        // Numeric identifiers have no leading zeros, so the longer one is larger: "10" > "9".
        // Equal lengths compare as text.
        if (xn && yn)
            c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x, y);
        else if (xn != yn)
            c = xn ? -1 : 1;  // numeric identifiers rank lower
        else
            c = cmp(x, y);
        if (c) return c;
    }
    // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return cmp(a.pre.size(), b.pre.size());
}

namespace {

// Cancels the transfer when the whole of it takes longer than its limit.
class TransferDeadline {
public:
    // The limit counts from here, however late the watcher thread gets to run.
    TransferDeadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : watcher_([this, cancellable, until = std::chrono::steady_clock::now() + limit] {
              // The watcher sleeps until the destructor sets done_ or the deadline passes. On a
              // timeout it marks expiry and cancels the cancellable, which makes a blocked send or
              // read fail.
              std::unique_lock lock(m_);
              if (!cv_.wait_until(lock, until, [this] { return done_; })) {
                  expired_ = true;
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    // Setting done_ under the lock and then notifying wakes the watcher, and the join waits for it
    // to return. The object must therefore outlive every use of the cancellable it watches.
    ~TransferDeadline() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }
    bool expired() {
        std::lock_guard lock(m_);
        return expired_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watcher_;  // last: starts once the members above exist
};

// Deleter for GPtr: each GPtr owns one GObject reference and drops it with g_object_unref.
template <class T>
struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// Frees the GError and returns its text. A null error, or one without a message, gives "unknown
// error".
std::string take_message(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// Ten redirects are followed. The eleventh redirect response ends the transfer with an error.
constexpr int kMaxRedirects = 10;

}  // namespace

// libsoup, the HTTP stack the web engine loads anyway, with GIO's TLS: the program carries
// no second TLS stack. One session per transfer, used on the calling thread only.
Result<FetchResponse> https_get(const std::string& url, const FetchOptions& options) {
    if (!url.starts_with("https://"))
        return make_error(fmt::format("refusing to fetch {}: only https is allowed", url));
    GPtr<SoupSession> session(soup_session_new_with_options("user-agent", "ovelo-durer-updater", nullptr));
    // A CA file replaces the default trust for this session. The session takes its own reference
    // to the database, so the local one is dropped right after.
    if (options.ca_file) {
        GError* error = nullptr;
        GTlsDatabase* trust = g_tls_file_database_new(options.ca_file->c_str(), &error);
        if (!trust)
            return make_error(
                fmt::format("{}: cannot read {}: {}", url, options.ca_file->string(), take_message(error)));
        g_object_set(session.get(), "tls-database", trust, nullptr);
        g_object_unref(trust);
    }
    GPtr<GCancellable> cancellable(g_cancellable_new());
    // One deadline covers the whole transfer, all redirects and body reads together, not each
    // request on its own.
    TransferDeadline deadline(cancellable.get(), options.timeout);
    auto failed = [&](GError* error) {
        std::string why = take_message(error);
        // After expiry, the cancellation error's text is replaced by the time limit, so the caller
        // sees why the transfer stopped.
        if (deadline.expired()) why = fmt::format("the transfer took longer than {} ms", options.timeout.count());
        return make_error(fmt::format("{}: {}", url, why));
    };

    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        GPtr<SoupMessage> message(soup_message_new("GET", current.c_str()));
        if (!message) return make_error(fmt::format("{}: not a valid address", current));
        // With automatic redirects off, each hop comes back here, where it is counted and checked
        // for https before it is followed.
        soup_message_set_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);  // followed here, https only
        GError* error = nullptr;
        GPtr<GInputStream> body(soup_session_send(session.get(), message.get(), cancellable.get(), &error));
        if (!body) return failed(error);
        FetchResponse resp;
        resp.status = soup_message_get_status(message.get());
        const char* location =
            soup_message_headers_get_one(soup_message_get_response_headers(message.get()), "Location");
        // A 3xx answer without Location is returned like any other response. Location is resolved
        // against the address just requested, so a relative path works.
        if (resp.status >= 300 && resp.status < 400 && location) {
            if (redirects == kMaxRedirects) return make_error(fmt::format("{}: too many redirects", url));
            GUri* next = g_uri_parse_relative(soup_message_get_uri(message.get()), location,
                                              static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
            if (!next) return make_error(fmt::format("{}: bad redirect {}: {}", url, location, take_message(error)));
            char* text = g_uri_to_string(next);
            current = text;
            g_free(text);
            g_uri_unref(next);
            if (!current.starts_with("https://"))
                return make_error(fmt::format("{}: redirected to {}, which does not use https", url, current));
            continue;
        }
        char chunk[64 * 1024];
        for (;;) {
            gssize got = g_input_stream_read(body.get(), chunk, sizeof chunk, cancellable.get(), &error);
            if (got < 0) return failed(error);
            if (got == 0) break;
            // The size is checked before appending, so the body never exceeds max_bytes. With a 1
            // MiB limit and 1 MiB already held, one more byte fails the transfer.
            if (resp.body.size() + static_cast<std::size_t>(got) > options.max_bytes)
                return make_error(fmt::format("{}: the answer is larger than {} bytes", url, options.max_bytes));
            resp.body.append(chunk, static_cast<std::size_t>(got));
        }
        // Any final status is returned, errors included. Callers decide what a status means.
        return resp;
    }
}

// Chosen at compile time. It names the "platforms" entry that the release manifest is looked up
// under.
std::string updater_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

// Gives an empty optional when the manifest's version is not newer than the running one. The
// platform entry is only required after that test: with current "1.2.0", a manifest saying "1.2.0"
// is "no update" even without an entry for the target. The version is kept as written, with any
// leading "v".
Result<std::optional<UpdateInfo>> parse_release_manifest(const Json& manifest, const std::string& current_version,
                                                         const std::string& target) {
    if (!manifest.is_object()) return make_error("the release manifest is not a JSON object");
    auto version = string_member(manifest, "version");
    if (!version) return make_error("the release manifest has no version");
    auto remote = parse_semver(*version);
    if (!remote) return make_error(fmt::format("the release manifest's version is not valid: {}", *version));
    auto current = parse_semver(current_version);
    if (!current) return make_error(fmt::format("this program's version is not valid: {}", current_version));
    if (compare_semver(*remote, *current) <= 0) return std::optional<UpdateInfo>{};

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(target) ||
        !(*platforms)[target].is_object())
        return make_error(fmt::format("the release manifest has no update for {}", target));
    const Json& entry = (*platforms)[target];
    auto url = string_member(entry, "url");
    auto signature = string_member(entry, "signature");
    if (!url || !signature) return make_error(fmt::format("the release manifest's entry for {} is incomplete", target));

    UpdateInfo info;
    info.version = *version;
    info.current_version = current_version;
    info.notes = string_member(manifest, "notes");
    info.pub_date = string_member(manifest, "pub_date");
    info.url = *url;
    info.signature = *signature;
    info.raw = manifest;
    return std::optional<UpdateInfo>(std::move(info));
}

// Tries the endpoints in order. The first one that answers 204, or gives a manifest that parses,
// decides the result, including "no update". Failures move on to the next endpoint, and only the
// last failure is reported: if the first answers 500 and the second 204, the answer is "no
// update".
Result<std::optional<UpdateInfo>> check_for_update(const std::vector<std::string>& endpoints,
                                                   const std::string& current_version, const std::string& target,
                                                   const FetchOptions& options) {
    if (endpoints.empty()) return make_error("no update endpoint is configured");
    std::string last_error;
    for (const auto& endpoint : endpoints) {
        FetchOptions manifest_options = options;
        // Manifests are capped at 1 MiB, or at the caller's smaller limit.
        manifest_options.max_bytes = std::min<std::size_t>(options.max_bytes, 1024 * 1024);
        auto resp = https_get(endpoint, manifest_options);
        if (!resp) {
            last_error = resp.error();
            continue;
        }
        if (resp->status == 204) return std::optional<UpdateInfo>{};  // the server says: nothing new
        if (resp->status != 200) {
            last_error = fmt::format("{}: HTTP status {}", endpoint, resp->status);
            continue;
        }
        // Parsed without exceptions, so invalid JSON comes back as a discarded value instead of
        // throwing.
        Json manifest = Json::parse(resp->body, nullptr, false);
        if (manifest.is_discarded()) {
            last_error = fmt::format("{}: the release manifest is not valid JSON", endpoint);
            continue;
        }
        auto update = parse_release_manifest(manifest, current_version, target);
        if (!update) {
            last_error = fmt::format("{}: {}", endpoint, update.error());
            continue;
        }
        return update;
    }
    return make_error(fmt::format("could not check for updates: {}", last_error));
}

// Holds the whole file in memory, within the byte limit and deadline from options. Only a 200
// answer whose exact bytes pass the minisign check against pubkey is returned.
Result<std::string> download_verified(const UpdateInfo& update, std::string_view pubkey, const FetchOptions& options) {
    auto resp = https_get(update.url, options);
    if (!resp) return make_error(fmt::format("could not download the update: {}", resp.error()));
    if (resp->status != 200)
        return make_error(fmt::format("could not download the update: {}: HTTP status {}", update.url, resp->status));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(resp->body.data()), resp->body.size());
    if (auto s = verify_minisign(bytes, pubkey, update.signature); !s)
        return make_error(fmt::format("the update was not installed: {}", s.error()));
    return std::move(resp->body);
}

}  // namespace platform::plugins
