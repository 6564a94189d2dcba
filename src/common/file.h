// Line and file helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Reads a whole file; nullopt with `err` set on failure.
std::optional<std::string> ReadFile(const std::string& path, std::string* err = nullptr);
// Reads a whole file and trims white space at both ends; nullopt on failure.
std::optional<std::string> ToTrimString(const std::string& path, std::string* err = nullptr);
// Whether the path exists.
bool IsExist(const std::string& path);
// Creates a directory with its parents, each one made with `mode` less the umask; directories that
// exist are left as they are. Returns the error text, empty on success.
std::string EnsureDir(const std::string& path, mode_t mode = 0777);
// Splits text into lines without their line ends ("\n" or "\r\n"); a last line without a line end
// counts, an empty tail does not.
std::vector<std::string> SplitLines(const std::string& text);
// Reads the next whole line of `f` without its line end; false at end of file. A line longer than
// `max` bytes is read to its end and dropped: `line` is then empty and `*cut` (when given) true.
bool ReadLine(FILE* f, std::string& line, size_t max = SIZE_MAX, bool* cut = nullptr);
// strerror text of errno values, the way messages print errors ("No such file or directory").
std::string ErrnoText(int err);
// The same with the first letter lowered, for messages worded as one sentence ("open x: no such file
// or directory"); a text that starts with an acronym keeps it.
std::string ErrnoTextLower(int err);
// Writes all of `data` to `fd`, going on after interrupted and short writes. Returns 0, or the errno
// value of the failed write (EIO when the system wrote nothing without saying why).
int WriteAll(int fd, std::string_view data);
// The length of the longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8
// character, for texts cut short in log lines.
size_t Utf8PrefixLength(std::string_view text, size_t max);

}  // namespace common
