// SPDX-License-Identifier: MIT
// wev's log of a Wayland client's keyboard events, and wev run as sway's
// user and focused.
#include <algorithm>

#include "LogText.h"
#include "Sway.h"

namespace testsupport {

namespace {

// "sym: a            (97), utf8: 'a'" from lines[i]; the text may hold a line
// feed and so go on over further lines. Advances i to its last line; false
// when it is not complete yet.
bool ParseSym(const std::vector<std::string_view>& lines, std::size_t& i, WevKey& key) {
    const std::string_view line = Trim(lines[i]);
    // Relies on the caller having checked that the trimmed line starts with "sym:".
    std::string_view rest = line.substr(4); // after "sym:"
    rest = Trim(rest);
    // The name ends at the first space: "a            (97), utf8: 'a'" gives sym "a" and, from the
    // parenthesis, keysym 97.
    key.sym = std::string(rest.substr(0, rest.find(' ')));
    key.keysym = NumberAfter(rest, "(");
    const std::string_view marker = "utf8: '";
    // Searched in the untrimmed line, so that blanks at the end of a text that goes on over the
    // next line are kept.
    const std::size_t at = lines[i].find(marker);
    if (at == std::string_view::npos) return false;
    std::string text(lines[i].substr(at + marker.size()));
    // The text is complete once it ends in a quote. For a line feed the first line stops right
    // after the marker, so text is empty; adding '\n' and the next line, "'", gives "\n'", and
    // dropping the quote leaves "\n". An apostrophe is logged as ''' and comes out as one.
    while (text.empty() || text.back() != '\'') {
        if (i + 1 >= lines.size()) return false;
        text += '\n';
        text += lines[++i];
    }
    text.pop_back();
    key.utf8 = std::move(text);
    return true;
}

} // namespace

// Header lines start with "[" and open an event; the lines after them add its details. An event
// that needs details waits in pending: a key is complete at its "sym:" line, modifiers at
// "locked:", and an enter only when another header or the end of the log shows that no more held
// keys follow.
std::vector<WevEvent> ParseWev(std::string_view log) {
    const std::vector<std::string_view> lines = CompleteLines(log);
    std::vector<WevEvent> events;
    std::optional<WevEvent> pending;
    // Only an enter is kept here. A key or modifiers event still pending lacks its closing line
    // and is dropped.
    auto flushEnter = [&] {
        if (pending && pending->kind == WevEvent::Kind::Enter) events.push_back(std::move(*pending));
        pending.reset();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with("[")) {
            flushEnter();
            const std::size_t close = line.find("] ");
            // Events of other interfaces are skipped. pending is empty by now, so their detail
            // lines are ignored as well.
            if (close == std::string_view::npos || line.substr(0, close).find("wl_keyboard") == std::string_view::npos)
                continue;
            const std::string_view body = line.substr(close + 2);
            WevEvent e;
            if (body.starts_with("keymap:")) {
                e.kind = WevEvent::Kind::Keymap;
                events.push_back(e);
            } else if (body.starts_with("enter:")) {
                e.kind = WevEvent::Kind::Enter;
                pending = e;
            } else if (body.starts_with("leave:")) {
                e.kind = WevEvent::Kind::Leave;
                events.push_back(e);
            } else if (body.starts_with("key:")) {
                e.kind = WevEvent::Kind::Key;
                // "serial: ..; time: ..; key: 9; state: 1 (pressed)": the
                // first "key: " is the event's name.
                e.key.code = NumberAfter(body.substr(4), "key: ");
                e.key.pressed = NumberAfter(body, "state: ") == 1;
                pending = e;
            } else if (body.starts_with("modifiers:")) {
                e.kind = WevEvent::Kind::Modifiers;
                // The group stands on the header line, while the three masks follow on lines of
                // their own.
                e.modifiers.group = NumberAfter(body, "group: ");
                pending = e;
            }
            continue;
        }
        if (!pending) continue;
        const std::string_view item = Trim(line);
        if (item.starts_with("sym:")) {
            WevKey key;
            // ParseSym fails only when the text does not end within the lines at hand or the utf8
            // part is absent; reading stops there, and a later call parses the log from the start
            // again.
            if (!ParseSym(lines, i, key)) break; // still being written
            if (pending->kind == WevEvent::Kind::Enter) {
                pending->held.push_back(std::move(key));
            } else if (pending->kind == WevEvent::Kind::Key) {
                // The whole key is replaced two lines down, so what the header line told is copied
                // into the new one first.
                key.pressed = pending->key.pressed;
                key.code = pending->key.code;
                pending->key = std::move(key);
                events.push_back(std::move(*pending));
                pending.reset();
            }
        } else if (pending->kind == WevEvent::Kind::Modifiers) {
            if (item.starts_with("depressed:"))
                pending->modifiers.depressed = NumberAfter(item, ": ", 16);
            else if (item.starts_with("latched:"))
                pending->modifiers.latched = NumberAfter(item, ": ", 16);
            else if (item.starts_with("locked:")) {
                // The masks are read as hexadecimal, so "00000010" is 16. This is the last of the
                // three, so it completes the event.
                pending->modifiers.locked = NumberAfter(item, ": ", 16);
                events.push_back(std::move(*pending));
                pending.reset();
            }
        }
    }
    // An enter at the end of the log has no later header to close it; it is added with the held
    // keys read so far.
    flushEnter();
    return events;
}

