// SPDX-License-Identifier: MIT
// The conversation with the remote-desktop portal against a recording
// stand-in, and key events as keysyms in real layouts.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "keys/KeyEvents.h"
#include "keys/Keyboard.h"
#include "platform/keyboard/portal/Keysyms.h"
#include "platform/keyboard/portal/PortalSession.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/keyboard/xkb/ScanTable.h"

namespace keyboard {
namespace {

using keys::KeyboardError;
using portal::Options;
using portal::Reply;

// Answers each request with the next reply given, records every call.
class RecordingPortal final : public portal::PortalBus {
public:
    // Holds copies, so the calls can still be examined after the session that made them is gone.
    struct Call {
        std::string method, session;
        Options options;
        std::string requestPath;
    };

    // Version 1 is the default here; tests of persistence raise it to 2, and 0 stands for no
    // portal at all.
    std::uint32_t versionValue = 1;
    std::uint32_t types = portal::kKeyboard | 2; // keyboard and pointer
    // Taken from the front, one for each request, so their order must be that of the conversation:
    // CreateSession, SelectDevices, Start.
    std::deque<Reply> replies;
    std::vector<Call> calls;
    std::vector<std::pair<std::int32_t, bool>> keysyms;
    std::vector<std::string> closes;
    bool desktopClosed = false;

    std::uint32_t version() override { return versionValue; }
    std::uint32_t availableDeviceTypes() override { return types; }
    // This name reappears in the request paths as 1_42, without the colon and with the dot turned
    // into an underscore.
    std::string uniqueName() override { return ":1.42"; }
    Reply request(const std::string& method, const std::string& session, const Options& options,
                  const std::string& requestPath) override {
        // Recorded before the answer is looked up, so a refused request is on record as well.
        calls.push_back({method, session, options, requestPath});
        // A request beyond the prepared replies is answered as ended. That shows up as a refusal,
        // where taking the front of an empty deque would be undefined behaviour.
        if (replies.empty()) return {portal::kEnded, {}};
        Reply r = replies.front();
        replies.pop_front();
        return r;
    }
    void notifyKeysyms(const std::string&, std::span<const KeysymEvent> events) override {
        for (const KeysymEvent& e : events) keysyms.emplace_back(static_cast<std::int32_t>(e.keysym), e.pressed);
    }
    bool closed(const std::string&) override { return desktopClosed; }
    void close(const std::string& session) override {
        // Noted before the possible throw, so the tests can count an attempt to close even when it
        // fails.
        closes.push_back(session);
        // As a portal does that closed the session itself on a refusal.
        if (closeFails) throw KeyboardError(KeyboardError::Kind::Io, "Object does not exist");
    }
    bool closeFails = false;

