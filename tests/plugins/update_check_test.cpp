// Versions, release manifests, and the whole check and download over real HTTPS from a
// local server with a certificate of its own.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../platform/src/plugins/internal.h"
#include "platform/headless.h"
#include "platform/window.h"
#include "plugins/support.h"
#include "support/test_support.h"

namespace pl = platform::plugins;
using platform::Json;
using plugins_test::TempDir;
using namespace std::chrono_literals;

// Every ordered pair of the ladder is compared, so each comparison checks both the sign and
// equality; 13 versions give 169 comparisons.
TEST(SemVer, OrdersVersionsAsSemanticVersioningDoes) {
    // Each list is in ascending order.
    const std::vector<std::string> ladder = {"0.8.8",      "0.8.9-alpha",  "0.8.9-alpha.1", "0.8.9-alpha.beta",
                                             "0.8.9-beta", "0.8.9-beta.2", "0.8.9-beta.11", "0.8.9-rc.1",
                                             "0.8.9",      "0.8.10",       "0.9.0",         "1.0.0",
                                             "10.0.0"};
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        for (std::size_t j = 0; j < ladder.size(); ++j) {
            auto a = pl::parse_semver(ladder[i]), b = pl::parse_semver(ladder[j]);
            ASSERT_TRUE(a && b) << ladder[i] << " " << ladder[j];
            int c = pl::compare_semver(*a, *b);
            EXPECT_EQ(c < 0, i < j) << ladder[i] << " vs " << ladder[j];
            EXPECT_EQ(c == 0, i == j) << ladder[i] << " vs " << ladder[j];
        }
    }
    // A leading "v" and build metadata after "+" are accepted when parsing and do not affect the
    // ordering.
    EXPECT_EQ(pl::compare_semver(*pl::parse_semver("v1.2.3+build.5"), *pl::parse_semver("1.2.3")), 0);
    // Each string is malformed in one way (missing parts, leading zeros, empty or broken
    // pre-release or build, surrounding characters) and must fail to parse.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                            "-1.2.3", "1.2.3 "})
        EXPECT_FALSE(pl::parse_semver(bad)) << bad;
}

// The result has two levels: the outer one is success or an error message, the inner one an update
// or nothing.
TEST(ReleaseManifest, OffersOnlyANewerVersionForThisTarget) {
    Json m = {{"version", "0.9.0"},
              {"notes", "Fixes"},
              {"pub_date", "2024-05-01T10:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", "https://x/app-0.9.0.AppImage"}, {"signature", "c2ln"}}}}}};
    auto u = pl::parse_release_manifest(m, "0.8.9", "linux-x86_64");
    ASSERT_TRUE(u) << u.error();
    // The inner value is present because 0.9.0 is newer than 0.8.9 and the target is listed.
    ASSERT_TRUE(*u);
    EXPECT_EQ((*u)->version, "0.9.0");
    EXPECT_EQ((*u)->current_version, "0.8.9");
    EXPECT_EQ((*u)->notes, "Fixes");
    EXPECT_EQ((*u)->pub_date, "2024-05-01T10:00:00Z");
    EXPECT_EQ((*u)->url, "https://x/app-0.9.0.AppImage");
    EXPECT_EQ((*u)->signature, "c2ln");

    // A manifest that is equal or older is a success with no update, not an error.
    for (const char* same_or_older : {"0.9.0", "1.0.0"}) {
        auto none = pl::parse_release_manifest(m, same_or_older, "linux-x86_64");
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none) << same_or_older;
    }

    // A target missing from "platforms" is an error, unlike an older version.
    EXPECT_FALSE(pl::parse_release_manifest(m, "0.8.9", "linux-aarch64"));
    Json no_sig = m;
    no_sig["platforms"]["linux-x86_64"].erase("signature");
    Json bad_version = m;
    bad_version["version"] = "latest";
    // An array instead of an object, a manifest without a version, an entry without a signature,
    // and a version that is not semver must all be errors.
    for (const Json& bad : {Json::array(), Json{{"platforms", m["platforms"]}}, no_sig, bad_version})
        EXPECT_FALSE(pl::parse_release_manifest(bad, "0.8.9", "linux-x86_64")) << bad.dump();
}

