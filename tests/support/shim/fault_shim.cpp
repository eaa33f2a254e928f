// A preload library for the end-to-end tests: makes chosen system calls on
// chosen files fail with a chosen error number, and lets a signal interrupt
// a blocking call.
//
// QUELMARK_FAULTS holds rules separated by ';', each "call:errno:name",
// "call:errno:name:times" or "call:errno:name:times:skip". A rule applies to
// a call on a file whose last path component is `name`: by the path given
// (stat, open) or by the path a descriptor stands for (fstat, read, pread,
// lseek, ftruncate, fsync, close). "open-write" is an open for writing alone or for
// reading and writing. A rule lets the first `skip` matching calls through
// (none when absent), then fails the next `times` (every one when `times` is
// absent or -1); a failing close still closes the descriptor, as Linux does.
// SIGUSR1 gets a handler that does nothing and does not restart calls, so a
// test can interrupt a blocking read or write.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Rule {
    char call[16];
    int error_number;
    char name[256];
    long times;  // -1: every call
    long skip;   // matching calls let through before the first failure
};

Rule rules[16];
int rule_count = 0;

void parse_rules()
{
    const char* text = std::getenv("QUELMARK_FAULTS");
    while (text && *text && rule_count < 16) {
        const char* end = std::strchr(text, ';');
        const std::size_t length = end ? std::size_t(end - text) : std::strlen(text);
        char item[320] = {};
        std::memcpy(item, text, length < sizeof item - 1 ? length : sizeof item - 1);
        Rule& rule = rules[rule_count];
        rule.times = -1;
        rule.skip = 0;
        if (std::sscanf(item, "%15[^:]:%d:%255[^:]:%ld:%ld", rule.call, &rule.error_number, rule.name, &rule.times,
                        &rule.skip) >= 3)
            ++rule_count;
        text = end ? end + 1 : nullptr;
    }
}

void ignore_signal(int) {}

__attribute__((constructor)) void start_shim()
{
    parse_rules();
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
    sigaction(SIGUSR1, &action, nullptr);
}

const char* last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Whether the call fails; errno is then set.
bool fails(const char* call, const char* path)
{
    if (!path) return false;
    for (int i = 0; i < rule_count; ++i) {
        Rule& rule = rules[i];
        if (std::strcmp(rule.call, call) != 0 || std::strcmp(rule.name, last_component(path)) != 0) continue;
        if (rule.times == 0) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        if (rule.times > 0) --rule.times;
        errno = rule.error_number;
        return true;
    }
    return false;
}

bool fd_fails(const char* call, int fd)
{
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    const ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0) return false;
    target[n] = '\0';
    return fails(call, target);
}

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int stat(const char* path, struct stat* st)
{
    if (fails("stat", path)) return -1;
    static auto real = next<int (*)(const char*, struct stat*)>("stat");
    return real(path, st);
}

int fstat(int fd, struct stat* st)
{
    if (fd_fails("fstat", fd)) return -1;
    static auto real = next<int (*)(int, struct stat*)>("fstat");
    return real(fd, st);
}

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    if (fails("open", path)) return -1;
    if ((flags & O_ACCMODE) != O_RDONLY && fails("open-write", path)) return -1;
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    if (fd_fails("read", fd)) return -1;
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return real(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (fd_fails("pread", fd)) return -1;
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buffer, count, offset);
}

// What a fortified pread calls (-D_FORTIFY_SOURCE, a buffer of known size).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's name, which the preload must stand in for
ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t buffer_size)
{
    if (fd_fails("pread", fd)) return -1;
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t, size_t)>("__pread_chk");
    return real(fd, buffer, count, offset, buffer_size);
}

off_t lseek(int fd, off_t offset, int whence)
{
    if (fd_fails("lseek", fd)) return -1;
    static auto real = next<off_t (*)(int, off_t, int)>("lseek");
    return real(fd, offset, whence);
}

int ftruncate(int fd, off_t length)
{
    if (fd_fails("ftruncate", fd)) return -1;
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    return real(fd, length);
}

int fsync(int fd)
{
    if (fd_fails("fsync", fd)) return -1;
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int close(int fd)
{
    const bool failing = fd_fails("close", fd);
    const int error_number = errno;
    static auto real = next<int (*)(int)>("close");
    const int result = real(fd);
    if (!failing) return result;
    errno = error_number;
    return -1;
}

}  // extern "C"
