/*
 * Produces JSON text piece by piece, with number forms that follow Go. Free functions append one
 * value each to a caller's string; JSONWriter calls them and adds the brackets, colons and commas.
 * It keeps one flag per open container plus a mark set by Key, and beforeValue decides from these
 * whether a comma is due. Floats start from the shortest scientific digits, which appendFixed
 * rearranges when plain notation is wanted.
 */
#include "common/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr uint32_t kBadRune = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i] with the acceptance rules of Go's utf8.DecodeRune (no
// overlong forms, no surrogates, nothing above U+10FFFF). An invalid or cut sequence consumes one
// byte.
uint32_t decodeRune(std::string_view s, size_t i, size_t* size) {
  // Past the end this gives -1, which fails every range test below, so a cut sequence needs no
  // length check.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int b0 = at(0);
  *size = 1;
  auto cont = [](int b, int lo = 0x80, int hi = 0xBF) { return b >= lo && b <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(at(1))) return kBadRune;
    *size = 2;
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    return ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs a higher second byte to bar overlong forms, ED a lower one to bar surrogates.
    int lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(at(1), lo, hi) || !cont(at(2))) return kBadRune;
    *size = 3;
    return ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(at(1), lo, hi) || !cont(at(2)) || !cont(at(3))) return kBadRune;
    *size = 4;
    return ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
  }
  // ASCII bytes end here too, so the caller has to deal with them first.
  return kBadRune;
}

// Fixed notation from the shortest digits ("1.2345e+20" gives "123450000000000000000"). The
// library's own fixed form prints the exact binary value of large numbers instead.
void appendFixed(std::string& out, std::string_view sci) {
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string_view mant = sci.substr(0, e);
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // "1.5e-03" gives digits 15 and dp -2, so two zeros follow "0." for 0.0015; "1.2345e+02" gives
  // dp 3 and 123.45.
  int dp = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits);
  } else if (dp >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
  }
}

template <class F>
bool appendGoFloat(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  // Zero would otherwise fall below 1e-6 and come out with an exponent.
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  char buf[64];
  F a = std::fabs(v);
  bool exp = a < F(1e-6) || a >= F(1e21);
  // The digits are the shortest that read back as the same F, so a float 0.1 prints as 0.1 and not
  // with the extra digits it would have as a double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (!exp) {
    appendFixed(out, std::string_view(buf, n));
    return true;
  }
  // Go writes e-07 as e-7.
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  // `start` marks the first byte not yet copied. Plain bytes only advance i, and flush copies the
  // whole run when an escape or the end is reached.
  size_t start = 0, i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t size;
    uint32_t r = decodeRune(s, i, &size);
    if (r == kBadRune) {
      flush();
      out.append("\\ufffd");
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // there survives.
      start = ++i;
      continue;
    }
    // Valid in JSON but not in JavaScript source.
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out.append("\\u202");
      out.push_back(kHex[r & 0xF]);
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush();
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

bool AppendJSONFloat(std::string& out, double v) { return appendGoFloat(out, v); }
bool AppendJSONFloat32(std::string& out, float v) { return appendGoFloat(out, v); }

std::string FormatJSONFloat(double v) {
  std::string out;
  if (!AppendJSONFloat(out, v)) return nonFinite(v);
  return out;
}

std::string FormatFloatV(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  // 123456 has exponent 5 and stays plain; 1234567 becomes 1.234567e+06. Here the exponent keeps
  // its two digits.
  if (exp < -4 || exp >= 6) return sci;
  std::string out;
  appendFixed(out, sci);
  return out;
}

void AppendJSONInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJSONUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- JSONWriter ----

void JSONWriter::beforeValue() {
  // Key already wrote any comma for this member, so its value must not add another. For
  // {"a":1,"b":2}, Key("a") clears the flag, 1 uses up afterKey_, and Key("b") puts the comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JSONWriter& JSONWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

// Skips beforeValue, as a closing bracket takes no comma. The caller must match each End to its
// Begin.
JSONWriter& JSONWriter::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  beforeValue();
  AppendJSONString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view v) {
  beforeValue();
  AppendJSONString(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  beforeValue();
  AppendJSONInt(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t v) {
  beforeValue();
  AppendJSONUint(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Float(double v) {
  beforeValue();
  // The key may be written already, so null fills the gap and keeps the text valid, while ok_
  // records that a value was lost.
  if (!AppendJSONFloat(out_, v)) {
    out_.append("null");
    ok_ = false;
  }
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JSONWriter& JSONWriter::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

// Inserted as it is, without escaping or checking, so `json` must be one complete value.
JSONWriter& JSONWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace common
