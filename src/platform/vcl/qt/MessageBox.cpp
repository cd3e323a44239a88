// SPDX-License-Identifier: MIT
#include "platform/vcl/qt/MessageBox.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QTextLayout>

#include <algorithm>

#include "platform/vcl/qt/Native.h"

namespace vcl {

namespace {

// The lines of one paragraph at most `width` wide, broken at spaces where
// possible and inside a word where not; no more than `maxLines` of them.
QStringList wrapParagraph(const QString& paragraph, const QFont& font, int width, qsizetype maxLines) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < maxLines; line = layout.createLine()) {
        line.setLineWidth(width);
        QString text = paragraph.mid(line.textStart(), line.textLength());
        while (text.endsWith(QLatin1Char(' '))) text.chop(1);
        lines << text;
    }
    layout.endLayout();
    if (lines.isEmpty()) lines << QString();
    return lines;
}

// `text` in lines of at most `width` pixels, no more lines than fit into
// `height`; what does not fit is cut, and the last line then ends in an ellipsis.
QString fitText(const QString& text, const QFont& font, int width, int height) {
    const QFontMetrics metrics(font);
    const qsizetype maxLines = std::max(1, height / metrics.lineSpacing());
    QStringList lines;
    bool cut = false;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (lines.size() == maxLines) {
            cut = true;
            break;
        }
        lines += wrapParagraph(paragraph, font, width, maxLines - lines.size() + 1);
        if (lines.size() > maxLines) {
            lines.resize(maxLines);
            cut = true;
            break;
        }
    }
    if (cut) {
        const QString ellipsis(QChar(0x2026));
        const int room = width - metrics.horizontalAdvance(ellipsis);
        lines.last() = wrapParagraph(lines.last(), font, room, 1).first() + ellipsis;
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

std::unique_ptr<QMessageBox> CreateMessageBox(MessageKind kind, const String& captionText, const String& plainText) {
    const QString caption = qt::ToQt(captionText);
    const QString text = qt::ToQt(plainText);
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Warning);
    box->setWindowTitle(caption);
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    // Before any text: a guessed rich text would load whatever its markup names.
    box->setTextFormat(Qt::PlainText);
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        box->setText(text);
        return box;
    }
    // The text gets what the icon, the button row and the margins leave of a
    // box at most three quarters of the screen wide and high (the rest is for
    // the title bar), and no more than 500 pixels for reading.
    const QRect area = screen->availableGeometry();
    box->layout()->activate();
    const QSize chrome = box->layout()->totalMinimumSize();
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const QFont font = label ? label->font() : box->font();
    const QFontMetrics metrics(font);
    const int width = std::min(500, area.width() * 3 / 4 - chrome.width());
    const int height = area.height() * 3 / 4 - chrome.height();
    const QString fitted = fitText(text, font, std::max(width, metrics.maxWidth()), height);
    box->setText(fitted);
    if (label) {
        // Qt narrows a wide box by wrapping its text once more; the fitted
        // lines must stay as they are.
        int widest = 0;
        for (const QString& line : fitted.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        label->setMinimumWidth(widest + metrics.averageCharWidth());
    }
    if (kind == MessageKind::Warning) {
        box->adjustSize();
        box->move(screen->geometry().center() - box->rect().center());
    }
    return box;
}

} // namespace vcl
