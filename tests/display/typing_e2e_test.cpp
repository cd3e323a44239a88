// SPDX-License-Identifier: MIT
// End to end under Xvfb: bytes written to a pseudo-terminal are typed through
// XTest into the real main window's landing field, on the us and de layouts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "FakeKeyboard.h"
#include "Pty.h"
#include "XOtherKeyboard.h"
#include "XServer.h"
#include "platform/keyboard/x11/X11Keyboard.h"
#include "platform/vcl/qt/Widgets.h"
#include "shell/About.h"
#include "shell/Unit1.h"

using vcl::qt::Q;

namespace {

std::optional<testsupport::Xvfb> server;
std::string skipReason;

class TypingEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!server) GTEST_SKIP() << skipReason;
        vcl::Application->SetMessageBoxHook(
            [this](vcl::MessageKind, const std::string&, const std::string& text) { reports.push_back(text); });
        TForm1::Services services;
        services.deviceLookup = [this](std::int32_t port) {
            if (port != 1) return std::string();
            return linkedDevice.empty() ? pty.path() : linkedDevice;
        };
        services.keyboard = [](const keys::KeepWaiting&) { return keyboard::CreateX11Keyboard(server->display()); };
        form = std::make_unique<TForm1>(std::move(services));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Q(form.get())));
        Q(form.get())->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(Q(form.get())));
    }
    void TearDown() override {
        form.reset();
        if (vcl::Application) vcl::Application->SetMessageBoxHook({});
    }

    void setLayout(const char* layout) {
        ASSERT_EQ(testsupport::RunTool({"setxkbmap", "-display", server->display(), layout}), 0);
    }
    void start() {
        QTest::mouseClick(Q(form->Start), Qt::LeftButton);
        ASSERT_TRUE(form->VaComm1->Active());
        ASSERT_EQ(QApplication::focusWidget(), Q(form->Edit1));
    }
    void expectTyped(const std::string& sent, const QString& shown) {
        pty.send(sent);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Q(form->Edit1)->text() == shown; }, 10000))
            << "landing field: " << Q(form->Edit1)->text().toStdString();
    }

    testsupport::Pty pty;
    std::string linkedDevice; // COM 1 when set, instead of pty
    std::vector<std::string> reports;
    std::unique_ptr<TForm1> form;
};

TEST_F(TypingEndToEnd, UsLayoutTypesDigitsLettersAndCapitals) {
    setLayout("us");
    start();
    expectTyped("4006381333931 Quilbe zY\r", "4006381333931 Quilbe zY");
    EXPECT_TRUE(reports.empty());
}

TEST_F(TypingEndToEnd, GermanLayoutFollowsASwitchWithoutARestart) {
    setLayout("us");
    start();
    expectTyped("zy", "zy");
    setLayout("de");
    // z and y swap places on de; '@' sits on AltGr+Q there and AltGr is never
    // pressed, so its key types a plain q.
    expectTyped("Zy1@", "zyZy1q");
    setLayout("us");
    EXPECT_TRUE(reports.empty());
}

// The user holds Alt on their keyboard (not the XTest device the program
// types through) while a text arrives: nothing is typed while it is down, so
// no byte becomes Alt+byte (Alt+I would open Info), and the text arrives bare
// once they let go. Their Alt+T meanwhile is Stop.
TEST_F(TypingEndToEnd, AltHeldOnTheKeyboardHoldsTypingBackAndAltTStops) {
    testsupport::OtherXKeyboard users(server->display());
    ASSERT_TRUE(users.found()) << users.why();
    constexpr std::uint8_t kAltL = 64, kT = 28;
    // Alt+I would show the info window.
    bool otherWindowShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w == Q(form.get()) || !w->isVisible()) continue;
            otherWindowShown = true;
            w->close();
        }
    });
    watch.start(20);
    setLayout("us");
    start();

    // The typing waits inside the window's message loop, so the user's hands
    // move on timers, as they would while the program waits.
    std::optional<QString> shownWhileHeld;
    users.press(kAltL);
    pty.send("info");
    QTimer::singleShot(500, [&] {
        shownWhileHeld = Q(form->Edit1)->text();
        users.release(kAltL);
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return Q(form->Edit1)->text() == "info"; }, 10000))
        << "landing field: " << Q(form->Edit1)->text().toStdString();
    ASSERT_TRUE(shownWhileHeld);
    EXPECT_EQ(*shownWhileHeld, QString()) << "typed while Alt was held";
    EXPECT_FALSE(otherWindowShown) << "a typed byte became Alt+I";

    std::optional<bool> activeAfterAltT;
    bool letGo = false;
    users.press(kAltL);
    pty.send("more");
    QTimer::singleShot(300, [&] {
        users.press(kT);
        users.release(kT);
    });
    QTimer::singleShot(800, [&] {
        activeAfterAltT = form->VaComm1->Active();
        shownWhileHeld = Q(form->Edit1)->text();
        users.release(kAltL);
        letGo = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return letGo; }, 10000));
    EXPECT_EQ(activeAfterAltT, std::optional<bool>(false)) << "Alt+T did not stop";
    EXPECT_EQ(shownWhileHeld, std::optional<QString>("info")) << "typed while Alt was held";
    QTest::qWait(200); // the text already read goes on, wherever the focus is
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_FALSE(otherWindowShown);
    EXPECT_TRUE(reports.empty());
}

