// SPDX-License-Identifier: MIT
// The pure headers compile on their own, with nothing of Qt, X11 or termios.
#include "keys/KeyEvents.h"
#include "keys/Keyboard.h"
#include "keys/Pause.h"
#include "platform/vcl/SysUtils.h"
#include "serial/DelayText.h"

#if defined(QT_CORE_LIB) || defined(QT_VERSION) || defined(X_PROTOCOL) || defined(TCSANOW)
#error "pure headers pulled in a platform header"
#endif
