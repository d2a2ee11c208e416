/*
 * Decodes the two DER objects of the card's social-insurance data into EhicRecord and
 * GrunddatenRecord, and writes each back as a small XML document. Both Parse methods share
 * WalkAttributes. It checks the outer SEQUENCE, then hands each attribute's OID text and up to two
 * typed values to a callback, which files them into the record's fields. ToXml turns the fields
 * into elements through SvValueText, which chooses between Latin-1 and UTF-8 reading, drops
 * control characters and escapes markup. SvPersonendatenKeys decides which of the two objects a
 * request selects.
 */
#include "securityLayer/infobox/SocialInsurance.h"

#include <functional>

#include "libs/common/StringHelpers.h"
#include "securityLayer/infobox/IdentityLink.h"
#include "securityLayer/slcore/EngineText.h"

namespace Quillon {

namespace {

// Object identifiers in the blank-separated form of OidBytesToText.
const char* const OID_EHIC_20 = "1 2 40 0 10 1 4 1 20";
// Each constant is compared with ==, so the blank-separated spelling must match OidBytesToText
// exactly. The dotted forms in the ToXml methods are separate literals and must be changed
// alongside these.
const char* const OID_EHIC_21 = "1 2 40 0 10 1 4 1 21";
const char* const OID_EHIC_22 = "1 2 40 0 10 1 4 1 22";
const char* const OID_EHIC_23 = "1 2 40 0 10 1 4 1 23";
const char* const OID_GD_1 = "1 2 40 0 10 1 4 1 1";
const char* const OID_GD_3 = "1 2 40 0 10 1 4 1 3";
const char* const OID_GD_4 = "1 2 40 0 10 1 4 1 4";
const char* const OID_TITLE = "2 5 4 12";
const char* const OID_GIVEN_NAME = "2 5 4 42";
const char* const OID_SURNAME = "2 5 4 4";
const char* const OID_GD_93 = "1 3 6 1 5 5 7 9 3";
const char* const OID_DATE_OF_BIRTH = "1 3 6 1 5 5 7 9 1";

using AttributeSink = std::function<void(const std::string& oid, const std::vector<SvValue>& values)>;

// Walks the attribute SEQUENCEs of an object (see EhicRecord::Parse) and
// hands every readable one (first value, and a second one when it can be
// read) to take.
bool WalkAttributes(const unsigned char* data, size_t length, const AttributeSink& take)
{
    // Every object must open with a SEQUENCE tag (0x30) followed by at least one more byte;
    // anything else fails the whole Parse.
    if (data == nullptr || length < 2 || data[0] != 0x30)
        return false;
    size_t pos = 1;
    const long total = DerReadLength(data, length, pos);
    // The outer length must fit in what is left of the buffer, so a claimed length past the buffer
    // fails instead of being read. Bytes after the outer SEQUENCE are ignored.
    if (total < 0 || static_cast<size_t>(total) > length - pos)
        return false;
    const size_t end = pos + static_cast<size_t>(total);
    // Each round takes one attribute SEQUENCE. The first element not tagged 0x30 ends the walk
    // with success, so nothing after it is read.
    while (pos < end && data[pos] == 0x30) {
        size_t p = pos + 1;
        // Nested lengths are checked against end, and further down against sequenceEnd, so no
        // inner field can reach past its parent.
        const long sequenceLength = DerReadLength(data, end, p);
        if (sequenceLength < 0 || static_cast<size_t>(sequenceLength) > end - p)
            break;
        const size_t sequenceEnd = p + static_cast<size_t>(sequenceLength);
        pos = sequenceEnd;  // whatever happens inside, the next attribute follows
        // A missing OID tag (0x06), or an OID that overruns its SEQUENCE, ends the walk here.
        // Attributes already handed over are kept, and the result is still true.
        if (p >= sequenceEnd || data[p] != 0x06)
            break;
        ++p;
        const long oidLength = DerReadLength(data, sequenceEnd, p);
        if (oidLength < 0 || static_cast<size_t>(oidLength) > sequenceEnd - p)
            break;
        const size_t oidStart = p;
        p += static_cast<size_t>(oidLength);
        // The values must follow the OID as a SET (0x31) inside the same SEQUENCE; otherwise the
        // walk ends as above.
        if (p >= sequenceEnd || data[p] != 0x31)
            break;
        ++p;
        const long setLength = DerReadLength(data, sequenceEnd, p);
        // Unlike the breaks above, a SET that overruns its SEQUENCE or an OID longer than
        // SV_VALUE_CAPACITY only skips this attribute. pos already points past it.
        if (setLength < 0 || static_cast<size_t>(setLength) > sequenceEnd - p ||
            static_cast<size_t>(oidLength) > SV_VALUE_CAPACITY)
            continue;  // unreadable attribute: skipped
        // The SET content is copied so that ReadDerTypedValue works on a vector bounded by the SET
        // alone; q is the offset within that copy.
        const std::vector<unsigned char> set(data + p, data + p + setLength);
        std::vector<SvValue> values;
        size_t q = 0;
        // At most two values are read. Any third value is ignored, and an unreadable second value
        // leaves only the first.
        for (int i = 0; i < 2 && q < set.size(); ++i) {
            int kind = 0;
            std::vector<unsigned char> value;
            if (!ReadDerTypedValue(set, q, kind, value, SV_VALUE_CAPACITY))
                break;
            values.push_back(SvValue{kind, std::string(value.begin(), value.end())});
        }
        if (values.empty())
            continue;  // no readable first value: skipped
        // Reached only with at least one value, which is why the callbacks read values[0]
        // unchecked.
        take(OidBytesToText(data + oidStart, static_cast<size_t>(oidLength)), values);
    }
    return true;
}

// Strict UTF-8 check. It refuses lead bytes 80 to C1 and F5 to FF, and any continuation byte not
// of the form 10xxxxxx. It also refuses three-byte forms below U+0800 or in the surrogate range,
// and four-byte forms outside U+10000 to U+10FFFF. For example, E0 80 80 decodes to 0 and fails as
// overlong.
bool IsValidUtf8(const std::string& s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        unsigned long cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The n continuation bytes sit at i+1 to i+n, so i+n must still be inside the text. A lead
        // byte at the very end fails here.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

// Drops the characters XML 1.0 cannot carry (C0 controls other than tab,
// line feed and carriage return), then escapes markup.
std::string XmlText(const std::string& utf8)
{
    std::string kept;
    kept.reserve(utf8.size());
    for (char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass untouched, so multi-byte UTF-8 sequences stay intact; only
        // single C0 control bytes are removed.
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            continue;
        kept += c;
    }
    return XmlEscape(kept);
}

// content is inserted as given, so callers pass text already escaped by Element or BothForms.
std::string Attribute(const char* dottedOid, const std::string& content)
{
    return std::string("<Attribute oid='urn:oid: ") + dottedOid + "'>" + content + "</Attribute>";
}

std::string Element(const char* name, const SvValue& value)
{
    return std::string("<") + name + ">" + SvValueText(value) + "</" + name + ">";
}

// The non-empty ones of the Latin-1 and UTF-8 forms.
std::string BothForms(const SvValue& latin1, const SvValue& utf8)
{
    std::string out;
    if (!latin1.bytes.empty())
        out += Element("Latin1String", latin1);
    if (!utf8.bytes.empty())
        out += Element("UTF8String", utf8);
    return out;
}

// A value of kind OCTET STRING or UTF8String into its field; others dropped.
void StoreByKind(const SvValue& value, SvValue& latin1, SvValue& utf8)
{
    // Empty values never overwrite. Of two values of the same kind, the later non-empty one wins,
    // and one value in each kind fills both fields.
    if (value.bytes.empty())
        return;
    if (value.kind == DER_OCTET_STRING)
        latin1 = value;
    else if (value.kind == DER_UTF8_STRING)
        utf8 = value;
}

SvValue WithTimeConverted(SvValue value)
{
    value.bytes = ConvertGeneralizedTime(value.bytes);
    return value;
}

}  // namespace

std::string ConvertGeneralizedTime(const std::string& t)
{
    // A shorter text, the empty one included, comes back unchanged.
    if (t.size() < 12)
        return t;
    // Example: "19800115120000Z" becomes "1980-01-15T12:00:00Z". The last piece is positions 12 to
    // 14, here "00Z".
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) + ":" +
           t.substr(10, 2) + ":" + t.substr(12, 3);
}

std::string Latin1ToUtf8(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            // Example: 0xE9 becomes 0xC3 0xA9, from 0xC0|(0xE9>>6) and 0x80|0x29. Each high byte
            // doubles, which the reserve above allows for.
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::string SvValueText(const SvValue& value)
{
    // A UTF8String that is not valid UTF-8 falls back to the Latin-1 path, so any byte string
    // yields valid UTF-8 text.
    if (value.kind == DER_OCTET_STRING || !IsValidUtf8(value.bytes))
        return XmlText(Latin1ToUtf8(value.bytes));
    return XmlText(value.bytes);
}

bool EhicRecord::Parse(const unsigned char* data, size_t length)
{
    // Fields are cleared first so a reused record carries nothing from an earlier object. An
    // attribute absent from the card stays empty and ToXml still writes it.
    ehic20 = ehic21 = ehic22 = ehic23 = SvValue{};
    return WalkAttributes(data, length, [this](const std::string& oid, const std::vector<SvValue>& values) {
        // If an OID appears twice, the later attribute overwrites the earlier one; unknown OIDs
        // are ignored.
        if (oid == OID_EHIC_20)
            ehic20 = values[0];
        else if (oid == OID_EHIC_21)
            ehic21 = values[0];
        else if (oid == OID_EHIC_22)
            ehic22 = values[0];
        else if (oid == OID_EHIC_23)
            ehic23 = WithTimeConverted(values[0]);
    });
}

std::string EhicRecord::ToXml() const
{
    return "<EHIC>" + Attribute("1.2.40.0.10.1.4.1.20", Element("Latin1String", ehic20)) +
           Attribute("1.2.40.0.10.1.4.1.21", Element("NumericString", ehic21)) +
           Attribute("1.2.40.0.10.1.4.1.22", Element("NumericString", ehic22)) +
           Attribute("1.2.40.0.10.1.4.1.23", Element("GeneralizedTime", ehic23)) + "</EHIC>";
}

void GrunddatenRecord::Reset()
{
    gd1 = titleLatin1 = titleUtf8 = gd4Latin1 = gd4Utf8 = SvValue{};
    givenNameLatin1 = givenNameUtf8 = surnameLatin1 = surnameUtf8 = gd93 = dateOfBirth = SvValue{};
    // gd3 starts at -1, so ToXml writes -1 when the attribute is missing or is not an INTEGER of
    // one to four octets.
    gd3 = -1;
}

bool GrunddatenRecord::Parse(const unsigned char* data, size_t length)
{
    Reset();
    return WalkAttributes(data, length, [this](const std::string& oid, const std::vector<SvValue>& values) {
        // For the two-form attributes both read values are offered to StoreByKind, so an attribute
        // carrying one value of each kind fills both fields.
        auto both = [&values](SvValue& latin1, SvValue& utf8) {
            for (const SvValue& v : values)
                StoreByKind(v, latin1, utf8);
        };
        if (oid == OID_GD_1) {
            gd1 = values[0];
        } else if (oid == OID_GD_93) {
            gd93 = values[0];
        } else if (oid == OID_TITLE) {
            both(titleLatin1, titleUtf8);
        } else if (oid == OID_GD_4) {
            both(gd4Latin1, gd4Utf8);
        } else if (oid == OID_GIVEN_NAME) {
            both(givenNameLatin1, givenNameUtf8);
        } else if (oid == OID_SURNAME) {
            both(surnameLatin1, surnameUtf8);
        } else if (oid == OID_DATE_OF_BIRTH) {
            dateOfBirth = WithTimeConverted(values[0]);
        } else if (oid == OID_GD_3) {
            // A DER INTEGER of one to four octets, two's complement.
            const std::string& b = values[0].bytes;
            // Example: octets FF 85 give 65413. The high bit is set, so 65536 is subtracted and
            // gd3 becomes -123. Octets 80 00 00 00 give -2147483648. Longer integers leave gd3 at
            // -1.
            if (values[0].kind == DER_INTEGER && !b.empty() && b.size() <= 4) {
                int64_t v = 0;
                for (char c : b)
                    v = v * 256 + static_cast<unsigned char>(c);
                if (static_cast<unsigned char>(b[0]) & 0x80)
                    v -= int64_t{1} << (8 * b.size());
                gd3 = static_cast<int32_t>(v);
            }
        }
    });
}

std::string GrunddatenRecord::ToXml() const
{
    std::string out = "<Grunddaten>";
    out += Attribute("1.2.40.0.10.1.4.1.1", Element("NumericString", gd1));
    out += Attribute("1.2.40.0.10.1.4.1.3", "<Integer>" + std::to_string(gd3) + "</Integer>");
    // Title and the gd4 attribute are written only when one of their forms holds text. Given name
    // and surname are always written, possibly with empty content.
    if (!titleLatin1.bytes.empty() || !titleUtf8.bytes.empty())
        out += Attribute("2.5.4.12", BothForms(titleLatin1, titleUtf8));
    out += Attribute("2.5.4.42", BothForms(givenNameLatin1, givenNameUtf8));
    out += Attribute("2.5.4.4", BothForms(surnameLatin1, surnameUtf8));
    if (!gd4Latin1.bytes.empty() || !gd4Utf8.bytes.empty())
        out += Attribute("1.2.40.0.10.1.4.1.4", BothForms(gd4Latin1, gd4Utf8));
    out += Attribute("1.3.6.1.5.5.7.9.1", Element("GeneralizedTime", dateOfBirth));
    out += Attribute("1.3.6.1.5.5.7.9.3", Element("PrintableString", gd93));
    out += "</Grunddaten>";
    return out;
}

std::vector<std::string> SvPersonendatenKeys(int selector, const std::string& pairsSearchString,
                                             const std::string& valueKey)
{
    std::vector<std::string> keys;
    // Example: the search "Daten" lower-cases to "daten", which occurs in "grunddaten" but not in
    // "ehic", so only grunddaten is selected. The search "E" selects both.
    if (selector == 1) {
        const std::string search = StrToLowerAscii(pairsSearchString);
        if (std::string("grunddaten").find(search) != std::string::npos)
            keys.push_back("grunddaten");
        if (std::string("ehic").find(search) != std::string::npos)
            keys.push_back("ehic");
    } else if (selector == 3) {
        // The key is not checked here. DoSvPersonendatenResponse matches it ignoring case and
        // passes over any other.
        keys.push_back(valueKey);
    }
    return keys;
}

}  // namespace Quillon
