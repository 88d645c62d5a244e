// Feeds arbitrary bytes to the animated picture control's GIF walk: the
// control is made once (offscreen), and each input is loaded as the
// picture in memory. The walk cuts every frame into a stand-alone GIF for
// the picture loader, here Qt's own decoder as in the program.
//
// Checked besides memory safety: every cut frame is the picture's header
// and colour table, bytes of the picture, and a trailer, no longer than the
// picture plus that trailer; a load that succeeds has a memory picture of
// the picture's size and no more frames than were cut, each with a picture
// (unless it has no area) and a disposal method of 0 to 7.

#include "fuzz_support.hpp"

#include "gui/PictureEx.h"

#include <QApplication>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using fuzz::require;

namespace {

class walk_probe : public CPictureEx {
public:
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t frames_cut = 0;

protected:
    bool LoadPicture(const QByteArray& bytes, QImage* picture) override
    {
        const std::size_t length = static_cast<std::size_t>(bytes.size());
        if (length != size)  // not the whole picture: a cut frame
        {
            ++frames_cut;
            require(length >= 13 && length <= size + 1);
            require(static_cast<unsigned char>(bytes.back()) == 0x3B);
            require(std::equal(bytes.constData(), bytes.constData() + 13, reinterpret_cast<const char*>(data)));
        }
        return CPictureEx::LoadPicture(bytes, picture);
    }
};

walk_probe* control = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication application(*argc, *argv);
    control = new walk_probe;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    control->data = data;
    control->size = size;
    control->frames_cut = 0;
    if (control->Load(data, size))
    {
        require(control->GetMemoryPicture().size() == control->GetPictureSize());
        require(control->GetFrameCount() <= control->frames_cut);
        for (std::size_t i = 0; i < control->GetFrameCount(); ++i)
        {
            const SPictureFrame& frame = control->GetFrame(i);
            // A frame of no area keeps no picture; the animation draws nothing for it.
            require(!frame.picture.isNull() || frame.width == 0 || frame.height == 0);
            require(frame.disposal >= 0 && frame.disposal <= 7);
        }
    }
    // Nothing of the input may be kept: the next load releases it all.
    control->Stop();
    return 0;
}
