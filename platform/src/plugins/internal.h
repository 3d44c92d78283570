// The stock facilities' building blocks that work without an application: the
// single-instance channel, the autostart entry, the window-state file, the update
// manifest and its signature. The plugins in this folder are thin layers over these.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/result.h"

namespace platform::plugins {

// ---- Single instance ----------------------------------------------------------

// What a later launch hands over.
struct LaunchMessage {
    std::vector<std::string> args;
    std::string cwd;
};

inline constexpr std::size_t kMaxLaunchMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxLaunchArgs = 4096;

// Wire form: "OSI1", a 4-byte little-endian body length, then the body: the
// working folder and the arguments, each as a 4-byte length and its bytes.
std::string encode_launch_message(const LaunchMessage& message);
// Checks everything: magic, lengths, counts, UTF-8, no NUL bytes.
Result<LaunchMessage> decode_launch_message(std::string_view bytes);

// The per-user folder holding the lock and the socket: $XDG_RUNTIME_DIR when it is a
// folder of this user that nobody else may write to, else the folder "ovelo-runtime"
// inside the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), created 0700 and
// refused unless this user owns it. (In a folder others can write to, such as /tmp, another
// user could hold the lock first, or listen on the socket and receive every launch.)
Result<std::filesystem::path> single_instance_dir();

// Both ends of the hand-over talk only to a peer of their own user: refuses a peer whose
// user id (as the kernel gives it for the socket) is not `own_uid`.
Status check_handover_peer(std::uint32_t peer_uid, std::uint32_t own_uid);

// The running instance's side: holds the lock and accepts hand-overs on a thread of
// its own until destroyed.
class SingleInstanceServer {
public:
    virtual ~SingleInstanceServer() = default;
    virtual std::filesystem::path socket_path() const = 0;
};

using LaunchReceiver = std::function<void(LaunchMessage)>;

struct ClaimOptions {
    // How long a launch that finds the lock taken keeps trying to reach its holder.
    std::chrono::milliseconds handover_timeout{5000};
    // How long the running instance waits for one message.
    std::chrono::milliseconds read_timeout{2000};
};

// Takes the lock "{name}.lock" in `dir` and listens on "{name}.sock"; `receive`
// runs on the listening thread for every valid hand-over. When another process
// holds the lock, sends `message` to it and gives nullptr. `held_elsewhere`, when given,
// is set once the lock was found taken (an error after that is a failed hand-over).
Result<std::unique_ptr<SingleInstanceServer>> claim_single_instance(const std::filesystem::path& dir,
                                                                    const std::string& name,
                                                                    const LaunchMessage& message,
                                                                    LaunchReceiver receive, ClaimOptions options = {},
                                                                    bool* held_elsewhere = nullptr);

// An identifier made safe for a file name (letters, digits, '.', '-', '_').
std::string file_name_for(const std::string& identifier);

// ---- Launch at login --------------------------------------------------------------

// "$XDG_CONFIG_HOME/autostart/{identifier}.desktop" ($HOME/.config when unset).
Result<std::filesystem::path> autostart_entry_path(const std::string& identifier);
// One Exec argument, quoted and escaped as desktop entries want it.
std::string desktop_exec_arg(const std::string& arg);
// The entry: `exe` with `args` as its Exec line and as its TryExec (so that an entry left
// behind by a removed program is not run), `icon` the icon name the installed launcher uses.
std::string autostart_entry_text(const std::string& app_name, const std::string& icon, const std::filesystem::path& exe,
                                 const std::vector<std::string>& args);

// ---- Window state -----------------------------------------------------------------

struct SavedWindow {
    int width = 0, height = 0, x = 0, y = 0;
    bool maximized = false, visible = true, decorated = true, fullscreen = false;
};
using WindowStateMap = std::map<std::string, SavedWindow>;

inline constexpr const char* kWindowStateFile = ".window-state.json";

// A missing or unreadable file reads as empty; entries that make no sense are dropped.
WindowStateMap read_window_state(const std::filesystem::path& file);
Status write_window_state(const std::filesystem::path& file, const WindowStateMap& state);

// ---- Updater ----------------------------------------------------------------------

// Checks a minisign signature of `data`. `pubkey` is the Base64 of the public key
// file, `signature` the Base64 of the ".minisig" file. Both the plain ("Ed") and the
// pre-hashed ("ED", BLAKE2b-512) forms are accepted; the key id, the signature and
// the trusted comment's global signature must all hold.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view pubkey, std::string_view signature);
// Checks that `pubkey` is a usable public key in that form.
Status check_minisign_public_key(std::string_view pubkey);

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
};
// "1.2.3", "v1.2.3-beta.1+build"; build metadata is dropped.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence as semantic versioning defines it: <0, 0, >0.
int compare_semver(const SemVer& a, const SemVer& b);

struct FetchOptions {
    std::optional<std::filesystem::path> ca_file;  // trust this CA instead of the system's
    std::chrono::milliseconds timeout{60000};  // whole transfer
    std::size_t max_bytes = 512u * 1024 * 1024;
};
struct FetchResponse {
    long status = 0;
    std::string body;
};
// GET over HTTPS only (redirects too), with certificate and host verification.
Result<FetchResponse> https_get(const std::string& url, const FetchOptions& options);

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
    Json raw;
};

// "linux-x86_64", "linux-aarch64", ...
std::string updater_target();
// Reads a release manifest: nothing when it offers no newer version for `target`.
Result<std::optional<UpdateInfo>> parse_release_manifest(const Json& manifest, const std::string& current_version,
                                                         const std::string& target);
// Asks each endpoint in turn; the first one that answers decides.
Result<std::optional<UpdateInfo>> check_for_update(const std::vector<std::string>& endpoints,
                                                   const std::string& current_version, const std::string& target,
                                                   const FetchOptions& options);
// Fetches the update and keeps it only when its signature holds.
Result<std::string> download_verified(const UpdateInfo& update, std::string_view pubkey, const FetchOptions& options);

// The updater facility with its transfer settings given (updater_plugin uses the defaults).
Plugin updater_plugin_with(const std::string& pubkey, FetchOptions fetch);

}  // namespace platform::plugins
