// A small ASN.1 DER writer for the CMS signatures: SEQUENCE, SET, OBJECT
// IDENTIFIER, INTEGER, OCTET STRING, NULL, UTCTime, UTF8String and explicit
// context-specific tags. A constructed object keeps no children: add()
// encodes the child at once and appends its bytes, so a parent is always a
// finished byte string. fromDER takes one complete encoding apart into its
// identifier and content so that it can be embedded again.
//
// One large value (the signed content) can be held aside as a shared
// payload instead of being copied into every enclosing object: the logical
// content of an object is then content[0, payloadAt), the payload, and
// content[payloadAt, end). add() and the explicit tag carry the payload up to
// the parent; encode() writes it out, and forEachPiece() hands the encoding
// out in pieces without putting it together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quillon {

using Bytes = std::vector<unsigned char>;

class ASN1Object {
public:
    ASN1Object() = default;
    // Identifier computed from class (0 universal .. 3 private), constructed
    // flag and tag number (below 31).
    ASN1Object(int32_t tagClass, int32_t constructed, uint8_t tagNumber);
    virtual ~ASN1Object() = default;
    ASN1Object(const ASN1Object&) = default;
    ASN1Object& operator=(const ASN1Object&) = default;

    // One complete encoding; fewer than two bytes or truncated length octets
    // give a NULL object. The content is everything after the header.
    static ASN1Object fromDER(const Bytes& der);

    Bytes encode() const;
    Bytes encodeLength() const;
    void setContent(const Bytes& bytes)
    {
        content = bytes;
        payload.reset();
        payloadAt = 0;
    }
    void clearContent()
    {
        content.clear();
        payload.reset();
        payloadAt = 0;
    }
    // The length of the logical content (the payload included).
    size_t contentSize() const { return content.size() + (payload ? payload->size() : 0); }
    // The encoding in order, as consecutive byte ranges (none of them empty).
    void forEachPiece(const std::function<void(const unsigned char*, size_t)>& piece) const;

    int32_t tagClass = 0;
    int32_t constructed = 0;
    uint8_t tagNumber = 5;
    Bytes content;
    uint8_t identifier = 0x05;
    std::shared_ptr<const Bytes> payload;
    size_t payloadAt = 0;

protected:
    // Appends the complete encoding of a child to the content; a payload of
    // the child becomes this object's payload (or is copied in when this
    // object holds one already).
    void appendEncoding(const ASN1Object& child);
};

// SEQUENCE; ASN1Set shares add().
class ASN1Sequence : public ASN1Object {
public:
    ASN1Sequence() : ASN1Object(0, 1, 16) {}
    // A SEQUENCE holding `first`. An ASN1Sequence argument picks the copy
    // constructor instead: wrap a sequence with add().
    explicit ASN1Sequence(const ASN1Object& first) : ASN1Sequence() { add(first); }
    ASN1Sequence(const ASN1Sequence&) = default;
    ASN1Sequence& operator=(const ASN1Sequence&) = default;
    void add(const ASN1Object& object);
};

class ASN1Set : public ASN1Sequence {
public:
    ASN1Set();
};

class ASN1ObjectIdentifier : public ASN1Object {
public:
    ASN1ObjectIdentifier() : ASN1Object(0, 0, 6) {}
    explicit ASN1ObjectIdentifier(const std::string& dotted);
    // Arcs of a dotted text; empty for an invalid text.
    static std::vector<uint32_t> parseDotted(const std::string& dotted);
    // Replaces the content; invalid arcs leave it empty.
    void setArcs(const std::vector<uint32_t>& arcs);
};

class ASN1Integer : public ASN1Object {
public:
    ASN1Integer() : ASN1Object(0, 0, 2) {}
    explicit ASN1Integer(int value);
    // Unsigned big-endian magnitude of any length.
    explicit ASN1Integer(const Bytes& magnitude);
    // Appends up to four octets of u (two's complement form when not positive).
    void setValue(unsigned value, bool positive);
};

class ASN1OctetString : public ASN1Object {
public:
    ASN1OctetString() : ASN1Object(0, 0, 4) {}
    explicit ASN1OctetString(const Bytes& bytes) : ASN1OctetString() { setContent(bytes); }
    // The bytes are shared, not copied, by this object and its parents.
    explicit ASN1OctetString(std::shared_ptr<const Bytes> bytes) : ASN1OctetString()
    {
        if (bytes && !bytes->empty())
            payload = std::move(bytes);
    }
};

class ASN1Null : public ASN1Object {
public:
    ASN1Null() : ASN1Object(0, 0, 5) {}
};

class ASN1UtcTime : public ASN1Object {
public:
    ASN1UtcTime() : ASN1Object(0, 0, 23) {}
    // Appends YYMMDDhhmmssZ of a broken-down UTC time.
    void setTime(const std::tm& time);
};

class ASN1UTF8String : public ASN1Object {
public:
    explicit ASN1UTF8String(const std::u16string& text);
};

// [n] EXPLICIT around the complete encoding of one object.
class ASN1ExplicitTag : public ASN1Object {
public:
    ASN1ExplicitTag(const ASN1Object& object, uint8_t n);
};

}  // namespace Quillon
