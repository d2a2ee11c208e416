#include "securityLayer/token/viewer/DrawnPageCheck.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <cairo.h>
#include <rapidjson/document.h>

namespace secureviewer {

DrawnPageVerdict ReadDrawnPageVerdict(const std::string& json)
{
    DrawnPageVerdict verdict;
    verdict.rule = "error";
    // A verdict is a few hundred bytes; anything else is no verdict.
    if (json.size() > 4096) {
        verdict.text = "an answer of " + std::to_string(json.size()) + " bytes";
        return verdict;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        verdict.text = json.substr(0, 80);
        return verdict;
    }
    const auto member = [&document](const char* name) -> const rapidjson::Value* {
        const auto it = document.FindMember(name);
        return it == document.MemberEnd() ? nullptr : &it->value;
    };
    const rapidjson::Value* ok = member("ok");
    const rapidjson::Value* rule = member("rule");
    const rapidjson::Value* text = member("text");
    if (!ok || !ok->IsBool() || !rule || !rule->IsString() || !text || !text->IsString())
        return verdict;
    if (const rapidjson::Value* n = member("texts"); n && n->IsUint())
        verdict.texts = n->GetUint();
    if (const rapidjson::Value* n = member("boxes"); n && n->IsUint())
        verdict.boxes = n->GetUint();
    if (const rapidjson::Value* n = member("pixels"); n && n->IsBool())
        verdict.pixels = n->GetBool();
    const std::string said(rule->GetString(), rule->GetStringLength());
    if (ok->GetBool()) {
        verdict.passed = said.empty();
        verdict.rule = verdict.passed ? "" : "error";
        return verdict;
    }
    for (const char* known : DRAWN_PAGE_RULES)
        if (said == known)
            verdict.rule = said;
    verdict.text.assign(text->GetString(), text->GetStringLength());
    return verdict;
}

extern const char* const INKLESS_SHEET =
    "*,*::before,*::after,*::marker,*::first-line,*::first-letter{color:transparent!important;"
    "-webkit-text-fill-color:transparent!important;text-decoration-color:transparent!important;"
    "text-shadow:none!important;caret-color:transparent!important;-webkit-text-stroke-color:transparent!important;"
    "-webkit-text-stroke-width:0!important}";

// Transparent images change no layout.
extern const char* const IMAGELESS_SHEET = "img{opacity:0!important}";

namespace {

// The relative luminance of an 8-bit sRGB channel value.
struct Luminance {
    double channel[256];
    Luminance()
    {
        for (int v = 0; v < 256; ++v) {
            const double c = v / 255.0;
            channel[v] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
    }
    double operator()(uint32_t pixel) const
    {
        // Opaque pages: the premultiplied channels are the colour's.
        return 0.2126 * channel[(pixel >> 16) & 0xFF] + 0.7152 * channel[(pixel >> 8) & 0xFF] +
               0.0722 * channel[pixel & 0xFF];
    }
};

// A character whose most drawn pixel differs by less than this much in
// luminance from the same pixel without the text draws nothing seen.
constexpr double NO_INK = 0.02;
// Its most drawn pixel stands out from the same pixel without the text by
// a contrast ratio of at least this much: the text's colour rule asks 4.5
// of its colours, and the edges of thin strokes draw lighter. A character
// of thin strokes placed across two pixels draws lighter still: it passes
// as well when its text's most drawn pixel stands out so and its own
// differs from the ground at least this share as much.
constexpr double INK_CONTRAST = 3;
constexpr double FAINT_SHARE = 0.2;
// A row of a character's shape that holds at least this share of its
// fullest row, and this many pixels of ink, must show at least this share
// of it: a line drawn through the character, a box over part of it, a clip
// through it.
constexpr double FULL_ROW = 0.3;
constexpr double ROW_PIXELS = 0.75;
constexpr double ROW_SHOWN = 0.25;
// A picture's sample draws where the image's own colour over what lies
// under it differs from that by at least this much in a channel (of 255);
// it is seen where a pixel of the page as drawn, or one beside it (the
// engine places and scales an image within a pixel of the sample's place),
// lies this near that colour, as a share of how far that colour lies from
// what lies under it (a box of another colour over a dark picture is not
// near enough, nor a picture drawn faded). A picture with fewer samples
// that draw than this shows nothing to hide; one whose samples that draw
// are seen fewer than this share of them is hidden.
constexpr int PICTURE_INK = 24;
constexpr double PICTURE_CLOSER = 0.3;
constexpr size_t PICTURE_INKED_LEAST = 4;
constexpr double PICTURE_SHOWN = 0.9;

std::string Character(uint32_t code)
{
    gchar text[8] = {};
    if (code == 0 || !g_unichar_validate(code))
        return "?";
    g_unichar_to_utf8(code, text);
    return text;
}

}  // namespace

// The rules a test switched off. Seen outside the library: the web module's
// copy of the check calls the test program's, which the tests set.
struct CheckSwitches {
    bool decorations = true;
    bool reach = true;
    bool covering = true;
    bool pictures = true;
    bool pixels = true;
};
__attribute__((visibility("default"))) CheckSwitches& SwitchesForTesting();
CheckSwitches& SwitchesForTesting()
{
    static CheckSwitches switches;
    return switches;
}

void SetLayoutRulesForTesting(bool decorations, bool reach, bool covering, bool pictures)
{
    CheckSwitches& switches = SwitchesForTesting();
    switches.pictures = pictures;
    switches.decorations = decorations;
    switches.reach = reach;
    switches.covering = covering;
}

void SetPixelRuleForTesting(bool on)
{
    SwitchesForTesting().pixels = on;
}

bool InkJudge::Fail(const std::string& rule, const std::string& text)
{
    failed = true;
    failure = DrawnPageVerdict();
    failure.rule = rule;
    failure.text = text;
    failure.pixels = true;
    return false;
}

std::string InkJudge::What(const Glyph& c) const
{
    return Character(c.code) + " at " + std::to_string(c.left) + ", " + std::to_string(c.top);
}

bool InkJudge::Read(const std::string& inks)
{
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(inks.c_str(), inks.size());
    if (document.HasParseError() || !document.IsArray() || document.Size() < 3 || document.Size() > 4 ||
        !document[0].IsArray() ||
        (document[0].Size() != 2 && document[0].Size() != 4) || !document[0][0].IsInt() || !document[0][1].IsInt() ||
        (document[0].Size() == 4 && (!document[0][2].IsInt() || !document[0][3].IsInt())) || !document[1].IsArray() ||
        !document[2].IsArray() || document[2].Size() % 6)
        return Fail("error", "no ink boxes");
    width = std::max(0, document[0][0].GetInt());
    height = std::max(0, document[0][1].GetInt());
    if (document[0].Size() == 4) {
        viewWidth = std::max(0, document[0][2].GetInt());
        viewHeight = std::max(0, document[0][3].GetInt());
    }
    // The shapes, each a list of rows in sixteenths of a pixel.
    for (const rapidjson::Value& shape : document[1].GetArray()) {
        std::vector<double> rows;
        if (shape.IsArray())
            for (const rapidjson::Value& row : shape.GetArray())
                rows.push_back(row.IsNumber() ? row.GetDouble() / 16 : 0);
        shapes.push_back(std::move(rows));
    }
    const rapidjson::Value& list = document[2];
    for (rapidjson::SizeType i = 0; i + 5 < list.Size(); i += 6) {
        bool numbers = true;
        for (rapidjson::SizeType k = 0; k < 6; ++k)
            numbers = numbers && list[i + k].IsInt();
        if (!numbers || list[i + 5].GetInt() < 0 || list[i + 5].GetInt() > static_cast<int>(list.Size()))
            return Fail("error", "an ink box that is not one");
        const int shape = list[i + 3].GetInt();
        if (shape < 0 || static_cast<size_t>(shape) >= shapes.size() || shapes[static_cast<size_t>(shape)].empty())
            return Fail("error", "an ink box without its shape");
        characters.push_back({list[i].GetInt(), list[i + 1].GetInt(), list[i + 2].GetInt(), shape,
                              static_cast<uint32_t>(list[i + 4].GetInt()), static_cast<size_t>(list[i + 5].GetInt())});
    }
    if (document.Size() < 4)
        return true;
    // The pictures: a box, the sampling step, the natural size, the
    // samples in hex and, where a sample is not its cell's first pixel,
    // each sample's place in its cell (two hex digits across, two down).
    if (!document[3].IsArray())
        return Fail("error", "no pictures' colours");
    for (const rapidjson::Value& entry : document[3].GetArray()) {
        bool valid = entry.IsArray() && (entry.Size() == 8 || (entry.Size() == 9 && entry[8].IsString())) &&
                     entry[7].IsString();
        for (rapidjson::SizeType k = 0; valid && k < 7; ++k)
            valid = entry[k].IsInt();
        if (!valid)
            return Fail("error", "a picture's colours that are not");
        Picture picture{entry[0].GetInt(), entry[1].GetInt(), entry[2].GetInt(), entry[3].GetInt(),
                        entry[4].GetInt(), entry[5].GetInt(), entry[6].GetInt(), {}, {}, 0, 0};
        if (picture.width < 1 || picture.height < 1 || picture.step < 1 || picture.width > (1 << 16) ||
            picture.height > (1 << 18))
            return Fail("error", "a picture's box that is not one");
        const size_t columns = static_cast<size_t>((picture.width + picture.step - 1) / picture.step);
        const size_t rows = static_cast<size_t>((picture.height + picture.step - 1) / picture.step);
        const rapidjson::Value& hex = entry[7];
        if (hex.GetStringLength() != columns * rows * 8)
            return Fail("error", "a picture's colours that are not");
        picture.samples.resize(columns * rows);
        const char* digits = hex.GetString();
        for (size_t k = 0; k < picture.samples.size(); ++k) {
            uint32_t value = 0;
            for (size_t d = 0; d < 8; ++d) {
                const int digit = g_ascii_xdigit_value(digits[k * 8 + d]);
                if (digit < 0)
                    return Fail("error", "a picture's colours that are not");
                value = value << 4 | static_cast<uint32_t>(digit);
            }
            picture.samples[k] = value;
        }
        if (entry.Size() == 9 && entry[8].GetStringLength() > 0) {
            const rapidjson::Value& places = entry[8];
            if (places.GetStringLength() != columns * rows * 4)
                return Fail("error", "a picture's samples' places that are not");
            picture.places.resize(columns * rows);
            const char* place = places.GetString();
            for (size_t k = 0; k < picture.places.size(); ++k) {
                int across = 0, down = 0;
                for (size_t d = 0; d < 4; ++d) {
                    const int digit = g_ascii_xdigit_value(place[k * 4 + d]);
                    if (digit < 0)
                        return Fail("error", "a picture's samples' places that are not");
                    (d < 2 ? across : down) = (d < 2 ? across : down) << 4 | digit;
                }
                if (across >= picture.step || down >= picture.step)
                    return Fail("error", "a picture's samples' places that are not");
                picture.places[k] = {static_cast<uint8_t>(across), static_cast<uint8_t>(down)};
            }
        }
        pictures.push_back(std::move(picture));
    }
    return true;
}

namespace {

// The pixel at column x of row y of a picture's data.
uint32_t PixelAt(const unsigned char* data, int stride, long x, long y)
{
    return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
}

// A box to be judged in one tile (its rows and columns inclusive), and the
// tiles boxes are placed in.
struct Box {
    long left, right, top, bottom;
};
struct Placed {
    long x, y;
    std::vector<size_t> boxes;
};

// Tiles of width x height on a page of pageWidth x pageHeight that hold
// every box, each box in one tile that holds it whole where one can: bands
// of the tile's height from the topmost box not placed down, and across
// each band tiles from its leftmost box not placed on.
std::vector<Placed> Place(const std::vector<Box>& boxes, int tileWidth, int tileHeight, int pageWidth, int pageHeight)
{
    std::vector<Placed> tiles;
    const long lastTop = std::max(0L, static_cast<long>(pageHeight) - tileHeight);
    const long lastLeft = std::max(0L, static_cast<long>(pageWidth) - tileWidth);
    std::vector<size_t> order(boxes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&boxes](size_t a, size_t b) { return boxes[a].top < boxes[b].top; });
    std::vector<bool> placed(order.size(), false);
    size_t first = 0;
    while (true) {
        while (first < order.size() && placed[first])
            ++first;
        if (first == order.size())
            break;
        // A band of the tile's height from the first box not placed down:
        // every box wholly inside it, and that one.
        const long y = std::clamp(boxes[order[first]].top, 0L, lastTop);
        // (A box below the page's end is judged where the view can go.)
        std::vector<size_t> band{first};
        for (size_t k = first + 1; k < order.size() && boxes[order[k]].top < y + tileHeight; ++k)
            if (!placed[k] && boxes[order[k]].bottom < y + tileHeight)
                band.push_back(k);
        std::stable_sort(band.begin(), band.end(), [&boxes, &order](size_t a, size_t b) {
            return boxes[order[a]].left < boxes[order[b]].left;
        });
        size_t left = 0;
        while (true) {
            while (left < band.size() && placed[band[left]])
                ++left;
            if (left == band.size())
                break;
            const long x = std::clamp(boxes[order[band[left]]].left, 0L, lastLeft);
            Placed tile{x, y, {}};
            for (size_t k = left; k < band.size(); ++k) {
                const Box& b = boxes[order[band[k]]];
                if (!placed[band[k]] && (k == left || (b.left >= x && b.right < x + tileWidth))) {
                    placed[band[k]] = true;
                    tile.boxes.push_back(order[band[k]]);
                }
            }
            tiles.push_back(std::move(tile));
        }
    }
    return tiles;
}

}  // namespace

std::vector<InkJudge::Tile> InkJudge::Tiles(int tileWidth, int tileHeight) const
{
    std::vector<Tile> tiles;
    if (failed || tileWidth < 1 || tileHeight < 1)
        return tiles;
    // The rows and columns a character is judged in: a row more each way
    // (Judge).
    std::vector<Box> boxes;
    boxes.reserve(characters.size());
    for (const Glyph& c : characters)
        boxes.push_back({c.left, c.right, static_cast<long>(c.top) - 1,
                         static_cast<long>(c.top) + static_cast<long>(shapes[static_cast<size_t>(c.shape)].size())});
    for (Placed& placed : Place(boxes, tileWidth, tileHeight, width, height)) {
        Tile tile;
        tile.x = static_cast<int>(placed.x);
        tile.y = static_cast<int>(placed.y);
        tile.characters = std::move(placed.boxes);
        tiles.push_back(std::move(tile));
    }
    // The pictures, each cut into pieces of a tile's size at most.
    std::vector<Piece> pieces;
    boxes.clear();
    for (size_t p = 0; p < pictures.size(); ++p) {
        const Picture& picture = pictures[p];
        for (int top = 0; top < picture.height; top += tileHeight) {
            for (int left = 0; left < picture.width; left += tileWidth) {
                Piece piece{p, picture.left + left, picture.top + top,
                            picture.left + std::min(picture.width, left + tileWidth),
                            picture.top + std::min(picture.height, top + tileHeight)};
                pieces.push_back(piece);
                boxes.push_back({piece.left, piece.right - 1, piece.top, piece.bottom - 1});
            }
        }
    }
    for (Placed& placed : Place(boxes, tileWidth, tileHeight, width, height)) {
        Tile tile;
        tile.x = static_cast<int>(placed.x);
        tile.y = static_cast<int>(placed.y);
        for (size_t i : placed.boxes)
            tile.pieces.push_back(pieces[i]);
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

bool InkJudge::Judge(const Tile& tile, int originX, int originY, cairo_surface_t* drawnPicture,
                     cairo_surface_t* inklessPicture)
{
    if (failed)
        return false;
    const auto isImage = [](cairo_surface_t* s) {
        return s && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
               cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE &&
               (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32 ||
                cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24);
    };
    if (!isImage(drawnPicture) || !isImage(inklessPicture))
        return Fail("error", "no picture of the page");
    cairo_surface_flush(drawnPicture);
    cairo_surface_flush(inklessPicture);
    const int pictureWidth = cairo_image_surface_get_width(drawnPicture);
    const int pictureHeight = cairo_image_surface_get_height(drawnPicture);
    if (cairo_image_surface_get_width(inklessPicture) != pictureWidth ||
        cairo_image_surface_get_height(inklessPicture) != pictureHeight)
        return Fail("error", "the two pictures of the page differ in size");
    double scaleX = 1, scaleY = 1;
    cairo_surface_get_device_scale(drawnPicture, &scaleX, &scaleY);
    const bool exact = scaleX == 1 && scaleY == 1;
    const int strideA = cairo_image_surface_get_stride(drawnPicture);
    const int strideB = cairo_image_surface_get_stride(inklessPicture);
    const unsigned char* dataA = cairo_image_surface_get_data(drawnPicture);
    const unsigned char* dataB = cairo_image_surface_get_data(inklessPicture);
    const auto pixel = PixelAt;
    for (const Piece& piece : tile.pieces)
        if (!JudgePiece(piece, originX, originY, scaleX, scaleY, drawnPicture, inklessPicture))
            return false;
    static const Luminance luminance;
    std::vector<double> shown;
    for (size_t index : tile.characters) {
        if (index >= characters.size())
            return Fail("error", "a tile of characters that are not");
        const Glyph& c = characters[index];
        const std::vector<double>& rows = shapes[static_cast<size_t>(c.shape)];
        // The box in the picture's pixels; a box outside the page is not
        // seen.
        const long left = static_cast<long>(c.left) - originX, right = static_cast<long>(c.right) - originX;
        const long top = static_cast<long>(c.top) - originY;
        const long bottom = top + static_cast<long>(rows.size()) - 1;
        const int x0 = static_cast<int>(std::max(0.0, std::floor(left * scaleX)));
        const int x1 = static_cast<int>(std::min<double>(pictureWidth - 1, std::ceil((right + 1) * scaleX) - 1));
        // A row more each way: the engine may place the baseline a row
        // apart from the layout's.
        const int y0 = static_cast<int>(std::max(0.0, std::floor((top - 1) * scaleY)));
        const int y1 = static_cast<int>(std::min<double>(pictureHeight - 1, std::ceil((bottom + 2) * scaleY) - 1));
        if (x0 > x1 || y0 > y1)
            return Fail("hidden", What(c));
        // How much each row differs, and the pixel that differs most.
        shown.assign(static_cast<size_t>(y1 - y0 + 1), 0);
        double most = 0, mostDrawn = 1, mostUnder = 1;
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const double a = luminance(pixel(dataA, strideA, x, y)), b = luminance(pixel(dataB, strideB, x, y));
                const double d = std::abs(a - b);
                shown[static_cast<size_t>(y - y0)] += d;
                if (d > most) {
                    most = d;
                    mostDrawn = a;
                    mostUnder = b;
                }
            }
        }
        if (most < NO_INK)
            return Fail("hidden", What(c));
        const double contrast = (std::max(mostDrawn, mostUnder) + 0.05) / (std::min(mostDrawn, mostUnder) + 0.05);
        drawn.push_back({c.text, most, contrast, What(c)});
        if (texts.size() <= c.text)
            texts.resize(c.text + 1, {0.0, 0.0});
        texts[c.text] = {std::max(texts[c.text].first, most), std::max(texts[c.text].second, contrast)};
        if (!exact || y0 != top - 1 || y1 != bottom + 1)
            continue;
        // Rows in units of a pixel wholly inked, laid over the shape where
        // they match it best.
        for (double& row : shown)
            row /= most;
        const double fullest = *std::max_element(rows.begin(), rows.end());
        int bestShift = 0;
        double bestError = INFINITY;
        for (int shift = -1; shift <= 1; ++shift) {
            double error = 0;
            for (size_t r = 0; r < rows.size(); ++r) {
                const long at = static_cast<long>(r) + 1 + shift;
                error += std::abs(rows[r] - (at >= 0 && at < static_cast<long>(shown.size()) ? shown[at] : 0));
            }
            if (error < bestError)
                bestError = error, bestShift = shift;
        }
        for (size_t r = 0; r < rows.size(); ++r) {
            if (rows[r] < FULL_ROW * fullest || rows[r] < ROW_PIXELS)
                continue;
            const long at = static_cast<long>(r) + 1 + bestShift;
            const double seen = at >= 0 && at < static_cast<long>(shown.size()) ? shown[at] : 0;
            if (seen < ROW_SHOWN * rows[r])
                return Fail("hidden", What(c) + " (row " + std::to_string(r) + ")");
        }
    }
    return true;
}

bool InkJudge::JudgePiece(const Piece& piece, int originX, int originY, double scaleX, double scaleY,
                          cairo_surface_t* drawnPicture, cairo_surface_t* imagelessPicture)
{
    if (piece.picture >= pictures.size())
        return Fail("error", "a tile of pictures that are not");
    Picture& picture = pictures[piece.picture];
    const int pictureWidth = cairo_image_surface_get_width(drawnPicture);
    const int pictureHeight = cairo_image_surface_get_height(drawnPicture);
    const int strideA = cairo_image_surface_get_stride(drawnPicture);
    const int strideB = cairo_image_surface_get_stride(imagelessPicture);
    const unsigned char* dataA = cairo_image_surface_get_data(drawnPicture);
    const unsigned char* dataB = cairo_image_surface_get_data(imagelessPicture);
    const auto pixel = PixelAt;
    const int step = picture.step;
    const long columns = (picture.width + step - 1) / step;
    // The cells that reach into the piece; of them, the samples whose
    // place lies in it.
    const auto firstCell = [step](long from) { return from <= 0 ? 0 : from / step; };
    const auto cellEnd = [step](long to) { return to <= 0 ? 0 : (to + step - 1) / step; };
    const long rowEnd = cellEnd(static_cast<long>(piece.bottom) - picture.top);
    const long columnEnd = cellEnd(static_cast<long>(piece.right) - picture.left);
    for (long row = firstCell(static_cast<long>(piece.top) - picture.top); row < rowEnd; ++row) {
        for (long column = firstCell(static_cast<long>(piece.left) - picture.left); column < columnEnd; ++column) {
            const size_t index = static_cast<size_t>(row * columns + column);
            if (index >= picture.samples.size())
                return Fail("error", "a picture's sample that is not");
            const auto [across, down] = picture.places.empty() ? std::pair<uint8_t, uint8_t>{0, 0}
                                                               : picture.places[index];
            const long pageX = picture.left + column * step + across, pageY = picture.top + row * step + down;
            if (pageX < piece.left || pageX >= piece.right || pageY < piece.top || pageY >= piece.bottom)
                continue;
            const uint32_t own = picture.samples[index];
            const int alpha = static_cast<int>(own & 0xFF);
            const long x = static_cast<long>(std::floor((pageX - originX + 0.5) * scaleX));
            const long y = static_cast<long>(std::floor((pageY - originY + 0.5) * scaleY));
            if (x < 0 || y < 0 || x >= pictureWidth || y >= pictureHeight) {
                // Outside the view: not seen, if it draws anything.
                if (alpha > 0)
                    ++picture.inked;
                continue;
            }
            // The image's own colour over what lies under it.
            const uint32_t under = pixel(dataB, strideB, x, y);
            int expected[3], below[3], apart = 0;
            for (int k = 0; k < 3; ++k) {
                const int ownChannel = static_cast<int>((own >> (24 - 8 * k)) & 0xFF);
                below[k] = static_cast<int>((under >> (16 - 8 * k)) & 0xFF);
                expected[k] = (ownChannel * alpha + below[k] * (255 - alpha) + 127) / 255;
                apart = std::max(apart, std::abs(expected[k] - below[k]));
            }
            if (apart < PICTURE_INK)
                continue;
            ++picture.inked;
            int nearest = 255;
            for (long dy = -1; dy <= 1; ++dy) {
                for (long dx = -1; dx <= 1; ++dx) {
                    if (x + dx < 0 || y + dy < 0 || x + dx >= pictureWidth || y + dy >= pictureHeight)
                        continue;
                    const uint32_t seen = pixel(dataA, strideA, x + dx, y + dy);
                    int off = 0;
                    for (int k = 0; k < 3; ++k)
                        off = std::max(off, std::abs(static_cast<int>((seen >> (16 - 8 * k)) & 0xFF) - expected[k]));
                    nearest = std::min(nearest, off);
                }
            }
            if (nearest <= PICTURE_CLOSER * apart)
                ++picture.shown;
        }
    }
    return true;
}

DrawnPageVerdict InkJudge::Verdict()
{
    if (failed)
        return failure;
    for (const Picture& picture : pictures) {
        if (picture.inked < PICTURE_INKED_LEAST || picture.shown >= PICTURE_SHOWN * picture.inked)
            continue;
        Fail("image", "<img> " + std::to_string(picture.naturalWidth) + " x " +
                          std::to_string(picture.naturalHeight) + " (" +
                          std::to_string(100 * picture.shown / picture.inked) + "% seen)");
        return failure;
    }
    for (const Drawn& c : drawn) {
        const auto& [textMost, textContrast] = texts[c.text];
        if (c.contrast >= INK_CONTRAST || (textContrast >= INK_CONTRAST && c.most >= FAINT_SHARE * textMost))
            continue;
        Fail("contrast", c.what);
        return failure;
    }
    DrawnPageVerdict verdict;
    verdict.passed = true;
    verdict.pixels = true;
    return verdict;
}

DrawnPageVerdict JudgeInk(const std::string& inks, cairo_surface_t* drawnPicture, cairo_surface_t* inklessPicture)
{
    InkJudge judge;
    if (!judge.Read(inks))
        return judge.Verdict();
    // The whole page as one tile.
    InkJudge::Tile whole;
    for (const InkJudge::Tile& tile : judge.Tiles(1 << 30, 1 << 30))
        whole.characters.insert(whole.characters.end(), tile.characters.begin(), tile.characters.end());
    judge.Judge(whole, 0, 0, drawnPicture, inklessPicture);
    return judge.Verdict();
}

namespace {

constexpr const char* CHECK_WORLD = "tessera-drawn-page-check";
// The most the script hands over of the characters' ink: MOST_INK_TILES
// screens of small print hold about 150,000 characters, at about 25 bytes
// each.
constexpr size_t MOST_INK_BYTES = 32u << 20;

// A check under way: the layout's verdict, then the pixels' pass.
struct PendingCheck {
    WebKitWebView* view = nullptr;
    GCancellable* cancellable = nullptr;
    std::function<void(const DrawnPageVerdict&)> done;
    DrawnPageVerdict verdict;
    PictureViewsFor pictures;

