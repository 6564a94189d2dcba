// Errors as values: an empty Status is success, otherwise it carries the error's text. StatusOr<T>
// is a value or the error that kept it from being made.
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

template <class T>
class StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}
  // `status` must be an error.
  StatusOr(Status status) : status_(std::move(status)) {}
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // T{} when not ok.
  const T& value() const { return value_; }
  T& value() { return value_; }

 private:
  T value_{};
  Status status_;
};

}  // namespace common
