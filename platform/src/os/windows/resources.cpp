/*
 * Loads an icon resource from the running program at the system's icon size and returns it as RGBA
 * pixels, rows top first. The icon is split into its colour and mask bitmaps, and IconParts owns
 * all three handles so each return path frees them. read_pixels copies a bitmap out as 32-bit
 * BGRA. The loader then swaps the red and blue bytes into RGBA. Alpha comes from the colour bitmap
 * when any of its pixels has a non-zero alpha byte, and from the mask otherwise.
 */
#include "platform/resources.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace platform::os {

namespace {

// Releases whichever handles were filled in, so a failure partway through load_icon_resource leaks
// nothing.
struct IconParts {
    HICON icon = nullptr;
    ICONINFO info{};
    ~IconParts() {
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
        if (icon) DestroyIcon(icon);
    }
};

// The bitmap's pixels as 32-bit BGRA rows, top row first.
bool read_pixels(HBITMAP bitmap, int width, int height, std::vector<std::uint8_t>& out) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    // A negative height asks GetDIBits for a top-down layout, so row 0 of the output is the top
    // row.
    bmi.bmiHeader.biHeight = -height;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    out.assign(static_cast<std::size_t>(width) * height * 4, 0);
    HDC dc = GetDC(nullptr);
    if (!dc) return false;
    int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &bmi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    // It succeeds only when every row was copied.
    return lines == height;
}

}  // namespace

std::optional<Icon> load_icon_resource(unsigned id) {
    int width = GetSystemMetrics(SM_CXICON);
    int height = GetSystemMetrics(SM_CYICON);
    // GetSystemMetrics gives 0 when it fails, so the size falls back to 32×32.
    if (width < 1) width = 32;
    if (height < 1) height = 32;

    IconParts parts;
    parts.icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
    // A monochrome icon has no colour bitmap and is refused here.
    if (!parts.icon || !GetIconInfo(parts.icon, &parts.info) || !parts.info.hbmColor) return std::nullopt;

    BITMAP color{};
    if (!GetObjectW(parts.info.hbmColor, sizeof color, &color) || color.bmWidth < 1 || color.bmHeight < 1)
        return std::nullopt;
    std::vector<std::uint8_t> bgra;
    if (!read_pixels(parts.info.hbmColor, color.bmWidth, color.bmHeight, bgra)) return std::nullopt;

    // Icons without an alpha channel take their transparency from the mask (0 = opaque).
    bool has_alpha = false;
    // Only an all-zero alpha plane counts as having no alpha.
    for (std::size_t i = 3; i < bgra.size() && !has_alpha; i += 4) has_alpha = bgra[i] != 0;
    std::vector<std::uint8_t> mask;
    if (!has_alpha && parts.info.hbmMask && !read_pixels(parts.info.hbmMask, color.bmWidth, color.bmHeight, mask))
        mask.clear();

    Icon icon;
    icon.width = color.bmWidth;
    icon.height = color.bmHeight;
    icon.rgba.resize(bgra.size());
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        icon.rgba[i] = bgra[i + 2];
        icon.rgba[i + 1] = bgra[i + 1];
        icon.rgba[i + 2] = bgra[i];
        // A black mask pixel (blue byte 0) becomes alpha 255 and any other becomes 0. Without a
        // mask, every pixel is opaque.
        icon.rgba[i + 3] = has_alpha ? bgra[i + 3] : (mask.empty() || mask[i] == 0 ? 255 : 0);
    }
    return icon;
}

}  // namespace platform::os
