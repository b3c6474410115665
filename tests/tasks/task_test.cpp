// The task record, new task IDs and the two task routes, called as JSON handlers.
#include "tasks/task.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace belvane {
namespace {

// The target is built from the request's own fields because the parameters have been moved from by
// then. An empty query adds no question mark.
Request get(std::string path, std::string rawQuery) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

// The reply body the route would send.
std::string body(const Result<JSONValue>& result) {
  // Going through writeJSON makes the comparisons cover the exact bytes, including the escapes and
  // the closing line break.
  Response w;
  writeJSON(w, result);
  return w.body;
}

// A random source that never fails and gives one byte throughout, so the resulting ID can be
// written down in advance.
Status fill(uint8_t byte, std::span<uint8_t> out) {
  std::memset(out.data(), byte, out.size());
  return {};
}

TEST(TaskID, NewTasksAreDistinctVersion4UUIDs) {
  taskTable tasks;
  const std::regex canonical(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // Over many draws every random bit has shown both values, so fixed bits stand out.
  TaskID ored{}, anded;
  // Starts with all bits set, so a bit that is ever 0 is cleared for good; ored starts at zero and
  // gathers each bit that is ever 1.
  anded.fill(0xff);
  // NewTask, find and size are called with mu held by the caller, here and in the other tests,
  // whereas the routes are called without it.
  std::lock_guard lock(tasks.mu);
  for (int i = 0; i < 2000; ++i) {
    Result<std::shared_ptr<Task>> task = tasks.NewTask(TaskUpdate);
    ASSERT_TRUE(task) << task.error().text();
    const Task& t = **task;
    // The high half of byte 6 is the version, 4. The top two bits of byte 8 are the variant,
    // binary 10, which is why that digit of the text can only be 8, 9, a or b.
    EXPECT_EQ(t.ID[6] >> 4, 0x4);
    EXPECT_EQ(t.ID[8] >> 6, 0x2);
    for (size_t b = 0; b < 16; ++b) {
      ored[b] |= t.ID[b];
      anded[b] &= t.ID[b];
    }
    std::string text = formatTaskID(t.ID);
    EXPECT_TRUE(std::regex_match(text, canonical)) << text;
    EXPECT_EQ(parseTaskID(text), t.ID);
    EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
    EXPECT_EQ(t.Status, "running");
    EXPECT_EQ(t.Ttype, "update");
    EXPECT_FALSE(t.Err);
    // Compares pointers: the table must hand back the very task it created, not an equal copy.
    EXPECT_EQ(tasks.find(t.ID), *task);
  }
  EXPECT_EQ(tasks.size(), 2000u);
  for (size_t b = 0; b < 16; ++b) {
    // The mask marks the bits that are fixed by design. For byte 6, 0xf0 leaves 0x0f to check:
    // those four bits must all have been 1 at some time and 0 at another. The extra & 0xff drops
    // the high bits that ~ brings in by widening to int.
    uint8_t fixedMask = b == 6 ? 0xf0 : b == 8 ? 0xc0 : 0x00;
    EXPECT_EQ(ored[b] & ~fixedMask & 0xff, ~fixedMask & 0xff) << "byte " << b;
    EXPECT_EQ(anded[b] & ~fixedMask & 0xff, 0) << "byte " << b;
  }
}

// With 0x00 the fixed bits have to be set, with 0xff cleared, and the rest must survive. For 0x5a,
// byte 6 keeps its low half and becomes 0x4a; byte 8 keeps its low six bits, 0x1a, and becomes
// 0x9a.
TEST(TaskID, VersionAndVariantBitsAreForcedBothWays) {
  struct Case {
    uint8_t byte;
    const char* want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const Case& c : cases) {
    taskTable tasks([&](std::span<uint8_t> out) { return fill(c.byte, out); });
    std::lock_guard lock(tasks.mu);
    Result<std::shared_ptr<Task>> task = tasks.NewTask(TaskUpdate);
    ASSERT_TRUE(task);
    EXPECT_EQ(formatTaskID((*task)->ID), c.want);
  }
}

// The source's error must come through word for word, with no task left behind in the table.
TEST(TaskID, FailingRandomSourceCreatesNoTask) {
  taskTable tasks([](std::span<uint8_t>) { return fail("getrandom: " + errnoText(ENOSYS)); });
  std::lock_guard lock(tasks.mu);
  Result<std::shared_ptr<Task>> task = tasks.NewTask(TaskUpdate);
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().text(), "getrandom: function not implemented");
  EXPECT_EQ(tasks.size(), 0u);
}

// A table with a few tasks in known states.
class TaskRoutes : public ::testing::Test {
 protected:
  TaskRoutes() {
    std::lock_guard lock(tasks_.mu);
    running_ = *tasks_.NewTask(TaskUpdate);
    succeeded_ = *tasks_.NewTask(TaskUpdate);
    succeeded_->SetSuccess();
    failed_ = *tasks_.NewTask(TaskUpdate);
    // The quotes, angle brackets and ampersand are there for the JSON escaping, and the wrapped
    // error shows that prefix and cause reach the client as one message.
    failed_->SetFailed(
        Error::wrap("failed to download new compose file \"u\": ", Error("<lost> & \"found\"")));
  }

