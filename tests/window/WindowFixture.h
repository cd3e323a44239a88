// SPDX-License-Identifier: MIT
// The main window and the info dialog on the offscreen platform, with a
// recording keyboard, devices of our choosing and recorded message boxes.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeKeyboard.h"
#include "Process.h"
#include "Pty.h"
#include "platform/vcl/qt/Widgets.h"
#include "shell/About.h"
#include "shell/Unit1.h"

using vcl::qt::Q;

// Reads PortNo straight from the form, so a test can compare it with the port number that VaComm1
// reports.
struct TForm1Access {
    static std::int32_t PortNo(const TForm1& form) { return form.PortNo; }
};

struct Box {
    vcl::MessageKind kind;
    std::string caption;
    std::string text;
};

class WindowTest : public testing::Test {
protected:
    // The hook goes in before the windows are built, so a box raised during construction is
    // recorded as well. The form gets a plain pointer to the dialog; the fixture stays its owner.
    void SetUp() override {
        vcl::Application->SetMessageBoxHook(
            [this](vcl::MessageKind kind, const std::string& caption, const std::string& text) {
                // The box is stored before onBox runs, so a callback already finds its own report
                // at the back of boxes.
                boxes.push_back({kind, caption, text});
                if (onBox) onBox();
            });
        form = std::make_unique<TForm1>(services());
        about = std::make_unique<TAboutBox>();
        form->SetInfoDialog(about.get());
        activate(form.get());
    }

    // The devices of `devices` and a recording keyboard.
    TForm1::Services services() {
        TForm1::Services s;
        // The map is read at each call, not copied, so a device added after SetUp is still found
        // at the next lookup. A port without an entry gives an empty string.
        s.deviceLookup = [this](std::int32_t port) -> std::string {
            const auto it = devices.find(port);
            return it == devices.end() ? std::string() : it->second;
        };
        s.keyboard = [this](const keys::KeepWaiting&) {
            auto k = std::make_unique<testsupport::RecordingKeyboard>();
            // The caller owns the keyboard. This pointer just watches the latest one and is valid
            // no longer than its owner keeps it.
            keyboard = k.get();
            return k;
        };
        return s;
    }

    // The hook is taken out last, so a box raised while the windows are destroyed is still
    // recorded.
    void TearDown() override {
        for (QMessageBox* box : reportsAside()) box->close();
        about.reset();
        form.reset();
        vcl::Application->SetMessageBoxHook({});
    }

    static void activate(const vcl::TControl* form) { activate(vcl::qt::Widget(form)); }
    static void activate(QWidget* w) {
        w->activateWindow();
        QApplication::setActiveWindow(w);
        // A failed ASSERT returns from this helper, not from the test that called it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }

    static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
    static void click(const vcl::TControl* control) { click(vcl::qt::Widget(control)); }
    // The key goes to whichever widget has the focus, so the window under test must be active
    // first.
    static void key(int k, Qt::KeyboardModifiers mods = {}) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, static_cast<Qt::Key>(k), mods);
    }
    QWidget* focused() const { return QApplication::focusWidget(); }
    // The reports that stay beside the windows (they take no hook), by text.
    static std::vector<QMessageBox*> reportsAside() {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) out.push_back(box);
        return out;
    }

    // Presents a pseudo-terminal as COM `port`.
    testsupport::Pty& device(std::int32_t port = 1) {
        // A second call for the same port replaces the terminal, which ends the life of the one
        // returned before.
        auto& pty = ptys[port];
        pty = std::make_unique<testsupport::Pty>();
        devices[port] = pty->path();
        return *pty;
    }

    std::map<std::int32_t, std::string> devices;
    std::map<std::int32_t, std::unique_ptr<testsupport::Pty>> ptys;
    std::vector<Box> boxes;
    std::function<void()> onBox;
    testsupport::RecordingKeyboard* keyboard = nullptr;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAboutBox> about;
};
