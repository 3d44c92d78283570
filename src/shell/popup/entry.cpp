// Decoding the popup-menu description. An entry is tagged by its member "kind" and
// comes either as an object (members by name) or as an array (the kind, then the
// members in declared order). Every refusal names the value it met, the way the web
// UI's other argument errors do.
#include "shell/popup/entry.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/ipc.h"

namespace ovelo::shell::popup {

namespace {

using Json = nlohmann::json;
using platform::make_error;
using platform::Result;

// A decoding fault: the refusal text, or nothing when the value was fine.
using Fault = std::optional<std::string>;

Fault invalid_type(const Json& met, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", platform::describe_json_value(met), expected);
}

Fault missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// ---- values of the members -----------------------------------------------------

Fault read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return {};
}

Fault read_optional_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string text;
    if (auto fault = read_text(v, text)) return fault;
    out = std::move(text);
    return {};
}

Fault read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

Fault read_optional_bool(const Json& v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    bool flag = false;
    if (auto fault = read_bool(v, flag)) return fault;
    out = flag;
    return {};
}

// Declared ahead because the submenu "items" reader calls it, and read_entries in turn reaches the
// member tables through read_entry.
Fault read_entries(const Json& v, bool nested, std::size_t depth, std::vector<PopupMenuEntry>& out);

// ---- the variants and their members ----------------------------------------------

enum class Kind : std::uint8_t { Item, Separator, Submenu, Predefined };
// The order must match Kind, since read_kind casts a found position or a numeric index straight
// into Kind: position 2 gives Submenu.
constexpr std::array<std::string_view, 4> kKindNames{"item", "separator", "submenu", "predefined"};

// One member of a variant: its name in object form, and its position among the array elements
// after the kind. Only the submenu's "items" reader uses depth; the others ignore it.
template <class V>
struct Member {
    std::string_view name;
    bool required;
    Fault (*read)(const Json& value, V& into, std::size_t depth);
};

// Array form follows this order: ["item", id, text, enabled, checked], with checked given as null
// when absent.
const std::array<Member<PopupItem>, 4> kItemMembers{{
    {"id", true, [](const Json& v, PopupItem& e, std::size_t) { return read_text(v, e.id); }},
    {"text", true, [](const Json& v, PopupItem& e, std::size_t) { return read_text(v, e.text); }},
    {"enabled", true, [](const Json& v, PopupItem& e, std::size_t) { return read_bool(v, e.enabled); }},
    {"checked", false, [](const Json& v, PopupItem& e, std::size_t) { return read_optional_bool(v, e.checked); }},
}};

// No members, so the object form accepts any other names, and the array form accepts only
// ["separator"]. ["separator", 1] gives "invalid length 1, expected 0 elements in sequence".
const std::array<Member<PopupSeparator>, 0> kSeparatorMembers{};

// The items reader raises depth by one and sets nested, so numeric kinds are accepted only inside
// submenus.
const std::array<Member<PopupSubmenu>, 3> kSubmenuMembers{{
    {"text", true, [](const Json& v, PopupSubmenu& e, std::size_t) { return read_text(v, e.text); }},
    {"enabled", true, [](const Json& v, PopupSubmenu& e, std::size_t) { return read_bool(v, e.enabled); }},
    {"items", true,
     [](const Json& v, PopupSubmenu& e, std::size_t depth) { return read_entries(v, true, depth + 1, e.items); }},
}};

const std::array<Member<PopupPredefined>, 2> kPredefinedMembers{{
    {"item", true, [](const Json& v, PopupPredefined& e, std::size_t) { return read_text(v, e.item); }},
    {"text", false, [](const Json& v, PopupPredefined& e, std::size_t) { return read_optional_text(v, e.text); }},
}};

// Object form: members in ascending name order (the JSON reader keeps them so), names
// that the variant does not have skipped whatever they hold, then the first missing
// required member in declared order.
template <class V, std::size_t N>
Fault read_object_members([[maybe_unused]] const Json& object, [[maybe_unused]] const std::array<Member<V>, N>& members,
                          [[maybe_unused]] std::size_t depth, [[maybe_unused]] V& out) {
    // With no members, nothing is read and every object passes.
    if constexpr (N > 0) {
        std::array<bool, N> seen{};
        // The "kind" member itself matches no name and is skipped. The first faulting member in
        // name order stops decoding: in {"kind":"item","text":5,"id":1}, "id" is reported before
        // "text".
        for (const auto& [name, value] : object.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (members[i].name != name) continue;
                if (auto fault = members[i].read(value, out, depth)) return fault;
                seen[i] = true;
                break;
            }
        }
        // Missing members are checked only after every present one is read. An item object lacking
        // both "id" and "enabled" reports "id".
        for (std::size_t i = 0; i < N; ++i) {
            if (members[i].required && !seen[i]) return missing_field(members[i].name);
        }
    }
    return {};
}

