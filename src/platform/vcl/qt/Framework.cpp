// SPDX-License-Identifier: MIT
#include "platform/vcl/Framework.h"

#include <QApplication>

#include <cstdlib>
#include <string>

#include "platform/vcl/qt/WindowPlatform.h"

namespace vcl {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

struct TFramework::Platform {
    Platform(int& argc, char** argv) : app(argc, argv) {}
    QApplication app;
};

TFramework::TFramework(int& argc, char** argv, const TProgramInfo& info) {
    // Decided before Qt reads it, from the same variables the keyboard's choice reads.
    const std::string platform =
        qt::WindowPlatform(std::getenv("QT_QPA_PLATFORM") != nullptr, env("DISPLAY"), env("WAYLAND_DISPLAY"));
    if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);

    platform_ = std::make_unique<Platform>(argc, argv);
    QCoreApplication::setApplicationName(QString::fromStdString(info.name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(info.version));
    // Ties the windows to the desktop entry (its name and icon in the taskbar).
    QGuiApplication::setDesktopFileName(QString::fromStdString(info.name));
}

TFramework::~TFramework() = default;

} // namespace vcl
