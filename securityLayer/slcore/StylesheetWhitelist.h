// The user's list of stylesheet URLs that a request's StylesheetURL may name
// ("stylesheet.xml" in the user's config folder). A pattern ending in "*"
// allows every URL that begins with the text before the star; any other
// pattern allows exactly that URL. Both comparisons ignore ASCII case.
#pragma once

#include <string>
#include <vector>

class StylesheetWhitelist {
public:
    static StylesheetWhitelist* getHandle();
    static void Destroy();

    // Appends the patterns of the file: the "entry" children of the first
    // top-level "stylesheet" element, each its first child's text as written
    // (entity references resolved, blanks kept; an empty entry is skipped).
    // False without a "stylesheet" element or for a text that is not well
    // formed (patterns read before the error stay).
    bool Load(const std::string& path);
    // The same from a text (Load reads the file and calls it).
    bool LoadText(const std::string& text);
    bool IsAllowed(const std::string& url) const;

    const std::vector<std::string>& Patterns() const { return patterns; }
    const std::string& Path() const { return path; }

private:
    std::vector<std::string> patterns;
    std::string path;
};
