// SPDX-License-Identifier: MIT
// xev's log of an X client's keyboard events under XWayland, and xev run as
// sway's user and focused.
#include <unistd.h>

#include <sstream>

#include "LogText.h"
#include "Sway.h"

namespace testsupport {

namespace {

// "(e2 82 ac)" after `marker` as bytes.
std::string HexBytesAfter(std::string_view line, std::string_view marker) {
    // The xev line 'XmbLookupString gives 3 bytes: (e2 82 ac) "€"' with the marker "bytes:" gives
    // the three bytes e2, 82 and ac. The first parenthesis after the marker opens the list, so one
    // in the quoted text behind it does not matter. Without a marker or a pair of parentheses, as
    // for a key that gives no text, the result is empty.
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t open = line.find('(', at);
    const std::size_t close = line.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    std::istringstream in{std::string(line.substr(open + 1, close - open - 1))};
    std::string bytes;
    unsigned value = 0;
    while (in >> std::hex >> value) bytes += static_cast<char>(value);
    return bytes;
}

} // namespace

std::vector<XevKey> ParseXev(std::string_view log) {
    const std::vector<std::string_view> lines = CompleteLines(log);
    std::vector<XevKey> keys;
    // The event being read. A header line starts it, the indented lines fill it, and the
    // XFilterEvent line moves it to the result, so an event still being written is left out until
    // a later parse.
    std::optional<XevKey> pending;
    for (const std::string_view line : lines) {
        if (line.starts_with("KeyPress event") || line.starts_with("KeyRelease event")) {
            pending = XevKey{};
            pending->pressed = line.starts_with("KeyPress");
            continue;
        }
        if (!pending) continue;
        const std::string_view item = Trim(line);
        if (item.starts_with("state ")) {
            pending->state = NumberAfter(item, "state 0x", 16);
            pending->keycode = NumberAfter(item, "keycode ");
            pending->keysym = NumberAfter(item, "keysym 0x", 16);
            // In "state 0x10, keycode 38 (keysym 0x61, a), same_screen YES," the search starts at
            // the keysym, because commas stand before it too. It finds the comma after 0x61 and
            // the next parenthesis, which leaves "a".
            const std::size_t comma = item.find(", ", item.find("keysym 0x"));
            const std::size_t close = item.find(')', comma);
            if (comma != std::string_view::npos && close != std::string_view::npos)
                pending->sym = std::string(item.substr(comma + 2, close - comma - 2));
        } else if (item.starts_with("XmbLookupString gives")) {
            pending->text = HexBytesAfter(item, "bytes:");
        } else if (item.starts_with("XFilterEvent returns")) {
            // The last line of a key event.
            keys.push_back(std::move(*pending));
            pending.reset();
        }
    }
    return keys;
}

std::optional<Xev> Xev::Start(const Sway& sway, std::string& why) {
    if (sway.xDisplay().empty()) {
        why = "this sway runs without XWayland";
        return std::nullopt;
    }
    if (const std::string missing = testsupport::MissingTool({"xev", "stdbuf"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    static int made = 0;
    // Pid and counter make the title differ between test processes and between clients of one
    // process, so that focusing by title cannot pick another xev.
    std::string title = "quilbe-xev-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    // With its output going to a log, xev would buffer whole blocks; stdbuf -oL makes each line
    // appear as it is printed.
    auto client = sway.Spawn({"stdbuf", "-oL", "xev", "-event", "keyboard", "-name", title}, As::SwayUser, why);
    if (!client) return std::nullopt;
    Xev xev(std::move(*client), std::move(title));
    // XWayland starts with its first client: the window takes a while.
    if (!sway.Focus(xev.criteria(), 30s)) {
        why = "xev's window did not appear: " + Tail(xev.log()) + "\nsway: " + Tail(sway.log());
        return std::nullopt;
    }
    return xev;
}

std::string Xev::text() const {
    std::string text;
    for (const XevKey& k : keys())
        if (k.pressed) text += k.text;
    return text;
}

bool Xev::waitKeys(std::size_t count, std::chrono::milliseconds limit) const {
    // Presses and releases both count: one key tapped once needs a count of 2.
    return testsupport::PollUntil([&] { return keys().size() >= count; }, limit);
}

} // namespace testsupport
