/*
 * Draws the program's images pixel by pixel at run time, converts them to bitmaps and one icon,
 * and hands them out by slot. AppImages is created on the first getHandle call, which stores it in
 * g_images, and is freed by Destroy. After Destroy, the next getHandle draws everything again. Mix
 * does all colour blending, and Put does all pixel writes. BitmapFromPng decodes PNG data held in
 * memory separately from the drawn images.
 */
#include "securityLayer/base/Images.h"

#include <algorithm>
#include <cmath>

#include <wx/mstream.h>

namespace {

AppImages* g_images = nullptr;

struct Rgb {
    unsigned char r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t)
{
    // Because t is clamped, any t outside 0..1 gives an endpoint colour. Each channel is rounded,
    // so Mix of 0 and 255 at 0.5 gives 128.
    t = std::clamp(t, 0.0, 1.0);
    auto ch = [t](unsigned char x, unsigned char y) {
        return static_cast<unsigned char>(std::lround(x + (y - x) * t));
    };
    return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b)};
}

void Put(wxImage& img, int x, int y, Rgb c)
{
    // Writes outside the image are skipped. This lets the key, ring and tick code compute
    // coordinates past the edges without checks.
    if (x >= 0 && y >= 0 && x < img.GetWidth() && y < img.GetHeight())
        img.SetRGB(x, y, c.r, c.g, c.b);
}

// A card: rounded rectangle with a vertical gradient, a chip and a stripe.
wxImage DrawCard(int w, int h, Rgb top, Rgb bottom)
{
    wxImage img(w, h, true);
    img.InitAlpha();
    // The corner radius is at least 2: a 32x32 card gets 4, and a 70x57 card gets 7.125.
    const double radius = std::max(2.0, std::min(w, h) / 8.0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // distance outside the rounded corner decides the alpha
            const double cx = std::clamp<double>(x + 0.5, radius, w - radius);
            const double cy = std::clamp<double>(y + 0.5, radius, h - radius);
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
            const double alpha = std::clamp(radius - d + 0.5, 0.0, 1.0);
            // Using max(1, h - 1) keeps a one-row image from dividing by zero.
            Rgb c = Mix(top, bottom, static_cast<double>(y) / std::max(1, h - 1));
            // The left edge is lightened by 25%, fading to nothing at the right edge.
            c = Mix(c, {255, 255, 255}, 0.25 * (1.0 - static_cast<double>(x) / w));
            Put(img, x, y, c);
            img.SetAlpha(x, y, static_cast<unsigned char>(std::lround(alpha * 255)));
        }
    }
    // chip
    const int chipW = std::max(4, w / 5), chipH = std::max(3, h / 4);
    const int chipX = std::max(2, w / 8), chipY = h / 2 - chipH / 2;
    for (int y = 0; y < chipH; ++y)
        for (int x = 0; x < chipW; ++x) {
            Rgb gold = Mix({238, 201, 88}, {181, 134, 33}, static_cast<double>(x + y) / (chipW + chipH));
            // A darker row and column through the chip's middle.
            if (x == chipW / 2 || y == chipH / 2)
                gold = {140, 100, 30};
            Put(img, chipX + x, chipY + y, gold);
        }
    // stripe
    const int stripeY = h - std::max(3, h / 5);
    for (int x = chipX; x < w - chipX; ++x)
        Put(img, x, stripeY, Mix(bottom, {255, 255, 255}, 0.6));
    return img;
}

// A banner: horizontal gradient with a row of key-like shapes.
wxImage DrawBanner(int w, int h, Rgb left, Rgb right, Rgb accent)
{
    // The image has no alpha channel, so banners are fully opaque.
    wxImage img(w, h, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgb c = Mix(left, right, static_cast<double>(x) / (w - 1));
            // The wave stays in 0..1, so the accent colour is blended in by at most 18%.
            const double wave = 0.5 + 0.5 * std::sin(x / 9.0 + y / 13.0);
            Put(img, x, y, Mix(c, accent, 0.18 * wave));
        }
    // a key: ring plus shaft
    const int cx = h / 2 + 4, cy = h / 2, r = h / 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (std::fabs(d - r) < 2.0)
                Put(img, x, y, accent);
            if (x > cx + r && x < cx + r + h && std::abs(y - cy) < 2)
                Put(img, x, y, accent);
            if ((x == cx + r + h - 6 || x == cx + r + h - 12) && y > cy && y < cy + 7)
                Put(img, x, y, accent);
        }
    return img;
}

