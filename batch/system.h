// The batch's system layer: children started and waited for, processes as
// /proc shows them, files written whole under a temporary name and read
// whole, and folders listed and removed. It knows nothing of the batch.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qmb {

// One of a child's standard streams: the descriptor `fd` of this process, put
// in its place open across the exec (one already in its place stays there),
// or, when `path` is set, that file, opened read-only for standard input and
// write-only for standard output and error.
struct ChildStream {
    int fd = -1;
    const char* path = nullptr;
};

// How a child starts, besides its program, arguments and environment.
struct ChildSetup {
    ChildStream in, out, err;
    // The signals it starts with at their default actions, whatever this
    // process does with them; the others keep theirs (an ignored one stays
    // ignored). It starts with no signal blocked.
    sigset_t defaults{};
    // The signal it gets when the thread that started it ends; 0 for none.
    int death_signal = 0;
};

// Starts `program` with `argv` and `envp` (lists ending with a null pointer)
// as `setup` says, in a process group of its own, which it is in before this
// returns: a signal to its group reaches it however soon it is sent. vfork
// and exec, the child making system calls alone; every signal is blocked from
// before the vfork until the child's actions are as `setup` says, so that no
// handler of this process runs in the child. The child's pid, or -1 with
// errno (a child that could not exec has been waited for).
pid_t spawn(const char* program, char* const argv[], char* const envp[], const ChildSetup& setup);

// waitpid, made again when a signal interrupts it: the pid waited for, with
// `status`, or -1 with errno (0 with WNOHANG when nothing has changed yet).
pid_t wait_for(pid_t pid, int& status, int options = 0);

// Waits until the child `pid` has ended, without reaping it: its pid stays
// taken until wait_for reaps it. Made again when a signal interrupts it;
// false with errno when it cannot be waited for.
bool await_end(pid_t pid);

// Whether the child `pid` has ended, without waiting for it or reaping it.
bool has_ended(pid_t pid);

// Field `field` of /proc/PROCESS/stat as a number, PROCESS being a pid in
// decimal or "self", the fields counted from 1 as proc(5) counts them, and 3
// or more (those after the command's name, which may hold any byte); 0 when
// it cannot be read.
unsigned long long process_stat_field(const std::string& process, int field);

// The processes whose parent is `parent`, as /proc lists them now.
std::vector<pid_t> children_of(pid_t parent);

// The temporary name a whole-file write uses for `path`.
std::string temporary_path(const std::string& path);

// Writes `bytes` to temporary_path(path), created anew (a leftover of an
// earlier run goes first, whatever it is, so that the write never follows a
// link), syncs it, renames it to `path` and syncs the folder. Returns the
// file open for appending (close-on-exec), or -1 with errno, the temporary
// removed and `path` as it was.
int put_in_place(const std::string& path, std::string_view bytes);

// put_in_place, the file closed at once: false with errno on failure.
bool write_file_atomically(const std::string& path, std::string_view bytes);

// Makes the file `path` holding `bytes` unless it exists: written under
// temporary_path(path) and linked into place, so that no reader ever sees it
// partly written. False with errno (EEXIST: it exists); the temporary is
// removed either way.
bool create_whole_file(const std::string& path, std::string_view bytes);

// Reads everything from `fd`, from where it stands, onto `bytes`. False with
// errno on failure.
bool read_rest(int fd, std::string& bytes);

// The whole contents of a file. False with errno on failure.
bool read_whole_file(const std::string& path, std::string& bytes);

// The names of the entries of the folder open as `fd` ("." and ".." left
// out), read through a descriptor of their own, so that `fd` (open for
// reading) stays open. False with errno when the folder cannot be read.
bool entry_names(int fd, std::vector<std::string>& names);

// Removes everything in the folder open as `fd`, and closes it. False with
// errno (the first failure) when anything is left.
bool empty_folder(int fd);

// Removes the entry `name` of the open folder `dirfd`, and everything in it
// when it is a folder (symbolic links are removed, never followed). False
// with errno on failure; a missing entry counts as removed.
bool remove_tree(int dirfd, const std::string& name);

}  // namespace qmb
