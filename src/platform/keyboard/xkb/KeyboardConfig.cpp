// SPDX-License-Identifier: MIT
// Reading the system's keyboard configuration. /etc/default/keyboard is read by
// a shell, so its values are parsed with the shell's quoting rules; no
// expansion is done and nothing is ever run.
#include "platform/keyboard/xkb/KeyboardConfig.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace keyboard {
namespace {

// Turns configuration text or environment variables into one KeyboardConfig in two stages: a
// parser fills in the raw fields as written, lists included, and Normalize then trims them, cuts
// layout and variant to their first entry and puts in defaults. ReadKeyboardConfig tries its files
// in order and stops at the first with a usable layout, so fields of two files are never mixed.
// The shell-style files go through ShellLexer, which yields the words of one command per call; the
// X server file is split line by line instead.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}
// The cast matters because isalpha is undefined for negative values, which a plain char can hold
// for bytes from 0x80 up.
bool isNameStart(char c) {
    return c == '_' || std::isalpha(static_cast<unsigned char>(c));
}
bool isNameChar(char c) {
    return c == '_' || std::isalnum(static_cast<unsigned char>(c));
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Without a comma, find gives npos and the whole list is kept; ",de" yields an empty string.
std::string firstOfList(std::string_view list) {
    return trim(list.substr(0, list.find(',')));
}

struct ShellWord {
    bool assignment = false;
    std::string name; // of an assignment
    std::string text; // the value of an assignment, else the whole word
};

// Splits shell text into simple commands and their words, removing quotes the
// way the shell does: '...' literal, "..." with \ before $ ` " \ and newline,
// \ outside quotes escaping the next character, \ newline joining lines.
class ShellLexer {
public:
    // Only a view is kept, so the text must outlive the lexer; the words returned own their
    // strings.
    explicit ShellLexer(std::string_view text) : t_(text) {}

    bool atEnd() const { return i_ >= t_.size(); }

    // Reads past the next newline or semicolon. Blank lines and lines with only a comment give an
    // empty vector, so callers must test atEnd, not an empty result, for the end of the text. A
    // comment's newline is left for the next pass, which ends the command there.
    std::vector<ShellWord> nextCommand() {
        std::vector<ShellWord> words;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (isBlank(c)) {
                ++i_;
            } else if (c == '\\' && peek(1) == '\n') {
                i_ += 2;
            } else if (c == '\n' || c == ';') {
                ++i_;
                break;
            } else if (c == '#') { // a comment starts only where a word would
                while (i_ < t_.size() && t_[i_] != '\n') ++i_;
            } else {
                words.push_back(word());
            }
        }
        return words;
    }

private:
    char peek(std::size_t ahead) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }

