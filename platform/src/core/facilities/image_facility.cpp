// "plugin:image|…": images pages make from RGBA pixels, encoded bytes (PNG, JPEG, ICO
// and whatever else GdkPixbuf reads) or a file; menu items and tray icons show them.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/facilities/facilities.h"

namespace platform::detail::facilities {

namespace {

// Used only to print the byte limits in MiB in messages: kPageImageBudget / kMiB gives 64 and
// kMaxEncodedImageBytes / kMiB gives 16.
constexpr std::size_t kMiB = 1u << 20;

// The formats pages hand over, told by their first bytes. Each of their loaders reports
// the declared size before it allocates the pixels. Other formats (SVG above all, whose
// rendering time has no bound a header could tell, and animations) are refused.
struct Format {
    // The name handed to gdk_pixbuf_loader_new_with_type, so GdkPixbuf never has to guess the
    // format itself.
    const char* loader;
    // The bytes an image must begin with to be given to this loader.
    std::string_view magic;
};
// The lengths are written out because the ICO signature begins with zero bytes, where a plain C
// string would end. The formats are tried in this order and the first match wins.
constexpr Format kFormats[] = {
    {"png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {"jpeg", std::string_view("\xff\xd8\xff", 3)},
    {"ico", std::string_view("\0\0\1\0", 4)},
    {"bmp", std::string_view("BM", 2)},
};

// A prefix longer than the input is skipped rather than compared. For example, the two bytes "BM"
// match only the BMP entry, and the answer is nullptr when no signature matches.
const char* format_of(const std::vector<std::uint8_t>& bytes) {
    for (const auto& f : kFormats)
        if (bytes.size() >= f.magic.size() && std::memcmp(bytes.data(), f.magic.data(), f.magic.size()) == 0)
            return f.loader;
    return nullptr;
}

// Why an image of this size is refused, or nothing.
std::optional<std::string> size_refusal(std::uint64_t width, std::uint64_t height, std::size_t room) {
    // The side check comes first, and `||` stops there, so `width * height` is only computed when
    // both sides are at most 4096 and the product is at most 16,777,216. For example, 4096x1
    // passes, while 3000x3000 (9,000,000 pixels) is refused because it exceeds 2048*2048.
    if (width > static_cast<std::uint64_t>(kMaxImageSide) || height > static_cast<std::uint64_t>(kMaxImageSide) ||
        width * height > kMaxImagePixels)
        return fmt::format("the image is {}x{} pixels; images may have at most {} pixels on a side and {} in all",
                           width, height, kMaxImageSide, kMaxImagePixels);
    // Once the bounds hold, four bytes per pixel is at most 16 MiB, so this cannot overflow. For
    // example, 1024x1024 needs 4,194,304 bytes and is refused when the page has less room than
    // that. A size of 0 passes both checks.
    if (width * height * 4 > room)
        return fmt::format("the page's images would hold more than {} MiB of pixels, the limit for one page",
                           kPageImageBudget / kMiB);
    return std::nullopt;
}

// Shared between decode_image and check_size through the signal's data pointer. It lives on
// decode_image's stack for as long as the loader can emit "size-prepared".
struct SizeCheck {
    std::size_t room;
    std::optional<std::string> refused;
};

// The loader knows the size before it makes room for the pixels: beyond the bounds, a
// size of 0x0 makes it stop there.
void check_size(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    // `data` is the SizeCheck that decode_image connected along with this handler.
    auto* check = static_cast<SizeCheck*>(data);
    // A non-positive size is left to the loader, and nothing is recorded for it.
    if (width <= 0 || height <= 0) return;
    check->refused = size_refusal(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), check->room);
    // `refused` stays set, so decode_image reports this reason instead of the failure that the 0x0
    // size then causes in the loader.
    if (check->refused) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Copies the pixbuf into tightly packed RGBA rows of width*4 bytes, dropping any padding the
// pixbuf's row stride has. The pixbuf itself belongs to the caller's loader and is not released
// here.
Result<Icon> from_pixbuf(GdkPixbuf* pixbuf, std::size_t room) {
    // Each of the formats above reported its size already; this holds for any loader.
    if (auto refused = size_refusal(static_cast<std::uint64_t>(gdk_pixbuf_get_width(pixbuf)),
                                    static_cast<std::uint64_t>(gdk_pixbuf_get_height(pixbuf)), room))
        return make_error(*refused);
    // Either way this holds one reference that is dropped at the end. A pixbuf with alpha is only
    // referenced; one without alpha gets a new copy with an alpha channel (FALSE: no colour is
    // made transparent).
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                       : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    // Only 8-bit samples with four channels can be copied byte for byte into the RGBA layout.
    if (!rgba || gdk_pixbuf_get_n_channels(rgba) != 4 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
        if (rgba) g_object_unref(rgba);
        return make_error("the image has a pixel format that cannot be turned into RGBA");
    }
    Icon icon;
    icon.width = gdk_pixbuf_get_width(rgba);
    icon.height = gdk_pixbuf_get_height(rgba);
    // The stride can be larger than `row`, so each row is copied on its own rather than in one
    // block.
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    const std::size_t row = static_cast<std::size_t>(icon.width) * 4;
    icon.rgba.resize(row * static_cast<std::size_t>(icon.height));
    for (int y = 0; y < icon.height; ++y)
        std::memcpy(icon.rgba.data() + row * static_cast<std::size_t>(y),
                    pixels + static_cast<std::ptrdiff_t>(y) * stride, row);
    // Drops the reference taken above, after the pixels have been copied out.
    g_object_unref(rgba);
    return icon;
}

// The answer of "size": {"width": w, "height": h}.
Json size_json(const Icon& icon) { return Json{{"width", icon.width}, {"height", icon.height}}; }

}  // namespace

// ---- charges -------------------------------------------------------------------------

ImageCharge::ImageCharge(ImageCharge&& other) noexcept
    : used_(std::move(other.used_)), bytes_(std::exchange(other.bytes_, 0)) {}

// Gives back this charge's own bytes before taking over the other's, so the page's counter never
// counts both. Moving a charge onto itself changes nothing.
ImageCharge& ImageCharge::operator=(ImageCharge&& other) noexcept {
    if (this != &other) {
        give_back();
        used_ = std::move(other.used_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

// The bytes go back to the page's counter when whatever held the image (a resource, a menu node, a
// tray) releases its charge.
ImageCharge::~ImageCharge() { give_back(); }

// Can be called more than once: after the reset, a second call subtracts nothing. A
// default-constructed charge holds nothing to give back.
void ImageCharge::give_back() {
    if (used_) *used_ -= bytes_;
    used_.reset();
    bytes_ = 0;
}

// A window that was never charged has the whole 64 MiB. Used bytes at or above the budget give 0,
// not an unsigned wrap-around.
std::size_t Facilities::image_room(std::uint64_t window_id) const {
    auto it = image_use_.find(window_id);
    const std::size_t used = it == image_use_.end() ? 0 : it->second->load();
    return used >= kPageImageBudget ? 0 : kPageImageBudget - used;
}

// Checks the room first and only then adds to the counter. The counter is created on a window's
// first charge and shared with every charge it hands out. For example, with 60 MiB used, an 8 MiB
// icon is refused; an icon with no pixels always fits.
Result<ImageCharge> Facilities::charge_image(std::uint64_t window_id, const Icon& icon) {
    const std::size_t bytes = icon.rgba.size();
    if (bytes > image_room(window_id))
        return make_error(fmt::format("the page's images would hold more than {} MiB of pixels, the limit for one page",
                                      kPageImageBudget / kMiB));
    auto& used = image_use_[window_id];
    if (!used) used = std::make_shared<std::atomic<std::size_t>>(0);
    *used += bytes;
    ImageCharge charge;
    charge.used_ = used;
    charge.bytes_ = bytes;
    return charge;
}

// ---- decoding ------------------------------------------------------------------------

Result<Icon> decode_image(const std::vector<std::uint8_t>& bytes, std::size_t room) {
    // Empty input is refused before any signature is compared.
    if (bytes.empty()) return make_error("failed to decode the image: no bytes");
    const char* format = format_of(bytes);
    if (!format) return make_error("failed to decode the image: it is not a PNG, JPEG, ICO or BMP image");
    GError* error = nullptr;
    // The loader is chosen by the signature, so formats outside kFormats never reach a GdkPixbuf
    // loader.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, &error);
    if (!loader) {
        // When GdkPixbuf gives no error, the loader's name stands in for the reason.
        std::string message = fmt::format("failed to decode the image: {}", error ? error->message : format);
        g_clear_error(&error);
        return make_error(message);
    }
    SizeCheck check{room, std::nullopt};
    // `check` outlives every emission of the signal, since the loader is only written and closed
    // within this function.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(check_size), &check);
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    // Closing is needed even after a failed write; its own error then adds nothing.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    // A placeholder, since Result has no empty state; each branch below replaces it.
    Result<Icon> out = make_error("");
    // A size refusal comes first: the 0x0 size it set makes the loader fail or give no pixbuf, and
    // that failure would hide the reason.
    if (check.refused) {
        out = make_error(*check.refused);
    } else if (!ok || !gdk_pixbuf_loader_get_pixbuf(loader)) {
        out = make_error(
            fmt::format("failed to decode the image: {}", error ? error->message : "unknown or unsupported format"));
    } else {
        // from_pixbuf checks the size again against the same room before any copy is made.
        out = from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader), room);
    }
    g_clear_error(&error);
    // The loader owns the pixbuf, so releasing the loader also releases the pixbuf. This happens
    // after from_pixbuf has copied its pixels.
    g_object_unref(loader);
    return out;
}

// A file over 16 MiB is refused from its size alone, before anything is read. Every failure
// message names the path.
Result<Icon> load_image(const std::string& path, std::size_t room) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return make_error(fmt::format("failed to read the image {}: {}", path, ec.message()));
    if (size > kMaxEncodedImageBytes)
        return make_error(fmt::format("the image file {} is larger than {} MiB", path, kMaxEncodedImageBytes / kMiB));
    std::ifstream in(path, std::ios::binary);
    // The whole file is read in one call, and a short read counts as a failure.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return make_error(fmt::format("failed to read the image {}", path));
    auto icon = decode_image(bytes, room);
    // Decoding errors get the path appended in parentheses.
    if (!icon) return make_error(fmt::format("{} ({})", icon.error(), path));
    return icon;
}

// Floating-point numbers (even 3.0) and negative integers give none; non-negative integers of
// either JSON kind are accepted.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// Only the shape is judged here; read_bytes checks the contents.
bool is_bytes_form(const Json& value) { return value.is_array() || value.is_object(); }

Result<std::vector<std::uint8_t>> read_bytes(const Invocation& inv, const Json& value, const std::string& key) {
    if (!is_bytes_form(value))
        return make_error(invalid_args_message(
            key, inv.command,
            fmt::format("invalid type: {}, expected a sequence of bytes", describe_json_value(value))));
    auto not_a_byte = [&](const Json& b) {
        return make_error(invalid_args_message(
            key, inv.command, fmt::format("invalid value: {}, expected a byte", describe_json_value(b))));
    };
    // For an object, `out` has one slot per key. Because keys are distinct and each must be below
    // the key count, n keys fill indexes 0..n-1 exactly once.
    std::vector<std::uint8_t> out(value.size());
    if (value.is_array()) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto byte = as_unsigned(value[i]);
            // Each element must be a whole number from 0 to 255; the first bad one is named in the
            // error.
            if (!byte || *byte > 255) return not_a_byte(value[i]);
            out[i] = static_cast<std::uint8_t>(*byte);
        }
        return out;
    }
    // A typed array (Uint8Array) in JSON: {"0": 137, "1": 80, ...}, its keys the indexes
    // 0..n-1 in decimal, each once (an object's keys are distinct).
    for (const auto& [index_text, b] : value.items()) {
        std::size_t index = 0;
        // Only decimal digits with no leading zero (except "0" itself) and at most 19 digits, so
        // std::stoull cannot overflow or throw. For example, "01", "+1" and "1e3" are refused.
        const bool canonical = !index_text.empty() && index_text.size() <= 19 &&
                               (index_text == "0" || index_text[0] != '0') &&
                               index_text.find_first_not_of("0123456789") == std::string::npos;
        if (canonical) index = std::stoull(index_text);
        // An index that is too large would mean another index is missing, so it is refused.
        if (!canonical || index >= out.size())
            return make_error(invalid_args_message(
                key, inv.command,
                fmt::format("invalid value: map with key \"{}\", expected a sequence of bytes", index_text)));
        auto byte = as_unsigned(b);
        if (!byte || *byte > 255) return not_a_byte(b);
        out[index] = static_cast<std::uint8_t>(*byte);
    }
    return out;
}

