// The animated picture control: the GIF walk, frame cutting, decoding of
// the cut frames, the animation and its disposal methods.

#include "gui/PictureEx.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/gif_builder.hpp"
#include "gui/gui_test_support.hpp"

using tidemark::testing::gif_builder;
using tidemark::testing::gui_application;
using tidemark::testing::gui_pump_until;
using tidemark::testing::rgb;

namespace {

// This is the global colour table for most cases. Frames drawn with index 1 come out red, 2 green
// and 3 blue, which matches the expected colours below.
const std::vector<rgb> kColours = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

// Records every picture handed to the loader, and can refuse chosen ones.
class RecordingPicture : public CPictureEx {
public:
    // The bytes of each cut frame handed to LoadPicture, in call order.
    std::vector<QByteArray> loaded;
    // Given the zero-based index of a LoadPicture call. Returning true makes that decode fail.
    std::function<bool(std::size_t call)> refuse;

protected:
    bool LoadPicture(const QByteArray& bytes, QImage* picture) override
    {
        loaded.push_back(bytes);
        // After the push, size() - 1 is this call's index, so the first frame is call 0.
        if (refuse && refuse(loaded.size() - 1))
            return false;
        return CPictureEx::LoadPicture(bytes, picture);
    }
};

bool load(CPictureEx& picture, const std::vector<unsigned char>& bytes)
{
    return picture.Load(bytes.data(), bytes.size());
}

// Copies the half-open byte range [from, to). The caller must keep to ≥ from, or the length goes
// negative.
QByteArray slice(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data() + from), static_cast<int>(to - from));
}

// The frame geometry, delay and disposal are compared field by field. Only the pixel at (0, 0)
// stands for the frame's colour.
struct ExpectedFrame {
    int left, top, width, height;
    unsigned delay;
    int disposal;
    QRgb colour;
};

// `make` builds the GIF bytes when the case runs. `loads` is the expected result of Load. An empty
// `frames` list also means GetFrameCount must be 0.
struct WalkCase {
    std::string name;
    std::function<std::vector<unsigned char>()> make;
    bool loads;
    std::vector<ExpectedFrame> frames;  // empty: shown still
};

