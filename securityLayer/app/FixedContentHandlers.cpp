/*
 * Serves fixed content through the embedded web server: a favicon built once in memory, and, for
 * the Firefox install pages, the whitelisted files in the install folder's data folder plus the CA
 * certificate. Each response is one mg_write of a head from BuildResponseHead (with Content-Length
 * and Connection: close) followed by the body. FirefoxHandler::handleGet chooses by the text after
 * /InstallFirefox. SendDataFile refuses a name that holds any path token or is not on the
 * whitelist before it opens a file. A false return leaves the request unhandled.
 */
#include "securityLayer/app/FixedContentHandlers.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"
#include "libs/common/StringHelpers.h"

namespace {

constexpr size_t REQUEST_LINK_SIZE = 2048;
constexpr int ICON_SIZE = 16;

// Writes the low byte first, the byte order the icon and bitmap headers use: 0x0102 is written as
// 02 01.
void Put16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16 x 16 icon of a chip card: a blue card with a golden contact field, in
// the classic 8-bit icon layout (colour table, indices, 1-bit mask).
std::string BuildFavIcon()
{
    enum : uint8_t { TRANSPARENT = 0, CARD = 1, EDGE = 2, CHIP = 3, CHIP_LINE = 4 };
    const uint32_t palette[] = {0x000000, 0x2a5db0, 0x17346a, 0xe0b040, 0x8a6a20};

    // Rows 0, 1, 14 and 15 stay TRANSPARENT. This leaves a margin above and below the card, which
    // the mask marks.
    uint8_t pixel[ICON_SIZE][ICON_SIZE] = {};  // [row from top][column]
    for (int y = 2; y <= 13; ++y)
        for (int x = 0; x < ICON_SIZE; ++x) {
            bool edge = y == 2 || y == 13 || x == 0 || x == ICON_SIZE - 1;
            pixel[y][x] = edge ? EDGE : CARD;
        }
    // The chip covers columns 3 to 7 and rows 5 to 10, with a line through row 7 and column 5.
    for (int y = 5; y <= 10; ++y)
        for (int x = 3; x <= 7; ++x) pixel[y][x] = (y == 7 || x == 5) ? CHIP_LINE : CHIP;

    // The image data after the directory: a 40-byte info header, 256 four-byte colour entries, 256
    // one-byte pixels, and 16 mask rows of 4 bytes, which is 40 + 1024 + 256 + 64 = 1384.
    const uint32_t imageBytes = 40 + 256 * 4 + ICON_SIZE * ICON_SIZE + ICON_SIZE * 4;
    std::string icon;
    // Icon file header and the one directory entry.
    Put16(icon, 0);
    Put16(icon, 1);
    Put16(icon, 1);
    icon.push_back(static_cast<char>(ICON_SIZE));
    icon.push_back(static_cast<char>(ICON_SIZE));
    icon.push_back(0);  // colour count
    icon.push_back(0);  // reserved
    Put16(icon, 1);     // planes
    Put16(icon, 8);     // bits per pixel
    Put32(icon, imageBytes);
    // The image data's offset: a 6-byte file header plus one 16-byte directory entry is 22.
    Put32(icon, 22);
    // Bitmap information header: height counts the colour and the mask halves.
    Put32(icon, 40);
    Put32(icon, ICON_SIZE);
    Put32(icon, ICON_SIZE * 2);
    Put16(icon, 1);
    Put16(icon, 8);
    // Compression, image size, both resolutions and both colour counts, all written as zero.
    for (int i = 0; i < 6; ++i) Put32(icon, 0);
    // A full 256-entry table goes with 8 bits per pixel. Entries after the five palette colours
    // are black and no pixel uses them.
    for (int i = 0; i < 256; ++i) {
        uint32_t rgb = i < 5 ? palette[i] : 0;
        icon.push_back(static_cast<char>(rgb & 0xff));          // blue
        icon.push_back(static_cast<char>((rgb >> 8) & 0xff));   // green
        icon.push_back(static_cast<char>((rgb >> 16) & 0xff));  // red
        icon.push_back(0);
    }
    // Rows are stored bottom-up.
    for (int y = ICON_SIZE - 1; y >= 0; --y)
        for (int x = 0; x < ICON_SIZE; ++x) icon.push_back(static_cast<char>(pixel[y][x]));
    // Each mask row is 16 bits, the first column in the highest bit, padded to 4 bytes. Only the
    // margin rows 0, 1, 14 and 15 are transparent, so only they become 0xFFFF.
    for (int y = ICON_SIZE - 1; y >= 0; --y) {
        uint16_t mask = 0;  // bit set: transparent
        for (int x = 0; x < ICON_SIZE; ++x)
            if (pixel[y][x] == TRANSPARENT) mask |= static_cast<uint16_t>(0x8000u >> x);
        icon.push_back(static_cast<char>(mask >> 8));
        icon.push_back(static_cast<char>(mask & 0xff));
        icon.push_back(0);
        icon.push_back(0);
    }
    return icon;
}

// A name that holds any of these is refused before the whitelist is checked. This keeps
// separators, parent references, drive colons, and query or escape characters out of the path.
const char* const FORBIDDEN_TOKENS[] = {"\\", "//", "/", "..", ":", "?", "&", "$", "%", "~"};

void WriteAll(mg_connection* conn, const std::string& message)
{
    mg_write(conn, message.data(), message.size());
}

std::string ContentTypeOf(const std::string& name)
{
    // The extension starts at the first dot, so "a.b.crt" gives ".b.crt" and falls through to
    // octet-stream. Each whitelist name has a single dot.
    size_t dot = name.find('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    if (ext == ".cer" || ext == ".crt" || ext == ".cert") return "application/x-x509-ca-cert";
    if (ext == ".html" || ext == ".htm") return "text/html";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    return "application/octet-stream";
}

// Reads the whole file. False when it cannot be opened; complete is false when
// fewer bytes arrived than the file's size (data then holds what was read).
bool ReadWholeFile(const std::string& path, std::string& data, bool& complete)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file counts as incomplete, because the size must be above zero.
    complete = size > 0 && static_cast<std::streamoff>(data.size()) == size;
    return true;
}

}  // namespace

