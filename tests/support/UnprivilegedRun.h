#pragma once
// runTestsUnprivileged runs tests of this executable again, in a child process, as a user who
// cannot write what others own or what is made read-only: when the tests run as root (who writes
// every file whatever its mode), the child takes the unprivileged account kUnprivilegedId before
// it starts; otherwise it runs as the same user. For tests of files that can be read but not
// written; the tests it runs are usually DISABLED_ ones, which only such a run starts.
#include <string>

namespace test {

// The user and group the child takes when the tests run as root ("nobody").
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs the tests that the gtest `filter` names, disabled ones included, and returns the child's
// exit status (0 when every one passed), or -1 when it did not end normally, could not start, or
// ran no test.
// The child's output goes where this process's goes.
int runTestsUnprivileged(const std::string& filter);

}  // namespace test
