// Small POSIX helpers shared by the platform pieces and the program: the
// user's home folder and a complete write to a file descriptor.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// $HOME when set and not empty, else the home folder of the user database;
// "" when neither is known.
std::string HomeDir();

// Writes all size bytes, going on after EINTR; false on any other failure
// or when nothing could be written.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace platform
