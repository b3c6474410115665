/*
 * Builds error texts and chains, in which a wrapper shares ownership of its cause and searches run
 * from the outermost error inwards.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace belvane {

Error Error::wrap(std::string prefix, Error cause) {
  Error e(prefix + cause.text());
  // The cause is moved only now because the line above still reads its text.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::sys(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  Error e(std::move(msg));
  e.errno_ = errnum;
  return e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // A capital second letter suggests an acronym, so such a text keeps its case, while "No such
  // file" becomes "no such file".
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace belvane
