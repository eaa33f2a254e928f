// make_product: writes a sample product file.
//   make_product FILE [--seed N] [--size BYTES]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sample_product.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: make_product FILE [--seed N] [--size BYTES]\n"
                 "Writes a sample product: an 18425-byte header and 2709 data records of\n"
                 "2492 bytes (6769253 bytes by default). The same seed gives the same file.\n");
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