// The user types into a window of their own; the adapter is unplugged and
// comes back. The report of the loss appears beside that window without
// taking the keyboard focus, so what the returning adapter sends goes on into
// the user's window and nothing into the report.
TEST_F(TypingEndToEnd, TheReportOfAnUnpluggedAdapterLeavesTheFocusInTheUsersWindow) {
    vcl::Application->SetMessageBoxHook({}); // the real boxes
    // Fails rather than hangs where a report blocks the program.
    QTimer closeModal;
    QObject::connect(&closeModal, &QTimer::timeout, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    closeModal.start(8000);

    const testsupport::ScratchDir scratch("quilbe-e2e-unplug");
    const std::filesystem::path& dir = scratch.path();
    const std::filesystem::path link = dir / "ttyUSB0";
    auto plugIn = [&] {
        auto adapter = std::make_unique<testsupport::Pty>();
        std::filesystem::create_symlink(adapter->path(), dir / "fresh");
        std::filesystem::rename(dir / "fresh", link);
        return adapter;
    };
    auto adapter = plugIn();
    linkedDevice = link.string();
    setLayout("us");
    start();

    QLineEdit usersWindow;
    usersWindow.setWindowTitle(QStringLiteral("the user's window"));
    usersWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&usersWindow));
    usersWindow.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&usersWindow));
    adapter->send("ab");
    ASSERT_TRUE(QTest::qWaitFor([&] { return usersWindow.text() == "ab"; }, 10000)) << usersWindow.text().toStdString();

    adapter.reset(); // unplugged
    QMessageBox* report = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) report = box;
            return report != nullptr;
        },
        5000));
    QTest::qWait(300); // time for an activation, which must not come
    EXPECT_TRUE(usersWindow.isActiveWindow()) << "the report took the focus";

    adapter = plugIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->VaComm1->DeviceName() == link.string(); }, 5000));
    QTest::qWait(100);
    adapter->send("12 ");
    EXPECT_TRUE(QTest::qWaitFor([&] { return usersWindow.text() == "ab12 "; }, 10000))
        << usersWindow.text().toStdString();
    EXPECT_TRUE(report->isVisible()) << "the report stays until the user closes it";

    QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
    EXPECT_FALSE(form->VaComm1->Active());
    report->close();
}

// What a task manager's "close" by XDestroyWindow does: the program ends as
// if the window had been closed, instead of typing on with no window.
TEST_F(TypingEndToEnd, AMainWindowDestroyedByAnotherProgramEndsTheProgram) {
    start();
    ASSERT_FALSE(vcl::Application->Terminated());
    xcb_connection_t* other = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    xcb_destroy_window(other, static_cast<xcb_window_t>(Q(form.get())->winId()));
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr)); // processed
    xcb_disconnect(other);
    EXPECT_TRUE(QTest::qWaitFor([] { return vcl::Application->Terminated(); }, 5000));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        skipReason = "listing only";
    } else if (!testsupport::HaveTool("Xvfb") || !testsupport::HaveTool("setxkbmap")) {
        skipReason = "Xvfb or setxkbmap is not installed";
    } else {
        server = testsupport::Xvfb::Start({}, skipReason);
    }
    if (server) {
        qputenv("DISPLAY", QByteArray::fromStdString(server->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        vcl::TApplication application;
        application.SetTitle("Quilbe in Arbeit");
        result = RUN_ALL_TESTS();
    }
    server.reset();
    return result;
}
