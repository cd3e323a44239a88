// SPDX-License-Identifier: MIT
// Program entry: the framework, the application title, the main window, the
// hidden info dialog, and the message loop until the main window is closed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/keyboard/SystemKeyboard.h"
#include "platform/log/Log.h"
#include "platform/system/Console.h"
#include "platform/system/EndRequests.h"
#include "platform/vacomm/PortLookup.h"
#include "platform/vcl/Framework.h"
#include "shell/About.h"
#include "shell/CommandLine.h"
#include "shell/Messages.h"
#include "shell/Unit1.h"
#include "shell/VersionRecord.h"

namespace {

// As GNU tools do: output that cannot be written (a full disk, a closed
// terminal) is reported and fails the program.
int Print(const std::string& text) {
    int err = 0;
    if (std::fputs(text.c_str(), stdout) < 0) err = errno;
    if (std::fclose(stdout) != 0 && err == 0) err = errno;
    if (err == 0) return 0;
    std::fprintf(stderr, "%s\n", shell::WriteErrorText(std::strerror(err)).c_str());
    return 1;
}

// Which device a port number opens now, and what the system names of it.
shell::PortListing Listing(std::int32_t port) {
    shell::PortListing out;
    out.port = port;
    const std::string device = vacomm::SystemDeviceFor(port);
    if (device.empty()) return out;
    out.device = vacomm::SystemDisplayName(device);
    const vacomm::AdapterNames names = vacomm::SystemAdapterNames(device);
    out.maker = names.maker;
    out.product = names.product;
    out.serial = names.serial;
    return out;
}

// The framework, the windows and the message loop; all gone on return.
int RunWindows(int& argc, char** argv, const shell::StartOptions& options) {
    vcl::TFramework framework(argc, argv, {"quilbe", shell::Version().productVersion});
    vcl::TApplication application;
    application.SetTitle(vcl::Utf8(shell::ApplicationTitle()));
    // Through the global: a request after the windows are gone finds none.
    sys::EndOnRequest([] {
        if (vcl::Application) vcl::Application->Terminate();
    });

    keyboard::SystemKeyboard keyboard = keyboard::ChooseSystemKeyboard();
    logging::Log("keys are typed through %s", keyboard.description.c_str());

    // Made before the window, which measures its pauses with it.
    const std::unique_ptr<keys::TickClock> clock = keyboard::SystemTickClock();
    TForm1::Services services;
    services.clock = clock.get();
    services.keyboard = std::move(keyboard.create);
    services.keyboardPerRun = keyboard.perRun;
    TForm1 form(std::move(services));
    TAboutBox about;
    form.SetInfoDialog(&about);
    form.ApplyStartOptions(options);
    return application.Run();
}

} // namespace

int main(int argc, char** argv) {
    // Read before the framework starts, so that --help, --version and a
    // refused line need no display and show no window.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const shell::CommandLine line = shell::ParseCommandLine(args);
    if (line.action != shell::CommandLine::Action::Run) sys::UseParentConsole();
    switch (line.action) {
    case shell::CommandLine::Action::Help: return Print(shell::CommandLineHelpText());
    case shell::CommandLine::Action::Version:
        return Print(std::string("quilbe ") + shell::Version().productVersion + " (" + shell::Version().fileVersion +
                     ")\n");
    case shell::CommandLine::Action::Ports: return Print(shell::PortsText(Listing(1), Listing(2)));
    case shell::CommandLine::Action::Refuse:
        std::fprintf(stderr, "%s\n", shell::CommandLineRefusalText(*line.refusal).c_str());
        return shell::kCommandLineRefused;
    case shell::CommandLine::Action::Run: break;
    }

    const int status = RunWindows(argc, argv, line.options);
    sys::WindowsGone();
    return status;
}
