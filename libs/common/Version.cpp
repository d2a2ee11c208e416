/*
 * Reads up to four dotted numeric parts of a version text and compares versions part by part.
 * ParseVersion picks ParseLenient or ParseExact, which share ReadDigits, and copies the scratch
 * array out only on success, so a failed Exact read leaves all four parts 0. CompareVersion reads
 * both sides leniently, which cannot fail, and compares numerically from the first part on.
 */
#include "libs/common/Version.h"

#include <climits>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads the digits at pos (advancing it) into a value that saturates at limit.
long ReadDigits(std::string_view text, size_t& pos, long limit)
{
    long value = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        const int digit = text[pos] - '0';
        // With limit INT_MAX, value 214748364 and digit 8: (2147483647 - 8) / 10 is 214748363,
        // smaller than value, so value becomes the limit and stays there for later digits.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return value;
}

bool ParseLenient(std::string_view text, long (&parts)[4])
{
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        // pos becomes size + 1 once no dot remains, so the later parts keep the caller's 0.
        if (pos > text.size())
            break;
        size_t digitsEnd = pos;
        // The digits do not move pos; the next part starts after the next dot: "1.2x.3" gives 1,
        // 2, 3, 0 and "1..3" gives 1, 0, 3, 0.
        parts[i] = ReadDigits(text, digitsEnd, LONG_MAX);
        const size_t dot = text.find('.', pos);
        pos = dot == std::string_view::npos ? text.size() + 1 : dot + 1;
    }
    return true;
}

bool ParseExact(std::string_view text, long (&parts)[4])
{
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // Each later part needs a dot right after the previous number, so "1.2.3" fails at the
            // fourth part.
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        while (pos < text.size() && IsSpace(text[pos]))
            ++pos;
        bool negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            negative = text[pos] == '-';
            ++pos;
        }
        if (pos >= text.size() || !IsDigit(text[pos]))
            return false;
        const long value = ReadDigits(text, pos, INT_MAX);
        // "1. 2.-3.4" reads as 1, 2, -3, 4.
        parts[i] = negative ? -value : value;
    }
    return true;
}

}  // namespace

bool ParseVersion(std::string_view text, long (&parts)[4], VersionSyntax syntax)
{
    long read[4] = {0, 0, 0, 0};
    const bool ok = syntax == VersionSyntax::Exact ? ParseExact(text, read) : ParseLenient(text, read);
    for (int i = 0; i < 4; ++i)
        parts[i] = ok ? read[i] : 0;
    return ok;
}

int CompareVersion(std::string_view a, std::string_view b)
{
    long left[4];
    long right[4];
    ParseVersion(a, left, VersionSyntax::Lenient);
    ParseVersion(b, right, VersionSyntax::Lenient);
    // Parts compare as numbers, so "1.10" is higher than "1.9".
    for (int i = 0; i < 4; ++i) {
        if (left[i] > right[i])
            return 1;
        if (left[i] < right[i])
            return -1;
    }
    return 0;
}
