// The table of child roles; suites add theirs in test_child_roles.cpp.
#pragma once

#include <vector>

namespace qv {

struct TestChildRole {
  const char* name;
  int (*run)(int argc, char** argv);
};

const std::vector<TestChildRole>& test_child_roles();

}  // namespace qv
