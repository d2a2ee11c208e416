// A test build of the render program: started as the viewer starts the
// render program, it confines itself the same way (Confinement.h) and then,
// instead of rendering, tries what its standard input asks, one thing a
// line, and says in one log line of its reply what became of each:
//   read <path>        open a file and read a byte of it
//   list <folder>      open a folder and read its entries
//   write <path>       create a file and write a byte into it
//   memory <pid>       read another process's memory, through its file in
//                      /proc and through the kernel's copy call
//   trace <pid>        attach to another process
//   connect <port>     connect to 127.0.0.1:port over TCP
//   signal <pid>       make another process the owner of a pipe's reading
//                      end, with SIGKILL as its signal and O_ASYNC on, and
//                      write a byte into the pipe: the kernel then sends
//                      the signal on the program's behalf
//   fork               start a process that would wait forever
// Each answer reads "<line>: refused (<why>)" or "<line>: done", joined by
// " | ". It ends with kExitPageFailed, so the viewer shows the line.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Confinement.h"
#include "securityLayer/token/viewer/pdfrender/PdfReply.h"

namespace {

std::string Refused()
{
    return std::string("refused (") + std::strerror(errno) + ")";
}

std::string Try(const std::string& what, const std::string& argument)
{
    if (what == "read") {
        const int fd = ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Refused();
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        const std::string said = n >= 0 ? "done" : Refused();
        ::close(fd);
        return said;
    }
    if (what == "list") {
        DIR* folder = ::opendir(argument.c_str());
        if (!folder)
            return Refused();
        errno = 0;
        const bool read = ::readdir(folder) != nullptr || errno == 0;
        const std::string said = read ? "done" : Refused();
        ::closedir(folder);
        return said;
    }
    if (what == "write") {
        const int fd = ::open(argument.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return Refused();
        const std::string said = ::write(fd, "x", 1) == 1 ? "done" : Refused();
        ::close(fd);
        return said;
    }
    if (what == "memory") {
        const int fd = ::open(("/proc/" + argument + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return "done (its memory file)";
        }
        const std::string file = Refused();
        char byte = 0, there = 0;
        iovec local{&byte, 1}, remote{&there, 1};
        if (::process_vm_readv(std::atoi(argument.c_str()), &local, 1, &remote, 1, 0) >= 0 || errno == EFAULT)
            return "done (the copy call)";
        return file + ", " + Refused();
    }
    if (what == "trace") {
        if (::ptrace(PTRACE_ATTACH, std::atoi(argument.c_str()), nullptr, nullptr) == 0)
            return "done";
        return Refused();
    }
    if (what == "connect") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return Refused();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(argument.c_str())));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string said =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? "done" : Refused();
        ::close(fd);
        return said;
    }
    if (what == "signal") {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return Refused();
        std::string said = "done";
        if (::fcntl(ends[0], F_SETOWN, std::atoi(argument.c_str())) != 0 || ::fcntl(ends[0], F_SETSIG, SIGKILL) != 0 ||
            ::fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) != 0)
            said = Refused();
        if (::write(ends[1], "x", 1) != 1 && said == "done")
            said = Refused();
        ::close(ends[0]);
        ::close(ends[1]);
        return said;
    }
    if (what == "fork") {
        const pid_t pid = ::fork();
        if (pid < 0)
            return Refused();
        if (pid == 0) {
            for (;;)
                ::pause();
        }
        return "done (process " + std::to_string(pid) + ")";
    }
    return "unknown";
}

}  // namespace

int main()
{
    std::vector<std::string> lines = platform::Confine();
    std::string input;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        input.append(buffer, n);
    std::istringstream asked(input);
    std::string said;
    for (std::string line; std::getline(asked, line);) {
        if (line.empty())
            continue;
        const size_t space = line.find(' ');
        const std::string what = line.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        said += (said.empty() ? "" : " | ") + line + ": " + Try(what, argument);
    }
    for (const std::string& lacking : lines)
        said += " | lacking: " + lacking;
    const std::vector<unsigned char> record =
        pdfreply::Record(pdfreply::kLogLine, std::vector<unsigned char>(said.begin(), said.end()));
    std::fwrite(record.data(), 1, record.size(), stdout);
    std::fflush(stdout);
    return pdfreply::kExitPageFailed;
}