// Array form: the elements after the kind are the members in declared order; every
// member must be there (optional ones as null), and nothing may follow them.
template <class V, std::size_t N>
Fault read_array_members(const Json& array, const std::array<Member<V>, N>& members, std::size_t depth,
                         std::string_view variant_name, V& out) {
    // read_entry refuses an empty array before this runs, so the subtraction cannot wrap.
    const std::size_t given = array.size() - 1;
    for (std::size_t i = 0; i < N; ++i) {
        // The reported length counts members without the kind. ["item","a","b"] gives given 2 and
        // fails at i 2 with "... PopupMenuEntry::Item with 4 elements".
        if (i >= given) {
            return fmt::format("invalid length {}, expected struct variant PopupMenuEntry::{} with {} elements", i,
                               variant_name, N);
        }
        // Each member is read before the total length is checked, so a bad member is reported
        // ahead of surplus elements.
        if (auto fault = members[i].read(array[i + 1], out, depth)) return fault;
    }
    // ["predefined","Cut",null,1] has given 3 and N 2, so it fails here.
    if (given > N) {
        return fmt::format("invalid length {}, expected {} element{} in sequence", given, N, N == 1 ? "" : "s");
    }
    return {};
}

template <class V, std::size_t N>
Fault read_variant(const Json& entry, const std::array<Member<V>, N>& members, std::size_t depth,
                   std::string_view variant_name, PopupMenuEntry& out) {
    // The variant is built aside, so out is left untouched when a member fails.
    V value{};
    // read_entry has already refused anything that is neither an object nor an array.
    Fault fault = entry.is_object() ? read_object_members(entry, members, depth, value)
                                    : read_array_members(entry, members, depth, variant_name, value);
    if (!fault) out.value = std::move(value);
    return fault;
}

// The kind names its variant by text everywhere; inside a submenu's items a
// non-negative integer names it by index as well.
Fault read_kind(const Json& v, bool nested, Kind& out) {
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kKindNames.size(); ++i) {
            if (kKindNames[i] == name) {
                out = static_cast<Kind>(i);
                return {};
            }
        }
        return fmt::format("unknown variant `{}`, expected one of `item`, `separator`, `submenu`, `predefined`", name);
    }
    // Negative numbers and non-integer numbers such as 1.0 fall through to the type error, and so
    // does any number at the top level. Inside a submenu, 3 gives Predefined and 4 is refused
    // below.
    if (nested && v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)) {
        const auto index =
            v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
        if (index >= kKindNames.size()) {
            return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 4", index);
        }
        out = static_cast<Kind>(index);
        return {};
    }
    return invalid_type(v, "variant identifier");
}

Fault read_entry(const Json& entry, bool nested, std::size_t depth, PopupMenuEntry& out) {
    Kind kind{};
    if (entry.is_object()) {
        auto tag = entry.find("kind");
        // In object form the kind must be present. A null "kind" reaches read_kind and fails as a
        // type error.
        if (tag == entry.end()) return missing_field("kind");
        if (auto fault = read_kind(*tag, nested, kind)) return fault;
    } else if (entry.is_array()) {
        if (entry.empty()) return missing_field("kind");
        if (auto fault = read_kind(entry.front(), nested, kind)) return fault;
    } else {
        return invalid_type(entry, "internally tagged enum PopupMenuEntry");
    }
    switch (kind) {
        case Kind::Item: return read_variant(entry, kItemMembers, depth, "Item", out);
        case Kind::Separator: return read_variant(entry, kSeparatorMembers, depth, "Separator", out);
        case Kind::Submenu: return read_variant(entry, kSubmenuMembers, depth, "Submenu", out);
        case Kind::Predefined: return read_variant(entry, kPredefinedMembers, depth, "Predefined", out);
    }
    return {};
}

Fault read_entries(const Json& v, bool nested, std::size_t depth, std::vector<PopupMenuEntry>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // The type is checked before depth, so a non-array is reported as a type error. The top level
    // is depth 0 and each submenu adds one, so items 129 submenus deep are refused before any
    // element is read.
    if (depth > kMaxSubmenuDepth) {
        return fmt::format("submenus nested deeper than {} levels", kMaxSubmenuDepth);
    }
    // If an element fails, out keeps the entries decoded before it. decode_popup_entries discards
    // them along with the fault.
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
        PopupMenuEntry entry;
        if (auto fault = read_entry(element, nested, depth, entry)) return fault;
        out.push_back(std::move(entry));
    }
    return {};
}

}  // namespace

// Decoding starts at the top level, where kinds must be names, at depth 0.
Result<std::vector<PopupMenuEntry>> decode_popup_entries(const nlohmann::json& items) {
    std::vector<PopupMenuEntry> entries;
    if (auto fault = read_entries(items, false, 0, entries)) return make_error(std::move(*fault));
    return entries;
}

}  // namespace ovelo::shell::popup
