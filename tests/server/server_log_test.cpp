// "server.log" set aside at launch once it has grown past its limit.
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

TEST_P(ServerLogAtLaunch, IsSetAsideOnlyAboveTenMebibytes) {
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
    ASSERT_FALSE(ovelo::wait_for_server_start(launched->child, {"127.0.0.1", launched->port}, kId,
                                              launched->server_log, 60)
                     .ok());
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
                                           RotationCase{"ExactlyTenMebibytes", ovelo::kServerLogRotateBytes, false},
                                           RotationCase{"OneByteMore", ovelo::kServerLogRotateBytes + 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLogRotation, AMissingLogIsLeftAlone) {
    ostest::TempDir dir;
    ovelo::rotate_server_log(dir / "server.log");
    EXPECT_FALSE(fs::exists(dir / "server.log"));
    EXPECT_FALSE(fs::exists(dir / "server.log.1"));
}

}  // namespace
