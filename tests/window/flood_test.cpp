// SPDX-License-Identifier: MIT
// A device flooding the line: Stop during typing ends it after at most one
// input queue of the serial component, not after everything the line held.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

class FloodTest : public WindowTest {};

TEST_F(FloodTest, StopDuringAFloodTypesAtMostOneInputQueueInOrder) {
    testsupport::Pty& pty = device(1);
    Q(form->Edit2)->setText("0");
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    ASSERT_NE(keyboard, nullptr);
    bool stopped = false;
    keyboard->onSend = [&] {
        if (!stopped) {
            stopped = true;
            click(form->Stop);
        }
    };

    std::string flood;
    for (int i = 0; i < 20000; ++i) flood.push_back("abcdefghijklmnopqrstuvwxyz"[i % 26]);
    // The master is non-blocking; the writer goes on while there is room and
    // stops when told, whatever is left.
    std::atomic<bool> quit{false};
    std::thread writer([&, master = pty.master()] {
        std::size_t done = 0;
        while (done < flood.size() && !quit) {
            const ssize_t n = ::write(master, flood.data() + done, flood.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                ::usleep(1000);
        }
    });
    struct Join {
        std::atomic<bool>& quit;
        std::thread& writer;
        ~Join() {
            quit = true;
            writer.join();
        }
    } join{quit, writer};

    // Without processing messages, so the first notification stays queued
    // while the line fills up behind it.
    int waiting = 0;
    for (int i = 0; i < 10000 && waiting < vacomm::TVaComm::ReadBufSize / 2; ++i) {
        ASSERT_EQ(ioctl(pty.slave(), FIONREAD, &waiting), 0);
        ::usleep(1000);
    }
    ASSERT_GE(waiting, vacomm::TVaComm::ReadBufSize / 2);
    ::usleep(200 * 1000);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return stopped && !keyboard->log.empty() && keyboard->log.back() == keys::kShiftRelease; }, 60000));
    QTest::qWait(200);
    EXPECT_FALSE(form->VaComm1->Active());
    const std::string typed = keyboard->typed();
    EXPECT_FALSE(typed.empty());
    EXPECT_LE(typed.size(), static_cast<std::size_t>(vacomm::TVaComm::ReadBufSize))
        << "typed after Stop beyond what one read may take";
    EXPECT_EQ(typed, flood.substr(0, typed.size()));
    EXPECT_TRUE(boxes.empty());
}

} // namespace
