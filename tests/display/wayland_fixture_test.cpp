// SPDX-License-Identifier: MIT
// Proves the sway fixture and its observers with an existing virtual keyboard
// client (wtype), so that a fault found later with our backend is the
// backend's. Skips where the tools are missing; fails where they run but the
// fixture does not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "Sway.h"

namespace {

using namespace std::chrono_literals;
using testsupport::As;
using testsupport::Sway;
using testsupport::Wev;
using testsupport::WevEvent;
using testsupport::WevKey;
using testsupport::Xev;
using testsupport::XevKey;

// ---- parsers, on logs as wev and xev write them ----------------------------

TEST(WevParser, KeysHeldKeysModifiersAndText) {
    // A fresh virtual keyboard's first key held at enter; Shift, then Control
    // with a control character as text; a line feed as text; a key event whose
    // keysym line is not written yet.
    const std::string log = "[13:     wl_keyboard] keymap: format: 1 (xkb v1), size: 24009\n"
                            "[13:     wl_keyboard] repeat_info: rate: 25 keys/sec; delay: 600 ms\n"
                            "[13:     wl_keyboard] enter: serial: 15; surface: 3\n"
                            "                      sym: a            (97), utf8: 'a'\n"
                            "[13:     wl_keyboard] modifiers: serial: 0; group: 0\n"
                            "                      depressed: 00000000\n"
                            "                      latched: 00000000\n"
                            "                      locked: 00000000\n"
                            "[13:     wl_keyboard] key: serial: 17; time: 0; key: 9; state: 0 (released)\n"
                            "                      sym: a            (97), utf8: ''\n"
                            "[13:     wl_keyboard] modifiers: serial: 0; group: 1\n"
                            "                      depressed: 00000001: Shift \n"
                            "                      latched: 00000000\n"
                            "                      locked: 00000002: Lock \n"
                            "[13:     wl_keyboard] key: serial: 18; time: 0; key: 10; state: 1 (pressed)\n"
                            "                      sym: adiaeresis   (228), utf8: '\xc3\xa4'\n"
                            "[13:     wl_keyboard] key: serial: 19; time: 0; key: 11; state: 1 (pressed)\n"
                            "                      sym: x            (120), utf8: '\x18'\n"
                            "[13:     wl_keyboard] key: serial: 20; time: 0; key: 12; state: 1 (pressed)\n"
                            "                      sym: Linefeed     (65290), utf8: '\n"
                            "'\n"
                            "[13:     wl_keyboard] leave: serial: 23; surface: 3\n"
                            "[13:     wl_keyboard] key: serial: 24; time: 0; key: 13; state: 1 (pressed)\n";
    const std::vector<WevEvent> events = testsupport::ParseWev(log);
    using K = WevEvent::Kind;
    std::vector<K> kinds;
    for (const WevEvent& e : events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<K>{K::Keymap, K::Enter, K::Modifiers, K::Key, K::Modifiers, K::Key, K::Key, K::Key,
                                     K::Leave}));
    ASSERT_EQ(events.size(), 9u);

    ASSERT_EQ(events[1].held.size(), 1u);
    EXPECT_EQ(events[1].held[0].sym, "a");
    EXPECT_EQ(events[1].held[0].utf8, "a");

    const WevKey& release = events[3].key;
    EXPECT_FALSE(release.pressed);
    EXPECT_EQ(release.code, 9u);
    EXPECT_EQ(release.keysym, 97u);
    EXPECT_EQ(release.utf8, "");

    EXPECT_EQ(events[4].modifiers.depressed, 1u);
    EXPECT_EQ(events[4].modifiers.locked, 2u);
    EXPECT_EQ(events[4].modifiers.group, 1u);

