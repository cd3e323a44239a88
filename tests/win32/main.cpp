// SPDX-License-Identifier: MIT
// The framework and the application object live through every test, as in
// the program.
#include <gtest/gtest.h>

#include "platform/vcl/Forms.h"
#include "platform/vcl/Framework.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    vcl::TFramework framework(argc, argv, {"quilbe-tests", "0"});
    vcl::TApplication application;
    application.SetTitle("Quilbe in Arbeit");
    return RUN_ALL_TESTS();
}
