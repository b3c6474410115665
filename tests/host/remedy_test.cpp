// The line start-up adds to a failed command whose standard error says what the host lacks.
#include "host/remedy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace belvane {
namespace {

// A runner error as runC builds it, the up of the first stack having failed with `stderrText`.
std::string upFailed(const std::string& stderrText) {
  // The command line and the "stderr: " label are fixed, and only the text after the label varies
  // between cases. With an empty `stderrText` the string ends right after the label, the same form
  // runC gives a program that could not be started.
  return "cmd failed: docker-compose -f /data/quorbin/run/proxy.yaml up -d --force-recreate "
         "--remove-orphans\nstderr: " +
         stderrText;
}

// Each case pairs a whole error text with the whole remedy expected for it.
struct RemedyCase {
  const char* what;
  std::string error;
  // nullopt means that no line is added. It equals only another nullopt, so an empty remedy string
  // would fail the comparison too.
  std::optional<std::string> remedy;
};

TEST(HostRemedy, NamesWhatToRunForWhatTheHostLacksAndNothingElse) {
  const std::string engine =
      "the Docker engine is not reachable: start it with \"systemctl start docker\" "
      "(\"docker info\" shows whether it answers), then start the service again";
  // The name goes into the sentence and into a command meant to be pasted into a shell. That is
  // why "a;rm -rf" must get no remedy, while "back_net.2", with its underscore, dot and digit,
  // must get one.
  auto network = [](const std::string& name) {
    return "the Docker network " + name + " is missing: create it with \"docker network create " +
           name + "\", then start the service again (\"belvanectl doctor\" checks the whole host)";
  };
  // The two Debian 12 cases share the words "Error while fetching server API version" and differ
  // in the exception quoted after them: FileNotFoundError means the engine is to be started,
  // PermissionError that the service lacks the rights. A match on the shared words alone would
  // give one of them the wrong advice.
  const RemedyCase cases[] = {
      {"docker-compose 1.29 on a host without edge",
       upFailed("ERROR: Network edge declared as external, but could not be found. Please create "
                "the network manually using `docker network create edge` and try again.\n"),
       network("edge")},
      {"another network, after other output",
       upFailed("Pulling web ... done\nERROR: Network back_net.2 declared as external, but could "
                "not be found. Please create the network manually using `docker network create "
                "back_net.2` and try again.\n"),
       network("back_net.2")},
      {"a name that would need quoting in a command",
       upFailed("ERROR: Network a;rm -rf declared as external, but could not be found.\n"),
       std::nullopt},
      {"docker-compose without an engine",
       upFailed("ERROR: Couldn't connect to Docker daemon at http+docker://localhost - is it "
                "running?\n\nIf it's at a non-standard location, specify the URL with the "
                "DOCKER_HOST environment variable.\n"),
       engine},
      {"docker-compose on Debian 12's Python, the socket missing",
       upFailed("Traceback (most recent call last):\n  File \"/usr/bin/docker-compose\", line "
                "33, in <module>\ndocker.errors.DockerException: Error while fetching server API "
                "version: ('Connection aborted.', FileNotFoundError(2, 'No such file or "
                "directory'))\n"),
       engine},
      {"docker-compose on Debian 12's Python, the socket refusing",
       upFailed("docker.errors.DockerException: Error while fetching server API version: "
                "('Connection aborted.', PermissionError(13, 'Permission denied'))\n"),
       "the Docker engine's socket refuses the service (permission denied): run the service as "
       "root, with the engine's socket (/var/run/docker.sock) within its reach"},
      {"the docker command without an engine",
       "cmd failed: docker inspect --format {{json .State}} 0123456789ab\nstderr: Cannot connect "
       "to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n",
       engine},
      {"a release's own fault", upFailed("ERROR: no such image: quorbin:9.9\n"), std::nullopt},
      {"a command that never started", upFailed(""), std::nullopt},
      // Only a command's standard error is read, never a text that merely quotes the words.
      {"not a command's failure",
       "invalid x-health-path \"Network edge declared as external, but could not be found\"",
       std::nullopt},
  };
  for (const RemedyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The remedy is compared in full, so a change to its wording has to be made here as well.
    // hostRemedy gets nothing but the text, so no Docker is needed.
    EXPECT_EQ(hostRemedy(c.error), c.remedy);
  }
}

}  // namespace
}  // namespace belvane