    // The answers of a desktop that agrees.
    void agree(Options startResults = {{"devices", portal::kKeyboard}}) {
        // Replaces whatever was queued, so indices 0 to 2 are exactly these three steps; the
        // refusal test relies on that when it alters one of them. Only the results of Start vary
        // between tests.
        replies = {
            {portal::kSuccess, {{"session_handle", std::string("/org/freedesktop/portal/desktop/session/1_42/s")}}},
            {portal::kSuccess, {}},
            {portal::kSuccess, std::move(startResults)}};
    }
};

// Keeps the current token for load and, separately, the history of saves. With the history a test
// can tell a token that was left alone from one that was written again.
class MemoryTokens final : public portal::TokenStore {
public:
    std::optional<std::string> token;
    std::vector<std::string> saved;
    std::optional<std::string> load() override { return token; }
    void save(const std::string& t) override {
        saved.push_back(t);
        token = t;
    }
};

// Must equal the handle that agree() hands out, since the tests compare it with what the session
// sends back.
const std::string kSession = "/org/freedesktop/portal/desktop/session/1_42/s";

// Starts a session only to see how that ends: the kind of the KeyboardError, or nullopt if it
// succeeded. On success the session is destroyed again before the function returns. Any other
// exception passes through and fails the test.
std::optional<KeyboardError::Kind> StartError(RecordingPortal& bus, portal::TokenStore* tokens = nullptr) {
    try {
        portal::Session session(bus, tokens);
    } catch (const KeyboardError& e) {
        return e.kind();
    }
    return std::nullopt;
}

// Follows one session from start to end. It lives in an inner block so that the calls made by its
// destructor are on record when the checks after the block run.
TEST(PortalSession, AsksForTheKeyboardOnlyAndKeysGoToItsSession) {
    RecordingPortal bus;
    bus.agree();
    {
        portal::Session session(bus, nullptr);
        const KeysymEvent a[] = {{XKB_KEY_a, true}, {XKB_KEY_a, false}};
        session.send(a);
        // While the session lives nothing may be closed; the single close expected at the end of
        // the test comes from its destructor.
        EXPECT_TRUE(bus.closes.empty());
    }
    // An assertion rather than an expectation, because the lines below index the calls and would
    // read past the end if there were fewer.
    ASSERT_EQ(bus.calls.size(), 3u);
    EXPECT_EQ(bus.calls[0].method, "CreateSession");
    EXPECT_EQ(bus.calls[1].method, "SelectDevices");
    EXPECT_EQ(bus.calls[2].method, "Start");
    EXPECT_EQ(bus.calls[1].session, kSession);
    EXPECT_EQ(bus.calls[2].session, kSession);
    EXPECT_EQ(std::get<std::uint32_t>(bus.calls[1].options.at("types")), portal::kKeyboard);
    // Version 1 knows no persistence: nothing of it is sent.
    EXPECT_FALSE(bus.calls[1].options.contains("persist_mode"));
    EXPECT_FALSE(bus.calls[1].options.contains("restore_token"));
    // Each request's answer is awaited where the portal will put it.
    for (const auto& call : bus.calls) {
        // The path is built from the caller's bus name and the token sent along in the options, so
        // the two have to agree for every request.
        const std::string token = std::get<std::string>(call.options.at("handle_token"));
        EXPECT_EQ(call.requestPath, "/org/freedesktop/portal/desktop/request/1_42/" + token) << call.method;
    }
    // With equal tokens two requests would share one path, and their answers could not be told
    // apart.
    EXPECT_NE(std::get<std::string>(bus.calls[0].options.at("handle_token")),
              std::get<std::string>(bus.calls[1].options.at("handle_token")));
    const std::vector<std::pair<std::int32_t, bool>> sent{{XKB_KEY_a, true}, {XKB_KEY_a, false}};
    EXPECT_EQ(bus.keysyms, sent);
    // Given back when it ends.
    EXPECT_EQ(bus.closes, std::vector<std::string>{kSession});
}

// Covers each point at which a start can fail. No portal, or one without a keyboard, gives
// NoPortal before a session exists; a no at any of the three steps, or a grant without the
// keyboard, gives PortalRefused.
TEST(PortalSession, RefusalsAndMissingPortals) {
    struct Case {
        const char* what;
        std::uint32_t version, types;
        // Counts as the replies do: 0 is CreateSession, 1 SelectDevices and 2 Start.
        int failingStep;        // index of the reply that says no; -1 none
        std::uint32_t response; // what it says
        Options startResults;
        KeyboardError::Kind expected;
        bool sessionMade; // so it must be closed again
    };
    const Options keyboardGranted{{"devices", portal::kKeyboard}};
    // Device types are bits, with 1 for the keyboard and 2 for the pointer. In the pointer-only
    // row the portal offers 3 and every step reports success, but Start grants 2, which lacks the
    // keyboard bit, so it still counts as refused. A result with no "devices" entry is taken the
    // same way.
    const Case cases[] = {
        {"no portal", 0, 0, -1, 0, keyboardGranted, KeyboardError::Kind::NoPortal, false},
        {"a portal without a keyboard", 1, 2, -1, 0, keyboardGranted, KeyboardError::Kind::NoPortal, false},
        {"CreateSession cancelled", 1, 1, 0, portal::kCancelled, keyboardGranted, KeyboardError::Kind::PortalRefused,
         false},
        {"SelectDevices ended", 1, 1, 1, portal::kEnded, keyboardGranted, KeyboardError::Kind::PortalRefused, true},
        {"the user said no at Start", 1, 1, 2, portal::kCancelled, keyboardGranted, KeyboardError::Kind::PortalRefused,
         true},
        {"Start granted the pointer only", 1, 3, -1, 0, Options{{"devices", std::uint32_t{2}}},
         KeyboardError::Kind::PortalRefused, true},
        {"Start granted no devices at all", 1, 3, -1, 0, Options{}, KeyboardError::Kind::PortalRefused, true},
    };
    for (const Case& c : cases)
        for (const bool closeFails : {false, true}) {
            RecordingPortal bus;
            bus.versionValue = c.version;
            bus.types = c.types;
            bus.closeFails = closeFails;
            bus.agree(c.startResults);
            // Only the response code is changed; the results stay in place, so the session has to
            // go by the code and not by what came with it.
            if (c.failingStep >= 0) bus.replies[static_cast<std::size_t>(c.failingStep)].response = c.response;
            // A close that fails does not hide why the start failed.
            EXPECT_EQ(StartError(bus), c.expected) << c.what << (closeFails ? ", close failing" : "");
            // The session exists once CreateSession has succeeded. A failure after that must close
            // it exactly once, and a failure before leaves nothing to close.
            EXPECT_EQ(bus.closes.size(), c.sessionMade ? 1u : 0u) << c.what;
            EXPECT_TRUE(bus.keysyms.empty()) << c.what;
        }
}

TEST(PortalSession, ASessionWithoutHandleIsAnError) {
    RecordingPortal bus;
    bus.agree();
    // The reply still says success but no longer carries a session_handle. That is reported as an
    // Io error and not as a refusal, since nobody said no.
    bus.replies.front().results.clear();
    EXPECT_EQ(StartError(bus), KeyboardError::Kind::Io);
}

// The desktop may end a session at any time after it has started. The next send must then raise
// PortalClosed and deliver nothing.
TEST(PortalSession, ClosedByTheDesktopRaisesAtTheNextKeyAndIsNotClosedAgain) {
    RecordingPortal bus;
    bus.agree();
    {
        portal::Session session(bus, nullptr);
        // Set only after the constructor has finished, so the start itself goes through.
        bus.desktopClosed = true;
        EXPECT_TRUE(session.closed());
        try {
            const KeysymEvent a[] = {{XKB_KEY_a, true}};
            session.send(a);
            // Reached only if send returned normally.
            ADD_FAILURE() << "no error";
        } catch (const KeyboardError& e) {
            EXPECT_EQ(e.kind(), KeyboardError::Kind::PortalClosed);
        }
    }
    // By now the destructor has run as well, so the empty list of closes covers both the failed
    // send and the end of the session.
    EXPECT_TRUE(bus.keysyms.empty());
    EXPECT_TRUE(bus.closes.empty());
}

// From version 2 the session asks for persistence, offers a stored token when it selects the
// devices, and saves the token that comes back with Start.
TEST(PortalSession, VersionTwoPersistsAndKeepsTheRestoreToken) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        Options startResults;
        std::vector<std::string> saved;
    };
    // In the second row "t1" is offered and "t2" comes back, so the one save is "t2". In the third
    // no token comes back and the expected saves are empty: the store is not written at all, and
    // "t1" stays in it.
    const Case cases[] = {
        {"first run: the desktop hands out a token",
         std::nullopt,
         {{"devices", portal::kKeyboard}, {"restore_token", std::string("t1")}},
         {"t1"}},
        {"later run: the stored token is offered and the new one kept",
         "t1",
         {{"devices", portal::kKeyboard}, {"restore_token", std::string("t2")}},
         {"t2"}},
        {"a desktop that gives no token: the old one stays", "t1", {{"devices", portal::kKeyboard}}, {}},
    };
    for (const Case& c : cases) {
        RecordingPortal bus;
        bus.versionValue = 2;
        bus.agree(c.startResults);
        MemoryTokens tokens;
        tokens.token = c.stored;
        { portal::Session session(bus, &tokens); }
        // Index 1 is SelectDevices, the request that carries the persistence options.
        const Options& select = bus.calls.at(1).options;
        EXPECT_EQ(std::get<std::uint32_t>(select.at("persist_mode")), portal::kPersistUntilRevoked) << c.what;
        if (c.stored) {
            EXPECT_EQ(std::get<std::string>(select.at("restore_token")), *c.stored) << c.what;
        } else {
            EXPECT_FALSE(select.contains("restore_token")) << c.what;
        }
        // Compares the whole history, so saving the same token twice would fail too.
        EXPECT_EQ(tokens.saved, c.saved) << c.what;
    }
}

