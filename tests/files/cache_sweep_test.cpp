/*
 * Tests the cache-sweep helpers against real temporary trees. dir_size adds up the regular files
 * under a folder without following links found inside it, and remove_dir_measured deletes a tree
 * and returns only the bytes that actually went. clear_app_cache_blocking applies both to the
 * shell's cache folder and to the webview profile caches. Each test builds its own TempDir or
 * ShellFolders, so no tree carries over between tests. Every expected total can be summed by hand
 * from the write_sized calls.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native_prefs/cache_sweep.h"
#include "support.h"

namespace {
using namespace files_test;

// A tree of 1,500 bytes with a link to a folder of 100,000 bytes and a link to a file.
struct LinkedTree {
    // tmp is declared first because tree and elsewhere are initialised from its path, and members
    // are initialised in declaration order.
    TempDir tmp;
    fs::path tree = tmp.path / "tree";
    fs::path elsewhere = tmp.path / "elsewhere";
    LinkedTree() {
        write_sized(tree / "a", 1000);
        write_sized(tree / "sub" / "deeper" / "b", 500);
        fs::create_directories(tree / "empty");
        write_sized(elsewhere / "big", 100'000);
        // The link leads to 100,000 bytes, so any total that includes them shows at once that a
        // link was followed.
        fs::create_directory_symlink(elsewhere, tree / "sub" / "to-folder");
        fs::create_symlink(elsewhere / "big", tree / "to-file");
    }
};

TEST(DirSize, AddsFileSizesAndNeverFollowsLinksInside) {
    LinkedTree t;
    // 1000 bytes from "a" plus 500 from "sub/deeper/b"; the 100,000 bytes behind "to-folder" and
    // "to-file" are not counted.
    EXPECT_EQ(ovelo::dir_size(t.tree), 1500u);
    EXPECT_EQ(ovelo::dir_size(t.tree / "sub"), 500u);
    EXPECT_EQ(ovelo::dir_size(t.tree / "empty"), 0u);
    EXPECT_EQ(ovelo::dir_size(t.tree / "missing"), 0u);
    // dir_size only lists folders, so a file path yields 0 rather than the file's own 1000 bytes.
    EXPECT_EQ(ovelo::dir_size(t.tree / "a"), 0u) << "a plain file cannot be listed";
    // Only links found during the walk are skipped; a link given as the starting path is resolved.
    EXPECT_EQ(ovelo::dir_size(t.tree / "sub" / "to-folder"), 100'000u) << "the path itself is listed wherever it leads";
}

TEST(DirSize, AnEntryWhoseSizeCannotBeReadIsSkippedAndTheRestCounted) {
    LinkedTree t;
    // A FIFO has no size to read; it sits among the entries of both folders.
    ASSERT_EQ(::mkfifo((t.tree / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t.tree / "sub" / "deeper" / "pipe").c_str(), 0600), 0);
    for (int i = 0; i < 20; ++i) write_sized(t.tree / "sub" / ("n" + std::to_string(i)), 10);
    // The 1500 bytes of the tree plus 20 files of 10 bytes make 1700; the two FIFOs add nothing
    // and do not stop the count of their neighbours.
    EXPECT_EQ(ovelo::dir_size(t.tree), 1700u);
    // Removal reports the same 1700, and the FIFOs are deleted with everything else;
    // symlink_status makes a dangling leftover count as present too.
    EXPECT_EQ(ovelo::remove_dir_measured(t.tree), 1700u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree)));
}

TEST(RemoveDirMeasured, CountsWhatDisappeared) {
    LinkedTree t;
    EXPECT_EQ(ovelo::remove_dir_measured(t.tree / "a"), 0u) << "a plain file is refused";
    EXPECT_TRUE(fs::exists(t.tree / "a"));

    // The link itself is deleted, but its target's bytes stay on disk, so none are counted.
    EXPECT_EQ(ovelo::remove_dir_measured(t.tree / "sub" / "to-folder"), 0u) << "a link frees nothing";
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree / "sub" / "to-folder")));

    // A fresh link is added so that removing the whole tree must unlink it without descending into
    // it.
    fs::create_directory_symlink(t.elsewhere, t.tree / "sub" / "again");
    EXPECT_EQ(ovelo::remove_dir_measured(t.tree), 1500u);
    EXPECT_FALSE(fs::exists(t.tree));
    EXPECT_EQ(ovelo::dir_size(t.elsewhere), 100'000u) << "linked folders stay untouched";

    // A path that no longer exists frees 0 bytes.
    EXPECT_EQ(ovelo::remove_dir_measured(t.tree), 0u) << "nothing left";
}

// Marks a file immutable so that nobody, root included, can delete it; cleared again at the end.
class Immutable {
public:
    // Uses the get-flags and set-flags ioctls to add FS_IMMUTABLE_FL; ok_ stays false if open or
    // either ioctl fails, for example on a file system without the flag or without the right to
    // set it.
    explicit Immutable(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY)) {
        int flags = 0;
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // Clears the flag only when the constructor set it, so the file can be deleted afterwards; the
    // descriptor is closed whenever open succeeded.
    ~Immutable() {
        int flags = 0;
        if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    // Holds -1 when open failed, which is what both the constructor and the destructor check.
    int fd_;
    bool ok_ = false;
};

TEST(RemoveDirMeasured, PartlyDeletedTreeCountsWhatWent) {
    TempDir tmp;
    const fs::path tree = tmp.path / "tree";
    write_sized(tree / "goes", 700);
    write_sized(tree / "held" / "locked", 300);
    write_sized(tree / "held" / "also-goes", 50);
    // lock is declared after tmp, so it is destroyed first and the flag is cleared before TempDir
    // removes the tree.
    Immutable lock(tree / "held" / "locked");
    // Skipping rather than failing keeps the test usable on file systems where the flag cannot be
    // set.
    if (!lock.ok()) GTEST_SKIP() << "this file system cannot mark files immutable";

    // 700 from "goes" plus 50 from "also-goes"; the 300 locked bytes stay, and so does their
    // folder "held".
    EXPECT_EQ(ovelo::remove_dir_measured(tree), 750u);
    EXPECT_TRUE(fs::exists(tree / "held" / "locked"));
    EXPECT_FALSE(fs::exists(tree / "goes"));
}

TEST(ClearAppCache, SweepsTheCacheFolderAndTheWebviewCaches) {
    ShellFolders shell;
    const fs::path cache = shell.cache_dir();
    const fs::path elsewhere = shell.root.path / "elsewhere";
    write_sized(elsewhere / "big", 100'000);

    // The lower-case "logs" folder and "EBWebView" in the cache are kept, while every other folder
    // at the cache root is swept and plain files there stay.
    write_sized(cache / "logs" / "desktop.log", 100);
    write_sized(cache / "EBWebView" / "Default" / "Cache" / "x", 100);
    write_sized(cache / "node-compile-cache" / "v22" / "a", 1000);
    write_sized(cache / "node-compile-cache" / "b", 500);
    write_sized(cache / "Logs" / "c", 7);
    write_sized(cache / "stray.bin", 50);
    write_sized(cache / "holder" / "d", 3);
    fs::create_directory_symlink(elsewhere, cache / "holder" / "link");
    fs::create_directory_symlink(elsewhere, cache / "top-link");

    const fs::path profiles = shell.local_data_dir() / "EBWebView";
    write_sized(profiles / "Default" / "Cache" / "e", 10);
    write_sized(profiles / "Default" / "Code Cache" / "js" / "f", 20);
    write_sized(profiles / "Default" / "GPUCache" / "g", 30);
    write_sized(profiles / "Default" / "Local Storage" / "h", 40);
    write_sized(profiles / "Profile 1" / "Cache" / "i", 5);
    write_sized(profiles / "Local State", 60);

    // Cache folders give 1500 + 7 + 3 (the link inside "holder" is not followed, "top-link" adds
    // nothing) and webview caches give 10 + 20 + 30 + 5; "Local Storage" and "Local State" are
    // spared, so 1585 in all.
    EXPECT_EQ(ovelo::clear_app_cache_blocking(shell.handle()), 1500u + 7 + 3 + 10 + 20 + 30 + 5);

    for (const fs::path& kept : {cache / "logs" / "desktop.log", cache / "EBWebView" / "Default" / "Cache" / "x",
                                 cache / "stray.bin", elsewhere / "big", profiles / "Default" / "Local Storage" / "h",
                                 profiles / "Profile 1", profiles / "Local State"}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    for (const fs::path& gone : {cache / "node-compile-cache", cache / "Logs", cache / "holder", cache / "top-link",
                                 profiles / "Default" / "Cache", profiles / "Default" / "Code Cache",
                                 profiles / "Default" / "GPUCache", profiles / "Profile 1" / "Cache"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }

    // Everything removable went in the first sweep, so nothing is left to count.
    EXPECT_EQ(ovelo::clear_app_cache_blocking(shell.handle()), 0u) << "a second sweep finds nothing";
}

TEST(ClearAppCache, WithoutFoldersFreesNothing) {
    ShellFolders shell;
    // Neither the cache folder nor the profile folder exists here, which is not an error.
    EXPECT_EQ(ovelo::clear_app_cache_blocking(shell.handle()), 0u);
}

}  // namespace
