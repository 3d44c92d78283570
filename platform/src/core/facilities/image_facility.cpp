// "plugin:image|…": images pages make from RGBA pixels, encoded bytes (PNG, JPEG, ICO
// and whatever else GdkPixbuf reads) or a file; menu items and tray icons show them.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "core/facilities/facilities.h"

namespace platform::detail::facilities {

namespace {

// Large enough for any icon or picture a page shows; a file that claims more is refused
// before its pixels are decoded.
constexpr int kMaxSide = 16384;
constexpr std::uintmax_t kMaxFileBytes = 64u << 20;

void check_size(GdkPixbufLoader* loader, int width, int height, gpointer too_big) {
    if (width > kMaxSide || height > kMaxSide) {
        *static_cast<bool*>(too_big) = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
    }
}

Result<Icon> from_pixbuf(GdkPixbuf* pixbuf) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    if (!rgba || gdk_pixbuf_get_n_channels(rgba) != 4 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
        if (rgba) g_object_unref(rgba);
        return make_error("the image has a pixel format that cannot be turned into RGBA");
    }
    Icon icon;
    icon.width = gdk_pixbuf_get_width(rgba);
    icon.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    const std::size_t row = static_cast<std::size_t>(icon.width) * 4;
    icon.rgba.resize(row * static_cast<std::size_t>(icon.height));
    for (int y = 0; y < icon.height; ++y)
        std::memcpy(icon.rgba.data() + row * static_cast<std::size_t>(y), pixels + static_cast<std::ptrdiff_t>(y) * stride,
                    row);
    g_object_unref(rgba);
    return icon;
}

Json size_json(const Icon& icon) { return Json{{"width", icon.width}, {"height", icon.height}}; }

}  // namespace

Result<Icon> decode_image(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return make_error("failed to decode the image: no bytes");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool too_big = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(check_size), &too_big);
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    // Closing is needed even after a failed write; its own error then adds nothing.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    Result<Icon> out = make_error("");
    if (too_big) {
        out = make_error(fmt::format("the image is larger than {} pixels on a side", kMaxSide));
    } else if (!ok || !gdk_pixbuf_loader_get_pixbuf(loader)) {
        out = make_error(fmt::format("failed to decode the image: {}",
                                     error ? error->message : "unknown or unsupported format"));
    } else {
        out = from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_clear_error(&error);
    g_object_unref(loader);
    return out;
}

Result<Icon> load_image(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return make_error(fmt::format("failed to read the image {}: {}", path, ec.message()));
    if (size > kMaxFileBytes) return make_error(fmt::format("the image file {} is too large", path));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return make_error(fmt::format("failed to read the image {}", path));
    auto icon = decode_image(bytes);
    if (!icon) return make_error(fmt::format("{} ({})", icon.error(), path));
    return icon;
}

std::optional<std::uint64_t> as_unsigned(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_bytes(const Invocation& inv, const Json& value, const std::string& key) {
    if (!value.is_array())
        return make_error(invalid_args_message(
            key, inv.command, fmt::format("invalid type: {}, expected a sequence of bytes", describe_json_value(value))));
    std::vector<std::uint8_t> out;
    out.reserve(value.size());
    for (const auto& b : value) {
        auto byte = as_unsigned(b);
        if (!byte || *byte > 255)
            return make_error(invalid_args_message(
                key, inv.command, fmt::format("invalid value: {}, expected a byte", describe_json_value(b))));
        out.push_back(static_cast<std::uint8_t>(*byte));
    }
    return out;
}

Result<Icon> read_image(Facilities& f, const Invocation& inv, const Json& value, const std::string& key) {
    if (value.is_number()) {
        auto image = f.get<ImageResource>(inv, as_unsigned(value).value_or(0));
        if (!image) return std::move(image).take_error();
        return (*image)->image;
    }
    if (value.is_string()) return load_image(value.get<std::string>());
    if (value.is_array()) {
        auto bytes = read_bytes(inv, value, key);
        if (!bytes) return std::move(bytes).take_error();
        return decode_image(*bytes);
    }
    return make_error(invalid_args_message(
        key, inv.command,
        fmt::format("invalid type: {}, expected an image (resource id, path or bytes)", describe_json_value(value))));
}

bool image_command(Facilities& f, const std::string& name, Invocation& inv) {
    auto made = [&](Result<Icon> icon) {
        if (!icon) return inv.reply.reject(icon.error());
        auto image = std::make_shared<ImageResource>();
        image->image = std::move(*icon);
        inv.reply.resolve(f.add(inv.window.id(), image));
    };
    if (name == "new") {
        auto rgba = read_command_arg<Json>(inv, "rgba");
        if (!rgba) return inv.reply.reject(rgba.error()), true;
        auto width = read_command_arg<std::uint64_t>(inv, "width");
        if (!width) return inv.reply.reject(width.error()), true;
        auto height = read_command_arg<std::uint64_t>(inv, "height");
        if (!height) return inv.reply.reject(height.error()), true;
        auto bytes = read_bytes(inv, *rgba, "rgba");
        if (!bytes) return inv.reply.reject(bytes.error()), true;
        if (*width == 0 || *height == 0 || *width > kMaxSide || *height > kMaxSide ||
            bytes->size() != *width * *height * 4)
            return inv.reply.reject(fmt::format("the RGBA data holds {} bytes, but an image of {}x{} needs {}",
                                                bytes->size(), *width, *height, *width * *height * 4)),
                   true;
        Icon icon;
        icon.width = static_cast<int>(*width);
        icon.height = static_cast<int>(*height);
        icon.rgba = std::move(*bytes);
        return made(std::move(icon)), true;
    }
    if (name == "from_bytes") {
        auto value = read_command_arg<Json>(inv, "bytes");
        if (!value) return inv.reply.reject(value.error()), true;
        auto bytes = read_bytes(inv, *value, "bytes");
        if (!bytes) return inv.reply.reject(bytes.error()), true;
        return made(decode_image(*bytes)), true;
    }
    if (name == "from_path") {
        auto path = read_command_arg<std::string>(inv, "path");
        if (!path) return inv.reply.reject(path.error()), true;
        return made(load_image(*path)), true;
    }
    if (name == "rgba" || name == "size") {
        auto rid = read_command_arg<std::uint64_t>(inv, "rid");
        if (!rid) return inv.reply.reject(rid.error()), true;
        auto image = f.get<ImageResource>(inv, *rid);
        if (!image) return inv.reply.reject(image.error()), true;
        if (name == "size") return inv.reply.resolve(size_json((*image)->image)), true;
        return inv.reply.resolve(Json((*image)->image.rgba)), true;
    }
    return false;
}

}  // namespace platform::detail::facilities