// A shield with a tick, the program's icon.
wxImage DrawShield(int size, Rgb body, Rgb tick)
{
    wxImage img(size, size, true);
    img.InitAlpha();
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // u runs from -0.5 to 0.5 across the image, and v from 0 to 1 down it.
            const double u = (x + 0.5) / size - 0.5, v = (y + 0.5) / size;
            // shield outline: straight top, rounded point at the bottom
            const double halfWidth = v < 0.55 ? 0.42 : 0.42 * std::sqrt(std::max(0.0, 1.0 - (v - 0.55) / 0.43));
            const bool inside = v > 0.06 && v < 0.98 && std::fabs(u) < halfWidth;
            // Pixels outside the shield are still coloured but made fully transparent.
            img.SetAlpha(x, y, inside ? 255 : 0);
            Put(img, x, y, Mix(body, {255, 255, 255}, 0.35 * (1.0 - v)));
        }
    auto line = [&](double x0, double y0, double x1, double y1) {
        // Coordinates are fractions of size. Each of the 4 * size + 1 sample points stamps a 3x3
        // block, giving a stroke about three pixels wide.
        for (int i = 0; i <= 4 * size; ++i) {
            const double t = static_cast<double>(i) / (4 * size);
            const int x = static_cast<int>(std::lround((x0 + (x1 - x0) * t) * size));
            const int y = static_cast<int>(std::lround((y0 + (y1 - y0) * t) * size));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    Put(img, x + dx, y + dy, tick);
        }
    };
    // The two strokes share the point (0.44, 0.68): one goes down and right, the other up and
    // right.
    line(0.28, 0.50, 0.44, 0.68);
    line(0.44, 0.68, 0.74, 0.32);
    return img;
}

}  // namespace

wxBitmap BitmapFromPng(const unsigned char* png, size_t size, int fallbackWidth, int fallbackHeight)
{
    // The PNG handler is added only if none is registered yet, so repeated calls do not add
    // another.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream in(png, size);
    wxImage image(in, wxBITMAP_TYPE_PNG);
    // A failed decode yields a blank bitmap of the fallback size.
    return image.IsOk() ? wxBitmap(image) : wxBitmap(fallbackWidth, fallbackHeight);
}

AppImages::AppImages()
{
    // Decoded in the order 1, 0, 2 (3 is its copy), 4, 5, 6, 7, 8.
    images[1] = DrawCard(32, 32, {74, 128, 196}, {26, 62, 120});
    images[0] = DrawCard(32, 32, {196, 74, 74}, {120, 26, 26});
    images[2] = DrawShield(32, {30, 92, 160}, {255, 255, 255});
    // Copy gives slot 3 its own pixel data, separate from slot 2.
    images[3] = images[2].Copy();
    images[4] = DrawCard(70, 57, {80, 150, 110}, {24, 90, 60});
    images[5] = DrawShield(16, {30, 92, 160}, {255, 255, 255});
    images[6] = DrawBanner(159, 63, {24, 62, 120}, {120, 170, 220}, {255, 255, 255});
    images[7] = DrawBanner(159, 63, {30, 100, 60}, {150, 210, 160}, {255, 255, 255});
    images[8] = DrawBanner(159, 63, {120, 30, 30}, {230, 150, 120}, {255, 255, 255});
    for (size_t i = 0; i < COUNT; ++i)
        bitmaps[i] = wxBitmap(images[i], -1);  // the screen's colour depth
    // The window icon is built once here. Other slots get a new icon built on every GetIcon call.
    icon.CopyFromBitmap(bitmaps[WINDOW_ICON]);
}

AppImages* AppImages::getHandle()
{
    if (!g_images)
        g_images = new AppImages;
    return g_images;
}

void AppImages::Destroy()
{
    delete g_images;
    g_images = nullptr;
}

bool AppImages::Exists()
{
    return g_images != nullptr;
}

wxBitmap AppImages::GetBitmap(size_t slot) const
{
    // An out-of-range slot gives a default wxBitmap.
    return slot < COUNT ? bitmaps[slot] : wxBitmap();
}

wxIcon AppImages::GetIcon(size_t slot) const
{
    if (slot == WINDOW_ICON)
        return icon;
    wxIcon result;
    if (slot < COUNT)
        result.CopyFromBitmap(bitmaps[slot]);
    return result;
}

const wxImage& AppImages::GetImage(size_t slot) const
{
    // The empty static image lets an out-of-range slot still return a reference that stays valid.
    static const wxImage none;
    return slot < COUNT ? images[slot] : none;
}
