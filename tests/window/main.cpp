// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/vcl/Forms.h"

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform when constructed. A value set by the
    // caller wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    vcl::TApplication application;
    // Standard error reports show this title as their caption.
    application.SetTitle("Quilbe in Arbeit");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