// With version 1 the stored "old" is not offered to the portal, but a token found in the reply to
// Start is saved all the same.
TEST(PortalSession, VersionOneNeverTouchesTheTokenStore) {
    RecordingPortal bus;
    bus.agree({{"devices", portal::kKeyboard}, {"restore_token", std::string("unexpected")}});
    MemoryTokens tokens;
    tokens.token = "old";
    { portal::Session session(bus, &tokens); }
    EXPECT_FALSE(bus.calls.at(1).options.contains("restore_token"));
    // A token the desktop gives anyway is still worth keeping.
    EXPECT_EQ(tokens.saved, std::vector<std::string>{"unexpected"});
}

// ---- keysyms -----------------------------------------------------------------

std::vector<KeysymEvent> Typed(const char* layout, const std::string& text) {
    // Takes a text the whole way from bytes to keysyms: compile the layout, build the table from
    // bytes to keys, turn each byte into key events, and translate those into keysym events.
    const XkbKeymap keymap = CompileKeymap(KeyboardConfig{"pc105", layout, "", ""});
    // An expectation, because GoogleTest's fatal assertions can only be used in functions that
    // return void.
    EXPECT_TRUE(keymap) << layout;
    const ScanTable table = ScanTable::Build(keymap.get(), 0);
    // One stream serves the whole text, so a Shift state left behind by one character would show
    // in the next.
    KeysymStream stream(keymap.get(), 0, table.shiftKey());
    std::vector<KeysymEvent> out;
    for (const char c : text) {
        // Plain char may be signed; without the cast a byte such as 0xFC could become a negative
        // index into the table.
        const auto ch = static_cast<unsigned char>(c);
        const keys::CharEvents events = keys::charEvents(ch, table[ch]);
        // Appends to out, so the events of all characters end up in one list in typing order.
        stream.translate(std::span<const keys::KeyEvent>(events.begin(), events.size()), out);
    }
    return out;
}

