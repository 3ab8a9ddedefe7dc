// Reading mixlogic.log in tests: the texts of its lines behind their time stamps
// ("Wed, 01 May 2024 12:00:00.123 - text"). A line without a stamp, or a file that ends inside a
// line, fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace stamped_log {

inline std::vector<std::string> Texts(const std::string& path) {
    static const std::regex stamped(
        "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} - "
        "(.*)");
    std::ifstream file(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(all.empty() || all.back() == '\n') << path << " ends inside a line";
    std::vector<std::string> out;
    std::istringstream lines(all);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, m, stamped)) << "unstamped: " << line;
        out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
}

}  // namespace stamped_log
