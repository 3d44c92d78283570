// Brotli decoding of the embedded assets (libbrotlidec).
//
// The Windows compile check builds src/ without any third-party headers but the
// JSON and formatting ones; there this file is empty and a real Windows build
// links libbrotlidec like every other.
#if __has_include(<brotli/decode.h>)

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "manifest/assets.h"

namespace ovelo::manifest {

std::optional<std::string> brotli_decompress(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out(std::max<std::size_t>(stored.size(), 16), '\0');
    std::size_t used = 0;
    auto next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
    std::size_t avail_in = stored.size();
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        auto next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
        std::size_t avail_out = out.size() - used;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        used = out.size() - avail_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
                out.resize(used);
                return out;
            default:  // damaged, or truncated (needs more input than there is)
                return std::nullopt;
        }
    }
}

}  // namespace ovelo::manifest

#endif
