// SPDX-License-Identifier: MIT
// The system's keyboard configuration: shell quoting, X server options, the
// first layout of a list, the order in which the files are consulted, and the
// XKB_DEFAULT_* variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "platform/keyboard/xkb/KeyboardConfig.h"

namespace keyboard {

// Found by argument lookup, so it must live in the type's own namespace.
void PrintTo(const KeyboardConfig& c, std::ostream* os);
// GoogleTest calls this for failure messages and for PrintToString. Each field is quoted so that
// an empty value or a stray blank can be seen.
void PrintTo(const KeyboardConfig& c, std::ostream* os) {
    *os << "{model '" << c.model << "', layout '" << c.layout << "', variant '" << c.variant << "', options '"
        << c.options << "'}";
}

namespace {

// The expected fields are model, layout, variant and options, in that order; an empty string means
// the text did not set the field.
struct ShellCase {
    const char* what;
    const char* text;
    KeyboardConfig expected;
};

// The parser is expected to return what the text says and no more: missing fields stay empty and
// lists stay whole. Defaults and the choice of a first layout belong to Normalize, tested further
// down.
TEST(ParseShellKeyboardConfig, QuotingCommentsAndAssignments) {
    // Within double quotes a backslash is dropped before a quote or another backslash but kept
    // before d, so a\"b\\c\d reads as a"b\c\d. Outside quotes it makes the next character literal,
    // and before a line end both vanish, so d and e on two lines give "de". As in a shell, an
    // assignment followed by a command on the same line leaves nothing set.
    const ShellCase cases[] = {
        {"the file as Debian writes it",
         "# KEYBOARD CONFIGURATION FILE\n\n# Consult the keyboard(5) manual page.\n\n"
         "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"de\"\nXKBVARIANT=\"nodeadkeys\"\nXKBOPTIONS=\"\"\n\n"
         "BACKSPACE=\"guess\"\n",
         {"pc105", "de", "nodeadkeys", ""}},
        {"unquoted, single quoted, and a trailing comment",
         "XKBMODEL=pc104 # the model\nXKBLAYOUT='fr'\nXKBVARIANT=  # empty\n",
         {"pc104", "fr", "", ""}},
        {"a # inside a word or in quotes is no comment",
         "XKBLAYOUT=de#x\nXKBOPTIONS=\"a # b\"\n",
         {"", "de#x", "", "a # b"}},
        {"commented-out assignment", "#XKBLAYOUT=\"fr\"\n  # XKBLAYOUT=gb\nXKBLAYOUT=de\n", {"", "de", "", ""}},
        {"the last assignment wins", "XKBLAYOUT=fr\nXKBLAYOUT=\"de\"\n", {"", "de", "", ""}},
        {"comma lists are kept whole",
         "XKBLAYOUT=\"de,us\"\nXKBVARIANT=\"nodeadkeys,\"\n",
         {"", "de,us", "nodeadkeys,", ""}},
        {"escapes in double quotes", R"(XKBOPTIONS="a\"b\\c\d")", {"", "", "", R"(a"b\c\d)"}},
        {"quotes joined into one word", R"(XKBLAYOUT="d"'e'x)", {"", "dex", "", ""}},
        {"backslash outside quotes", R"(XKBOPTIONS=a\ b)", {"", "", "", "a b"}},
        {"several assignments on a line, with export and semicolons",
         "export XKBLAYOUT=de XKBMODEL=pc105; XKBVARIANT=mac\n",
         {"pc105", "de", "mac", ""}},
        {"assignment in front of a command holds only for it", "XKBLAYOUT=fr setupcon\n", {"", "", "", ""}},
        {"quoted value across lines",
         "XKBOPTIONS=\"grp:alt_shift_toggle,\nterminate:ctrl_alt_bksp\"\nXKBLAYOUT=us\n",
         {"", "us", "", "grp:alt_shift_toggle,\nterminate:ctrl_alt_bksp"}},
        {"line continuation", "XKBLAYOUT=d\\\ne\n", {"", "de", "", ""}},
        {"CRLF line ends", "XKBLAYOUT=\"de\"\r\nXKBMODEL=pc105\r\n", {"pc105", "de", "", ""}},
        {"no expansion is done", "XKBLAYOUT=$LAYOUT\nXKBVARIANT=\"$(id)\"\n", {"", "$LAYOUT", "$(id)", ""}},
        {"unterminated quote ends with the text", "XKBLAYOUT=\"de", {"", "de", "", ""}},
        {"names are case sensitive and exact", "xkblayout=fr\nXKBLAYOUTS=gb\nKEYMAP=de-latin1\n", {"", "", "", ""}},
        {"empty text", "", {"", "", "", ""}},
    };
    for (const ShellCase& c : cases) {
        EXPECT_EQ(ParseShellKeyboardConfig(c.text), c.expected) << c.what;
    }
}

// Option names are matched loosely: "xkb_options" after a lower-case "option" fills the same field
// as XkbOptions would. The layout list comes back uncut, as from the shell parser.
TEST(ParseXorgKeyboardConfig, OptionsOfTheInputClass) {
    const char* text = R"(# Written by systemd-localed(8), read by systemd-localed and Xorg.
Section "InputClass"
        Identifier "system-keyboard"
        MatchIsKeyboard "on"
        Option "XkbLayout" "de,us"
        Option "XkbModel" "pc105"
        # Option "XkbVariant" "mac"
        Option "XkbVariant" "nodeadkeys"
        option "xkb_options" "terminate:ctrl_alt_bksp" # trailing comment
EndSection
)";
    // The parentheses around the expected value keep the preprocessor from taking the commas in
    // its braces as more macro arguments.
    EXPECT_EQ(ParseXorgKeyboardConfig(text),
              (KeyboardConfig{"pc105", "de,us", "nodeadkeys", "terminate:ctrl_alt_bksp"}));
    // The line also stands outside any Section and must still be read without error.
    EXPECT_EQ(ParseXorgKeyboardConfig("Option \"XkbLayout\"\n"), KeyboardConfig{})
        << "an option without a value sets nothing";
}