namespace {

// Binary mode with truncation leaves exactly `text` in the file, with no newline translation and
// nothing left from earlier contents.
void spit(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// An HTTPS file server on 127.0.0.1 with a fresh self-signed certificate, serving `root`.
class TlsServer {
public:
    // Startup is a chain: make the certificate, write the server script, start it, then read its
    // port. Any failed step returns with port_ at 0, so ok() is false and each test's SetUp
    // reports it.
    explicit TlsServer(const std::filesystem::path& root) : root_(root) {
        auto d = certs_.path().string();
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
        // A failure here returns before a server is started.
        if (std::system(cmd.c_str()) != 0) return;
        // The script binds port 0 so the kernel picks a free one, prints that port on its first
        // line, and silences request logging so nothing else reaches stdout.
        spit(certs_.path() / "serve.py",
             "import http.server, ssl, sys, functools\n"
             "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
             "h.func.log_message = lambda *a: None\n"
             "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
             "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
             "c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
             "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
             "print(s.server_address[1], flush=True)\n"
             "s.serve_forever()\n");
        // The pipe carries the child's stdout back so the parent can learn the chosen port.
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string script = (certs_.path() / "serve.py").string(), cert = d + "/cert.pem", key = d + "/key.pem";
            // The system's interpreter starts faster than version-manager shims.
            const char* py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            // The arguments match the script's sys.argv[1], [2] and [3]: folder served,
            // certificate, key.
            execlp(py, py, script.c_str(), root_.c_str(), cert.c_str(), key.c_str(), nullptr);
            _exit(127);
        }
        // Closing the parent's write end lets read see end-of-file if the child exits without
        // printing, instead of blocking forever.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // An empty or non-numeric line gives 0 from atoi, which ok() treats as a failed start.
        port_ = std::atoi(line.c_str());
    }
    // The server is killed and reaped before the members are destroyed, so it is gone before
    // certs_ removes its files.
    ~TlsServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    // Trusts only this server's own certificate as CA; the 5 s limit keeps a hung transfer from
    // stalling the suite.
    pl::FetchOptions trusting() const {
        pl::FetchOptions o;
        o.ca_file = certs_.path() / "cert.pem";
        o.timeout = 5000ms;
        return o;
    }

private:
    // Declared first so it is constructed before the constructor body writes into it. It holds the
    // key, certificate and script.
    TempDir certs_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A failed ASSERT inside this void helper records a fatal failure and returns only from run, not
// from the caller.
void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd; }

}  // namespace

// One server and one key pair for the suite; each test serves a folder of its own.
class UpdateOverHttps : public ::testing::Test {
protected:
    // Runs once before the suite's tests. The key pair is made in the served root, next to the
    // per-test folders.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        server_ = new TlsServer(root_->path());
        const auto k = root_->path().string();
        run("minisign -G -W -p " + k + "/a.pub -s " + k + "/a.key");
    }
    // The server is deleted first so its process is gone before the folder it serves is removed.
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }

    // Each test gets a folder named after itself under the shared root, so tests never see each
    // other's program, signature or manifest.
    void SetUp() override {
        ASSERT_TRUE(server_->ok()) << "the local HTTPS server did not start";
        dir_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directory(root_->path() / dir_);
        spit(file("app.AppImage"), "new program bytes");
        // Signs the program bytes written just above; a test that rewrites the file afterwards
        // breaks this signature.
        run("minisign -S -s " + (root_->path() / "a.key").string() + " -m " + file("app.AppImage").string() + " -x " +
            file("app.sig").string() + " -t 'app 0.9.0'");
        // The public key is passed as Base64 of the whole .pub file, comment line included.
        pubkey_ = plugins_test::base64(test_support::read_file(root_->path() / "a.pub"));
        // The manifest offers 0.9.0 for this build's own target, with the Base64 of the whole .sig
        // file as signature.
        Json m = {{"version", "0.9.0"},
                  {"notes", "n"},
                  {"pub_date", "2024-05-01T10:00:00Z"},
                  {"platforms",
                   {{pl::updater_target(),
                     {{"url", url("app.AppImage")},
                      {"signature", plugins_test::base64(test_support::read_file(file("app.sig")))}}}}}};
        spit(file("latest.json"), m.dump());
    }

    // file and url map the same name to its path on disk and its HTTPS address.
    std::filesystem::path file(const std::string& name) const { return root_->path() / dir_ / name; }
    std::string url(const std::string& name) const { return server_->url(dir_ + "/" + name); }

    // Static because SetUpTestSuite and TearDownTestSuite are static; they own these through new
    // and delete.
    static TempDir* root_;
    static TlsServer* server_;
    std::string dir_;
    std::string pubkey_;
};
TempDir* UpdateOverHttps::root_ = nullptr;
TlsServer* UpdateOverHttps::server_ = nullptr;

