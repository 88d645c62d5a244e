/*
 * Shows a picture in a widget, and animates GIFs that hold more than one frame. Load borrows the
 * bytes: a non-GIF or a one-frame GIF is decoded whole by QImage. A longer GIF is walked block by
 * block, starting after its header and global colour table; each frame's bytes are cut out into a
 * small standalone GIF, decoded, and kept with their position, delay and disposal. Draw then
 * paints a still into the memory picture, or starts a thread that renders the frames into it in
 * turn, while paintEvent only copies that picture to the screen. m_pictureMutex guards the memory
 * and saved pictures that both threads share, and UnLoad, which Load and the destructor call,
 * stops and joins the thread before anything the thread reads is released.
 */
#include "gui/PictureEx.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QPalette>

#include <chrono>

namespace {

// Logical screen descriptor: 6 bytes of signature and version, then width,
// height, packed byte, background index, aspect ratio.
const std::size_t kHeaderLen = 13;

// The fill for areas that a frame's disposal clears.
QColor button_face_colour() {
    return QApplication::palette().color(QPalette::Button);
}

// The first fill of the memory picture, before any frame lands on it.
QColor menu_colour() {
    return QApplication::palette("QMenu").color(QPalette::Window);
}

}  // namespace

CPictureEx::CPictureEx(QWidget* parent) : QWidget(parent), m_clrBackground(Qt::white) {
    // The memory picture covers the whole control; nothing behind it needs
    // painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// The animation thread reads members of this object, so it is joined here, before they are
// destroyed.
CPictureEx::~CPictureEx() {
    UnLoad();
}

// Little-endian: the bytes 0x40 0x01 give 0x0140 = 320. The caller must make sure that offset + 1
// lies inside the data.
std::uint16_t CPictureEx::ReadWord(std::size_t offset) const {
    return static_cast<std::uint16_t>(m_pRawData[offset] | (m_pRawData[offset + 1] << 8));
}

// Looks at the byte under the cursor, and at the byte after it for extensions. Data that has
// ended, or any byte not matched here, gives BLOCK_UNKNOWN, which ends every walk over the blocks.
CPictureEx::GIFBlockType CPictureEx::GetNextBlockType() const {
    if (m_nCurrOffset >= m_nDataSize) {
        return BLOCK_UNKNOWN;
    }
    switch (m_pRawData[m_nCurrOffset]) {
    case 0x21:
        if (m_nCurrOffset + 1 >= m_nDataSize) {
            return BLOCK_UNKNOWN;
        }
        switch (m_pRawData[m_nCurrOffset + 1]) {
        case 0x01:
            return BLOCK_PLAINTEXT;
        case 0xF9:
            return BLOCK_CONTROLEXT;
        case 0xFE:
            return BLOCK_COMMEXT;
        case 0xFF:
            return BLOCK_APPEXT;
        default:
            return BLOCK_UNKNOWN;
        }
    case 0x2C:
        return BLOCK_IMAGE;
    case 0x3B:
        return BLOCK_TRAILER;
    default:
        return BLOCK_UNKNOWN;
    }
}

// Each length byte is followed by that many bytes, and a zero length ends the chain: the bytes 3 a
// b c 0 give 4 + 1 = 5. A chain that runs off the data gives 0; a real chain is never shorter than
// 1, so 0 cannot be mistaken for one.
std::size_t CPictureEx::GetSubBlocksLen(std::size_t offset) const {
    std::size_t length = 0;
    // Each round consumes at least one byte, so the loop ends at the data's end.
    while (offset < m_nDataSize) {
        const std::size_t block = m_pRawData[offset];
        length += block + 1;
        offset += block + 1;
        if (block == 0) {
            return length;
        }
    }
    return 0;
}

// Length of the block under the cursor: a fixed part by type, plus its sub-block chain unless the
// type has none. It returns 0 for an unknown block or one cut short, and every caller treats 0 as
// the end of usable data.
std::size_t CPictureEx::GetNextBlockLen() const {
    const std::size_t at = m_nCurrOffset;
    const std::size_t left = at < m_nDataSize ? m_nDataSize - at : 0;
    std::size_t fixed = 0;
    bool chain = true;
    switch (GetNextBlockType()) {
    case BLOCK_APPEXT:
        fixed = 14;
        break;
    case BLOCK_COMMEXT:
        fixed = 2;
        break;
    case BLOCK_CONTROLEXT:
        fixed = 8;
        chain = false;
        break;
    case BLOCK_PLAINTEXT:
        fixed = 15;
        break;
    case BLOCK_IMAGE: {
        if (left < 10) {
            return 0;
        }
        const unsigned char packed = m_pRawData[at + 9];
        std::size_t local_table = 0;
        // A packed byte of 0x85 has a local table: 3 * (1 << 6) = 192 bytes, so fixed = 10 + 192 +
        // 1 = 203.
        if (packed & 0x80) {
            local_table = 3u * (1u << ((packed & 0x07) + 1));
        }
        // Descriptor, local colour table, LZW minimum code size.
        fixed = 10 + local_table + 1;
        break;
    }
    case BLOCK_TRAILER:
        return 1;
    case BLOCK_UNKNOWN:
    default:
        return 0;
    }
    // The fixed part must lie inside the data before the sub-blocks after it are read.
    if (fixed > left) {
        return 0;
    }
    if (!chain) {
        return fixed;
    }
    const std::size_t sub_blocks = GetSubBlocksLen(at + fixed);
    return sub_blocks == 0 ? 0 : fixed + sub_blocks;
}

bool CPictureEx::SkipNextBlock() {
    const std::size_t length = GetNextBlockLen();
    // The cursor moves only when the whole block fits, so a failed skip leaves it on the bad
    // block.
    if (length == 0 || length > m_nDataSize - m_nCurrOffset) {
        return false;
    }
    m_nCurrOffset += length;
    return true;
}

// Sets info to the byte span [start, end) of one frame, from its control extension (when it has
// one) through its image or plain-text block. It also fills the frame's timing and placement. It
// returns false at the trailer, at an unknown block, or on truncated data.
bool CPictureEx::GetNextFrame(FrameInfo* info) {
    // Application and comment extensions before a frame belong to no frame.
    GIFBlockType type = GetNextBlockType();
    while (type == BLOCK_APPEXT || type == BLOCK_COMMEXT) {
        if (!SkipNextBlock()) {
            return false;
        }
        type = GetNextBlockType();
    }
    if (type == BLOCK_TRAILER || type == BLOCK_UNKNOWN) {
        return false;
    }

    SPictureFrame frame;
    info->start = m_nCurrOffset;
    if (type == BLOCK_CONTROLEXT) {
        // A nonzero length guarantees that the eight bytes read below are present.
        if (GetNextBlockLen() == 0) {
            return false;
        }
        frame.delay = ReadWord(m_nCurrOffset + 4);
        // Bits 2 to 4 of the packed byte: 0x08 gives (0x08 >> 2) & 7 = 2.
        frame.disposal = (m_pRawData[m_nCurrOffset + 3] >> 2) & 0x07;
        if (!SkipNextBlock()) {
            return false;
        }
        // Whatever lies between the control extension and the image is the
        // frame's own.
        type = GetNextBlockType();
        while (type != BLOCK_IMAGE && type != BLOCK_PLAINTEXT) {
            if (type == BLOCK_TRAILER || type == BLOCK_UNKNOWN || !SkipNextBlock()) {
                return false;
            }
            type = GetNextBlockType();
        }
    }
    if (type == BLOCK_IMAGE) {
        if (GetNextBlockLen() == 0) {
            return false;
        }
        // GetNextBlockLen has checked that at least the ten descriptor bytes are there.
        frame.left = ReadWord(m_nCurrOffset + 1);
        frame.top = ReadWord(m_nCurrOffset + 3);
        frame.width = ReadWord(m_nCurrOffset + 5);
        frame.height = ReadWord(m_nCurrOffset + 7);
    }
    if (!SkipNextBlock()) {
        return false;
    }
    info->end = m_nCurrOffset;
    info->frame = frame;
    return true;
}

// Header and global table, then the frame's own bytes, then a trailer: the smallest GIF a decoder
// accepts. With a 768-byte global table the head is 13 + 768 = 781 bytes. This reads m_pRawData,
// so it works only while Load runs.
QByteArray CPictureEx::CutFrame(std::size_t start, std::size_t end) const {
    const std::size_t head = kHeaderLen + static_cast<std::size_t>(m_nGlobalCTSize);
    QByteArray gif;
    gif.reserve(static_cast<int>(head + (end - start) + 1));
    gif.append(reinterpret_cast<const char*>(m_pRawData), static_cast<int>(head));
    gif.append(reinterpret_cast<const char*>(m_pRawData + start), static_cast<int>(end - start));
    gif.append(char(0x3B));
    return gif;
}

// The output is touched only when decoding succeeds.
bool CPictureEx::LoadPicture(const QByteArray& bytes, QImage* picture) {
    QImage decoded;
    if (!decoded.loadFromData(bytes) || decoded.isNull()) {
        return false;
    }
    *picture = decoded;
    return true;
}

bool CPictureEx::LoadStill(const QByteArray& bytes) {
    QImage still;
    if (!LoadPicture(bytes, &still)) {
        return false;
    }
    // Stored in the same format as the memory picture it gets drawn onto.
    m_stillPicture = still.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return true;
}

bool CPictureEx::Load(const unsigned char* data, std::size_t size) {
    UnLoad();
    if (!data || size == 0) {
        return false;
    }
    // The bytes are not copied: m_pRawData points at the caller's buffer only for the length of
    // this call, and clear resets it on every return. LoadFromResource relies on this, because its
    // buffer dies right after the call.
    m_pRawData = data;
    m_nDataSize = size;
    struct clear_data {
        CPictureEx* self;
        ~clear_data() { self->m_pRawData = nullptr; }
    } clear{this};

    const QByteArray whole = QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                                     static_cast<int>(size));
    m_bIsGIF = size >= 3 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F';
    if (!m_bIsGIF) {
        if (!LoadStill(QByteArray(whole))) {
            return false;
        }
        m_nWidth = m_stillPicture.width();
        m_nHeight = m_stillPicture.height();
        return PrepareDC(m_nWidth, m_nHeight);
    }

    if (size < kHeaderLen) {
        return false;
    }
    m_nWidth = ReadWord(6);
    m_nHeight = ReadWord(8);
    const unsigned char packed = data[10];
    // A packed byte of 0xF7 gives 3 * (1 << 8) = 768 bytes; without bit 0x80 there is no global
    // table.
    m_nGlobalCTSize = (packed & 0x80) ? 3 * (1 << ((packed & 0x07) + 1)) : 0;
    const std::size_t blocks = kHeaderLen + static_cast<std::size_t>(m_nGlobalCTSize);

    // The first pass only counts frames, so that a single frame can be decoded without being cut
    // out.
    m_nCurrOffset = blocks;
    std::size_t frames = 0;
    FrameInfo info;
    while (GetNextFrame(&info)) {
        ++frames;
    }
    if (frames == 0) {
        return false;
    }
    if (frames == 1) {
        // One frame is shown still, decoded whole at its screen size.
        if (!LoadStill(QByteArray(whole))) {
            return false;
        }
        return PrepareDC(m_nWidth, m_nHeight);
    }

    m_nCurrOffset = blocks;
    while (GetNextFrame(&info)) {
        QImage decoded;
        if (!LoadPicture(CutFrame(info.start, info.end), &decoded)) {
            continue;  // a frame that cannot be decoded is dropped
        }
        SPictureFrame frame = info.frame;
        // The reader gives the whole logical screen; the frame is the part
        // its image descriptor names.
        const QRect area(frame.left, frame.top, frame.width, frame.height);
        // A 200x100 screen with a 50x40 frame at (10, 20) is cropped to that 50x40 area. If the
        // area does not fit the decoded image, the image is kept whole and RenderFrame scales it
        // into the area.
        if (decoded.size() != area.size() && decoded.rect().contains(area)) {
            decoded = decoded.copy(area);
        }
        frame.picture = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        m_arrFrames.push_back(frame);
    }
    // Frames dropped above do not fail the load; only a GIF with no decodable frame does.
    if (m_arrFrames.empty()) {
        return false;
    }
    return PrepareDC(m_nWidth, m_nHeight);
}

