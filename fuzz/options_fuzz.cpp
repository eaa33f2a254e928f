// Run-time option groups from arbitrary text: the environment part before
// the first zero byte, the command-line part after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runctl/run_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\0');
    qm::RunOptions options;
    qm::read_option_groups(text.substr(0, split), false, options);
    if (split != std::string_view::npos) qm::read_option_groups(text.substr(split + 1), true, options);
    // Whatever was read, the settings stay usable.
    if (options.stdin_unit < 0 || options.stdout_unit < 0 || options.error_unit < 0) std::abort();
    if (options.default_buffer_size < 1024 || options.default_buffer_size % 1024 != 0) std::abort();
    const int level = options.message_level;
    if (level != 0 && level != 4 && level != 8 && level != 12) std::abort();
    return 0;
}
