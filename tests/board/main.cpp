// The board tests' main: run one case at a time by ctest, a case that only
// skipped exits as skipped.
#include "../gtest_skip.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    return karvo::test::run_all_tests();
}