bool CPictureEx::LoadFromResource(const QString& name, const QString& type) {
    QFile file(QStringLiteral(":/%1/%2").arg(type, name));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) {
        return false;
    }
    return Load(reinterpret_cast<const unsigned char*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size()));
}

// Sizes the widget to the picture and makes the memory picture it paints. A zero width or height
// gives a null image and a failed load. Draw refuses to run until m_bIsInitialized is set.
bool CPictureEx::PrepareDC(int width, int height) {
    resize(width, height);
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) {
        return false;
    }
    m_clrBackground = button_face_colour();
    picture.fill(menu_colour());
    {
        std::lock_guard<std::mutex> lock(m_pictureMutex);
        m_memPicture = picture;
    }
    m_bIsInitialized = true;
    return true;
}

// Returns true only when a still was painted. For an animation it starts the thread at most once
// and returns false, since the thread does the painting from then on.
bool CPictureEx::Draw() {
    if (!m_bIsInitialized) {
        return false;
    }
    if (m_bIsGIF && m_arrFrames.size() > 1) {
        if (!m_thread.joinable()) {
            m_thread = std::thread(&CPictureEx::ThreadAnimation, this);
        }
        return false;
    }
    if (m_stillPicture.isNull()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_pictureMutex);
        QPainter painter(&m_memPicture);
        painter.drawImage(QRect(0, 0, m_nWidth, m_nHeight), m_stillPicture);
    }
    update();
    return true;
}