const std::string& FavIconBytes()
{
    // Built on the first call. The language runs this initialisation once, even when several
    // threads make that first call together.
    static const std::string icon = BuildFavIcon();
    return icon;
}

const std::vector<std::string>& FirefoxWhitelist()
{
    static const std::vector<std::string> names = {
        "InstallFirefox.html",   "InstallFFCA.jpg",       "InstallFF.jpg",
        "QuillonRootCA-01.crt",  "QuillonRootCA-02.crt",  "QuillonRootCA-03.crt",
        "QuillonQualCA-01.crt",  "QuillonQualCA-02.crt",  "QuillonQualCA-03.crt",
        "QuillonServerCA-01.crt", "QuillonServerCA-02.crt", "QuillonUserCA-01.crt",
        "QuillonUserCA-02.crt",
    };
    return names;
}

bool FavIconHandler::handleGet(CivetServer*, mg_connection* conn)
{
    if (!conn) return false;
    const std::string& icon = FavIconBytes();
    WriteAll(conn, BuildResponseHead("200 OK", {{"Content-Length", std::to_string(icon.size())},
                                                {"Server", SERVER_IDENTIFICATION},
                                                {"Content-Type", "image/x-icon"},
                                                {"Connection", "close"},
                                                {"Access-Control-Allow-Origin", "*"}}) +
                       icon);
    return true;
}

bool FirefoxHandler::handleGet(CivetServer*, mg_connection* conn)
{
    if (!conn) return false;
    char link[REQUEST_LINK_SIZE];
    // A negative result is an error, and the request is then left unhandled.
    if (mg_get_request_link(conn, link, sizeof link) < 0) return false;
    std::string text(link);
    const std::string path = "/InstallFirefox";
    // Only the text after the first "/InstallFirefox" counts. Nothing after it gives the install
    // page, "/bku-ca-cert" (in any case) gives the CA certificate, and anything else is taken as a
    // data file name.
    size_t at = text.find(path);
    if (at == std::string::npos) return false;
    std::string rest = text.substr(at + path.size());
    if (rest.empty()) return SendDataFile(conn, "InstallFirefox.html");
    if (StrCompareNoCase(rest, "/bku-ca-cert", 0) == 0) return SendCaCertificate(conn);
    return SendDataFile(conn, rest);
}

bool FirefoxHandler::SendDataFile(mg_connection* conn, const std::string& requested)
{
    std::string name = requested;
    // Only one leading slash is dropped. A name that still holds "/" is refused by the token
    // check.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    for (const char* token : FORBIDDEN_TOKENS) {
        if (name.find(token) != std::string::npos) {
            Logger::getHandle()->Error("error file contains bad char: " + name);
            return false;
        }
    }
    // The file is opened under the whitelist's own spelling: names compare
    // ignoring case, but the file system does not.
    const std::string* entry = nullptr;
    for (const std::string& allowed : FirefoxWhitelist())
        if (StrCompareNoCase(name, allowed, 0) == 0) {
            entry = &allowed;
            break;
        }
    if (!entry) {
        Logger::getHandle()->Error("error file not in whitelist: " + name);
        return false;
    }
    std::string contentType = ContentTypeOf(name);
    std::string path = JoinPath(JoinPath(Paths::getHandle()->InstallDir, "data"), *entry);

    std::string data;
    bool complete = false;
    if (!ReadWholeFile(path, data, complete)) {
        Logger::getHandle()->Error("error file not found" + path);
        return false;
    }
    // A short read is only logged. The partial data is still sent, under a length that matches it.
    if (!complete) Logger::getHandle()->Error("error during read from file " + path);
    // Content-Length always states the bytes that are actually sent.
    WriteAll(conn, BuildResponseHead("200 OK", {{"Content-Length", std::to_string(data.size())},
                                                {"Content-Type", contentType},
                                                {"Connection", "close"},
                                                {"Access-Control-Allow-Origin", "*"}}) +
                       data);
    return true;
}

bool FirefoxHandler::SendCaCertificate(mg_connection* conn)
{
    // The certificate path is fixed and comes from the certificate folder, so nothing from the
    // request reaches it and the whitelist is not involved.
    std::string path = Paths::getHandle()->GetCertFile("cacert.crt");
    std::string data;
    bool complete = false;
    if (!ReadWholeFile(path, data, complete)) {
        Logger::getHandle()->Error("error file not found" + path);
        return false;
    }
    if (!complete) Logger::getHandle()->Error("error during read of bku certificate " + path);
    WriteAll(conn, BuildResponseHead("200 OK", {{"Content-Type", "application/x-x509-ca-cert"},
                                                {"Access-Control-Allow-Origin", "*"},
                                                {"Content-Length", std::to_string(data.size())},
                                                {"Connection", "close"}}) +
                       data);
    return true;
}
