// belvanectl against a scripted stand-in for the service: what each command sends, prints and
// returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>

#include "ctl/cli.hpp"
#include "support/fake_http.hpp"
#include "support/fixtures.hpp"

namespace belvane::ctl {
namespace {

using belvane::testing::FakeHTTP;
using ::testing::HasSubstr;
using ::testing::Not;
using Request = FakeHTTP::Request;
using Reply = FakeHTTP::Reply;

// A whole reply of the service, and one of its JSON routes.
Reply httpReply(int status, std::string contentType, std::string body) {
  return Reply(status, std::move(body), std::move(contentType));
}
Reply jsonReply(int status, std::string body) {
  return httpReply(status, "application/json", std::move(body));
}

// What one call of the command line left behind: its exit status and the text of both output
// streams.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Polling every 2 ms keeps a followed task short, while the timeouts of 2 s and 5 s leave room for
// a slow machine and still end a hang.
RunSettings fast() {
  RunSettings s;
  s.pollInterval = std::chrono::milliseconds(2);
  s.client.connectTimeout = std::chrono::milliseconds(2000);
  s.client.requestTimeout = std::chrono::milliseconds(5000);
  return s;
}

// Calls run() within this process, with string streams in place of the terminal, so no binary is
// started. Whether progress and colours appear depends on the settings alone.
Ran runCtl(std::vector<std::string> args, const RunSettings& settings = fast()) {
  std::ostringstream out, err;
  int status = run(args, out, err, settings);
  return {status, out.str(), err.str()};
}

Ran runAt(const FakeHTTP& svc, std::vector<std::string> args,
          const RunSettings& settings = fast()) {
  // The address goes in front of the case's own words, so a case can put its options anywhere
  // after it.
  args.insert(args.begin(), {"--url", svc.base()});
  return runCtl(std::move(args), settings);
}

// Replies per path, in order; the last one repeats. A path without replies gets a 404.
FakeHTTP::Handler script(std::map<std::string, std::vector<Reply>> replies) {
  // `served` lives in the closure and counts the requests of each path, which is why the lambda is
  // mutable. The key is the path without its query, and the method is ignored; tests check both
  // through lines().
  return [replies = std::move(replies),
          served = std::map<std::string, size_t>()](const Request& req) mutable {
    auto it = replies.find(req.path());
    if (it == replies.end() || it->second.empty()) {
      return httpReply(404, "text/plain; charset=utf-8", "404 page not found\n");
    }
    size_t i = served[req.path()]++;
    // The index stops at the last reply: with three replies, the fifth request has i = 4 and gets
    // number 2 again.
    return it->second[std::min(i, it->second.size() - 1)];
  };
}

// The requests in the order the server recorded them. The target includes the query, so a wrongly
// encoded parameter shows up here.
std::vector<std::string> lines(const std::vector<Request>& reqs) {
  std::vector<std::string> v;
  for (const auto& r : reqs) v.push_back(r.method + " " + r.target);
  return v;
}

constexpr const char* kTask = "0b5c3a9e-4a6f-4d2b-9c1e-2f7d8e9a0b1c";
const std::string kAccepted = std::string(R"({"task_id":")") + kTask + "\"}\n";
// The line end is a separate literal because \n inside a raw string would be a backslash and an n.
// The replies end in a line end, and --json has to pass it on.
const std::string kRunning = R"({"task_status":"running","task_type":"update"})"
                             "\n";
const std::string kSuccess = R"({"task_status":"success","task_type":"update"})"
                             "\n";
const std::string kAckOK = R"({"status":"ok"})"
                           "\n";

// ---- following an update to its end

struct UpdateOutcome {
  const char* name;
  std::string finalStatus;
  int exit;
  // The outcome line up to " after ". The elapsed time that follows differs from run to run and is
  // not compared.
  std::string outLine;
  std::string errText;  // empty: nothing on standard error
};

class UpdateFollowed : public ::testing::TestWithParam<UpdateOutcome> {};

// Follows one update through acceptance, two running polls and a final status. The acknowledgement
// has to come after the final status and has to be sent for a failed task as well.
TEST_P(UpdateFollowed, PollsUntilTheEndAcknowledgesAndReportsTheOutcome) {
  const auto& c = GetParam();
  FakeHTTP svc(script({
      {"/belvane/quorbin/update", {jsonReply(200, kAccepted)}},
      {"/belvane/task_status",
       {jsonReply(200, kRunning), jsonReply(200, kRunning), jsonReply(200, c.finalStatus)}},
      {"/belvane/task_ack", {jsonReply(200, kAckOK)}},
  }));
  // The version has a plus and a space on purpose. In the query they must become %2B and %20,
  // while the messages for the user show them as typed.
  Ran r = runAt(svc, {"update", "1.2.3+rc 1"});

  EXPECT_EQ(r.status, c.exit);
  std::string status = std::string("GET /belvane/task_status?task_id=") + kTask;
  // Three status requests match the three scripted replies. A fourth would mean that polling went
  // on after the end of the task.
  EXPECT_EQ(lines(svc.requests()),
            (std::vector<std::string>{"POST /belvane/quorbin/update?version=1.2.3%2Brc%201", status,
                                      status, status,
                                      std::string("POST /belvane/task_ack?task_id=") + kTask}));
  EXPECT_THAT(r.out, HasSubstr(std::string("task ") + kTask + " accepted"));
  EXPECT_THAT(r.out, HasSubstr(c.outLine + " after "));
  // Not a terminal: no progress line, no colours.
  EXPECT_THAT(r.out, Not(HasSubstr("\r")));
  EXPECT_THAT(r.out, Not(HasSubstr("\033")));
  if (c.errText.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err, "belvanectl: update failed: " + c.errText + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateFollowed,
    ::testing::Values(
        UpdateOutcome{"success", kSuccess, 0, "update to 1.2.3+rc 1 succeeded", ""},
        UpdateOutcome{
            "composeUpFailed",
            R"({"task_error":"cmd failed: docker-compose -f /data/quorbin/dl/quorbin-1.2.3+rc 1.yaml up -d --force-recreate --remove-orphans\nstderr: ERROR: no such image \u003cx\u003e\n","task_status":"error","task_type":"update"})"
            "\n",
            1, "update to 1.2.3+rc 1 failed",
            "cmd failed: docker-compose -f /data/quorbin/dl/quorbin-1.2.3+rc 1.yaml up -d "
            "--force-recreate --remove-orphans\nstderr: ERROR: no such image <x>\n"},
        UpdateOutcome{
            "proxySwitchFailed",
            R"({"task_error":"caddy API error: 500 Internal Server Error","task_status":"error","task_type":"update"})"
            "\n",
            1, "update to 1.2.3+rc 1 failed", "caddy API error: 500 Internal Server Error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rollback, IsFollowedLikeAnUpdate) {
  const std::string failed =
      R"({"task_error":"new container abc is not ready: exited with exit code 3",)"
      R"("task_status":"error","task_type":"rollback"})"
      "\n";
  // One running status and then the failure, so the request list below holds two polls before the
  // acknowledgement.
  FakeHTTP svc(script({
      {"/belvane/quorbin/rollback", {jsonReply(200, kAccepted)}},
      {"/belvane/task_status",
       {jsonReply(200, R"({"task_status":"running","task_type":"rollback"})"
                       "\n"),
        jsonReply(200, failed)}},
      {"/belvane/task_ack", {jsonReply(200, kAckOK)}},
  }));
  Ran r = runAt(svc, {"rollback"});
  EXPECT_EQ(r.status, 1);
  std::string status = std::string("GET /belvane/task_status?task_id=") + kTask;
  EXPECT_EQ(lines(svc.requests()),
            (std::vector<std::string>{"POST /belvane/quorbin/rollback", status, status,
                                      std::string("POST /belvane/task_ack?task_id=") + kTask}));
  EXPECT_THAT(r.out, HasSubstr(std::string("task ") + kTask + " accepted: rolling quorbin back"));
  EXPECT_THAT(r.out, HasSubstr("rollback failed after "));
  EXPECT_EQ(r.err,
            "belvanectl: rollback failed: new container abc is not ready: exited with exit code "
            "3\n");

  // The server repeats its last reply for the route, so this second rollback is accepted with the
  // same task. It exits with 0 although the status route would report a failure, because the task
  // is not followed.
  Ran noWait = runAt(svc, {"rollback", "--no-wait"});
  EXPECT_EQ(noWait.status, 0);
  EXPECT_EQ(noWait.out, std::string(kTask) + "\n");
}

TEST(Update, OnATerminalDrawsAProgressLineAndColoursTheOutcome) {
  FakeHTTP svc(script({
      {"/belvane/quorbin/update", {jsonReply(200, kAccepted)}},
      {"/belvane/task_status",
       {jsonReply(200, kRunning), jsonReply(200, kRunning), jsonReply(200, kSuccess)}},
      {"/belvane/task_ack", {jsonReply(200, kAckOK)}},
  }));
  // The string stream is no terminal, so both settings are switched on by hand to get the progress
  // line and the colours.
  RunSettings s = fast();
  s.interactive = true;
  s.colour = true;
  Ran r = runAt(svc, {"update", "7"}, s);
  EXPECT_EQ(r.status, 0);
  // \r goes back to the start of the line and \033[K erases the rest of it, so each drawing
  // replaces the one before. The marker moves from | to / between the first two polls. "0."
  // expects the first drawing within a second of the start.
  EXPECT_THAT(r.out, HasSubstr("\r\033[K| updating quorbin to 7: running, 0."));
  EXPECT_THAT(r.out, HasSubstr("\r\033[K/ updating quorbin to 7: running, "));
  // The line is cleared before the outcome.
  EXPECT_THAT(r.out, HasSubstr("\r\033[K\033[32mupdate to 7 succeeded\033[0m after "));
}

TEST(Update, JsonPrintsTheAcceptanceAndTheFinalStatusUnchanged) {
  const std::string failed =
      R"({"task_error":"unexpected container id \n","task_status":"error","task_type":"update"})"
      "\n";
  FakeHTTP svc(script({
      {"/belvane/quorbin/update", {jsonReply(200, kAccepted)}},
      {"/belvane/task_status", {jsonReply(200, kRunning), jsonReply(200, failed)}},
      {"/belvane/task_ack", {jsonReply(200, kAckOK)}},
  }));
  RunSettings s = fast();
  s.interactive = true;  // --json never draws the progress line
  // Two documents are expected on standard output, the acceptance and the final status. The
  // running status in between must not appear, so a script can read the output as it stands.
  Ran r = runAt(svc, {"--json", "update", "2"}, s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kAccepted + failed);
  // The first line end belongs to the service's text and the second ends the message.
  EXPECT_EQ(r.err, "belvanectl: update failed: unexpected container id \n\n");
}

TEST(Update, NoWaitPrintsTheTaskAndDoesNotFollowIt) {
  // The status and acknowledgement routes have no replies here. Following the task would get a 404
  // and also show up in the request list.
  FakeHTTP svc(script({{"/belvane/quorbin/update", {jsonReply(200, kAccepted)}}}));
  Ran plain = runAt(svc, {"update", "3", "--no-wait"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, std::string(kTask) + "\n");
  // The options stand before the command here and after it in the call above; both orders have to
  // work.
  Ran json = runAt(svc, {"--no-wait", "--json", "update", "3"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, kAccepted);
  EXPECT_EQ(lines(svc.requests()),
            (std::vector<std::string>{"POST /belvane/quorbin/update?version=3",
                                      "POST /belvane/quorbin/update?version=3"}));
}

TEST(Update, ATaskThatVanishesWhileFollowedEndsWithTheServiceError) {
  // A restarted service has forgotten its tasks.
  std::string gone = std::string(R"({"error":"task \")") + kTask +
                     R"(\" does not exist"})"
                     "\n";
  // The first poll succeeds and the second gets the error, so the task is lost while it is being
  // followed, not when it is started.
  FakeHTTP svc(script({
      {"/belvane/quorbin/update", {jsonReply(200, kAccepted)}},
      {"/belvane/task_status", {jsonReply(200, kRunning), jsonReply(500, gone)}},
  }));
  Ran r = runAt(svc, {"update", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(std::string("lost track of task ") + kTask));
  EXPECT_THAT(r.err, HasSubstr(std::string("task \"") + kTask + "\" does not exist"));
  EXPECT_EQ(svc.requests().back().method, "GET");  // no acknowledgement of an unknown task
}

// The update itself succeeded, so the exit status stays 0 and the outcome is still printed. The
// refused acknowledgement appears on standard error with the service's own reason.
TEST(Update, AFailedAcknowledgementIsAWarningAndKeepsTheOutcome) {
  FakeHTTP svc(script({
      {"/belvane/quorbin/update", {jsonReply(200, kAccepted)}},
      {"/belvane/task_status", {jsonReply(200, kSuccess)}},
      {"/belvane/task_ack",
       {jsonReply(500, R"({"error":"cannot ack running task"})"
                       "\n")}},
  }));
  Ran r = runAt(svc, {"update", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("update to 5 succeeded"));
  EXPECT_THAT(r.err, HasSubstr("warning: could not acknowledge task"));
  EXPECT_THAT(r.err, HasSubstr("cannot ack running task"));
}

// ---- one-request commands: what they send, print, and pass through with --json

struct OneShot {
  // One command with the request it must send, the reply it gets and the text it prints without
  // --json. The text expected with --json is derived from the reply and has no field.
  const char* name;
  std::vector<std::string> args;
  std::string sent;  // method and target
  Reply reply;
  std::string plain;
};

class OneShotCommand : public ::testing::TestWithParam<OneShot> {};

TEST_P(OneShotCommand, SendsTheRoutePrintsTextAndPassesJsonThrough) {
  const auto& c = GetParam();
  // Both runs get the same reply whatever they ask for, so a wrong route is caught by the request
  // list at the end and not by a 404.
  FakeHTTP svc([&](const Request&) { return c.reply; });
  Ran plain = runAt(svc, c.args);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, c.plain);
  EXPECT_EQ(plain.err, "");

  std::vector<std::string> jsonArgs = c.args;
  jsonArgs.push_back("--json");
  Ran json = runAt(svc, jsonArgs);
  EXPECT_EQ(json.status, 0);
  // Byte for byte, escapes included; the health probe's bare "ok" gets its line end.
  const std::string& body = c.reply.body;
  // Most bodies end in a line end already and must not get a second one. The body "ok" has none
  // and is printed as "ok\n".
  EXPECT_EQ(json.out, body.ends_with('\n') ? body : body + "\n");

  // The same request twice: --json changes what is printed and not what is sent.
  EXPECT_EQ(lines(svc.requests()), (std::vector<std::string>{c.sent, c.sent}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OneShotCommand,
    ::testing::Values(
        OneShot{"health",
                {"health"},
                "GET /belvane/healthz",
                httpReply(200, "text/plain; charset=utf-8", "ok"),
                "ok\n"},
        OneShot{"statusRunning",
                {"status", kTask},
                std::string("GET /belvane/task_status?task_id=") + kTask,
                jsonReply(200, kRunning),
                "task_status: running\ntask_type: update\n"},
        OneShot{
            "statusError",
            {"status", "{A B}"},
            "GET /belvane/task_status?task_id=%7BA%20B%7D",
            jsonReply(
                200,
                R"({"task_error":"failed to download new compose file \"https://r.example/dist/releases/zomrik/corvale/9/quorbin.yaml\": unexpected status 404 Not Found \u0026 more","task_status":"error","task_type":"update"})"
                "\n"),
            "task_status: error\ntask_type: update\ntask_error: failed to download new compose "
            "file \"https://r.example/dist/releases/zomrik/corvale/9/quorbin.yaml\": unexpected "
            "status 404 Not Found & more\n"},
        OneShot{"ack",
                {"ack", kTask},
                std::string("POST /belvane/task_ack?task_id=") + kTask,
                jsonReply(200, kAckOK),
                "ok\n"},
        OneShot{"grant",
                {"grant-access"},
                "POST /belvane/grant_access",
                jsonReply(200, "\"ok\"\n"),
                "ok\n"},
        OneShot{"remove",
                {"remove-access"},
                "POST /belvane/remove_access",
                jsonReply(200, "\"ok\"\n"),
                "ok\n"},
        OneShot{"release",
                {"release"},
                "GET /belvane/quorbin/release",
                jsonReply(200, R"({"installed_at":"2026-12-16T21:43:17Z","previous":"1.1.0",)"
                               R"("version":"1.2.0"})"
                               "\n"),
                "version: 1.2.0\nprevious: 1.1.0\ninstalled_at: 2026-12-16T21:43:17Z\n"},
        OneShot{"releaseWithTheServicesBuild",
                {"release"},
                "GET /belvane/quorbin/release",
                jsonReply(200, R"({"installed_at":"","previous":"","service_revision":"unknown",)"
                               R"("service_version":"0.1.0+settings.1a2b3c4d","version":"latest"})"
                               "\n"),
                "version: latest\nprevious: \ninstalled_at: \n"
                "service_version: 0.1.0+settings.1a2b3c4d\nservice_revision: unknown\n"},
        OneShot{
            "history",
            {"history"},
            "GET /belvane/quorbin/history",
            jsonReply(200,
                      R"([{"ended_at":"2026-12-16T21:50:00Z","error":"","outcome":"success",)"
                      R"("started_at":"2026-12-16T21:49:50Z","task_id":"b","type":"rollback",)"
                      R"("version":"1.1.0"},)"
                      R"({"ended_at":"2026-12-16T21:45:00Z","error":"cmd failed: x\nstderr: y",)"
                      R"("outcome":"error","started_at":"2026-12-16T21:44:00Z","task_id":"a",)"
                      R"("type":"update","version":"1.2.0"}])"
                      "\n"),
            "2026-12-16T21:50:00Z  rollback  1.1.0  success  b\n"
            "2026-12-16T21:45:00Z  update  1.2.0  error  a\n"
            "    cmd failed: x\n"
            "    stderr: y\n"},
        OneShot{"historyEmpty",
                {"history"},
                "GET /belvane/quorbin/history",
                jsonReply(200, "[]\n"),
                ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the service's error replies

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  // The text as it stands inside the JSON string, with its quotes already escaped, because the
  // test puts it into the body unchanged.
  std::string message;
};

class ServiceRefuses : public ::testing::TestWithParam<Refusal> {};

// Without --json the error text goes to standard error and standard output stays empty. With
// --json the error body is printed on standard output as it came, and the exit status is 1 both
// times.
TEST_P(ServiceRefuses, ReportsTheErrorTextAndExitsOne) {
  const auto& c = GetParam();
  std::string body = "{\"error\":\"" + c.message + "\"}\n";
  FakeHTTP svc([&](const Request&) { return jsonReply(500, body); });
  Ran plain = runAt(svc, c.args);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  // The JSON escapes of the message are read back to the service's text.
  std::string text = c.message;
  // Takes out the backslash before each quote, so task \"x\" becomes task "x". After the erase, i
  // points at the quote itself, so the next search moves on and the loop ends.
  for (size_t i = 0; (i = text.find("\\\"", i)) != std::string::npos;) text.erase(i, 1);
  EXPECT_EQ(plain.err, "belvanectl: the service reported an error (HTTP 500): " + text + "\n");

  std::vector<std::string> jsonArgs = c.args;
  jsonArgs.insert(jsonArgs.begin(), "--json");
  Ran json = runAt(svc, jsonArgs);
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, body);
}

// The versions ".." and "" are refused by the service and not by the command line, so the client
// has to send them as given. The command line checks the number of operands, not their content.
INSTANTIATE_TEST_SUITE_P(
    Errors, ServiceRefuses,
    ::testing::Values(Refusal{"update", {"update", ".."}, "invalid version parameter"},
                      Refusal{
                          "updateNoWait", {"update", "", "--no-wait"}, "invalid version parameter"},
                      Refusal{"status", {"status", "nope"}, "invalid task_id parameter"},
                      Refusal{"statusUnknown",
                              {"status", kTask},
                              std::string("task \\\"") + kTask + "\\\" does not exist"},
                      Refusal{"ack", {"ack", kTask}, "cannot ack running task"},
                      Refusal{"rollback", {"rollback"}, "no previous release to roll back to"},
                      Refusal{"grant", {"grant-access"}, "support key is not configured"},
                      Refusal{"remove",
                              {"remove-access"},
                              "failed to open ssh metadata file: open "
                              "/run/config/ssh/authorized_keys: permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- replies that are not what the route promises

struct BadReply {
  // A reply that does not fit the command's route, with a part of the message that must name the
  // mismatch.
  const char* name;
  std::vector<std::string> args;
  Reply reply;
  std::string complaint;
};

class UnexpectedReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(UnexpectedReply, IsReportedClearlyWithExitOne) {
  const auto& c = GetParam();
  FakeHTTP svc([&](const Request&) { return c.reply; });
  // Both modes are tried because --json passes bodies through and could otherwise print a reply
  // that the plain mode rejects.
  for (bool json : {false, true}) {
    std::vector<std::string> args = c.args;
    if (json) args.push_back("--json");
    Ran r = runAt(svc, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");  // nothing that is not the service's own JSON is passed through
    EXPECT_THAT(r.err, HasSubstr(c.complaint));
  }
}

// The replies go wrong at different depths: not JSON at all, JSON of the wrong shape, a right
// shape with an unknown value, and a broken transfer. The acknowledgement and grant cases get each
// other's valid form, so the two ways of saying ok are not interchangeable. "cutShort" promises 60
// bytes, sends 14 and closes, which must count as a broken reply and not as bad JSON.
// "binaryGarbage" gives its length so that the string is built from exactly three bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, UnexpectedReply,
    ::testing::Values(
        BadReply{"html",
                 {"update", "1"},
                 httpReply(200, "text/html", "<html>hi</html>"),
                 "unexpected reply from the service (HTTP 200, text/html): not JSON: "
                 "\"<html>hi</html>\""},
        BadReply{"truncatedJson",
                 {"update", "1"},
                 jsonReply(200, R"({"task_id":"0b5c)"),
                 "not JSON: \"{\\\"task_id\\\":\\\"0b5c\""},
        BadReply{"emptyBody", {"status", kTask}, jsonReply(200, ""), "not JSON: \"\""},
        BadReply{"noTaskID", {"update", "1"}, jsonReply(200, R"({"id":"x"})"), "no \"task_id\""},
        BadReply{"unknownStatus",
                 {"status", kTask},
                 jsonReply(200, R"({"task_status":"done","task_type":"update"})"),
                 "an unknown \"task_status\""},
        BadReply{"arrayStatus",
                 {"status", kTask},
                 jsonReply(200, R"(["running"])"),
                 "no \"task_status\" and \"task_type\""},
        BadReply{"numberMember",
                 {"status", kTask},
                 jsonReply(200, R"({"task_status":1,"task_type":"update"})"),
                 "no \"task_status\" and \"task_type\""},
        BadReply{"ackString", {"ack", kTask}, jsonReply(200, "\"ok\"\n"), "no \"status\": \"ok\""},
        BadReply{
            "grantObject", {"grant-access"}, jsonReply(200, kAckOK), "not the JSON string \"ok\""},
        BadReply{"notFound",
                 {"remove-access"},
                 httpReply(404, "text/plain; charset=utf-8", "404 page not found\n"),
                 "(HTTP 404, text/plain; charset=utf-8): not JSON: \"404 page not found\\n\""},
        BadReply{"wrongMethod",
                 {"ack", kTask},
                 httpReply(405, "text/plain; charset=utf-8", "POST only\n"),
                 "\"POST only\\n\""},
        BadReply{"errorWithoutText",
                 {"grant-access"},
                 jsonReply(500, R"({"message":"x"})"),
                 "an error status without an \"error\" text"},
        BadReply{"healthNotOK",
                 {"health"},
                 httpReply(200, "text/plain", "okay"),
                 "not the health probe's \"ok\""},
        BadReply{
            "cutShort",
            {"update", "1"},
            Reply::bytes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         "60\r\nConnection: close\r\n\r\n{\"task_id\":\"0b"),
            "broken reply from the service at http://127.0.0.1:"},
        BadReply{"binaryGarbage",
                 {"update", "1"},
                 jsonReply(200, std::string("\x01\xff{", 3)),
                 "not JSON: \"\\x01\\xff{\""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- no service, bad command lines

TEST(Unreachable, EveryCommandExitsThreeNamingTheAddress) {
  // Nothing is expected to listen on this port, so the connection fails without any server in the
  // test.
  std::string url = "http://127.0.0.1:" + std::to_string(belvane::testing::unusedPort());
  for (auto args : std::vector<std::vector<std::string>>{
           {"health"}, {"update", "1"}, {"status", kTask}, {"grant-access"}}) {
    args.insert(args.begin(), {"--url", url});
    Ran r = runCtl(args);
    // The first two words are --url and its value, so index 2 is the command.
    EXPECT_EQ(r.status, 3) << args[2];
    EXPECT_EQ(r.out, "");
    // The text after the last colon is the reason from the network layer; it may vary and is left
    // out of the comparison.
    EXPECT_THAT(r.err, HasSubstr("belvanectl: cannot reach the service at " + url + ": "));
  }
}

// The words of a bad command line and the start of the message they must cause.
struct Misuse {
  std::vector<std::string> args;
  std::string complaint;
};

TEST(Usage, BadCommandLinesExitTwoWithoutARequest) {
  FakeHTTP svc(script({}));
  const std::vector<Misuse> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"update"}, "update needs exactly one VERSION"},
      {{"update", "1", "2"}, "update needs exactly one VERSION"},
      {{"status"}, "status needs exactly one TASK_ID"},
      {{"ack", "a", "b"}, "ack needs exactly one TASK_ID"},
      {{"health", "now"}, "health takes no argument"},
      {{"status", kTask, "--no-wait"}, "--no-wait goes with update and rollback only"},
      {{"rollback", "1.2.0"}, "rollback takes no argument"},
      {{"doctor", "now"}, "doctor takes no argument"},
      {{"--json", "doctor"}, "doctor prints lines, not JSON"},
      {{"--bogus", "health"}, "unknown option \"--bogus\""},
      {{"health", "--url"}, "--url needs a value"},
      {{"--url", "ftp://127.0.0.1:1", "health"}, "invalid --url \"ftp://127.0.0.1:1\": the scheme"},
      {{"--url=http://127.0.0.1:1/?x=1", "health"},
       "invalid --url \"http://127.0.0.1:1/?x=1\": a query or fragment"},
      {{"--url", "http://[zz", "health"}, "invalid --url \"http://[zz\": "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // A valid --url first, so only the case's own words decide.
    args.insert(args.begin(), "--url=" + svc.base());
    Ran r = runCtl(args);
    SCOPED_TRACE(c.complaint);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("belvanectl: " + c.complaint));
    EXPECT_THAT(r.err, HasSubstr("Try 'belvanectl --help'."));
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST(Usage, HelpListsTheCommandsAndExitStatuses) {
  // --help wins over the command beside it. No address is given and the status is 0, so the health
  // probe is not sent.
  Ran r = runCtl({"health", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText());
  for (const char* needle :
       {"update VERSION --no-wait", "status TASK_ID", "ack TASK_ID", "grant-access",
        "remove-access", "--json", "--url URL", "0  success", "1  the service reported an error",
        "2  usage error", "3  the service could not be reached"}) {
    EXPECT_THAT(r.out, HasSubstr(needle));
  }
}

// The lines built from the command table: names, operands and --no-wait in the left column,
// every line of text in the one beside it.
TEST(Usage, HelpLinesUpTheCommandsText) {
  const std::string text = usageText();
  EXPECT_THAT(
      text,
      HasSubstr(
          "\ncommands:\n"
          "  health                    check that the service answers its health probe\n"
          "  update VERSION            update the application to release VERSION, follow the\n"
          "                            task to its end and acknowledge it\n"
          "  update VERSION --no-wait  start the update and print its task ID\n"
          "  rollback [--no-wait]      go back to the release before the active one, followed\n"
          "                            like an update\n"
          "  release                   show the active release, the one before it and when it\n"
          "                            was installed\n"
          "  history                   list the finished updates and rollbacks, newest first\n"
          "  status TASK_ID            show a task's status, type and error\n"
          "  ack TASK_ID               acknowledge a finished task (the service forgets it)\n"
          "  grant-access              append the support key to the SSH authorized keys\n"
          "  remove-access             restore the SSH authorized keys from the host's copy\n"
          "  doctor                    check what this host needs for the service (engine, "
          "compose,\n"
          "                            network, key directory, release server, proxy), one line "
          "each\n"
          "\noptions:\n"));
  EXPECT_THAT(text, HasSubstr("\n  --no-wait   with update or rollback: do not follow the task\n"));
}

TEST(Url, PrefixAndSchemeLessFormsReachTheSameRoutes) {
  FakeHTTP svc([](const Request&) { return httpReply(200, "text/plain", "ok"); });
  // Cuts off the scheme and leaves host and port, which the client has to read as an http address.
  std::string hostPort = svc.base().substr(std::string("http://").size());
  EXPECT_EQ(runCtl({"--url", hostPort, "health"}).status, 0);
  // The slash at the end must not be doubled in front of the route, which the plain
  // /belvane/healthz in the list below confirms.
  EXPECT_EQ(runCtl({"--url", svc.base() + "/", "health"}).status, 0);
  // A path in the address is kept as a prefix of the route, as it would be needed behind a proxy
  // that serves the service below /edge.
  EXPECT_EQ(runCtl({"--url", svc.base() + "/edge/", "health"}).status, 0);
  EXPECT_EQ(lines(svc.requests()),
            (std::vector<std::string>{"GET /belvane/healthz", "GET /belvane/healthz",
                                      "GET /edge/belvane/healthz"}));
}

// The proxy variables are honoured except for a service on this host; a name that only starts
// like a loopback address goes through the proxy like any other.
TEST(Proxy, OnlyLoopbackHostsBypassTheProxyVariables) {
  // Both servers give the same answer, so the exit status cannot tell which of them was asked. The
  // two request lists decide it.
  FakeHTTP svc([](const Request&) { return httpReply(200, "text/plain", "ok"); });
  FakeHTTP proxy([](const Request&) { return httpReply(200, "text/plain", "ok"); });
  // NO_PROXY is cleared in both spellings; a value from the developer's environment could exempt a
  // host and change the result.
  belvane::testing::ScopedEnv a("http_proxy", proxy.base()), b("NO_PROXY", std::nullopt),
      c("no_proxy", std::nullopt);
  const std::string port = svc.base().substr(svc.base().rfind(':') + 1);
  // The loopback host is tried as an address and as a name. Both must reach the service directly
  // although http_proxy is set.
  for (const std::string& url : {svc.base(), "http://localhost:" + port}) {
    Ran r = runCtl({"--url", url, "health"});
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
  }
  // The name does not have to resolve, because the client hands it to the proxy. A check for the
  // prefix "127." alone would take it for loopback and go past the proxy.
  Ran r = runCtl({"--url", "http://127.example.com:" + port, "health"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(svc.requests()),
            (std::vector<std::string>{"GET /belvane/healthz", "GET /belvane/healthz"}));
  // A client that talks to a proxy sends the full URL as the target, which proves that this
  // request was meant to be forwarded.
  EXPECT_EQ(lines(proxy.requests()),
            (std::vector<std::string>{"GET http://127.example.com:" + port + "/belvane/healthz"}));
}

// Unlike quote, an excerpt is ASCII throughout: every byte quote would keep or spell otherwise
// outside printable ASCII, tab and line ends reads as \xNN.
TEST(Excerpt, EscapesEveryByteOutsidePrintableASCIIAsHexAndCutsAtTheLimit) {
  // The limit counts bytes of the input and not of the escaped text. "abcdef" fits a limit of 6
  // and has no mark, while a limit of 3 gives "abc" with the dots after the closing quote. The
  // last case cuts a two-byte character in half, which is fine because bytes are escaped one by
  // one.
  const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
      {"", 200, R"("")"},
      {"say \"hi\"\\\n\r\t", 200, R"("say \"hi\"\\\n\r\t")"},
      {"\a\b\v\f\x1b\x7f", 200, R"("\x07\x08\x0b\x0c\x1b\x7f")"},
      {std::string("\0z", 2), 200, R"("\x00z")"},
      {"caf\xc3\xa9 \xe2\x80\x8b\xff", 200, R"("caf\xc3\xa9 \xe2\x80\x8b\xff")"},
      {"abcdef", 6, R"("abcdef")"},
      {"abcdef", 3, R"("abc"...)"},
      {"\n\xc3\xa9", 2, R"("\n\xc3"...)"},
  };
  for (const auto& [in, limit, want] : cases) EXPECT_EQ(excerpt(in, limit), want) << want;
}

TEST(FormatElapsed, TenthsBelowAMinuteThenMinutes) {
  using std::chrono::milliseconds;
  // Tenths are cut off and not rounded: 1250 ms is 1.2s, and 59999 ms stays at 59.9s instead of
  // becoming 60.0s. From one minute on the seconds have two digits: 125400 ms is 2 minutes and
  // 5400 ms, so 2m05.4s. Minutes do not turn into hours, so 3600000 ms is 60m00.0s.
  const std::vector<std::pair<long, std::string>> cases = {
      {0, "0.0s"},        {99, "0.0s"},        {1250, "1.2s"},        {59999, "59.9s"},
      {60000, "1m00.0s"}, {125400, "2m05.4s"}, {3600000, "60m00.0s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(formatElapsed(milliseconds(ms)), text) << ms;
}

}  // namespace
}  // namespace belvane::ctl
