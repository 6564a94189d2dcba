// Number parsing with the fallbacks the agent documents: callers that ignore `ok` get 0 for text
// that is not a number ("unparsable counts as 0"). Semantics are those of Go's strconv with base
// 10: no blanks, an optional sign (none for unsigned), and on overflow the nearest limit (±Inf for
// floats) with ok false.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

template <class T>
struct Parsed {
  T value{};
  bool ok = false;
};

Parsed<int64_t> ParseInt64(std::string_view s);
Parsed<uint64_t> ParseUint64(std::string_view s);
// Decimal or hexadecimal ("0x1p-2") floating point, "inf"/"infinity" with an optional sign and
// "nan", letter case ignored. A too small number is 0 (or subnormal) and ok.
Parsed<double> ParseFloat(std::string_view s);

}  // namespace common
