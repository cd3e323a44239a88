// SPDX-License-Identifier: MIT
// The translation of received bytes into key events, without the window or the
// serial line: the layout lookup of a real keymap, the key events of each
// character and a backend's send path. Counts heap allocations per character
// as well, since the hot path is meant to have none.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "AllocationCounter.h"
#include "keys/KeyEvents.h"
#include "keys/Keyboard.h"
#include "platform/keyboard/uinput/UinputKeyboard.h"

namespace {

const keyboard::KeyboardConfig kUs{"pc105", "us", "", ""};

// Text of the kind a scanner sends: letters of both cases, digits, a few
// signs, and now and then a byte the layout has no key for.
std::string SampleText(std::size_t n) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-\r\xA7";
    std::mt19937 random(42);
    std::string text(n, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
}

// Records into a fixed ring, as the tests' injector records into a list, but
// without growing.
class RingInjector final : public keys::KeyInjector {
public:
    void send(std::span<const keys::KeyEvent> events) override {
        for (const keys::KeyEvent& e : events) ring_[next_++ % ring_.size()] = e;
    }
    std::uint64_t count() const { return next_; }

private:
    std::array<keys::KeyEvent, 4096> ring_{};
    std::uint64_t next_ = 0;
};

void SetCounters(benchmark::State& state, std::uint64_t allocations, std::size_t chars) {
    const auto total = static_cast<double>(state.iterations()) * static_cast<double>(chars);
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["allocs/char"] = static_cast<double>(allocations) / total;
}

// Lookup in the key-scan table, the key events, one send per character.
void BM_TranslateAndRecord(benchmark::State& state) {
    const keyboard::ScanTable table = keyboard::CompileScanTable(kUs);
    const std::string text = SampleText(static_cast<std::size_t>(state.range(0)));
    RingInjector injector;
    keys::KeyInjector& sink = injector; // called through the interface, as the handler does
    const std::uint64_t before = bench::Allocations();
    for (auto _ : state) {
        for (const char c : text) {
            const auto ch = static_cast<unsigned char>(c);
            const keys::CharEvents events = keys::charEvents(ch, table[ch]);
            sink.send({events.begin(), events.size()});
        }
        benchmark::DoNotOptimize(injector.count());
    }
    SetCounters(state, bench::Allocations() - before, text.size());
}
BENCHMARK(BM_TranslateAndRecord)->Arg(1 << 16);

// The same through the uinput backend's send path, into /dev/null instead of
// a device: the backend's own conversion plus one write per character.
void BM_UinputSendPath(benchmark::State& state) {
    keyboard::UinputKeyboard keyboard(kUs, [](std::span<const std::uint16_t>) {
        return keyboard::UinputDevice::OverStream(keyboard::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    });
    const std::string text = SampleText(static_cast<std::size_t>(state.range(0)));
    const std::uint64_t before = bench::Allocations();
    for (auto _ : state) {
        for (const char c : text) {
            const auto ch = static_cast<unsigned char>(c);
            const keys::CharEvents events = keys::charEvents(ch, keyboard.keyScan(ch));
            keyboard.send({events.begin(), events.size()});
        }
    }
    SetCounters(state, bench::Allocations() - before, text.size());
}
BENCHMARK(BM_UinputSendPath)->Arg(1 << 14);

} // namespace

BENCHMARK_MAIN();
