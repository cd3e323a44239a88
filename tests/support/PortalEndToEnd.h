// SPDX-License-Identifier: MIT
// What the end-to-end tests on the headless portal desktops (Mutter.h,
// Kwin.h) share: the real main window, COM 1 a pseudo-terminal, typing
// through the desktop's remote-desktop portal, and the reports it shows.
// Header-only: it needs the application, which the support libraries do not.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pty.h"
#include "platform/keyboard/portal/PortalKeyboard.h"
#include "platform/vcl/qt/Widgets.h"
#include "shell/Unit1.h"

using vcl::qt::Q;

namespace testsupport {

class PortalEndToEnd : public testing::Test {
public:
    // Set by main() when no test can run here: each skips, saying why.
    static inline std::string skipReason;

protected:
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        vcl::Application->SetMessageBoxHook(
            [this](vcl::MessageKind, const std::string&, const std::string& text) { reports.push_back(text); });
    }
    // The window goes first: the desktop of a derived test outlives it.
    void TearDown() override {
        form.reset();
        if (vcl::Application) vcl::Application->SetMessageBoxHook({});
    }

    // The main window typing through the portal of `desktop` (a Mutter, a
    // Kwin); Start clicked.
    template <class Desktop> void openWindow(const Desktop& desktop) {
        TForm1::Services services;
        services.deviceLookup = [this](std::int32_t port) { return port == 1 ? pty.path() : std::string(); };
        keyboard::PortalOptions options;
        options.busAddress = desktop.busAddress();
        options.waylandDisplay = desktop.socketPath();
        options.tokenFile = desktop.scratchDir() + "/portal-token";
        services.keyboard = [options](const keys::KeepWaiting& keep) {
            keyboard::PortalOptions o = options;
            o.keepWaiting = keep;
            return keyboard::CreatePortalKeyboard(o);
        };
        services.keyboardPerRun = true; // as the program says for the portal
        form = std::make_unique<TForm1>(std::move(services));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Q(form.get())));
        QTest::mouseClick(Q(form->Start), Qt::LeftButton);
    }

    // Waits, processing the window's messages, until `done` holds.
    static bool waitFor(const std::function<bool()>& done, int ms = 15000) { return QTest::qWaitFor(done, ms); }

    Pty pty;
    std::vector<std::string> reports;
    std::unique_ptr<TForm1> form;
};

} // namespace testsupport
