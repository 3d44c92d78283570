// The server's PATH, resource paths and the extended-length prefix rule.
#include <gtest/gtest.h>

#include "lib/server.h"

namespace fs = std::filesystem;

namespace {

TEST(ServerPathEnv, WindowsRules) {
    // A runtime path mixing backslashes and a forward slash, as a joined install path can; its
    // folder is what must lead the child's PATH.
    const fs::path runtime = R"(C:\Programs\Ovelo\resources/node/node.exe)";
    const std::string folder = R"(C:\Programs\Ovelo\resources/node)";
    struct Case {
        std::optional<std::string> shell_path;
        std::optional<std::string> child_path;
    };
    // On Windows a missing or empty shell PATH still leaves a trailing ";" after the runtime
    // folder, and empty entries are kept. An entry with quoted pieces, C:\some";"dir, is rewritten
    // as one quoted entry around its ";", and quotes around an entry that holds no ";" are
    // dropped.
    const Case cases[] = {
        {R"(C:\A;C:\B)", folder + R"(;C:\A;C:\B)"},
        {std::nullopt, folder + ";"},
        {"", folder + ";"},
        {R"(C:\A;;C:\B;)", folder + R"(;C:\A;;C:\B;)"},
        {R"(C:\some";"dir;C:\B)", folder + R"(;"C:\some;dir";C:\B)"},
        {R"("C:\Program Files\x";C:\B)", folder + R"(;C:\Program Files\x;C:\B)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ovelo::server_path_env(runtime, c.shell_path, true), c.child_path) << c.shell_path.value_or("<none>");

    // A runtime folder containing ";" is quoted so it stays one entry.
    EXPECT_EQ(ovelo::server_path_env(R"(C:\a;b\resources/node/node.exe)", R"(C:\A)", true),
              R"("C:\a;b\resources/node";C:\A)");
    // A runtime folder containing a double quote cannot be quoted, so the expected result is no
    // PATH at all.
    EXPECT_EQ(ovelo::server_path_env(R"(C:\a"b\resources/node/node.exe)", R"(C:\A)", true), std::nullopt);
}

TEST(ServerPathEnv, PosixRules) {
    const fs::path runtime = "/opt/ovelo/resources/node/node";
    struct Case {
        std::optional<std::string> shell_path;
        std::optional<std::string> child_path;
    };
    // Unlike Windows, a missing or empty shell PATH gives the runtime folder alone, with no
    // trailing separator.
    const Case cases[] = {
        {"/usr/local/bin:/usr/bin", "/opt/ovelo/resources/node:/usr/local/bin:/usr/bin"},
        {std::nullopt, "/opt/ovelo/resources/node"},
        {"", "/opt/ovelo/resources/node"},
        // Empty entries would mean the current folder: they are left out.
        {"/usr/bin::/bin:", "/opt/ovelo/resources/node:/usr/bin:/bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ovelo::server_path_env(runtime, c.shell_path, false), c.child_path)
            << c.shell_path.value_or("<none>");
    // A runtime folder containing ":", the POSIX separator, cannot be written as one entry, so no
    // PATH is produced; a runtime path of "/" gives none either.
    EXPECT_EQ(ovelo::server_path_env("/opt/a:b/resources/node/node", "/usr/bin", false), std::nullopt);
    EXPECT_EQ(ovelo::server_path_env("/", "/usr/bin", false), std::nullopt);
}

TEST(ServerResources, PathsAreJoinedAsWritten) {
#ifdef _WIN32
    // The parts are joined without normalising separators: on Windows the forward slashes inside
    // "resources/server" and "resources/node" stay, and "\" is added only at the joins.
    EXPECT_EQ(ovelo::server_script_path(R"(C:\Programs\Ovelo)").string(),
              R"(C:\Programs\Ovelo\resources/server\desktop-server.cjs)");
    EXPECT_EQ(ovelo::server_runtime_path(R"(C:\Programs\Ovelo)").string(),
              R"(C:\Programs\Ovelo\resources/node/node.exe)");
#else
    EXPECT_EQ(ovelo::server_script_path("/opt/ovelo").string(), "/opt/ovelo/resources/server/desktop-server.cjs");
    EXPECT_EQ(ovelo::server_runtime_path("/opt/ovelo").string(), "/opt/ovelo/resources/node/node");
#endif
}

TEST(ExtendedLengthPrefix, DroppedOnlyWhenThePlainFormIsTheSame) {
    struct Case {
        std::string given;
        std::string used;
    };
    // The "\\?\" prefix is dropped only for a plain drive path. It is kept for UNC paths, reserved
    // device names such as CON or lpt1.txt, a trailing dot, "..", a forward slash, a doubled
    // backslash, and a 307-character path longer than the classic 260-character limit, because
    // without the prefix each of these would name something else or fail.
    const Case cases[] = {
        {R"(\\?\C:\Programs\Ovelo)", R"(C:\Programs\Ovelo)"},
        {R"(\\?\d:\)", R"(d:\)"},
        {R"(C:\Programs\Ovelo)", R"(C:\Programs\Ovelo)"},
        {R"(\\?\UNC\server\share\Ovelo)", R"(\\?\UNC\server\share\Ovelo)"},
        {R"(\\?\C:\Programs\CON\x)", R"(\\?\C:\Programs\CON\x)"},
        {R"(\\?\C:\Programs\lpt1.txt)", R"(\\?\C:\Programs\lpt1.txt)"},
        {R"(\\?\C:\Programs\trailing.)", R"(\\?\C:\Programs\trailing.)"},
        {R"(\\?\C:\Programs\..\x)", R"(\\?\C:\Programs\..\x)"},
        {R"(\\?\C:\a/b)", R"(\\?\C:\a/b)"},
        {R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
        {R"(\\?\C:\)" + std::string(300, 'x'), R"(\\?\C:\)" + std::string(300, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(ovelo::strip_extended_length_prefix(c.given).string(), c.used) << c.given;
}

}  // namespace
