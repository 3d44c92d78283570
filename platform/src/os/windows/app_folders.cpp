// The application folders on Windows: the roaming and local application-data known
// folders, named by the identifier.
#include "win_text.h"

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/app_folders.h"

namespace platform::os {

namespace {

Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::filesystem::path out;
    if (SUCCEEDED(hr) && path) out = path;
    ::CoTaskMemFree(path);  // also after a failure, as the function asks
    if (out.empty()) return make_error("unknown path");
    return out;
}

}  // namespace

Result<std::filesystem::path> app_folder(AppFolder kind, std::string_view identifier) {
    auto base = known_folder(kind == AppFolder::Config ? FOLDERID_RoamingAppData : FOLDERID_LocalAppData);
    if (!base) return base;
    std::filesystem::path dir = *base / detail::to_wide(identifier);
    if (kind == AppFolder::Log) dir /= L"logs";
    return dir;
}

}  // namespace platform::os
