// SPDX-License-Identifier: MIT
// The framework itself: made first in the program entry and destroyed last.
// It holds Qt's application object, so the program's own code includes no Qt
// header.
#pragma once

#include <memory>
#include <string>

class QApplication;

namespace vcl {

struct TProgramInfo {
    std::string name; // also the desktop entry's name
    std::string version;
};

class TFramework {
public:
    TFramework(int& argc, char** argv, const TProgramInfo& info);
    ~TFramework();
    TFramework(const TFramework&) = delete;
    TFramework& operator=(const TFramework&) = delete;

    QApplication& Qt() { return *app_; }

private:
    std::unique_ptr<QApplication> app_;
};

} // namespace vcl
