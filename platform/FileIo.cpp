/*
 * File helpers built on raw POSIX descriptors: files are opened with O_CLOEXEC, closed through the
 * scoped Fd class, and failures are reported as false or as an enum rather than thrown. Writes go
 * through WriteAll, which loops over short and interrupted writes. Copying, creating and replacing
 * unlink a partly written file on failure. MoveFile falls back on CopyFileContents across file
 * systems.
 */
#include "platform/FileIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes the descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false when close reports an error.
    bool Close()
    {
        if (fd_ < 0)
            return true;
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string Parent(const std::string& path)
{
    // Returns "" for a bare name and "/" for a child of the root; for example, "/a/b" gives "/a"
    // and "/a" gives "/".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool WriteAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CanOpenForReading(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // On a read error the partial text is dropped, so a caller never gets half a file together
        // with true.
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

CopyResult CopyFileContents(const std::string& source, const std::string& target)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid())
        return CopyResult::SourceUnusable;
    struct stat st;
    // A directory can be opened read-only but cannot be read, so it is refused before the target
    // is created or truncated.
    if (::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return CopyResult::SourceUnusable;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out.valid())
        return CopyResult::TargetUnusable;
    CopyResult result = CopyResult::Copied;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = CopyResult::ReadFailed;
            break;
        }
        if (n == 0)
            break;
        if (!WriteAll(out.get(), buffer, static_cast<size_t>(n))) {
            result = CopyResult::WriteFailed;
            break;
        }
    }
    // Close can report a delayed write error, so a failed close turns a finished copy into
    // WriteFailed.
    if (!out.Close() && result == CopyResult::Copied)
        result = CopyResult::WriteFailed;
    if (result != CopyResult::Copied)
        ::unlink(target.c_str());
    return result;
}

bool MoveFile(const std::string& source, const std::string& target)
{
    if (::rename(source.c_str(), target.c_str()) == 0)
        return true;
    // rename fails with EXDEV between file systems; then the file is copied and the source
    // unlinked, while any other error returns false.
    if (errno != EXDEV)
        return false;
    if (CopyFileContents(source, target) != CopyResult::Copied)
        return false;
    ::unlink(source.c_str());
    return true;
}

bool CreatePrivateFile(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid())
        return false;
    ::fchmod(fd.get(), 0600);
    return true;
}

CreateResult CreateNewFile(const std::string& path)
{
    // O_CREAT with O_EXCL fails when anything, even a symbolic link, already has the name, so an
    // existing file is never opened here.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid())
        return CreateResult::Created;
    return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
}

CreateResult WriteNewFile(const std::string& path, const std::string& data, unsigned mode)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode & 0777)));
    if (!fd.valid())
        return errno == EEXIST ? CreateResult::Exists : CreateResult::Failed;
    const bool written = data.empty() || WriteAll(fd.get(), data.data(), data.size());
    if (!fd.Close() || !written) {
        ::unlink(path.c_str());
        return CreateResult::Failed;
    }
    return CreateResult::Created;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& data)
{
    // The temporary file sits beside the target so that rename stays on one file system; mkostemp
    // fills the six X characters, and fsync makes the contents durable before the name points at
    // them.
    std::string temp = path + ".XXXXXX";
    const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0)
        return false;
    Fd fd(raw);
    bool ok = ::fchmod(fd.get(), 0600) == 0 && (data.empty() || WriteAll(fd.get(), data.data(), data.size())) &&
              ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool ListNonFolderEntries(const std::string& dir, std::vector<std::string>& names)
{
    std::error_code error;
    std::filesystem::directory_iterator it(dir.empty() ? "." : dir, error);
    if (error)
        return false;
    for (const std::filesystem::directory_entry& entry : it) {
        std::error_code statError;
        // The stat error is ignored, so an entry whose type cannot be read counts as a non-folder;
        // names are appended to what the vector already holds.
        if (entry.is_directory(statError))
            continue;
        names.push_back(entry.path().filename().string());
    }
    return true;
}

std::optional<long long> CreationTimeMs(const std::string& path)
{
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0)
        return std::nullopt;
    // Falls back to the modification time when the file system gives no birth time; for example, 5
    // s and 250000000 ns give 5250 ms.
    const statx_timestamp& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool MakePrivateFolder(const std::string& dir, unsigned mode)
{
    if (dir.empty())
        return false;
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return false;
        // An existing folder owned by this user has its mode corrected, while one owned by someone
        // else is accepted as it is.
        if (st.st_uid == ::getuid() && (st.st_mode & 07777) != bits)
            ::chmod(dir.c_str(), bits);
        return true;
    }
    std::string parent = Parent(dir);
    if (!parent.empty() && parent != dir) {
        struct stat pst;
        if (::stat(parent.c_str(), &pst) != 0) {
            // Missing parents (e.g. ~/.local/state on a fresh account).
            std::error_code ec;
            // Only the immediate parent is checked; create_directories makes every missing
            // ancestor, but only the parent is then given the mode bits.
            std::filesystem::create_directories(parent, ec);
            ::chmod(parent.c_str(), bits);
        }
    }
    return ::mkdir(dir.c_str(), bits) == 0 || errno == EEXIST;
}

}  // namespace platform
