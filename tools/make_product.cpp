// make_product: writes a sample product file.
//   make_product FILE [--seed N] [--size BYTES]
//   make_product --help
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sample_product.h"

namespace {

// The default size is the header plus every record: 18425 + 2709 × 2492 = 6769253 bytes, which is
// qm::sample::full_size.
constexpr const char* usage_text = "Usage: make_product FILE [--seed N] [--size BYTES]\n"
                                   "       make_product --help\n"
                                   "Writes a sample product: an 18425-byte header and 2709 data records of\n"
                                   "2492 bytes (6769253 bytes by default). The same seed gives the same file.\n"
                                   "Exit status: 0 written, 1 the file cannot be written, 2 a usage error.\n";

// A usage error: what is wrong and the usage on standard error, status 2.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "make_product: %s\n", what.c_str());
    std::fputs(usage_text, stderr);
    return 2;
}

// Rejects empty text, a leading minus (strtoull would wrap it into a huge value), trailing
// characters ("12x" leaves end at 'x') and values above ULLONG_MAX, which set errno to ERANGE;
// value is written even when false is returned.
bool parse_number(const char* text, unsigned long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return *text != '\0' && *text != '-' && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // --help alone prints the usage on standard output and succeeds only if it can be flushed;
    // with any other argument it is a usage error below.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::string path;
    unsigned long long seed = 1;
    unsigned long long size = qm::sample::full_size;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" || arg == "--size") {
            if (i + 1 == argc) return usage_error(arg + " needs a number");
            // One reference serves both options, so a repeated --seed or --size keeps only its
            // last value.
            unsigned long long& value = arg == "--seed" ? seed : size;
            if (!parse_number(argv[++i], value)) {
                return usage_error(arg + ": '" + argv[i] + "' is not a whole number from 0 to " +
                                   std::to_string(ULLONG_MAX));
            }
        } else if (arg == "--help") {
            return usage_error("--help takes no other argument");
        } else if (arg.starts_with('-')) {
            return usage_error("unknown option " + arg);
        } else if (!path.empty()) {
            return usage_error("one file expected, not also " + arg);
        } else {
            path = arg;
        }
    }
    if (path.empty()) return usage_error("no file given");
    // perror reports the errno left by the failing fopen, fwrite or fclose, under the file's name.
    if (!qm::sample::write_product(path, seed, size)) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}
