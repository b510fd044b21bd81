// GoogleTest entry shared by every suite. A test may re-run this binary as a
// child program; QV_TEST_CHILD selects that role before GoogleTest starts.
#include <gtest/gtest.h>

#include "test_child.h"

using namespace qv;

int main(int argc, char** argv) {
  if (int code = run_test_child_if_requested(argc, argv); code >= 0) return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
