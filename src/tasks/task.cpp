#include "tasks/task.hpp"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "base/quote.hpp"

namespace belvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes two hexadecimal digits at `s[i]` into `out`.
bool hexByte(std::string_view s, size_t i, uint8_t& out) {
  int hi = hexValue(s[i]);
  int lo = hexValue(s[i + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The ID named by the request's "task_id", or the handlers' common refusal.
Result<TaskID> requestedID(const Request& r) {
  std::optional<std::string> text = r.query("task_id");
  if (!text || text->empty()) return fail("invalid task_id parameter");
  std::optional<TaskID> id = parseTaskID(*text);
  if (!id) return fail("invalid task_id parameter");
  return *id;
}

Error unknownTask(const TaskID& id) {
  return Error("task " + quote(formatTaskID(id)) + " does not exist");
}

}  // namespace

std::string formatTaskID(const TaskID& id) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

std::optional<TaskID> parseTaskID(std::string_view text) {
  TaskID id{};
  switch (text.size()) {
    case 32:
      for (size_t i = 0; i < id.size(); ++i) {
        if (!hexByte(text, 2 * i, id[i])) return std::nullopt;
      }
      return id;
    case 36:
      break;
    case 38:
      // The enclosing pair (normally braces) is not examined.
      text = text.substr(1, 36);
      break;
    case 45:
      if (!equalFoldASCII(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      text = text.substr(9);
      break;
    default:
      return std::nullopt;
  }
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  static constexpr size_t kOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < id.size(); ++i) {
    if (!hexByte(text, kOffsets[i], id[i])) return std::nullopt;
  }
  return id;
}

void Task::SetFailed(Error err) {
  Err = std::move(err);
  Status = TaskError;
}

void Task::SetSuccess() {
  Status = TaskSuccess;
}

Status systemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("getrandom: " + errnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::shared_ptr<Task>> taskTable::NewTask(TaskType type) {
  auto task = std::make_shared<Task>();
  if (Status st = random_(task->ID); !st) return fail(st.error());
  task->ID[6] = static_cast<uint8_t>((task->ID[6] & 0x0f) | 0x40);
  task->ID[8] = static_cast<uint8_t>((task->ID[8] & 0x3f) | 0x80);
  task->Ttype = std::move(type);
  tasks_[task->ID] = task;
  return task;
}

std::shared_ptr<Task> taskTable::find(const TaskID& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

Result<JSONValue> taskTable::taskStatus(Response&, const Request& r) {
  Result<TaskID> id = requestedID(r);
  if (!id) return fail(id.error());
  std::map<std::string, std::string> reply;
  {
    std::lock_guard lock(s_.mu);
    std::shared_ptr<Task> task = find(*id);
    if (!task) return fail(unknownTask(*id));
    reply["task_status"] = task->Status;
    reply["task_type"] = task->Ttype;
    if (task->Status == TaskError) reply["task_error"] = task->Err ? task->Err->text() : "";
  }
  return reply;
}

Result<JSONValue> taskTable::taskAck(Response&, const Request& r) {
  Result<TaskID> id = requestedID(r);
  if (!id) return fail(id.error());
  {
    std::lock_guard lock(s_.mu);
    auto it = tasks_.find(*id);
    if (it == tasks_.end()) return fail(unknownTask(*id));
    if (it->second->Status == TaskRunning) return fail("cannot ack running task");
    tasks_.erase(it);
  }
  return JSONValue{};
}

}  // namespace belvane
