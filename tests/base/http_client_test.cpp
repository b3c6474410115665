#include "base/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace belvane::curl {
namespace {

// Only a host that is the loopback interface skips the proxy variables; one that merely looks
// like it must go through the proxy like any other.
TEST(LoopbackHost, NamesOnlyTheLoopbackInterface) {
  struct Case {
    std::string url;
    std::string want;  // empty: not loopback
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/belvane/healthz", "127.0.0.1"},
      {"https://127.1.2.3/x", "127.1.2.3"},
      {"http://127.255.255.255/", "127.255.255.255"},
      {"http://127.1/", "127.0.0.1"},  // the short and numeric forms, as libcurl dials them
      {"http://2130706433/", "127.0.0.1"},
      {"http://[::1]:2019/config", "::1"},
      {"http://[0:0:0:0:0:0:0:1]/", "::1"},
      {"http://[::ffff:127.0.0.1]/", "::ffff:127.0.0.1"},
      {"http://localhost:2019/", "localhost"},
      {"http://LOCALHOST/", "LOCALHOST"},
      {"http://127.example.com/", ""},
      {"http://127.0.0.1.example.com/", ""},
      {"http://localhost.example.com/", ""},
      {"http://127.0.0.1@example.com/", ""},
      {"http://example.com/127.0.0.1", ""},
      {"http://example.com/", ""},
      {"http://10.0.0.1/", ""},
      {"http://128.0.0.1/", ""},
      {"http://0.0.0.0/", ""},
      {"http://[::2]/", ""},
      {"http://[::ffff:10.0.0.1]/", ""},
      {"http://[zz/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(loopbackHost(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace belvane::curl
