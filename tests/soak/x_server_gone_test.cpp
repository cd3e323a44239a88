// SPDX-License-Identifier: MIT
// The X server ends while Quilbe types through the real X11 backend (the
// window itself on the offscreen platform): one error report, no crash, and
// Stop and Start go on working.
#include <optional>

#include "SoakWindow.h"
#include "XServer.h"
#include "platform/keyboard/x11/X11Keyboard.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

// The real backend, with a hook before each lookup and each send so the test
// can end the server at an exact point.
class HookedKeyboard final : public keys::Keyboard {
public:
    explicit HookedKeyboard(std::unique_ptr<keys::Keyboard> real) : real_(std::move(real)) {}
    keys::KeyScan keyScan(unsigned char ch) override {
        if (beforeLookup) beforeLookup(lookups);
        ++lookups;
        return real_->keyScan(ch);
    }
    void send(std::span<const keys::KeyEvent> events) override {
        if (beforeSend) beforeSend(lookups);
        real_->send(events);
    }

    int lookups = 0;
    std::function<void(int lookups)> beforeLookup;
    std::function<void(int lookups)> beforeSend;

private:
    std::unique_ptr<keys::Keyboard> real_;
};

TEST(XServerGone, TheServerEndingMidTextGivesOneReportAndStopAndStartGoOn) {
    struct Case {
        const char* what;
        bool betweenLookupAndSend;
    };
    const Case cases[] = {
        {"before a character's lookup", false},
        {"between a character's lookup and its key events", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        std::optional<testsupport::Xvfb> server = testsupport::Xvfb::Start({}, why);
        if (!server && !testsupport::HaveTool("Xvfb")) GTEST_SKIP() << why;
        ASSERT_TRUE(server) << why;

        HookedKeyboard* kb = nullptr;
        const std::string display = server->display();
        SoakWindow w([&](const keys::KeepWaiting&) -> std::unique_ptr<keys::Keyboard> {
            auto k = std::make_unique<HookedKeyboard>(keyboard::CreateX11Keyboard(display));
            kb = k.get();
            return k;
        });
        Pty pty(kDevicePty);
        w.devices[1] = pty.path();
        SoakWindow::click(w.form->Start);
        ASSERT_TRUE(w.running());
        ASSERT_NE(kb, nullptr);
        const auto end = [&](int lookups) {
            if (lookups == 3 && server) server.reset(); // SIGTERM, waited for
        };
        (c.betweenLookupAndSend ? kb->beforeSend : kb->beforeLookup) = end;

        ASSERT_TRUE(pty.write("abcdefgh"));
        ASSERT_TRUE(WaitFor([&] { return !w.boxes.empty() && w.depth == 0; })) << kb->lookups << " lookups";
        Settle(200ms);
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].kind, vcl::MessageKind::Error);
        EXPECT_EQ(w.boxes[0].text.rfind("Tasten können nicht gesendet werden", 0), 0u) << w.boxes[0].text;
        EXPECT_TRUE(w.running());

        SoakWindow::click(w.form->Stop);
        EXPECT_TRUE(w.idle());
        SoakWindow::click(w.form->Start);
        EXPECT_TRUE(w.running());
        SoakWindow::click(w.form->Stop);
        EXPECT_TRUE(w.idle());
        EXPECT_EQ(w.boxes.size(), 1u);
    }
}

} // namespace
} // namespace soak
