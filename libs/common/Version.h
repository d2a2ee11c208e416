// Dotted version numbers "a.b.c.d": the one reading of a version text and the
// comparison built on it. Pure functions, any thread.
#pragma once

#include <string_view>

// How a version text is read.
enum class VersionSyntax {
    // For comparing: a part is the value of its leading decimal digits (0
    // without any, saturating instead of wrapping); missing and empty parts
    // count 0; parts after the fourth are ignored. Never fails.
    Lenient,
    // As "%d.%d.%d.%d" reads the card middleware's version value: each part
    // is an optionally signed decimal number after optional white space, the
    // parts are joined by single dots, and all four must be there (anything
    // after the fourth number is ignored). Values saturate to the int range.
    Exact,
};

// Reads the first four parts of text into parts. False (and all four 0) only
// for an Exact text that does not hold four numbers.
bool ParseVersion(std::string_view text, long (&parts)[4], VersionSyntax syntax);

// Compares two versions read leniently: 1 when a is the higher version, -1
// when it is the lower, 0 when they are equal.
int CompareVersion(std::string_view a, std::string_view b);
