// Base64 codec with fourteen variants (alphabet, pad character, padding,
// line length, strictness). Depends on nothing but the C++ library: it is
// compiled into both tessera and filigree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Base64 {
public:
    // The default codec: variant 2 (standard alphabet, padding, no line breaks, strict).
    Base64();
    ~Base64();
    Base64(const Base64&) = default;
    Base64& operator=(const Base64&) = default;

    // Selects a variant 0..13; any other number selects variant 2. Resets
    // strict, padding, lineBreak and lineLength before applying the variant.
    void SetVariant(int variant);

    std::string Encode(std::vector<unsigned char> data);
    std::string Encode(const std::vector<char>& data);
    std::string Encode(const void* data, std::size_t length);

    // Decoded bytes; empty when decoding fails (never a partial result).
    std::vector<unsigned char> Decode(const std::string& text);
    std::vector<unsigned char> Decode(const void* text, std::size_t length);

    // Members, public so that a caller can adjust a variant (e.g. the line length).
    bool strict;              // a character outside the alphabet makes decoding fail
    bool padding;             // the encoded text ends with pad characters
    std::string lineBreak;    // inserted after every lineLength characters
    int lineLength;           // 0: no line breaks
    int variant;              // the value last given to SetVariant
    const char* alphabet;     // 64 digits in value order, then the pad character
    const std::uint16_t* decodeTable;  // 128 entries: 0..63 digit, 64 pad, 255 other
};

// Decodes a text that arrives in pieces, as Base64::Decode decodes the pieces
// joined, without joining them. A UTF-16 piece is read as its UTF-8 form is:
// a character above 127 is outside the alphabet.
class Base64Decoder {
public:
    explicit Base64Decoder(const Base64& codec);
    // Makes room for the bytes of textSize more characters.
    void Reserve(std::size_t textSize);
    // False, for good, once the text is no Base64 for the codec.
    bool Feed(const char* text, std::size_t size);
    bool Feed(const char16_t* text, std::size_t size);
    // Moves the decoded bytes into out; false (out empty) when decoding failed.
    bool Finish(std::vector<unsigned char>& out);

private:
    template <typename Char>
    bool Run(const Char* text, std::size_t size);

    unsigned char classes_[256];
    bool strict_;
    bool padding_;
    std::uint32_t acc_ = 0;
    int count_ = 0;
    bool failed_ = false;
    std::vector<unsigned char> bytes_;
};

// Decodes with a default codec into out; returns the number of bytes (0 on failure).
int Base64Decode(const std::string& text, std::vector<unsigned char>& out);
int Base64Decode(const std::string& text, std::vector<char>& out);

// Encodes with a default codec (no line breaks) into out; returns the text length.
int Base64Encode(const std::vector<unsigned char>& data, std::string& out);
int Base64Encode(const std::vector<char>& data, std::string& out);