// Shows how raw fields from any source become one usable layout: blanks trimmed, lists cut to
// their first entry, and pc105 and us filled in where nothing is given.
TEST(NormalizeKeyboardConfig, FirstLayoutAndDefaults) {
    struct Case {
        KeyboardConfig raw;
        KeyboardConfig expected;
    };
    // Layouts and variants pair up by position. For "us,de" with ",nodeadkeys" the first layout is
    // us and the first variant is empty, so nodeadkeys, which belongs to de, is dropped. For ",de"
    // the first entry is empty and the default us is used; the search does not move on to de.
    // Options are not tied to a layout, so their list is kept whole.
    const Case cases[] = {
        {{"", "", "", ""}, {"pc105", "us", "", ""}},
        {{"pc104", "de", "nodeadkeys", "compose:ralt"}, {"pc104", "de", "nodeadkeys", "compose:ralt"}},
        {{"", "de,us", "nodeadkeys,", "grp:alt_shift_toggle,compose:ralt"},
         {"pc105", "de", "nodeadkeys", "grp:alt_shift_toggle,compose:ralt"}},
        {{"", "us,de", ",nodeadkeys", ""}, {"pc105", "us", "", ""}},
        {{" pc105 ", " fr , de", " azerty ,", ""}, {"pc105", "fr", "azerty", ""}},
        // A variant without its layout belongs to nothing.
        {{"", "", "nodeadkeys", ""}, {"pc105", "us", "", ""}},
        {{"", ",de", "", ""}, {"pc105", "us", "", ""}},
    };
    for (const Case& c : cases) {
        // The rows carry no description, so the raw input itself is printed to tell which one
        // failed.
        EXPECT_EQ(Normalize(c.raw), c.expected) << ::testing::PrintToString(c.raw);
    }
}

// Stands in for the system's configuration directory. GoogleTest builds a new fixture for each
// test, so every test starts with a scratch directory object of its own and writes only the files
// it needs.
class ReadKeyboardConfigTest : public ::testing::Test {
protected:
    // Must be declared before etc_, because members are initialised in declaration order and etc_
    // is made from this one's path.
    const testsupport::ScratchDir scratch_{"quilbe-etc"};
    const std::filesystem::path etc_ = scratch_.path();

