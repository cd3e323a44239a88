// SPDX-License-Identifier: MIT
// The folder is opened first (never through a link) and checked; the file is
// then opened relative to it, so what was checked is what is read. The file
// is opened without following a link and without blocking (a FIFO put there
// would otherwise hold the interface thread until someone writes to it), and
// only then checked to be a regular file.
#include "platform/keyboard/portal/TokenFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/log/Log.h"
#include "platform/posix/UniqueFd.h"

namespace keyboard::portal {
namespace {

using posix::UniqueFd;

// Why a folder or file may not hold the token; empty when it may.
std::string Unsafe(const struct stat& st) {
    char why[96];
    if (st.st_uid != ::geteuid()) {
        std::snprintf(why, sizeof why, "it belongs to user %u", static_cast<unsigned>(st.st_uid));
        return why;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(why, sizeof why, "others may write to it (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
        return why;
    }
    return {};
}

std::string OpenFailure(int err) {
    return err == ELOOP ? std::string("it is a symbolic link") : std::string(std::strerror(err));
}

// The folder at `dir`, opened for the calls relative to it; invalid with
// `refusal` empty when it does not exist.
UniqueFd OpenFolder(const std::string& dir, std::string& refusal) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link to a folder fails as "not a directory".
        struct stat link {};
        if (errno == ENOTDIR && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) errno = ELOOP;
        if (errno != ENOENT) refusal = OpenFailure(errno);
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        refusal = std::strerror(errno);
    else
        refusal = Unsafe(st);
    if (!refusal.empty()) fd.reset();
    return fd;
}

// Why a token cannot be kept in a file of one line; empty when it can.
std::string Unfit(const std::string& token) {
    if (token.empty()) return "it is empty";
    if (token.size() > kLongestToken)
        return std::to_string(token.size()) + " bytes, more than " + std::to_string(kLongestToken);
    for (const char c : token)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "it holds a line break or a control character";
    return {};
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Reads the token, or says why there is none to use.
std::optional<std::string> Read(const std::string& path, std::string& refusal) {
    const UniqueFd folder = OpenFolder(Folder(path), refusal);
    if (!folder) return std::nullopt;
    const UniqueFd fd(
        ::openat(folder.get(), Name(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) refusal = OpenFailure(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        refusal = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
        return std::nullopt;
    }
    if (refusal = Unsafe(st); !refusal.empty()) return std::nullopt;

    // The token and its line feed; one byte more tells a longer file.
    std::string text(kLongestToken + 2, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            refusal = std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kLongestToken + 1) {
        refusal = "it is longer than " + std::to_string(kLongestToken) + " bytes";
        return std::nullopt;
    }
    text.resize(got);
    if (text.ends_with('\n')) text.pop_back();
    if (refusal = Unfit(text); !refusal.empty()) return std::nullopt;
    return text;
}

// A name in the folder nobody else uses, for the file being written.
UniqueFd CreateTemporary(int folder, const std::string& name, std::string& temporary) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = name + ".";
        for (int i = 0; i < 8; ++i) temporary += kLetters[random() % (sizeof kLetters - 1)];
        UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();
}

} // namespace

std::optional<std::string> TokenFile::load() {
    if (path_.empty()) return std::nullopt;
    std::string refusal;
    std::optional<std::string> token = Read(path_, refusal);
    if (!refusal.empty())
        logging::Log("keyboard: not using the portal's restore token in %s: %s; the desktop will ask", path_.c_str(),
                     refusal.c_str());
    return token;
}

void TokenFile::save(const std::string& token) {
    if (path_.empty()) return;
    if (const std::string unfit = Unfit(token); !unfit.empty()) {
        logging::Log("keyboard: the desktop's restore token is not kept: %s", unfit.c_str());
        return;
    }
    const auto fail = [this](const std::string& why) {
        logging::Log("keyboard: cannot keep the portal's restore token in %s: %s", path_.c_str(), why.c_str());
    };
    // The folders up to it, private ones where they are new.
    for (std::size_t slash = path_.find('/', 1); slash != std::string::npos; slash = path_.find('/', slash + 1)) {
        const std::string dir = path_.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir + ": " + std::strerror(errno));
    }
    const std::string dir = Folder(path_);
    std::string refusal;
    const UniqueFd folder = OpenFolder(dir, refusal);
    if (!folder) return fail(dir + ": " + (refusal.empty() ? std::string(std::strerror(ENOENT)) : refusal));

    // Written whole, then put in place: a link there is replaced, not followed.
    std::string temporary;
    UniqueFd fd = CreateTemporary(folder.get(), Name(path_), temporary);
    if (!fd) return fail(std::strerror(errno));
    const std::string line = token + "\n";
    int err = 0;
    std::size_t written = 0;
    while (written < line.size() && err == 0) {
        const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n > 0)
            written += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            err = n == 0 ? EIO : errno;
    }
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (const int closed = fd.close(); err == 0) err = closed;
    if (err == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), Name(path_).c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        fail(std::strerror(err));
    }
}

} // namespace keyboard::portal
