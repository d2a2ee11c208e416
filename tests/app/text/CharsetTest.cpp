#include "libs/common/Charset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "securityLayer/base/WxStrings.h"

using namespace std::string_literals;

namespace {

// Well-formed UTF-8 as checked by an independent decoder (the C++ library's
// UTF-8 to UTF-32 conversion is not used here on purpose: it accepts
// surrogates on some platforms).
bool WellFormed(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 0 : (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : -1;
        if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        if (n == 2) {
            const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
            if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 >= 0xA0)) return false;
        }
        if (n == 3) {
            const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
            if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 >= 0x90)) return false;
        }
        i += static_cast<std::size_t>(n) + 1;
    }
    return true;
}

}  // namespace

// Text that already is UTF-8 is never converted again; other text is
// converted from the charset the detector names.
TEST(Charset, ToUtf8KeepsUtf8AndConvertsTheRest) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "<a>plain text</a>", "<a>plain text</a>"},
        {"one umlaut", "M\xc3\xbcller", "M\xc3\xbcller"},
        {"one umlaut in markup", "<sl:Name>J\xc3\xa4ger</sl:Name>", "<sl:Name>J\xc3\xa4ger</sl:Name>"},
        {"euro sign", "Preis: 5 \xe2\x82\xac", "Preis: 5 \xe2\x82\xac"},
        {"emoji", "ok \xf0\x9f\x98\x80", "ok \xf0\x9f\x98\x80"},
        {"latin-1", "Gr\xfc\xdf" "e aus \xd6sterreich, der Fr\xfchling ist sch\xf6n und die B\xe4ume bl\xfchen.",
         "Gr\xc3\xbc\xc3\x9f" "e aus \xc3\x96sterreich, der Fr\xc3\xbchling ist sch\xc3\xb6n und die B\xc3\xa4ume bl\xc3\xbc" "hen."},
        // The converter keeps the byte order mark, as U+FEFF.
        {"utf-16le with bom", "\xff\xfe" "A\0\xe4\0B\0"s, "\xef\xbb\xbf" "A\xc3\xa4" "B"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToUtf8(c.in), c.out) << c.what;
    }
}

TEST(Charset, DetectionNamesAndConversion) {
    EXPECT_EQ(DetectCharset("\xff\xfe" "A\0B\0C\0"s), "UTF-16LE");
    EXPECT_FALSE(IsUtf8("plain ascii"));  // the detector calls pure ASCII ISO-8859-1
    EXPECT_TRUE(IsUtf8("Gr\xc3\xbc\xc3\x9f" "e aus \xc3\x96sterreich, sch\xc3\xb6n"));

    EXPECT_EQ(ConvertToUtf8("\xe4", "ISO-8859-1"), "\xc3\xa4");
    EXPECT_EQ(ConvertToUtf8("\x80", "windows-1252"), "\xe2\x82\xac");
    EXPECT_EQ(ConvertToUtf8("a\0b"s, "ISO-8859-1"), "a");  // ends at the first NUL
    EXPECT_EQ(ConvertToUtf8("abc", "no-such-charset"), "");
    EXPECT_EQ(ConvertToUtf8("abc", ""), "");
}

// Random bytes never crash the helpers, and ToUtf8 gives either well-formed
// UTF-8 or the bytes unchanged.
TEST(Charset, RandomBytesGiveADefinedResult) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::string bytes(rng() % 200, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        DetectCharset(bytes);
        const std::string out = ToUtf8(bytes);
        EXPECT_TRUE(out == bytes || (WellFormed(out) && !out.empty()));
    }
}

TEST(Charset, ToolkitStringsBecomeUtf8) {
    EXPECT_EQ(WxToStdString(wxString::FromUTF8("M\xc3\xbcller")), "M\xc3\xbcller");
    EXPECT_EQ(WxToStdString(wxString(L"\x041c\x043e\x0441\x043a\x0432\x0430")),
              "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0");
    EXPECT_EQ(WxToStdString(wxString(L"\U0001F600")), "\xf0\x9f\x98\x80");
    EXPECT_EQ(WxToStdString(wxString(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(WxToStdString(wxString()), "");
}

TEST(Charset, ParserStringsBecomeUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"J\u00e4ger", "J\xc3\xa4ger"},
        {u"\u20ac", "\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},   // unpaired high surrogate
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},           // unpaired low surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(XMLChToString(c.in.c_str()), c.out);
    EXPECT_EQ(XMLChToString(nullptr), "");
}

TEST(Charset, HolderKeepsEveryTranscodedString) {
    XMLChHolder holder;
    const XMLCh* first = holder.Transcode("J\xc3\xa4ger \xf0\x9f\x98\x80");
    const XMLCh* second = holder.Transcode("Certificates");
    holder.text = "IdentityLink";
    const XMLCh* third = holder.Transcode();
    EXPECT_EQ(std::u16string(first), u"J\u00e4ger \U0001F600");
    EXPECT_EQ(std::u16string(second), u"Certificates");
    EXPECT_EQ(std::u16string(third), u"IdentityLink");
    EXPECT_EQ(holder.buffers.size(), 3u);
    EXPECT_EQ(XMLChToString(first), "J\xc3\xa4ger \xf0\x9f\x98\x80");
    // Ill-formed bytes become U+FFFD; the text ends at its first NUL.
    EXPECT_EQ(std::u16string(holder.Transcode("a\xff" "b\0c"s)), u"a\ufffdb");
}