// The value can be a number (the rid of one of the calling page's images), a string (a path) or
// bytes. In each case the result is charged to the calling page anew, even when it is a copy of an
// image the page already holds.
Result<HeldImage> read_image(Facilities& f, const Invocation& inv, const Json& value, const std::string& key) {
    const std::uint64_t window_id = inv.window.id();
    Result<Icon> icon = make_error("");
    if (value.is_number()) {
        // A negative or fractional number is looked up as rid 0.
        auto image = f.get<ImageResource>(inv, as_unsigned(value).value_or(0));
        if (!image) return std::move(image).take_error();
        icon = (*image)->image;
    } else if (value.is_string()) {
        // The room is passed down so that an image too large for the page is refused from its
        // header.
        icon = load_image(value.get<std::string>(), f.image_room(window_id));
    } else if (is_bytes_form(value)) {
        auto bytes = read_bytes(inv, value, key);
        if (!bytes) return std::move(bytes).take_error();
        icon = decode_image(*bytes, f.image_room(window_id));
    } else {
        return make_error(
            invalid_args_message(key, inv.command,
                                 fmt::format("invalid type: {}, expected an image (resource id, path or bytes)",
                                             describe_json_value(value))));
    }
    if (!icon) return std::move(icon).take_error();
    // The pixels are charged only after decoding succeeds, so a failed decode takes nothing from
    // the page's budget.
    auto charge = f.charge_image(window_id, *icon);
    if (!charge) return std::move(charge).take_error();
    return HeldImage{std::move(*icon), std::move(*charge)};
}

