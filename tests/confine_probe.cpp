// Confines itself exactly as pelluxd does (PELLUXD_CONFINE included), then
// tries one thing and says what happened. A refused system call ends it
// with the server's own one-line report (status 159); a refused write
// prints "refused (reason)".
//
//   confine_probe DIR execve | fork | ptrace
//   confine_probe DIR connect PORT | sendto PORT      (127.0.0.1)
//   confine_probe DIR getsockopt LEVEL                (option 11, TCP_INFO at SOL_TCP)
//   confine_probe DIR write PATH | rename FROM TO | remove PATH
//   confine_probe --without-kernel-support COMMAND...
//
// The last form runs COMMAND as on a kernel without Landlock or seccomp:
// both answer as an old kernel does (ENOSYS, EINVAL).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "confine/confine.h"
#include "settings.h"
#include "syscall_policy.h"

namespace {

int report(const char* action, int result) {
    if (result < 0)
        std::printf("%s: refused (%s)\n", action, std::strerror(errno));
    else
        std::printf("%s: allowed\n", action);
    return 0;
}

struct sockaddr_in loopback(const char* port) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int withoutKernelSupport(char** command) {
    const std::uint32_t errnoNosys = SECCOMP_RET_ERRNO | ENOSYS;
    const std::uint32_t errnoInval = SECCOMP_RET_ERRNO | EINVAL;
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errnoNosys),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errnoNosys),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 16),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, errnoInval),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
                              program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        std::printf("cannot simulate: %s\n", std::strerror(errno));
        return 77;
    }
    ::execvp(command[0], command);
    std::perror(command[0]);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--without-kernel-support") == 0)
        return withoutKernelSupport(argv + 2);
    if (argc < 3) {
        std::fprintf(stderr, "usage: confine_probe DIR ACTION [ARGUMENTS]\n");
        return 2;
    }
    const char* action = argv[2];
    // Made before confinement, as the server's listener is.
    int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char* dirs[] = {argv[1]};
    // The server's own settings reader decides PELLUXD_CONFINE. The probe
    // has no consumer pair: keep the reader's warning about it off stderr,
    // whose first line is the confinement report.
    (void)::setenv("PELLUXD_CONSUMER_KEY", "probe", 0);
    (void)::setenv("PELLUXD_CONSUMER_SECRET", "probe", 0);
    pellux::Settings settings;
    if (!pellux::loadSettings(settings)) return 2;
    pellux::confineProcess({settings.confine, "PELLUXD_CONFINE=off", "pellux, "}, dirs, 1,
                           pellux::nativePolicy());

    if (std::strcmp(action, "execve") == 0) {
        char* const args[] = {const_cast<char*>("true"), nullptr};
        return report(action, ::execv("/bin/true", args));
    }
    if (std::strcmp(action, "fork") == 0) {
        pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        return report(action, child);
    }
    if (std::strcmp(action, "ptrace") == 0)
        return report(action, static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
    if (std::strcmp(action, "connect") == 0 && argc == 4) {
        struct sockaddr_in to = loopback(argv[3]);
        return report(action,
                      ::connect(stream, reinterpret_cast<struct sockaddr*>(&to), sizeof to));
    }
    if (std::strcmp(action, "sendto") == 0 && argc == 4) {
        struct sockaddr_in to = loopback(argv[3]);
        return report(action, static_cast<int>(::sendto(datagram, "x", 1, 0,
                                                         reinterpret_cast<struct sockaddr*>(&to),
                                                         sizeof to)));
    }
    if (std::strcmp(action, "getsockopt") == 0 && argc == 4) {
        unsigned char info[256];
        socklen_t length = sizeof info;
        return report(action, ::getsockopt(stream, std::atoi(argv[3]), TCP_INFO, info, &length));
    }
    if (std::strcmp(action, "write") == 0 && argc == 4) {
        int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);  // as the server opens files
        if (fd >= 0 && ::write(fd, "x", 1) != 1) fd = -1;
        if (fd >= 0) ::close(fd);
        return report(action, fd);
    }
    if (std::strcmp(action, "rename") == 0 && argc == 5)
        return report(action, ::rename(argv[3], argv[4]));
    if (std::strcmp(action, "remove") == 0 && argc == 4)
        return report(action, ::unlink(argv[3]));
    std::fprintf(stderr, "confine_probe: unknown action %s\n", action);
    return 2;
}