  Result<JSONValue> status(const std::string& rawQuery) {
    Response w;
    return tasks_.taskStatus(w, get("/belvane/task_status", rawQuery));
  }
  Result<JSONValue> ack(const std::string& rawQuery) {
    Response w;
    Request r = get("/belvane/task_ack", rawQuery);
    // get() fills in GET, while the ack route is called with POST.
    r.method = "POST";
    return tasks_.taskAck(w, r);
  }
  static std::string q(const std::shared_ptr<Task>& t) { return "task_id=" + formatTaskID(t->ID); }

  taskTable tasks_;
  // These pointers keep the tasks alive after an ack has dropped them from the table, so their IDs
  // can still be read.
  std::shared_ptr<Task> running_, succeeded_, failed_;
};

TEST_F(TaskRoutes, StatusRepliesListTheOutcome) {
  EXPECT_EQ(body(status(q(running_))), R"({"task_status":"running","task_type":"update"})"
                                       "\n");
  Result<JSONValue> ok = status(q(succeeded_));
  ASSERT_TRUE(ok);
  using Object = std::map<std::string, std::string>;
  EXPECT_EQ(std::get<Object>(*ok), (Object{{"task_status", "success"}, {"task_type", "update"}}));
  EXPECT_EQ(body(status(q(failed_))),
            R"({"task_error":"failed to download new compose file \"u\": \u003clost\u003e )"
            R"(\u0026 \"found\"","task_status":"error","task_type":"update"})"
            "\n");
}

TEST_F(TaskRoutes, EveryAcceptedFormFindsTheSameTask) {
  std::string canon = formatTaskID(succeeded_->ID);
  std::string upper = canon;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = canon;
  std::erase(bare, '-');
  // The last form joins upper-case and lower-case digits, so a parser that settles on one case for
  // the whole ID would fail.
  for (std::string form : {canon, upper, "{" + canon + "}", "urn:uuid:" + canon,
                           "URN:UUID:" + upper, bare, upper.substr(0, 8) + "-" + canon.substr(9)}) {
    // The query is decoded: braces and colons may arrive escaped.
    Result<JSONValue> reply = status("task_id=" + form);
    ASSERT_TRUE(reply) << form << ": " << reply.error().text();
    EXPECT_EQ(body(reply), R"({"task_status":"success","task_type":"update"})"
                           "\n")
        << form;
  }
  EXPECT_TRUE(status("task_id=%7B" + canon + "%7D"));
  EXPECT_TRUE(status("other=1&task_id=urn%3Auuid%3A" + canon));
}

