// SPDX-License-Identifier: MIT
#include "platform/vcl/Framework.h"

#include <QApplication>

namespace vcl {

TFramework::TFramework(int& argc, char** argv, const TProgramInfo& info)
    : app_(std::make_unique<QApplication>(argc, argv)) {
    QCoreApplication::setApplicationName(QString::fromStdString(info.name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(info.version));
    // Ties the windows to the desktop entry (its name and icon in the taskbar).
    QGuiApplication::setDesktopFileName(QString::fromStdString(info.name));
}

TFramework::~TFramework() = default;

} // namespace vcl
