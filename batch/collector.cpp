// The intake of a run: records decoded and appended as they come, messages
// passed on line by line, and the progress line redrawn after each record.
#include "batch/collector.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "batch/limits.h"
#include "batch/messages.h"
#include "batch/model.h"
#include "sys/file_calls.h"

namespace qmb {

void Collector::clear_bar()
{
    // The carriage return and erase-to-end-of-line escape wipe the progress line before other text
    // reaches standard error.
    if (bar_shown_) write_error("\r\033[K");
    bar_shown_ = false;
}

void Collector::say(std::string_view message)
{
    clear_bar();
    write_error(tool_line(message));
}

void Collector::append(std::string_view bytes)
{
    // After one failed append, later ones are skipped, so the message is said once.
    if (write_failed_ || bytes.empty()) return;
    if (!append_results(setup_.results_fd, bytes)) {
        write_failed_ = true;
        say("cannot record results in " + shown_name(setup_.results_name) + ": " + std::strerror(errno) +
            "; a retry converts those products again");
    }
}

void Collector::keep(Result result, std::string_view bytes, bool from_runner, std::string& to_append)
{
    // settle_ decides whether the result is dropped, kept as it came, or changed; a changed
    // result, or one that gets a proof, is encoded anew, else its original bytes are appended
    // unchanged.
    const Settled settled = settle_ ? settle_(result) : Settled::kept;
    if (settled == Settled::dropped) return;
    bool changed = settled == Settled::changed;
    if (changed) say(shown_name(result.name) + ": " + result.report);
    if (setup_.prove && result.outcome == Outcome::converted) {
        setup_.prove(result);
        changed = changed || result.proof.has_value();
    }
    if (changed) to_append += encode_result(result);
    else to_append += bytes;
    ++done_;
    // done_ counts every kept result; ran_ counts only runner results that quelmark_started
    // accepts.
    if (from_runner && quelmark_started(result)) ++ran_;
    if (setup_.bar && from_runner) {
        // seq counts from 1: seq 1 is jobs[0].
        const std::string& product = (*setup_.jobs)[result.seq - 1].product;
        std::string line = "\r";
        line += progress_text(done_, setup_.runs, product, setup_.columns);
        line += "\033[K";
        write_error(line);
        bar_shown_ = true;
    }
    results_.push_back(std::move(result));
}

bool Collector::take_records(std::string& pending, std::string_view bytes)
{
    pending.append(bytes);
    std::vector<Result> decoded;
    std::size_t consumed = 0;
    // pending carries a partial record across reads. Example: records of 40 and 52 bytes followed
    // by 10 bytes of a third give at 0, then 40, then 92, and the trailing 10 bytes stay for the
    // next read.
    const bool well_formed = decode_results(pending, decoded, &consumed);
    std::string_view rest(pending);
    std::size_t at = 0;
    // The records of one read are appended to FILE.state in one write.
    std::string to_append;
    for (Result& result : decoded) {
        // Each record's bytes: those its encoding takes.
        const std::size_t length = encode_result(result).size();
        if (!belongs_to(*setup_.jobs, result)) {
            // Records gathered before the stray one are still written; the rest of pending is
            // dropped and false is returned.
            append(to_append);
            say("a job runner reported a product that is not in the batch (number " + std::to_string(result.seq) +
                ", " + shown_name(result.name) + "); its further results are ignored");
            pending.clear();
            return false;
        }
        keep(std::move(result), rest.substr(at, length), true, to_append);
        at += length;
    }
    append(to_append);
    pending.erase(0, consumed);
    if (!well_formed) {
        say("a job runner wrote a malformed result record; its further results are ignored");
        pending.clear();
        return false;
    }
    return true;
}

void Collector::take_messages(std::string& pending, std::string_view bytes, bool end)
{
    pending.append(bytes);
    const std::size_t last_line_feed = pending.rfind('\n');
    // Only whole lines are written. Example: "a\nb" writes "a\n" and keeps "b"; at the end it
    // becomes "a\nb\n" and is all written.
    std::size_t length = last_line_feed == std::string::npos ? 0 : last_line_feed + 1;
    if (end && length < pending.size()) {
        pending += '\n';
        length = pending.size();
    }
    if (length == 0) return;
    clear_bar();
    write_error(std::string_view(pending).substr(0, length));
    pending.erase(0, length);
}

void Collector::record_refused(const Result& result)
{
    say(shown_name(result.name) + ": " + result.report);
    std::string to_append;
    // A refused result is said, kept without a progress redraw or ran_ count, and appended at
    // once.
    keep(result, encode_result(result), false, to_append);
    append(to_append);
}

void Collector::say_stopped(int signal)
{
    const char* abbreviation = sigabbrev_np(signal);
    const std::string name = abbreviation ? "SIG" + std::string(abbreviation) : "signal " + std::to_string(signal);
    // min keeps `left` at zero when there are more results than runs.
    const std::size_t left = setup_.runs - std::min(setup_.runs, results_.size());
    say("stopped by " + name + ": the running conversions were stopped" +
        (left ? "; " + std::to_string(left) + (left == 1 ? " product" : " products") + " not run" : std::string()));
}

void Collector::finish()
{
    // A line feed ends the progress line so it stays on screen.
    if (bar_shown_) write_error("\n");
    bar_shown_ = false;
}

}  // namespace qmb
