// String, byte-vector and URL helpers shared by all of tessera. Pure functions
// without state or locks (RandomToken draws from the system's CSPRNG).
// Case is folded per byte for the ASCII letters only, whatever the locale.
#pragma once

#include <string>
#include <vector>

// ASCII-only case folding, independent of the process locale.
inline char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// A copy of text with the ASCII letters lower-cased.
std::string StrToLowerAscii(const std::string& text);

// Compares lower-cased copies. n <= 0: whole texts as C strings (up to the
// first NUL byte), result -1, 0 or 1. n > 0: at most the first n characters
// (strncmp), negative, zero or positive. 0 means equal.
int StrCompareNoCase(const std::string& a, const std::string& b, int n = 0);

// Position of the first occurrence of needle in text ignoring case, or -1;
// an empty needle is found at 0.
int StrFindNoCase(const std::string& text, const std::string& needle);

bool StrStartsWithNoCase(const std::string& text, const std::string& prefix);
bool StrEndsWithNoCase(const std::string& text, const std::string& suffix);

// The text from its first "<" on (when it holds one), then cut after its last ">".
std::string StrCutToMarkup(std::string text);

// Removes trailing, then leading blanks (only ' ').
void StrTrim(std::string& text);
// Removes trailing blanks only.
void StrTrimRight(std::string& text);

// Every occurrence of from replaced by to, left to right; a replacement is
// never searched again; an empty from leaves the text unchanged.
// The part of a qualified name after its first ":"; the whole name without one.
std::string StripNamespacePrefix(const std::string& qualifiedName);

std::string StrReplaceAll(std::string text, std::string from, std::string to);

// 32 characters from "A-Za-z1-9" (61 characters, no zero), drawn from a CSPRNG.
std::string RandomToken();

// Index of the first occurrence of needle's bytes in data at or after start
// (negative start counts as 0), or -1; empty needle or data gives -1.
int FindBytes(const std::vector<char>& data, const std::string& needle, int start = 0);

// Pieces between any of the delimiter characters; never an empty piece; the
// text ends at its first NUL byte. skipEmpty has no effect (pieces are never empty).
std::vector<std::string> StrSplit(std::string text, std::string delimiters, bool skipEmpty = true);

// "%XX" gives the byte, "+" a blank, a "%" without two hex digits stays; the
// text is read up to its first NUL byte.
std::string UrlDecode(const std::string& text);
// A-Z a-z 0-9 - . _ ~ are copied, every other byte becomes %XX (upper case);
// a blank becomes %20. Read up to the first NUL byte.
std::string UrlEncode(const std::string& text);

std::vector<char> StringToBytes(const std::string& text);
std::vector<char> CopyBytes(std::vector<char> data);
bool BytesEqual(const std::vector<char>& a, const std::vector<char>& b);
std::string BytesToString(const std::vector<char>& data);
// Removes trailing, then leading zero bytes.
void TrimZeroBytes(std::vector<char>& data);

// The host that an HTTP client would connect to for url: after the "://" that
// follows the scheme (or from the start when there is none), up to the port, path, query
// or fragment. A bracketed IPv6 literal is returned with its brackets.
// Returns "" for a URL that is refused: user info ("@" in the authority), an
// empty host, control characters or blanks, or a port outside 1..65535.
std::string GetHostFromUrl(std::string url);

// The first five characters equal "https" ignoring case.
bool IsHttpsUrl(std::string url);

// Splits url into host (case kept), port, path (the rest after the authority:
// path, query and fragment, starting with "/"; "" when there is none) and the
// https flag. Without a port the
// default port of the scheme is used. Returns false, leaving the outputs
// untouched, when there is no "://" or the URL is refused (see GetHostFromUrl).
bool ParseUrl(std::string url, std::string& host, int& port, std::string& path, bool& isHttps,
              int defaultHttpPort = 80, int defaultHttpsPort = 443);
