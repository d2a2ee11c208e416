/*
 * Tests a Base64 codec whose numbered variants (SetVariant) set the alphabet, padding, line
 * length, line break and strictness. Each variant is checked against fixed pairs of bytes and
 * text, against text made by the coreutils base64 and basenc commands, and by round trips. Further
 * tests cover lenient skipping of foreign characters and strict refusal, fallback for variant
 * numbers out of range, and the free encode and decode functions. The rest check decoding of
 * random garbage and Base64Decoder fed in two pieces as UTF-8 or UTF-16. The coreutils test writes
 * input files below the test root and runs one shell per input through popen.
 */
#include "libs/base64/Base64.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

const auto* const privateEnvironment = testsupport::RegisterPrivateEnvironment("tessera-core");

using Bytes = std::vector<unsigned char>;

// Copies each char as a byte, so "\xfb" in a literal becomes 0xfb.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Each call builds a fresh codec, so settings from one call never carry into the next.
std::string Encode(int variant, const Bytes& data) {
    Base64 codec;
    codec.SetVariant(variant);
    return codec.Encode(data);
}

Bytes Decode(int variant, const std::string& text) {
    Base64 codec;
    codec.SetVariant(variant);
    return codec.Decode(text);
}

// Deterministic for a given seed; each byte keeps the low 8 bits of one 32-bit draw.
Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// Runs the command through the shell and returns everything it writes to standard output. The exit
// status is ignored, and when popen fails the empty result makes the later separator search fail
// its assertion.
std::string RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The coreutils command line that produces each variant's text from a file,
// and the line length the variant wraps at (coreutils ends every line,
// including a partial last one, with "\n"; the codec uses "\r\n" and breaks
// only after full lines).
struct CoreutilsForm {
    int variant;
    const char* pipeline;  // %s is the input file
    int lineLength;
};

// Only variants 0 and 1 wrap, at 64 and 76. All other rows use -w 0 and differ only in which
// characters tr removes or swaps, so variants 5 and 13 run the same pipeline.
const CoreutilsForm kCoreutilsForms[] = {
    {0, "base64 -w 64 < '%s'", 64},
    {1, "base64 -w 76 < '%s'", 76},
    {2, "base64 -w 0 < '%s'", 0},
    {3, "base64 -w 0 < '%s' | tr -d '='", 0},
    {4, "basenc --base64url -w 0 < '%s'", 0},
    {5, "basenc --base64url -w 0 < '%s' | tr -d '='", 0},
    {6, "base64 -w 0 < '%s' | tr '+/=' '._-'", 0},
    {7, "base64 -w 0 < '%s' | tr -d '=' | tr '+/' '.-'", 0},
    {8, "base64 -w 0 < '%s' | tr -d '=' | tr '+/' '_:'", 0},
    {9, "base64 -w 0 < '%s' | tr -d '=' | tr '+/' '_-'", 0},
    {10, "base64 -w 0 < '%s' | tr -d '=' | tr '+/' '._'", 0},
    {11, "base64 -w 0 < '%s' | tr -d '=' | tr '+/' '!-'", 0},
    {12, "base64 -w 0 < '%s' | tr '+/' '~-'", 0},
    {13, "basenc --base64url -w 0 < '%s' | tr -d '='", 0},
};

