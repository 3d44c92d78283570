// The application icon's drawing: a ring with an orbiting dot on a rounded
// indigo-to-teal square, at any size, as straight-alpha RGBA rows. Used by the
// build-time tools and by the tests that compare the icon with its resources.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace app_icon_art {

struct Color {
    double r, g, b, a;  // straight alpha, 0..1
};

inline Color mix(const Color& x, const Color& y, double t) {
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

inline Color hex(unsigned rgb) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
}

// Signed distance to a square of half-width `half` centred at (0.5, 0.5) with rounded corners.
inline double rounded_square(double x, double y, double half, double radius) {
    double qx = std::abs(x - 0.5) - (half - radius);
    double qy = std::abs(y - 0.5) - (half - radius);
    double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

inline double circle(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) - r; }

// The icon's colour at one point of the unit square (y grows downwards).
inline Color shade(double x, double y) {
    const Color clear{0, 0, 0, 0};
    const Color top = hex(0x3d3a9e), bottom = hex(0x1fa39a);
    const Color ring_color = hex(0xf7f8fc), dot_color = hex(0xffb547);
    const double cx = 0.5, cy = 0.5, ring_radius = 0.235, ring_half_width = 0.045;
    const double angle = -std::numbers::pi / 4;  // upper right
    const double dot_x = cx + ring_radius * std::cos(angle), dot_y = cy + ring_radius * std::sin(angle);
    const double dot_radius = 0.072, halo = 0.03;

    if (rounded_square(x, y, 0.44, 0.2) > 0) return clear;
    Color c = mix(top, bottom, std::clamp((x + y) / 2, 0.0, 1.0));
    double to_dot = circle(x, y, dot_x, dot_y, dot_radius);
    if (std::abs(circle(x, y, cx, cy, ring_radius)) < ring_half_width && to_dot > halo) c = ring_color;
    if (to_dot < 0) c = dot_color;
    return c;
}

inline std::vector<unsigned char> draw(int size) {
    const int grid = 5;  // samples per pixel side
    std::vector<unsigned char> rgba(static_cast<std::size_t>(size) * size * 4);
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
            for (int sy = 0; sy < grid; ++sy) {
                for (int sx = 0; sx < grid; ++sx) {
                    Color c = shade((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size);
                    r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
                }
            }
            auto* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
            auto channel = [](double v) {
                return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            };
            out[0] = a > 0 ? channel(r / a) : 0;
            out[1] = a > 0 ? channel(g / a) : 0;
            out[2] = a > 0 ? channel(b / a) : 0;
            out[3] = channel(a / (grid * grid));
        }
    }
    return rgba;
}

}  // namespace app_icon_art
