// SPDX-License-Identifier: MIT
// The error report and the warning box as they are built for the screen.
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include "WindowFixture.h"
#include "platform/vcl/qt/MessageBox.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

// Builds message boxes with vcl::CreateMessageBox and checks what the user would see of them. The
// first test reaches it through the form: leaving Edit2 with a bad number raises a report, and the
// hook builds the box from the kind, caption and text it is handed. The second needs no form; it
// builds a box for each kind and row, shows it and measures it. Both get at the message through
// textLabel, which looks up the label by the object name QMessageBox gives it and yields null if
// there is none.
QLabel* textLabel(QMessageBox& box) {
    return box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
}

TEST_F(WindowTest, AReportShowsMarkupInItsMessageAsTyped) {
    QString shown;
    // Starts at a value other than PlainText, so the test fails if the hook is not called.
    Qt::TextFormat format = Qt::AutoText;
    vcl::Application->SetMessageBoxHook(
        [&](vcl::MessageKind kind, const std::string& caption, const std::string& text) {
            const auto box = vcl::CreateMessageBox(kind, caption, text);
            shown = box->text();
            // The format has to be checked as well: text() returns the tags unchanged even when
            // the label would render them as italics.
            format = textLabel(*box)->textFormat();
        });
    Q(form->Edit2)->setFocus(Qt::TabFocusReason);
    Q(form->Edit2)->setText("<i>12</i>");
    key(Qt::Key_Tab);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown.toStdString(), "'<i>12</i>' ist kein gültiger Integerwert.");
}

// cut tells whether the text is too long for the screen and must end in an ellipsis; name only
// labels failures.
struct FitRow {
    const char* name;
    QString text;
    bool cut;
};

// Makes texts comparable wherever the lines were broken: "Wort\nWort" and "Wort Wort" both become
// "WortWort".
QString withoutBlanks(QString text) {
    text.remove(QLatin1Char('\n'));
    text.remove(QLatin1Char(' '));
    return text;
}

// Built, shown and laid out as exec would show it, without its loop.
TEST(MessageBoxTest, FitsOnTheScreenWrappedAtSpacesOrInsideAWordAndCutWithAnEllipsis) {
    const QChar ellipsis(0x2026);
    const FitRow rows[] = {
        {"short", QStringLiteral("Com1 kann nicht geöffnet werden !!!!"), false},
        {"markup", QStringLiteral("<b>fett</b> &amp; <img src=\"bild.png\">"), false},
        {"words", QStringLiteral("Wort ").repeated(2000), true},
        {"one long word", QString(10000, QLatin1Char('x')), true},
        {"many lines", QStringLiteral("Zeile\n").repeated(1000), true},
        {"a few lines", QStringLiteral("eins\nzwei\n\ndrei"), false},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const vcl::MessageKind kind : {vcl::MessageKind::Error, vcl::MessageKind::Warning}) {
        for (const FitRow& row : rows) {
            const auto box = vcl::CreateMessageBox(kind, "Quilbe in Arbeit", row.text.toStdString());
            box->show();
            // Frame and label sizes are only meaningful once the window is on the screen, so
            // nothing is measured before.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get())) << row.name;
            QCoreApplication::processEvents();

            EXPECT_TRUE(screen.contains(box->frameGeometry())) << row.name;
            const QPushButton* ok = qobject_cast<QPushButton*>(box->button(QMessageBox::Ok));
            ASSERT_NE(ok, nullptr);
            EXPECT_TRUE(screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()))) << row.name;

            const QLabel* label = textLabel(*box);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << row.name;
            QString shown = box->text();
            const QStringList lines = shown.split(QLatin1Char('\n'));
            for (const QString& line : lines) {
                // Each line is measured on its own, since a line wider than the label would not
                // fit as it was broken.
                EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->contentsRect().width()) << row.name;
            }
            if (!row.cut) {
                EXPECT_EQ(shown, row.text) << row.name << ": shown exactly as built";
                continue;
            }
            ASSERT_TRUE(shown.endsWith(ellipsis)) << row.name;
            // The ellipsis is a single QChar, so chopping one leaves the part that must be a
            // prefix of the row's text.
            shown.chop(1);
            EXPECT_TRUE(withoutBlanks(row.text).startsWith(withoutBlanks(shown)))
                << row.name << ": only line breaks are added";
            EXPECT_GT(lines.size(), 1) << row.name;
            if (row.text.startsWith(QStringLiteral("Wort "))) {
                // The last line is left out because the cut may fall inside a word there.
                for (const QString& line : lines.mid(0, lines.size() - 1)) {
                    for (const QString& word : line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                        EXPECT_EQ(word, QStringLiteral("Wort")) << "broken at spaces";
                }
            }
        }
    }
}

} // namespace
