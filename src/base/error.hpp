// Error values shared by every subsystem.
//
// An Error carries a message text and, optionally, the error it wraps (its cause). Wrapping
// shows the cause's text after a prefix and keeps the cause reachable, so a caller can still
// find a system error number, or a detail another layer attached (such as the HTTP layer's
// status), anywhere in the chain. Errors are immutable values and safe to copy between threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace belvane {

class Error {
 public:
  explicit Error(std::string msg) : msg_(std::move(msg)) {}
  // An error carrying `detail`, a value of a type of the layer that attaches it.
  template <class Detail>
  static Error withDetail(std::string msg, Detail detail) {
    Error e(std::move(msg));
    e.detail_ = std::move(detail);
    return e;
  }

  // A message that ends with the cause's text and keeps the cause.
  static Error wrap(std::string prefix, Error cause);
  // A file-system error: "OP PATH: description of errnum, in lower case".
  static Error sys(std::string_view op, std::string_view path, int errnum);

  const std::string& text() const { return msg_; }
  const Error* cause() const { return cause_.get(); }
  // The error number of the first file-system error in the chain, or 0.
  int sysErrno() const;
  // The first detail of type `Detail` in the chain, if any.
  template <class Detail>
  const Detail* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* d = std::any_cast<Detail>(&e->detail_)) return d;
    }
    return nullptr;
  }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// The lower-case system description of an error number ("no such file or directory").
std::string errnoText(int errnum);

}  // namespace belvane
