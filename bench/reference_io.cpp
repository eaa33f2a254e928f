// reference_io: the file work of a conversion and nothing else. Reads the
// product once into a record-sized buffer and writes a point table's worth
// of bytes (54180 lines of 27) in 8192-byte blocks.
//   reference_io PRODUCT TABLE [--huge]
// --huge places the buffer on a 2 MiB boundary advised for huge pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conversion/product_image.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: reference_io PRODUCT TABLE [--huge]\n");
        return 2;
    }
    const std::size_t image = qm::image_length;
    const bool huge = argc > 3 && std::strcmp(argv[3], "--huge") == 0;
    unsigned char* buffer;
    std::vector<unsigned char> plain;
    if (huge) {
        const std::size_t two_mib = std::size_t(2) << 20;
        const std::size_t span = (image + two_mib - 1) / two_mib * two_mib;
        void* raw = mmap(nullptr, span + two_mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return 1;
        const std::size_t lead = (two_mib - reinterpret_cast<std::uintptr_t>(raw) % two_mib) % two_mib;
        buffer = static_cast<unsigned char*>(raw) + lead;
        madvise(buffer, span, MADV_HUGEPAGE);
    } else {
        plain.resize(image);
        buffer = plain.data();
    }
    int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    std::size_t got = 0;
    while (got < image) {
        ssize_t r = read(in, buffer + got, image - got);
        if (r <= 0) break;
        got += std::size_t(r);
    }
    close(in);

    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0664);
    if (out < 0) return 1;
    char block[8192];
    std::size_t left = std::size_t(54180) * 27;
    unsigned sum = 0;
    for (std::size_t i = 0; i < image; i += 4096) sum += buffer[i];
    std::memset(block, (sum & 1) != 0 ? '!' : ' ', sizeof block);
    while (left > 0) {
        std::size_t n = left < sizeof block ? left : sizeof block;
        if (write(out, block, n) != ssize_t(n)) return 1;
        left -= n;
    }
    return close(out) == 0 ? 0 : 1;
}