std::optional<Wev> Wev::Start(const Sway& sway, std::string& why) {
    if (const std::string missing = testsupport::MissingTool({"wev", "stdbuf"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    // wev block-buffers into a file; stdbuf execs it, so the pid is wev's.
    auto client = sway.Spawn({"stdbuf", "-oL", "wev", "-f", "wl_keyboard"}, As::SwayUser, why);
    if (!client) return std::nullopt;
    Wev wev(std::move(*client));
    // Needs wev to exist already, since the criteria carry its pid. On failure the return destroys
    // wev, which ends the process.
    if (!sway.Focus(wev.criteria(), 15s)) {
        why = "wev's window did not appear: " + Tail(wev.log());
        return std::nullopt;
    }
    return wev;
}

std::string Wev::criteria() const {
    return "[pid=" + std::to_string(client_.pid()) + "]";
}

std::string WevLog::log() const {
    return ReadFile(path_);
}

std::vector<WevKey> WevLog::keys() const {
    std::vector<WevKey> keys;
    // events() returns a fresh vector that lives until the loop ends, so its keys can be moved
    // out.
    for (WevEvent& e : events())
        if (e.kind == WevEvent::Kind::Key) keys.push_back(std::move(e.key));
    return keys;
}

std::vector<WevModifiers> WevLog::modifiers() const {
    std::vector<WevModifiers> out;
    for (const WevEvent& e : events())
        if (e.kind == WevEvent::Kind::Modifiers) out.push_back(e.modifiers);
    return out;
}

std::string WevLog::text(bool withHeld) const {
    std::string text;
    for (const WevEvent& e : events()) {
        // Events are taken in log order. With "a" held at the enter and "b" pressed after it, the
        // result is "ab" with withHeld and "b" without; the later release of "a" adds nothing.
        if (e.kind == WevEvent::Kind::Key && e.key.pressed) text += e.key.utf8;
        if (e.kind == WevEvent::Kind::Enter && withHeld)
            for (const WevKey& k : e.held) text += k.utf8;
    }
    return text;
}

bool WevLog::waitUntil(const std::function<bool(const std::vector<WevEvent>&)>& done,
                       std::chrono::milliseconds limit) const {
    // Each try reads and parses the whole log again, so done sees all events so far, not just new
    // ones.
    return testsupport::PollUntil([&] { return done(events()); }, limit);
}

// Presses and releases both count: one key typed and let go makes two events, so waiting for its
// release takes a count of 2.
bool WevLog::waitKeys(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(
        [count](const std::vector<WevEvent>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const WevEvent& e) {
                       return e.kind == WevEvent::Kind::Key;
                   })) >= count;
        },
        limit);
}

} // namespace testsupport
