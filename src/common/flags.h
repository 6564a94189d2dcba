// Command-line options with the syntax our operators' scripts use: "-name", "--name",
// "-name=value", "-name value" for texts, "-name" or "-name=false" for switches; parsing stops at
// the first argument that is not an option, or after "--".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace common {

class FlagSet {
 public:
  enum class Result { kOk, kHelp, kError };

  // `program` is named by the usage text ("Usage of <program>:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Define options; the returned pointers stay valid as long as the set lives.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Parses `args` (without the program name). On kHelp ("-h", "-help") or kError, `out` holds what
  // to print on standard error: the error line (if any) and the usage text.
  Result Parse(const std::vector<std::string>& args, std::string& out);

  // The usage text: "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const { return set_.count(name) > 0; }

 private:
  struct Flag {
    std::string name, usage, def;
    bool isBool = false;
    std::unique_ptr<std::string> text;
    std::unique_ptr<bool> sw;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> set_;
};

// Double-quoted text with the escapes of a Go string literal (for option values in messages).
std::string QuoteText(const std::string& s);

}  // namespace common
