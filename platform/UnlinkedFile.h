// A temporary file without a name: made in a folder and unlinked at once, so
// that only its holder can reach it and the system takes it back when it is
// closed, whatever way the program ends. Request bodies wait in one while
// they arrive, outside the program's memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class UnlinkedFile {
public:
    // A new, empty file (mode 0600) in folder; null when folder is empty or
    // no file can be made there.
    static std::unique_ptr<UnlinkedFile> Create(const std::string& folder);
    ~UnlinkedFile();
    UnlinkedFile(const UnlinkedFile&) = delete;
    UnlinkedFile& operator=(const UnlinkedFile&) = delete;

    // Appends size bytes; false (the file unchanged in length as far as
    // Size counts) when they cannot all be written, e.g. the folder's file
    // system is full.
    bool Append(const void* data, std::size_t size);
    // The bytes appended.
    std::size_t Size() const { return size; }
    // The whole content in out; false (out empty) when a read fails.
    bool ReadAll(std::vector<unsigned char>& out) const;

private:
    explicit UnlinkedFile(int fd_) : fd(fd_) {}
    int fd;
    std::size_t size = 0;
};

// What the file system of folder has free for files now, in bytes (the
// figure an unprivileged writer may use); none when it cannot be read.
std::optional<std::size_t> FreeRoom(const std::string& folder);

}  // namespace platform
