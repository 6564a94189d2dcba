/*
 * Keeps options in a map sorted by name and fills them from an argument list. String and Bool
 * register an option and hand out a pointer to its value, which Parse later overwrites in place,
 * so options must be defined before parsing and read after it. Parse also records which names were
 * given and what arguments remain; for help and errors it returns the Usage text instead.
 */
#include "common/flags.h"

#include <fmt/format.h>

namespace common {

std::string QuoteText(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 text, compare above 0x20 and pass
  // through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  f.def = def;
  // The value lives on the heap behind f.text, so the caller's pointer does not depend on where
  // the map keeps the Flag.
  f.text = std::make_unique<std::string>(def);
  return f.text.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  f.def = def ? "true" : "false";
  f.isBool = true;
  f.sw = std::make_unique<bool>(def);
  return f.sw.get();
}

namespace {
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    // Only a switch with a one-letter name fits in four characters ("  -v") and gets its
    // description on the same line; longer entries continue on an indented second line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (!f.isBool && !f.def.empty()) line += " (default " + QuoteText(f.def) + ")";
    if (f.isBool && f.def == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::string& out) {
  auto fail = [&](const std::string& msg) {
    out = msg + "\n" + Usage();
    return Result::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as an ordinary argument and ends the options, as does an empty string.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-name=a=b" gives the value "a=b".
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no option of that name is defined, so a program can define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        out = Usage();
        return Result::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A switch never takes the next argument: in "-v false", v becomes true and "false" ends the
      // options as the first remaining argument.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return fail("invalid boolean value " + QuoteText(value) + " for -" + name +
                    ": parse error");
      }
      *f.sw = v;
    } else {
      if (!hasValue && i < args.size()) {
        // The next argument is taken whatever it looks like, even with a leading "-". A repeated
        // option keeps its last value.
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      *f.text = value;
    }
    set_[name] = true;
  }
  // Reached only on success; after help or an error, rest_ is left as it was, while options
  // already parsed keep their new values.
  rest_.assign(args.begin() + long(i), args.end());
  return Result::kOk;
}

}  // namespace common
