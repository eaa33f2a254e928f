// make_product: writes a sample product file.
//   make_product FILE [--seed N] [--size BYTES]
//   make_product --help
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sample_product.h"

namespace {

constexpr const char* usage_text = "Usage: make_product FILE [--seed N] [--size BYTES]\n"
                                   "       make_product --help\n"
                                   "Writes a sample product: an 18425-byte header and 2709 data records of\n"
                                   "2492 bytes (6769253 bytes by default). The same seed gives the same file.\n"
                                   "Exit status: 0 written, 1 the file cannot be written, 2 a usage error.\n";

// A usage error: the usage on standard error, status 2.
int usage()
{
    std::fputs(usage_text, stderr);
    return 2;
}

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
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::string path;
    unsigned long long seed = 1;
    unsigned long long size = qm::sample::full_size;
    for (int i = 1; i < argc; ++i) {
        bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--seed") == 0 && has_value) {
            if (!parse_number(argv[++i], seed)) return usage();
        } else if (std::strcmp(argv[i], "--size") == 0 && has_value) {
            if (!parse_number(argv[++i], size)) return usage();
        } else if (path.empty() && argv[i][0] != '-') {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    if (!qm::sample::write_product(path, seed, size)) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}