    EXPECT_TRUE(events[5].key.pressed);
    EXPECT_EQ(events[5].key.code, 10u);
    EXPECT_EQ(events[5].key.sym, "adiaeresis");
    EXPECT_EQ(events[5].key.utf8, "\xc3\xa4");
    EXPECT_EQ(events[6].key.utf8, "\x18");
    EXPECT_EQ(events[7].key.sym, "Linefeed");
    EXPECT_EQ(events[7].key.utf8, "\n");
}

TEST(WevParser, LineFeedTextNotYetEnded) {
    const std::string log = "[13:     wl_keyboard] key: serial: 20; time: 0; key: 12; state: 1 (pressed)\n"
                            "                      sym: Linefeed     (65290), utf8: '\n";
    EXPECT_TRUE(testsupport::ParseWev(log).empty());
}

TEST(XevParser, PressesReleasesStateAndText) {
    const std::string log = "Outer window is 0x400001, inner window is 0x400002\n"
                            "\n"
                            "KeymapNotify event, serial 21, synthetic NO, window 0x0,\n"
                            "    keys:  52  0   0   0   0   0   0   0   0   0   0   0   0   0   0   0   \n"
                            "           0   0   0   0   0   0   0   0   0   0   0   0   0   0   0   0   \n"
                            "\n"
                            "KeyRelease event, serial 25, synthetic NO, window 0x400001,\n"
                            "    root 0x516, subw 0x0, time 1166685, (318,215), root:(320,240),\n"
                            "    state 0x0, keycode 9 (keysym 0x61, a), same_screen YES,\n"
                            "    XLookupString gives 1 bytes: (61) \"a\"\n"
                            "    XFilterEvent returns: False\n"
                            "\n"
                            "KeyPress event, serial 25, synthetic NO, window 0x400001,\n"
                            "    root 0x516, subw 0x0, time 1166690, (318,215), root:(320,240),\n"
                            "    state 0x1, keycode 11 (keysym 0x20ac, EuroSign), same_screen YES,\n"
                            "    XLookupString gives 3 bytes: (e2 82 ac) \"\xe2\x82\xac\"\n"
                            "    XmbLookupString gives 3 bytes: (e2 82 ac) \"\xe2\x82\xac\"\n"
                            "    XFilterEvent returns: False\n"
                            "\n"
                            "KeyPress event, serial 25, synthetic NO, window 0x400001,\n"
                            "    root 0x516, subw 0x0, time 1166695, (318,215), root:(320,240),\n"
                            "    state 0x0, keycode 12 (keysym 0x62, b), same_screen YES,\n";
    const std::vector<XevKey> keys = testsupport::ParseXev(log);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[0].pressed);
    EXPECT_EQ(keys[0].keycode, 9u);
    EXPECT_EQ(keys[0].keysym, 0x61u);
    EXPECT_EQ(keys[0].sym, "a");
    EXPECT_EQ(keys[0].text, "");
    EXPECT_TRUE(keys[1].pressed);
    EXPECT_EQ(keys[1].keycode, 11u);
    EXPECT_EQ(keys[1].keysym, 0x20acu);
    EXPECT_EQ(keys[1].sym, "EuroSign");
    EXPECT_EQ(keys[1].state, 1u);
    EXPECT_EQ(keys[1].text, "\xe2\x82\xac");
}

// ---- the fixture in a running sway -----------------------------------------

// Skips (returns false) when a tool the case needs is missing.
bool Have(const std::vector<std::string>& tools, std::string& missing) {
    for (const std::string& t : tools)
        if (!testsupport::HaveTool(t)) {
            missing = t + " is not installed";
            return false;
        }
    return true;
}

#define REQUIRE_TOOLS(...)                                                                                             \
    do {                                                                                                               \
        std::string missing_;                                                                                          \
        if (!Have({__VA_ARGS__}, missing_)) GTEST_SKIP() << missing_;                                                  \
    } while (0)

Sway::Options Layout(const char* layout, bool xwayland = false) {
    Sway::Options options;
    options.layout = layout;
    options.xwayland = xwayland;
    return options;
}

