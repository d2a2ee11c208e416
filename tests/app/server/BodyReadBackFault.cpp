// A fault for the real program, preloaded (LD_PRELOAD) only by the test of a
// body whose file cannot be read back: every read of a file opened without a
// name (O_TMPFILE, as request bodies past memory are kept) fails with EIO,
// while writes to it go on. Other files are read as ever. The program itself
// has no such switch.

// Both names of each call are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {

// The descriptors of nameless files now open (descriptors past the table
// are never marked, so their reads go on as ever).
constexpr int TRACKED = 65536;
std::atomic<bool> nameless[TRACKED];

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int Mark(int fd, int flags)
{
    if (fd >= 0 && fd < TRACKED)
        nameless[fd].store((flags & O_TMPFILE) == O_TMPFILE);
    return fd;
}

bool Marked(int fd)
{
    return fd >= 0 && fd < TRACKED && nameless[fd].load();
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    static const auto next = Next<int (*)(const char*, int, ...)>("open");
    return Mark(next(path, flags, mode), flags);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    static const auto next = Next<int (*)(const char*, int, ...)>("open64");
    return Mark(next(path, flags, mode), flags);
}

int close(int fd)
{
    if (fd >= 0 && fd < TRACKED)
        nameless[fd].store(false);
    static const auto next = Next<int (*)(int)>("close");
    return next(fd);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    if (Marked(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return next(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset)
{
    if (Marked(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto next = Next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return next(fd, buffer, size, offset);
}

}  // extern "C"
