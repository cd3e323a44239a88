// SPDX-License-Identifier: MIT
// The real main window and serial component on the offscreen platform, with
// pseudo-terminals as devices, an accounting keyboard and recorded message
// boxes. Every notification of the component is counted on its way in.
#pragma once

// Under ThreadSanitizer the window's component hands its calls over through a
// dispatcher the sanitizer can follow (VisibleHandover.h), given to the window
// as its dispatcher, so the window's own wiring is what runs.
#if defined(__SANITIZE_THREAD__)
#define SOAK_VISIBLE_HANDOVER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SOAK_VISIBLE_HANDOVER 1
#endif
#endif

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AccountingKeyboard.h"
#include "SoakSupport.h"
#include "VisibleHandover.h"
#include "platform/vcl/qt/Widgets.h"
#include "shell/About.h"
#include "shell/Unit1.h"

using vcl::qt::Q;

namespace soak {

struct Box {
    vcl::MessageKind kind;
    std::string caption;
    std::string text;
};

class SoakWindow {
public:
    using KeyboardFactory = std::function<std::unique_ptr<keys::Keyboard>(const keys::KeepWaiting&)>;

    // Without a factory the window gets an accounting keyboard.
    explicit SoakWindow(KeyboardFactory factory = {}) {
        vcl::Application->SetMessageBoxHook(
            [this](vcl::MessageKind kind, const std::string& caption, const std::string& text) {
                boxes.push_back({kind, caption, text});
            });
        TForm1::Services services;
        services.deviceLookup = [this](std::int32_t port) -> std::string {
            const auto it = devices.find(port);
            return it == devices.end() ? std::string() : it->second;
        };
        services.keyboard = factory ? std::move(factory) : KeyboardFactory([this](const keys::KeepWaiting&) {
            auto k = std::make_unique<AccountingKeyboard>();
            keyboard = k.get();
            return k;
        });
#ifdef SOAK_VISIBLE_HANDOVER
        handover = std::make_unique<VisibleDispatcher>();
        services.dispatcher = handover.get();
#endif
        form = std::make_unique<TForm1>(std::move(services));
        about = std::make_unique<TAboutBox>();
        form->SetInfoDialog(about.get());

        // Counts each notification and notes one that comes while the test
        // holds the port closed.
        auto inner = form->VaComm1->OnData;
        form->VaComm1->OnData = [this, inner](vacomm::TVaComm* sender, std::int32_t count) {
            ++notifications;
            if (expectClosed) ++afterClose;
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            struct Leave {
                int& d;
                ~Leave() { --d; }
            } leave{depth};
            inner(sender, count);
        };
    }

    ~SoakWindow() {
        for (QMessageBox* box : reportsAside()) box->close();
        about.reset();
        form.reset();
        vcl::Application->SetMessageBoxHook({});
    }

    SoakWindow(const SoakWindow&) = delete;
    SoakWindow& operator=(const SoakWindow&) = delete;

    static void click(const vcl::TControl* control) {
        click(vcl::qt::Widget(control));
    }
    static void clickLater(const vcl::TControl* control) {
        clickLater(vcl::qt::Widget(control));
    }
    static void click(QWidget* w) {
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
    // A click that the user-interface thread handles when it next processes
    // its messages: inside the pause of a running notification.
    static void clickLater(QWidget* w) {
        QMetaObject::invokeMethod(
            w, [w] { click(w); }, Qt::QueuedConnection);
    }

    // The reports that stay beside the windows; they take no hook.
    static std::vector<QMessageBox*> reportsAside() {
        std::vector<QMessageBox*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) out.push_back(box);
        return out;
    }

    bool idle() const {
        return !form->VaComm1->Active() && Q(form->Start)->isEnabled() && Q(form->GroupBox1)->isEnabled() &&
               !Q(form->MinButton)->isEnabled() && form->FormStyle() == vcl::fsNormal;
    }
    bool running() const {
        return form->VaComm1->Active() && !Q(form->Start)->isEnabled() && !Q(form->GroupBox1)->isEnabled() &&
               Q(form->MinButton)->isEnabled() && form->FormStyle() == vcl::fsStayOnTop;
    }

    std::map<std::int32_t, std::string> devices;
    std::vector<Box> boxes;
    AccountingKeyboard* keyboard = nullptr;       // owned by the form once made
    std::unique_ptr<vacomm::Dispatcher> handover; // outlives the form's component
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAboutBox> about;

    int notifications = 0;
    int afterClose = 0;
    int depth = 0; // notifications running now (nested ones included)
    int maxDepth = 0;
    bool expectClosed = false;
};

} // namespace soak
