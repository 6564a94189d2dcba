// Black/white list matching of names against RE2 patterns (unanchored).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

// With `white` set: true when a pattern matches `text` (false for an empty list). With it clear
// (blacklist use): false when a pattern matches, true otherwise. Compiled patterns are cached; a
// pattern that does not compile never matches and is logged once.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns, bool white);

}  // namespace agent::host
