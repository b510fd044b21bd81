// Roles the test binary plays when a test starts it as a child process.
#pragma once

namespace qv {

// Returns the child's exit code when QV_TEST_CHILD names a role, else -1.
int run_test_child_if_requested(int argc, char** argv);

}  // namespace qv
