// File-system calls of the program, so that the rest of it needs no POSIX
// header: existence checks, whole-file reads, copies and moves, private and
// exclusive file creation, creation times, private folders. Paths are UTF-8
// with "/" between the parts. Nothing here throws or keeps state; every
// function may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Writes all size bytes, going on after EINTR; false on any other failure
// or when nothing could be written.
bool WriteAll(int fd, const char* data, size_t size);

// True when something exists at path (a dangling symbolic link counts as
// missing).
bool PathExists(const std::string& path);
// True when path is a regular file (after symbolic links).
bool IsRegularFile(const std::string& path);
// True when path can be opened for reading.
bool CanOpenForReading(const std::string& path);
// The whole file in out; false (out empty) when it cannot be opened or a read
// fails.
bool ReadWholeFile(const std::string& path, std::string& out);
// Removes a file or symbolic link, never a folder; true when removed.
bool RemoveFile(const std::string& path);

enum class CopyResult { Copied, SourceUnusable, TargetUnusable, ReadFailed, WriteFailed };
// Copies source's bytes to target (created 0600 when new, truncated
// otherwise). A source that cannot be opened or is a folder gives
// SourceUnusable and leaves target alone; once target was opened, any failure
// removes it again instead of leaving a partial copy.
CopyResult CopyFileContents(const std::string& source, const std::string& target);
// Moves source to target, replacing an existing target: a rename, or across
// file systems a copy (0600) and the removal of source. False when the move
// did not happen (source then stays and no partial target is left).
bool MoveFile(const std::string& source, const std::string& target);

// Creates path, or truncates it when it exists, with mode 0600 in both cases.
bool CreatePrivateFile(const std::string& path);

enum class CreateResult { Created, Exists, Failed };
// Creates a new, empty file with mode 0600, exclusively: an existing file or
// symbolic link at path gives Exists and is left alone (a link is never
// followed). Failed for any other error.
CreateResult CreateNewFile(const std::string& path);

// Creates a new file with the given mode holding data, exclusively, as
// CreateNewFile does. A failed write removes the file again (Failed).
CreateResult WriteNewFile(const std::string& path, const std::string& data, unsigned mode);

// Replaces path's content with data: a new 0600 file beside it is written,
// flushed to disk and renamed over path, so readers see either the old or the
// new content, never a partial one. False (path unchanged, no temp file left)
// on any failure.
bool ReplaceFileAtomically(const std::string& path, const std::string& data);

// The names of the entries in dir that are not folders (after symbolic
// links), without "." and "..", in no particular order. False when dir cannot
// be listed.
bool ListNonFolderEntries(const std::string& dir, std::vector<std::string>& names);

// The file's creation time in milliseconds since the epoch, its modification
// time where the file system keeps no birth time; a symbolic link's own
// times. Nothing when the file cannot be examined.
std::optional<long long> CreationTimeMs(const std::string& path);

// Makes the folder with the given mode, and missing parents (given the same
// mode). A folder that exists already is kept; when it belongs to the user its
// mode is set to mode. False when dir is empty, is not a folder or cannot be
// made.
bool MakePrivateFolder(const std::string& dir, unsigned mode);

}  // namespace platform
