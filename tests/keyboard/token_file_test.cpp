// SPDX-License-Identifier: MIT
// The restore token's file against real files: what is read, what is
// refused (quickly, without blocking, with one log line), and how it is kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "LogText.h"
#include "Process.h"
#include "platform/keyboard/portal/TokenFile.h"
#include "platform/log/Log.h"

namespace keyboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs portal::TokenFile against real files in a scratch directory and checks the token returned,
// the log lines written and what is left on disk. The fixture sends the log to a vector, so a test
// clears it after preparing its files and then counts the lines of a single load or save. The
// table tests rebuild the folder before each case, so no case sees the files of the one before.
// Loading runs on a second thread, which turns a blocking open into a failure instead of a hang.
constexpr uid_t kNobody = 65534;

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    ::unlink(path.c_str());
    // O_EXCL makes this a new file and does not follow a link at the path; the unlink above is
    // what lets a case overwrite an earlier file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // With a umask of 022, open alone would turn 0666 into 0644 and 0620 into 0600, and the cases
    // about writable files would lose the bit they test.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0); // whatever the umask
}

class TokenFileTest : public testing::Test {
protected:
    void SetUp() override {
        // During load() the sink runs on the loading thread. The get() there orders those appends
        // before the test reads the vector, so no lock is needed.
        logging::SetSink([this](std::string_view line) { lines.emplace_back(line); });
        ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
    void TearDown() override { logging::SetSink({}); }

    // What load() gives, within a bound: a FIFO opened for reading would
    // wait for a writer, which is then given to it so the test can go on.
    std::optional<std::string> load() {
        // The async policy is required: a deferred task would start only in get(), on this thread,
        // and the time limit would bound nothing.
        auto loading = std::async(std::launch::async, [this] { return portal::TokenFile(file).load(); });
        if (loading.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "reading the token file blocks";
            // With a reader waiting in open, this non-blocking open succeeds and releases it; the
            // close then gives it end of file. Without a reader it fails at once instead of
            // blocking the test too.
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        return loading.get();
    }

    testsupport::ScratchDir scratch;
    // The paths are built from one another, so they must stay declared after scratch and in this
    // order.
    const std::string config = scratch.str() + "/config";
    const std::string folder = config + "/quilbe";
    const std::string file = folder + "/portal-token";
    std::vector<std::string> lines;
};

TEST_F(TokenFileTest, OnlyAPrivateRegularFileOfTheUsersOfOneShortLineIsRead) {
    const std::string secret = scratch.str() + "/secret";
    Write(secret, "the first line of a file the user can read\n", 0644);
    const std::string otherFolder = scratch.str() + "/elsewhere";
    ASSERT_EQ(::mkdir(otherFolder.c_str(), 0700), 0);
    // The planted file and its folder are acceptable in themselves, so only the link leading there
    // can cause the refusal.
    Write(otherFolder + "/portal-token", "planted\n");
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* what;
        std::function<void()> make;
        std::optional<std::string> token; // what is read; nothing for a refusal
        std::size_t logLines;
        const char* said = ""; // in the log line
    };
    // The length limit is tested from both sides: kLongestToken characters plus a line feed are
    // read, one character more is refused, so the line feed does not count. The NUL case passes
    // its length, 4 + 1 + 4 + 1 = 10, because a plain C string would end at "0123" and be a good
    // token.
    const Case cases[] = {
        {"a missing file", [] {}, std::nullopt, 0},
        {"a missing folder", [&] { fs::remove_all(folder); }, std::nullopt, 0},
        {"a good file", [&] { Write(file, "0123-abcd\n"); }, "0123-abcd", 0},
        {"a good file without its line feed", [&] { Write(file, "0123-abcd"); }, "0123-abcd", 0},
        {"a token of the longest length", [&] { Write(file, std::string(portal::kLongestToken, 't') + "\n"); },
         std::string(portal::kLongestToken, 't'), 0},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt, 1, "not a regular file"},
        {"a folder", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0700), 0); }, std::nullopt, 1, "not a regular file"},
        {"a symbolic link to a readable file", [&] { fs::create_symlink(secret, file); }, std::nullopt, 1,
         "symbolic link"},
        {"a folder that is a symbolic link",
         [&] {
             fs::remove_all(folder);
             fs::create_directory_symlink(otherFolder, folder);
         },
         std::nullopt, 1, "symbolic link"},
        {"a file of mode 0666", [&] { Write(file, "planted\n", 0666); }, std::nullopt, 1, "mode 0666"},
        {"a file the group may write", [&] { Write(file, "planted\n", 0620); }, std::nullopt, 1, "mode 0620"},
        {"a folder of mode 0777",
         [&] {
             // The file is private and well formed, which leaves the folder's mode as the sole
             // reason to refuse.
             Write(file, "planted\n");
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         },
         std::nullopt, 1, "mode 0777"},
        {"a token over 4096 bytes", [&] { Write(file, std::string(portal::kLongestToken + 1, 't') + "\n"); },
         std::nullopt, 1, "longer than 4096"},
        {"a file far over 4096 bytes", [&] { Write(file, std::string(100000, 't')); }, std::nullopt, 1,
         "longer than 4096"},
        {"a token with a line break", [&] { Write(file, "0123\nabcd\n"); }, std::nullopt, 1, "line break"},
        {"a token with a NUL", [&] { Write(file, std::string("0123\0abcd\n", 10)); }, std::nullopt, 1, "control"},
        {"an empty file", [&] { Write(file, ""); }, std::nullopt, 1, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a symbolic link itself, not its target, so the linked folder survives
        // for later cases.
        fs::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        c.make();
        lines.clear();
        EXPECT_EQ(load(), c.token);
        // Stops the test on a wrong count, which also keeps lines[0] below from reading an empty
        // vector.
        ASSERT_EQ(lines.size(), c.logLines) << (lines.empty() ? "" : lines.front());
        if (c.logLines == 1) {
            EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(file), std::string::npos) << lines[0];
        }
    }

    // Another user's file or folder, where this process may give them away.
    if (!root) return;
    for (const bool ownFolder : {true, false}) {
        SCOPED_TRACE(ownFolder ? "a file of another user" : "a folder of another user");
        fs::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        Write(file, "planted\n");
        // One pass gives away the file, the other its folder. Root can still read both, so a
        // refusal must come from the ownership check and not from a failed open.
        ASSERT_EQ(::chown(ownFolder ? file.c_str() : folder.c_str(), kNobody, kNobody), 0);
        lines.clear();
        EXPECT_EQ(load(), std::nullopt);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("belongs to user 65534"), std::string::npos) << lines[0];
    }
}

