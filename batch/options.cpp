// The option table of quelmark-batch, its parser and its --help text.
#include "batch/options.h"

#include <string>

#include "batch/decimal.h"
#include "batch/limits.h"
#include "batch/model.h"
#include "runctl/licence.h"

namespace qmb {

namespace {

// The texts are those of the manual page's OPTIONS and EXIT STATUS entries,
// word for word (a unit test compares them).
constexpr OptionRow rows[] = {
    {OptionId::out_dir,
     {"-o"},
     "DIR",
     "write the tables into DIR (made when missing)",
     false,
     "write the tables, the job log and the state into DIR"},
    {OptionId::jobs,
     {"-j"},
     "N",
     "run N groups at a time on each host (default: one per core; N% is that share of the cores), or, with "
     "--slurm-array, give each task N CPUs (default: 1)",
     false,
     "run N groups at a time (default: one per core)"},
    {OptionId::files_from,
     {"--files-from"},
     "FILE",
     "convert the products and folders named in FILE too, after those of the command line, each name ended by a "
     "NUL byte (as find -print0 writes them); - is standard input"},
    {OptionId::match,
     {"--match"},
     "GLOB",
     "a folder's products are its files whose names match GLOB (for example '*.bin'; hidden files only when GLOB "
     "starts with a dot)"},
    {OptionId::strict,
     {"--strict"},
     "",
     "count a product that is not whole (empty, shorter or longer than 6769253 bytes, or not a regular file) as "
     "failed, and do not convert it"},
    {OptionId::hosts,
     {"-S"},
     "HOSTS",
     "spread the conversions over these hosts, comma-separated, with GNU parallel (its --sshlogin; ':' is this "
     "machine); each group is copied to its host and its tables copied back (rsync on both sides), unless --shared "
     "is given"},
    {OptionId::shared,
     {"--shared"},
     "",
     "with -S: every host sees the products and the tables' folder under the same paths (a shared folder); nothing "
     "is copied"},
    {OptionId::compress,
     {"--compress"},
     "",
     "with -S and copies: compress the products on their way to the hosts and the tables on their way back (rsync "
     "-z); worth it only on a slow network, as it costs CPU time on both sides (default: not compressed)"},
    {OptionId::joblog,
     {"--joblog"},
     "FILE",
     "the job log, one line for every group run (default: DIR/quelmark-batch.joblog with -o DIR, else "
     "quelmark-batch.joblog in the current folder); the batch's state is kept beside it in FILE.state (its "
     "options and environment, its products and tables, and the result of every conversion), replaced whole by one "
     "rename when a batch or retry starts",
     false,
     "the job log (default: DIR/quelmark-batch.joblog, or here)"},
    {OptionId::retry,
     {"--retry-failed"},
     "",
     "convert again only the products of the job log's batch that failed or never ran, with the batch's options, "
     "quelmark, job runner and environment; takes no PRODUCT, and the same -o or --joblog as the batch",
     false,
     "convert again what failed or did not run"},
    {OptionId::forget_gone,
     {"--forget-gone"},
     "",
     "with --retry-failed: first drop from the batch the products that are gone (their tables are kept), so that "
     "they stop failing every retry"},
    {OptionId::update,
     {"--update"},
     "",
     "convert only the products that are not up to date: those whose table is missing, or was not put in place by "
     "a conversion of the file now at the product's path (same device, inode, size and modification time) under "
     "the same QUELMARK_OPTIONS, fu variables and --strict, or was changed since; a table that the batch has no "
     "record of counts as up to date when it is not older than its product; the batch's products that are gone are "
     "dropped from its state, their tables kept",
     false,
     "convert only what is not up to date"},
    {OptionId::slurm_array,
     {"--slurm-array"},
     "N",
     "do not convert now: split the batch into N chunks and write FILE.sbatch, a Slurm job array of N tasks (ids 0 "
     "to N-1), each converting one chunk (-j sets each task's CPUs); submit it with sbatch FILE.sbatch; without N "
     "(the next argument is N only when it is a number or auto), or with auto, each task gets about 1000 products; "
     "N may not exceed the cluster's MaxArraySize (read with scontrol show config within five seconds, else Slurm's "
     "default, 1001); to keep every CPU busy, choose N times -j near the partition's CPUs (man quelmark-batch, "
     "Slurm job arrays)",
     true},
    {OptionId::status,
     {"--status"},
     "FILE",
     "convert nothing: print the summary of the batch whose job log is FILE, all the tasks of its Slurm job array "
     "together: the products converted, failed (with their tasks and reports) and not run yet, and the command that "
     "converts again only what failed (for an array, sbatch --array=IDS FILE.sbatch, which runs those tasks alone); "
     "it only reads, takes no lock and may run while the tasks do",
     false,
     "print the summary of the batch whose job log is FILE"},
    {OptionId::quelmark,
     {"--quelmark"},
     "PATH",
     "the quelmark to run (default: $QUELMARK, else the quelmark beside this program, else quelmark on the PATH); "
     "with -S it must exist under that path on every host"},
    {OptionId::job_runner,
     {"--job-runner"},
     "PATH",
     "the job runner (default: $QUELMARK_BATCH_JOB, else ../lib/quelmark/quelmark-batch-job beside this program, "
     "else the quelmark-batch-job beside it); with -S it must exist under that path on every host"},
    {OptionId::bar,
     {"--bar", "--no-bar"},
     "",
     "show a progress line with the products' names, or not (default: when standard error is a terminal)"},
    {OptionId::short_help, {"-h"}, "", "show a short help and exit", false, "show this short help and exit"},
    {OptionId::help, {"--help"}, "", "show this text and exit", false, "show the full help and exit"},
    {OptionId::version, {"-V", "--version"}, "", "print the version and exit", false, "print the version and exit"},
};

// Exit statuses in the order --help lists them; entry starts each text at exit_column, so a key as
// wide as "128+N" still keeps its text beside it: two blanks, five characters and two more make 9.
constexpr ExitRow exit_rows[] = {
    {"0", "every product of the batch is converted (or, with --slurm-array, the script is written)"},
    {"1", "a product failed or did not run, or its record could not be written (a retry converts it again)"},
    {"2",
     "a usage error, or a batch that could not start: nothing converted, nothing touched (or, with --status, a "
     "batch that cannot be read; with -h, --help, -V, --version or --status, output that cannot be written)"},
    {"75", "with --update: another batch or retry holds the job log; nothing was done (try again later)"},
    {"128+N", "stopped by signal N, after the summary"},
};

// The usage block heads both help_text and short_help_text without being wrapped, so each line
// here ends in its own LF and has to stay under help_width by hand.
constexpr std::string_view usage_lines = "Usage: quelmark-batch [OPTION]... PRODUCT|FOLDER...\n"
                                         "       quelmark-batch --update [OPTION]... PRODUCT|FOLDER...\n"
                                         "       quelmark-batch --retry-failed [OPTION]...\n"
                                         "       quelmark-batch --slurm-array [N] [OPTION]... PRODUCT|FOLDER...\n"
                                         "       quelmark-batch --status FILE\n";

// Wrapped with no indent as the first paragraph of the full help only; the short help opens with
// short_description instead.
constexpr std::string_view description =
    "Converts every PRODUCT, and the products of each FOLDER, with quelmark, several at a time, in groups: the job "
    "runner quelmark-batch-job converts a group's products one after the other; a batch gets at least four groups "
    "for each job slot and at most 100 products in a group. A folder's products are its files (not recursive) whose "
    "names match --match GLOB, or by default all of them except those whose names start with a dot, end in .txt or "
    ".joblog or hold .joblog. (the batch files of this tool); the files left out are counted. The table of product "
    "NAME is NAME.txt, beside the product or in the folder given with -o. A table is put in place only when quelmark "
    "exits 0 and the product is still the file found, with the same size and modification time: a failed "
    "conversion, or a product that is gone, removed, replaced or changed, leaves no table, and an older table stays "
    "as it was.";

// Each paragraph is one literal split over several lines, which the check
// for a missing comma takes for a mistake.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
constexpr std::string_view after_options[] = {
    "Before anything runs, the batch is refused, nothing converted and nothing written, naming every clash: a table "
    "that would be a product of the batch or one of the batch's files, two products that would write one table, or "
    "a product that is one of the batch's files (its job log, say, or any name in its folder that begins with its "
    "name and a dot); a job log that exists and is not one is refused the same way. A batch or retry holds an "
    "exclusive lock on its job log for its whole run: another one on the "
    "same job log is refused at once.",
    "A job runner converts in a private folder beside the tables, .quelmark-batch.PID.START.HOST (with .N after it "
    "when that name is taken), and holds a lock on it for its whole run; the next batch or retry over that tables' "
    "folder removes the folder of a runner killed outright once its lock is free.",
    "SIGINT, SIGTERM and SIGHUP stop the batch: no new group starts, every running job runner and its quelmark get "
    "the signal (no table of a stopped conversion is put in place; an older one stays), every conversion that "
    "finished is recorded, the temporary files and folders are removed, here and on the hosts, and the summary is "
    "printed; --retry-failed then converts the rest. A signal while the products are still being listed ends the "
    "batch at once, with nothing written; a signal that quelmark-batch is started with ignored stays ignored.",
    "The batch's run-time options reach every conversion, on every host, and are kept for a retry: "
    "QUELMARK_OPTIONS and the fuNN and fuNNbf variables (names in any letter case, as quelmark reads them).",
    "At the end a summary names every product that is not whole and every product that failed, with quelmark's "
    "exit status and report, or why it could not be converted (a product that has gone or changed, a tables' folder "
    "that cannot be written, a product not whole under --strict), every product not run (the rest of a stopped "
    "batch), and the command that retries the batch.",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

constexpr std::string_view short_description =
    "Converts every PRODUCT, and the products of each FOLDER, with quelmark, several at a time. The table of "
    "product NAME is NAME.txt, beside the product or in the folder given with -o.";

// Only short_help_text prints this, after the everyday options, so a user who reads only -h still
// learns of the two files a batch leaves in the current folder.
constexpr std::string_view short_files_note =
    "Without -o or --joblog, a batch leaves two files in the current folder: its job log quelmark-batch.joblog "
    "and its state quelmark-batch.joblog.state, which --retry-failed, --update and --status read.";

// wrapped breaks before a word that would take a line past this many characters; a single word
// longer than the room left still goes out whole, on a line of its own.
constexpr std::size_t help_width = 79;
// The column where an option's text starts in the short help; entry moves the text to the next
// line when the key plus two blanks would reach it.
constexpr std::size_t short_option_column = 19;
// Same for the full help: "  --files-from FILE" is 19 characters, too wide, so its text starts on
// the next line at this column, while "  -o DIR" (8) keeps its text beside it.
constexpr std::size_t option_column = 19;
// The exit-status table's column, narrower because its keys are short.
constexpr std::size_t exit_column = 9;

// `text` in lines of at most help_width characters, each starting with
// `indent` blanks, the first after `first` (which is then `indent` wide).
std::string wrapped(std::string_view text, std::size_t indent, const std::string& first = "")
{
    std::string out;
    // When entry passes a key, `first` is shorter than the indent, so the first word pads the line
    // out to the column instead of breaking it.
    std::string line = first;
    std::size_t at = 0;
    // Words are split at single blanks and each blank is skipped with end + 1, so two blanks in a
    // row give an empty word and keep a double space in the output.
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        at = end + 1;
        // A line holding only its indent, or less as with a key, counts as empty and takes the
        // next word whatever its length, so an over-long word never leaves an empty line before
        // it.
        const bool line_empty = line.size() <= indent;
        // The 1 is the blank before the word: a 75-character line and a 4-letter word make 80,
        // more than 79, so the line is written out and the word starts the next one.
        if (!line_empty && line.size() + 1 + word.size() > help_width) {
            out += line + "\n";
            line.clear();
        }
        // A fresh line, or the key line, is padded to the indent; a line already holding words
        // gets one blank before the next word.
        if (line.size() < indent) line.resize(indent, ' ');
        else if (line.size() > indent) line += ' ';
        line += word;
    }
    // The last line is written when it holds a word or when a key was given, so a key with empty
    // text still gets its line; empty text with no key gives an empty string.
    if (line.size() > indent || !first.empty()) out += line + "\n";
    return out;
}

// A table entry: the key two blanks in, its text from `column` on (or on
// the next line when the key reaches it).
std::string entry(std::string_view key, std::string_view text, std::size_t column)
{
    std::string first = "  " + std::string(key);
    // The + 2 keeps two blanks between key and text: any key line of 18 or more characters goes
    // alone, and its text is wrapped from the column on the next line.
    if (first.size() + 2 > column) return first + "\n" + wrapped(text, column);
    return wrapped(text, column, first);
}

const OptionRow* find_row(std::string_view name)
{
    // Rows with a single name leave their second name empty, and the emptiness test keeps that
    // name from ever matching; the pointer returned is into the static rows array.
    for (const OptionRow& row : rows)
        for (std::string_view n : row.names)
            if (!n.empty() && n == name) return &row;
    return nullptr;
}

// A count: 1 or more.
bool parse_count(std::string_view text, unsigned& value)
{
    // parse_decimal decides which texts are numbers; the value > 0 test then refuses an explicit
    // 0, as in -j 0 or --slurm-array 0.
    return parse_decimal(text, value) && value > 0;
}

bool valid_jobs(std::string_view jobs)
{
    // For -j 50% one trailing % is stripped before the count is checked, and only checked: apply
    // stores the text as given, % included.
    if (!jobs.empty() && jobs.back() == '%') jobs.remove_suffix(1);
    unsigned n = 0;
    return parse_count(jobs, n);
}

std::string quoted(std::string_view value)
{
    // The shown_name form is put between apostrophes for an error message, so a value holding a
    // newline appears as '$'a\nb'' and no control byte reaches the terminal; this is not
    // shell_word quoting.
    std::string text(1, '\'');
    text += shown_name(value);
    text += '\'';
    return text;
}

// An option whose value is kept with a note that it was given (an empty
// value given differs from none).
void set_given(std::string& field, bool& given, const std::string& value)
{
    field = value;
    // check_command_line tests this flag, not the text, so --match '' given with --retry-failed is
    // still a clash.
    given = true;
}

// Applies one option with its value (empty for a flag); false with a
// message when the value is not one the option takes.
bool apply(const OptionRow& row, std::string_view name, const std::string& value, CommandLine& out, std::string& error)
{
    // Each case writes only its own fields, so when an option is repeated its last value wins,
    // except --files-from, whose files accumulate in the order given.
    switch (row.id) {
    case OptionId::out_dir: out.out_dir = value; break;
    case OptionId::jobs:
        if (!valid_jobs(value)) {
            // The -j text is only checked here; out.jobs keeps it as text, and check_command_line
            // later looks at its trailing % for --slurm-array.
            error = "-j takes a number of jobs, not " + quoted(value);
            return false;
        }
        out.jobs = value;
        break;
    case OptionId::files_from: out.files_from.push_back(value); break;
    case OptionId::match: set_given(out.match, out.match_given, value); break;
    case OptionId::strict: out.strict = true; break;
    case OptionId::hosts: set_given(out.hosts, out.hosts_given, value); break;
    case OptionId::shared: out.shared = true; break;
    case OptionId::compress: out.compress = true; break;
    case OptionId::joblog: out.joblog = value; break;
    case OptionId::retry: out.retry = true; break;
    case OptionId::forget_gone: out.forget_gone = true; break;
    case OptionId::update: out.update = true; break;
    case OptionId::slurm_array:
        out.slurm_array = true;
        // 0 stands for auto: it is set first so that "auto" leaves it there, while any other value
        // must be a count of 1 or more, parsed straight into slurm_tasks.
        out.slurm_tasks = 0;
        if (value != "auto" && !parse_count(value, out.slurm_tasks)) {
            error = "--slurm-array takes a number of tasks or auto, not " + quoted(value);
            return false;
        }
        break;
    case OptionId::status: set_given(out.status, out.status_given, value); break;
    case OptionId::quelmark: out.quelmark = value; break;
    case OptionId::job_runner: out.runner = value; break;
    // --bar and --no-bar share one row, so the name the user typed picks on or off; of several,
    // the last wins.
    case OptionId::bar: out.bar = name == "--bar" ? Bar::on : Bar::off; break;
    case OptionId::short_help: out.help = true; break;
    case OptionId::help:
        // -h and --help both set help; full_help is what tells the two help texts apart.
        out.help = true;
        out.full_help = true;
        break;
    case OptionId::version: out.version = true; break;
    }
    return true;
}

}  // namespace

// Spans over the static tables, so they stay valid for the whole run.
std::span<const OptionRow> option_table()
{
    return rows;
}
std::span<const ExitRow> exit_status_table()
{
    return exit_rows;
}

std::string option_key(const OptionRow& row)
{
    // Builds the key as the help shows it, e.g. "-V, --version", "-o DIR" or "--slurm-array [N]",
    // the brackets marking a value that may be left out.
    std::string key(row.names[0]);
    if (!row.names[1].empty()) {
        key += ", ";
        key += row.names[1];
    }
    if (!row.value.empty()) {
        key += row.value_optional ? " [" : " ";
        key += row.value;
        if (row.value_optional) key += ']';
    }
    return key;
}

bool optional_value_form(std::string_view arg)
{
    // Decides whether the word after an option with an optional value is that value: "8" and
    // "auto" are, "products/" and "-1" are not; "0" passes here and apply refuses it.
    return arg == "auto" || (!arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos);
}

bool parse_command_line(const std::vector<std::string>& args, CommandLine& out, std::string& error)
{
    // Options and operands may be mixed in any order; each option is applied as soon as it is
    // read, so the first bad one ends parsing with its message, and out keeps what came before it.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After --, every argument is an operand, even one that starts with a dash.
        if (arg == "--") {
            out.operands.insert(out.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // A lone "-" and any word not starting with a dash are operands.
        if (arg.size() < 2 || arg[0] != '-') {
            out.operands.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool value_attached = false;
        // A long option may carry its value after the first =, so "--joblog=a=b" gives the value
        // "a=b".
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                value_attached = true;
            }
        } else if (arg.size() > 2) {  // -j4
            // A short option run together with more text is split only when it takes a value:
            // "-j4" gives -j and 4, while "-hV" stays one name and is refused as unknown.
            const OptionRow* row = find_row(arg.substr(0, 2));
            if (row && !row->value.empty()) {
                name = arg.substr(0, 2);
                value = arg.substr(2);
                value_attached = true;
            }
        }
        const OptionRow* row = find_row(name);
        if (!row) {
            error = "unknown option " + shown_name(name) + " (try --help)";
            return false;
        }
        // A flag given a value with =, such as --strict=1, is refused rather than ignored.
        if (row->value.empty() && value_attached) {
            error = name + " takes no value (try --help)";
            return false;
        }
        // With an optional value the next word is taken only when it has a value's form, else the
        // value is "auto": "--slurm-array 8 dir" takes 8, while "--slurm-array dir" leaves dir as
        // an operand.
        if (row->value_optional && !value_attached) {
            if (i + 1 < args.size() && optional_value_form(args[i + 1])) value = args[++i];
            else value = "auto";
        } else if (!row->value.empty() && !value_attached) {
            // A required value is the next argument whatever it looks like, so "-o -x" sets the
            // folder to "-x" and "-o --" to "--".
            if (i + 1 >= args.size()) {
                error = name + " needs a value (try --help)";
                return false;
            }
            value = args[++i];
        }
        if (!apply(*row, name, value, out, error)) return false;
    }
    return true;
}

// Checks the options against one another after parsing; only the first clash in the chain below is
// reported, and the result is whether error is still empty, so error must come in empty.
bool check_command_line(const CommandLine& cl, std::string& error)
{
    const bool has_products = !cl.operands.empty() || !cl.files_from.empty();
    // --status takes only its job log among the options this list names; once it passes, no later
    // check applies, not even the one that needs products.
    if (cl.status_given &&
        (has_products || cl.retry || cl.update || cl.slurm_array || cl.hosts_given || !cl.out_dir.empty() ||
         !cl.joblog.empty() || !cl.jobs.empty() || cl.strict || cl.match_given || cl.compress || cl.forget_gone))
        error = "--status takes the job log alone: quelmark-batch --status FILE";
    else if (cl.status_given) return true;
    else if (cl.shared && !cl.hosts_given) error = "--shared goes with -S";
    else if (cl.compress && !cl.hosts_given) error = "--compress goes with -S";
    else if (cl.compress && cl.shared) error = "--compress compresses the copies, and --shared makes none";
    else if (cl.match.find('/') != std::string::npos)
        error = "--match takes a pattern for names, without a slash: " + quoted(cl.match);
    else if (cl.slurm_array && cl.retry) error = "--slurm-array writes a new batch; submit its script again to retry";
    else if (cl.update && cl.retry)
        error = "--update converts what is not up to date among the products given; --retry-failed those of a batch";
    else if (cl.forget_gone && !cl.retry)
        error = "--forget-gone goes with --retry-failed (--update drops the products that are gone by itself)";
    else if (cl.slurm_array && cl.hosts_given) error = "--slurm-array runs on the cluster's nodes, not with -S";
    else if (cl.slurm_array && cl.jobs.ends_with('%'))
        error = "--slurm-array takes -j as a number of CPUs, not " + quoted(cl.jobs);
    else if (cl.retry && has_products)
        error = "--retry-failed takes no products: it converts those of the batch in " +
            (cl.joblog.empty() ? std::string("its job log") : shown_name(cl.joblog)) + " again";
    else if (cl.retry && cl.strict) error = "--retry-failed keeps the batch's --strict; start a new batch to change it";
    else if (cl.retry && cl.match_given)
        error = "--retry-failed keeps the batch's products; --match goes with a new batch";
    else if (!cl.retry && !has_products) error = "no products given (try --help)";
    return error.empty();
}

std::string help_text()
{
    // The full help: usage, description, every option row, the paragraphs after the options, the
    // exit statuses and the pointer to the manual page, each block after a blank line.
    std::string text(usage_lines);
    text += '\n';
    text += wrapped(description, 0);
    text += "\nOptions:\n";
    // Every row is listed here, in table order, with its long text.
    for (const OptionRow& row : rows) text += entry(option_key(row), row.text, option_column);
    for (std::string_view paragraph : after_options) {
        text += '\n';
        text += wrapped(paragraph, 0);
    }
    text += "\nExit status:\n";
    for (const ExitRow& row : exit_rows) text += entry(row.key, row.text, exit_column);
    text += "\nFull documentation: man quelmark-batch\n";
    return text;
}

std::string short_help_text()
{
    std::string text(usage_lines);
    text += "\n";
    text += wrapped(short_description, 0);
    text += "\nEveryday options:\n";
    // Only rows with a brief text appear, showing that text instead of the long one; rows such as
    // --match or --strict have none and are left to --help.
    for (const OptionRow& row : rows)
        if (!row.brief.empty()) text += entry(option_key(row), row.brief, short_option_column);
    text += '\n';
    text += wrapped(short_files_note, 0);
    text += "\nEvery option: quelmark-batch --help\nFull documentation: man quelmark-batch\n";
    return text;
}

std::string version_text()
{
#ifdef QUELMARK_VERSION
    // The version line joins the tool's name and QUELMARK_VERSION, a string literal pasted in when
    // the program is built, then the licence lines; without the macro the build stops at the
    // #error.
    return std::string(tool_name) + " (quelmark) " QUELMARK_VERSION "\n" + std::string(qm::licence_lines);
#else
#error "QUELMARK_VERSION must be defined"
#endif
}

}  // namespace qmb
