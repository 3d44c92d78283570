// libFuzzer target: arbitrary bytes, parsed as JSON, through the popup-menu decoder,
// both as the top-level `items` list and as the items of a submenu.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/popup/entry.h"

using ovelo::shell::popup::decode_popup_entries;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;

    auto top = decode_popup_entries(value);
    if (!top && top.error().empty()) std::abort();  // every refusal says something

    // The same value as a submenu's items, where kinds may also be indices.
    nlohmann::json submenu = nlohmann::json::array({"submenu", "s", true});
    submenu.push_back(std::move(value));
    nlohmann::json items = nlohmann::json::array();
    items.push_back(std::move(submenu));
    auto nested = decode_popup_entries(items);
    if (!nested && nested.error().empty()) std::abort();
    return 0;
}
