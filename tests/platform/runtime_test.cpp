// Threads, the task runtime's pools, and the application folders.
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support.h"

namespace platform_test {
namespace {

// Reads the calling thread's name into a zeroed 32-byte buffer; the kernel truncates names, so a
// long requested name comes back shortened.
std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Reads the calling thread's actual stack size from the attributes that pthread_getattr_np fills
// in; the attribute object must be destroyed after use.
std::size_t current_stack_size() {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// 8 << 20 is 8 × 1,048,576 = 8,388,608 bytes. The size is checked with GE because the stack may be
// rounded up.
TEST(Threads, NamedThreadWithStackSize) {
    std::promise<std::pair<std::string, std::size_t>> seen;
    // The promise carries the name and stack size back from the detached thread, and get() blocks
    // until that thread has set them.
    ASSERT_TRUE(platform::spawn_named_thread("a-rather-long-thread-name", std::size_t{8} << 20, [&] {
        seen.set_value({current_thread_name(), current_stack_size()});
    }));
    auto [name, stack] = seen.get_future().get();
    EXPECT_EQ("a-rather-long-t", name);  // the kernel keeps 15 bytes
    EXPECT_GE(stack, std::size_t{8} << 20);
}

// join must wait out the 20 ms sleep, so name is already written when it is checked; nullopt
// requests no particular stack size.
TEST(Threads, JoinableThreadIsWaitedFor) {
    std::string name;
    auto handle = platform::spawn_joinable_thread("ctx", std::nullopt, [&] {
        std::this_thread::sleep_for(20ms);
        name = current_thread_name();
    });
    ASSERT_TRUE(handle);
    handle->join();
    EXPECT_EQ("ctx", name);
}

// spawn_async_command returns nothing to wait on, so a promise carries the worker's thread id
// back; a different id from the test thread's shows the job ran elsewhere.
TEST(Runtime, AsyncAndBlockingJobsRunOffTheCallingThread) {
    auto app = start();
    const auto& h = app.handle();
    std::promise<std::thread::id> async_ran;
    platform::spawn_async_command(h, [&] { async_ran.set_value(std::this_thread::get_id()); });
    auto async_id = async_ran.get_future();
    ASSERT_EQ(std::future_status::ready, async_id.wait_for(2s));
    EXPECT_NE(std::this_thread::get_id(), async_id.get());

    // spawn_blocking returns a task, and await_task yields the job's value, 41 + 1 = 42, or an
    // error.
    auto task = platform::spawn_blocking<int>(h, [] { return 41 + 1; });
    auto result = platform::await_task(task);
    ASSERT_TRUE(result);
    EXPECT_EQ(42, *result);
}

TEST(Runtime, JobsLeftWhenTheAppEndsAreDestroyedUnrun) {
    auto app = start();
    const auto& h = app.handle();
    // Occupy every thread of the blocking pool so that one more task has to wait.
    constexpr int kPoolThreads = 64;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < kPoolThreads; ++i)
        platform::detail::submit_blocking(h, [&started, released] {
            ++started;
            released.wait();
        });
    // The pool is known to be full only once all 64 jobs have started; waiting any shorter could
    // let the next task run.
    ASSERT_TRUE(wait_until([&] { return started.load() == kPoolThreads; }, 5s));
    std::atomic<bool> ran{false};
    auto waiting = platform::spawn_blocking<int>(h, [&ran] {
        ran = true;
        return 1;
    });
    platform::exit_app(h, 0);
    ASSERT_EQ(0, app.wait_exit(2s));
    // The queued task never got a pool thread before the loop ended, so awaiting it yields the
    // cancellation error instead of 1.
    auto result = platform::await_task(waiting);
    ASSERT_FALSE(result);
    EXPECT_EQ("task was cancelled before it completed", result.error());
    // Releasing the blocked jobs only after the exit lets the pool threads finish.
    release.set_value();

    // After the end, new jobs are dropped at once as well.
    auto late = platform::spawn_blocking<int>(h, [] { return 2; });
    EXPECT_FALSE(platform::await_task(late));
    // The flag belongs to the queued task, which must still not have run after the pool threads
    // were freed.
    EXPECT_FALSE(ran.load());
}

// ---- application folders -------------------------------------------------------------

class ScopedEnv {
public:
    // For each variable it first saves the current value (nullopt when unset), then sets the given
    // value or unsets it for nullopt. Names are kept as raw pointers, so they must outlive the
    // object, as string literals do.
    explicit ScopedEnv(std::vector<std::pair<const char*, std::optional<std::string>>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = ::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }
    // Puts back every saved value in saving order, unsetting variables that were unset before.
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Absolute XDG folders are used as given with the identifier appended, and logs go to "logs" under
// the data folder. Relative, empty or unset values fall back to HOME with .config, .local/share or
// .cache. With neither XDG values nor HOME, the result is the "unknown path" error.
TEST(AppFolders, XdgFoldersThenHomeThenUnknown) {
    auto app = start();
    const auto& h = app.handle();
    {
        ScopedEnv env({{"XDG_CONFIG_HOME", "/x/config"},
                       {"XDG_DATA_HOME", "/x/data"},
                       {"XDG_CACHE_HOME", "/x/cache"},
                       {"HOME", "/home/u"}});
        EXPECT_EQ("/x/config/com.example.shell-test", platform::app_config_dir(h)->string());
        EXPECT_EQ("/x/data/com.example.shell-test", platform::app_local_data_dir(h)->string());
        EXPECT_EQ("/x/cache/com.example.shell-test", platform::app_cache_dir(h)->string());
        EXPECT_EQ("/x/data/com.example.shell-test/logs", platform::app_log_dir(h)->string());
    }
    {
        ScopedEnv env({{"XDG_CONFIG_HOME", "relative"},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"XDG_CACHE_HOME", ""},
                       {"HOME", "/home/u"}});
        EXPECT_EQ("/home/u/.config/com.example.shell-test", platform::app_config_dir(h)->string());
        EXPECT_EQ("/home/u/.local/share/com.example.shell-test/logs", platform::app_log_dir(h)->string());
        EXPECT_EQ("/home/u/.cache/com.example.shell-test", platform::app_cache_dir(h)->string());
    }
    {
        ScopedEnv env({{"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
        EXPECT_EQ("unknown path", platform::app_config_dir(h).error());
        EXPECT_EQ("unknown path", platform::app_log_dir(h).error());
    }
}

// Without a resource folder in the context, resource_dir gives a folder that holds a test_platform
// entry; a folder set in the context is returned exactly as given.
TEST(AppFolders, ResourceFolderFromTheContextOrBesideTheExecutable) {
    {
        auto app = start();
        auto dir = platform::resource_dir(app.handle());
        ASSERT_TRUE(dir);
        EXPECT_TRUE(std::filesystem::exists(*dir / "test_platform"));
    }
    auto context = test_context();
    context.resource_dir = "/opt/shell/resources";
    auto app = start({}, context);
    EXPECT_EQ("/opt/shell/resources", platform::resource_dir(app.handle())->string());
}

}  // namespace
}  // namespace platform_test
