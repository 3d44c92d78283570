// One-shot replies and the argument reader of IPC calls.
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/ipc.h"
#include "platform/os.h"

namespace platform {

// ---- Reply ---------------------------------------------------------------------------

struct Reply::State {
    // The command name, kept so the destructor's rejection can say which command went unanswered.
    std::string command;
    // Moved out of the state by the first answer, so it is invoked at most once.
    Sink sink;
    // Guards the answered flag and the hand-over of the sink between threads that may answer the
    // same reply.
    std::mutex m;
    bool answered = false;

    // When the state is released without any answer, the sink still hears a rejection, so a caller
    // waiting on it is not left hanging. After an answer the flag is set and the sink has been
    // moved out, so nothing more is sent.
    ~State() {
        if (!answered && sink) sink(false, Json(fmt::format("command {} was dropped without an answer", command)));
    }

    // Only the first call takes effect; later resolve or reject calls return without doing
    // anything.
    void answer(bool ok, const Json& value) {
        Sink s;
        {
            std::lock_guard<std::mutex> l(m);
            if (answered) return;
            answered = true;
            // The sink is moved out under the lock but invoked after the lock is released. A sink
            // that calls answered() on this reply would otherwise lock the non-recursive mutex
            // twice.
            s = std::move(sink);
        }
        if (s) s(ok, value);
    }
};

// The state lives behind a shared pointer; resolve, reject and answered all act on it, and its
// destructor's rejection fires when the last owner releases it.
Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

// A reply without state ignores the answer.
void Reply::resolve(const Json& value) const {
    if (state_) state_->answer(true, value);
}

void Reply::reject(const Json& value) const {
    if (state_) state_->answer(false, value);
}

// A successful status resolves with JSON null; a failed one rejects with its error value.
void Reply::answer(const Status& s) const {
    if (s)
        resolve(nullptr);
    else
        reject(s.error());
}

// Reads the flag under the same lock that answer() sets it with.
bool Reply::answered() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> l(state_->m);
    return state_->answered;
}

// ---- JSON texts --------------------------------------------------------------------------

bool json_nesting_within(std::string_view text, std::size_t limit) {
    // Counts only how deeply arrays and objects nest; it does not check that the text is valid
    // JSON.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash inside a string skips the next character, so an escaped quote (\") does
            // not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Fails as soon as an opener passes the limit. With limit 1, "[[1]]" fails at the
            // second bracket, while "[\"[[\"]" passes because the inner brackets sit inside a
            // string.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// ---- value descriptions ------------------------------------------------------------------

namespace {

// A float as a plain decimal with the shortest digits that read back the same, never in
// exponent form, and with ".0" when it has no fractional part ("1.0", "0.0001", "1e21"
// written out).
std::string plain_float(double d) {
    char buf[64];
    // Scientific form yields the shortest digits that round-trip, plus an exponent; the steps
    // below spread them into plain notation.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // The exponent keeps its sign: "1.2345e+02" gives mantissa "1.2345" and exponent 2.
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // For 1.2345e+02 the point falls after 3 digits, giving "123.45". For 1e-04 the point is -3,
    // giving "0." plus three zeros plus "1", which is "0.0001".
    int point = 1 + exp;  // digits before the decimal point
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // When every digit lies before the point, zeros pad the number and ".0" is added. So 1e21
        // becomes "1" followed by 21 zeros and ".0", and 0 becomes "0.0".
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// Code points written as escapes instead of raw text: the C0 and C1 controls, DEL, the soft
// hyphen, and ranges of zero-width, directional and other format characters.
bool needs_unicode_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB);
}

// A string in double quotes with the escapes of a debug rendering: \" \\ \n \r \t \0 and
// \u{..} for control and invisible format characters.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        // Decodes one code point and advances i past it. start remembers its first byte, so an
        // unescaped code point is copied as its original bytes.
        char32_t c = os::next_code_point(s, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_unicode_escape(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(s, start, i - start);
        }
    }
    return out + "\"";
}

