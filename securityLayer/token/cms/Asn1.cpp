/*
 * Builds DER encodings bottom-up: each object holds its identifier octet and finished content
 * bytes, and appendEncoding writes a child's whole encoding, header included, into the parent's
 * content at once, so nesting never re-encodes. WriteHeader makes the identifier and
 * definite-length octets for encode, encodeLength, forEachPiece and appendEncoding alike. A shared
 * payload is carried upward by appendEncoding with its offset kept in payloadAt, so the large
 * bytes are copied only by encode or by whoever takes the pieces from forEachPiece. The subclasses
 * fill content in their type's DER form: base-128 arcs, minimal two's complement, UTCTime digits,
 * UTF-8.
 */
#include "securityLayer/token/cms/Asn1.h"

namespace Quillon {

// Packs class into bits 7-6, the constructed flag into bit 5 and the tag number into bits 4-0:
// class 0, constructed 1, tag 16 gives (0*2+1)*32+16 = 48 = 0x30, the SEQUENCE identifier.
ASN1Object::ASN1Object(int32_t tagClass_, int32_t constructed_, uint8_t tagNumber_)
    : tagClass(tagClass_), constructed(constructed_), tagNumber(tagNumber_),
      identifier(static_cast<uint8_t>((tagClass_ * 2 + constructed_) * 32 + tagNumber_))
{
}

ASN1Object ASN1Object::fromDER(const Bytes& der)
{
    ASN1Object result;  // NULL
    if (der.size() < 2)
        return result;
    size_t header = 2;
    // Long form: the low seven bits count the length octets after the second byte, so 0x82 gives a
    // header of four bytes.
    if (der[1] & 0x80) {
        header += der[1] & 0x7F;
        if (der.size() < header)
            return result;
    }
    result.identifier = der[0];
    // Splits the identifier into the same three fields the constructor packs; 0x30 gives class 0,
    // constructed 1, tag 16.
    result.tagClass = der[0] >> 6;
    result.constructed = (der[0] >> 5) & 1;
    result.tagNumber = der[0] & 0x1F;
    result.content.assign(der.begin() + static_cast<std::ptrdiff_t>(header), der.end());
    return result;
}

namespace {

// Identifier and definite length octets of an encoding; returns their count.
size_t WriteHeader(uint8_t identifier, size_t length, unsigned char (&out)[2 + sizeof(size_t)])
{
    out[0] = identifier;
    if (length < 128) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    // Counts the significant octets of length, then writes them big-endian after 0x80+count:
    // length 300 (0x12C) gives 82 01 2C and a return of 4. The buffer of 2+sizeof(size_t) bytes
    // holds the longest possible count.
    size_t octets = 0;
    for (size_t rest = length; rest != 0; rest >>= 8)
        ++octets;
    out[1] = static_cast<unsigned char>(0x80 + octets);
    for (size_t i = 0; i < octets; ++i)
        out[1 + octets - i] = static_cast<unsigned char>(length >> (8 * i));
    return 2 + octets;
}

}  // namespace

Bytes ASN1Object::encodeLength() const
{
    unsigned char header[2 + sizeof(size_t)];
    const size_t n = WriteHeader(identifier, contentSize(), header);
    // Skips out[0], so only the length octets come back, without the identifier.
    return Bytes(header + 1, header + n);
}

Bytes ASN1Object::encode() const
{
    Bytes out;
    out.reserve(2 + sizeof(size_t) + contentSize());
    forEachPiece([&out](const unsigned char* data, size_t size) { out.insert(out.end(), data, data + size); });
    return out;
}

void ASN1Object::forEachPiece(const std::function<void(const unsigned char*, size_t)>& piece) const
{
    unsigned char header[2 + sizeof(size_t)];
    const size_t n = WriteHeader(identifier, contentSize(), header);
    piece(header, n);
    // With a payload, payloadAt splits content so the payload lands at the offset appendEncoding
    // recorded; empty ranges are skipped, which keeps every piece non-empty.
    const size_t at = payload ? payloadAt : content.size();
    if (at > 0)
        piece(content.data(), at);
    if (payload && !payload->empty())
        piece(payload->data(), payload->size());
    if (at < content.size())
        piece(content.data() + at, content.size() - at);
}

void ASN1Object::appendEncoding(const ASN1Object& child)
{
    unsigned char header[2 + sizeof(size_t)];
    const size_t n = WriteHeader(child.identifier, child.contentSize(), header);
    // An object holds one payload, so the child's stays shared only when this object has none yet;
    // otherwise the child is flattened and its payload bytes copied in.
    const bool carry = child.payload && !payload;
    const size_t inlineSize = carry ? child.content.size() : child.contentSize();
    // Room with some slack, so that the small children that follow a large
    // one (a certificate, the signer info after the content) do not make the
    // large content move again.
    const size_t needed = content.size() + n + inlineSize;
    if (content.capacity() < needed)
        content.reserve(needed + needed / 16 + 4096);
    if (carry) {
        content.insert(content.end(), header, header + n);
        // Offset past everything appended so far plus the child's bytes before its own payload: 10
        // bytes here, a 4-byte child header and child payloadAt 6 give payloadAt 20.
        payloadAt = content.size() + child.payloadAt;
        payload = child.payload;
        content.insert(content.end(), child.content.begin(), child.content.end());
        return;
    }
    child.forEachPiece([this](const unsigned char* data, size_t size) {
        content.insert(content.end(), data, data + size);
    });
}

void ASN1Sequence::add(const ASN1Object& object)
{
    appendEncoding(object);
}

ASN1Set::ASN1Set()
{
    // Keeps the SEQUENCE class and constructed flag and changes only the tag: (0*2+1)*32+17 =
    // 0x31.
    tagNumber = 17;
    identifier = 0x31;
}

ASN1ObjectIdentifier::ASN1ObjectIdentifier(const std::string& dotted) : ASN1ObjectIdentifier()
{
    setArcs(parseDotted(dotted));
}

std::vector<uint32_t> ASN1ObjectIdentifier::parseDotted(const std::string& dotted)
{
    // Rejects leading, trailing or doubled dots and any non-digit, so every segment read below has
    // at least one digit.
    if (dotted.empty() || dotted.front() == '.' || dotted.back() == '.' ||
        dotted.find("..") != std::string::npos ||
        dotted.find_first_not_of("0123456789.") != std::string::npos)
        return {};
    std::vector<uint32_t> arcs;
    size_t start = 0;
    // The <= bound lets the last segment, with no dot after it, be read; start then passes the
    // size and the loop ends.
    while (start <= dotted.size()) {
        size_t end = dotted.find('.', start);
        if (end == std::string::npos)
            end = dotted.size();
        uint64_t value = 0;
        for (size_t i = start; i < end; ++i) {
            value = value * 10 + static_cast<uint64_t>(dotted[i] - '0');
            // Checked after each digit, so an overlong arc is caught before the uint64_t itself
            // could overflow.
            if (value > 0xFFFFFFFFu)
                return {};  // not an unsigned 32-bit number
        }
        arcs.push_back(static_cast<uint32_t>(value));
        start = end + 1;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || arcs[1] > 39)
        return {};
    return arcs;
}

void ASN1ObjectIdentifier::setArcs(const std::vector<uint32_t>& arcs)
{
    content.clear();
    if (arcs.size() < 2 || arcs[0] > 2 || arcs[1] > 39)
        return;
    // The first two arcs share one octet: 1.2 gives 40*1+2 = 42.
    content.push_back(static_cast<unsigned char>(40 * arcs[0] + arcs[1]));
    for (size_t i = 2; i < arcs.size(); ++i) {
        uint32_t arc = arcs[i];
        unsigned char groups[5];
        int n = 0;
        // Base 128, low group first; a 32-bit arc needs at most five groups. Written from the top,
        // every group but the last gets bit 7: 840 gives groups 0x48, 0x06 and the octets 86 48.
        do {
            groups[n++] = static_cast<unsigned char>(arc & 0x7F);
            arc >>= 7;
        } while (arc != 0);
        while (n > 0) {
            --n;
            content.push_back(static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80 : 0)));
        }
    }
}