std::size_t Utf8Length(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

// Running: present and not a zombie (an orphaned XWayland waits for its
// reaper, which is not ours).
bool Alive(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every press released, with the same code, before the next press: wtype
// types one key at a time.
void ExpectPairs(const std::vector<std::pair<bool, unsigned>>& seen) {
    ASSERT_EQ(seen.size() % 2, 0u);
    for (std::size_t i = 0; i + 1 < seen.size(); i += 2) {
        EXPECT_TRUE(seen[i].first) << "event " << i;
        EXPECT_FALSE(seen[i + 1].first) << "event " << i + 1;
        EXPECT_EQ(seen[i].second, seen[i + 1].second) << "event " << i;
    }
}

struct WevCase {
    const char* name;
    const char* layout;
    bool primed; // Shift down and up before the text
    std::string text;
};

void PrintTo(const WevCase& c, std::ostream* os) {
    *os << c.name;
}

class WevTyping : public testing::TestWithParam<WevCase> {};

TEST_P(WevTyping, SeesWhatWtypeTypes) {
    REQUIRE_TOOLS("sway", "swaymsg", "wev", "wtype", "stdbuf");
    const WevCase& c = GetParam();
    std::string why;
    auto sway = Sway::Start(Layout(c.layout), why);
    ASSERT_TRUE(sway) << why;
    auto wev = Wev::Start(*sway, why);
    ASSERT_TRUE(wev) << why;

    std::vector<std::string> argv{"wtype"};
    if (c.primed) argv.insert(argv.end(), {"-M", "shift", "-m", "shift"});
    argv.push_back(c.text);
    // As the test's own user through the absolute socket path: the way the
    // backend under test connects.
    const testsupport::RunResult run = sway->Run(argv, As::Self);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // Every character released; its press may instead be a key held at the
    // enter (at most the first, and only without priming).
    const std::size_t chars = Utf8Length(c.text);
    ASSERT_TRUE(wev->waitUntil([&](const std::vector<WevEvent>& events) {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const WevEvent& e) {
                   return e.kind == WevEvent::Kind::Key && !e.key.pressed;
               })) >= chars;
    })) << wev->log();

    // Priming mostly moves the enter before the first character, but sway
    // may still enter wev with that key held (the us and de cases each did
    // so in a clean run on a faster machine); the checks below allow it.
    std::string held;
    for (const WevEvent& e : wev->events())
        if (e.kind == WevEvent::Kind::Enter)
            for (const WevKey& k : e.held) held += k.utf8;
    EXPECT_TRUE(c.text.starts_with(held)) << held;
    EXPECT_LE(Utf8Length(held), 1u) << held;
    EXPECT_EQ(wev->text(), c.text.substr(held.size()));
    EXPECT_EQ(wev->text(true), c.text);

    std::vector<std::pair<bool, unsigned>> seen;
    for (const WevKey& k : wev->keys()) {
        EXPECT_GE(k.code, 8u) << k.sym;
        seen.emplace_back(k.pressed, k.code);
    }
    if (!held.empty()) {
        // The held key's release comes first.
        ASSERT_FALSE(seen.empty());
        EXPECT_FALSE(seen.front().first);
        seen.erase(seen.begin());
    }
    EXPECT_EQ(seen.size(), 2 * (chars - Utf8Length(held))) << wev->log();
    ExpectPairs(seen);

    // The priming Shift itself is not checked: under load the compositor may
    // pass it on only as the state of a later event, and wtype types capitals
    // through keysyms of its own keymap rather than through Shift.
    const auto mods = wev->modifiers();
    ASSERT_FALSE(mods.empty());
    // Nothing is reported as held down once typing is over.
    EXPECT_EQ(mods.back().depressed, 0u);
}