std::vector<WalkCase> walk_cases()
{
    // The delay the walk is expected to report for frames that have no control extension before
    // them.
    const unsigned none = 0xFFFFFFFFu;
    return {
        {"single frame is shown still",
         [] { return gif_builder().screen(4, 3, kColours).control(7, 1).image(0, 0, 4, 3, 1).trailer().bytes; },
         true, {}},
        {"two frames with their delays and disposals",
         [] {
             // control(delay, disposal) comes before image(left, top, width, height, colour
             // index). Here the second frame is 3×2 at (2, 1), with delay 3 and disposal 2.
             return gif_builder().screen(6, 4, kColours)
                 .control(7, 1).image(0, 0, 6, 4, 1)
                 .control(3, 2).image(2, 1, 3, 2, 2).trailer().bytes;
         },
         true, {{0, 0, 6, 4, 7, 1, qRgb(255, 0, 0)}, {2, 1, 3, 2, 3, 2, qRgb(0, 255, 0)}}},
        {"loop and comment extensions are passed over",
         [] {
             return gif_builder().screen(4, 4, kColours).loop_extension().comment("made by a test")
                 .control(5, 1).image(0, 0, 4, 4, 3)
                 .comment("between frames").control(5, 3).comment("inside the frame").image(1, 1, 2, 2, 1)
                 .trailer().bytes;
         },
         true, {{0, 0, 4, 4, 5, 1, qRgb(0, 0, 255)}, {1, 1, 2, 2, 5, 3, qRgb(255, 0, 0)}}},
        {"frames without control extension wait for ever",
         [] { return gif_builder().screen(2, 2, kColours).image(0, 0, 2, 2, 1).image(0, 0, 2, 2, 2).trailer().bytes; },
         true, {{0, 0, 2, 2, none, 0, qRgb(255, 0, 0)}, {0, 0, 2, 2, none, 0, qRgb(0, 255, 0)}}},
        {"local colour tables without a global one",
         [] {
             // There is no global table, so the colour index resolves through each frame's own
             // table. Index 1 in the first table is (10, 20, 30), and index 2 in the second is
             // (40, 50, 60).
             return gif_builder().screen(3, 3, {})
                 .control(10, 1).image(0, 0, 3, 3, 1, {{0, 0, 0}, {10, 20, 30}})
                 .control(10, 1).image(0, 0, 3, 3, 2, {{0, 0, 0}, {0, 0, 0}, {40, 50, 60}}).trailer().bytes;
         },
         true, {{0, 0, 3, 3, 10, 1, qRgb(10, 20, 30)}, {0, 0, 3, 3, 10, 1, qRgb(40, 50, 60)}}},
        {"an unknown block after two good frames ends the walk",
         [] {
             // The raw bytes form a block the walk does not recognise. The third frame after it is
             // never reached, so only two frames remain.
             return gif_builder().screen(2, 2, kColours)
                 .control(5, 1).image(0, 0, 2, 2, 1).control(5, 1).image(0, 0, 2, 2, 2)
                 .raw({0x21, 0x77, 0x00}).control(5, 1).image(0, 0, 2, 2, 3).trailer().bytes;
         },
         true, {{0, 0, 2, 2, 5, 1, qRgb(255, 0, 0)}, {0, 0, 2, 2, 5, 1, qRgb(0, 255, 0)}}},
        {"a chain running past the end drops the broken frame",
         [] {
             // The third frame's image block claims more data than follows and there is no
             // trailer. The two complete frames before it must still load.
             auto bytes = gif_builder().screen(2, 2, kColours)
                              .control(5, 1).image(0, 0, 2, 2, 1).control(5, 1).image(0, 0, 2, 2, 2)
                              .control(5, 1).raw({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 7, 200, 1, 2, 3}).bytes;
             return bytes;
         },
         true, {{0, 0, 2, 2, 5, 1, qRgb(255, 0, 0)}, {0, 0, 2, 2, 5, 1, qRgb(0, 255, 0)}}},
        {"a control extension cut short ends the walk",
         [] {
             // A control extension that stops partway, with no trailer after it. The two frames
             // before it are kept.
             return gif_builder().screen(2, 2, kColours)
                 .control(5, 1).image(0, 0, 2, 2, 1).control(5, 1).image(0, 0, 2, 2, 2)
                 .raw({0x21, 0xF9, 0x04, 0x04}).bytes;
         },
         true, {{0, 0, 2, 2, 5, 1, qRgb(255, 0, 0)}, {0, 0, 2, 2, 5, 1, qRgb(0, 255, 0)}}},
        {"a screen too large to hold is refused",
         [] {
             // The frames themselves are tiny. The refusal comes from the 65535×65535 screen
             // alone.
             return gif_builder().screen(65535, 65535, kColours)
                 .control(5, 1).image(0, 0, 2, 2, 1).control(5, 1).image(0, 0, 2, 2, 2).trailer().bytes;
         },
         false, {}},
        {"a GIF without frames is refused",
         [] { return gif_builder().screen(2, 2, kColours).loop_extension().comment("empty").trailer().bytes; },
         false, {}},
        {"a GIF ending inside its screen descriptor is refused",
         [] { return std::vector<unsigned char>{'G', 'I', 'F', '8', '9', 'a', 2, 0}; },
         false, {}},
        {"a GIF whose colour table runs past the end is refused",
         [] { return std::vector<unsigned char>{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0xF7, 0, 0, 1, 2}; },
         false, {}},
    };
}

class PictureExWalk : public ::testing::TestWithParam<WalkCase> {
protected:
    void SetUp() override { gui_application(); }
};

TEST_P(PictureExWalk, FindsFramesAndDecodesEachCutFrame)
{
    const WalkCase& c = GetParam();
    const std::vector<unsigned char> bytes = c.make();
    CPictureEx picture;
    // Refused inputs are only checked for Load's result, since no frame data is defined for them.
    ASSERT_EQ(load(picture, bytes), c.loads);
    if (!c.loads)
        return;
    ASSERT_EQ(picture.GetFrameCount(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const ExpectedFrame& want = c.frames[i];
        const SPictureFrame& got = picture.GetFrame(i);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.delay, want.delay);
        EXPECT_EQ(got.disposal, want.disposal);
        ASSERT_EQ(got.picture.size(), QSize(want.width, want.height));
        // The alpha byte is forced to opaque, so only the red, green and blue parts are compared
        // against qRgb.
        EXPECT_EQ(got.picture.pixel(0, 0) | 0xFF000000u, want.colour);
    }
}

