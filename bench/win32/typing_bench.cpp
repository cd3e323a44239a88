// SPDX-License-Identifier: MIT
// Quilbe on Windows in process, under wine: the real main window on the
// Win32 framework, its handler and the Win32 serial component on COM1 (a
// pseudo-terminal played by socat, the serial tests' device), typing into a
// recording keyboard. Measures the rate at delay 0 and the latency from a
// byte written to the device's end to its key events handed to the keyboard.
// Figures under wine, not Windows: wine's serial layer over a pty and its
// message loop are in the path.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "FakeKeyboard.h"
#include "SerialTestSupport.h"
#include "platform/vcl/Framework.h"
#include "shell/Unit1.h"

namespace {

using Clock = std::chrono::steady_clock;

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Runs the message loop until `done` or the bound; false at the bound.
template <class Pred> bool RunUntil(Pred done, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return false;
        vcl::Application->WaitAndProcessMessages(1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    testsupport::PlayedDevice device;
    if (!device.unavailable().empty()) {
        std::fprintf(stderr, "no device: %s\n", device.unavailable().c_str());
        return 1;
    }
    vcl::TFramework framework(argc, argv, {"quilbe", "bench"});
    vcl::TApplication application;
    application.SetTitle("Quilbe in Arbeit");
    application.SetMessageBoxHook([](vcl::MessageKind, const std::string&, const std::string& text) {
        std::fprintf(stderr, "quilbe reported: %s\n", text.c_str());
    });

    std::size_t keys = 0;
    Clock::time_point lastSend{};
    TForm1::Services services;
    services.deviceLookup = [](std::int32_t) { return std::string("\\\\.\\COM1"); };
    services.keyboard = [&](const keys::KeepWaiting&) {
        auto k = std::make_unique<testsupport::RecordingKeyboard>();
        k->onSend = [&] {
            ++keys;
            lastSend = Clock::now();
        };
        return k;
    };
    TForm1 form(std::move(services));
    form.StartClick(form.Start);
    if (!form.VaComm1->Active()) {
        std::fprintf(stderr, "the port did not open\n");
        return 1;
    }

    // The rate: one million letters and digits at delay 0, in writes of 4 KiB.
    constexpr std::size_t kChars = 1'000'000;
    std::string text(kChars, 'a');
    for (std::size_t i = 0; i < kChars; ++i) text[i] = "abcdefghij0123456789"[i % 20];
    const auto start = Clock::now();
    std::size_t written = 0;
    const bool all = RunUntil(
        [&] {
            while (written < kChars && written - keys < 16 * 1024) {
                const std::size_t n = std::min<std::size_t>(4096, kChars - written);
                device.write(std::string_view(text).substr(written, n));
                written += n;
            }
            return keys >= kChars;
        },
        std::chrono::seconds(300));
    const double seconds = std::chrono::duration<double>(lastSend - start).count();
    std::printf("RESULT\tWindows under wine, in process: the real window, handler and serial component on a "
                "pty, recording injector, delay 0 (%zu characters)\t%.0f characters/s%s\t(wine, not Windows; "
                "Linux: >= 200,000)\tinfo\n",
                kChars, static_cast<double>(keys) / seconds, all ? "" : " (INCOMPLETE)");

    // The latency of single bytes, each written once the last one is typed.
    std::vector<double> latency;
    for (int i = 0; i < 2000; ++i) {
        const std::size_t before = keys;
        const auto written1 = Clock::now();
        device.write("x");
        if (!RunUntil([&] { return keys > before; }, std::chrono::seconds(10))) {
            std::fprintf(stderr, "a byte was lost\n");
            return 1;
        }
        latency.push_back(std::chrono::duration<double, std::milli>(lastSend - written1).count());
    }
    std::printf("RESULT\tWindows under wine, in process: latency, byte written to the device's end -> its key "
                "events handed over (2,000 single bytes)\tp50 %.3f ms, p99 %.3f ms, max %.3f ms\t(wine, not "
                "Windows; Linux: p50 <= 0.3 ms, p99 <= 2 ms)\tinfo\n",
                Quantile(latency, 0.5), Quantile(latency, 0.99), Quantile(latency, 1.0));
    form.StopClick(form.Stop);
    return all ? 0 : 1;
}