ASN1Integer::ASN1Integer(int value) : ASN1Integer()
{
    if (value >= 0) {
        setValue(static_cast<unsigned>(value), true);
        return;
    }
    // Two's complement in the fewest octets: drop leading FF octets while the
    // next octet still carries the sign. (Going through setValue would lose
    // inner zero octets, e.g. -65535 is FF 00 01, not FF 01.)
    const uint32_t bits = static_cast<uint32_t>(value);
    unsigned char octets[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                               static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    // -128 is FF FF FF 80; each FF goes while the next octet has its top bit, leaving 80. For -129
    // (FF FF FF 7F) the last FF stays, since 7F alone would read positive: FF 7F.
    int first = 0;
    while (first < 3 && octets[first] == 0xFF && (octets[first + 1] & 0x80))
        ++first;
    content.assign(octets + first, octets + 4);
}

ASN1Integer::ASN1Integer(const Bytes& magnitude) : ASN1Integer()
{
    if (magnitude.empty()) {
        content.push_back(0);
        return;
    }
    size_t first = 0;
    // Leading zero octets are skipped but the last octet is kept, so all-zero input still gives
    // one 00.
    while (first + 1 < magnitude.size() && magnitude[first] == 0)
        ++first;
    // A set top bit would read as negative, so a 00 goes in front: 80 and 00 00 80 both encode as
    // 00 80.
    if (magnitude[first] & 0x80)
        content.push_back(0);
    content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(first), magnitude.end());
}

