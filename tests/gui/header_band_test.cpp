// The main window's two header bands run from its left edge to its right
// edge: no white strip is left beside them.

#include <QColor>
#include <QImage>

#include <cstdlib>
#include <string>

#include "gui/Resource.h"
#include "gui/tidemark_fixture.hpp"

using namespace tidemark::testing;

namespace {

struct BandCase {
    std::string name;
    int control;     // the band's picture
    QColor colour;   // its colour at its right-hand end
};

class HeaderBandTest : public TidemarkFixture, public ::testing::WithParamInterface<BandCase> {};

bool near(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12
        && std::abs(a.blue() - b.blue()) <= 12;
}

TEST_P(HeaderBandTest, ReachesTheWindowsRightEdge)
{
    const BandCase& c = GetParam();
    CTidemarkDlg& dlg = open_main();
    deliver();
    const QImage window = dlg.grab().toImage();
    const QWidget* band = dlg.GetDlgItem(c.control);
    ASSERT_NE(band, nullptr);
    // Halfway down the band, clear of the menu button in the corner.
    const int y = band->geometry().center().y();
    for (int x = window.width() - 4; x < window.width(); ++x) {
        const QColor seen = window.pixelColor(x, y);
        EXPECT_TRUE(near(seen, c.colour)) << "column " << x << " of " << window.width() << " is "
                                          << seen.name().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Bands, HeaderBandTest,
                         ::testing::Values(BandCase{"title", IDC_STATIC_HEADER_TITLE, QColor(0x2a, 0xa7, 0xc4)},
                                           BandCase{"steps", IDC_STATIC_HEADER_STEPS, QColor(0xea, 0xf6, 0xf9)}),
                         [](const ::testing::TestParamInfo<BandCase>& info) { return info.param.name; });

} // namespace
