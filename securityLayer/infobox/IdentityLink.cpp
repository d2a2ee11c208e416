/*
 * Decodes DER from card bytes: a length reader, readers for UTF8String, BIT STRING and a few
 * universal primitive types, helpers for OID text, leading zero octets and big-endian to decimal
 * conversion, and the Personenbindung parser. Parse copies the outer SEQUENCE into its own buffer
 * and walks it with one cursor, filling fields in a fixed order in which each element is optional.
 * It then calls _doPersonData, which decodes the person-data element it kept into four strings the
 * same way. Every reader checks a content length against the end of its buffer before copying, and
 * a failed read moves the cursor to the end so later steps find nothing.
 */
#include "securityLayer/infobox/IdentityLink.h"

#include <algorithm>

#include "libs/logging/LibLogging.h"

namespace Quillon {

namespace {

// The decoder's failure lines go to a logger of their own (registry slot 0).
void IdentityLinkError(const std::string& text)
{
    // When no logger is registered in slot 0 the text is dropped.
    if (Logger* log = Logger::getHandleAt(0))
        log->Error(text);
}

// Reads a length and checks that its content lies inside [pos, end).
// True with `length` and `pos` just after the length octets; false leaves
// `pos` unchanged.
bool ReadContentLength(const unsigned char* data, size_t end, size_t& pos, size_t& length)
{
    // Works on a copy so that a failure leaves the caller's position. Comparing with end - p
    // instead of p + n cannot overflow, and p never passes end because DerReadLength only advances
    // over octets it found.
    size_t p = pos;
    const long n = DerReadLength(data, end, p);
    if (n < 0 || static_cast<size_t>(n) > end - p)
        return false;
    length = static_cast<size_t>(n);
    pos = p;
    return true;
}

}  // namespace

long DerReadLength(const unsigned char* data, size_t size, size_t& pos)
{
    // A position at or past size covers both empty data and a cursor already at the end.
    if (data == nullptr || pos >= size)
        return -1;
    const unsigned char first = data[pos];
    if (first < 0x80) {
        pos += 1;
        return first;
    }
    if (first == 0x81) {
        // The size - pos checks make sure the length octets themselves are present; pos < size
        // already holds here.
        if (size - pos < 2)
            return -1;
        const long n = data[pos + 1];
        pos += 2;
        return n;
    }
    // Two length octets, big-endian: 0x82 0x01 0x00 gives 256 and moves pos by 3.
    if (first == 0x82) {
        if (size - pos < 3)
            return -1;
        const long n = (static_cast<long>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        return n;
    }
    return -1;  // indefinite form or more than two length octets
}

long DerReadLength(const std::vector<unsigned char>& data, size_t& pos)
{
    return DerReadLength(data.data(), data.size(), pos);
}

std::string ReadDerUtf8String(const std::vector<unsigned char>& data, size_t& pos)
{
    size_t length = 0;
    // On failure the cursor goes to the end of the data, so a caller looping over elements stops
    // instead of reading from a wrong offset.
    if (!ReadContentLength(data.data(), data.size(), pos, length)) {
        pos = data.size();
        return std::string();
    }
    std::string text(reinterpret_cast<const char*>(data.data() + pos), length);
    pos += length;
    return text;
}

bool ReadDerBitString(const std::vector<unsigned char>& data, size_t& pos,
                      std::vector<unsigned char>& target)
{
    size_t length = 0;
    if (!ReadContentLength(data.data(), data.size(), pos, length)) {
        pos = data.size();
        return false;
    }
    // pos is already past the content when the unused-bits octet is checked, so a non-zero count
    // skips the element without touching target. The length test keeps the read of data[start]
    // inside the content.
    const size_t start = pos;
    pos += length;
    if (length == 0 || data[start] != 0)
        return false;
    // Skips the unused-bits octet; a content of one octet gives an empty target.
    target.assign(data.begin() + static_cast<std::ptrdiff_t>(start + 1),
                  data.begin() + static_cast<std::ptrdiff_t>(start + length));
    return true;
}

bool ReadDerTypedValue(const std::vector<unsigned char>& data, size_t& pos, int& kind,
                       std::vector<unsigned char>& value, size_t maxLength)
{
    if (pos >= data.size())
        return false;
    int k = 0;
    switch (data[pos]) {
    case 0x04: k = DER_OCTET_STRING; break;
    case 0x12: k = DER_NUMERIC_STRING; break;
    case 0x18: k = DER_GENERALIZED_TIME; break;
    case 0x0C: k = DER_UTF8_STRING; break;
    case 0x02: k = DER_INTEGER; break;
    case 0x13: k = DER_PRINTABLE_STRING; break;
    default: return false;
    }
    // The length is read through a copy of the cursor, so a refused value leaves pos on its tag.
    size_t p = pos + 1;
    size_t length = 0;
    if (!ReadContentLength(data.data(), data.size(), p, length) || length > maxLength)
        return false;
    kind = k;
    value.assign(data.begin() + static_cast<std::ptrdiff_t>(p),
                 data.begin() + static_cast<std::ptrdiff_t>(p + length));
    pos = p + length;
    return true;
}

std::string OidBytesToText(const unsigned char* octets, size_t count)
{
    std::string text;
    if (octets == nullptr || count == 0)
        return text;
    // Example: octets 0x2A 0x03 give "1 2 3", since 42/40 is 1 and 42%40 is 2.
    text = std::to_string(octets[0] / 40) + " " + std::to_string(octets[0] % 40);
    for (size_t i = 1; i < count; ++i)
        text += " " + std::to_string(octets[i]);
    return text;
}

void StripLeadingZeroBytes(std::vector<unsigned char>& bytes)
{
    if (bytes.empty() || bytes[0] != 0)
        return;
    // When no octet is non-zero this is end() and the vector becomes empty.
    auto firstNonZero = std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; });
    bytes.erase(bytes.begin(), firstNonZero);
}

