// The fake `docker-compose` and `docker` on PATH, and the event log they append to. The
// in-process stand-ins and the service log may append to the same file, so a test reads the
// order in which the steps really happened.
#pragma once

#include <string>
#include <vector>

namespace belvane::testing {

// A program in a bin directory that the process puts first on PATH once. Every call
// appends "compose<US>ARG<US>ARG...<US>=<US>FIRST LINE OF -f FILE" to the event log (US = \x1f;
// "-" when there is no such file) and, once it is done, "exit<US>SUB<US>CODE". A "ps" that
// prints its default output adds "<US>=><US>OUTPUT" to the first line. Control files in ctl():
//   fail-SUB       the call with subcommand SUB prints the content to stderr and exits 1;
//   fail-SUB@NAME  the same, only for the -f file whose base name is NAME;
//   fail-once-SUB  the same for the next such call only;
//   fail-once-SUB@NAME  the same for the next such call on the file named NAME only;
//   out-SUB        the call prints the content on stdout, whether it fails or not; a "ps"
//                  without it prints "c" + the -f file's cksum + "feedbeef" when it succeeds;
//   block-SUB      the call creates blocked-SUB and waits until block-SUB is removed (30 s cap);
//   block-SUB@NAME  the same, only for the -f file whose base name is NAME (until it is removed);
//   hang-SUB       the call hangs: it starts a grandchild that holds its output streams for 45 s
//                  and waits for it, after appending "PID PGID GRANDCHILD" to hung-SUB;
//   hang-once-SUB  the same for the next such call only;
//   hang-once-SUB@NAME  the same, only for the -f file whose base name is NAME.
// A fake `docker` beside it logs "docker<US>ARG..." and answers "inspect" with the lines of
// ctl()/states one call after another (the last one repeated; a line "FAIL TEXT" fails that
// call with TEXT on stderr), or a running container's state without that file; fail-inspect
// makes every call fail with that content on stderr, and hang-inspect and hang-once-inspect
// make it hang as above. Asked for the readiness format ({"State":...,"Networks":...}), it
// prints {"State":LINE,"Networks":NETS}, NETS being the content of ctl()/networks or
// {"edge":{"IPAddress":"127.0.0.1"}} without it (a LoopbackListener then plays the port), and
// ,"Restart":"POLICY" before the closing brace when ctl()/restart-policy holds POLICY.
// With ctl()/limits (create it empty), every call of either fake appends "SOFT HARD NAME" to
// it: its soft and hard open-file limits, and "docker-compose" or "docker".
//
// Compose projects: a file's project is its top-level "x-project-name" value (lower case, only
// [-_a-z0-9] kept), else the name of its directory, as docker-compose 1.29 has it. `docker inspect`
// with the format of the "com.docker.compose.project" label prints the project of a container a
// "ps" printed (or, in the stateful mode, one that is up), fails with "Error: No such object: ID"
// for any other container, and fails with the content of fail-label when that exists; it never
// reads states, and hangs on hang-label (not hang-inspect). With ctl()/stateful the fakes keep what
// is up: "up" gives the file's project a fresh container whose first 12 characters (the short ID
// the service dials) are new too (ctl()/projects/PROJECT holds its ID, ctl()/containers/ID the
// project), "down" removes it, "ps" prints the project's container or nothing, and a state
// "inspect" of a container that is not up fails like Docker's. A second container beside the first:
// an "up" with "--scale" keeps the project's container and adds one (stateful: a fresh ID;
// otherwise "b" + the file's cksum + "feedbeef", the first being the one a "ps" printed), and "ps"
// then prints both, one a line (in the event log one line, apart by a space). `docker rm -f ID`
// removes a container from whatever lists it, fails with "Error: No such container: ID" for one it
// does not know, and with the content of fail-rm or (once) fail-once-rm.
class FakeCompose {
 public:
  // Installs the fakes and PATH, and keeps loopback away from any proxy of the environment.
  // Only the first call does anything; make it before any thread starts (a global test
  // environment, or SetUpTestSuite).
  static void install();
  static std::string ctl();
  static std::string events() { return ctl() + "/events"; }
  // Empties ctl() for the next test; the event log is there again, empty.
  static void reset();
};

// Writes both fakes into ROOT/bin, their control directory being ROOT/ctl (created empty, with
// an empty event log), for a process that puts ROOT/bin first on its own PATH.
void writeFakes(const std::string& root);

// Appends whole lines to a file with one write each (O_APPEND), as the fakes do.
void appendLine(const std::string& path, const std::string& line);
std::vector<std::string> readLines(const std::string& path);

// The fields of one event-log line, and an event-log line of those fields.
std::vector<std::string> fields(const std::string& line);
std::string joinFields(const std::vector<std::string>& parts);

}  // namespace belvane::testing
