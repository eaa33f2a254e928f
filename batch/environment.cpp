// The run-time option variables: told by name here, and by the same rule in
// the sh script that keeps a host's conversions to the batch's.
#include "batch/environment.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace qmb {

namespace {

// The script of keep_batch_variables_script. Its case patterns are
// is_run_time_variable's rule: QUELMARK_OPTIONS, or "fu" then two or more
// digits and an optional "bf", in any letter case.
constexpr std::string_view keep_script =
    "keep=\" $QUELMARK_BATCH_ENV_NAMES \"; "
    "for name in $(env | sed -n 's/^\\([A-Za-z_][A-Za-z0-9_]*\\)=.*/\\1/p'); do "
    "case $name in "
    "[Qq][Uu][Ee][Ll][Mm][Aa][Rr][Kk]_[Oo][Pp][Tt][Ii][Oo][Nn][Ss]) ;; "
    "[Ff][Uu][0-9][0-9]*) digits=${name#??}; case ${digits%[Bb][Ff]} in *[!0-9]*) continue ;; esac ;; "
    "*) continue ;; "
    "esac; "
    "case $keep in *\" $name \"*) ;; *) unset \"$name\" ;; esac; "
    "done; "
    "unset QUELMARK_BATCH_ENV_NAMES; ";

}  // namespace

bool is_run_time_variable(std::string_view name)
{
    std::string lower(name);
    for (char& c : lower) c = char(std::tolower((unsigned char)c));
    if (lower == "quelmark_options") return true;
    if (!lower.starts_with("fu")) return false;
    std::string_view digits = std::string_view(lower).substr(2);
    if (digits.ends_with("bf")) digits.remove_suffix(2);
    return digits.size() >= 2 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string variable_name(std::string_view entry)
{
    return std::string(entry.substr(0, entry.find('=')));
}

std::vector<std::string> environment_now()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::vector<std::string> run_time_variables_now()
{
    std::vector<std::string> found;
    for (char** entry = environ; entry && *entry; ++entry)
        if (is_run_time_variable(variable_name(*entry))) found.emplace_back(*entry);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> conversion_environment(const std::vector<std::string>& now,
                                                const std::vector<std::string>& env)
{
    std::vector<std::string> out;
    for (const std::string& entry : now)
        if (!is_run_time_variable(variable_name(entry))) out.push_back(entry);
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

std::string batch_names_entry(const std::vector<std::string>& env)
{
    std::string text(batch_names_variable);
    text += '=';
    for (std::size_t i = 0; i < env.size(); ++i) {
        if (i > 0) text += ' ';
        text += variable_name(env[i]);
    }
    return text;
}

std::string_view keep_batch_variables_script()
{
    return keep_script;
}

}  // namespace qmb
