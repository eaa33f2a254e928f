#include "conversion/rec.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "runctl/storage.h"

namespace qm {
namespace {

// The image is the only large storage of a run. Place it on a 2 MiB boundary
// and ask for transparent huge pages: filling 6.7 MB of 4 KiB pages costs more
// page faults than the whole conversion otherwise does.
unsigned char* allocate_record_image()
{
    constexpr std::size_t huge = std::size_t(2) << 20;
    const std::size_t span = (std::size_t(image_length) + huge - 1) / huge * huge;
    void* raw = mmap(nullptr, span + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) storage_exhausted();
    // The mapping holds `span` bytes from the first boundary in it; what lies
    // before and after them goes back.
    const std::size_t lead = (huge - reinterpret_cast<std::uintptr_t>(raw) % huge) % huge;
    unsigned char* aligned = static_cast<unsigned char*>(raw) + lead;
    if (lead > 0) munmap(raw, lead);
    munmap(aligned + span, huge - lead);
    madvise(aligned, span, MADV_HUGEPAGE);
    return aligned;
}

}  // namespace

RecBlock rec = {allocate_record_image(), 0};

}  // namespace qm
