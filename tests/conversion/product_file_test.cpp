/*
 * Checks the product-file reader. `open_product_file` connects a path, `read_product_record`
 * copies record 1 into the caller's buffer, and `close_product_file` disconnects. A file shorter
 * than `image_length` is delivered with a zero tail. A read that fails leaves the destination
 * untouched, and opening a missing name creates it empty. Once record 1 has been read, it is held,
 * and later reads of it are served without the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "conversion/product_file.h"
#include "conversion/rec.h"
#include "tests/support/run_program.h"
#include "tools/sample_product.h"

namespace qm {
namespace {

using test::TempDir;

// Reads record 1 into a separate destination filled with a marker, so that
// "unchanged" and "delivered" can be told apart.
struct ReadOutcome {
    bool ok;
    std::vector<unsigned char> destination;
};

// Runs a whole open, read and close, and returns the read's result with the `image_length` bytes
// it left behind.
ReadOutcome open_and_read(const std::string& path)
{
    open_product_file(path);
    // The 0xA5 marker shows whether a failed read wrote anything.
    ReadOutcome outcome{false, std::vector<unsigned char>(image_length, 0xA5)};
    outcome.ok = read_product_record(1, outcome.destination.data());
    close_product_file();
    return outcome;
}

TEST(ProductFile, SizesDeliverTheFirstRecordWithAZeroTail)
{
    TempDir dir;
    // The sizes are the sample's full size, two sizes that differ from it, and one 100 bytes over
    // it. In each case the expected image is the sample's bytes cut or zero-padded to
    // `image_length`.
    const std::size_t sizes[] = {sample::full_size, 10, 100000, sample::full_size + 100};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = dir / std::to_string(size);
        ASSERT_TRUE(sample::write_product(path, 7, size));
        std::vector<unsigned char> expected = sample::make_product(7, size);
        expected.resize(image_length, 0);
        ReadOutcome outcome = open_and_read(path);
        ASSERT_TRUE(outcome.ok);
        EXPECT_TRUE(outcome.destination == expected);
    }
}

TEST(ProductFile, FailedReadsLeaveTheDestinationUnchanged)
{
    TempDir dir;
    test::write_file(dir / "empty", "");
    mkdir((dir / "folder").c_str(), 0755);
    // None of these yields record 1: an empty file, a folder, `/dev/null`, and a name that does
    // not exist yet.
    const std::string paths[] = {dir / "empty", dir / "folder", "/dev/null", dir / "missing"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ReadOutcome outcome = open_and_read(path);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(std::all_of(outcome.destination.begin(), outcome.destination.end(),
                                [](unsigned char c) { return c == 0xA5; }));
    }
    // The open created the missing file, empty, and left it in place.
    struct stat st;
    ASSERT_EQ(stat((dir / "missing").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // `umask` can only be read by setting it, so it is set to 0 and then put straight back.
    const mode_t mask = umask(0);
    umask(mask);
    // The mode is 0664 less the umask. For example, a umask of 022 gives 0644.
    EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);
}

TEST(ProductFile, LaterReadsServeTheHeldRecordWithoutTheFile)
{
    TempDir dir;
    const std::string path = dir / "p";
    ASSERT_TRUE(sample::write_product(path, 3));
    open_product_file(path);
    ASSERT_TRUE(read_product_record(1, rec.buffer));
    // The file changes under the run: the held record still answers.
    test::write_file(path, "");
    ASSERT_TRUE(read_product_record(1, rec.buffer));
    EXPECT_TRUE(std::equal(rec.buffer, rec.buffer + image_length, sample::make_product(3).begin()));
    // Only record 1 is served: 0 and 2 fail even while record 1 is held.
    EXPECT_FALSE(read_product_record(0, rec.buffer));
    EXPECT_FALSE(read_product_record(2, rec.buffer));
    close_product_file();
    EXPECT_FALSE(product_file_connected());
}

}  // namespace
}  // namespace qm
