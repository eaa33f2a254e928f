// quelmark-batch-job: converts a group of products one after the other, for
// quelmark-batch (GNU parallel starts one per group, not one per product).
//
//   quelmark-batch-job [--quelmark PATH] [--strict] [--from FILE]
//                      [--] [PRODUCT TABLE]...
//   quelmark-batch-job [OPTION]... --tables DIR | --beside [--] [PRODUCT]...
//   quelmark-batch-job [OPTION]... --copied GROUP DEST
//
// The products are the PRODUCT TABLE pairs of the command line, then those of
// FILE (`-`: standard input), written as PRODUCT NUL TABLE NUL ..., in order.
// With --tables DIR or --beside the arguments and FILE hold products alone
// (PRODUCT NUL ...): the table of a product named NAME is DIR/./NAME.txt, or
// with --beside PRODUCT.txt.
//
// With --copied, GNU parallel has copied the folder GROUP to the host that
// runs the job and brings the folder DEST back after it, each as the part of
// its path after "/./" in the job's folder. GROUP holds `pairs` (PRODUCT NUL
// TABLE NUL ..., the group's products, whose tables all go in DEST) and
// `in/`, a copy of each product under its own name. On another host
// (PARALLEL_SSHLOGIN set and not ':') each copy in GROUP/in is converted
// into DEST/NAME.txt (the name of its TABLE), in a private folder made in
// GROUP, and removed when done, so that DEST brings back the converted tables
// alone; on this machine GROUP/pairs is read where it is and its products
// are converted into their tables (GROUP, DEST and the pairs are absolute
// paths then).
//
// Each product is converted by quelmark into its table, in a private folder
// made beside the table (.quelmark-batch.XXXXXX: used again for the next
// product whose table goes in the same folder unless the conversion failed,
// and removed at the end), on a link to the product, with the parameter
// lines 'PRODUCT' 'TABLE' "0 0 0 0 0 0" (a name longer than quelmark takes,
// or with a trailing blank, a backslash or a control character, is given as
// `product` or `table.txt`). The table is renamed into place only when
// quelmark ends with status 0; otherwise an older table stays as it was. No
// shell and no program other than quelmark is run.
//
//   --quelmark PATH  the quelmark to run (default: quelmark on the PATH)
//   --strict         a product that is empty, short or long is not converted
//                    and counts as failed
//   --copied GROUP DEST  a group copied to another host, see above
//   --tables DIR     products alone, tables in DIR
//   --beside         products alone, tables beside them
//
// Standard output: one result line per product, in order, written when its
// conversion ends:  STATUS TAB FLAG TAB PRODUCT LF
//   STATUS  0          converted, the table is in place
//           1 to 255   quelmark's exit status
//           signal:N   quelmark was killed by signal N
//           error      not run, or no table to put in place (see standard error)
//           not-whole  --strict and FLAG is empty, short or long
//   FLAG    whole, empty, short (under 6769253 bytes), long (over), or `-`
//           for a product that is missing or not a regular file
//   PRODUCT the PRODUCT argument as given; tab, line feed, backslash and
//           other control characters as \t, \n, \\ and \xHH (bash's
//           printf %b gives the name back)
// Standard error: quelmark's own lines and the runner's messages, each as
// "quelmark-batch: PRODUCT: text", PRODUCT with "/./" shown as "/".
//
// Exit status: 0 when every product is converted, 1 when any is not, 2 for a
// usage error or no quelmark to run (then no product is tried). SIGTERM,
// SIGINT and SIGHUP are passed on to the running quelmark; the private folder
// is removed and the runner ends by that signal, leaving the products with no
// result line not converted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/batch_convert.h"

namespace {

int usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "quelmark-batch-job: %s\n"
                 "usage: quelmark-batch-job [--quelmark PATH] [--strict] [--from FILE] "
                 "[--] [PRODUCT TABLE]...\n"
                 "       quelmark-batch-job [OPTION]... --tables DIR | --beside [--] [PRODUCT]...\n"
                 "       quelmark-batch-job [OPTION]... --copied GROUP DEST\n",
                 problem.c_str());
    return 2;
}