// The first endpoint gives 404; the check must move on to the second instead of failing.
TEST_F(UpdateOverHttps, ChecksDownloadsAndVerifies) {
    auto opts = server_->trusting();
    // A dead endpoint first: the next one decides.
    auto found = pl::check_for_update({url("missing.json"), url("latest.json")}, "0.8.9", pl::updater_target(), opts);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.9.0");

    // Fetches the URL from the manifest and checks the bytes against the signature and pubkey_
    // before returning them.
    auto bytes = pl::download_verified(**found, pubkey_, opts);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "new program bytes");

    // With the current version equal to the offered one, the check succeeds with no update.
    auto none = pl::check_for_update({url("latest.json")}, "0.9.0", pl::updater_target(), opts);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

// The file is changed after SetUp signed it while the manifest stays the same, so only the
// signature check can catch it.
TEST_F(UpdateOverHttps, TamperedDownloadIsRefused) {
    spit(file("app.AppImage"), "new program bytes, altered");
    auto found = pl::check_for_update({url("latest.json")}, "0.8.9", pl::updater_target(), server_->trusting());
    ASSERT_TRUE(found && *found);
    auto bytes = pl::download_verified(**found, pubkey_, server_->trusting());
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("not installed"), std::string::npos) << bytes.error();
}

TEST_F(UpdateOverHttps, TransferFailuresAreErrors) {
    // Without ca_file the system's trust store is used, where the self-signed certificate is
    // absent, so the handshake must fail.
    pl::FetchOptions system_trust;  // the local certificate is not trusted by the system
    system_trust.timeout = 5000ms;
    auto untrusted = pl::https_get(url("latest.json"), system_trust);
    EXPECT_FALSE(untrusted);

    // Port 1 is never reached in this case; the error text shows the scheme is what refuses it.
    auto plain = pl::https_get("http://127.0.0.1:1/latest.json", server_->trusting());
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error().find("only https"), std::string::npos);

    // A 4-byte limit is smaller than the manifest, so the body must be cut off with an error.
    auto small = server_->trusting();
    small.max_bytes = 4;
    auto too_big = pl::https_get(url("latest.json"), small);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("larger than"), std::string::npos) << too_big.error();

    // When every endpoint fails the error carries the HTTP status; an empty endpoint list is also
    // an error.
    auto all_bad = pl::check_for_update({url("missing.json")}, "0.8.9", pl::updater_target(), server_->trusting());
    ASSERT_FALSE(all_bad);
    EXPECT_NE(all_bad.error().find("404"), std::string::npos) << all_bad.error();
    EXPECT_FALSE(pl::check_for_update({}, "0.8.9", pl::updater_target(), server_->trusting()));
}

TEST(HttpsDeadline, AServerThatNeverAnswersEndsTheTransferAtTheLimit) {
    // A loopback listener that nobody accepts from: the connection opens, the TLS
    // handshake never gets an answer, so only the whole-transfer limit can end it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the kernel pick a free loopback port; getsockname then reads which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes TCP connections into the backlog without accept, so the client connects
    // but no TLS reply ever comes.
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";

    pl::FetchOptions options;
    options.timeout = 300ms;
    auto silent = pl::https_get(url, options);
    close(fd);
    ASSERT_FALSE(silent);
    // The error text is exact: the URL, then the limit in milliseconds.
    EXPECT_EQ(silent.error(), url + ": the transfer took longer than 300 ms");
}