// The presses only.
std::vector<std::uint32_t> Presses(const std::vector<KeysymEvent>& events) {
    std::vector<std::uint32_t> out;
    for (const KeysymEvent& e : events)
        if (e.pressed) out.push_back(e.keysym);
    return out;
}

// Looks at presses only, to show which keysym each byte leads to once it has passed through the
// layout's own keys.
TEST(KeysymStream, EachCharacterIsTheKeysymOfItsKeyAtTheShiftLevel) {
    struct Case {
        const char* layout;
        std::string text;
        std::vector<std::uint32_t> presses;
    };
    const Case cases[] = {
        {"us", "aA1!z", {XKB_KEY_a, XKB_KEY_A, XKB_KEY_1, XKB_KEY_exclam, XKB_KEY_z}},
        // The German layout's own keys. @ is AltGr+Q there: AltGr is never
        // pressed, so its key gives q, as on every backend.
        {"de",
         "zZy\xfc\xdc!@",
         {XKB_KEY_z, XKB_KEY_Z, XKB_KEY_y, XKB_KEY_udiaeresis, XKB_KEY_Udiaeresis, XKB_KEY_exclam, XKB_KEY_q}},
        // Digits never get Shift: on the French layout the key of 1 gives &.
        {"fr", "a1", {XKB_KEY_a, XKB_KEY_ampersand}},
    };
    for (const Case& c : cases) EXPECT_EQ(Presses(Typed(c.layout, c.text)), c.presses) << c.layout;
}

