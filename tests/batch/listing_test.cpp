// Tests of the listing of a batch's products: every named entry the batch
// does not take is said, with its reason, and a folder's counts are those of
// the products it adds.
#include "batch/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch/system.h"

namespace {

using Strings = std::vector<std::string>;

// A fresh folder under /tmp, removed with all its contents when the test ends. path stays empty
// when the folder cannot be made, and the test checks for that before using it.
struct TempFolder {
    std::string path;
    TempFolder()
    {
        std::string name = "/tmp/listing_test.XXXXXX";
        char* made = ::mkdtemp(name.data());
        // The resolved path has no symbolic link in it, so d is a plain prefix of every name the
        // cases give. It is used both to cut the products down to table form and to build the
        // expected notes.
        char* real = made ? ::realpath(made, nullptr) : nullptr;
        path = real ? real : "";
        std::free(real);
    }
    ~TempFolder() { qmb::remove_tree(AT_FDCWD, path); }
};

// Makes an empty file, or truncates an existing one. A failed open ends only this helper, through
// the gtest assertion, and the test goes on.
void make_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// Naming a folder takes only the files directly in it; its subfolders are counted as left out, as
// the notes show. For example, naming d itself after /b and before /a gives 1 product (/a) and
// leaves out .hidden as hidden, sub, empty, nested and the odd name as 4 folders, and /b as
// already in the batch. /a named afterwards then gets its own "named again" note.
TEST(Listing, NamedEntriesNotTakenAreSaid)
{
    TempFolder top;
    ASSERT_FALSE(top.path.empty());
    const std::string d = top.path + "/in";
    // The folder with a line feed in its name exercises the $'...' form that the notes use to show
    // names.
    for (const char* folder : {"", "/sub", "/empty", "/nested", "/nested/deeper", "/odd\nname"})
        ASSERT_EQ(::mkdir((d + folder).c_str(), 0755), 0) << folder;
    for (const char* file : {"/a", "/b", "/sub/c", "/.hidden"}) make_file(d + file);
    // A link to a folder is a folder: left out, never an (empty) product.
    ASSERT_EQ(::symlink("../sub", (d + "/nested/up").c_str()), 0);

    // names are joined onto d in the order given, and products are compared in the batch's order
    // with d cut off. notes are compared whole, each holding d in full.
    struct Case {
        const char* what;
        Strings names;  // under `d`
        Strings products;
        Strings notes;
    };
    const Case cases[] = {
        {"a folder among products is taken", {"/a", "/sub", "/b"}, {"/a", "/sub/c", "/b"}, {}},
        {"an empty folder",
         {"/a", "/empty", "/b"},
         {"/a", "/b"},
         {d + "/empty: not taken: a folder without products to add"}},
        {"a folder of folders",
         {"/a", "/nested"},
         {"/a"},
         {d + "/nested: not taken: a folder without products to add; left out: 2 folders"}},
        {"a product named twice", {"/a", "/./a"}, {"/a"}, {d + "/./a: not taken: named again, converted once"}},
        {"a folder named twice",
         {"/sub", "/sub/", "/b"},
         {"/sub/c", "/b"},
         {d + "/sub/: not taken: folder named again, its products taken once"}},
        {"a folder whose products are named already",
         {"/sub/c", "/sub"},
         {"/sub/c"},
         {d + "/sub: not taken: a folder without products to add; left out: 1 already in the batch"}},
        {"a folder that adds some",
         {"/b", "", "/a"},
         {"/b", "/a"},
         {d + ": 1 product; left out: 1 hidden, 4 folders, 1 already in the batch",
          d + "/a: not taken: named again, converted once"}},
        {"a name shown escaped",
         {"/odd\nname"},
         {},
         {"$'" + d + "/odd\\nname': not taken: a folder without products to add"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qmb::ListingRequest request;
        for (const std::string& name : c.names) request.names.push_back(d + name);
        // The job log sits beside d, not inside it, so it is never one of the entries the cases
        // list.
        request.joblog = top.path + "/quelmark-batch.joblog";
        const qmb::Listing listing = qmb::list_products(request);
        EXPECT_EQ(listing.problems, Strings{});
        Strings products;
        // Cutting d.size() characters off the front assumes every product lies under d.
        for (const qmb::Job& job : listing.jobs) products.push_back(job.product.substr(d.size()));
        EXPECT_EQ(products, c.products);
        EXPECT_EQ(listing.notes, c.notes);
    }
}

}  // namespace