// The client must follow the redirect from "folder" to "folder/" and return the final 200 and the
// index file's body.
TEST_F(UpdateOverHttps, RedirectsOverHttpsAreFollowed) {
    // The file server answers a folder named without its final slash with a redirect.
    std::filesystem::create_directory(file("folder"));
    spit(file("folder/index.html"), "inside");
    auto followed = pl::https_get(url("folder"), server_->trusting());
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "inside");
}

TEST_F(UpdateOverHttps, PluginChecksThenSavesOnlyAVerifiedUpdate) {
    TempDir data;
    // Points the data folder into a temp folder; the update is expected under
    // data/<identifier>/updates/app.AppImage.
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    platform::ShellContext ctx;
    ctx.product_name = "Ovelo Test";
    ctx.version = "0.8.9";
    ctx.identifier = "com.tovrin.updater-test";
    ctx.plugin_config = {{"updater", {{"endpoints", {url("latest.json")}}, {"pubkey", pubkey_}}}};
    platform::AppBuilder b;
    // The plugin is built with the test key and the trusting options, so downloads use the local
    // certificate.
    b.plugin(pl::updater_plugin_with(pubkey_, server_->trusting()));
    // A window labelled "main" is created because the IPC calls below are injected as coming from
    // it.
    b.setup([](const platform::AppHandle& app) -> platform::Status {
        platform::WindowOptions o;
        o.label = "main";
        o.url = "http://127.0.0.1:9/";
        auto w = platform::build_webview_window(app, o);
        if (!w) return std::move(w).take_error();
        return platform::ok_status();
    });
    auto app = platform::TestApp::start(std::move(b), ctx);
    ASSERT_TRUE(app) << app.error();
    // Waits up to 10 s for an answer and turns a timeout into a failed answer, so a hung call
    // fails the check instead of blocking.
    auto call = [&](const std::string& cmd, Json args = Json::object()) {
        auto f = app->backend().inject_ipc("main", "plugin:updater|" + cmd, std::move(args));
        if (f.wait_for(10s) != std::future_status::ready) return platform::IpcAnswer{false, "no answer"};
        return f.get();
    };

    auto check = call("check");
    ASSERT_TRUE(check.ok) << check.value;
    EXPECT_EQ(check.value["version"], "0.9.0");
    EXPECT_EQ(check.value["currentVersion"], "0.8.9");
    EXPECT_EQ(check.value["date"], "2024-05-01T10:00:00Z");
    // The rid from check names which found update to download; the answer is the saved path.
    auto installed = call("download_and_install", {{"rid", check.value["rid"]}});
    ASSERT_TRUE(installed.ok) << installed.value;
    const auto saved = data.path() / "com.tovrin.updater-test" / "updates" / "app.AppImage";
    EXPECT_EQ(installed.value, saved.string());
    EXPECT_EQ(test_support::read_file(saved), "new program bytes");
    // The saved file must have the owner execute bit set.
    EXPECT_NE(std::filesystem::status(saved).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);

    // The same release, altered on the server: refused, nothing saved.
    std::filesystem::remove(saved);
    spit(file("app.AppImage"), "new program bytes, altered");
    auto again = call("check");
    ASSERT_TRUE(again.ok) << again.value;
    // A new check gives a new rid, and the previous check's rid is refused from then on.
    EXPECT_NE(again.value["rid"], check.value["rid"]);
    EXPECT_FALSE(call("download_and_install", {{"rid", check.value["rid"]}}).ok) << "an old check's update";
    auto refused = call("download_and_install", {{"rid", again.value["rid"]}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.value.get<std::string>().find("not installed"), std::string::npos) << refused.value;
    EXPECT_FALSE(std::filesystem::exists(saved));
    // install is refused because no download for this rid passed verification.
    EXPECT_FALSE(call("install", {{"rid", again.value["rid"]}}).ok) << "nothing verified to install";
    unsetenv("XDG_DATA_HOME");
}
