// main for the test programs whose tests need a fixed port or a particular
// name resolution: the whole process runs in its private network.
#include <gtest/gtest.h>

#include "support/private_network.hpp"

int main(int argc, char** argv)
{
    testing_support::enterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
