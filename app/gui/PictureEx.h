#ifndef TIDEMARK_GUI_PICTUREEX_H
#define TIDEMARK_GUI_PICTUREEX_H

// A picture control that shows a picture held in memory and animates a GIF
// of two or more frames on a thread of its own.
//
// The control decodes no image data itself. It walks the GIF's blocks, cuts
// each frame into a stand-alone GIF (header, screen descriptor, global
// colour table, the frame's blocks, a trailer) and hands it to the picture
// loader (Qt's image readers). The animation thread composes the decoded
// frames into a memory picture, honouring each frame's delay and disposal
// method, and the paint handler copies that picture to the screen.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// One frame of an animated GIF.
struct SPictureFrame {
    QImage picture;        // the decoded frame, the frame's own size
    int width = 0;         // from the image descriptor, in pixels
    int height = 0;
    int left = 0;          // position in the logical screen
    int top = 0;
    // From the graphic control extension, in hundredths of a second; all
    // ones when the frame has none.
    unsigned delay = 0xFFFFFFFFu;
    int disposal = 0;      // 0 to 7; 0 without a graphic control extension
};

class CPictureEx : public QWidget {
    Q_OBJECT
public:
    explicit CPictureEx(QWidget* parent = nullptr);
    ~CPictureEx() override;

    // Loads the resource `name` of kind `type` (":/<type>/<name>") and shows it.
    bool LoadFromResource(const QString& name, const QString& type);
    // Loads the picture in data[0, size); the caller keeps the memory. True
    // when the picture, or at least one frame of an animated GIF, was
    // decoded and the memory picture exists.
    bool Load(const unsigned char* data, std::size_t size);
    // Starts the animation of an animated GIF (returns false), or renders the
    // still picture into the memory picture (returns true when it did).
    bool Draw();
    // Ends the animation thread, if any; Draw() later goes on at the frame
    // where it stopped.
    void Stop();

    // What is loaded, for the dialog and for tests.
    bool IsGIF() const { return m_bIsGIF; }
    bool IsAnimating() const { return m_thread.joinable(); }
    std::size_t GetFrameCount() const { return m_arrFrames.size(); }
    const SPictureFrame& GetFrame(std::size_t index) const { return m_arrFrames.at(index); }
    QSize GetPictureSize() const { return QSize(m_nWidth, m_nHeight); }
    QColor GetBkColor() const { return m_clrBackground; }
    // A copy of the memory picture as it is now; null before a load.
    QImage GetMemoryPicture() const;

protected:
    // The picture loader: decodes a whole picture file held in `bytes`.
    // Cut frames arrive here as stand-alone GIFs.
    virtual bool LoadPicture(const QByteArray& bytes, QImage* picture);

    void paintEvent(QPaintEvent* event) override;  // OnPaint

private:
    enum GIFBlockType {
        BLOCK_UNKNOWN,
        BLOCK_APPEXT,
        BLOCK_COMMEXT,
        BLOCK_CONTROLEXT,
        BLOCK_PLAINTEXT,
        BLOCK_IMAGE,
        BLOCK_TRAILER
    };

    // What one frame step of the walk found.
    struct FrameInfo {
        std::size_t start = 0;  // offset of the frame's first block
        std::size_t end = 0;    // offset just past its image
        SPictureFrame frame;
    };

    // The walk over the data being loaded (m_pRawData, m_nDataSize) from
    // m_nCurrOffset. Nothing here reads outside the data.
    GIFBlockType GetNextBlockType() const;
    // The extent of a sub-block chain starting at `offset`; 0 when it runs
    // past the data.
    std::size_t GetSubBlocksLen(std::size_t offset) const;
    // The extent of the block at the walk offset; 0 for an unknown block or
    // one that runs past the data.
    std::size_t GetNextBlockLen() const;
    bool SkipNextBlock();
    // One frame step; false when no further frame is found.
    bool GetNextFrame(FrameInfo* info);
    // The stand-alone GIF of the frame between `start` and `end`.
    QByteArray CutFrame(std::size_t start, std::size_t end) const;
    std::uint16_t ReadWord(std::size_t offset) const;

    bool LoadStill(const QByteArray& bytes);
    bool PrepareDC(int width, int height);
    void UnLoad();  // the release step
    void ThreadAnimation();
    // Renders `picture` at its frame position into the memory picture.
    bool RenderFrame(const SPictureFrame& frame);
    void DisposeFrame(const SPictureFrame& frame);
    void FillArea(const QRect& area);
    void Invalidate();

    int m_nWidth = 0;
    int m_nHeight = 0;
    QColor m_clrBackground;
    unsigned m_nCurrFrame = 0;
    std::size_t m_nDataSize = 0;
    std::size_t m_nCurrOffset = 0;
    int m_nGlobalCTSize = 0;
    bool m_bIsGIF = false;
    std::atomic<bool> m_bExitThread{false};
    bool m_bIsInitialized = false;

    // The memory picture and the saved area of a frame with disposal 3. The
    // animation thread draws into them while the paint handler copies the
    // memory picture: the mutex keeps a paint from seeing half a frame.
    mutable std::mutex m_pictureMutex;
    QImage m_memPicture;
    QImage m_savePicture;

    std::thread m_thread;
    // The stop event: a manual-reset flag the animation waits on.
    std::mutex m_stopMutex;
    std::condition_variable m_stopEvent;
    bool m_bStopSignalled = false;

    QImage m_stillPicture;
    const unsigned char* m_pRawData = nullptr;
    std::vector<SPictureFrame> m_arrFrames;
};

#endif
