// The service record: the configuration and the lock shared by every request handler and
// update worker. Exactly one exists in the process; tests make their own.
//
// `mu` guards the task table and the mutable fields of every task; `cfg` is read-only.
#pragma once

#include <mutex>

#include "service/record/config.hpp"

namespace belvane {

struct server {
  explicit server(config c) : cfg(std::move(c)) {}
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  const config cfg;
  std::mutex mu;
};

}  // namespace belvane