// wtype's first key changes the seat's keyboard: it may reach the client as a
// key held at the enter rather than as a press. A modifiers event first
// (Shift down and up) makes the keyboard current before any key. wtype
// uploads a keymap of its own, which sway keeps whatever layout it has.
INSTANTIATE_TEST_SUITE_P(Layouts, WevTyping,
                         testing::Values(WevCase{"us", "us", false, "aB1"}, WevCase{"de", "de", false, "aB1"},
                                         WevCase{"us_primed", "us", true, "aB1"},
                                         WevCase{"de_umlauts", "de", true, "\xc3\xa4\xc3\x9f\xe2\x82\xac@zY"}),
                         [](const testing::TestParamInfo<WevCase>& param) { return std::string(param.param.name); });

class XevTyping : public testing::TestWithParam<const char*> {};

TEST_P(XevTyping, SeesWhatWtypeTypesUnderXWayland) {
    REQUIRE_TOOLS("sway", "swaymsg", "Xwayland", "xev", "wtype", "stdbuf");
    std::string why;
    auto sway = Sway::Start(Layout(GetParam(), true), why);
    ASSERT_TRUE(sway) << why;
    ASSERT_FALSE(sway->xDisplay().empty());
    auto xev = Xev::Start(*sway, why);
    ASSERT_TRUE(xev) << why;

    // XWayland takes a while to apply a new keyboard's keymap and loses keys
    // that come meanwhile: the keyboard is made current, then left alone.
    const testsupport::RunResult run = sway->Run({"wtype", "-M", "shift", "-m", "shift", "-s", "300", "aB1"}, As::Self);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_TRUE(xev->waitKeys(6)) << xev->log();

    const std::vector<XevKey> keys = xev->keys();
    EXPECT_EQ(keys.size(), 6u) << xev->log();
    std::vector<std::pair<bool, unsigned>> seen;
    std::string syms;
    for (const XevKey& k : keys) {
        seen.emplace_back(k.pressed, k.keycode);
        EXPECT_EQ(k.state, 0u) << k.sym;
        if (k.pressed) syms += k.sym + " ";
    }
    ExpectPairs(seen);
    EXPECT_EQ(syms, "a B 1 ");
    EXPECT_EQ(xev->text(), "aB1");
}

INSTANTIATE_TEST_SUITE_P(Layouts, XevTyping, testing::Values("us", "de"),
                         [](const testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// Nothing the fixture started outlives it.
TEST(SwayFixture, LeavesNothingRunning) {
    REQUIRE_TOOLS("sway", "swaymsg", "Xwayland", "xev", "wev", "stdbuf");
    std::string why;
    pid_t swayPid = -1, xwayland = -1, wevPid = -1, xevPid = -1;
    std::string runtimeDir;
    {
        auto sway = Sway::Start(Layout("us", true), why);
        ASSERT_TRUE(sway) << why;
        auto wev = Wev::Start(*sway, why);
        ASSERT_TRUE(wev) << why;
        auto xev = Xev::Start(*sway, why);
        ASSERT_TRUE(xev) << why;
        swayPid = sway->pid();
        xwayland = sway->xwaylandPid();
        wevPid = wev->pid();
        xevPid = xev->pid();
        runtimeDir = sway->runtimeDir();
        EXPECT_TRUE(Alive(swayPid));
        EXPECT_TRUE(Alive(xwayland));
        EXPECT_TRUE(Alive(wevPid));
        EXPECT_TRUE(IsDir(runtimeDir));
        // swaymsg works against this sway, and reports a failing command.
        EXPECT_EQ(sway->Msg(wev->criteria() + " focus"), 0);
        EXPECT_NE(sway->Msg("[title=\"^no such window$\"] focus"), 0);
        if (::geteuid() == 0) {
            EXPECT_NE(sway->uid(), 0u);
        }
    }
    EXPECT_FALSE(Alive(swayPid));
    EXPECT_FALSE(Alive(xwayland));
    EXPECT_FALSE(Alive(wevPid));
    EXPECT_FALSE(Alive(xevPid));
    EXPECT_FALSE(IsDir(runtimeDir));
}

} // namespace
