// What an operator can do about a failed docker-compose or docker command whose cause lies in
// the host rather than in a release: a Docker network the compose files need but that nobody
// created, an engine that does not answer. Start-up prints it beside the failure, whose own
// text stays as the command's error built it. Pure functions of the text; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belvane {

// One line saying what is wrong and what to run, for a runner error ("cmd failed: NAME ARGS\n
// stderr: STDERR") whose standard error says the host lacks something it can be given; none
// for any other error.
std::optional<std::string> hostRemedy(std::string_view errorText);

}  // namespace belvane