    // Makes the parent directories first, as opening a file does not create them. Writing to an
    // existing path replaces its text, which lets a test change a file halfway. The stream is a
    // temporary, so it is flushed and closed before the next statement reads the file.
    void write(const std::string& relative, const std::string& text) {
        const auto path = etc_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
};

// An empty directory and one that does not exist are treated alike: both give the defaults and
// neither raises an error.
TEST_F(ReadKeyboardConfigTest, NoFilesGiveTheDefaults) {
    EXPECT_EQ(ReadKeyboardConfig(etc_), (KeyboardConfig{"pc105", "us", "", ""}));
    EXPECT_EQ(ReadKeyboardConfig(etc_ / "missing"), (KeyboardConfig{"pc105", "us", "", ""}));
}

// The three files name three different layouts, so the result tells which one was used. "de" can
// only come from default/keyboard, and the missing model is then filled in as pc105.
TEST_F(ReadKeyboardConfigTest, DefaultKeyboardComesFirstAndIsNormalised) {
    write("default/keyboard", "XKBLAYOUT=\"de,us\"\nXKBVARIANT=\"nodeadkeys,\"\n");
    write("vconsole.conf", "XKBLAYOUT=fr\n");
    write("X11/xorg.conf.d/00-keyboard.conf", "Option \"XkbLayout\" \"gb\"\n");
    EXPECT_EQ(ReadKeyboardConfig(etc_), (KeyboardConfig{"pc105", "de", "nodeadkeys", ""}));
}

// A file counts only if it names an XKB layout. The first has just a model and the second just a
// console KEYMAP, so the third decides.
TEST_F(ReadKeyboardConfigTest, FileWithoutLayoutPassesOnToTheNext) {
    write("default/keyboard", "XKBMODEL=pc104\n");
    write("vconsole.conf", "KEYMAP=de-latin1\nFONT=eurlatgr\n");
    write("X11/xorg.conf.d/00-keyboard.conf",
          "Section \"InputClass\"\n Option \"XkbLayout\" \"fr\"\n Option \"XkbVariant\" \"oss\"\n"
          "EndSection\n");
    // The winning file is taken whole; the model of a file passed over is not mixed in.
    EXPECT_EQ(ReadKeyboardConfig(etc_), (KeyboardConfig{"pc105", "fr", "oss", ""}));

    // With a layout in it, vconsole.conf now wins over the X11 file, which is still there with
    // "fr" and "oss". The empty variant in the result shows that nothing of the later file is
    // added.
    write("vconsole.conf", "KEYMAP=de-latin1\nXKBLAYOUT=de\nXKBMODEL=pc104\n");
    EXPECT_EQ(ReadKeyboardConfig(etc_), (KeyboardConfig{"pc104", "de", "", ""}));
}

// The failed read must neither raise an error nor end the search; the next file is still
// consulted.
TEST_F(ReadKeyboardConfigTest, UnreadableEntryIsPassedOver) {
    // A directory where the file should be cannot be read as one.
    std::filesystem::create_directories(etc_ / "default/keyboard");
    write("vconsole.conf", "XKBLAYOUT=fr\n");
    EXPECT_EQ(ReadKeyboardConfig(etc_), (KeyboardConfig{"pc105", "fr", "", ""}));
}

// Each case sets the four variables (nullptr: unset); the fixture gives the
// test's environment back.
class EnvironmentKeyboardConfigTest : public ::testing::Test {
protected:
    // The order matters: saved_ holds the old values in this same order, and TearDown pairs the
    // two by index.
    static constexpr const char* kNames[] = {"XKB_DEFAULT_MODEL", "XKB_DEFAULT_LAYOUT", "XKB_DEFAULT_VARIANT",
                                             "XKB_DEFAULT_OPTIONS"};
    // The values are copied because a pointer from getenv need not survive a later setenv. An
    // unset variable is kept as nullopt, apart from one that was set but empty, so that each can
    // be restored as it was.
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Runs up to the number of values saved, so only variables whose old value is known are
    // touched.
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    // A null value removes the variable, while an empty string sets it to empty; the table below
    // has rows for both.
    static void set(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

    std::vector<std::optional<std::string>> saved_;
};

// The variables count only when a layout is among them. Otherwise the result is nullopt, not the
// default us, so a caller can tell that the environment gave no layout.
TEST_F(EnvironmentKeyboardConfigTest, OnlyWithALayoutAndNormalised) {
    struct Case {
        const char* what;
        const char* model;
        const char* layout;
        const char* variant;
        const char* options;
        std::optional<KeyboardConfig> expected;
    };
    // In the last row the blanks around pc104 and caps:none are trimmed, and "de,us" with
    // "nodeadkeys," is cut to de and nodeadkeys, just as for the files. In the second row a model,
    // a variant and options together are still not enough.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, std::nullopt},
        {"no layout: the rest alone names none", "pc104", nullptr, "nodeadkeys", "caps:none", std::nullopt},
        {"an empty layout", nullptr, "", nullptr, nullptr, std::nullopt},
        {"a layout alone", nullptr, "de", nullptr, nullptr, KeyboardConfig{"pc105", "de", "", ""}},
        {"lists and blanks", " pc104 ", "de,us", "nodeadkeys,", " caps:none ",
         KeyboardConfig{"pc104", "de", "nodeadkeys", "caps:none"}},
    };
    // Every row sets or unsets all four variables, so nothing is left over from the row before.
    for (const Case& c : cases) {
        set("XKB_DEFAULT_MODEL", c.model);
        set("XKB_DEFAULT_LAYOUT", c.layout);
        set("XKB_DEFAULT_VARIANT", c.variant);
        set("XKB_DEFAULT_OPTIONS", c.options);
        EXPECT_EQ(EnvironmentKeyboardConfig(), c.expected) << c.what;
    }
}

} // namespace
} // namespace keyboard
