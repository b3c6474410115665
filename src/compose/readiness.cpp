#include "compose/readiness.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "compose/runner.hpp"

namespace belvane {

namespace {

constexpr std::string_view kDocker = "docker";

Result<ContainerState> inspectState(const server& s, const Context& ctx, std::string_view id) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kDocker,
                     {"inspect", "--format", "{{json .State}}", std::string(id)});
  if (!r.status) return fail(r.status.error());
  return parseContainerState(r.output);
}

}  // namespace

Result<ContainerState> parseContainerState(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected container state " + std::string(json)); };
  if (!j.is_object()) return bad();
  auto status = j.find("Status");
  if (status == j.end() || !status->is_string()) return bad();
  ContainerState st;
  st.status = status->get<std::string>();
  if (auto v = j.find("Running"); v != j.end() && v->is_boolean()) st.running = v->get<bool>();
  if (auto v = j.find("Restarting"); v != j.end() && v->is_boolean()) {
    st.restarting = v->get<bool>();
  }
  if (auto v = j.find("ExitCode"); v != j.end() && v->is_number_integer()) {
    st.exitCode = v->get<int64_t>();
  }
  if (auto h = j.find("Health"); h != j.end() && h->is_object()) {
    if (auto hs = h->find("Status"); hs != h->end() && hs->is_string()) {
      st.health = hs->get<std::string>();
    }
  }
  return st;
}

std::string describeState(const ContainerState& st) {
  std::string out = st.status.empty() ? "unknown" : st.status;
  if (!st.running && !st.restarting && st.status != "created") {
    out += " with exit code " + std::to_string(st.exitCode);
  }
  if (st.health) out += ", health " + *st.health;
  return out;
}

Status waitContainerReady(const server& s, const Context& ctx, std::string_view id) {
  const auto deadline = Context::Clock::now() + s.cfg.CmdTimeout;
  std::string last = "never inspected";
  int64_t polls = 0;
  int seenRunning = 0;  // consecutive polls that saw it running
  auto notReady = [&] {
    return fail("new container " + std::string(id) + " is not ready: " + last);
  };
  for (;;) {
    ++polls;
    Result<ContainerState> st = inspectState(s, ctx, id);
    bool checked = false;  // it declares a health check
    if (!st) {
      last = st.error().text();
      seenRunning = 0;
    } else {
      last = describeState(*st);
      checked = st->health.has_value();
      if (checked) {
        if (*st->health == "healthy") return {};
        if (*st->health == "unhealthy") return notReady();
      } else if (st->running && !st->restarting) {
        if (++seenRunning >= 2) return {};
      } else {
        seenRunning = 0;
      }
    }
    // A health check decides for itself how long it may take to start; only CmdTimeout bounds
    // that. Without one, a container gets HealthRetries polls to be seen running.
    if (!checked && seenRunning == 0 && polls >= s.cfg.HealthRetries) return notReady();
    if (Context::Clock::now() + s.cfg.HealthWait > deadline) {
      last += " after " + std::to_string(polls) + " checks";
      return notReady();
    }
    std::this_thread::sleep_for(s.cfg.HealthWait);
  }
}

}  // namespace belvane
