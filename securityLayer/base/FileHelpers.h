// Small file helpers shared by all of tessera: joining path parts, reading,
// copying and removing files, listing folders. They
// keep no state and may run on any thread. Paths are UTF-8 with "/" between
// the parts.
#pragma once

#include <string>
#include <vector>

// a, then "/" unless a is empty or already ends with it, then b without one
// leading "/". JoinPath("", b) is b; JoinPath(a, "") is a + "/".
std::string JoinPath(std::string a, std::string b);
// Folds JoinPath from left to right over count parts.
std::string JoinPathParts(const std::string* parts, size_t count);
std::string JoinPathParts(const std::vector<std::string>& parts);

// True when the file can be opened for reading.
bool FileExists(const std::string& path);
// True when the file was removed.
bool RemoveFile(const std::string& path);
// The whole file; empty when it cannot be opened or not read completely.
std::string ReadFileToString(const std::string& path);
// Copies source's bytes to target (created 0600 when new, truncated
// otherwise). False when either cannot be opened or any read or write fails;
// a partly written target is then removed.
bool CopyFileBytes(const std::string& source, const std::string& target);
// Appends folder/name of every entry that is not a directory. False when the
// folder cannot be listed.
bool ListFiles(const std::string& folder, std::vector<std::string>& out);
// Appends folder/name of every real sub-folder (no symbolic link) whose name
// does not start with ".". False when the folder cannot be listed.
bool ListSubdirectories(const std::string& folder, std::vector<std::string>& out);