// gtest accepts only letters, digits and '_' in parameter names, so every other character of the
// description becomes '_'.
INSTANTIATE_TEST_SUITE_P(Gifs, PictureExWalk, ::testing::ValuesIn(walk_cases()),
                         [](const ::testing::TestParamInfo<WalkCase>& info) {
                             std::string name;
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(PictureEx, CutFramesHoldHeaderTableTheirOwnBlocksAndATrailer)
{
    gui_application();
    gif_builder gif;
    gif.screen(4, 4, kColours).loop_extension();
    // 13 bytes of signature and screen descriptor, plus 3 bytes for each of the four kColours
    // entries, gives 25 bytes before the first block.
    const std::size_t head = 13 + 3 * 4;
    // mark() gives the current byte offset. The comment added between first_end and second
    // therefore belongs to neither frame.
    const std::size_t first = gif.mark();
    gif.control(5, 1).image(0, 0, 4, 4, 1);
    const std::size_t first_end = gif.mark();
    gif.comment("not part of a frame");
    const std::size_t second = gif.mark();
    gif.control(5, 2).comment("part of the second frame").image(1, 1, 2, 2, 2);
    const std::size_t second_end = gif.mark();
    gif.trailer();

    RecordingPicture picture;
    ASSERT_TRUE(load(picture, gif.bytes));
    ASSERT_EQ(picture.loaded.size(), 2u);
    const QByteArray header = slice(gif.bytes, 0, head);
    // Each cut frame is the shared header, that frame's own blocks, and one trailer byte. The
    // second frame's inner comment stays with it.
    EXPECT_EQ(picture.loaded[0], header + slice(gif.bytes, first, first_end) + QByteArray(1, '\x3B'));
    EXPECT_EQ(picture.loaded[1], header + slice(gif.bytes, second, second_end) + QByteArray(1, '\x3B'));
}

TEST(PictureEx, EveryTruncationOfAGifLoadsOrFailsCleanly)
{
    gui_application();
    const std::vector<unsigned char> whole = gif_builder()
                                                 .screen(5, 3, kColours).loop_extension().comment("c")
                                                 .control(5, 1).image(0, 0, 5, 3, 1)
                                                 .control(5, 3).comment("x").image(1, 1, 3, 2, 2, kColours)
                                                 .trailer().bytes;
    // Every prefix from 1 byte up to the whole file is tried. Load may succeed or fail, but it
    // must neither crash nor report more frames than the file holds.
    for (std::size_t length = 1; length <= whole.size(); ++length) {
        // A copy of exactly `length` bytes, so the sanitizers see any read past it.
        std::vector<unsigned char> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        CPictureEx picture;
        picture.Load(part.data(), part.size());
        EXPECT_LE(picture.GetFrameCount(), 2u);
    }
}

TEST(PictureEx, OnlyOneDecodableFrameOfAnAnimationShowsTheBackground)
{
    gui_application();
    const auto bytes = gif_builder().screen(2, 2, kColours)
                           .control(5, 1).image(0, 0, 2, 2, 1).control(5, 1).image(0, 0, 2, 2, 2)
                           .trailer().bytes;
    RecordingPicture picture;
    // The second frame's decode fails, leaving an animation with one frame. The control is
    // expected neither to report a drawn picture nor to animate.
    picture.refuse = [](std::size_t call) { return call == 1; };
    ASSERT_TRUE(load(picture, bytes));
    EXPECT_EQ(picture.GetFrameCount(), 1u);
    EXPECT_FALSE(picture.Draw());
    EXPECT_FALSE(picture.IsAnimating());
}

TEST(PictureEx, OtherPicturesAreShownStillAtTheirSize)
{
    gui_application();
    QImage image(7, 5, QImage::Format_RGB32);
    image.fill(qRgb(1, 2, 3));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));

    CPictureEx picture;
    // PNG bytes go through the non-GIF path, so both the picture and the control take the image's
    // 7×5 size.
    ASSERT_TRUE(picture.Load(reinterpret_cast<const unsigned char*>(png.constData()), png.size()));
    EXPECT_FALSE(picture.IsGIF());
    EXPECT_EQ(picture.GetPictureSize(), QSize(7, 5));
    EXPECT_EQ(picture.size(), QSize(7, 5));
    EXPECT_TRUE(picture.Draw());
    EXPECT_FALSE(picture.IsAnimating());
    EXPECT_EQ(picture.GetMemoryPicture().pixel(3, 2), qRgb(1, 2, 3));
}

