// The job runner's private folders: where quelmark writes a table before it
// is put in place. A run's folder is named after the run, for the humans who
// find it:
//
//   .quelmark-batch.PID.START.HOST
//
// PID and START are the runner's process id and start time (field 22 of
// /proc/PID/stat, in clock ticks after boot), HOST this machine's name (any
// byte but a letter, digit, '-' or '.' as '_'); ".N" follows when a folder
// of that name is already there.
//
// Whether its run is alive is proved by a lock, not by the name (a pid means
// nothing in another PID namespace or on another host): the run holds
// flock(LOCK_EX) on the file `.lock` in its folder for as long as the folder
// has its name, and a later batch removes the folder only when it can take
// that lock itself. So that the folder is never seen under its name
// unlocked, it is made under a temporary name, .quelmark-batch.new.RANDOM,
// its lock file made and locked there, and then renamed. A temporary folder
// that a later batch finds is one being made or one whose run was killed
// while making it: the batch takes it by renaming it (a run that loses its
// temporary folder makes another) and removes it.
//
// On a file system without locks (flock fails with ENOLCK or EOPNOTSUPP) a
// run goes on without its lock; a later batch cannot take the lock either,
// so it keeps such folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmb {

inline constexpr std::string_view private_folder_prefix = ".quelmark-batch.";

// The lock file in a private folder; quelmark never writes a table of this
// name there.
inline constexpr std::string_view private_folder_lock = ".lock";

// Removes, with everything in them, the private folders in `folder` of runs
// that are over: run folders (.quelmark-batch.PID.START.*) whose lock can be
// taken or that have no lock file, and temporary ones (.quelmark-batch.new.*).
// Folders of live runs and every other entry are left alone, and so is a
// folder that cannot be judged (its lock file cannot be opened); a missing
// `folder` has none. Returns a message for each folder that could not be
// removed.
std::vector<std::string> remove_dead_private_folders(const std::string& folder);

// A folder held open (O_PATH, for the *at calls), made with its parents
// when missing.
class OpenFolder {
public:
    OpenFolder() = default;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();
    // Opens `path` unless it is the one held; false with errno on failure
    // (the first error of making a missing folder, when one could not be).
    bool open(const std::string& path);
    void close();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// This run's private folder in one tables' folder at a time: made and locked
// on first use, used again for the next product in the same folder, removed
// with what it holds when the run moves to another folder or ends.
class PrivateFolder {
public:
    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();  // closes, removes nothing: remove() says when it fails
    // Makes the folder in `parent` (and `parent` when missing), where no
    // folder is held: remove() the one of another parent first. False with
    // a message in `problem` on failure.
    bool enter(const std::string& parent, std::string& problem);
    // Whether the folder held is in `parent`.
    bool in(const std::string& parent) const;
    // The open private folder, and its path as shown in messages.
    int fd() const { return fd_; }
    std::string path() const;
    // Removes the folder with what it holds. False with a message in
    // `problem` on failure; true when there is none.
    bool remove(std::string& problem);

private:
    bool lock_and_name(const std::string& temporary);
    void close();

    OpenFolder parent_;
    std::string name_;
    int fd_ = -1;
    int lock_ = -1;
};

}  // namespace qmb