// For a boolean expected but "x" received, this gives: invalid type: string "x", expected a
// boolean.
std::string invalid_type(const Json& v, const char* expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

template <class T>
Result<T> convert(const Json& v);

template <>
Result<std::string> convert<std::string>(const Json& v) {
    if (!v.is_string()) return make_error(invalid_type(v, "a string"));
    return v.get<std::string>();
}

template <>
Result<bool> convert<bool>(const Json& v) {
    if (!v.is_boolean()) return make_error(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

template <>
Result<double> convert<double>(const Json& v) {
    // Any JSON number is accepted as f64, integers included.
    if (!v.is_number()) return make_error(invalid_type(v, "f64"));
    return v.get<double>();
}

template <>
Result<std::int64_t> convert<std::int64_t>(const Json& v) {
    // A non-negative integer may be stored as unsigned. Above the int64 maximum, such as
    // 9223372036854775808, it is refused instead of wrapping to a negative value.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return make_error(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return make_error(invalid_type(v, "i64"));
}

template <>
Result<std::uint64_t> convert<std::uint64_t>(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A signed integer is accepted only when it is not negative; -1 gives "invalid value: integer
    // `-1`, expected u64".
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return make_error(fmt::format("invalid value: integer `{}`, expected u64", i));
        return static_cast<std::uint64_t>(i);
    }
    return make_error(invalid_type(v, "u64"));
}

template <>
Result<Json> convert<Json>(const Json& v) {
    // Any value, null included, passes through unchanged.
    return v;
}

// Returns null when args is not an object or lacks the key; a key holding null is still returned.
const Json* find_present_arg(const Invocation& inv, const std::string& key) {
    if (!inv.args.is_object()) return nullptr;
    auto it = inv.args.find(key);
    return it == inv.args.end() ? nullptr : &*it;
}

// Unlike find_present_arg, a null value counts as absent, so optional arguments read null as not
// given.
const Json* find_arg(const Invocation& inv, const std::string& key) {
    if (!inv.args.is_object()) return nullptr;
    auto it = inv.args.find(key);
    if (it == inv.args.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        // Null is described as the unit value; each scalar kind quotes its value, while arrays and
        // objects only name their kind.
        case Json::value_t::null: return "unit value";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // Floats go through plain_float, so 1e21 is shown in full rather than in exponent form.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", plain_float(v.get<double>()));
        case Json::value_t::string: return "string " + quoted(v.get<std::string>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Any other type, such as binary, is described as a byte array.
        default: return "byte array";
    }
}

// Key "x", command "move" and message "m" give: invalid args `x` for command `move`: m.
std::string invalid_args_message(const std::string& key, const std::string& command, const std::string& message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

template <class T>
Result<T> read_command_arg(const Invocation& inv, const std::string& key) {
    // A required key given as null is present: the type check refuses it, as it refuses
    // any other value of the wrong type.
    const Json* v = find_present_arg(inv, key);
    // Both a missing key and args that are not an object end up here.
    if (!v)
        return make_error(invalid_args_message(key, inv.command,
                                               fmt::format("command {} missing required key {}", inv.command, key)));
    Result<T> r = convert<T>(*v);
    // A conversion error is wrapped with the key and the command.
    if (!r) return make_error(invalid_args_message(key, inv.command, r.error()));
    return r;
}

template <class T>
Result<std::optional<T>> read_optional_command_arg(const Invocation& inv, const std::string& key) {
    const Json* v = find_arg(inv, key);
    // An absent or null key yields an empty optional, not an error.
    if (!v) return std::optional<T>{};
    Result<T> r = convert<T>(*v);
    if (!r) return make_error(invalid_args_message(key, inv.command, r.error()));
    return std::optional<T>(std::move(*r));
}

// Explicit instantiations: the templates are defined only in this file, so these six types are the
// only ones other files can link against.
#define OVELO_ARG_TYPE(T)                                                          \
    template Result<T> read_command_arg<T>(const Invocation&, const std::string&); \
    template Result<std::optional<T>> read_optional_command_arg<T>(const Invocation&, const std::string&);
OVELO_ARG_TYPE(std::string)
OVELO_ARG_TYPE(bool)
OVELO_ARG_TYPE(double)
OVELO_ARG_TYPE(std::int64_t)
OVELO_ARG_TYPE(std::uint64_t)
OVELO_ARG_TYPE(Json)
#undef OVELO_ARG_TYPE

}  // namespace platform
