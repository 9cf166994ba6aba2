// The README and the host author's guide (docs/hosts.md) show code and codes
// that must stay true.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Carriage returns are dropped so that a checkout with CRLF line ends still matches the "\n" in
// the searches below. A file that cannot be opened gives an empty string, which is why callers
// check for content or count matches.
std::string Read(const std::string &relative) {
    std::ifstream in(std::string(SGIFLT_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// The first code block of kind `fence` after `heading`; empty when either
// is missing.
std::string BlockAfter(const std::string &text, const std::string &heading, const std::string &fence) {
    // The newline keeps a longer heading that merely begins with the same words from matching.
    size_t section = text.find(heading + "\n");
    if (section == std::string::npos) return "";
    size_t begin = text.find("```" + fence + "\n", section);
    if (begin == std::string::npos) return "";
    // Skips three backticks, the fence word and the newline: 6 characters for "sh".
    begin += 4 + fence.size();
    // The returned text keeps its last newline; a block that is never closed counts as missing.
    size_t end = text.find("```\n", begin);
    return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

TEST(ReadmeTest, ShowsTheCompiledHostExampleVerbatim) {
    std::string example = Read("examples/host_example.c");
    ASSERT_FALSE(example.empty());
    // The closing fence follows the example directly, so the example itself must end in a newline.
    EXPECT_NE(Read("docs/hosts.md").find("```c\n" + example + "```\n"), std::string::npos)
        << "docs/hosts.md must quote examples/host_example.c exactly";
}

// The guide's run-time loading lines are those of the host that the zip
// test builds from the header alone and runs against the DLL.
TEST(ReadmeTest, RunTimeLoadingLinesAreThoseOfTheHeaderOnlyHost) {
    std::string snippet = BlockAfter(Read("docs/hosts.md"), "### Loading the DLL at run time", "c");
    ASSERT_FALSE(snippet.empty());
    std::string host = Read("tests/docs/header_only_host.c");
    ASSERT_FALSE(host.empty());
    std::istringstream block(snippet);
    int lines = 0;
    // Each line is looked up on its own, so the order is not compared, and a blank line matches
    // any newline.
    for (std::string line; std::getline(block, line); ++lines)
        EXPECT_NE(host.find(line + "\n"), std::string::npos) << "not in header_only_host.c: " << line;
    // Keeps the test from passing on a block cut down to almost nothing.
    EXPECT_GE(lines, 4);
}

TEST(ReadmeTest, StatusTableListsEveryCodeOfThePublicHeader) {
    std::string readme = Read("docs/hosts.md");
    std::string header = Read("include/sgiflt.h");
    // Group 1 is the name and group 3 the number without its parentheses: a define of FLT_ERR_X as
    // (-3) needs a row starting "| -3 | `FLT_ERR_X` |".
    std::regex code(R"(#define (FLT_(ERR_\w+|SUCCESS|INFO_SHORT_HEADER)) \(?(-?\d+)\)?)");
    int found = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), code), end; it != end; ++it, ++found) {
        std::string row = "| " + (*it)[3].str() + " | `" + (*it)[1].str() + "` |";
        EXPECT_NE(readme.find(row), std::string::npos) << "missing row: " << row;
    }
    // Without a minimum, an unreadable header or a changed define style would pass with nothing
    // checked.
    EXPECT_GE(found, 12);
}

TEST(ReadmeTest, GettingStartedIsTheTwoMakeCommands) {
    std::string shown = BlockAfter(Read("README.md"), "## Getting started", "sh");
    ASSERT_FALSE(shown.empty());
    std::istringstream block(shown);
    std::vector<std::string> commands;
    for (std::string line; std::getline(block, line);) {
        line = line.substr(0, line.find('#'));  // the comment explains the command
        // On a blank or comment-only line npos + 1 wraps to 0 and everything is erased; the empty
        // entry then fails the comparison.
        line.erase(line.find_last_not_of(' ') + 1);
        commands.push_back(line);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"make demo", "make test"}));
}

TEST(ReadmeTest, NamesOnlyPresetsThatExist) {
    std::string readme = Read("README.md") + Read("docs/flthost.md") + Read("docs/hosts.md");
    std::string presets = Read("CMakePresets.json");
    std::regex used(R"(--preset ([\w-]+))");
    int found = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), used), end; it != end; ++it, ++found) {
        // The closing quote makes the match exact, so a name that is only the start of a preset's
        // name fails.
        std::string name = "\"name\": \"" + (*it)[1].str() + "\"";
        EXPECT_NE(presets.find(name), std::string::npos) << "no preset " << (*it)[1];
    }
    EXPECT_GE(found, 2);
}

}  // namespace
