// SPDX-License-Identifier: MIT
// The X11 backend in process, on the X server of $DISPLAY (scripts/bench
// starts an Xvfb): how many characters it lets be on their way to the server
// (keysInFlight) against the rate, and against the characters typed with the
// old layout while another client switches layouts; and the floors of the
// same server: a bare round trip, and bare XTest press/release pairs.
//
// A window of ours takes the focus and decodes every key press by the group
// and Shift its event carries, so a character typed with the old layout
// after a switch shows as a wrong one.
#include <poll.h>

#include <xcb/xcb.h>
// The XKB header names a struct member explicit, a keyword in C++, so it is renamed for this one
// include. The #undef must follow directly: Recorder's constructor needs the keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "BenchSupport.h"
#include "XFloors.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/x11/X11Keyboard.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Fmt;
using bench::Note;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// xcb returns replies in malloc'd memory that the caller owns, hence free as the deleter.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Asks for something that has a reply and blocks until it comes. The server handles a connection's
// requests in order, so everything sent on c before this call has been processed when it returns.
void RoundTrip(xcb_connection_t* c) {
    const Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr),
                                               &std::free);
    if (!r) throw Failure("the X server does not answer");
}

// Our window: takes the focus and checks each key press against the text it
// expects, decoded by the group and Shift in the event's state. Reads in a
// thread of its own, as a client that keeps up.
class Recorder {
public:
    // The order matters: the window is mapped before it asks for the focus, because X refuses the
    // focus to a window that is not viewable, and the reader thread starts last, when the keymap
    // and connection it uses are complete.
    explicit Recorder(const std::string& display) {
        int screenNumber = 0;
        conn_ = xcb_connect(display.c_str(), &screenNumber);
        if (xcb_connection_has_error(conn_)) throw Failure("cannot connect to " + display);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {it.data->white_pixel, XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(conn_, window_);
        // A client that uses XKB gets the group in its events' state.
        if (!xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                         XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
            throw Failure("no XKB on " + display);
        context_ = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
        // Read once and never refreshed: after SetLayout changes the layouts a new Recorder is
        // needed, or handle() would decode by the old keymap. A switch of group within the same
        // keymap needs none.
        keymap_ = xkb_x11_keymap_new_from_device(context_, conn_, xkb_x11_get_core_keyboard_device_id(conn_),
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap_) throw Failure("cannot read the keymap of " + display);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        // Makes sure the server has dealt with the focus request before anyone starts typing; keys
        // sent earlier could miss the window.
        RoundTrip(conn_);
        reader_ = std::thread([this] { read(); });
    }
    ~Recorder() {
        // The reader uses the keymap and the connection, so it is joined before either is
        // released. Its poll lasts at most 10 ms, which bounds the wait here.
        stop_ = true;
        reader_.join();
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
        xcb_disconnect(conn_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // To be called before the first key of a run is sent: handle() ignores characters while
    // nothing more is expected, and the counts start again from zero.
    void expect(std::string text) {
        const std::lock_guard lock(mutex_);
        expected_ = std::move(text);
        received_ = 0;
        wrong_ = 0;
    }
    // Waits until the text is in; the time of its last key, or none.
    std::optional<Clock::time_point> until(Clock::duration limit) {
        // The time returned is the one the reader stamped on the last key, so the 1 ms sleep
        // between looks does not enter the measured rates.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                const std::lock_guard lock(mutex_);
                if (received_ >= expected_.size()) return last_;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    std::size_t wrong() {
        const std::lock_guard lock(mutex_);
        return wrong_;
    }
    xkb_keymap* keymap() const { return keymap_; }
    std::size_t received() {
        const std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void read() {
        pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
        while (!stop_) {
            ::poll(&p, 1, 10);
            // One stamp serves every event drained in this pass. The inner loop has to empty xcb's
            // queue, since events xcb has already read from the socket no longer make poll report
            // it readable; those left over are found after the 10 ms at the latest.
            const Clock::time_point now = Clock::now();
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                // The top bit only marks events sent by another client with SendEvent; the mask
                // removes it.
                if ((ev->response_type & 0x7F) == XCB_KEY_PRESS)
                    handle(*reinterpret_cast<xcb_key_press_event_t*>(ev), now);
                std::free(ev);
            }
        }
    }
    void handle(const xcb_key_press_event_t& key, Clock::time_point now) {
        // XKB reports the group in bits 13 and 14 of the state. A state of 0x2001 gives group 1,
        // and its Shift bit gives level 1: the shifted character of the second layout.
        const auto group = static_cast<xkb_layout_index_t>((key.state >> 13) & 3);
        const xkb_level_index_t level = (key.state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, key.detail, group, level, &syms) < 1) return;
        const std::uint32_t ch = xkb_keysym_to_utf32(syms[0]);
        if (ch == 0) return; // a modifier key
        const std::lock_guard lock(mutex_);
        // Surplus characters are dropped, so received_ never passes the length of the text and the
        // index below stays in range.
        if (received_ >= expected_.size()) return;
        // Compared by position: after a lost character the following ones are held against the
        // wrong neighbour and mostly count as wrong too. The cast keeps bytes above 127 from
        // turning negative.
        if (ch != static_cast<unsigned char>(expected_[received_])) ++wrong_;
        ++received_;
        last_ = now;
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    // Guards the expected text, the two counts and last_, which the reader thread and the
    // measuring thread share.
    std::mutex mutex_;
    std::string expected_;
    std::size_t received_ = 0;
    std::size_t wrong_ = 0;
    Clock::time_point last_{};
};

// Runs setxkbmap through the shell and waits for it to end, so a Recorder or backend made
// afterwards starts from the new layout.
void SetLayout(const std::string& display, const char* layouts) {
    const std::string command = "setxkbmap -display '" + display + "' -layout '" + layouts + "' -variant ''";
    if (std::system(command.c_str()) != 0) throw Failure(std::string("setxkbmap failed for ") + layouts);
}

// As the typing routine types at delay 0: the look at the user's modifiers,
// the lookup, one send per character, Shift released at the end.
void Type(keyboard::X11Keyboard& kb, std::string_view text, const std::function<void(std::size_t)>& after = {}) {
    std::size_t i = 0;
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        // Throws instead of waiting, because a wait would be counted as typing time.
        if (kb.msUntilReady() != 0) throw Failure("the backend waits for a modifier nobody holds");
        const keys::CharEvents events = keys::charEvents(ch, kb.keyScan(ch));
        kb.send({events.begin(), events.size()});
        // Reports how many characters have been sent so far, starting at 1; WrongAcrossSwitches
        // times its switches by this.
        if (after) after(++i);
    }
    kb.send({&keys::kShiftRelease, 1});
}

double RoundTrips(const std::string& display, Clock::duration stretch) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const double rate = bench::RoundTripRate(c, stretch);
    xcb_disconnect(c);
    return rate;
}

// The key events are worked out before the clock starts, so only sending and delivery are timed.
// The clock stops at the arrival of the last character in the recorder, not at the last send.
double Bare(const std::string& display, Recorder& recorder, const std::string& text) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const std::vector<bench::BareKey> keys = bench::BareKeys(recorder.keymap(), text);
    recorder.expect(text);
    const auto t0 = Clock::now();
    bench::SendBare(c, keys);
    const auto last = recorder.until(60s);
    xcb_disconnect(c);
    if (!last || recorder.wrong() != 0) throw Failure("the bare key events did not all arrive");
    return static_cast<double>(text.size()) / bench::Seconds(*last - t0);
}

// The backend is built before the clock starts, so its set-up is not counted. An incomplete or
// wrong run counts as rate 0 instead of ending the benchmark: with 0, 900 and 1000 the median is
// 900.
double Rate(const std::string& display, Recorder& recorder, std::size_t k, const std::string& text) {
    keyboard::X11Keyboard kb(display, k);
    recorder.expect(text);
    const auto t0 = Clock::now();
    Type(kb, text);
    const auto last = recorder.until(120s);
    if (!last || recorder.wrong() != 0) {
        Note("k=%zu: %zu of %zu arrived, %zu wrong", k, recorder.received(), text.size(), recorder.wrong());
        return 0;
    }
    return static_cast<double>(text.size()) / bench::Seconds(*last - t0);
}

// Another client locks the other group every `every` characters while the
// text is typed; returns the characters typed with the old layout.
std::size_t WrongAcrossSwitches(const std::string& display, Recorder& recorder, std::size_t k, std::size_t switches,
                                std::size_t every) {
    // y and z trade places between us and de; every other character tells.
    std::string text;
    // One stretch more than there are switches, so text still follows the last one: 10 switches
    // every 400 characters make 4400 characters, the last switch being due at 4000.
    for (std::size_t i = 0; i < (switches + 1) * every; ++i) text += "zy"[i % 2];
    xcb_connection_t* other = xcb_connect(display.c_str(), nullptr);
    // The server accepts XKB requests only from a connection that has announced its use of the
    // extension.
    const Reply<xcb_xkb_use_extension_reply_t> xkb(
        xcb_xkb_use_extension_reply(other, xcb_xkb_use_extension(other, 1, 0), nullptr), &std::free);
    keyboard::X11Keyboard kb(display, k);
    recorder.expect(text);
    std::atomic<std::size_t> typed{0};
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        // Switch s is due once s * every characters are sent. Odd ones lock group 1 (de), even
        // ones group 0 (us). The done flag ends the thread if the typing finishes first.
        for (std::size_t s = 1; s <= switches && !done; ++s) {
            while (typed.load() < s * every && !done) std::this_thread::yield();
            xcb_xkb_latch_lock_state(other, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, static_cast<std::uint8_t>(s % 2), 0, 0,
                                     0);
            // Flushes the lock request and waits until the server has carried it out, before the
            // next switch is considered.
            RoundTrip(other);
        }
    });
    Type(kb, text, [&](std::size_t n) { typed.store(n); });
    done = true;
    // From here on this thread uses the other connection itself, so the switcher must have
    // finished with it.
    switcher.join();
    // Back to group 0, so that the next size starts from us however many switches were made.
    xcb_xkb_latch_lock_state(other, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, 0, 0, 0, 0);
    RoundTrip(other);
    xcb_disconnect(other);
    if (!recorder.until(60s)) throw Failure(Fmt("k=%zu: the switched text did not all arrive", k));
    // A z sent with the key code of us while de is locked decodes as y, and so counts here.
    return recorder.wrong();
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr) {
        std::fprintf(stderr, "bench_xtest: no DISPLAY\n");
        return 2;
    }
    const std::string display = env;
    try {
        SetLayout(display, "us");
        Recorder recorder(display);
        const std::size_t n = quick ? 5'000 : 50'000;
        const std::string text = bench::SampleText(n, 11, bench::kAlphanumeric);

        const double trips = RoundTrips(display, quick ? 300ms : 1s);
        std::vector<double> bares;
        for (int i = 0; i < 3; ++i) bares.push_back(Bare(display, recorder, text));
        const double bare = bench::Quantile(bares, 0.5);
        Note("floor: %.0f round trips/s; the text's key events sent bare: %.0f chars/s (median of 3)", trips, bare);

        constexpr std::size_t kSizes[] = {1, 2, 4, 8, 16, 32};
        // Stays 0 unless the backend's default size is among kSizes. The rows below divide by it,
        // so a new default must be added to that list.
        double chosen = 0;
        for (const std::size_t k : kSizes) {
            std::vector<double> rates;
            for (int i = 0; i < 3; ++i) rates.push_back(Rate(display, recorder, k, text));
            const double rate = bench::Quantile(rates, 0.5);
            if (k == keyboard::X11Keyboard::kDefaultKeysInFlight) chosen = rate;
            Note("k=%2zu: %6.0f chars/s (median of 3; %.0f..%.0f)", k, rate, bench::Min(rates), bench::Max(rates));
        }
        SetLayout(display, "us,de");
        // Reads the keymap with both layouts and takes the focus from the first recorder, which
        // gets no more keys.
        Recorder switched(display);
        const std::size_t switches = quick ? 10 : 50;
        std::size_t chosenWrong = 0;
        for (const std::size_t k : kSizes) {
            const std::size_t wrong = WrongAcrossSwitches(display, switched, k, switches, 400);
            if (k == keyboard::X11Keyboard::kDefaultKeysInFlight) chosenWrong = wrong;
            Note("k=%2zu: %zu characters typed with the old layout across %zu switches", k, wrong, switches);
        }
        SetLayout(display, "us");

        const std::size_t k = keyboard::X11Keyboard::kDefaultKeysInFlight;
        bench::Row("bare round trips on the same X server", Fmt("%.0f /s", trips), "(floor)", "info");
        bench::Row("the same text's key events sent bare through XTest, one flush per character (median of 3)",
                   Fmt("%.0f chars/s", bare), "(floor)", "info");
        // Bare events at 10000 chars/s and the backend at 5000 give 50 %, which just passes. With
        // 20000 round trips/s a character then takes the time of 4.0 of them.
        bench::Row(Fmt("X11 backend in process, %zu chars, %zu keys in flight (median of 3)", n, k),
                   Fmt("%.0f chars/s = %.0f %% of the bare key events (a character takes %.1f bare round trips' time)",
                       chosen, 100.0 * chosen / bare, trips / chosen),
                   "within a factor of 2 (>= 50 %)", bench::Verdict(2 * chosen >= bare));
        // At most one wrong character per switch passes: 10 for a quick run, 50 for a full one.
        bench::Row(Fmt("X11 layout switched %zu times during %zu chars, %zu keys in flight", switches,
                       (switches + 1) * 400, k),
                   Fmt("%zu typed with the old layout", chosenWrong), "<= 1 per switch",
                   bench::Verdict(chosenWrong <= switches));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_xtest: %s\n", e.what());
        return 2;
    }
    // A missed target does not change the exit status here; 2 means that the measurement itself
    // could not be done.
    return 0;
}