void StripLeadingZeroBytes(unsigned char* buffer, size_t& length)
{
    if (buffer == nullptr || length == 0 || buffer[0] != 0)
        return;
    size_t zeros = 0;
    while (zeros < length && buffer[zeros] == 0)
        ++zeros;
    // Moves the rest to the front. The target starts before the source, so std::copy's forward
    // order reads each octet before overwriting it.
    std::copy(buffer + zeros, buffer + length, buffer);
    length -= zeros;
}

int BigEndianToDecimal(const unsigned char* octets, size_t count, std::string& text)
{
    text.clear();
    if (octets == nullptr || count == 0)
        return -1;
    // Decimal digits, least significant first; each octet multiplies the
    // number by 256 (two nibble steps of 16) and adds its value.
    std::vector<unsigned char> digits(count * 5 / 2 + 2, 0);
    // count*5/2+2 places suffice because each octet adds fewer than 2.5 decimal digits (256 <
    // 10^2.5).
    size_t used = 1;
    // Example 0x01 0x00: the first octet leaves 1; nibble 0 of the second gives 16 (6, carry 1
    // into a new digit); the last nibble gives 96 -> 6 carry 9, then 16+9=25 -> 5 carry 2, then a
    // new digit 2: "256".
    for (size_t i = 0; i < count; ++i) {
        const unsigned nibbles[2] = {static_cast<unsigned>(octets[i] >> 4), static_cast<unsigned>(octets[i] & 0x0F)};
        for (unsigned nibble : nibbles) {
            unsigned carry = nibble;
            for (size_t d = 0; d < used; ++d) {
                const unsigned v = digits[d] * 16u + carry;
                digits[d] = static_cast<unsigned char>(v % 10);
                carry = v / 10;
            }
            while (carry > 0 && used < digits.size()) {
                digits[used++] = static_cast<unsigned char>(carry % 10);
                carry /= 10;
            }
        }
    }
    // Drops high zeros left by leading zero octets but keeps one digit, so zero prints as "0".
    while (used > 1 && digits[used - 1] == 0)
        --used;
    text.reserve(used);
    for (size_t d = used; d > 0; --d)
        text.push_back(static_cast<char>('0' + digits[d - 1]));
    return static_cast<int>(text.size());
}

// Empties every field, so a new Parse shows none of the values of the previous one.
void Personenbindung::Reset()
{
    version = 0;
    issuerTemplate.clear();
    assertionId.clear();
    issueInstant.clear();
    identificationValue.clear();
    givenName.clear();
    familyName.clear();
    dateOfBirth.clear();
    personData.clear();
    citizenPublicKey.clear();
    signatureValue.clear();
    referenceDigest.clear();
    referenceManifestDigest.clear();
    manifestReferenceDigest.clear();
}

