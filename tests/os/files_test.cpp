// Files written whole: a temporary file renamed over the target.
#include <gtest/gtest.h>

#include "os/os_test_util.h"
#include "platform/os.h"

namespace os = platform::os;
namespace fs = std::filesystem;

namespace {

// Missing folders a and b are created. A shorter second write leaves nothing of the first, and the
// default .tmp file is gone afterwards.
TEST(AtomicWrite, CreatesTheFolderAndReplacesTheWholeFile) {
    ostest::TempDir dir;
    const fs::path file = dir / "a/b/state.json";
    ASSERT_TRUE(os::write_file_atomically(file, "first version, rather long"));
    EXPECT_EQ(ostest::read_file(file), "first version, rather long");
    ASSERT_TRUE(os::write_file_atomically(file, "second"));
    EXPECT_EQ(ostest::read_file(file), "second");
    EXPECT_FALSE(fs::exists(dir / "a/b/state.json.tmp"));
}

TEST(AtomicWrite, SetsThePermissionsBeforeTheFileAppears) {
    ostest::TempDir dir;
    using fs::perms;
    // Two modes, one with execute bits and one without, are written with a custom .part suffix.
    // The second pass replaces the file from the first, so its mode must come from that write
    // alone.
    for (perms mode :
         {perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
          perms::owner_read | perms::owner_write | perms::group_read | perms::others_read}) {
        const fs::path file = dir / "update.bin";
        ASSERT_TRUE(os::write_file_atomically(file, "bytes", mode, ".part"));
        EXPECT_EQ(fs::status(file).permissions(), mode);
        EXPECT_FALSE(fs::exists(dir / "update.bin.part"));
    }
}

TEST(AtomicWrite, AFailedRenameLeavesTheTargetAndNoTemporaryFile) {
    ostest::TempDir dir;
    const fs::path target = dir / "taken";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
    // The error text names the step that failed: "cannot write" for a failed rename here, and
    // "cannot create" when a folder cannot be made.
    platform::Status written = os::write_file_atomically(target, "text");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("cannot write"), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The temporary file is removed even though the rename failed.
    EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
}

TEST(AtomicWrite, AFolderThatCannotBeMadeIsReported) {
    ostest::TempDir dir;
    ostest::write_file(dir / "plain", "a file, not a folder");
    // A plain file stands where a folder is needed, so the parent folders cannot be created.
    platform::Status written = os::write_file_atomically(dir / "plain/sub/file", "text");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("cannot create"), std::string::npos) << written.error();
}

}  // namespace
