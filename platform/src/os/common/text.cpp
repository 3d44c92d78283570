// UTF-8 checks and decoding, small text helpers (first characters, hex, UTF-8 paths, ASCII case),
// search-path lists, Windows command lines, environment merging and file URIs: the text
// rules both halves of platform::os follow.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os_internal.h"
#include "platform/os.h"

namespace platform::os {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of
// its longest valid prefix (at least 1): the part one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    // The bytes are read as unsigned so that the comparisons against 0x80 and above hold even
    // where char is signed.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    // `bad` starts at 1, so a lead byte that is invalid on its own is still consumed as one
    // replaced unit.
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // `lo` and `hi` bound only the second byte. E0 excludes overlong 3-byte forms, ED excludes the
    // surrogates U+D800..U+DFFF, F0 excludes overlong 4-byte forms and F4 stops at U+10FFFF. For
    // example, ED A0 80 fails because A0 is above 9F, leaving bad = 1.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1, the continuation bytes 80..BF and F5..FF never start a sequence, so they fall
    // through to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Input that ends mid-sequence returns 0 with `bad` covering the bytes accepted so far.
        // For example, a trailing E2 82 gives bad = 2, so both bytes become a single U+FFFD.
        if (i + k >= s.size()) return 0;
        const unsigned char b = byte(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        bad = k + 1;
    }
    return len;
}

// An empty argument is quoted too, since it would otherwise vanish from the command line.
bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_quoted_arg(std::string& out, std::string_view arg) {
    if (!needs_quotes(arg)) {
        out += arg;
        return;
    }
    out += '"';
    // Backslashes are held back and counted, because what they mean depends on whether a quote
    // follows them.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            // Backslashes not followed by a quote are literal and are copied unchanged. For
            // example, `a\"b` becomes `"a\\\"b"`.
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote are doubled so they stay backslashes.
    out.append(backslashes * 2, '\\');
    out += '"';
}

}  // namespace

// Empty input is valid. Decoding stops at the first sequence that fails.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping `bad` bytes replaces the longest valid prefix with one U+FFFD. For example,
            // F0 9F 41 gives U+FFFD and then "A", because 41 is not a continuation byte.
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The caller must keep `i` below text.size(). Invalid input still advances `i` by at least 1, so a
// loop over the text always ends.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(text, i, bad);
    if (len == 0) {
        i += bad;
        return 0xFFFD;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte keeps only its payload bits, and each continuation byte then adds 6 bits. For
    // example, E2 82 AC gives 0x02, then 0x82, then 0x20AC.
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Characters are counted by lead bytes without validating them, so the cut never falls inside a
// sequence. A count of 0 gives an empty view.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < count; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;  // continuation
    }
    return text.substr(0, i);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high nibble comes first, in lowercase. For example, 0xA5 gives "a5".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Going through u8string makes std::filesystem read the bytes as UTF-8 instead of the native
// narrow encoding.
std::filesystem::path path_from_utf8(std::string_view text) { return std::u8string(text.begin(), text.end()); }

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Only A..Z change, and bytes of 0x80 and above are left alone, so UTF-8 text passes through
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
    // The size check comes first, so substr never starts before the beginning of the text.
    return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// The list starts with one entry, so "" gives one empty entry and "a::b" gives "a", "", "b". Under
// Windows rules, quotes toggle protection for ';' and are dropped. For example, `"C:\x;y";D` gives
// `C:\x;y` and `D`.
std::vector<std::string> split_paths(std::string_view list, bool windows_rules) {
    std::vector<std::string> entries(1);
    bool quoted = false;
    for (char c : list) {
        if (windows_rules && c == '"') {
            quoted = !quoted;
        } else if (c == (windows_rules ? ';' : ':') && !quoted) {
            entries.emplace_back();
        } else {
            entries.back() += c;
        }
    }
    return entries;
}

// Returns nullopt for any entry that split_paths could not read back unchanged. Under POSIX rules
// that is any ':'; under Windows rules it is any '"', while a ';' gets quoted. An empty vector
// gives "".
std::optional<std::string> join_paths(const std::vector<std::string>& entries, bool windows_rules) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        if (i > 0) out += windows_rules ? ';' : ':';
        if (!windows_rules) {
            if (e.find(':') != std::string::npos) return std::nullopt;
            out += e;
        } else if (e.find('"') != std::string::npos) {
            return std::nullopt;
        } else if (e.find(';') != std::string::npos) {
            out += '"' + e + '"';
        } else {
            out += e;
        }
    }
    return out;
}

// A '"' in the program name is refused because its quotes have no escapes. A NUL byte is refused
// in the program and in every argument, since a NUL-terminated command line cannot carry it.
std::optional<std::string> windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    if (program.find('"') != std::string::npos || program.find('\0') != std::string::npos) return std::nullopt;
    // The program name is read up to the closing quote, with no escapes: quoting is enough.
    std::string line = '"' + program + '"';
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) return std::nullopt;
        line += ' ';
        append_quoted_arg(line, arg);
    }
    return line;
}

namespace detail {

// The first entry that same_name matches is replaced in place, which keeps its position but takes
// the override's spelling of the name. Unmatched names are appended, so a later duplicate in
// `overrides` replaces the earlier one.
EnvList merge_environment(EnvList base, const EnvList& overrides, const NameEquals& same_name) {
    for (const auto& [name, value] : overrides) {
        bool replaced = false;
        for (auto& entry : base) {
            if (same_name(entry.first, name)) {
                entry = {name, value};
                replaced = true;
                break;
            }
        }
        if (!replaced) base.emplace_back(name, value);
    }
    return base;
}

bool has_url_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    // Requiring at least two characters before the colon keeps drive paths such as "C:\dir" from
    // being read as URLs.
    if (colon == std::string_view::npos || colon < 2) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string file_uri(std::string_view absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (char ch : absolute_path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace detail
}  // namespace platform::os