    PendingCheck(WebKitWebView* view, GCancellable* cancellable, std::function<void(const DrawnPageVerdict&)> done)
        : view(WEBKIT_WEB_VIEW(g_object_ref(view))),
          cancellable(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr), done(std::move(done))
    {
    }
    ~PendingCheck()
    {
        if (cancellable)
            g_object_unref(cancellable);
        g_object_unref(view);
    }
    PendingCheck(const PendingCheck&) = delete;
    PendingCheck& operator=(const PendingCheck&) = delete;

    bool IsCancelled() const { return cancellable && g_cancellable_is_cancelled(cancellable); }
    void Answer(DrawnPageVerdict given)
    {
        given.texts = verdict.texts;
        given.boxes = verdict.boxes;
        done(given);
    }
    void Fail(const std::string& why)
    {
        DrawnPageVerdict failed;
        failed.rule = "error";
        failed.text = why;
        Answer(failed);
    }
};

// The blocks laid out for the check are left to the view again, and a view
// the check scrolled goes back to where it was; nothing is waited for.
void Release(WebKitWebView* view)
{
    webkit_web_view_evaluate_javascript(
        view,
        "{ const laid = globalThis.laidOutForCheck; globalThis.laidOutForCheck = null; globalThis.inkBoxes = null; "
        "if (laid) for (const e of laid) e.style.contentVisibility = ''; "
        "const from = globalThis.scrolledFrom; globalThis.scrolledFrom = null; if (from) scrollTo(from[0], from[1]); }",
        -1, CHECK_WORLD, nullptr, nullptr, nullptr, nullptr);
}

bool Cancelled(GError* error)
{
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// A picture of what a view shows scrolled to a place of the page: the
// picture (which the callee owns) and where the view went, or null and why.
struct Picture {
    cairo_surface_t* surface = nullptr;
    int x = 0, y = 0;
    std::string why;
    bool cancelled = false;
};
using PictureTaken = std::function<void(Picture)>;

struct TakingPicture {
    WebKitWebView* view;
    GCancellable* cancellable;
    Picture picture;
    PictureTaken taken;
};

void OnTilePicture(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<TakingPicture> taking(static_cast<TakingPicture*>(data));
    GError* error = nullptr;
    taking->picture.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!taking->picture.surface) {
        taking->picture.cancelled = Cancelled(error);
        taking->picture.why = error ? error->message : "no picture";
    }
    if (error)
        g_error_free(error);
    taking->taken(std::move(taking->picture));
}

void OnScrolled(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<TakingPicture> taking(static_cast<TakingPicture*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    std::string place;
    if (value && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        place = text ? text : "";
        g_free(text);
    }
    if (value)
        g_object_unref(value);
    int x = 0, y = 0;
    char end = 0;
    if (!value || std::sscanf(place.c_str(), "%d,%d%c", &x, &y, &end) != 2) {
        taking->picture.cancelled = Cancelled(error);
        taking->picture.why = error ? error->message : "the view does not scroll";
        if (error)
            g_error_free(error);
        taking->taken(std::move(taking->picture));
        return;
    }
    if (error)
        g_error_free(error);
    taking->picture.x = x;
    taking->picture.y = y;
    TakingPicture* going = taking.release();
    webkit_web_view_get_snapshot(going->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 going->cancellable, OnTilePicture, going);
}

// Scrolls view to x, y of the page (as far as it goes) and takes a picture
// of what it shows.
void TakePicture(WebKitWebView* view, int x, int y, GCancellable* cancellable, PictureTaken taken)
{
    auto* taking = new TakingPicture{view, cancellable, Picture{}, std::move(taken)};
    const std::string script = "globalThis.scrolledFrom = globalThis.scrolledFrom || [scrollX, scrollY]; scrollTo(" +
                               std::to_string(x) + ", " + std::to_string(y) +
                               "); Math.round(scrollX) + ',' + Math.round(scrollY)";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, CHECK_WORLD, nullptr, cancellable, OnScrolled,
                                        taking);
}

// The pixels' pass: the tiles that hold characters, each taken as drawn and
// without its text's ink, then the tiles that hold pictures, the second
// time without the images as well. In two views, a tile's two pictures are
// taken at once and judged before the next tile's; in one view, every tile
// as drawn first, then the view takes the sheet and every tile again.
struct TilePass : std::enable_shared_from_this<TilePass> {
    std::shared_ptr<PendingCheck> pending;
    WebKitWebView* drawnView = nullptr;
    WebKitWebView* inklessView = nullptr;
    InkJudge judge;
    std::vector<InkJudge::Tile> tiles;
    size_t next = 0;
    size_t firstPictures = 0;   // the first tile of pictures
    std::vector<Picture> kept;  // one view: the tiles as drawn
    Picture drawn, inkless;     // two views: the tile under way
    int waiting = 0;
    WebKitUserContentManager* content = nullptr;
    WebKitUserStyleSheet* sheet = nullptr;
    WebKitUserContentManager* imagelessContent = nullptr;
    WebKitUserStyleSheet* imagelessSheet = nullptr;

