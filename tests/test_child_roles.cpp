#include "test_child_roles.h"

// Each entry names a role a suite starts through QV_TEST_CHILD.
const std::vector<TestChildRole>& test_child_roles() {
  static const std::vector<TestChildRole> roles = {};
  return roles;
}
