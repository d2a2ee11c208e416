// The compressed identity link ("Personenbindung") as the card stores it in
// its data object PERSONENBINDUNG, and the small DER routines that the card
// layer and the social-insurance decoders share. Card bytes are outside
// input: every routine here reads only inside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quillon {

// Kinds ReadDerTypedValue reports, by the universal tag it found.
enum DerValueKind {
    DER_OCTET_STRING = 1,     // 0x04
    DER_NUMERIC_STRING = 2,   // 0x12
    DER_GENERALIZED_TIME = 3, // 0x18
    DER_UTF8_STRING = 4,      // 0x0C
    DER_INTEGER = 5,          // 0x02
    DER_PRINTABLE_STRING = 6, // 0x13
};

// Reads the DER length octets at `pos` and advances past them: short form,
// 0x81 xx and 0x82 xx xx. The indefinite form (0x80), longer forms (0x83 and
// above) and length octets missing at the end give -1 and leave `pos`.
// The result says nothing about whether that many content octets follow;
// callers check that against their end.
long DerReadLength(const std::vector<unsigned char>& data, size_t& pos);
long DerReadLength(const unsigned char* data, size_t size, size_t& pos);

// At `pos` (just after a tag): a length and that many octets as text; `pos`
// ends after them. Malformed or truncated content gives the empty text and
// moves `pos` to the end of the data (nothing after it can be read safely).
std::string ReadDerUtf8String(const std::vector<unsigned char>& data, size_t& pos);

// At `pos` (just after the tag 0x03): a length and the content; `pos` ends
// after the content. When the first content octet (unused bits) is 0 the
// target receives the remaining octets, true; otherwise the target is left
// as it was, false. Malformed or truncated: false and `pos` at the end.
bool ReadDerBitString(const std::vector<unsigned char>& data, size_t& pos,
                      std::vector<unsigned char>& target);

// At `pos` expects one of the tags of DerValueKind. Another tag: false, `pos`
// unchanged. Otherwise sets the kind, copies the content into `value` and
// advances past it. Content longer than `maxLength` octets, or running past
// the end, is refused: false, `pos` unchanged.
bool ReadDerTypedValue(const std::vector<unsigned char>& data, size_t& pos, int& kind,
                       std::vector<unsigned char>& value, size_t maxLength = 256);

// OID content octets as decimal numbers separated by single blanks: the
// first octet gives octet/40 and octet%40, every further octet its own
// value (arcs above 127 are not decoded).
std::string OidBytesToText(const unsigned char* octets, size_t count);

// Removes leading zero octets when the first one is 0 (all zeros end empty).
void StripLeadingZeroBytes(std::vector<unsigned char>& bytes);
void StripLeadingZeroBytes(unsigned char* buffer, size_t& length);

// The unsigned big-endian integer as decimal digits without leading zeros
// ("0" for zero). Returns the digit count, or -1 (text empty) for a null
// pointer or a count of 0.
int BigEndianToDecimal(const unsigned char* octets, size_t count, std::string& text);

class Personenbindung {
public:
    Personenbindung() { Reset(); }

    // Decodes the compressed identity link. False only when the data does
    // not begin with a SEQUENCE or the outer length is unusable or larger
    // than the data; inner elements that are absent or malformed leave their
    // fields empty.
    bool Parse(const std::vector<unsigned char>& data);
    // Decodes personData into the four person strings.
    bool _doPersonData();
    void Reset();

    int32_t version;
    std::string issuerTemplate;
    std::string assertionId;
    std::string issueInstant;
    std::string identificationValue;
    std::string givenName;
    std::string familyName;
    std::string dateOfBirth;
    std::vector<unsigned char> personData;
    std::vector<unsigned char> citizenPublicKey;
    std::vector<unsigned char> signatureValue;
    std::vector<unsigned char> referenceDigest;
    std::vector<unsigned char> referenceManifestDigest;
    std::vector<unsigned char> manifestReferenceDigest;
};

}  // namespace Quillon
