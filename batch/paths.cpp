// Paths as the batch takes them apart, puts them together and resolves
// them: written once for the front end, the job runner and the library.
#include "batch/paths.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qmb {

// The part of `name` before its last slash ("." for none, "/" for the top),
// and the part after it; trailing slashes are part of neither.
void split_path(const std::string& name, std::string& folder, std::string& last)
{
    std::size_t end = name.size();
    while (end > 1 && name[end - 1] == '/') --end;
    const std::size_t slash = name.rfind('/', end - 1);
    if (slash == std::string::npos) {
        folder.assign(1, '.');
        last = name.substr(0, end);
        return;
    }
    folder = slash == 0 ? "/" : name.substr(0, slash);
    last = name.substr(slash + 1, end - slash - 1);
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string folder_part(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_part(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string current_folder()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string normalised_path(std::string_view path)
{
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    std::size_t climbs = 0;  // leading ".." of a relative path
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty() || part == ".") continue;
        if (part != "..") parts.push_back(part);
        else if (!parts.empty()) parts.pop_back();
        else if (!absolute) ++climbs;
    }
    std::string normal = absolute ? "/" : "";
    for (std::size_t i = 0; i < climbs; ++i) normal += i + 1 < climbs || !parts.empty() ? "../" : "..";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) normal += '/';
        normal += parts[i];
    }
    return normal.empty() ? std::string(".") : normal;
}

bool absolute_path(const std::string& path, std::string& out, std::string& error)
{
    if (path.empty()) {
        error = "an empty path";
        return false;
    }
    if (char* real = realpath(path.c_str(), nullptr)) {
        out = real;
        std::free(real);
        return true;
    }
    if (errno != ENOENT) {
        error = std::strerror(errno);
        return false;
    }
    // The last part does not exist: resolve its folder, then add it ("."
    // parts at the end stand for that folder).
    std::string folder, last;
    split_path(path, folder, last);
    if (last == ".") return absolute_path(folder, out, error);
    if (last.empty() || last == "..") {
        error = std::strerror(ENOENT);
        return false;
    }
    std::string folder_path;
    if (!absolute_path(folder, folder_path, error)) return false;
    out = normalised_path(joined(folder_path, last));
    return true;
}

bool absolute_file_path(const std::string& path, std::string& out, std::string& error)
{
    std::string folder, last;
    if (!path.empty()) split_path(path, folder, last);
    if (path.empty() || path.back() == '/' || last == "." || last == ".." || last == "/")
        return absolute_path(path, out, error);
    std::string resolved;
    if (!absolute_path(folder, resolved, error)) return false;
    out = normalised_path(joined(resolved, last));
    return true;
}

}  // namespace qmb
