#include "platform/media/maps_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ParseMapsLine, FieldsOfWellFormedLines) {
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
    ASSERT_TRUE(plat::ParseMapsLine(line.data(), line.size() - 7, &m));
    EXPECT_EQ(m.pathLength, 0u);
    EXPECT_FALSE(plat::ParseMapsLine(line.data(), 12, &m));
}

std::vector<std::string> ReadAll(size_t bufferSize) {
    std::vector<char> buffer(bufferSize);
    plat::MapsReader reader(buffer.data(), buffer.size());
    EXPECT_TRUE(reader.ok());
    std::vector<std::string> lines;
    plat::MapsLine m;
    while (reader.Next(&m)) lines.push_back(std::to_string(m.start) + " " + std::string(m.path, m.pathLength));
    return lines;
}

TEST(MapsReader, LinesLongerThanTheBufferAreSkippedWhole) {
    static const int marker = 0;
    const auto here = reinterpret_cast<uintptr_t>(&marker);
    const std::vector<std::string> all = ReadAll(8192);
    ASSERT_FALSE(all.empty());
    bool found = false;
    for (const std::string& l : all) found = found || std::stoull(l.substr(0, l.find(' '))) <= here;
    EXPECT_TRUE(found);
    // With a small buffer every line that fits is still read, in order, and no other.
    const std::vector<std::string> small = ReadAll(72);
    size_t next = 0;
    for (const std::string& l : small) {
        while (next < all.size() && all[next] != l) ++next;
        EXPECT_LT(next, all.size()) << l;
    }
    EXPECT_LT(small.size(), all.size());
}

}  // namespace
