// Exhausted storage: a fixed text straight to the console, then the end of
// the run with status 16, never an abort.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

inline constexpr std::string_view storage_exhausted_text = "There is not enough storage to continue the run.\n";

// Writes the text to standard error when that stream was open at start (to
// the terminal otherwise), then ends the run with status 16.
[[noreturn]] void storage_exhausted();

// `bytes` of storage from the heap; ends the run as above when there are none.
void* reserve_storage(std::size_t bytes);

// Every failed storage request of the language's allocation ends the run as
// above.
void watch_storage();

}  // namespace qm
