/*
 * Turns JSON text into an nlohmann document while reporting problems in the words of Go's decoder.
 * ParseJson first runs Scanner, a byte-driven state machine that yields the syntax message, then
 * repairTexts, which rewrites text the library would refuse, and last the library's own parser.
 * The repair reads ahead on the strength of a successful scan, so that order matters. JsonErr
 * carries the first error and the current place in the document, which Scope objects keep up to
 * date while the header's templates read fields.
 */
#include "common/json_read.h"

#include <fmt/format.h>

namespace common {

// ---- JsonErr

void JsonErr::SetSyntax(std::string text) {
  // A JsonErr that already holds an error keeps it, so ParseJson given such an object can fail and
  // still show the older text. Clear makes it usable again.
  if (kind_ != Kind::kNone) return;
  kind_ = Kind::kSyntax;
  text_ = std::move(text);
}

void JsonErr::SetType(const std::string& value, std::string_view type) {
  if (kind_ != Kind::kNone) return;
  kind_ = Kind::kType;
  value_ = value;
  type_ = std::string(type);
  // The record name is copied because current_ changes back when the enclosing Scope ends, while
  // the error has to outlive it.
  struct_ = current_;
  field_.clear();
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i) field_ += '.';
    field_ += path_[i];
  }
  if (!struct_.empty() || !field_.empty()) {
    text_ = "json: cannot unmarshal " + value_ + " into Go struct field " + struct_ + "." + field_ +
            " of type " + type_;
  } else {
    text_ = "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
  }
}

// path_ and current_ stay, since they belong to the Scopes still alive and not to the recorded
// error.
void JsonErr::Clear() {
  kind_ = Kind::kNone;
  text_.clear();
  value_.clear();
  struct_.clear();
  field_.clear();
  type_.clear();
}

// Remembers the old depth and record name before changing either. An empty structName leaves
// current_ alone, so an error in a plain field names the record that holds it.
JsonErr::Scope::Scope(JsonErr& err, std::string_view key, std::string_view structName)
    : err_(err), depth_(err.path_.size()), prevStruct_(err.current_) {
  if (!key.empty()) err_.path_.emplace_back(key);
  if (!structName.empty()) err_.current_ = std::string(structName);
}

// Cuts the path back to its saved length, which works whether or not a key was added. Scopes must
// end in the reverse order of their creation, as nested locals do.
JsonErr::Scope::~Scope() {
  err_.path_.resize(depth_);
  err_.current_ = std::move(prevStruct_);
}

namespace detail {
std::string numberText(double v) { return fmt::format("{}", v); }
}  // namespace detail

// ---- key folding

namespace {

// Appends the folded form of `in`: ASCII letters upper-cased, and the non-ASCII letters whose
// case folding lands on an ASCII letter replaced by it.
std::string foldKey(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    unsigned char c = in[i];
    if (c < 0x80) {
      out.push_back((c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c));
      ++i;
      continue;
    }
    std::string_view rest = in.substr(i);
    if (rest.substr(0, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out.push_back('K');
      i += 3;
    } else if (rest.substr(0, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out.push_back('S');
      i += 2;
    } else if (rest.substr(0, 2) == "\xC4\xB0" || rest.substr(0, 2) == "\xC4\xB1") {  // İ, ı
      out.push_back('I');
      i += 2;
    } else {
      // Other letters are copied unchanged, one byte at a time, so é and É stay different keys.
      out.push_back(char(c));
      ++i;
    }
  }
  return out;
}

}  // namespace

// The direct comparison spares the two folded copies when the keys are identical. Differing
// lengths can't rule out a match, because folding shrinks some letters from two or three bytes to
// one.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldKey(a) == foldKey(b);
}

// ---- Go's syntax check

namespace {

// The quoted form of an offending byte in Go's messages.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string body;
  switch (c) {
    case '\\': body = "\\\\"; break;
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        body = fmt::format("\\x{:02x}", c);
      } else if (c < 0x80) {
        body = std::string(1, char(c));
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        body = fmt::format("\\u{:04x}", c);
      } else {  // the byte read as the code point U+00xx, in UTF-8
        // For 0xE9 this gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, the UTF-8 form of é.
        body.push_back(char(0xC0 | (c >> 6)));
        body.push_back(char(0x80 | (c & 0x3F)));
      }
  }
  return "'" + body + "'";
}

// Checks one text per instance, as state_, stack_ and err_ carry over from byte to byte. Nesting
// lives in stack_ rather than in recursive calls, so deep input doesn't grow the call stack.
class Scanner {
 public:
  // Returns the error text, empty when `text` is one valid value.
  std::string Check(std::string_view text) {
    for (unsigned char c : text) {
      step(c);
      if (!err_.empty()) return err_;
    }
    if (endTop_) return "";
    // A number has no closing mark, so "12" still sits in S1 at the end. The extra space ends it
    // through endValue, which sets endTop_. With "[1" the array stays open and no error arises,
    // giving the unexpected-end text; with "tru" the space itself is reported as the invalid
    // character.
    step(' ');
    if (endTop_ && err_.empty()) return "";
    if (err_.empty()) return "unexpected end of JSON input";
    return err_;
  }

