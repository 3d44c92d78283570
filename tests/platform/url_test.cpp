// Absolute URL parsing and serialisation.
#include <gtest/gtest.h>

#include "platform/url.h"

namespace platform_test {
namespace {

// One row of the parse table. Null fields are skipped, but a port of -1 is checked too: it
// requires that the parsed URL has no port.
struct UrlCase {
    const char* text;
    const char* str;  // serialised, or the error text when `ok` is false
    bool ok = true;
    const char* scheme = nullptr;
    const char* host = nullptr;
    int port = -1;  // -1: none
    const char* path = nullptr;
};

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

// For failure rows, str is compared with the error text. For success rows, it is compared with the
// serialised URL, and the non-null fields with the parsed parts.
TEST_P(UrlParse, Table) {
    const UrlCase& c = GetParam();
    auto u = platform::url_parse(c.text);
    if (!c.ok) {
        ASSERT_FALSE(u) << c.text;
        EXPECT_EQ(c.str, u.error());
        return;
    }
    ASSERT_TRUE(u) << c.text << ": " << u.error();
    EXPECT_EQ(c.str, u->str());
    if (c.scheme) {
        EXPECT_EQ(c.scheme, u->scheme);
    }
    if (c.host) {
        EXPECT_EQ(std::optional<std::string>(c.host), u->host);
    }
    if (c.port >= 0) {
        EXPECT_EQ(std::optional<std::uint16_t>(static_cast<std::uint16_t>(c.port)), u->port);
    } else {
        EXPECT_FALSE(u->port) << c.text;
    }
    if (c.path) {
        EXPECT_EQ(c.path, u->path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        UrlCase{"http://127.0.0.1:38471", "http://127.0.0.1:38471/", true, "http", "127.0.0.1", 38471, "/"},
        UrlCase{"HTTP://Example.COM:80/A?B#C", "http://example.com/A?B#C", true, "http", "example.com", -1, "/A"},
        UrlCase{"https://h:443", "https://h/", true, "https", "h", -1, "/"},
        UrlCase{"https://h:80/", "https://h:80/", true, "https", "h", 80, "/"}, UrlCase{"ws://h:80/s", "ws://h/s"},
        UrlCase{"wss://h:443/s", "wss://h/s"}, UrlCase{"ftp://h:21/f", "ftp://h/f"},
        UrlCase{"about:blank", "about:blank", true, "about", nullptr, -1, "blank"},
        UrlCase{"about:srcdoc", "about:srcdoc", true, "about", nullptr, -1, "srcdoc"},
        UrlCase{"mailto:help@example.com", "mailto:help@example.com", true, "mailto", nullptr, -1, "help@example.com"},
        UrlCase{"MAILTO:X@Y.Z", "mailto:X@Y.Z", true, "mailto"},
        UrlCase{"http://[::1]:8080/p", "http://[::1]:8080/p", true, "http", "::1", 8080},
        UrlCase{"http://user:pw@h/", "http://user:pw@h/"}, UrlCase{"http://h/?", "http://h/?"},
        UrlCase{"http://h/a b", "http://h/a%20b"}, UrlCase{"  http://h/x\n", "http://h/x"},
        UrlCase{"file:///tmp/x", "file:///tmp/x", true, "file", "", -1, "/tmp/x"},
        UrlCase{"custom://Host:80/", "custom://Host:80/", true, "custom", "Host", 80},
        UrlCase{"relative/path", "relative URL without a base", false},
        UrlCase{"", "relative URL without a base", false}, UrlCase{"//h/x", "relative URL without a base", false},
        UrlCase{"http://h:99999/",
                "Port \u2018"
                "99999\u2019 in URI is out of range",
                false},
        // Web addresses need a host, and one that can be a domain.
        UrlCase{"http://", "empty host", false}, UrlCase{"https:///path", "empty host", false},
        UrlCase{"https://exa mple.com/", "invalid domain character", false},
        UrlCase{"http://a<b/", "invalid domain character", false},
        UrlCase{"http://a|b.example/", "invalid domain character", false},
        UrlCase{"http://[::1/", "Invalid IPv6 address \u2018[::1\u2019 in URI", false}));

// Only the five listed schemes have a default port; file and mailto have none.
TEST(DefaultPort, KnownSchemesOnly) {
    EXPECT_EQ(80, platform::default_port_for_scheme("http"));
    EXPECT_EQ(443, platform::default_port_for_scheme("https"));
    EXPECT_EQ(80, platform::default_port_for_scheme("ws"));
    EXPECT_EQ(443, platform::default_port_for_scheme("wss"));
    EXPECT_EQ(21, platform::default_port_for_scheme("ftp"));
    EXPECT_FALSE(platform::default_port_for_scheme("file"));
    EXPECT_FALSE(platform::default_port_for_scheme("mailto"));
}

TEST(SameOrigin, SchemeHostAndPortWithTheDefaultPortCountingAsGiven) {
    // A port of 0 leaves the port unset.
    auto url = [](std::uint16_t port, const char* scheme = "http", const char* host = "127.0.0.1") {
        platform::Url u;
        u.scheme = scheme;
        u.host = host;
        if (port) u.port = port;
        return u;
    };
    // The first pair matches because http's default 80 counts as given. The last pair differs
    // because the custom scheme has no default port, so an unset port does not equal 8123.
    EXPECT_TRUE(platform::same_origin(url(0), url(80)));
    EXPECT_TRUE(platform::same_origin(url(8123), url(8123, "http", "127.0.0.1")));
    EXPECT_FALSE(platform::same_origin(url(8123), url(8124)));
    EXPECT_FALSE(platform::same_origin(url(0), url(0, "https")));
    EXPECT_FALSE(platform::same_origin(url(0), url(0, "http", "localhost")));
    EXPECT_FALSE(platform::same_origin(url(0, "ovelo", "localhost"), url(8123, "ovelo", "localhost")));
}

}  // namespace
}  // namespace platform_test
