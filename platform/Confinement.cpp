#include "platform/Confinement.h"

#include <linux/landlock.h>
#include <seccomp.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// The user's folder of a kind: the XDG setting, else home plus fallback.
std::string UserFolder(const char* setting, const std::string& home, const char* fallback)
{
    const std::string set = Env(setting);
    if (!set.empty())
        return set;
    return home.empty() ? std::string() : home + fallback;
}

constexpr uint64_t kTruncate = 1ULL << 14;  // from Landlock's third version on
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)  // from Landlock's sixth version on
#endif
constexpr long kSignalScopeVersion = 6;

// The kernel's ruleset attributes up to Landlock's sixth version; older
// kernels take the longer form while its fields past theirs are zero.
struct RulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

// Landlock: reading in folders, nothing else, and where the kernel can
// scope them, no signal to a process outside the program. Adds a line to
// lacking for each part the kernel lacks or that cannot be set.
void RestrictFiles(const std::vector<std::string>& folders, std::vector<std::string>& lacking)
{
    const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        lacking.push_back(std::string("Landlock is not available (") + std::strerror(errno) +
                          "): the render program may read every file its user may");
        return;
    }
    RulesetAttributes ruleset{};
    ruleset.handledAccessFs =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
        LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
        LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
        LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
        LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2)
        ruleset.handledAccessFs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        ruleset.handledAccessFs |= kTruncate;
    if (abi >= kSignalScopeVersion)
        ruleset.scoped = LANDLOCK_SCOPE_SIGNAL;
    else
        lacking.push_back("Landlock's signal scope is not available (the kernel's Landlock is of version " +
                          std::to_string(abi) + "): only the system call filter keeps the render program " +
                          "from signalling other processes");
    const int fd = static_cast<int>(::syscall(__NR_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (fd < 0) {
        lacking.push_back(std::string("Landlock rules cannot be made (") + std::strerror(errno) +
                          "): the render program may read every file its user may");
        return;
    }
    for (const std::string& folder : folders) {
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
        rule.parent_fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
        if (rule.parent_fd < 0)
            continue;  // no such folder: nothing to read there
        ::syscall(__NR_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        ::close(rule.parent_fd);
    }
    const long restricted = ::syscall(__NR_landlock_restrict_self, fd, 0);
    const int error = errno;
    ::close(fd);
    if (restricted != 0)
        lacking.push_back(std::string("Landlock cannot confine the render program (") + std::strerror(error) +
                          "): it may read every file its user may");
}

// The system calls rendering needs; any other fails with EPERM.
std::string FilterSystemCalls()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter)
        return "the system call filter cannot be made: the render program may make every system call";
    static const char* const allowed[] = {
        // files: what the fonts and data folders allow (Landlock)
        "read", "readv", "pread64", "write", "writev", "open", "openat", "close", "lseek", "fstat", "stat", "lstat",
        "newfstatat", "statx", "fstatfs", "statfs", "access", "faccessat", "faccessat2", "readlink", "readlinkat",
        "getdents64", "fadvise64", "flock", "getcwd",
        // memory
        "mmap", "munmap", "mprotect", "mremap", "madvise", "brk",
        // threads, time, signals, the process itself
        "futex", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "sched_yield",
        "sched_getaffinity", "getrandom", "sysinfo", "uname", "clock_gettime", "clock_getres", "gettimeofday",
        "time", "nanosleep", "clock_nanosleep", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack",
        "getpid", "gettid", "getuid", "geteuid", "getgid", "getegid", "getrlimit", "eventfd2", "poll", "ppoll",
        "pipe2", "exit", "exit_group", "membarrier"};
    bool ok = true;
    for (const char* name : allowed) {
        const int number = seccomp_syscall_resolve_name(name);
        if (number != __NR_SCMP_ERROR)
            ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) == 0;
    }
    // A thread, but no process; clone3's flags lie behind a pointer, so the
    // C library is told it is missing and uses clone.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // Descriptor flags and copies only: an owner for signals (F_SETOWN and
    // the like, together with O_ASYNC), a lease or a notice on a folder
    // would have the kernel signal another process on the program's word.
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(command))) == 0;
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2, SCMP_A1(SCMP_CMP_EQ, F_SETFL),
                                SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)) == 0;
    // Limits read, never set.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                                SCMP_A2(SCMP_CMP_EQ, 0)) == 0;
    // A signal to itself only (abort).
    const auto self = static_cast<scmp_datum_t>(::getpid());
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0;
    std::string said;
    if (!ok)
        said = "the system call filter cannot be made: the render program may make every system call";
    else if (const int loaded = seccomp_load(filter); loaded != 0)
        said = std::string("the system call filter is not available (") + std::strerror(-loaded) +
               "): the render program may make every system call";
    seccomp_release(filter);
    return said;
}

}  // namespace

std::vector<std::string> FontAndDataFolders()
{
    const std::string home = Env("HOME");
    std::vector<std::string> folders = {
        "/usr/share/fonts", "/usr/local/share/fonts", "/usr/share/fontconfig", "/etc/fonts",
        "/var/cache/fontconfig", "/usr/share/poppler", "/usr/lib/x86_64-linux-gnu/gconv", "/usr/lib/locale"};
    for (const std::string& folder :
         {UserFolder("XDG_DATA_HOME", home, "/.local/share") + "/fonts", UserFolder("XDG_CACHE_HOME", home, "/.cache") +
                                                                               "/fontconfig",
          UserFolder("XDG_CONFIG_HOME", home, "/.config") + "/fontconfig", home.empty() ? std::string() : home + "/.fonts"})
        if (folder.size() > 1 && folder[0] == '/')
            folders.push_back(folder);
    return folders;
}

std::vector<std::string> Confine()
{
    std::vector<std::string> lacking;
    std::signal(SIGXFSZ, SIG_IGN);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        lacking.push_back(std::string("no new privileges cannot be set (") + std::strerror(errno) +
                          "): neither Landlock nor the system call filter can be set");
    RestrictFiles(FontAndDataFolders(), lacking);
    if (const std::string said = FilterSystemCalls(); !said.empty())
        lacking.push_back(said);
    return lacking;
}

}  // namespace platform