    TilePass(std::shared_ptr<PendingCheck> pending, WebKitWebView* drawnView, WebKitWebView* inklessView)
        : pending(std::move(pending)), drawnView(WEBKIT_WEB_VIEW(g_object_ref(drawnView))),
          inklessView(WEBKIT_WEB_VIEW(g_object_ref(inklessView)))
    {
    }
    ~TilePass()
    {
        Unstyle();
        for (Picture& picture : kept)
            if (picture.surface)
                cairo_surface_destroy(picture.surface);
        Drop(drawn);
        Drop(inkless);
        g_object_unref(drawnView);
        g_object_unref(inklessView);
    }
    TilePass(const TilePass&) = delete;
    TilePass& operator=(const TilePass&) = delete;

    static void Drop(Picture& picture)
    {
        if (picture.surface)
            cairo_surface_destroy(picture.surface);
        picture.surface = nullptr;
    }
    bool OneView() const { return drawnView == inklessView; }
    // The second view draws the page without its images too, from the
    // first tile of pictures on: false when it takes no sheet.
    bool ImagesGone()
    {
        if (next < firstPictures || imagelessSheet)
            return true;
        imagelessContent = webkit_web_view_get_user_content_manager(inklessView);
        if (!imagelessContent) {
            Picture none;
            none.why = "the view takes no sheet";
            EndFailed(none, "the page drawn without its images");
            return false;
        }
        g_object_ref(imagelessContent);
        imagelessSheet = webkit_user_style_sheet_new(IMAGELESS_SHEET, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                     WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(imagelessContent, imagelessSheet);
        return true;
    }
    // The view is drawn with its text's ink and its images again.
    void Unstyle()
    {
        if (imagelessSheet) {
            webkit_user_content_manager_remove_style_sheet(imagelessContent, imagelessSheet);
            webkit_user_style_sheet_unref(imagelessSheet);
            g_object_unref(imagelessContent);
            imagelessSheet = nullptr;
            imagelessContent = nullptr;
        }
        if (sheet) {
            webkit_user_content_manager_remove_style_sheet(content, sheet);
            webkit_user_style_sheet_unref(sheet);
            g_object_unref(content);
            sheet = nullptr;
            content = nullptr;
        }
    }
    void End(const DrawnPageVerdict& verdict)
    {
        Unstyle();
        if (drawnView == pending->view)
            Release(drawnView);
        pending->Answer(verdict);
    }
    void EndFailed(const Picture& picture, const std::string& which)
    {
        Unstyle();
        if (drawnView == pending->view)
            Release(drawnView);
        if (!picture.cancelled && !pending->IsCancelled())
            pending->Fail(which + ": " + picture.why);
    }

    void Start()
    {
        if (OneView()) {
            kept.reserve(tiles.size());
            TakeKept();
        } else {
            TakePair();
        }
    }

    // One view, as drawn.
    void TakeKept()
    {
        if (kept.size() == tiles.size()) {
            // The same page without its text's ink: a sheet of the viewer's
            // own level, which no part's rule outranks, that changes colours
            // only.
            content = webkit_web_view_get_user_content_manager(drawnView);
            if (!content) {
                Picture none;
                none.why = "the view takes no sheet";
                EndFailed(none, "the page drawn without its text's ink");
                return;
            }
            g_object_ref(content);
            sheet = webkit_user_style_sheet_new(INKLESS_SHEET, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
            webkit_user_content_manager_add_style_sheet(content, sheet);
            TakeInkless();
            return;
        }
        const InkJudge::Tile& tile = tiles[kept.size()];
        TakePicture(drawnView, tile.x, tile.y, pending->cancellable, [self = shared_from_this()](Picture picture) {
            if (!picture.surface) {
                self->EndFailed(picture, "the page as drawn");
                return;
            }
            self->kept.push_back(std::move(picture));
            self->TakeKept();
        });
    }

    // One view, without its text's ink: each tile judged as it comes.
    void TakeInkless()
    {
        if (next == tiles.size()) {
            End(judge.Verdict());
            return;
        }
        if (!ImagesGone())
            return;
        const InkJudge::Tile& tile = tiles[next];
        TakePicture(drawnView, tile.x, tile.y, pending->cancellable, [self = shared_from_this()](Picture picture) {
            if (!picture.surface) {
                self->EndFailed(picture, "the page drawn without its text's ink");
                return;
            }
            Picture& drawn = self->kept[self->next];
            if (!self->JudgeTile(drawn, picture))
                return;
            Drop(drawn);
            ++self->next;
            self->TakeInkless();
        });
    }

    // Two views: both pictures of a tile at once.
    void TakePair()
    {
        if (next == tiles.size()) {
            End(judge.Verdict());
            return;
        }
        if (!ImagesGone())
            return;
        const InkJudge::Tile& tile = tiles[next];
        waiting = 2;
        const auto taken = [self = shared_from_this()](Picture* into, Picture picture) {
            *into = std::move(picture);
            if (--self->waiting)
                return;
            if (!self->drawn.surface || !self->inkless.surface) {
                const bool drawnFailed = !self->drawn.surface;
                self->EndFailed(drawnFailed ? self->drawn : self->inkless,
                                drawnFailed ? "the page as drawn" : "the page drawn without its text's ink");
                return;
            }
            if (!self->JudgeTile(self->drawn, self->inkless))
                return;
            Drop(self->drawn);
            Drop(self->inkless);
            ++self->next;
            self->TakePair();
        };
        TakePicture(drawnView, tile.x, tile.y, pending->cancellable,
                    [self = shared_from_this(), taken](Picture picture) { taken(&self->drawn, std::move(picture)); });
        TakePicture(inklessView, tile.x, tile.y, pending->cancellable,
                    [self = shared_from_this(), taken](Picture picture) { taken(&self->inkless, std::move(picture)); });
    }

    // False when the verdict is given: a character failed, or the two
    // pictures do not show the same place.
    bool JudgeTile(Picture& drawnPicture, Picture& inklessPicture)
    {
        if (drawnPicture.x != inklessPicture.x || drawnPicture.y != inklessPicture.y) {
            Drop(inklessPicture);
            Picture apart;
            apart.why = "the two pictures show different places of the page";
            EndFailed(apart, "the page's pictures");
            return false;
        }
        const bool seen = judge.Judge(tiles[next], drawnPicture.x, drawnPicture.y, drawnPicture.surface,
                                      inklessPicture.surface);
        Drop(inklessPicture);
        if (!seen) {
            End(judge.Verdict());
            return false;
        }
        return true;
    }
};

// The ink read, its tiles are taken in the views given.
void TakeTiles(const std::shared_ptr<PendingCheck>& pending, InkJudge judge, const PictureViews& views)
{
    // A checked view the pictures are not taken in is done with.
    if (pending->view != views.drawn)
        Release(pending->view);
    if (!views.drawn || !views.inkless) {
        if (!pending->IsCancelled())
            pending->Fail("no views for the page's pictures: " + views.why);
        return;
    }
    auto pass = std::make_shared<TilePass>(pending, views.drawn, views.inkless);
    pass->judge = std::move(judge);
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(views.drawn));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(views.drawn));
    if (pass->judge.ViewWidth() > 0 && pass->judge.ViewHeight() > 0) {
        width = std::min(width, pass->judge.ViewWidth());
        height = std::min(height, pass->judge.ViewHeight());
    }
    pass->tiles = pass->judge.Tiles(width, height);
    pass->firstPictures = pass->tiles.size();
    while (pass->firstPictures > 0 && !pass->tiles[pass->firstPictures - 1].pieces.empty())
        --pass->firstPictures;
    // Pictures over more screens than that are judged by their layout alone.
    if (pass->tiles.size() - pass->firstPictures > 2 * static_cast<size_t>(MOST_INK_TILES))
        pass->tiles.resize(pass->firstPictures);
    if (pass->firstPictures > 2 * static_cast<size_t>(MOST_INK_TILES)) {
        // More screens than the script counted: judged by the layout alone.
        DrawnPageVerdict layoutOnly = pending->verdict;
        layoutOnly.pixels = false;
        pass->End(layoutOnly);
        return;
    }
    pass->Start();
}

void OnInks(GObject* object, GAsyncResult* result, gpointer data)
{
    std::shared_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    std::string inks;
    if (value && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        inks = text ? text : "";
        g_free(text);
    }
    if (value)
        g_object_unref(value);
    if (inks.empty() || inks.size() > MOST_INK_BYTES) {
        Release(pending->view);
        const bool cancelled = Cancelled(error);
        const std::string why = error ? error->message
                                      : inks.empty() ? std::string("no ink boxes")
                                                     : "ink boxes of " + std::to_string(inks.size()) + " bytes";
        if (error)
            g_error_free(error);
        if (!cancelled)
            pending->Fail(why);
        return;
    }
    if (error)
        g_error_free(error);
    InkJudge judge;
    if (!judge.Read(inks)) {
        Release(pending->view);
        pending->Answer(judge.Verdict());
        return;
    }
    if (!pending->pictures) {
        // The checked view itself.
        TakeTiles(pending, std::move(judge), PictureViews{pending->view, pending->view, ""});
        return;
    }
    // The checked view is left as it is; the pictures are taken elsewhere.
    PictureViewsFor pictures = std::move(pending->pictures);
    pictures([pending, judge = std::make_shared<InkJudge>(std::move(judge))](const PictureViews& views) {
        if (pending->IsCancelled())
            return;
        TakeTiles(pending, std::move(*judge), views);
    });
}

void OnCheckDone(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        const bool cancelled = Cancelled(error);
        DrawnPageVerdict verdict;
        verdict.rule = "error";
        verdict.text = error ? error->message : "no answer";
        if (error)
            g_error_free(error);
        if (!cancelled)
            pending->done(verdict);
        return;
    }
    std::string json;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        json = text ? text : "";
        g_free(text);
    }
    g_object_unref(value);
    pending->verdict = ReadDrawnPageVerdict(json);
    if (!pending->verdict.passed || !pending->verdict.pixels) {
        pending->done(pending->verdict);
        return;
    }
    // The characters' ink, handed over by a call of its own.
    PendingCheck* going = pending.release();
    webkit_web_view_evaluate_javascript(going->view, "globalThis.inkBoxes", -1, CHECK_WORLD, nullptr,
                                        going->cancellable, OnInks, going);
}

}  // namespace

