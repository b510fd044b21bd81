/*
 * Runs the first table entry whose name equals QV_TEST_CHILD; unset or empty means a normal test
 * run.
 */
#include "test_child.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "test_child_roles.h"

namespace qv {

int run_test_child_if_requested(int argc, char** argv) {
  const char* role = std::getenv("QV_TEST_CHILD");
  if (role == nullptr || *role == '\0') return -1;
  for (const TestChildRole& r : test_child_roles()) {
    if (std::strcmp(r.name, role) == 0) return r.run(argc, argv);
  }
  // Not negative, so a misspelt role exits instead of running the whole suite.
  return 99;
}

}  // namespace qv
