// The raw data the build compiles into the shell (tools/embed_assets.cpp and
// tools/draw_app_icon.cpp write the sources that define these).
#pragma once

#include <cstddef>
#include <span>

namespace ovelo::manifest::embedded {

struct StoredAsset {
    const char* path;  // begins with "/"
    const unsigned char* data;  // Brotli stream
    std::size_t size;
};

struct StoredIcon {
    int width;
    int height;
    const unsigned char* rgba;  // width * height * 4 bytes, straight alpha
};

std::span<const StoredAsset> stored_assets();
StoredIcon app_icon();

}  // namespace ovelo::manifest::embedded
