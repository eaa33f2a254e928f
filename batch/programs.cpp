// Where this program and the programs it runs are.
#include "batch/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "batch/clash.h"
#include "batch/limits.h"
#include "batch/listing.h"
#include "batch/names.h"

namespace qmb {

namespace {

// Compares device and inode numbers after stat follows any symbolic links, so two different
// spellings of or links to one file count as the same; false when either path cannot be read.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {
    }, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string this_program()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the n bytes it reports; a
    // failure (-1) or an empty result gives the empty string.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

bool is_executable_file(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string path_variable()
{
    const char* path = std::getenv("PATH");
    // Used only when PATH is unset: a PATH set to the empty string is returned as it is, and
    // find_on_path then reads it as one empty entry.
    return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

std::string find_on_path(const std::string& name, const std::string& cwd)
{
    const std::string path = path_variable();
    std::size_t at = 0;
    // The test is <= so that a trailing colon, or an empty PATH, still yields one last empty part;
    // "/bin:" tries /bin and then the current folder.
    while (at <= path.size()) {
        std::size_t end = path.find(':', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty()) part.assign(1, '.');
        // A relative PATH entry needs `cwd` to become absolute; without one the entry is skipped
        // rather than resolved against an unknown folder.
        if (part[0] != '/') {
            if (cwd.empty()) continue;
            part = joined(cwd, part);
        }
        std::string candidate = normalised_path(joined(part, name));
        if (is_executable_file(candidate)) return candidate;
    }
    return "";
}

std::string resolved_program(const std::string& name, const std::string& cwd)
{
    std::string path;
    // Three cases: "ls" is looked up on the PATH, "/opt/x" is normalised as it is, "bin/x" is
    // joined to `cwd`. A relative name with an empty `cwd`, or a name the PATH lacks, is returned
    // unchanged.
    if (name.find('/') == std::string::npos) path = find_on_path(name, cwd);
    else if (name[0] == '/') path = normalised_path(name);
    else if (!cwd.empty()) path = normalised_path(joined(cwd, name));
    return path.empty() ? name : path;
}

std::string found_program(const std::string& command)
{
    if (command.empty()) return {};
    const std::string here = current_folder();
    // Unlike resolved_program, a relative path with an unknown current folder gives empty rather
    // than the name.
    if (command.find('/') == std::string::npos) return find_on_path(command, here);
    const std::string path = command[0] == '/' ? command : here.empty() ? std::string() : joined(here, command);
    return !path.empty() && is_executable_file(path) ? path : std::string();
}

std::string first_program(const std::vector<std::string>& candidates)
{
    for (const std::string& candidate : candidates)
        if (!candidate.empty() && is_executable_file(candidate)) return candidate;
    return "";
}

std::string own_command(const std::string& argv0, const std::string& self, const std::string& cwd)
{
    // The bare tool name is used only when the PATH lookup reaches this very file (same device and
    // inode); otherwise a started-with path holding a slash is kept, and a bare argv0 falls back
    // to `self`.
    const std::string found = find_on_path(std::string(tool_name), cwd);
    if (!found.empty() && !self.empty() && same_file(found, self)) return std::string(tool_name);
    if (argv0.find('/') != std::string::npos || self.empty()) return shell_word(argv0);
    return shell_word(self);
}

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    // One extra slot for the terminating null pointer that exec needs.
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace qmb
