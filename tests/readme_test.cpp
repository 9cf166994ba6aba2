// The README shows code and codes that must stay true.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Reads bytes and drops every carriage return, so a checkout with CRLF line ends still matches the
// \n in the searched text. A file that can't be opened gives an empty string.
std::string Read(const std::string &relative) {
    std::ifstream in(std::string(SGIFLT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

TEST(ReadmeTest, ShowsTheCompiledHostExampleVerbatim) {
    std::string example = Read("tests/host_example.c");
    ASSERT_FALSE(example.empty());
    EXPECT_NE(Read("README.md").find("```c\n" + example + "```\n"), std::string::npos)
        << "README.md must quote tests/host_example.c exactly";
}

TEST(ReadmeTest, StatusTableListsEveryCodeOfThePublicHeader) {
    std::string readme = Read("README.md");
    std::string header = Read("include/sgiflt.h");
    // Group 1 is the whole name and group 3 the number without its parentheses, so a define of
    // FLT_ERR_X as (-3) asks for a row with -3 and then the name in backticks.
    std::regex code(R"(#define (FLT_(ERR_\w+|SUCCESS|INFO_SHORT_HEADER)) \(?(-?\d+)\)?)");
    int found = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), code), end; it != end; ++it, ++found) {
        std::string row = "| " + (*it)[3].str() + " | `" + (*it)[1].str() + "` |";
        EXPECT_NE(readme.find(row), std::string::npos) << "missing row: " << row;
    }
    // If the pattern matched nothing, the loop would check no row and still pass; this floor
    // prevents that.
    EXPECT_GE(found, 12);
}

}  // namespace
