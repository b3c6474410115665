// The service record: the configuration every request handler and worker reads. Exactly one
// exists in the process; tests make their own.
//
// `cfg` is read-only; the locks live with what they guard (the task table's `mu`, for one).
#pragma once

#include <utility>

#include "service/record/config.hpp"

namespace belvane {

struct server {
  explicit server(config c) : cfg(std::move(c)) {}
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  const config cfg;
};

}  // namespace belvane