bool executable(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The absolute path of `command`, as the shell would find it; empty if none.
std::string find_program(const std::string& command)
{
    const std::string here = std::filesystem::current_path().string();
    if (command.find('/') != std::string::npos) {
        const std::string path = command.starts_with('/') ? command : here + "/" + command;
        return executable(path) ? path : std::string();
    }
    const char* search = std::getenv("PATH");
    std::string_view rest = search ? search : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);  // empty: the current folder
        const std::string folder = part.starts_with('/') ? std::string(part) : here + "/" + std::string(part);
        std::string path = folder;
        path += '/';
        path += command;
        if (executable(path)) return path;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

bool read_pairs(const std::string& from, std::vector<std::string>& names)
{
    std::string bytes;
    if (from == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(from, std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        names.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

std::string after_dot_folder(const std::string& path)
{
    const auto at = path.find("/./");
    return at == std::string::npos ? path : path.substr(at + 3);
}

std::string without_dot_folder(std::string path)
{
    if (const auto at = path.find("/./"); at != std::string::npos) path.erase(at, 2);
    return path;
}

std::string shown(const std::string& product)
{
    return qm::batch::escaped(without_dot_folder(product), false);
}

// PRODUCT TABLE pairs for products alone: DIR/./NAME.txt, or PRODUCT.txt
// when `folder` is empty.
std::vector<std::string> with_tables(const std::vector<std::string>& products, const std::string& folder)
{
    std::vector<std::string> pairs;
    for (const std::string& product : products) {
        pairs.push_back(product);
        if (folder.empty()) pairs.push_back(product + ".txt");
        else pairs.push_back(folder + "/./" + qm::batch::name_of(product) + ".txt");
    }
    return pairs;
}

// A group that GNU parallel copied as one folder (see --copied above).
struct CopiedGroup {
    std::string folder;   // GROUP, as given
    std::string dest;     // DEST, as given
    bool remote = false;  // the job runs on another host, in its own folder
};

std::string pairs_file(const CopiedGroup& group)
{
    return (group.remote ? after_dot_folder(group.folder) : without_dot_folder(group.folder)) + "/pairs";
}

// Where the copy of `product` is, and where its table goes, on the host.
std::string copy_of(const CopiedGroup& group, const std::string& product)
{
    return after_dot_folder(group.folder) + "/in/" + qm::batch::name_of(product);
}

std::string table_on_host(const CopiedGroup& group, const std::string& table)
{
    return after_dot_folder(group.dest) + "/" + qm::batch::name_of(table);
}

// Standard streams that are closed get /dev/null, so that no pipe to quelmark
// takes their place.
void open_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) < 0) std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    open_standard_streams();
    qm::batch::Settings settings;
    std::string quelmark = "quelmark";
    std::optional<CopiedGroup> copied;
    std::vector<std::string> from;
    std::optional<std::string> tables;  // products alone, tables in this folder ("" beside them)
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--quelmark" || arg == "--from" || arg == "--tables") && i + 1 >= argc)
            return usage(arg + " needs a value");
        if (arg == "--copied" && i + 2 >= argc) return usage(arg + " needs GROUP and DEST");
        if (arg == "--quelmark") quelmark = argv[++i];
        else if (arg == "--from") from.push_back(argv[++i]);
        else if (arg == "--tables") tables = argv[++i];
        else if (arg == "--beside") tables = "";
        else if (arg == "--strict") settings.strict = true;
        else if (arg == "--copied") {
            copied = CopiedGroup{.folder = argv[i + 1], .dest = argv[i + 2]};
            i += 2;
        } else if (arg == "--") {
            ++i;
            break;
        } else if (arg.starts_with("-") && arg != "-") return usage("unknown option " + arg);
        else break;
    }
    std::vector<std::string> names(argv + i, argv + argc);
    if (copied) {
        if (!names.empty() || !from.empty() || tables) return usage("--copied takes no other products");
        const char* login = std::getenv("PARALLEL_SSHLOGIN");
        copied->remote = login && std::strcmp(login, ":") != 0;
        from.push_back(pairs_file(*copied));
    }
    for (const std::string& file : from)
        if (!read_pairs(file, names)) return usage("cannot read " + file + ": " + std::strerror(errno));
    if (tables) names = with_tables(names, *tables);
    else if (names.size() % 2 != 0) return usage("a PRODUCT without its TABLE");
    settings.quelmark = find_program(quelmark);
    if (settings.quelmark.empty()) return usage("cannot run quelmark as '" + quelmark + "'");

    const bool remote_copy = copied && copied->remote;
    if (remote_copy) {
        // The tables' folder comes back even when no table was made.
        mkdir(after_dot_folder(copied->dest).c_str(), 0777);
        settings.work_folder = after_dot_folder(copied->folder);
    }
    qm::batch::catch_signals();
    bool all_converted = true;
    for (std::size_t p = 0; p < names.size(); p += 2) {
        if (const int signal = qm::batch::caught_signal()) qm::batch::end_by(signal);
        const std::string& product = names[p];
        const std::string& table = names[p + 1];
        qm::batch::Outcome outcome;
        if (remote_copy) {
            const std::string copy = copy_of(*copied, product);
            outcome = qm::batch::convert(copy, table_on_host(*copied, table), shown(product), settings);
            unlink(copy.c_str());
        } else {
            outcome = qm::batch::convert(product, table, shown(product), settings);
        }
        all_converted = all_converted && outcome.status == "0";
        std::printf("%s\t%s\t%s\n", outcome.status.c_str(), outcome.flag, qm::batch::escaped(product, true).c_str());
        std::fflush(stdout);
    }
    return all_converted ? 0 : 1;
}