// The compositor shifts a keysym of the Shift level itself: Shift only
// chooses the keysym, and each character is one press and its release.
TEST(KeysymStream, EachCharacterIsOnePressAndItsReleaseWithoutShift) {
    // Here whole event lists are compared, so an extra Shift press or a missing release would be
    // noticed.
    struct Case {
        const char* layout;
        std::string text;
        std::vector<KeysymEvent> events;
    };
    // For "aA!" six events are expected although two of the characters need Shift: it selects A
    // and exclam but is not passed on. In the German row the 1 after the capital must come out as
    // 1 and not as exclam, so the level has to fall back. That literal is in two pieces because a
    // hex escape would otherwise take the 1 as a further digit.
    const Case cases[] = {
        {"us",
         "aA!",
         {{XKB_KEY_a, true},
          {XKB_KEY_a, false},
          {XKB_KEY_A, true},
          {XKB_KEY_A, false},
          {XKB_KEY_exclam, true},
          {XKB_KEY_exclam, false}}},
        {"de",
         "\xc4"
         "1",
         {{XKB_KEY_Adiaeresis, true}, {XKB_KEY_Adiaeresis, false}, {XKB_KEY_1, true}, {XKB_KEY_1, false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Typed(c.layout, c.text), c.events) << c.layout;
}

// Leaves Shift and a letter held down on purpose, then checks that releaseAll lets go of both the
// pressed keysym and the remembered level.
TEST(KeysymStream, ReleaseAllLetsGoOfWhatIsDownAndTheLevelAfterIt) {
    const XkbKeymap keymap = CompileKeymap(KeyboardConfig{"pc105", "us", "", ""});
    const ScanTable table = ScanTable::Build(keymap.get(), 0);
    KeysymStream stream(keymap.get(), 0, table.shiftKey());
    // Keeps the low byte of the table entry, which is the key alone. Shift is pressed by hand
    // below, so whatever else the entry says is not needed.
    const auto key = [&](char c) { return static_cast<keys::Key>(table[static_cast<unsigned char>(c)] & 0xFF); };
    const keys::KeyEvent downs[] = {{keys::kShift, keys::KeyDir::Press}, {key('A'), keys::KeyDir::Press}};
    std::vector<KeysymEvent> out;
    stream.translate(downs, out);
    // translate and releaseAll both append, so the list is emptied to leave only what the next
    // call adds.
    out.clear();
    stream.releaseAll(out);
    // The release names A, the keysym that was pressed, and not the small letter. Shift gets no
    // event of its own, since none was sent for its press.
    const std::vector<KeysymEvent> expected{{XKB_KEY_A, false}};
    EXPECT_EQ(out, expected);
    out.clear();
    // A second call finds nothing held and must add nothing, so calling it again does no harm.
    stream.releaseAll(out);
    EXPECT_TRUE(out.empty());
    // Shift was let go with the rest: the next letter is a small one.
    const keys::KeyEvent b[] = {{key('b'), keys::KeyDir::Press}, {key('b'), keys::KeyDir::Release}};
    stream.translate(b, out);
    EXPECT_EQ(Presses(out), std::vector<std::uint32_t>{XKB_KEY_b});
}

} // namespace
} // namespace keyboard
