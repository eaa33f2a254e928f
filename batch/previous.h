// The quick look of --update at its previous state: whether FILE.state holds
// the batch planned now with every table proven up to date, read a piece at
// a time and never decoded whole. That is the common pass over an archive
// where nothing changed: it commits nothing and runs nothing, so it needs
// no record in memory. Any other answer sends the caller to the whole
// state (read_state and plan_update), which says what changed or what is
// damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch/state.h"
#include "batch/update.h"

namespace qmb {

// Takes the bytes of a state file in pieces. The state is unchanged when it
// has the same options, the same jobs in the same order and exactly one
// record of each job, each converted with a proof that holds for the
// job's product and table as `seen` finds them now and for `settings`. A state that is damaged, or that decode_state would not
// take, is never unchanged. The arguments must outlive the check.
class UnchangedState {
public:
    UnchangedState(const BatchOptions& options, const std::vector<Job>& jobs, const Seen& seen, std::uint64_t settings);

    // Takes the next bytes; false as soon as the state is known to differ.
    bool take(std::string_view bytes);
    // After the last bytes (a torn last record is dropped): whether the
    // state is unchanged.
    bool finish();

private:
    enum class Stage { header, options, jobs, records, differs };

    bool take_header();
    bool take_options();
    std::size_t take_jobs(std::string_view bytes);
    bool take_records(bool last);
    bool differ();

    const BatchOptions& options_;
    const std::vector<Job>& jobs_;
    const Seen& seen_;
    std::uint64_t settings_;
    Stage stage_ = Stage::header;
    std::string pending_;  // bytes of the header, the options or a record, not taken yet
    std::size_t options_length_ = 0;
    std::size_t job_ = 0, field_ = 0, at_ = 0;  // where the jobs' bytes stand: job, product or table, byte
    std::vector<bool> recorded_;                // the jobs with a record, by seq
    std::size_t records_ = 0;
};

// Reads FILE.state of `joblog` (never through a link, only a regular file)
// through an UnchangedState, looking the real files up; false also when it
// cannot be read.
bool state_unchanged(const std::string& joblog, const BatchOptions& options, const std::vector<Job>& jobs,
                     std::uint64_t settings);

}  // namespace qmb
