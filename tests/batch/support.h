// What the batch's tests share: fixtures (a name of every byte, names that
// shells and GNU parallel could take apart, records for tables of cases, a
// faked file system for --update), a program's output, and for the
// end-to-end tests the table quelmark itself writes and the leftovers a run
// may leave in a tables' folder.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/limits.h"
#include "batch/record.h"
#include "batch/state.h"
#include "batch/system.h"
#include "batch/update.h"
#include "tests/support/run_program.h"

namespace qmb::test {

// Every byte but NUL, once, in order.
inline std::string every_byte()
{
    std::string bytes;
    for (int c = 1; c < 256; ++c) bytes += char(c);
    return bytes;
}

// Names that shells and GNU parallel could take apart: blanks, quotes, a
// line feed (also at the end), bytes that are not UTF-8, a leading dash.
inline const std::vector<std::string> awkward_names = {
    "plain.bin",      "a b.bin",   "it's \"q\" $x `y`.bin",
    "line\nfeed.bin", "ends in\n", "\xff\xfe latin1 \xe9.bin",
    "-dash.bin",      "*?[a].bin", "back\\slash \\0000 \\c %b\\.bin",
};

// A job for each of awkward_names, its product in `folder` and its table
// beside it.
inline std::vector<Job> awkward_jobs(const std::string& folder)
{
    std::vector<Job> jobs;
    for (const std::string& name : awkward_names) {
        std::string product = folder;
        product += '/';
        product += name;
        jobs.push_back({product, product + ".txt"});
    }
    return jobs;
}

// Runs argv with exactly `env`; its standard output.
inline std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args, envp;
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    for (const std::string& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    if (error == 0) ::waitpid(pid, &status, 0);
    return bytes;
}

// A record of product `name`, as most cases want it: exit code 0, a whole
// product, no report.
inline Result result(std::uint64_t seq, Outcome outcome, std::string name, int code = 0,
                     SizeNote note = SizeNote::whole, std::int64_t size = whole_size, std::string report = "")
{
    return {.seq = seq,
            .outcome = outcome,
            .code = code,
            .note = note,
            .size = size,
            .name = std::move(name),
            .report = std::move(report)};
}

// What a faked file system shows: products[i] at jobs[i].product, tables[i]
// at jobs[i].table, nothing anywhere else.
inline Seen files_seen(const std::vector<Job>& jobs, const std::vector<FileId>& products,
                       const std::vector<FileId>& tables)
{
    std::map<std::string, FileId> files;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (i < products.size()) files[jobs[i].product] = products[i];
        if (i < tables.size()) files[jobs[i].table] = tables[i];
    }
    return [files = std::move(files)](const std::string& path) {
        const auto at = files.find(path);
        return at == files.end() ? FileId{} : at->second;
    };
}

// The table quelmark itself writes for a product of these bytes (the
// end-to-end tests, linked with the tests' support library).
inline std::string expected_table(const std::string& bytes)
{
    qm::test::TempDir dir;
    qm::test::write_file(dir / "p", bytes);
    const qm::test::RunResult run = qm::test::run_quelmark(dir.path(), {.input = qm::test::parameters("p", "t")});
    EXPECT_EQ(run.status, 0) << run.err;
    return qm::test::read_file(dir / "t");
}

// What a run may leave in a tables' folder: private folders and
// temporaries, sorted.
inline std::vector<std::string> leftovers(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".quelmark-batch") || name.ends_with(".new") || name.ends_with(".run"))
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A fresh folder in /tmp, removed with all it holds at the end of the test.
class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/qmb-test-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    // The names in the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

// Writes `bytes` to `path` as they are.
inline void write_plain(const std::string& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of `path`, read as the batch reads whole files.
inline std::string read_plain(const std::string& path)
{
    std::string bytes;
    EXPECT_TRUE(read_whole_file(path, bytes)) << path;
    return bytes;
}

}  // namespace qmb::test