TEST_F(TokenFileTest, AKeptTokenIsPrivateAndReadBack) {
    // Both levels are removed, so save() has to create the configuration directory as well as the
    // folder in it.
    fs::remove_all(config);
    portal::TokenFile tokens(file);
    tokens.save("first");
    tokens.save("0123-abcd");
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(testsupport::ReadFile(file), "0123-abcd\n");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so a stray one
    // fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(tokens.load(), "0123-abcd");
    // Nothing but the file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(TokenFileTest, WhatCannotBeKeptSafelyIsNotKeptWithOneLogLine) {
    const std::string secret = scratch.str() + "/secret";
    const std::string otherFolder = scratch.str() + "/elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string token;
        const char* said;
    };
    const Case cases[] = {
        {"a token over 4096 bytes", [] {}, std::string(portal::kLongestToken + 1, 't'), "4097 bytes"},
        {"a token with a line break", [] {}, "0123\nabcd", "line break"},
        {"an empty token", [] {}, "", "empty"},
        {"a folder that is a symbolic link",
         [&] {
             fs::remove_all(folder);
             fs::create_directory(otherFolder);
             fs::create_directory_symlink(otherFolder, folder);
         },
         "0123-abcd", "symbolic link"},
        {"a folder of mode 0777", [&] { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); }, "0123-abcd", "mode 0777"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        // Removed as well, since a token written through the link in one case would otherwise
        // still be found in the next.
        fs::remove_all(otherFolder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        c.make();
        lines.clear();
        portal::TokenFile(file).save(c.token);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
        // symlink_status does not follow a link in the last component, so even a dangling link
        // left at the path counts as something written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "a file was written";
        EXPECT_FALSE(fs::exists(otherFolder + "/portal-token")) << "written through the link";
    }
}

TEST_F(TokenFileTest, ALinkInThePlaceOfTheFileIsReplacedNotFollowed) {
    const std::string secret = scratch.str() + "/secret";
    Write(secret, "untouched\n", 0644);
    fs::create_symlink(secret, file);
    portal::TokenFile(file).save("0123-abcd");
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(testsupport::ReadFile(secret), "untouched\n");
    // A following status call would report the secret's type and pass even if the link were still
    // there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(testsupport::ReadFile(file), "0123-abcd\n");
}

} // namespace
} // namespace keyboard
