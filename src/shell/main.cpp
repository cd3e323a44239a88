// Program entry: the framework, the application title, the main window, the
// hidden info dialog, and the message loop until the main window is closed.
#include <QApplication>

#include <cstdio>

#include "platform/keyboard/Backend.h"
#include "shell/About.h"
#include "shell/EndSignals.h"
#include "shell/Identity.h"
#include "shell/Unit1.h"
#include "shell/WindowPlatform.h"

int main(int argc, char** argv) {
    // Decided before Qt reads it, from the same variables the backend choice reads.
    const std::string platform = shell::WindowPlatform(qEnvironmentVariableIsSet("QT_QPA_PLATFORM"),
                                                       qEnvironmentVariable("DISPLAY").toStdString(),
                                                       qEnvironmentVariable("WAYLAND_DISPLAY").toStdString());
    if (!platform.empty()) qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(platform));

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quilbe"));
    QCoreApplication::setApplicationVersion(QString::fromUtf8(shell::Version().productVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("quilbe"));

    vcl::TApplication application(app);
    application.SetTitle(QString::fromUtf8(shell::ApplicationTitle()));
    shell::EndOnSignals();

    const keyboard::SessionEnv env = keyboard::CurrentSessionEnv();
    const keyboard::BackendKind kind =
        keyboard::ChooseBackend(env, [&env] { return keyboard::SessionOffersVirtualKeyboard(env); });
    std::fprintf(stderr, "quilbe: keys are typed through %s\n", keyboard::BackendName(kind));

    TForm1::Services services;
    services.keyboard = [kind, env] { return keyboard::CreateKeyboard(kind, env); };
    TForm1 form(std::move(services));
    TAboutBox about;
    form.SetInfoDialog(&about);
    return application.Run();
}
