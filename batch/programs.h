// This program and the programs it runs: its own path, the current folder,
// programs found on the PATH or named by the user, and the name by which
// the retry command calls this program.
#pragma once

#include <string>
#include <vector>

#include "batch/paths.h"

namespace qmb {

// This program's own file (/proc/self/exe), or empty.
std::string this_program();

// Whether `path` is a regular file this process may run.
bool is_executable_file(const std::string& path);

// $PATH, or the system's usual one when it is not set.
std::string path_variable();

// The program `name` on the PATH, as an absolute path; empty when none.
// Relative folders of the PATH count from `cwd`.
std::string find_on_path(const std::string& name, const std::string& cwd);

// A program named by the user: its absolute path (from `cwd` when relative)
// when the name holds a slash, else the one on the PATH; the name as it is
// when the PATH here does not have it (another host's may).
std::string resolved_program(const std::string& name, const std::string& cwd);

// The absolute path of the program `command` as a shell would find it (the
// PATH for a name without a slash, else from the current folder); empty when
// that is not a program this process may run.
std::string found_program(const std::string& command);

// The first of `candidates` that is a program; empty when none is.
std::string first_program(const std::vector<std::string>& candidates);

// Pointers to the C strings of `strings`, then a null pointer: an argument
// or environment list for exec. Valid while `strings` is unchanged.
std::vector<char*> c_strings(std::vector<std::string>& strings);

// This program as the retry command names it: its name when the PATH finds
// this very file, else the path it was started with (`argv0`), else `self`.
std::string own_command(const std::string& argv0, const std::string& self, const std::string& cwd);

}  // namespace qmb
