#pragma once

#include <string>
#include <vector>

namespace qn::test {

/// Runs a program (looked up on PATH when the name has no "/") with the given arguments and no
/// shell, standard input from /dev/null. Collects its standard output into `out` when given;
/// standard error stays the test's. Returns the exit status, or -1 when it did not exit normally.
int runProcess(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace qn::test
