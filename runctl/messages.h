// The message catalogue and the printed lines of a failure report.
#pragma once

#include <string>
#include <string_view>

#include "runctl/report.h"

namespace qm {

struct CatalogueEntry {
    int number;
    int level;
    bool wants_location;
    bool wants_record;
    // Text segments: "%u" the unit, "%v" the value insert, "%k" the value
    // insert as a kept span, "%e" the system error text of message 22.
    // Braces mark kept spans: their letters keep their case.
    const char* text;
};

// The entry for a message number; nullptr for a number the program never reports.
const CatalogueEntry* find_message(int number);

// The message line in its printed form, with or without the identifier.
std::string message_line(const Failure& failure, bool with_identifier);

// Record lines: for a position, the position line, the record, the marker.
std::string record_lines(std::string_view record, int position);

// " Error occurs at or near line N of NAME" with the name's padding; line 0
// leaves the line number out.
std::string location_line(int line, std::string_view routine);

// Letter of a level code: I, W, E, S, U.
char level_letter(int level);

}  // namespace qm