    // Called only where a word begins, so at least one character is consumed and nextCommand moves
    // on. Quoted and bare pieces run together: XKBLAYOUT=de','us gives the name XKBLAYOUT and the
    // text de,us.
    ShellWord word() {
        ShellWord w;
        std::size_t j = i_;
        if (isNameStart(t_[j])) {
            while (j < t_.size() && isNameChar(t_[j])) ++j;
            // i_ moves only when = follows the name; otherwise the same characters are read again
            // below as plain text.
            if (j < t_.size() && t_[j] == '=') {
                w.assignment = true;
                w.name = std::string(t_.substr(i_, j - i_));
                i_ = j + 1;
            }
        }
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (isBlank(c) || c == '\n' || c == ';') break;
            if (c == '\\') {
                // An escaped newline vanishes with its backslash, and so does a backslash that
                // ends the text; i_ may then pass the end, which the < and >= checks allow for.
                if (peek(1) != '\n' && i_ + 1 < t_.size()) w.text += t_[i_ + 1];
                i_ += 2;
            } else if (c == '\'') {
                const auto close = t_.find('\'', i_ + 1);
                const auto end = close == std::string_view::npos ? t_.size() : close;
                w.text.append(t_.substr(i_ + 1, end - i_ - 1));
                i_ = end + 1;
            } else if (c == '"') {
                ++i_;
                while (i_ < t_.size() && t_[i_] != '"') {
                    const char n = peek(1);
                    const bool escapes = n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n';
                    // Before other characters the backslash is kept: "a\b" stays a\b, while "a\$"
                    // becomes a$.
                    if (t_[i_] == '\\' && escapes) {
                        if (n != '\n') w.text += n;
                        i_ += 2;
                    } else {
                        w.text += t_[i_++];
                    }
                }
                ++i_; // the closing quote
            } else {
                w.text += c;
                ++i_;
            }
        }
        return w;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// Other names are ignored, and a later assignment replaces an earlier one.
void setField(KeyboardConfig& cfg, std::string_view name, std::string value) {
    if (name == "XKBMODEL")
        cfg.model = std::move(value);
    else if (name == "XKBLAYOUT")
        cfg.layout = std::move(value);
    else if (name == "XKBVARIANT")
        cfg.variant = std::move(value);
    else if (name == "XKBOPTIONS")
        cfg.options = std::move(value);
}

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// "XkbLayout", "xkb_layout" and "XKB Layout" are the same option to the X server.
std::string optionKey(std::string_view name) {
    std::string key;
    for (const char c : name) {
        if (c == '_' || c == ' ' || c == '\t') continue;
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

} // namespace

KeyboardConfig ParseShellKeyboardConfig(std::string_view text) {
    KeyboardConfig cfg;
    ShellLexer lexer(text);
    while (!lexer.atEnd()) {
        std::vector<ShellWord> words = lexer.nextCommand();
        std::size_t first = 0;
        // Skipping the word lets export XKBLAYOUT=de count. A bare name after it is no assignment
        // and makes the whole command be ignored.
        if (!words.empty() && !words[0].assignment && words[0].text == "export") first = 1;
        bool onlyAssignments = true;
        for (std::size_t k = first; k < words.size(); ++k) onlyAssignments &= words[k].assignment;
        // Assignments in front of a command only hold for that command.
        if (!onlyAssignments) continue;
        for (std::size_t k = first; k < words.size(); ++k) setField(cfg, words[k].name, std::move(words[k].text));
    }
    return cfg;
}

KeyboardConfig ParseXorgKeyboardConfig(std::string_view text) {
    KeyboardConfig cfg;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> tokens;
        std::size_t i = 0;
        while (i < line.size()) {
            const char c = line[i];
            if (isBlank(c)) {
                ++i;
            } else if (c == '#') {
                break;
            } else if (c == '"') {
                const auto close = line.find('"', i + 1);
                const auto end = close == std::string::npos ? line.size() : close;
                tokens.push_back(line.substr(i + 1, end - i - 1));
                i = end + 1;
            } else {
                // None of these delimiters can stand at i itself, so stop lies beyond i and the
                // loop advances.
                const auto end = line.find_first_of(" \t\r\"#", i);
                const auto stop = end == std::string::npos ? line.size() : end;
                tokens.push_back(line.substr(i, stop - i));
                i = stop;
            }
        }
        // Option "XkbLayout" "de,us" gives the three tokens needed; further ones are ignored.
        // Section lines are not tracked, so the last matching option in the text wins.
        if (tokens.size() < 3 || optionKey(tokens[0]) != "option") continue;
        const std::string key = optionKey(tokens[1]);
        if (key == "xkbmodel")
            cfg.model = tokens[2];
        else if (key == "xkblayout")
            cfg.layout = tokens[2];
        else if (key == "xkbvariant")
            cfg.variant = tokens[2];
        else if (key == "xkboptions")
            cfg.options = tokens[2];
    }
    return cfg;
}

KeyboardConfig Normalize(const KeyboardConfig& raw) {
    KeyboardConfig cfg;
    cfg.model = trim(raw.model);
    if (cfg.model.empty()) cfg.model = kDefaultModel;
    cfg.layout = firstOfList(raw.layout);
    if (cfg.layout.empty()) {
        // A variant names a variant of some layout; without it, it is meaningless.
        cfg.layout = kDefaultLayout;
    } else {
        // Entries pair up by position: layout "de,us" with variant "nodeadkeys,dvorak" gives de
        // and nodeadkeys, and with ",dvorak" the variant is empty.
        cfg.variant = firstOfList(raw.variant);
    }
    cfg.options = trim(raw.options);
    return cfg;
}

KeyboardConfig ReadKeyboardConfig(const std::filesystem::path& etcDir) {
    struct Source {
        const char* path;
        KeyboardConfig (*parse)(std::string_view);
    };
    static constexpr Source kSources[] = {
        {"default/keyboard", ParseShellKeyboardConfig},
        {"vconsole.conf", ParseShellKeyboardConfig},
        {"X11/xorg.conf.d/00-keyboard.conf", ParseXorgKeyboardConfig},
    };
    for (const Source& source : kSources) {
        const std::optional<std::string> text = readFile(etcDir / source.path);
        if (!text) continue;
        const KeyboardConfig cfg = source.parse(*text);
        // A file that sets only a model, or whose layout list starts with an empty entry, is
        // passed over whole.
        if (!firstOfList(cfg.layout).empty()) return Normalize(cfg);
    }
    return Normalize({});
}

std::optional<KeyboardConfig> EnvironmentKeyboardConfig() {
    const std::string layout = envOrEmpty("XKB_DEFAULT_LAYOUT");
    if (layout.empty()) return std::nullopt;
    // The values must follow KeyboardConfig's member order: model, layout, variant, options.
    return Normalize({envOrEmpty("XKB_DEFAULT_MODEL"), layout, envOrEmpty("XKB_DEFAULT_VARIANT"),
                      envOrEmpty("XKB_DEFAULT_OPTIONS")});
}

} // namespace keyboard
