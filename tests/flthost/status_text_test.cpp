// flthost turns every status of the public header into words: a code added
// to the header without a text would reach users as a bare number.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "status_text.h"

namespace {

struct Defined {
    std::string name;
    int32_t code;
};

// Every status code the public header defines: FLT_SUCCESS, FLT_INFO_*
// and FLT_ERR_*, as "#define NAME VALUE" or "#define NAME (VALUE)".
std::vector<Defined> HeaderStatusCodes() {
    std::ifstream in(SGIFLT_SOURCE_DIR "/include/sgiflt.h");
    const std::regex define(R"(^#define\s+(FLT_SUCCESS|FLT_INFO_\w+|FLT_ERR_\w+)\s+\(?\s*(-?\d+)\s*\)?)");
    std::vector<Defined> out;
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, define)) out.push_back({m[1], std::stoi(m[2])});
    return out;
}

TEST(StatusText, NamesEveryCodeOfThePublicHeader) {
    const std::vector<Defined> codes = HeaderStatusCodes();
    ASSERT_GE(codes.size(), 12u) << "the header's status codes were not found";
    for (const Defined &d : codes) {
        const char *name = StatusName(d.code);
        ASSERT_NE(name, nullptr) << d.name << " has no text";
        EXPECT_EQ(std::string(name), d.name);
        const char *operation = d.code == 0 ? "fltInfo" : "fltLoad";
        EXPECT_EQ(DescribeStatus(d.code, operation).find("unexpected"), std::string::npos) << d.name;
    }
}

TEST(StatusText, ACodeNobodyDefinedIsShownAsANumber) {
    EXPECT_EQ(StatusName(-4242), nullptr);
    EXPECT_EQ(DescribeStatus(-4242, "fltSave"), "unexpected status from fltSave (status -4242)");
    // 0 means a short header only from fltInfo; from fltLoad it is a sink's value.
    EXPECT_EQ(DescribeStatus(0, "fltLoad"), "unexpected status from fltLoad (status 0)");
}

}  // namespace
