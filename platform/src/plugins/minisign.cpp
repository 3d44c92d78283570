// Minisign signature checks for downloaded updates (Ed25519 through libsodium).
#include <sodium.h>

#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "plugins/internal.h"

namespace platform::plugins {

namespace {

// The length of the key id in both the public key and the signature records.
constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// prehashed is set when the record's algorithm is "ED". global_sig signs sig followed by
// trusted_comment.
struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_sig{};
};

// Strips leading and trailing whitespace, including the newline that ends a line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
    text = trim(text);
    // Every 4 Base64 characters decode to at most 3 bytes, so this is enough room. For example, 8
    // characters get 9 bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Requires the whole trimmed text to be consumed, so trailing garbage is refused. No ignore
    // set is given, so inner whitespace fails too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Splits on '\n' and drops one '\r' before it. A final newline adds no empty line. For example,
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string key_id_text(const std::array<std::uint8_t, kKeyIdBytes>& id) {
    std::string out;
    // Prints the bytes from last to first. For example, id bytes 01 02 … 08 give
    // "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
    return out;
}

// The whole file is Base64, and its second line is Base64 again. That line holds the record: a
// 2-byte algorithm, 8 key-id bytes and the Ed25519 public key.
Result<PublicKey> parse_public_key(std::string_view encoded) {
    auto file = base64_decode(encoded);
    if (!file) return make_error("the update public key is not valid Base64");
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return make_error("the update public key is not a minisign public key");
    auto record = base64_decode(lines[1]);
    if (!record || record->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
        return make_error("the update public key is not a minisign public key");
    if (record->compare(0, 2, "Ed") != 0) return make_error("the update public key uses an unknown algorithm");
    PublicKey k;
    std::memcpy(k.key_id.data(), record->data() + 2, kKeyIdBytes);
    std::memcpy(k.key.data(), record->data() + 2 + kKeyIdBytes, k.key.size());
    return k;
}

// The file needs four lines: an untrusted comment, the record, "trusted comment: " plus text, and
// the Base64 global signature.
Result<Signature> parse_signature(std::string_view encoded) {
    constexpr std::string_view kTrusted = "trusted comment: ";
    auto file = base64_decode(encoded);
    if (!file) return make_error("the update signature is not valid Base64");
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return make_error("the update signature is not a minisign signature");
    auto record = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!record || record->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
        global->size() != crypto_sign_BYTES)
        return make_error("the update signature is not a minisign signature");
    Signature s;
    // An "ED" record signs a BLAKE2b hash of the data; an "Ed" record signs the data itself.
    if (record->compare(0, 2, "ED") == 0)
        s.prehashed = true;
    else if (record->compare(0, 2, "Ed") != 0)
        return make_error("the update signature uses an unknown algorithm");
    std::memcpy(s.key_id.data(), record->data() + 2, kKeyIdBytes);
    std::memcpy(s.sig.data(), record->data() + 2 + kKeyIdBytes, s.sig.size());
    s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(s.global_sig.data(), global->data(), s.global_sig.size());
    return s;
}

}  // namespace

// Only parses the key; no libsodium call is needed, so sodium_init is skipped.
Status check_minisign_public_key(std::string_view pubkey) {
    auto key = parse_public_key(pubkey);
    if (!key) return std::move(key).take_error();
    return ok_status();
}

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view pubkey, std::string_view signature) {
    // sodium_init returns a negative value only on failure; repeated calls are allowed.
    if (sodium_init() < 0) return make_error("the signature library could not start");
    auto key = parse_public_key(pubkey);
    if (!key) return std::move(key).take_error();
    auto sig = parse_signature(signature);
    if (!sig) return std::move(sig).take_error();
    // A key-id mismatch is reported before any signature math is done.
    if (sig->key_id != key->key_id)
        return make_error(fmt::format("the update was signed with another key (key id {}, expected {})",
                                      key_id_text(sig->key_id), key_id_text(key->key_id)));

    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    const std::uint8_t* msg = data.data();
    std::size_t msg_len = data.size();
    if (sig->prehashed) {
        // Unkeyed crypto_generichash with its largest output length gives the 64-byte BLAKE2b
        // digest that prehashed signatures sign.
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        msg = digest.data();
        msg_len = digest.size();
    }
    if (crypto_sign_verify_detached(sig->sig.data(), msg, msg_len, key->key.data()) != 0)
        return make_error("the update's signature does not match its content");

    // The global signature covers the signature bytes followed by the trusted comment text.
    // Editing that comment therefore fails here even when the data check passed.
    std::string global(reinterpret_cast<const char*>(sig->sig.data()), sig->sig.size());
    global += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_sig.data(), reinterpret_cast<const std::uint8_t*>(global.data()),
                                    global.size(), key->key.data()) != 0)
        return make_error("the update signature's trusted comment was altered");
    return ok_status();
}

}  // namespace platform::plugins