bool Personenbindung::Parse(const std::vector<unsigned char>& data)
{
    // Clearing first means that a false result or a missing element leaves fields empty.
    Reset();
    if (data.empty() || data[0] != 0x30) {
        IdentityLinkError("Keine Personenbindungsdaten");
        return false;
    }
    size_t p = 1;
    const long total = DerReadLength(data, p);
    // total is checked against the bytes after the length octets, so the copy below stays inside
    // the data.
    if (total < 0 || static_cast<size_t>(total) > data.size() - p) {
        IdentityLinkError("Fehler beim Lesen der Personenbindung L\xC3\xA4nge passt nicht");
        return false;
    }
    // Nothing outside the outer SEQUENCE is read.
    const std::vector<unsigned char> seq(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(p + total));
    const size_t end = seq.size();
    // at tests the tag at the cursor without moving it; once p reaches end every later element
    // counts as absent.
    auto at = [&](unsigned char tag) { return p < end && seq[p] == tag; };

    // Element with a checked length: true with p at the content.
    auto open = [&](size_t& length) {
        // Steps over the tag; a bad length moves p to end so nothing after it is read.
        ++p;
        if (!ReadContentLength(seq.data(), end, p, length)) {
            p = end;
            return false;
        }
        return true;
    };

    size_t length = 0;
    if (at(0x02) && open(length)) {
        // One to four content octets, big-endian; other sizes leave 0.
        if (length >= 1 && length <= 4) {
            uint32_t v = 0;
            for (size_t i = 0; i < length; ++i)
                v = (v << 8) | seq[p + i];
            version = static_cast<int32_t>(v);
        }
        p += length;
    }

    // Up to three UTF8Strings in this order; the first other tag ends the run and leaves the later
    // headers empty.
    std::string* headers[3] = {&issuerTemplate, &assertionId, &issueInstant};
    for (std::string* header : headers) {
        if (!at(0x0C))
            break;
        ++p;
        *header = ReadDerUtf8String(seq, p);
    }

    // The content of the 0xA0 element is kept whole and is decoded later by _doPersonData.
    if (at(0xA0) && open(length)) {
        personData.assign(seq.begin() + static_cast<std::ptrdiff_t>(p),
                          seq.begin() + static_cast<std::ptrdiff_t>(p + length));
        p += length;
    }
    // Only the SEQUENCE's content octets, without its tag and length, go into citizenPublicKey.
    if (at(0x30) && open(length)) {
        citizenPublicKey.assign(seq.begin() + static_cast<std::ptrdiff_t>(p),
                                seq.begin() + static_cast<std::ptrdiff_t>(p + length));
        p += length;
    }
    // A bit string with unused bits is stepped over and leaves signatureValue empty.
    if (at(0x03)) {
        ++p;
        ReadDerBitString(seq, p, signatureValue);
    }

    struct Tagged { unsigned char tag; std::vector<unsigned char>* target; };
    const Tagged digests[3] = {{0xA0, &referenceDigest},
                               {0xA1, &referenceManifestDigest},
                               {0xA2, &manifestReferenceDigest}};
    // Each digest may sit inside its context tag (0xA0, 0xA1, 0xA2 in turn). Only that tag's
    // length octets are stepped over, so the BIT STRING inside is read next. A bare BIT STRING
    // without the wrapper fills the same target, and an absent one leaves it empty.
    for (const Tagged& d : digests) {
        if (p >= end)
            break;
        if (at(d.tag)) {
            ++p;
            if (DerReadLength(seq, p) < 0)  // only to step over the length octets
                p = end;
        }
        if (at(0x03)) {
            ++p;
            ReadDerBitString(seq, p, *d.target);
        }
    }

    // Its result is not used: Parse returns true whatever the person data holds.
    _doPersonData();
    return true;
}

bool Personenbindung::_doPersonData()
{
    if (personData.empty() || personData[0] != 0x30) {
        IdentityLinkError("Personenbindung::_doPersonData keine Sequence");
        return false;
    }
    size_t p = 1;
    const long total = DerReadLength(personData, p);
    // An unreadable length returns true with the four strings left empty by Reset.
    if (total < 0)
        return true;
    // A length beyond personData is clamped to its size, not refused.
    const size_t end = std::min(personData.size(), p + static_cast<size_t>(total));
    const std::vector<unsigned char> seq(personData.begin(),
                                         personData.begin() + static_cast<std::ptrdiff_t>(end));
    // Up to four UTF8Strings in this order. A malformed one leaves its field empty and moves p to
    // the end, which stops the loop.
    std::string* fields[4] = {&identificationValue, &givenName, &familyName, &dateOfBirth};
    for (std::string* field : fields) {
        if (p >= seq.size() || seq[p] != 0x0C)
            break;
        ++p;
        *field = ReadDerUtf8String(seq, p);
    }
    return true;
}

}  // namespace Quillon
