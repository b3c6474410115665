/*
 * Picks out of Beast's parser callbacks the few facts about a request that are kept, and sorts
 * parser errors into malformed and merely unfinished input.
 */
#include "service/front/request_reader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace belvane::front {

namespace beast = boost::beast;
namespace http = boost::beast::http;

RequestReader::RequestReader() {
  header_limit(kHeaderLimit);
  // Not boost::none: this Beast compares a length against an empty limit as exceeding it.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestReader::on_request_impl(http::verb, string_view methodText, string_view targetText,
                                    int v, error_code&) {
  // Copied, as the views are valid only during the callback.
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = static_cast<unsigned>(v);
}

void RequestReader::on_field_impl(http::field name, string_view, string_view value, error_code&) {
  // A count tells a missing Host (0) from a repeated one (2 or more).
  if (name == http::field::host) ++hosts;
  if (name == http::field::expect && beast::iequals(value, "100-continue")) expectContinue = true;
}

// Errors of other categories, such as a socket's, give false. header_limit gives true, so a caller
// that answers it with 431 has to test for it first.
bool isParseError(const boost::system::error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more;
}

}  // namespace belvane::front