void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done)
{
    CheckDrawnPage(view, expected, cancellable, std::move(done), nullptr);
}

void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done, PictureViewsFor pictures)
{
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    if (expected) {
        if (!g_utf8_validate(expected->data(), static_cast<gssize>(expected->size()), nullptr)) {
            DrawnPageVerdict verdict;
            verdict.rule = "error";
            verdict.text = "the expected text is not UTF-8";
            done(verdict);
            g_variant_builder_clear(&arguments);
            return;
        }
        g_variant_builder_add(&arguments, "{sv}", "expected",
                              g_variant_new_take_string(g_strndup(expected->data(), expected->size())));
    }
    const CheckSwitches& switches = SwitchesForTesting();
    g_variant_builder_add(&arguments, "{sv}", "inkTiles", g_variant_new_double(switches.pixels ? MOST_INK_TILES : 0));
    const std::string rulesOff = std::string(switches.decorations ? "" : "decorations,") +
                                 (switches.reach ? "" : "reach,") + (switches.covering ? "" : "covering,") +
                                 (switches.pictures ? "" : "images");
    g_variant_builder_add(&arguments, "{sv}", "rulesOff", g_variant_new_string(rulesOff.c_str()));
    auto* pending = new PendingCheck(view, cancellable, std::move(done));
    pending->pictures = std::move(pictures);
    webkit_web_view_call_async_javascript_function(view, DRAWN_PAGE_CHECK_SCRIPT, -1,
                                                   g_variant_builder_end(&arguments), CHECK_WORLD, nullptr,
                                                   cancellable, OnCheckDone, pending);
}

}  // namespace secureviewer
