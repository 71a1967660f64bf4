#pragma once
// The end of a GoogleTest program run by ctest one case at a time: a run in
// which every case skipped and none failed exits with 77, which ctest reports
// as skipped (SKIP_RETURN_CODE) instead of passed.
#include <gtest/gtest.h>

namespace karvo::test {

constexpr int kSkipExitCode = 77;

inline int run_all_tests()
{
    int rc = RUN_ALL_TESTS();
    const testing::UnitTest &u = *testing::UnitTest::GetInstance();
    if (rc == 0 && u.failed_test_count() == 0 && u.successful_test_count() == 0 && u.skipped_test_count() > 0)
        return kSkipExitCode;
    return rc;
}

} // namespace karvo::test
