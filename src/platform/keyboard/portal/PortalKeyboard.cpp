// SPDX-License-Identifier: MIT
// The portal backend: the session (PortalSession) over sd-bus, the session's
// layout from the compositor's seat (SeatKeymap), key events as keysyms.
#include "platform/keyboard/portal/PortalKeyboard.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/keyboard/portal/Keysyms.h"
#include "platform/keyboard/portal/PortalSession.h"
#include "platform/keyboard/portal/SdBusPortal.h"
#include "platform/keyboard/portal/TokenFile.h"
#include "platform/keyboard/wayland/SeatKeymap.h"
#include "platform/keyboard/wayland/VirtualKeyboard.h"
#include "platform/keyboard/xkb/KeyboardConfig.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/keyboard/xkb/ScanTable.h"
#include "platform/log/Log.h"

namespace keyboard {
namespace {

using keys::KeyboardError;

// A headless seat, or one whose keyboard is new, may drop the first keys of a
// fresh device: a Shift press and release and this pause come first.
constexpr std::chrono::milliseconds kWarmUp{300};

// The system's layout, for a seat that announces none to type with.
XkbKeymap SystemKeymap(std::string& source) {
    std::optional<KeyboardConfig> config = EnvironmentKeyboardConfig();
    source = config ? "XKB_DEFAULT_LAYOUT" : "the system's configuration";
    if (!config) config = ReadKeyboardConfig();
    source += " (" + config->layout + ")";
    return CompileKeymap(*config);
}

class PortalKeyboard final : public keys::Keyboard {
public:
    explicit PortalKeyboard(const PortalOptions& options)
        : bus_(options.busAddress, options.keepWaiting, options.callLimit), tokens_(options.tokenFile),
          session_(bus_, &tokens_) {
        logging::Log("keyboard: remote-desktop session %s started (portal version %u)", session_.handle().c_str(),
                     session_.version());
        const KeysymEvent warmUp[] = {{XKB_KEY_Shift_L, true}, {XKB_KEY_Shift_L, false}};
        session_.send(warmUp);
        readyAt_ = std::chrono::steady_clock::now() + kWarmUp;

        try {
            seat_.emplace(options.waylandDisplay);
        } catch (const KeyboardError& e) {
            logging::Log("keyboard: %s", e.what());
        }
        if (seat_ && seat_->keymap() && IsTypingLayout(seat_->keymap())) {
            use(seat_->keymap(), seat_->group());
            logging::Log("keyboard: typing in the layout the compositor announces");
        } else {
            std::string source;
            system_ = SystemKeymap(source);
            if (!system_) throw KeyboardError(KeyboardError::Kind::NoKeymap, "no keymap from the seat or " + source);
            use(system_.get(), 0);
            logging::Log("keyboard: the compositor announces no layout to type with; using %s", source.c_str());
        }
    }

    ~PortalKeyboard() override {
        // Given back from anywhere (Stop, the window's end): nothing waits.
        bus_.stopWaiting();
        if (!stream_) return;
        try {
            std::vector<KeysymEvent> releases;
            stream_->releaseAll(releases);
            session_.send(releases);
        } catch (const std::exception& e) {
            logging::Log("keyboard: releasing keys: %s", e.what());
        }
    }

    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    keys::KeyScan keyScan(unsigned char ch) override {
        // A layout switch of the session takes effect with the next character.
        if (seat_ && seat_->follow() && seat_->keymap()) {
            if (IsTypingLayout(seat_->keymap()))
                use(seat_->keymap(), seat_->group());
            else
                logging::Log("keyboard: the seat's new keymap cannot type digits and letters; keeping the last");
        }
        return table_[ch];
    }

    void send(std::span<const keys::KeyEvent> events) override {
        // A character sent while another's answer is awaited (its text typed
        // inside that wait) joins the queue of the send under way, behind
        // the character in hand, so that none is split. The queue keeps its
        // room between characters: nothing is allocated per key.
        stream_->translate(events, queue_);
        if (sending_) {
            if (session_.closed())
                throw KeyboardError(KeyboardError::Kind::PortalClosed, "the desktop closed the remote-desktop session");
            return;
        }
        sending_ = true;
        struct Done {
            PortalKeyboard& k;
            ~Done() {
                k.sending_ = false;
                k.queue_.clear();
            }
        } done{*this};
        // By index and by value: a send inside the wait may grow the queue.
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const KeysymEvent next = queue_[i];
            session_.send({&next, 1});
        }
    }

    bool ended() override { return session_.closed(); }

    std::int32_t msUntilReady() const override { return keys::MsUntil(readyAt_); }
    bool perRun() const override { return true; }

private:
    void use(xkb_keymap* keymap, xkb_layout_index_t group) {
        table_ = ScanTable::Build(keymap, group);
        // The stream's state holds a reference to the keymap: the seat may drop it.
        stream_.emplace(keymap, group, table_.shiftKey());
    }

    portal::SdBusPortal bus_;
    portal::TokenFile tokens_;
    portal::Session session_;
    std::optional<SeatKeymap> seat_;
    XkbKeymap system_;
    ScanTable table_;
    std::optional<KeysymStream> stream_;
    std::chrono::steady_clock::time_point readyAt_;
    std::vector<KeysymEvent> queue_;
    bool sending_ = false;
};

} // namespace

std::unique_ptr<keys::Keyboard> CreatePortalKeyboard(const PortalOptions& options) {
    try {
        return std::make_unique<PortalKeyboard>(options);
    } catch (const KeyboardError& e) {
        // A portal that fails or does not answer while starting is, to the
        // user, a desktop without one.
        if (e.kind() != KeyboardError::Kind::Io) throw;
        throw KeyboardError(KeyboardError::Kind::NoPortal, e.what(), e.osError());
    }
}

std::uint32_t PortalKeyboardVersion(const std::string& busAddress) {
    try {
        portal::SdBusPortal bus(busAddress, {}, std::chrono::seconds(3));
        return (bus.availableDeviceTypes() & portal::kKeyboard) ? bus.version() : 0;
    } catch (const std::exception& e) {
        logging::Log("keyboard: %s", e.what());
        return 0;
    }
}

std::string DefaultPortalTokenFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/quilbe/portal-token";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/quilbe/portal-token";
    return {};
}

} // namespace keyboard