TEST(PictureEx, UnreadableDataIsRefused)
{
    gui_application();
    const std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
    CPictureEx picture;
    EXPECT_FALSE(load(picture, junk));
    EXPECT_FALSE(picture.Draw());
}

TEST(PictureEx, CheckAnimationResourceHasEightLoopingFrames)
{
    gui_application();
    CPictureEx picture;
    ASSERT_TRUE(picture.LoadFromResource(QStringLiteral("140"), QStringLiteral("GIF")));
    EXPECT_EQ(picture.GetPictureSize(), QSize(145, 15));
    ASSERT_EQ(picture.GetFrameCount(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const SPictureFrame& frame = picture.GetFrame(i);
        EXPECT_EQ(frame.delay, 7u);
        // In the resource, only the last frame uses disposal 2. The other seven use 1.
        EXPECT_EQ(frame.disposal, i == 7 ? 2 : 1);
        EXPECT_EQ(QRect(frame.left, frame.top, frame.width, frame.height), QRect(0, 0, 145, 15));
    }
}

TEST(PictureEx, AnimationDisposesFramesAndStopsAtOnce)
{
    gui_application();
    // Frame 1 (red, left half) is cleared to the background when it ends;
    // frame 2 (green, right half) stays until the round ends.
    const auto bytes = gif_builder().screen(4, 2, kColours)
                           .control(5, 2).image(0, 0, 2, 2, 1)
                           .control(5, 1).image(2, 0, 2, 2, 2)
                           .trailer().bytes;
    CPictureEx picture;
    ASSERT_TRUE(load(picture, bytes));
    // For an animation, Draw returns false yet starts the animation. The frames are then watched
    // through GetMemoryPicture.
    EXPECT_FALSE(picture.Draw());
    EXPECT_TRUE(picture.IsAnimating());
    const QRgb background = picture.GetBkColor().rgb();
    const QRgb red = qRgb(255, 0, 0), green = qRgb(0, 255, 0);

    // First the pump waits until frame 1 has painted the left half red. Then it waits until its
    // disposal has cleared that half to the background while frame 2 shows green on the right.
    EXPECT_TRUE(gui_pump_until([&] {
        const QImage now = picture.GetMemoryPicture();
        return now.pixel(0, 0) == red;
    }));
    EXPECT_TRUE(gui_pump_until([&] {
        const QImage now = picture.GetMemoryPicture();
        return now.pixel(0, 0) == background && now.pixel(2, 0) == green;
    }));
    picture.Stop();
    EXPECT_FALSE(picture.IsAnimating());
}

TEST(PictureEx, StopEndsALongFrameWaitAndDrawResumes)
{
    gui_application();
    // Each delay is 1000 hundredths of a second, which is ten seconds per frame. The Stop below
    // falls inside the first wait.
    const auto bytes = gif_builder().screen(2, 2, kColours)
                           .control(1000, 1).image(0, 0, 2, 2, 1)
                           .control(1000, 1).image(0, 0, 2, 2, 2)
                           .trailer().bytes;
    CPictureEx picture;
    ASSERT_TRUE(load(picture, bytes));
    picture.Draw();
    EXPECT_TRUE(gui_pump_until([&] { return picture.GetMemoryPicture().pixel(0, 0) == qRgb(255, 0, 0); }));
    picture.Stop();  // in the middle of a ten-second wait
    EXPECT_FALSE(picture.IsAnimating());
    // Draw after Stop starts the animation again. The running control is then destroyed at the end
    // of the test.
    picture.Draw();
    EXPECT_TRUE(picture.IsAnimating());
    // Destroying a running control stops its thread before anything goes.
}

} // namespace
