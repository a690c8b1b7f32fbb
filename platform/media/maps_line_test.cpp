/*
 * Checks the parser on single lines and the reader on whole files. The parser tests run tables of
 * well-formed and malformed lines, then cut a valid line short to check that the length is
 * respected. The reader tests go through ReadAll, which collects each parsed line as its start
 * address in decimal, a blank and its path. One reads this process's own mappings; the other uses
 * a temporary file, so that results from a large and a small buffer can be compared exactly.
 */
#include "platform/media/maps_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

TEST(ParseMapsLine, FieldsOfWellFormedLines) {
    // The rows cover a path with a blank in it, a path after a run of blanks, a device with hex
    // letters (fd:1a is 0xfd and 0x1a), a line with no path, and addresses that use all 64 bits.
    struct Case {
        std::string line;
        uintptr_t start, end;
        bool r, w, x;
        uint64_t offset;
        uint32_t major, minor;
        uint64_t inode;
        std::string path;
    } cases[] = {
        {"55a47fb03000-55a47fb05000 r-xp 00001000 08:01 1311 /usr/bin/a b", 0x55a47fb03000, 0x55a47fb05000, true,
         false, true, 0x1000, 8, 1, 1311, "/usr/bin/a b"},
        {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0                          [stack]", 0x7ffd1000, 0x7ffd2000, true,
         true, false, 0, 0, 0, 0, "[stack]"},
        {"7f00-7f01 ---p 00000000 fd:1a 0", 0x7f00, 0x7f01, false, false, false, 0, 0xfd, 0x1a, 0, ""},
        {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0 [vsyscall]", 0xffffffffff600000,
         0xffffffffff601000, false, false, true, 0, 0, 0, 0, "[vsyscall]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        plat::MapsLine m;
        ASSERT_TRUE(plat::ParseMapsLine(c.line.data(), c.line.size(), &m));
        EXPECT_EQ(m.start, c.start);
        EXPECT_EQ(m.end, c.end);
        EXPECT_EQ(m.readable, c.r);
        EXPECT_EQ(m.writable, c.w);
        EXPECT_EQ(m.executable, c.x);
        EXPECT_EQ(m.offset, c.offset);
        EXPECT_EQ(m.deviceMajor, c.major);
        EXPECT_EQ(m.deviceMinor, c.minor);
        EXPECT_EQ(m.inode, c.inode);
        // The path has no terminator, so the string must be built with its length.
        EXPECT_EQ(std::string(m.path, m.pathLength), c.path);
    }
}

TEST(ParseMapsLine, RefusesMalformedLines) {
    const char* lines[] = {
        "",
        "7f00",
        "7f00-",
        "7f01-7f00 r--p 00000000 00:00 0",       // end below start
        "7f00-7f01 rz-p 00000000 00:00 0",       // permission letter
        "7f00-7f01 r--p",                        // no offset
        "7f00-7f01 r--p 00000000 0000 0",        // device without colon
        "7f00-7f01 r--p 00000000 00:00",         // no inode
        "7f00-7f01 r--p 00000000 00:00 0/path",  // path not separated
        "10000000000000000-10000000000000001 r--p 00000000 00:00 0",  // more than 64 bits
        "7f00-7f01 r--p 00000000 00:00 99999999999999999999",        // inode overflow
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        plat::MapsLine m;
        EXPECT_FALSE(plat::ParseMapsLine(line, std::char_traits<char>::length(line), &m));
    }
    // A length cuts the line: the parser never looks past it.
    const std::string line = "7f00-7f01 r--p 00000000 00:00 0 /lib/x";
    plat::MapsLine m;
    // The last 7 bytes are the blank and "/lib/x", so the line now ends at inode 0, which is valid
    // and has an empty path.
    ASSERT_TRUE(plat::ParseMapsLine(line.data(), line.size() - 7, &m));
    EXPECT_EQ(m.pathLength, 0u);
    // 12 bytes leave "7f00-7f01 r-", only two of the four permission letters, though the rest is
    // still in memory behind them.
    EXPECT_FALSE(plat::ParseMapsLine(line.data(), 12, &m));
}

// Builds new strings because m.path points into the buffer, which later reads overwrite. The
// buffer is declared before the reader and so outlives it.
std::vector<std::string> ReadAll(size_t bufferSize, const char* path = "/proc/self/maps") {
    std::vector<char> buffer(bufferSize);
    plat::MapsReader reader(buffer.data(), buffer.size(), path);
    EXPECT_TRUE(reader.ok());
    std::vector<std::string> lines;
    plat::MapsLine m;
    while (reader.Next(&m)) lines.push_back(std::to_string(m.start) + " " + std::string(m.path, m.pathLength));
    return lines;
}

TEST(MapsReader, ReadsThisProcessesMappings) {
    static const int marker = 0;
    const auto here = reinterpret_cast<uintptr_t>(&marker);
    const std::vector<std::string> all = ReadAll(8192);
    ASSERT_FALSE(all.empty());
    bool found = false;
    // Only start addresses are recorded, so this asks for a mapping that begins at or below the
    // marker, not for the one that contains it.
    for (const std::string& l : all) found = found || std::stoull(l.substr(0, l.find(' '))) <= here;
    EXPECT_TRUE(found);
}

// A file of fixed lines, since the process's own mappings change between two reads (the
// sanitizers' allocators map memory at any time).
TEST(MapsReader, LinesLongerThanTheBufferAreSkippedWhole) {
    // A writable array, since mkstemp replaces the six X's in place with the name it chose.
    char path[] = "/tmp/maps_line_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // 5 + 300 + 3 = 308 bytes. With the 48 bytes before it the second line has 356, and the
    // fourth, with the path twice, has 664: both fit in 8192 bytes but not in 96.
    const std::string longPath = "/opt/" + std::string(300, 'x') + ".so";
    const std::string text = "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/a\n"
                             "7f0000000000-7f0000001000 r--p 00000000 08:02 1 " + longPath + "\n"
                             "7f0000002000-7f0000003000 rw-p 00000000 00:00 0\n"
                             "7f0000004000-7f0000005000 r--p 00000000 08:02 2 " + longPath + longPath + "\n"
                             "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n";
    // The whole text must reach the file, or the comparisons below would fail for the wrong
    // reason.
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::vector<std::string> all = ReadAll(8192, path);
    const std::vector<std::string> wanted = {
        std::to_string(0x00400000) + " /usr/bin/a", std::to_string(0x7f0000000000ull) + " " + longPath,
        std::to_string(0x7f0000002000ull) + " ", std::to_string(0x7f0000004000ull) + " " + longPath + longPath,
        std::to_string(0x7ffd00000000ull) + " [stack]"};
    EXPECT_EQ(all, wanted);
    // With a small buffer every line that fits is still read, in order, and no other.
    const std::vector<std::string> small = ReadAll(96, path);
    // The three lines kept have at most 55 bytes. The long ones take several refills of 96 bytes
    // to skip, and the line after each must still be read from its first byte. wanted[2] ends in a
    // blank because its path is empty.
    EXPECT_EQ(small, (std::vector<std::string>{wanted[0], wanted[2], wanted[4]}));
    unlink(path);
}

}  // namespace
