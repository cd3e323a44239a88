// End to end under Xvfb: bytes written to a pseudo-terminal are typed through
// XTest into the real main window's landing field, on the us and de layouts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <optional>

#include "FakeKeyboard.h"
#include "Pty.h"
#include "XServer.h"
#include "platform/keyboard/x11/X11Keyboard.h"
#include "shell/About.h"
#include "shell/Unit1.h"

namespace {

std::optional<testx::Xvfb> server;
std::string skipReason;

class TypingEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!server) GTEST_SKIP() << skipReason;
        vcl::Application->SetMessageBoxHook(
            [this](vcl::MessageKind, const QString&, const QString& text) { reports.push_back(text.toStdString()); });
        TForm1::Services services;
        services.deviceLookup = [this](std::int32_t port) { return port == 1 ? pty.path() : std::string(); };
        services.keyboard = [] { return keyboard::CreateX11Keyboard(server->display()); };
        form = std::make_unique<TForm1>(std::move(services));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    void TearDown() override {
        form.reset();
        if (vcl::Application) vcl::Application->SetMessageBoxHook({});
    }

    void setLayout(const char* layout) {
        ASSERT_EQ(testx::RunTool({"setxkbmap", "-display", server->display(), layout}), 0);
    }
    void start() {
        QTest::mouseClick(form->Start, Qt::LeftButton);
        ASSERT_TRUE(form->VaComm1->Active());
        ASSERT_EQ(QApplication::focusWidget(), form->Edit1);
    }
    void expectTyped(const std::string& sent, const QString& shown) {
        pty.send(sent);
        EXPECT_TRUE(QTest::qWaitFor([&] { return form->Edit1->text() == shown; }, 10000))
            << "landing field: " << form->Edit1->text().toStdString();
    }

    testsupport::Pty pty;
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

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        skipReason = "listing only";
    } else if (!testx::HaveTool("Xvfb") || !testx::HaveTool("setxkbmap")) {
        skipReason = "Xvfb or setxkbmap is not installed";
    } else {
        server = testx::Xvfb::Start({}, skipReason);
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
        vcl::TApplication application(app);
        application.SetTitle(QStringLiteral("Quilbe in Arbeit"));
        result = RUN_ALL_TESTS();
    }
    server.reset();
    return result;
}
