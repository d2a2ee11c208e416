// The social-insurance person data objects of the card ("SV-Personendaten":
// EHIC and Grunddaten): their DER decoders and the small XML documents of
// typed attribute values written from them. Card bytes are outside input:
// the decoders read only inside the bytes they are given, and every value is
// written as well-formed XML text (Latin-1 values converted to UTF-8,
// markup characters escaped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quillon {

// Card attribute names of the two objects.
inline constexpr const char* SV_ATTRIBUTE_EHIC = "SV-Personendaten/EHIC";
inline constexpr const char* SV_ATTRIBUTE_GRUNDDATEN = "SV-Personendaten/Grunddaten";
// Largest object identifier and value the decoders take (longer ones are skipped).
inline constexpr size_t SV_VALUE_CAPACITY = 256;

// One typed value as stored: its DerValueKind and its content octets.
struct SvValue {
    int kind = 0;
    std::string bytes;
};

// "YYYYMMDDhhmmss..." as "YYYY-MM-DDThh:mm:ss" followed by what stands after
// the seconds (at most one more character: positions 12 to 14 are taken).
// A text shorter than 12 characters is returned as stored.
std::string ConvertGeneralizedTime(const std::string& text);

// Latin-1 bytes as UTF-8.
std::string Latin1ToUtf8(const std::string& bytes);

// A value as element text: OCTET STRING values (and any other value that is
// no valid UTF-8) are taken as Latin-1 and converted; characters XML cannot
// carry are dropped; markup characters are escaped.
std::string SvValueText(const SvValue& value);

class EhicRecord {
public:
    // Decodes the object. False when it does not begin with a SEQUENCE whose
    // length fits the bytes given. An attribute that cannot be read is
    // skipped by its SEQUENCE length; the walk ends at the first element that
    // is no attribute SEQUENCE (OID and SET).
    bool Parse(const unsigned char* data, size_t length);
    // The <EHIC> document (all four attributes, empty ones included).
    std::string ToXml() const;

    SvValue ehic20, ehic21, ehic22, ehic23;
};

class GrunddatenRecord {
public:
    GrunddatenRecord() { Reset(); }
    void Reset();
    // As EhicRecord::Parse. gd3 is decoded as a DER INTEGER (-1 when absent
    // or not a 32-bit value).
    bool Parse(const unsigned char* data, size_t length);
    // The <Grunddaten> document.
    std::string ToXml() const;

    SvValue gd1;
    SvValue titleLatin1, titleUtf8;
    SvValue gd4Latin1, gd4Utf8;
    SvValue givenNameLatin1, givenNameUtf8;
    SvValue surnameLatin1, surnameUtf8;
    SvValue gd93;
    SvValue dateOfBirth;
    int32_t gd3 = -1;
};

// The keys a request selects: ReadPairs (selector 1) takes "grunddaten" when
// the lower-cased search string occurs in "grunddaten", then "ehic" likewise
// (an empty search string takes both); ReadValue (selector 3) takes the key
// as written; any other selector none.
std::vector<std::string> SvPersonendatenKeys(int selector, const std::string& pairsSearchString,
                                             const std::string& valueKey);

}  // namespace Quillon
