// SPDX-License-Identifier: MIT
// The main window loads its icon from the program's resources; a resource
// that is not compiled in only shows as a blank icon, so it is checked here.
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QSet>

#include <gtest/gtest.h>

namespace {

const QString kIconPath = QStringLiteral(":/quilbe/quilbe.png");

TEST(WindowIcon, IsA32By32PictureOfAtMost16Colours) {
    const QImage image(kIconPath);
    ASSERT_FALSE(image.isNull()) << "resource " << kIconPath.toStdString() << " is missing";
    EXPECT_EQ(image.width(), 32);
    EXPECT_EQ(image.height(), 32);

    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            colours.insert(image.pixel(x, y));
        }
    }
    EXPECT_LE(colours.size(), 16);
    // Rounded corners: the desktop's background shows through.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

TEST(WindowIcon, IsStoredAsA16ColourPalettePng) {
    QFile file(kIconPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(26);
    ASSERT_EQ(head.size(), 26);
    ASSERT_TRUE(head.startsWith("\x89PNG\r\n\x1a\n"));
    ASSERT_EQ(head.mid(12, 4), QByteArray("IHDR"));
    const int bitDepth = static_cast<unsigned char>(head.at(24));
    const int colourType = static_cast<unsigned char>(head.at(25));
    EXPECT_EQ(colourType, 3) << "not an indexed (palette) PNG";
    EXPECT_LE(bitDepth, 4) << "a palette of more than 16 entries";
}

} // namespace
