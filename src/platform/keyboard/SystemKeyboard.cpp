// SPDX-License-Identifier: MIT
// The choice on Linux: by the session's display servers, what its desktop
// offers and the user's QUILBE_KEYBOARD (Backend.h).
#include "platform/keyboard/SystemKeyboard.h"

#include "platform/keyboard/Backend.h"

namespace keyboard {

SystemKeyboard ChooseSystemKeyboard() {
    const SessionEnv env = CurrentSessionEnv();
    const BackendChoice choice = ChooseBackend(env, CurrentSessionOffers(env));
    SystemKeyboard out;
    out.create = [kind = choice.kind, env](const keys::KeepWaiting& keepWaiting) {
        return CreateKeyboard(kind, env, keepWaiting);
    };
    out.perRun = choice.kind == BackendKind::Portal;
    out.description = std::string(BackendName(choice.kind)) + " (" + choice.why + ")";
    return out;
}

std::unique_ptr<keys::TickClock> SystemTickClock() {
    return std::make_unique<keys::SteadyTickClock>();
}

} // namespace keyboard
