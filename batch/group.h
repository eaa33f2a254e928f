// The group: the products that one start of the job runner
// (quelmark-batch-job) converts, carried as bytes from the front end to the
// runner. Names are any bytes but NUL and come back unchanged; no locale, no
// quoting rule, no text parsing of names.
//
// The file form (a group file, the runner's standard input, a copied
// group's `pairs`):
//
//   SEQ NUL PRODUCT NUL TABLE NUL     for each product, in order
//
//   SEQ      the product's place in the batch's jobs, in decimal, from 1,
//            without sign or leading zero
//   PRODUCT  the product's path, 1 or more bytes
//   TABLE    its table's path, 1 or more bytes, not ending in '/'
//
// The one-argument form (GNU parallel's arguments: each product one
// argument, so that however GNU parallel groups the arguments, a job gets
// whole entries): an entry's file form as printf's %b gives it back byte for
// byte, each backslash doubled and each NUL written as the five characters
// \0000. An argument holds no NUL. The shell's side (decoding_command)
// prints its arguments with printf '%b' one after the other, which gives
// the file form of their entries in the arguments' order; shared_job_seqs
// reads the seqs back from such a command's words, as GNU parallel's job
// log keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/state.h"

namespace qmb {

// One product of a group for the job runner.
struct GroupEntry {
    std::uint64_t seq = 0;  // its place in the batch's jobs, from 1
    std::string product, table;
    bool operator==(const GroupEntry&) const = default;
};

// The file form of a group. group_records gives the group of the `seqs`
// (places in `jobs`, from 1). Parsing fails, with a message in `problem`, on
// anything but the file form; `out` is replaced only on success.
std::string encode_group(const std::vector<GroupEntry>&);
std::string group_records(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs);
bool parse_group(std::string_view bytes, std::vector<GroupEntry>& out, std::string& problem);

// The one-argument form of the product `job` at place `seq`.
std::string record_argument(std::uint64_t seq, const Job& job);

// The record arguments of `seqs`, each followed by a NUL (GNU parallel's -0
// input).
std::string record_arguments(const std::vector<Job>& jobs, const std::vector<std::uint64_t>& seqs);

// The command that hands the group of the record arguments added after it
// to `command` on its standard input, in the file form:
//
//   sh -c PRELUDE+DECODER sh N COMMAND... RECORD...
//
// N being the number of COMMAND's words. PRELUDE is shell text that runs
// first and leaves the positional parameters as they are. COMMAND is run by
// exec, its standard input the decoded group.
std::vector<std::string> decoding_command(std::string_view prelude, const std::vector<std::string>& command);

// The products (their seqs) of such a command, from its words as GNU
// parallel's job log gives them back: sh -c SCRIPT sh N, the N words of the
// command, then one record argument each, whose seq comes first. Empty when
// the words are not such a command.
std::vector<std::uint64_t> shared_job_seqs(const std::vector<std::string>& words);

}  // namespace qmb
