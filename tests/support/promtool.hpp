// Prometheus' own checker of the text format, for the tests of every layer's figures.
#pragma once

#include <string>
#include <utility>

namespace belvane::testing {

// promtool's verdict on `text` (`promtool check metrics`): its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text);
// Fails the test, showing `text`, unless promtool accepts it with no lint findings.
void expectPromtoolAccepts(const std::string& text);

// The value of the series written exactly `series` (name and labels) in the exposition `text`,
// or -1 when absent.
double sample(const std::string& text, const std::string& series);

}  // namespace belvane::testing
