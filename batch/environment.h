// Which environment variables a conversion gets. quelmark takes run-time
// options from QUELMARK_OPTIONS and the fuNN and fuNNbf variables (the
// run-time option variables); a batch keeps those set when it was made
// (its options' env), and every conversion of it runs with exactly those,
// wherever it runs: the environment it starts from without its own
// run-time option variables, then the batch's. On another host, whose login
// may set some of its own, the job's shell removes every one that the batch
// does not name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qmb {

// Whether NAME is one of quelmark's run-time option variables
// (QUELMARK_OPTIONS, fuNN, fuNNbf, in any letter case): the only variables
// a batch's options hold and its conversions get from it.
bool is_run_time_variable(std::string_view name);

// The NAME of an environment entry NAME=VALUE (all of it when it has no
// '=').
std::string variable_name(std::string_view entry);

// This process's environment, NAME=VALUE entries in its order.
std::vector<std::string> environment_now();

// The run-time option variables set now, NAME=VALUE, sorted: what a new
// batch keeps.
std::vector<std::string> run_time_variables_now();

// The environment a batch's conversions run with: `now` (NAME=VALUE
// entries) without its run-time option variables, then the batch's `env`.
std::vector<std::string> conversion_environment(const std::vector<std::string>& now,
                                                const std::vector<std::string>& env);

// The variable that names the batch's run-time option variables to the job's
// shell on another host, and its entry for the batch's `env`: the names
// with a blank between.
inline constexpr std::string_view batch_names_variable = "QUELMARK_BATCH_ENV_NAMES";
std::string batch_names_entry(const std::vector<std::string>& env);

// sh commands, one line with no name in them, that remove from the
// environment every run-time option variable that batch_names_variable
// does not name (those a host's login set), then that variable itself.
std::string_view keep_batch_variables_script();

}  // namespace qmb