TEST_F(TaskRoutes, RefusedParametersAndUnknownTasks) {
  // A well-formed ID that the table doesn't hold, so a lookup fails on absence and not on syntax.
  const TaskID unknownID = *parseTaskID("00000000-0000-4000-8000-0000000000aa");
  struct Case {
    std::string rawQuery;
    std::string error;
  } cases[] = {
      {"", "invalid task_id parameter"},
      {"task_id=", "invalid task_id parameter"},
      {"task_id", "invalid task_id parameter"},
      {"taskid=" + formatTaskID(succeeded_->ID), "invalid task_id parameter"},
      {"task_id=xyz", "invalid task_id parameter"},
      {"task_id=" + formatTaskID(succeeded_->ID).replace(8, 1, "x"), "invalid task_id parameter"},
      // The first value counts, even when a later one would name a task.
      {"task_id=bad&task_id=" + formatTaskID(succeeded_->ID), "invalid task_id parameter"},
      // Unknown IDs are reported in canonical form, whatever form the request used.
      {"task_id=00000000-0000-4000-8000-0000000000AA",
       "task \"00000000-0000-4000-8000-0000000000aa\" does not exist"},
      {"task_id={00000000-0000-4000-8000-0000000000aa}",
       "task \"00000000-0000-4000-8000-0000000000aa\" does not exist"},
      {"task_id=URN:uuid:00000000-0000-4000-8000-0000000000aA",
       "task \"00000000-0000-4000-8000-0000000000aa\" does not exist"},
      {"task_id=00000000000040008000"
       "0000000000aa",
       "task \"00000000-0000-4000-8000-0000000000aa\" does not exist"},
  };
  for (const Case& c : cases) {
    // Both routes must refuse with the same words, so each case runs through status and then ack.
    for (bool isAck : {false, true}) {
      Result<JSONValue> reply = isAck ? ack(c.rawQuery) : status(c.rawQuery);
      ASSERT_FALSE(reply) << c.rawQuery;
      EXPECT_EQ(reply.error().text(), c.error) << c.rawQuery << (isAck ? " (ack)" : "");
    }
  }
  // Refused requests may neither create nor remove a task: the fixture's three must still be
  // there.
  std::lock_guard lock(tasks_.mu);
  EXPECT_EQ(tasks_.size(), 3u);
  EXPECT_FALSE(tasks_.find(unknownID));
}

// A running task must survive its ack so that its outcome can still be fetched. A finished one
// goes at the first ack, and from then on both routes treat its ID like one that never existed.
TEST_F(TaskRoutes, AckRemovesOnlyFinishedTasks) {
  Result<JSONValue> refused = ack(q(running_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot ack running task");
  EXPECT_TRUE(status(q(running_))) << "a refused ack keeps the task";

  for (const auto& t : {succeeded_, failed_}) {
    Result<JSONValue> first = ack(q(t));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(body(first), R"({"status":"ok"})"
                           "\n");
    std::string gone = "task \"" + formatTaskID(t->ID) + "\" does not exist";
    Result<JSONValue> second = ack(q(t));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), gone);
    Result<JSONValue> after = status(q(t));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), gone);
  }
  {
    std::lock_guard lock(tasks_.mu);
    // The refused task finishes and can then be acknowledged, so the refusal depends on the state
    // at that moment. The block gives up mu before the route is called.
    running_->SetSuccess();
  }
  EXPECT_TRUE(ack(q(running_)));
  std::lock_guard lock(tasks_.mu);
  EXPECT_EQ(tasks_.size(), 0u);
}

TEST_F(TaskRoutes, StatusNeverSeesErrorWithoutItsMessage) {
  // A worker records its outcome while readers poll; each read is all-or-nothing.
  std::shared_ptr<Task> t;
  {
    std::lock_guard lock(tasks_.mu);
    t = *tasks_.NewTask(TaskUpdate);
  }
  // The worker may get the lock before the first poll or after the last, so the loop accepts
  // either state. What it rules out is a mixture: an error without its message, or a message while
  // still running.
  std::thread worker([&] {
    std::lock_guard lock(tasks_.mu);
    t->SetFailed(Error("boom"));
  });
  using Object = std::map<std::string, std::string>;
  for (int i = 0; i < 200; ++i) {
    Result<JSONValue> reply = status(q(t));
    ASSERT_TRUE(reply);
    const Object& o = std::get<Object>(*reply);
    if (o.at("task_status") == "error") {
      EXPECT_EQ(o.at("task_error"), "boom");
    } else {
      EXPECT_EQ(o.at("task_status"), "running");
      EXPECT_EQ(o.count("task_error"), 0u);
    }
  }
  // The worker uses t by reference, so it has to end before t goes out of scope.
  worker.join();
}

}  // namespace
}  // namespace belvane
