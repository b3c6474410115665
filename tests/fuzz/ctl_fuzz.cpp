// belvanectl's reading of the service's replies: the first byte picks the route, the next two
// the HTTP status, the rest is the body. Whatever arrives, the client either returns the
// route's value, taken from a 200 reply, or a service error whose message shows the reply only
// in escaped form.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "ctl/client.hpp"

namespace {

using belvane::ctl::Exit;
using belvane::ctl::Failure;
using belvane::ctl::Reply;

void checkExcerpt(std::string_view body) {
  std::string e = belvane::ctl::excerpt(body, 64);
  FUZZ_CHECK(e.size() >= 2 && e.front() == '"', e);
  for (unsigned char c : e) FUZZ_CHECK(c >= 0x20 && c < 0x7f, e);
  FUZZ_CHECK(e.ends_with("...") == (body.size() > 64), e);
}

void checkFailure(const Reply& r, const Failure& f) {
  FUZZ_CHECK(f.exit == Exit::serviceError, f.message);
  FUZZ_CHECK(!f.message.empty(), f.message);
  // Only the service's own error reply is passed on, byte for byte.
  FUZZ_CHECK(f.serviceReply.empty() || f.serviceReply == r.body, f.message);
  if (!f.serviceReply.empty()) FUZZ_CHECK(r.status != 200, f.message);
}

template <class T, class Check>
void run(const Reply& r, const belvane::ctl::Outcome<T>& out, Check check) {
  if (!out) return checkFailure(r, out.error());
  FUZZ_CHECK(r.status == 200, r.body);
  FUZZ_CHECK(out->raw == r.body, r.body);
  check(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Reply r;
  r.status = (data[1] << 8 | data[2]) % 600;
  // Most replies are 200 or an error status; let the fuzzer reach both often.
  if (data[1] == 0) r.status = data[2] % 2 == 0 ? 200 : 400 + data[2] % 100;
  r.contentType = "application/json";
  r.body.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  checkExcerpt(r.body);

  switch (data[0] % 7) {
    case 0:
      run(r, belvane::ctl::healthReply(r),
          [&](const auto&) { FUZZ_CHECK(r.body == "ok", r.body); });
      break;
    case 1:
      run(r, belvane::ctl::taskAcceptedReply(r),
          [&](const auto& v) { FUZZ_CHECK(!v.taskID.empty(), r.body); });
      break;
    case 2:
      run(r, belvane::ctl::releaseReply(r), [](const auto&) {});
      break;
    case 3:
      run(r, belvane::ctl::historyReply(r), [](const auto&) {});
      break;
    case 4:
      run(r, belvane::ctl::taskStateReply(r), [&](const auto& v) {
        FUZZ_CHECK(v.status == "running" || v.status == "success" || v.status == "error", r.body);
      });
      break;
    case 5:
      run(r, belvane::ctl::ackReply(r), [](const auto&) {});
      break;
    case 6:
      run(r, belvane::ctl::accessReply(r), [](const auto&) {});
      break;
  }
  return 0;
}
