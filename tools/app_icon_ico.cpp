// Build-time tool: writes the application icon as a Windows icon file with six
// 32-bit images, each stored as PNG, of 16, 24, 32, 48, 64 and 256 pixels square.
//
//   app_icon_ico <output.ico>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app_icon_art.h"

namespace {

// The image as PNG (8-bit RGBA, straight alpha).
std::vector<unsigned char> encode_png(int size, const std::vector<unsigned char>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t length = 0;
    if (!png_image_write_to_memory(&image, nullptr, &length, 0, rgba.data(), 0, nullptr)) return {};
    std::vector<unsigned char> png(length);
    if (!png_image_write_to_memory(&image, png.data(), &length, 0, rgba.data(), 0, nullptr)) return {};
    png.resize(length);
    return png;
}

void put16(std::vector<unsigned char>& out, unsigned v) {
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.ico>\n", argv[0]);
        return 2;
    }
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    std::vector<std::vector<unsigned char>> images;
    for (int size : sizes) {
        images.push_back(encode_png(size, app_icon_art::draw(size)));
        if (images.back().empty()) {
            std::fprintf(stderr, "app_icon_ico: cannot encode the %d-pixel image\n", size);
            return 1;
        }
    }

    // ICONDIR, then one 16-byte ICONDIRENTRY per image, then the images.
    std::vector<unsigned char> ico;
    put16(ico, 0);  // reserved
    put16(ico, 1);  // type: icon
    put16(ico, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = sizes[i];
        ico.push_back(static_cast<unsigned char>(size >= 256 ? 0 : size));  // width (0 means 256)
        ico.push_back(static_cast<unsigned char>(size >= 256 ? 0 : size));  // height
        ico.push_back(0);  // no palette
        ico.push_back(0);  // reserved
        put16(ico, 1);  // colour planes
        put16(ico, 32);  // bits per pixel
        put32(ico, static_cast<std::uint32_t>(images[i].size()));
        put32(ico, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& png : images) ico.insert(ico.end(), png.begin(), png.end());

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "app_icon_ico: cannot write '%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
