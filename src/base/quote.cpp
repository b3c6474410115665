/*
 * Appends the quoted form to a string presized for the quotes.
 */
#include "base/quote.hpp"

#include "base/escape.hpp"

namespace belvane {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace belvane
