// unit_main.cpp -- runs the tavrix unit tests with the scratch pool set up as at start-up
#include <gtest/gtest.h>

#include "tavrix/qfile.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch_init();
    return RUN_ALL_TESTS();
}
