// A test suite whose tests share one private slapd: started before the suite's first test,
// stopped after its last.
#pragma once

#include <gtest/gtest.h>

#include "support/slapd.h"

namespace quorvane::testing {

class SlapdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new Slapd(); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  static inline Slapd* slapd_ = nullptr;
};

}  // namespace quorvane::testing