void ASN1Integer::setValue(unsigned value, bool positive)
{
    unsigned char octets[4];
    int n = 0;
    // Octets are collected low first, stopping once the rest fits one octet, so 0 still yields one
    // octet 00.
    while (n < 4) {
        octets[n++] = static_cast<unsigned char>(value & 0xFF);
        if (value <= 255)
            break;
        value >>= 8;
    }
    // A sign octet is added when the top bit disagrees with the sign: 0x80 positive becomes 00 80.
    // The octets are appended to whatever content already holds.
    const bool top = (octets[n - 1] & 0x80) != 0;
    if (top && positive)
        content.push_back(0x00);
    else if (!top && !positive)
        content.push_back(0xFF);
    while (n > 0)
        content.push_back(octets[--n]);
}

void ASN1UtcTime::setTime(const std::tm& time)
{
    const int fields[6] = {time.tm_year % 100, time.tm_mon + 1, time.tm_mday,
                           time.tm_hour,       time.tm_min,     time.tm_sec};
    for (int field : fields) {
        // Two digits per field; the double modulo keeps negative fields in 0..99 (-1 gives 99).
        // tm_mon counts from 0, hence the +1.
        const int f = ((field % 100) + 100) % 100;
        content.push_back(static_cast<unsigned char>('0' + f / 10));
        content.push_back(static_cast<unsigned char>('0' + f % 10));
    }
    content.push_back('Z');
}

ASN1UTF8String::ASN1UTF8String(const std::u16string& text) : ASN1Object(0, 0, 12)
{
    Bytes utf8;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. An unpaired surrogate is encoded as its own three-byte value.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        if (c < 0x80) {
            utf8.push_back(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            utf8.push_back(static_cast<unsigned char>(0xC0 | (c >> 6)));
            utf8.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(static_cast<unsigned char>(0xE0 | (c >> 12)));
            utf8.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(static_cast<unsigned char>(0xF0 | (c >> 18)));
            utf8.push_back(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
            utf8.push_back(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
            utf8.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
    }
    setContent(utf8);
}

// Context-specific and constructed, so tag 0 gives identifier 0xA0 and tag 3 gives 0xA3; a payload
// of the wrapped object is carried up.
ASN1ExplicitTag::ASN1ExplicitTag(const ASN1Object& object, uint8_t n) : ASN1Object(2, 1, n)
{
    appendEncoding(object);
}

}  // namespace Quillon
