// The updater: checks the configured release manifest, downloads the update and keeps
// it only when its minisign signature holds against the compiled-in key.
//
// Installing on Linux saves the verified file in the "updates" folder of the local data
// folder and answers its path: a packaged program cannot safely replace itself, so the
// new version takes effect when the user (or the package manager) puts it in place.
#include <mutex>

#include <fmt/format.h>

#include "platform/command_table.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "plugins/internal.h"

namespace platform {

namespace {

using plugins::UpdateInfo;

// pubkey, endpoints and fetch are set once at setup. The fields from m down are read and written
// under m by the worker commands.
struct UpdaterState {
    std::string pubkey;
    std::vector<std::string> endpoints;
    plugins::FetchOptions fetch;

    std::mutex m;
    // Each check that finds an update takes the next id, so the first gets 1 and the next 2.
    // pending_rid 0 means the last check found nothing.
    std::uint64_t next_rid = 1;
    std::uint64_t pending_rid = 0;  // the update the last check found
    std::optional<UpdateInfo> pending;
    // Belongs to pending_rid and is cleared by every successful check. It is shared so that
    // install can write the bytes outside the lock even if a check drops them meanwhile.
    std::shared_ptr<const std::string> downloaded;  // its verified bytes
};

// A missing "updater" section or "endpoints" list gives an empty list, which check_for_update
// later reports. A list that is malformed or not https fails setup.
Result<std::vector<std::string>> configured_endpoints(const ShellContext& ctx) {
    std::vector<std::string> out;
    const Json& cfg = ctx.plugin_config;
    if (!cfg.is_object() || !cfg.contains("updater")) return out;
    const Json& updater = cfg["updater"];
    if (!updater.is_object() || !updater.contains("endpoints")) return out;
    const Json& list = updater["endpoints"];
    if (!list.is_array()) return make_error("updater: \"endpoints\" must be a list of addresses");
    for (const auto& e : list) {
        if (!e.is_string()) return make_error("updater: \"endpoints\" must be a list of addresses");
        auto url = e.get<std::string>();
        if (!url.starts_with("https://"))
            return make_error(fmt::format("updater: endpoint {} does not use https", url));
        out.push_back(std::move(url));
    }
    return out;
}

// The rid in the answer lets later commands name this exact update. A missing date or notes become
// null.
Json describe(const UpdateInfo& u, std::uint64_t rid) {
    return Json{{"rid", rid},
                {"currentVersion", u.current_version},
                {"version", u.version},
                {"date", u.pub_date ? Json(*u.pub_date) : Json(nullptr)},
                {"body", u.notes ? Json(*u.notes) : Json(nullptr)},
                {"rawJson", u.raw}};
}

// The update of `rid` (or the latest one when the call names none).
Result<std::pair<std::uint64_t, UpdateInfo>> pending_update(UpdaterState& st, const Invocation& inv) {
    auto rid = read_optional_command_arg<std::uint64_t>(inv, "rid");
    if (!rid) return std::move(rid).take_error();
    std::lock_guard l(st.m);
    // A rid that is given must equal the pending one, so an explicit 0 never matches. The info is
    // copied out so the caller can work without the lock.
    if (!st.pending || (*rid && **rid != st.pending_rid))
        return make_error("there is no such update; check for updates first");
    return std::pair{st.pending_rid, *st.pending};
}

// The network transfer and verification run without the lock. The bytes are kept only if no check
// changed pending_rid meanwhile: a download for rid 3 that finishes after a check found rid 4
// fails.
Status download(UpdaterState& st, std::uint64_t rid, const UpdateInfo& update) {
    auto bytes = plugins::download_verified(update, st.pubkey, st.fetch);
    if (!bytes) return std::move(bytes).take_error();
    std::lock_guard l(st.m);
    if (st.pending_rid != rid) return make_error("a newer check replaced this update");
    st.downloaded = std::make_shared<const std::string>(std::move(*bytes));
    return ok_status();
}

std::string update_file_name(const UpdateInfo& update) {
    std::string path = update.url.substr(0, update.url.find_first_of("?#"));
    std::string last = path.substr(path.find_last_of('/') + 1);
    return last.empty() ? plugins::file_name_for("update-" + update.version) : plugins::file_name_for(last);
}

// Saves the verified update; gives the saved file's path.
Result<std::string> install(UpdaterState& st, const AppHandle& app, std::uint64_t rid, const UpdateInfo& update) {
    std::shared_ptr<const std::string> bytes;
    {
        std::lock_guard l(st.m);
        // Only bytes downloaded for this same rid are used.
        if (st.pending_rid == rid) bytes = st.downloaded;
    }
    if (!bytes) return make_error("the update has not been downloaded yet");
    auto dir = app_local_data_dir(app);
    if (!dir) return make_error(fmt::format("the update was not installed: {}", dir.error()));
    auto target = *dir / "updates" / update_file_name(update);
    using std::filesystem::perms;
    // A name ending in .AppImage, in any case, is written runnable with mode 0755. Any other file
    // gets 0644.
    const bool runnable = os::ends_with_ignoring_ascii_case(os::path_to_utf8(target.filename()), ".AppImage");
    const perms mode =
        runnable ? perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec
                 : perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    Status written = os::write_file_atomically(target, *bytes, mode, ".part");
    if (!written) return make_error(fmt::format("the update was not installed: {}", written.error()));
    return target.string();
}

// Runs `body` on the worker pool with the updater's state.
template <class F>
Command on_worker(const char* name, F body) {
    return command(name, [body](Invocation& inv) -> Answer {
        auto st = lookup_state<UpdaterState>(inv.app);
        if (!st) return make_error("the updater is not set up");
        spawn_async_command(inv.app, [inv, st, body]() mutable { body(*st, inv); });
        return Answer::later();
    });
}

}  // namespace

Plugin updater_plugin(const std::string& pubkey) { return plugins::updater_plugin_with(pubkey, {}); }

Plugin plugins::updater_plugin_with(const std::string& pubkey, FetchOptions fetch) {
    Plugin p;
    p.name = "updater";
    // The public key is checked before the endpoints, and either failure fails setup, so no state
    // is registered and every command answers "the updater is not set up".
    p.setup = [pubkey, fetch](const AppHandle& app) -> Status {
        if (auto s = plugins::check_minisign_public_key(pubkey); !s) return make_error("updater: " + s.error());
        auto endpoints = configured_endpoints(app_context(app));
        if (!endpoints) return std::move(endpoints).take_error();
        auto st = std::make_shared<UpdaterState>();
        st->pubkey = pubkey;
        st->fetch = fetch;
        st->endpoints = std::move(*endpoints);
        return register_state(app, st);
    };
    p.commands = {
        on_worker("check",
                  [](UpdaterState& st, Invocation& inv) {
                      auto found = plugins::check_for_update(st.endpoints, app_context(inv.app).version,
                                                             plugins::updater_target(), st.fetch);
                      // A failed check returns before taking the lock, so the earlier pending
                      // update and its bytes stay usable.
                      if (!found) return inv.reply.reject(found.error());
                      std::lock_guard l(st.m);
                      st.downloaded.reset();
                      st.pending = *found;
                      // A successful check always clears the old bytes. Finding nothing sets rid 0
                      // and answers null.
                      st.pending_rid = *found ? st.next_rid++ : 0;
                      inv.reply.resolve(*found ? describe(**found, st.pending_rid) : Json(nullptr));
                  }),
        on_worker("download",
                  [](UpdaterState& st, Invocation& inv) {
                      auto u = pending_update(st, inv);
                      if (!u) return inv.reply.reject(u.error());
                      inv.reply.answer(download(st, u->first, u->second));
                  }),
        on_worker("install",
                  [](UpdaterState& st, Invocation& inv) {
                      auto u = pending_update(st, inv);
                      if (!u) return inv.reply.reject(u.error());
                      inv.reply.answer(install(st, inv.app, u->first, u->second));
                  }),
        on_worker("download_and_install",
                  [](UpdaterState& st, Invocation& inv) {
                      auto u = pending_update(st, inv);
                      if (!u) return inv.reply.reject(u.error());
                      // A check between the download and the install changes pending_rid. install
                      // then finds no bytes for this rid and fails with "not downloaded yet".
                      if (auto s = download(st, u->first, u->second); !s) return inv.reply.reject(s.error());
                      inv.reply.answer(install(st, inv.app, u->first, u->second));
                  }),
    };
    return p;
}

}  // namespace platform
