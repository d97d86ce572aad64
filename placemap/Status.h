// Status: whether an operation of the library worked, and when it did not,
// a message that a program can print as it is: one line that names what was
// wrong ("the place map m.map was made with the threshold 0.8, not 0.67").
//
//   Status s = map.Open(options, "m.map");
//   if (!s.ok()) std::fprintf(stderr, "Placetrace: %s\n", s.message().c_str());
//
// The code tells callers apart the few cases they act on differently.

#ifndef PLACEMAP_STATUS_H_
#define PLACEMAP_STATUS_H_

#include <string>
#include <utility>

namespace placefinder {

class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,  // a file that must exist does not
    kMismatch,  // a map made with other settings than the ones required
    kInvalid,   // settings or input that cannot be used
    kFailed,    // anything else: a file that cannot be read or written
  };

  Status() = default;  // ok
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message) {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status Mismatch(std::string message) {
    return Status(Code::kMismatch, std::move(message));
  }
  static Status Invalid(std::string message) { return Status(Code::kInvalid, std::move(message)); }
  static Status Failed(std::string message) { return Status(Code::kFailed, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Empty when ok().
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace placefinder

#endif  // PLACEMAP_STATUS_H_
