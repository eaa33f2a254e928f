// The products of a batch: from the names on the command line and in
// --files-from lists, each a product or a folder of products. Names are
// bytes; a product's folder is resolved once per folder, never per product.
#pragma once

#include <string>
#include <vector>

#include "batch/state.h"

#include "batch/paths.h"

namespace qmb {

struct ListingRequest {
    std::vector<std::string> names;  // products and folders, as given
    std::string match;               // --match GLOB
    bool match_given = false;
    std::string tables_folder;  // absolute and normalised (-o), or empty: tables beside their products
    std::string joblog;         // absolute and normalised: the batch's files are never products
};

struct Listing {
    std::vector<Job> jobs;
    // Names that are neither a product nor a folder, each with its reason:
    // the batch cannot start.
    std::vector<std::string> problems;
    // What is not taken, with its reasons: each named entry not taken ("NAME:
    // not taken: WHY": a name given again, a folder named again, a folder
    // without products to add) and a folder's files left out, counted by
    // reason ("NAME: N products; left out: ...").
    std::vector<std::string> notes;
    int stopped_by = 0;  // a stop signal caught while listing, or 0
};

Listing list_products(const ListingRequest&);

// The names of a --files-from list: each ended by a NUL byte (a last name
// without one counts too); "-" reads standard input. False with a message,
// also when a stop signal comes while it waits for the list.
bool read_name_list(const std::string& path, std::vector<std::string>& names, std::string& error);

}  // namespace qmb
