// Paths as the batch takes them apart, puts them together and resolves
// them. Strings in, strings out; only absolute_path, absolute_file_path and
// current_folder ask the system.
#pragma once

#include <string>
#include <string_view>

namespace qmb {

// `name` as its folder and its last part, trailing slashes left out: "." for
// a name without a folder, "/" for one at the top.
void split_path(const std::string& name, std::string& folder, std::string& last);

// `folder` and `name` joined by one slash.
std::string joined(const std::string& folder, const std::string& name);

// The part of `path` before its last slash: "." for none, "/" for the top.
std::string folder_part(const std::string& path);

// The part of `path` after its last slash (all of it when there is none).
std::string name_part(const std::string& path);

// The current folder, or empty when it cannot be named (it may be gone).
std::string current_folder();

// An absolute path without "." and ".." parts and repeated or trailing
// slashes, lexically ("/a/b/../c" is "/a/c"; ".." of "/" is "/"). A relative
// path stays relative.
std::string normalised_path(std::string_view path);

// `path` as an absolute, normalised path whose existing part has its
// symbolic links resolved (realpath); the part that does not exist yet is
// added as it is. False with the reason when the existing part cannot be
// resolved.
bool absolute_path(const std::string& path, std::string& out, std::string& error);

// The absolute path of the file `path` names, its folder resolved but not
// its last part: a job log that is a symbolic link stays one, to be refused,
// never followed. As absolute_path for a path that ends in a folder ("/",
// "." or "..").
bool absolute_file_path(const std::string& path, std::string& out, std::string& error);

}  // namespace qmb
