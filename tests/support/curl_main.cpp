#include <gtest/gtest.h>

#include "base/http_client.hpp"

namespace {

class HTTPClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { belvane::initHTTPClient(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new HTTPClientEnvironment);
  return RUN_ALL_TESTS();
}
