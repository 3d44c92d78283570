// Decoding the popup-menu description. An entry is tagged by its member "kind" and
// comes either as an object (members by name) or as an array (the kind, then the
// members in declared order). Every refusal names the value it met, the way the web
// UI's other argument errors do.
#include "shell/popup/entry.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace ovelo::shell::popup {

namespace {

using Json = nlohmann::json;
using platform::Result;
using platform::make_error;

// A decoding fault: the refusal text, or nothing when the value was fine.
using Fault = std::optional<std::string>;

Fault invalid_type(const Json& met, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(met), expected);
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

Fault read_entries(const Json& v, bool nested, std::size_t depth, std::vector<PopupMenuEntry>& out);

// ---- the variants and their members ----------------------------------------------

enum class Kind : std::uint8_t { Item, Separator, Submenu, Predefined };
constexpr std::array<std::string_view, 4> kKindNames{"item", "separator", "submenu", "predefined"};

template <class V>
struct Member {
    std::string_view name;
    bool required;
    Fault (*read)(const Json& value, V& into, std::size_t depth);
};

const std::array<Member<PopupItem>, 4> kItemMembers{{
    {"id", true, [](const Json& v, PopupItem& e, std::size_t) { return read_text(v, e.id); }},
    {"text", true, [](const Json& v, PopupItem& e, std::size_t) { return read_text(v, e.text); }},
    {"enabled", true, [](const Json& v, PopupItem& e, std::size_t) { return read_bool(v, e.enabled); }},
    {"checked", false, [](const Json& v, PopupItem& e, std::size_t) { return read_optional_bool(v, e.checked); }},
}};

const std::array<Member<PopupSeparator>, 0> kSeparatorMembers{};

const std::array<Member<PopupSubmenu>, 3> kSubmenuMembers{{
    {"text", true, [](const Json& v, PopupSubmenu& e, std::size_t) { return read_text(v, e.text); }},
    {"enabled", true, [](const Json& v, PopupSubmenu& e, std::size_t) { return read_bool(v, e.enabled); }},
    {"items", true,
     [](const Json& v, PopupSubmenu& e, std::size_t depth) { return read_entries(v, true, depth + 1, e.items); }},
}};

const std::array<Member<PopupPredefined>, 2> kPredefinedMembers{{
    {"item", true, [](const Json& v, PopupPredefined& e, std::size_t) { return read_text(v, e.item); }},
    {"text", false,
     [](const Json& v, PopupPredefined& e, std::size_t) { return read_optional_text(v, e.text); }},
}};

// Object form: members in ascending name order (the JSON reader keeps them so), names
// that the variant does not have skipped whatever they hold, then the first missing
// required member in declared order.
template <class V, std::size_t N>
Fault read_object_members([[maybe_unused]] const Json& object, [[maybe_unused]] const std::array<Member<V>, N>& members,
                          [[maybe_unused]] std::size_t depth, [[maybe_unused]] V& out) {
    if constexpr (N > 0) {
        std::array<bool, N> seen{};
        for (const auto& [name, value] : object.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (members[i].name != name) continue;
                if (auto fault = members[i].read(value, out, depth)) return fault;
                seen[i] = true;
                break;
            }
        }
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
    const std::size_t given = array.size() - 1;
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= given) {
            return fmt::format("invalid length {}, expected struct variant PopupMenuEntry::{} with {} elements", i,
                               variant_name, N);
        }
        if (auto fault = members[i].read(array[i + 1], out, depth)) return fault;
    }
    if (given > N) {
        return fmt::format("invalid length {}, expected {} element{} in sequence", given, N, N == 1 ? "" : "s");
    }
    return {};
}

template <class V, std::size_t N>
Fault read_variant(const Json& entry, const std::array<Member<V>, N>& members, std::size_t depth,
                   std::string_view variant_name, PopupMenuEntry& out) {
    V value{};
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
        return fmt::format("unknown variant `{}`, expected one of `item`, `separator`, `submenu`, `predefined`",
                           name);
    }
    if (nested && v.is_number_integer() && (v.is_number_unsigned() || v.get<std::int64_t>() >= 0)) {
        const auto index = v.is_number_unsigned() ? v.get<std::uint64_t>()
                                                  : static_cast<std::uint64_t>(v.get<std::int64_t>());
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
    if (depth > kMaxSubmenuDepth) {
        return fmt::format("submenus nested deeper than {} levels", kMaxSubmenuDepth);
    }
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
        PopupMenuEntry entry;
        if (auto fault = read_entry(element, nested, depth, entry)) return fault;
        out.push_back(std::move(entry));
    }
    return {};
}

void append_hex_escape(std::string& out, unsigned code) { fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code); }

}  // namespace

Result<std::vector<PopupMenuEntry>> decode_popup_entries(const nlohmann::json& items) {
    std::vector<PopupMenuEntry> entries;
    if (auto fault = read_entries(items, false, 0, entries)) return make_error(std::move(*fault));
    return entries;
}

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
        case Json::value_t::string: return "string " + quote_text(value.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::null:
        case Json::value_t::discarded: break;
    }
    return "unit value";
}

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the second block of control characters.
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // The shortest round-trip digits come in scientific form ("-1.2345e+02");
    // they are laid out again in plain positional form.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "0.0";
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    std::string_view mantissa = sci.substr(0, e);
    const int exponent = std::stoi(std::string(sci.substr(e + 1)));

    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    const long point = static_cast<long>(exponent) + 1;   // digits before the decimal point
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace ovelo::shell::popup
