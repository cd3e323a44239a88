// SPDX-License-Identifier: MIT
// The keyboard order of a form and its enter and exit events: the same on
// every platform, which only says where the focus went and asks where it goes.
#include <algorithm>
#include <utility>

#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"

namespace vcl {

namespace {

// Moves through `stops` from `from` (or from the end when it is not among them).
TControl* nextStop(const std::vector<TControl*>& stops, const TControl* from, bool forward,
                   bool (*eligible)(const TControl*)) {
    const auto n = static_cast<std::ptrdiff_t>(stops.size());
    if (n == 0) return nullptr;
    auto at = std::find(stops.begin(), stops.end(), from) - stops.begin();
    if (at == n) at = forward ? n - 1 : 0;
    for (std::ptrdiff_t step = 1; step <= n; ++step) {
        const auto i = static_cast<std::size_t>(((at + (forward ? step : -step)) % n + n) % n);
        if (stops[i] != from && eligible(stops[i])) return stops[i];
    }
    return nullptr;
}

// Containers are arrow-key stops only; Tab goes into them instead.
bool isTabStop(const TControl* control) {
    return CanFocus(control) && dynamic_cast<const TFocusEvents*>(control) != nullptr;
}

} // namespace

bool CanFocus(const TControl* control) {
    return control->Enabled() && control->Visible();
}

void TForm::SetTabOrder(TWinControl* parent, std::vector<TControl*> stops) {
    tabOrder_[parent] = std::move(stops);
}

void TForm::appendOrder(const TWinControl* parent, std::vector<TControl*>& out) const {
    const auto it = tabOrder_.find(parent);
    if (it == tabOrder_.end()) return;
    for (TControl* control : it->second) {
        out.push_back(control);
        if (const auto* container = dynamic_cast<const TWinControl*>(control)) appendOrder(container, out);
    }
}

std::vector<TControl*> TForm::keyboardOrder() const {
    std::vector<TControl*> order;
    appendOrder(this, order);
    return order;
}

bool TForm::SelectSibling(TControl* from, bool forward) {
    const auto it = tabOrder_.find(from->Parent());
    if (it == tabOrder_.end()) return false;
    TControl* to = nextStop(it->second, from, forward, CanFocus);
    if (!to) return false;
    to->SetFocus(forward ? FocusCause::Next : FocusCause::Previous);
    return true;
}

bool TForm::SelectNext(bool forward) {
    // The focus on a control that may no longer have it (disabled or hidden
    // meanwhile) goes to the form: entering the next stop would run its enter
    // event unasked.
    if (activeControl_ && !CanFocus(activeControl_)) {
        SetFocus();
        return true;
    }
    TControl* to = nextStop(keyboardOrder(), activeControl_, forward, isTabStop);
    if (!to) return false;
    to->SetFocus(forward ? FocusCause::Next : FocusCause::Previous);
    return true;
}

TControl* TForm::FirstTabStop() const {
    const auto order = keyboardOrder();
    const auto first = std::find_if(order.begin(), order.end(), isTabStop);
    return first == order.end() ? nullptr : *first;
}

TButton* TForm::DefaultButton() const {
    for (TControl* control : keyboardOrder()) {
        auto* button = dynamic_cast<TButton*>(control);
        if (button && button->Default() && CanFocus(button)) return button;
    }
    return nullptr;
}

void TForm::FocusMoved(TControl* now) {
    if (now == this) now = nullptr;
    if (now == activeControl_) return;
    TControl* previous = std::exchange(activeControl_, now);
    if (auto* events = dynamic_cast<TFocusEvents*>(previous); events && events->OnExit)
        Guarded([&] { events->OnExit(previous); });
    if (auto* events = dynamic_cast<TFocusEvents*>(now); events && events->OnEnter)
        Guarded([&] { events->OnEnter(now); });
}

} // namespace vcl
