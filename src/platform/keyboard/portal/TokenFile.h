// SPDX-License-Identifier: MIT
// The portal's restore token on disk: the only file the program keeps. It
// lets its holder type without the desktop asking, so it is read only from a
// private place of the user's, and anything else there is refused with one
// log line (the desktop then asks again).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/keyboard/portal/PortalSession.h"

namespace keyboard::portal {

// The longest token kept; the desktops' are far shorter.
inline constexpr std::size_t kLongestToken = 4096;

// A token of one line in the file at `path` (empty: none is kept). Read only
// from a regular file of the user's, writable by no one else, in a folder of
// the user's writable by no one else; neither is ever reached through a
// symbolic link, and nothing read can block.
class TokenFile final : public TokenStore {
public:
    explicit TokenFile(std::string path) : path_(std::move(path)) {}

    std::optional<std::string> load() override;
    // Written whole under a temporary name of mode 0600, then renamed over the
    // old one; folders that are new are made 0700.
    void save(const std::string& token) override;

private:
    std::string path_;
};

} // namespace keyboard::portal
