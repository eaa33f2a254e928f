// What comes back from the job runners during a run: their result records,
// appended to FILE.state as they come and kept for the summary, their
// messages, passed on to standard error, and the progress line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/record.h"
#include "batch/state.h"

namespace qmb {

// What settling a result did: kept it as it is, changed it (it is kept as
// changed, its message shown), or dropped it (it is not kept: the product
// counts as not run).
enum class Settled { kept, changed, dropped };

struct CollectorSetup {
    int results_fd = -1;                     // FILE.state, open for appending
    std::string results_name;                // its name, for messages
    const std::vector<Job>* jobs = nullptr;  // the batch's jobs
    std::size_t runs = 0;                    // the products this run takes, for the progress line
    bool bar = false;                        // show the progress line
    std::size_t columns = 0;                 // the terminal's width (0: unknown)
    // Called on every result before it is kept.
    std::function<Settled(Result&)> settle;
    // Called on every converted record before it is kept: may add its proof.
    std::function<void(Result&)> prove;
};

class Collector {
public:
    explicit Collector(CollectorSetup setup) : setup_(std::move(setup)) {}

    // Takes the bytes of a stream of records; `pending` keeps the stream's
    // torn tail until the rest comes. False when the stream holds a
    // malformed record or one of no job of the batch: that is said, and
    // the stream's further bytes must not be taken.
    bool take_records(std::string& pending, std::string_view bytes);

    // Passes a stream's message lines on to standard error, whole lines at
    // a time; with `end`, a last line without its line feed goes too.
    void take_messages(std::string& pending, std::string_view bytes, bool end);

    // A result made here for a product that could not run: recorded like
    // the runners' results, not counted as a conversion that ran.
    void record_refused(const Result&);

    // A message of this program ("quelmark-batch: " is added), shown below
    // the progress line.
    void say(std::string_view message);

    // Says that the stop signal `signal` ended the run, and how many of its
    // products got no result: "stopped by SIGTERM: the running conversions
    // were stopped; N products not run". Every engine says it alike.
    void say_stopped(int signal);

    // Ends the progress line.
    void finish();

    const std::vector<Result>& results() const { return results_; }
    // The conversions that ran: the runners' records of products for which
    // quelmark was started (quelmark_started).
    std::size_t ran() const { return ran_; }
    // Whether a record could not be appended to FILE.state.
    bool results_lost() const { return write_failed_; }

private:
    CollectorSetup setup_;
    std::vector<Result> results_;
    std::size_t ran_ = 0;
    std::size_t done_ = 0;  // the records kept, for the progress line
    bool bar_shown_ = false;
    bool write_failed_ = false;

    // Keeps a result for the summary; its record's bytes go on `to_append`.
    void keep(Result result, std::string_view bytes, bool from_runner, std::string& to_append);
    void append(std::string_view bytes);
    void clear_bar();
};

}  // namespace qmb
