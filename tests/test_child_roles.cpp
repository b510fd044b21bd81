#include "test_child_roles.h"

#include "notify/notify_roles.h"

namespace qv {

// Each entry names a role a suite starts through QV_TEST_CHILD.
const std::vector<TestChildRole>& test_child_roles() {
  static const std::vector<TestChildRole> roles = {
      {"notify_write_lines", role_write_lines}, {"notify_buffering", role_buffering},
      {"notify_fatal_stop", role_fatal_stop},   {"notify_allocation_failure", role_allocation_failure},
      {"notify_message_box", role_message_box},
  };
  return roles;
}

}  // namespace qv
