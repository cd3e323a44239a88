// SPDX-License-Identifier: MIT
// The framework itself: made first in the program entry and destroyed last.
// It holds the platform's own application object (Qt's, or the Win32
// module's window classes), so the program's own code sees none of it.
#pragma once

#include <memory>
#include <string>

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

    struct Platform; // defined by each platform

private:
    std::unique_ptr<Platform> platform_;
};

} // namespace vcl
