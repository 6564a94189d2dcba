// Number parsing for the kernel-file readers and everything else that turns text into numbers. The
// whole text must be the number: no blanks around it. Error texts read like
// `parsing "x": invalid syntax`; callers put the name of the conversion in front when their log
// lines show one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

enum class NumErr { None, Syntax, Range };

// Decimal integers. Unsigned takes no sign; signed takes one '+' or '-'. On a syntax error the value
// is 0; on overflow it is the type's limit in the direction of the sign (what the conversion yields,
// for callers that keep it).
NumErr ParseUint64(std::string_view s, uint64_t& v);
NumErr ParseInt64(std::string_view s, int64_t& v);

// Decimal floating point as the kernel prints it ("inf"/"nan" too, no hexadecimal); a leading '+'
// is skipped. A value beyond double's range either way is Range; the value is then 0.
NumErr ParseDecimal(std::string_view s, double& v);

// Floating point in the C library's syntax: also hexadecimal ("0x10", "0x1p-2"); a too small value
// rounds to 0 or a subnormal and is fine. `v` is left alone on an error.
NumErr ParseFloat(std::string_view s, double& v);

// Unparsable text (or out of range) counts as 0.
int64_t ParseInt64OrZero(std::string_view s);
double ParseFloatOrZero(std::string_view s);

// `parsing "x": invalid syntax` / `parsing "x": value out of range`; with the conversion's name in
// front (`strconv.Atoi: parsing ...`) for log lines that show it.
std::string NumErrText(std::string_view s, NumErr e);
std::string NumErrText(std::string_view conversion, std::string_view s, NumErr e);

}  // namespace common
