// The request parser of a connection.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <string>

namespace belvane::front {

// A request header longer than this is refused with 431.
inline constexpr size_t kHeaderLimit = 1 << 20;

// Parses one request, keeping only what routing and framing need: no header is stored (so a
// field may be as long as the header limit allows), and the body is dropped as it arrives.
class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader();

  std::string method;
  std::string target;
  unsigned version = 0;
  int hosts = 0;
  bool expectContinue = false;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                       int v, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Whether `ec` from RequestReader::put means malformed input (answered with 400), rather than
// input that is merely incomplete.
bool isParseError(const boost::system::error_code& ec);

}  // namespace belvane::front
