// libFuzzer target: the access table's URL patterns. The input's first line is a
// pattern, the rest a URL. Wildcard texts are checked against a plain backtracking
// matcher; a compiled pattern must answer a URL text as it answers the parsed URL, and
// the same way when asked again (its last answer is kept).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/access.h"

namespace {

// What a wildcard text means, written the slow and obvious way: "*" is any run of
// characters, "\" takes the next one literally.
struct Token {
    bool star;
    char c;
};

std::vector<Token> tokens_of(std::string_view pattern) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            out.push_back({true, 0});
            continue;
        }
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        out.push_back({false, pattern[i]});
    }
    return out;
}

bool reference_match(const std::vector<Token>& p, std::string_view text) {
    // match[j]: the first i tokens match the first j characters.
    std::vector<char> match(text.size() + 1, 0), next(text.size() + 1, 0);
    match[0] = 1;
    for (const Token& t : p) {
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t j = 0; j <= text.size(); ++j) {
            if (t.star)
                next[j] = match[j] || (j > 0 && next[j - 1]);
            else
                next[j] = j > 0 && match[j - 1] && text[j - 1] == t.c;
        }
        match.swap(next);
    }
    return match[text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;  // the backtracking reference is quadratic
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    const std::string_view pattern = input.substr(0, line);
    const std::string_view url = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);

    const ovelo::manifest::WildcardText wildcard(pattern);
    if (wildcard.matches(url) != reference_match(tokens_of(pattern), url)) std::abort();

    auto compiled = ovelo::manifest::UrlPattern::compile(pattern);
    if (!compiled) {
        if (compiled.error().empty()) std::abort();  // every refusal says something
        return 0;
    }
    const bool by_text = compiled->matches(url);
    if (compiled->matches(url) != by_text) std::abort();
    if (auto parsed = platform::url_parse(url)) {
        if (compiled->matches(*parsed) != by_text) std::abort();
    } else if (by_text) {
        std::abort();  // an unparsable URL matches nothing
    }
    return 0;
}