// The common end of "new", "from_bytes" and "from_path". It checks the bounds again, charges the
// pixels, and answers with the rid of the new image in the calling window's table. A decoding
// error passes through unchanged.
Answer add_image(Invocation& inv, Result<Icon> icon) {
    if (!icon) return std::move(icon).take_error();
    Facilities& f = calling_facilities(inv);
    if (auto refused = size_refusal(static_cast<std::uint64_t>(icon->width), static_cast<std::uint64_t>(icon->height),
                                    f.image_room(inv.window.id())))
        return make_error(*refused);
    auto charge = f.charge_image(inv.window.id(), *icon);
    if (!charge) return std::move(charge).take_error();
    auto image = std::make_shared<ImageResource>();
    image->image = std::move(*icon);
    image->charge = std::move(*charge);
    // The image and its charge live as long as the table entry.
    return f.add(inv.window.id(), image);
}

namespace {

// The image named by the argument "rid".
struct ImageArg {};
// "rid" must be a whole number and name an image in the calling window's table; any other kind of
// resource counts as unknown.
Result<std::shared_ptr<ImageResource>> decode_arg(const Invocation& inv, const ImageArg&) {
    auto rid = read_command_arg<std::uint64_t>(inv, "rid");
    if (!rid) return std::move(rid).take_error();
    return calling_facilities(inv).get<ImageResource>(inv, *rid);
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_arg(const Invocation& inv, const BytesArg& arg) {
    auto value = read_command_arg<Json>(inv, arg.key);
    if (!value) return std::move(value).take_error();
    return read_bytes(inv, *value, arg.key);
}

CommandArea image_area() {
    return {
        "image",
        {
            command(
                "new",
                [](Invocation& inv, const Json& rgba, std::uint64_t width, std::uint64_t height) -> Answer {
                    // The declared size is checked before the "rgba" array is converted. Since
                    // each side is then at most 4096, `width * height * 4` below cannot overflow.
                    if (auto refused = size_refusal(width, height, calling_facilities(inv).image_room(inv.window.id())))
                        return make_error(*refused);
                    auto bytes = read_bytes(inv, rgba, "rgba");
                    if (!bytes) return std::move(bytes).take_error();
                    // size_refusal lets zero sides through, so they are refused here. For example,
                    // 2x2 needs exactly 16 bytes.
                    if (width == 0 || height == 0 || bytes->size() != width * height * 4)
                        return make_error(fmt::format("the RGBA data holds {} bytes, but an image of {}x{} needs {}",
                                                      bytes->size(), width, height, width * height * 4));
                    Icon icon;
                    // Each side is at most 4096 by now, so the value fits in an int.
                    icon.width = static_cast<int>(width);
                    icon.height = static_cast<int>(height);
                    icon.rgba = std::move(*bytes);
                    return add_image(inv, std::move(icon));
                },
                Arg<Json>{"rgba"}, Arg<std::uint64_t>{"width"}, Arg<std::uint64_t>{"height"}),
            command(
                "from_bytes",
                [](Invocation& inv, const std::vector<std::uint8_t>& bytes) {
                    return add_image(inv, decode_image(bytes, calling_facilities(inv).image_room(inv.window.id())));
                },
                BytesArg{"bytes"}),
            command(
                "from_path",
                [](Invocation& inv, const std::string& path) {
                    return add_image(inv, load_image(path, calling_facilities(inv).image_room(inv.window.id())));
                },
                Arg<std::string>{"path"}),
            command(
                "rgba",
                [](Invocation&, const std::shared_ptr<ImageResource>& image) -> Answer {
                    // Copies the whole pixel array into the answer; the static_assert in the
                    // header bounds what that costs.
                    return Bytes{image->image.rgba};
                },
                ImageArg{}),
            command(
                "size",
                [](Invocation&, const std::shared_ptr<ImageResource>& image) -> Answer {
                    // Only the size is answered, without copying any pixels.
                    return size_json(image->image);
                },
                ImageArg{}),
        }};
}

}  // namespace platform::detail::facilities