void CPictureEx::Stop() {
    // The predicate flag is set under m_stopMutex, so a thread about to wait still sees it, and
    // the notify wakes a thread that is already waiting.
    m_bExitThread = true;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopSignalled = true;
    }
    m_stopEvent.notify_all();
    // The thread only renders and waits on the stop event, so it ends at
    // once; it is joined without a bound so that nothing is released under it.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    {
        // Both flags are cleared after the join, so a later Draw can start a new thread.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopSignalled = false;
    }
    m_bExitThread = false;
}

void CPictureEx::Invalidate() {
    // The thread never touches the window itself: the repaint is queued to
    // the user-interface thread. The control outlives the thread (Stop joins
    // it before anything is released), and queued calls die with the control.
    QMetaObject::invokeMethod(this, "update", Qt::QueuedConnection);
}

// Draws the frame into its own area of the memory picture, scaling it when the sizes differ; a
// null frame is skipped.
bool CPictureEx::RenderFrame(const SPictureFrame& frame) {
    if (frame.picture.isNull()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    QPainter painter(&m_memPicture);
    painter.drawImage(QRect(frame.left, frame.top, frame.width, frame.height), frame.picture);
    return true;
}

void CPictureEx::FillArea(const QRect& area) {
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    QPainter painter(&m_memPicture);
    // Source mode replaces the pixels, alpha included, instead of blending the colour over them.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(area, m_clrBackground);
}

// Disposal 2 clears the frame's area to the background, and 3 puts back what the thread saved
// before drawing the frame. Any other value leaves the frame in place for the next one to draw
// over.
void CPictureEx::DisposeFrame(const SPictureFrame& frame) {
    const QRect area(frame.left, frame.top, frame.width, frame.height);
    switch (frame.disposal) {
    case 2:
        FillArea(area);
        break;
    case 3: {
        std::lock_guard<std::mutex> lock(m_pictureMutex);
        if (!m_savePicture.isNull()) {
            QPainter painter(&m_memPicture);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(area.topLeft(), m_savePicture);
            painter.end();
            m_savePicture = QImage();
        }
        break;
    }
    default:
        break;
    }
}

// Each round saves the area for disposal 3, renders the frame, queues a repaint, waits out the
// delay, disposes the frame and moves on; after the last frame the whole picture is cleared. A
// stop during the wait exits before the disposal and the advance, which is why m_nCurrFrame still
// names the frame on show.
void CPictureEx::ThreadAnimation() {
    // A disposal left pending when the animation was stopped during this
    // frame's display time.
    if (m_nCurrFrame < m_arrFrames.size()) {
        DisposeFrame(m_arrFrames[m_nCurrFrame]);
    }
    while (!m_bExitThread) {
        if (m_nCurrFrame >= m_arrFrames.size()) {
            m_nCurrFrame = 0;
        }
        const SPictureFrame& frame = m_arrFrames[m_nCurrFrame];
        if (frame.disposal == 3) {
            std::lock_guard<std::mutex> lock(m_pictureMutex);
            m_savePicture = m_memPicture.copy(frame.left, frame.top, frame.width, frame.height);
        }
        if (RenderFrame(frame)) {
            Invalidate();
        }
        if (m_bExitThread) {
            break;
        }
        // The delay counts hundredths of a second, so 8 gives 80 ms, while anything under 5 (below
        // 50 ms) becomes 100 ms.
        const auto wait = std::chrono::milliseconds(
            frame.delay >= 5 ? static_cast<std::uint64_t>(frame.delay) * 10 : 100);
        {
            std::unique_lock<std::mutex> lock(m_stopMutex);
            // The predicate covers spurious wakes as well as a Stop that came before the wait
            // began.
            m_stopEvent.wait_for(lock, wait, [this] { return m_bStopSignalled; });
        }
        if (m_bExitThread) {
            break;
        }
        DisposeFrame(frame);
        ++m_nCurrFrame;
        if (m_nCurrFrame >= m_arrFrames.size()) {
            m_nCurrFrame = 0;
            FillArea(QRect(0, 0, m_nWidth, m_nHeight));
        }
    }
}

void CPictureEx::UnLoad() {
    // The thread must be stopped first, because it reads m_arrFrames and writes the memory
    // picture.
    Stop();
    m_stillPicture = QImage();
    m_arrFrames.clear();
    {
        std::lock_guard<std::mutex> lock(m_pictureMutex);
        m_memPicture = QImage();
        m_savePicture = QImage();
    }
    m_pRawData = nullptr;
    m_bIsInitialized = false;
    m_bExitThread = false;
    m_bIsGIF = false;
    m_clrBackground = Qt::white;
    m_nGlobalCTSize = 0;
    m_nCurrOffset = 0;
    m_nCurrFrame = 0;
    m_nDataSize = 0;
}

// A deep copy made under the lock, so the thread's later drawing cannot change what the caller
// holds.
QImage CPictureEx::GetMemoryPicture() const {
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    return m_memPicture.copy();
}

void CPictureEx::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The lock keeps the thread from drawing into the picture while it is being shown; with
    // nothing loaded, the widget shows its window colour.
    std::lock_guard<std::mutex> lock(m_pictureMutex);
    if (m_memPicture.isNull()) {
        painter.fillRect(rect(), palette().color(QPalette::Window));
        return;
    }
    painter.drawImage(QPoint(0, 0), m_memPicture);
}
