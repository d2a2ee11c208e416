// Remembered consents: when the user ticks "always accept requests from this
// page", the answer is kept, keyed by the requester, the request's element
// name and what was asked for, and later requests with the same key skip the
// question. Read at start-up from the machine-wide file and then the user's,
// written back to the user's file whenever an entry is added. GUI thread only.
#pragma once

#include <string>
#include <vector>

struct DontAskAgainEntry {
    std::string uri;         // requester identification cut before the first "?"
    std::string identifier;  // what was allowed, e.g. "IdentityLink"
    std::string request;     // element name of the request kind
};

// The part of a URL before its first "?" (the whole text without one).
std::string CutUrlAtQuery(const std::string& url);

class DontAskAgain {
public:
    static DontAskAgain* getHandle();
    static bool Exists();
    // Deletes the store without saving (exit handler).
    static void Destroy();

    // Remembers the path (also when reading fails) and appends the file's
    // entries. False when the file cannot be read or parsed or has another
    // root element; nothing is added then.
    bool Load(const std::string& path);
    // Writes every entry to path (through a new file renamed over the old
    // one, readable by the user only). Values are XML-escaped; an entry with
    // a value that XML cannot carry is left out. False when the file cannot
    // be written.
    bool Save(const std::string& path);
    // Appends an entry (an empty uri stores nothing) and, with save, writes
    // the store to the path last given to Load.
    void Add(const std::string& uri, int kind, const std::string& identifier, bool save);
    // True when an entry has this key, compared ignoring case; never for an
    // empty uri.
    bool Contains(const std::string& uri, int kind, const std::string& identifier) const;

    const std::vector<DontAskAgainEntry>& Entries() const { return entries; }
    const std::string& Path() const { return path; }

private:
    std::vector<DontAskAgainEntry> entries;
    std::string path;
};

// The file's name in the user's and the machine-wide config folder.
inline constexpr const char* DONT_ASK_AGAIN_FILE_NAME = "DontAskAgain.xml";
