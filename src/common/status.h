// Errors as values: an empty Status is success, otherwise it carries the error's text.
#pragma once

#include <string>
#include <utility>

namespace common {

class Status {
 public:
  Status() = default;
  static Status Error(std::string msg) {
    Status s;
    s.failed_ = true;
    s.msg_ = std::move(msg);
    return s;
  }
  bool ok() const { return !failed_; }
  const std::string& message() const { return msg_; }

 private:
  bool failed_ = false;
  std::string msg_;
};

}  // namespace common
