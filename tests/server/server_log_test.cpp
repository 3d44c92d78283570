// "server.log" set aside once it would grow past its limit: at launch and during a run.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/server.h"
#include "lib/server_log.h"
#include "server_test_util.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kId = servertest::random_id();

// A file that starts with `head` and is `size` bytes long (the rest a sparse hole).
void write_sized(const fs::path& path, const std::string& head, std::uintmax_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
    fs::resize_file(path, size);
}

std::string head_of(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string text(n, '\0');
    in.read(text.data(), static_cast<std::streamsize>(n));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

struct RotationCase {
    const char* name;
    std::uintmax_t size;
    bool rotated;
};

class ServerLogAtLaunch : public ::testing::TestWithParam<RotationCase> {};

TEST_P(ServerLogAtLaunch, IsSetAsideBeforeItWouldPassTenMebibytes) {
    const RotationCase& c = GetParam();
    servertest::ServerApp app;
    app.install(servertest::fixture("exit-early.cjs"));
    app.save_free_port();
    const fs::path log = app.log_dir() / "server.log";
    const fs::path older = app.log_dir() / "server.log.1";
    write_sized(log, "previous launches\n", c.size);
    write_sized(older, "oldest generation\n", 100);

    auto launched = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_EQ(launched->server_log, log);
    ASSERT_FALSE(
        ovelo::wait_for_server_start(launched->child, {"127.0.0.1", launched->port}, kId, launched->server_log, 60)
            .ok());
    launched->flush_log();
    const std::string fresh = "fixture: starting\nfixture: cannot start, giving up\n";
    if (c.rotated) {
        EXPECT_EQ(fresh, ostest::read_file(log));
        EXPECT_EQ(c.size, fs::file_size(older));
        EXPECT_EQ("previous launches\n", head_of(older, 18));
    } else {
        EXPECT_EQ(c.size + fresh.size(), fs::file_size(log));
        EXPECT_EQ("previous launches\n", head_of(log, 18));
        EXPECT_EQ("oldest generation\n", head_of(older, 18));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ServerLogAtLaunch,
                         ::testing::Values(RotationCase{"Small", 1000, false},
                                           // The fixture's two lines fill it to exactly 10 MiB.
                                           RotationCase{"RoomForTheOutput", ovelo::kServerLogRotateBytes - 51, false},
                                           RotationCase{"ExactlyTenMebibytes", ovelo::kServerLogRotateBytes, true},
                                           RotationCase{"OneByteMore", ovelo::kServerLogRotateBytes + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the server runs: a server that writes 25 MiB leaves a "server.log" within its
// rotation size (plus one read), the older part in "server.log.1", nothing lost between.
TEST(ServerLogDuringARun, StaysWithinItsRotationSize) {
    servertest::ServerApp app;
    app.install(servertest::fixture("chatty-server.cjs"));
    app.save_free_port();
    auto launched = ovelo::launch_server(app.handle(), kToken, kId);
    ASSERT_TRUE(launched.ok()) << launched.error();
    ovelo::ServerProcessGuard guard(std::move(launched->child));
    ASSERT_TRUE(ovelo::wait_for_server_start(*guard.child, launched->addr, kId, launched->server_log, 60).ok());
    const fs::path log = app.log_dir() / "server.log";
    const fs::path older = app.log_dir() / "server.log.1";
    ASSERT_TRUE(ostest::eventually([&] { return ostest::read_file(log).ends_with("done\n"); }, 30s));
    const std::uintmax_t bound = ovelo::kServerLogRotateBytes + 64 * 1024;
    EXPECT_LE(fs::file_size(log), bound);
    EXPECT_LE(fs::file_size(older), bound);
    // The newest line of the older file is followed by the first line of the newer one.
    const std::string newer_text = ostest::read_file(log);
    const std::string older_text = ostest::read_file(older);
    const int first = std::stoi(newer_text.substr(0, 8));
    const std::size_t last_line = older_text.rfind('\n', older_text.size() - 2) + 1;
    EXPECT_EQ(std::stoi(older_text.substr(last_line, 8)), first - 1);
    ovelo::stop_server_process(guard);
}

TEST(ServerLogRotation, AMissingLogIsLeftAlone) {
    ostest::TempDir dir;
    ovelo::rotate_server_log(dir / "server.log");
    EXPECT_FALSE(fs::exists(dir / "server.log"));
    EXPECT_FALSE(fs::exists(dir / "server.log.1"));
}

}  // namespace