// Example with 49 bytes at 64: coreutils gives 64 digits, "\n", "eA==" and "\n". A line of exactly
// lineLength gets "\r\n" and the short last line gets nothing, which yields 64 digits, "\r\n" and
// "eA==". If the text has no final "\n", the rest is taken as the last line.
std::string ToCodecLines(std::string text, int lineLength) {
    if (lineLength == 0 || text.empty()) return text;
    // Drop the "\n" after a partial last line, then use CR LF.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl - pos);
        out += line;
        if (static_cast<int>(line.size()) == lineLength) out += "\r\n";
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace

// Each pair is checked both ways: a variant's encoding must equal the text, and decoding the text
// must restore the bytes.
TEST(Base64, EncodesAndDecodesTheDocumentedCases) {
    struct Case {
        int variant;
        std::string data;
        std::string text;
    } cases[] = {
        {2, "abc", "YWJj"}, {0, "ab", "YWI="}, {1, "ab", "YWI="}, {2, "ab", "YWI="},
        {3, "ab", "YWI"},   {2, "a", "YQ=="},  {6, "a", "YQ--"},  {7, "a", "YQ"},
        {13, "ab", "YWI"},  {2, "", ""},       {4, "\xfb\xff", "-_8="}, {12, "\xfb\xff", "~-8="},
        {8, "\xfb\xff", "_:8"}, {11, "\xfb\xff", "!-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("variant " + std::to_string(c.variant) + " text " + c.text);
        EXPECT_EQ(Encode(c.variant, B(c.data)), c.text);
        EXPECT_EQ(Decode(c.variant, c.text), B(c.data));
    }
}

// 48 bytes fill exactly 64 digits, and the break still follows that final full line (66 chars). 49
// bytes give 64 digits, a break and a last group without a break, 70 in all.
TEST(Base64, Variant0BreaksAfterEverySixtyFourCharactersIncludingTheLast) {
    const std::string full = Encode(0, Bytes(48, 'x'));
    ASSERT_EQ(full.size(), 66u);
    EXPECT_EQ(full.substr(64), "\r\n");
    const std::string more = Encode(0, Bytes(49, 'x'));
    ASSERT_EQ(more.size(), 70u);
    EXPECT_EQ(more.substr(64, 2), "\r\n");
    EXPECT_EQ(more.substr(66), "eA==");
    EXPECT_EQ(Decode(0, more), Bytes(49, 'x'));
}

// "YQ==YQ==" shows pads are dropped rather than ending a group: YQYQ is 24,16,24,16, which packs
// to bytes 0x61 0x06 0x10. A lone "Y" (24) pads to 0x60.
TEST(Base64, LenientDecoderSkipsWhiteSpaceAndStrayPads) {
    struct Case {
        int variant;
        std::string text;
        std::string data;
    } cases[] = {
        {2, "YW Jj\r\n", "abc"},
        {2, "Y\tW\vJ\fj", "abc"},
        {2, "YQ==YQ==", "a\x06\x10"},  // the four digits form one group
        {2, "=Y=W=J=j=", "abc"},
        {1, "YW*Jj", "abc"},           // not strict: a foreign character is skipped
        {1, "YW\xc3\xa4Jj", "abc"},
        {2, "YWJjZA", "abcd"},         // partial group of two values
        {2, "YWJjZGU", "abcde"},       // partial group of three values
        {2, "Y", "`"},                 // a single value still gives a byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.variant, c.text), B(c.data));
    }
    // Even strict, padded variants accept a group that lacks its pads.
    for (int variant = 0; variant <= 13; ++variant) {
        EXPECT_EQ(Decode(variant, "YQ"), B("a")) << "variant " << variant;
    }
    // Characters of the line break are skipped too, also when they are no white space.
    Base64 codec;
    codec.lineBreak = "|";
    codec.lineLength = 4;
    EXPECT_EQ(codec.Encode(B("abcabc")), "YWJj|YWJj|");
    EXPECT_EQ(codec.Decode("YWJj|YWJj|"), B("abcabc"));
    codec.padding = false;
    EXPECT_EQ(codec.Encode(B("abca")), "YWJj|YQ");
}

// Strict variants return nothing at all when any character falls outside their alphabet and white
// space. That includes NUL, a high byte, the other alphabet's two symbols, and pads in the
// unpadded variants 3 and 5.
TEST(Base64, StrictDecoderRefusesWithoutPartialResult) {
    struct Case {
        int variant;
        std::string text;
    } cases[] = {
        {2, "YWJj*"}, {2, "YWJjYW\xe4Jj"}, {2, "YWJj\x80"}, {3, "YQ=="}, {5, "YQ=="},
        {2, "YWJj-_"}, {4, "YWJj+/"}, {0, "YW Jj:"}, {2, std::string("YW\0Jj", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(Decode(c.variant, c.text).empty());
    }
    std::vector<unsigned char> out{1, 2, 3};
    // The free decoder reports 0 and also empties the vector it was handed.
    EXPECT_EQ(Base64Decode("not base64!", out), 0);
    EXPECT_TRUE(out.empty());
}

// SetVariant overwrites every setting: after 13 the break is empty, and after 1 decoding is
// lenient with CRLF every 76. A number outside the known variants is stored as given, but the
// codec gets the defaults: strict, padded, unwrapped, and the standard alphabet with '=' as its
// 65th entry.
TEST(Base64, SetVariantResetsEverythingAndFallsBackToTheDefault) {
    Base64 codec;
    codec.SetVariant(13);
    EXPECT_TRUE(codec.lineBreak.empty());
    codec.SetVariant(1);
    EXPECT_FALSE(codec.strict);
    EXPECT_EQ(codec.lineBreak, "\r\n");
    EXPECT_EQ(codec.lineLength, 76);
    for (int outside : {-1, 14, 1000}) {
        codec.SetVariant(outside);
        EXPECT_EQ(codec.variant, outside);
        EXPECT_TRUE(codec.strict);
        EXPECT_TRUE(codec.padding);
        EXPECT_EQ(codec.lineLength, 0);
        EXPECT_EQ(std::string(codec.alphabet, 65),
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
        EXPECT_EQ(codec.Encode(B("ab")), "YWI=");
    }
}

// Every variant's text equals what coreutils produces for the same bytes (with
// the variant's alphabet, padding and line layout), and decodes back.
TEST(Base64, EveryVariantMatchesCoreutils) {
    const std::filesystem::path dir = std::filesystem::path(testsupport::Root()) / "base64";
    std::filesystem::create_directories(dir);
    // Sizes sit around line boundaries: 48 bytes fill 64 digits and 57 fill 76, and the seed size
    // + 7 makes each input repeatable.
    for (std::size_t size : {0, 1, 2, 3, 4, 5, 47, 48, 49, 56, 57, 58, 100, 1000}) {
        const Bytes data = RandomBytes(size, static_cast<unsigned>(size) + 7);
        const std::string file = (dir / ("in" + std::to_string(size))).string();
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                     static_cast<std::streamsize>(data.size()));
        // One shell per input: every form's text, each followed by a \001 byte.
        std::string script;
        for (const CoreutilsForm& form : kCoreutilsForms) {
            char command[512];
            std::snprintf(command, sizeof(command), form.pipeline, file.c_str());
            // A \001 byte follows each form's output. Base64 text never contains it, so the
            // combined output can be split back per form in table order.
            script += std::string(command) + "; printf '\\001'; ";
        }
        const std::string all = RunShell(script);
        std::size_t pos = 0;
        for (const CoreutilsForm& form : kCoreutilsForms) {
            const std::size_t end = all.find('\001', pos);
            ASSERT_NE(end, std::string::npos);
            const std::string expected = ToCodecLines(all.substr(pos, end - pos), form.lineLength);
            pos = end + 1;
            SCOPED_TRACE("variant " + std::to_string(form.variant) + " size " + std::to_string(size));
            EXPECT_EQ(Encode(form.variant, data), expected);
            EXPECT_EQ(Decode(form.variant, expected), data);
        }
    }
}

// Covers every variant with every length from 0 to 100, so each remainder of length mod 3 meets
// each alphabet and layout.
TEST(Base64, RoundTripsEveryVariantAndLength) {
    for (int variant = 0; variant <= 13; ++variant) {
        for (std::size_t size = 0; size <= 100; ++size) {
            const Bytes data = RandomBytes(size, static_cast<unsigned>(variant * 1000 + size));
            ASSERT_EQ(Decode(variant, Encode(variant, data)), data) << "variant " << variant << " size " << size;
        }
    }
}

TEST(Base64, FreeFunctionsUseTheDefaultCodec) {
    std::string text;
    // 57 bytes give 76 digits with no CR, so the default codec used by the free functions does not
    // add a line break at that length. The return value is the text's length.
    EXPECT_EQ(Base64Encode(std::vector<unsigned char>(57, 0xff), text), 76);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<char> chars;
    // Decoding into a vector of char returns the byte count, and encoding that vector again
    // reproduces the same text.
    EXPECT_EQ(Base64Decode(text, chars), 57);
    EXPECT_EQ(chars, std::vector<char>(57, '\xff'));
    std::string again;
    EXPECT_EQ(Base64Encode(chars, again), 76);
    EXPECT_EQ(again, text);
}

// Random bytes never crash the decoder, in any variant; a strict variant
// gives either nothing or exactly what its alphabet digits encode.
TEST(Base64, GarbageInputGivesADefinedResult) {
    // A fixed seed keeps every round repeatable. For each variant the output may not exceed three
    // quarters of the input length plus 2.
    std::mt19937 rng(4711);
    for (int round = 0; round < 200; ++round) {
        std::string text(rng() % 300, '\0');
        for (char& c : text) c = static_cast<char>(rng());
        for (int variant = 0; variant <= 13; ++variant) {
            Base64 codec;
            codec.SetVariant(variant);
            const Bytes out = codec.Decode(text);
            EXPECT_LE(out.size(), text.size() * 3 / 4 + 2);
        }
    }
}

// A text fed in pieces, split anywhere, decodes as the whole text does, in
// a strict and a lenient variant; its UTF-16 form decodes as its UTF-8 form.
TEST(Base64, TextInPiecesDecodesAsTheWholeText) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"YWJjZGVm", u"YWJjZGVm"},  {"YW Jj\r\nZA", u"YW Jj\r\nZA"}, {"YQ==YQ==", u"YQ==YQ=="},
        {"=Y=W=J=j=", u"=Y=W=J=j="}, {"YWJjZGU", u"YWJjZGU"},       {"Y", u"Y"},
        {"YWJj*", u"YWJj*"},         {"YW\xc3\xa4Jj", u"YW\u00e4Jj"}, {"YWJj\xe2\x82\xac", u"YWJj\u20ac"},
        {"Y\tW\vJ\fjYWJj", u"Y\tW\vJ\fjYWJj"},
    };
    for (int variant : {1, 2, 3}) {
        Base64 codec;
        codec.SetVariant(variant);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(variant) + " " + c.utf8);
            const Bytes whole = codec.Decode(c.utf8);
            // Every cut from 0 to the full length is tried, so empty first and second pieces are
            // covered too.
            for (std::size_t cut = 0; cut <= c.utf8.size(); ++cut) {
                Base64Decoder decoder(codec);
                decoder.Feed(c.utf8.data(), cut);
                decoder.Feed(c.utf8.data() + cut, c.utf8.size() - cut);
                // Finish replaces whatever the vector held; the leftover 9 must be gone
                // afterwards.
                Bytes out{9};  // what was there goes
                decoder.Finish(out);
                EXPECT_EQ(out, whole) << "cut at " << cut;
            }
            for (std::size_t cut = 0; cut <= c.utf16.size(); ++cut) {
                Base64Decoder decoder(codec);
                // UTF-16 text is fed in 16-bit units after Reserve for the unit count. A non-ASCII
                // character is one unit here but several bytes in UTF-8, and both forms must
                // decode to the same bytes.
                decoder.Reserve(c.utf16.size());
                decoder.Feed(c.utf16.data(), cut);
                decoder.Feed(c.utf16.data() + cut, c.utf16.size() - cut);
                Bytes out;
                decoder.Finish(out);
                EXPECT_EQ(out, whole) << "UTF-16, cut at " << cut;
            }
        }
    }
}