 private:
  enum State {
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue, EndTop,
    InString, InStringEsc, EscU, EscU1, EscU12, EscU123,
    Neg, S1, S0, Dot, Dot0, E, ESign, E0,
    T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, Error,
  };
  enum Parse { ObjectKey, ObjectValue, ArrayValue };
  // Depth 10000 is accepted; the bracket that opens level 10001 fails.
  static constexpr size_t kMaxDepth = 10000;

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  void fail(unsigned char c, const char* context) {
    state_ = Error;
    if (err_.empty()) err_ = "invalid character " + quoteChar(c) + " " + context;
  }
  // Callers set state_ before this call, so that Error from a failed depth check is not
  // overwritten.
  void push(unsigned char c, Parse p) {
    stack_.push_back(p);
    if (stack_.size() > kMaxDepth) fail(c, "exceeded max depth");
  }
  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = EndTop;
      endTop_ = true;
    } else {
      state_ = EndValue;
    }
  }
  void literal(unsigned char c, unsigned char want, State next, const char* context) {
    if (c == want) {
      state_ = next;
    } else {
      fail(c, context);
    }
  }

  void step(unsigned char c) {
    switch (state_) {
      case Error:
        return;
      case BeginValueOrEmpty:
        if (isSpace(c)) return;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case BeginValue:
        return beginValue(c);
      case BeginStringOrEmpty:
        if (isSpace(c)) return;
        if (c == '}') {
          // "{}" has no member, yet endValue accepts '}' only in ObjectValue, so the top entry is
          // switched first.
          stack_.back() = ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case BeginString:
        return beginString(c);
      case EndValue:
        return endValue(c);
      case EndTop:
        if (!isSpace(c)) fail(c, "after top-level value");
        return;
      case InString:
        if (c == '"') {
          state_ = EndValue;
        } else if (c == '\\') {
          state_ = InStringEsc;
        } else if (c < 0x20) {
          // Control bytes must be written as escapes. Bytes from 0x80 up pass unchecked here and
          // are left to repairTexts.
          fail(c, "in string literal");
        }
        return;
      case InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = InString;
            return;
          case 'u':
            state_ = EscU;
            return;
        }
        return fail(c, "in string escape code");
      case EscU:
      case EscU1:
      case EscU12:
      case EscU123:
        if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
        // Counts the four hex digits by state and then returns to the string. Surrogate pairing
        // isn't judged here.
        state_ = state_ == EscU ? EscU1 : state_ == EscU1 ? EscU12 : state_ == EscU12 ? EscU123 : InString;
        return;
      case Neg:
        if (c == '0') {
          state_ = S0;
        } else if (c >= '1' && c <= '9') {
          state_ = S1;
        } else {
          fail(c, "in numeric literal");
        }
        return;
      case S1:
        // Digits after a leading 1 to 9 loop here, while S0 takes no digit: in "01" the 1 reaches
        // endValue and is reported as following the top-level value.
        if (isDigit(c)) return;
        [[fallthrough]];
      case S0:
        if (c == '.') {
          state_ = Dot;
        } else if (c == 'e' || c == 'E') {
          state_ = E;
        } else {
          // The byte after a number belongs to what surrounds it, so it is handed on: in "[1]" the
          // ']' both ends the 1 and closes the array.
          endValue(c);
        }
        return;
      case Dot:
        if (isDigit(c)) {
          state_ = Dot0;
        } else {
          fail(c, "after decimal point in numeric literal");
        }
        return;
      case Dot0:
        if (isDigit(c)) return;
        if (c == 'e' || c == 'E') {
          state_ = E;
          return;
        }
        return endValue(c);
      case E:
        if (c == '+' || c == '-') {
          state_ = ESign;
          return;
        }
        [[fallthrough]];
      case ESign:
        if (isDigit(c)) {
          state_ = E0;
        } else {
          fail(c, "in exponent of numeric literal");
        }
        return;
      case E0:
        if (isDigit(c)) return;
        return endValue(c);
      case T: return literal(c, 'r', Tr, "in literal true (expecting 'r')");
      case Tr: return literal(c, 'u', Tru, "in literal true (expecting 'u')");
      case Tru: return literal(c, 'e', EndValue, "in literal true (expecting 'e')");
      case F: return literal(c, 'a', Fa, "in literal false (expecting 'a')");
      case Fa: return literal(c, 'l', Fal, "in literal false (expecting 'l')");
      case Fal: return literal(c, 's', Fals, "in literal false (expecting 's')");
      case Fals: return literal(c, 'e', EndValue, "in literal false (expecting 'e')");
      case N: return literal(c, 'u', Nu, "in literal null (expecting 'u')");
      case Nu: return literal(c, 'l', Nul, "in literal null (expecting 'l')");
      case Nul: return literal(c, 'l', EndValue, "in literal null (expecting 'l')");
    }
  }

  void beginValue(unsigned char c) {
    if (isSpace(c)) return;
    switch (c) {
      case '{':
        state_ = BeginStringOrEmpty;
        return push(c, ObjectKey);
      case '[':
        state_ = BeginValueOrEmpty;
        return push(c, ArrayValue);
      case '"': state_ = InString; return;
      case '-': state_ = Neg; return;
      case '0': state_ = S0; return;
      case 't': state_ = T; return;
      case 'f': state_ = F; return;
      case 'n': state_ = N; return;
    }
    if (c >= '1' && c <= '9') {
      state_ = S1;
      return;
    }
    fail(c, "looking for beginning of value");
  }

  void beginString(unsigned char c) {
    if (isSpace(c)) return;
    if (c == '"') {
      state_ = InString;
      return;
    }
    fail(c, "looking for beginning of object key string");
  }

  void endValue(unsigned char c) {
    // With no container open the top-level value is done. Scalars finish this way; arrays and
    // objects do so in pop.
    if (stack_.empty()) {
      state_ = EndTop;
      endTop_ = true;
      if (!isSpace(c)) fail(c, "after top-level value");
      return;
    }
    if (isSpace(c)) {
      state_ = EndValue;
      return;
    }
    switch (stack_.back()) {
      case ObjectKey:
        if (c == ':') {
          // The same stack entry flips between ObjectKey and ObjectValue for each member, so the
          // depth counts containers, not members.
          stack_.back() = ObjectValue;
          state_ = BeginValue;
          return;
        }
        return fail(c, "after object key");
      case ObjectValue:
        if (c == ',') {
          stack_.back() = ObjectKey;
          // BeginString rather than BeginStringOrEmpty makes {"a":1,} an error; the array branch
          // uses BeginValue for the same reason.
          state_ = BeginString;
          return;
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case ArrayValue:
        if (c == ',') {
          state_ = BeginValue;
          return;
        }
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
  }

  State state_ = BeginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  std::string err_;
};

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not one.
size_t validRuneLen(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // A missing byte fails the test, so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second byte rules out overlong forms: E0 80 80 would spell U+0000 in three bytes.
  // F0 and F4 are bounded likewise, F4 to stay within U+10FFFF.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

int hexValue(std::string_view s, size_t at) {  // the four hex digits of a \u escape
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Rewrites texts of a syntactically valid document so that invalid UTF-8 bytes and unpaired
// surrogate escapes read as U+FFFD (the parser underneath rejects them). Returns false when
// nothing needed a change.
bool repairTexts(std::string_view in, std::string& out) {
  bool changed = false;
  bool inString = false;
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    unsigned char c = in[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(char(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\') {
      // The syntax check guarantees a byte after the backslash. Copying both together keeps an
      // escaped quote from being taken for the end of the string.
      if (in[i + 1] != 'u') {
        out.append(in.substr(i, 2));
        i += 2;
        continue;
      }
      int cp = hexValue(in, i + 2);
      // A pair takes twelve bytes, i to i + 11, and is copied whole only when a low surrogate
      // follows the high one.
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 11 < in.size() && in[i + 6] == '\\' &&
          in[i + 7] == 'u') {
        int lo = hexValue(in, i + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        out.append("\\ufffd");
        changed = true;
      } else {
        out.append(in.substr(i, 6));
      }
      i += 6;
    } else {
      size_t n = validRuneLen(in.substr(i));
      if (n == 0) {
        // Each bad byte gets its own U+FFFD: E2 82 before a closing quote yields two. One byte
        // becomes three, so `out` can outgrow the reserve.
        out.append("\xEF\xBF\xBD");
        changed = true;
        ++i;
      } else {
        out.append(in.substr(i, n));
        i += n;
      }
    }
  }
  return changed;
}

// `out` is untouched after a syntax error but holds a discarded value when the library's parser
// gives up.
template <class J>
bool parseJson(std::string_view text, J& out, JsonErr& err) {
  std::string msg = CheckJsonSyntax(text);
  if (!msg.empty()) {
    err.SetSyntax(std::move(msg));
    return false;
  }
  std::string repaired;
  // `src` may point into `repaired`, which therefore has to live until parse returns.
  std::string_view src = repairTexts(text, repaired) ? std::string_view(repaired) : text;
  out = J::parse(src, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    err.SetSyntax("json: number out of range");  // a literal beyond the range of a double
    return false;
  }
  return true;
}

}  // namespace

std::string CheckJsonSyntax(std::string_view text) { return Scanner().Check(text); }

bool ParseJson(std::string_view text, nlohmann::json& out, JsonErr& err) {
  return parseJson(text, out, err);
}
bool ParseJson(std::string_view text, nlohmann::ordered_json& out, JsonErr& err) {
  return parseJson(text, out, err);
}

}  // namespace common
