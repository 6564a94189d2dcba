// Number and word helpers shared by the readers: strict parsing with the error texts the log lines
// print, and splitting at runs of white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

// The whole text must be a number (no surrounding blanks). On failure `err` gets a text such as
// `strconv.ParseFloat: parsing "abc": invalid syntax`.
bool ParseFloat(std::string_view s, double& out, std::string* err = nullptr);
bool ParseInt(std::string_view s, int64_t& out, std::string* err = nullptr);
// Unparsable text counts as 0.
double ParseFloatOrZero(std::string_view s);
int64_t ParseIntOrZero(std::string_view s);

// Words of a line, split at runs of blanks, tabs and line ends.
std::vector<std::string> Fields(std::string_view s);
std::string TrimSpace(std::string_view s);
bool IsDigits(std::string_view s);

}  // namespace agent::host
