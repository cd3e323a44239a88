// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <string>
#include <vector>

#include "ChildCase.h"
#include "platform/vcl/Forms.h"

namespace {

// Runs a child case's body as a GoogleTest test, so a failed ASSERT or EXPECT in it becomes the
// process's non-zero exit code.
class ChildTest : public testing::Test {
public:
    ChildTest(soak::ChildBody body, std::vector<std::string> args) : body_(std::move(body)), args_(std::move(args)) {}
    void TestBody() override { body_(args_); }

private:
    soak::ChildBody body_;
    std::vector<std::string> args_;
};

} // namespace

int main(int argc, char** argv) {
    // Must precede QApplication, which picks its platform when constructed; a value already set
    // wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    // --soak-child=<name> <args...>: one child case and nothing else.
    std::string child;
    std::vector<std::string> childArgs;
    if (argc >= 2 && std::strncmp(argv[1], "--soak-child=", 13) == 0) {
        child = argv[1] + 13;
        for (int i = 2; i < argc; ++i) childArgs.emplace_back(argv[i]);
        // Keeps Qt and GoogleTest from parsing the case's arguments, already copied to childArgs.
        argc = 1;
    }

    QApplication app(argc, argv);
    vcl::TApplication application;
    application.SetTitle("Quilbe in Arbeit");
    testing::InitGoogleTest(&argc, argv);

    if (!child.empty()) {
        const auto it = soak::ChildCases().find(child);
        // 2 differs from the 1 that RUN_ALL_TESTS returns for failed tests.
        if (it == soak::ChildCases().end()) return 2;
        testing::RegisterTest(
            "SoakChild", child.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [body = it->second, childArgs]() -> testing::Test* { return new ChildTest(body, childArgs); });
        // Without this filter the child would also run the ordinary tests, which start children
        // themselves.
        GTEST_FLAG_SET(filter, "SoakChild." + child);
    }
    return RUN_ALL_TESTS();
}
