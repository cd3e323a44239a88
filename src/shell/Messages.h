// SPDX-License-Identifier: MIT
// The user's words: every German text the program shows, made from the
// subsystems' own error vocabulary (which stays English, in the log).
#pragma once

#include <cstdint>
#include <string>

#include "keys/Keyboard.h"
#include "platform/vcl/SysUtils.h"
#include "shell/CommandLine.h"

namespace shell {

// The warning when Start cannot open the port.
std::string OpenFailureText(std::int32_t portNo);

// The report of an adapter that vanished while running.
std::string DeviceLostText(std::int32_t portNo);

// A keyboard backend that cannot be had or has failed.
std::string KeyboardErrorText(const keys::KeyboardError& error);

// No keyboard backend was configured at all.
std::string NoKeyboardText();

// A delay text that is no integer: the same error, in the user's words.
vcl::EConvertError InUserWords(const vcl::EConvertError& error);

// One line on standard error for a refused command line, naming the option
// and the values it takes; what the user gave is shown printable and cut.
std::string CommandLineRefusalText(const Refusal& refusal);

// What --help prints.
std::string CommandLineHelpText();

// What --ports prints of one port number: its device now, and what the
// system names of the adapter behind it (empty where it names nothing).
struct PortListing {
    std::int32_t port = 0;
    std::string device; // empty: none
    std::string maker;
    std::string product;
    std::string serial;
};
std::string PortsText(const PortListing& com1, const PortListing& com2);

// Standard output could not be written (--help into a full disk); the
// system's reason after it.
std::string WriteErrorText(const std::string& reason);

} // namespace shell
