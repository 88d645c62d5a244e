// A title from a page is a stranger's text, and it names the files in the
// boxes: one that reads as markup ("<b>Bold</b> ... <img src=...>", carried
// HTML-escaped by the page as real pages carry it) is shown as it is, so the
// person reads the whole question. These tests read the real boxes (no
// hook), as they stand on the screen, and answer them by their buttons.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/replace.hpp>

#include "FileLock.h"
#include "app/app_test_support.hpp"
#include "gui/Resource.h"
#include "gui/tidemark_fixture.hpp"
#include "support/services/service_test_support.hpp"
#include "support/test_files.hpp"

using namespace tidemark::testing;

namespace {

// The title as the page carries it, and as the program names its file (a
// title's "/" becomes "_"; nothing else of the markup means anything in a
// file name).
const char kEscapedTitle[] = "&lt;b&gt;Bold&lt;/b&gt; &lt;i&gt;x&lt;/i&gt; "
                             "&lt;a href=&quot;http://example.com/&quot;&gt;link&lt;/a&gt; &lt;img src=&quot;...&quot;&gt;";
const char kTitle[] = "<b>Bold<_b> <i>x<_i> <a href=\"http:__example.com_\">link<_a> <img src=\"...\">";

// A box as it came up on the screen.
struct shown_box {
    QString caption;
    QString text;
    Qt::TextFormat format;  // how its label reads the text
};

// Takes the hook away for its lifetime, so that the real boxes come up;
// each one is read and answered by its button: the next of `answers`, or
// its Escape button (Cancel, No, OK) when none is left.
class real_boxes {
public:
    explicit real_boxes(std::deque<QMessageBox::StandardButton> answers = {}) : answers_(std::move(answers))
    {
        previous_ = platform::set_message_box_hook(platform::message_box_hook());
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(10);
    }
    ~real_boxes()
    {
        timer_.stop();
        platform::set_message_box_hook(std::move(previous_));
    }
    real_boxes(const real_boxes&) = delete;
    real_boxes& operator=(const real_boxes&) = delete;

    std::vector<shown_box> shown;

private:
    void answer()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        shown.push_back(shown_box{box->windowTitle(), box->text(), label ? label->textFormat() : Qt::AutoText});
        QAbstractButton* button = box->escapeButton();
        if (!answers_.empty()) {
            button = box->button(answers_.front());
            answers_.pop_front();
        }
        if (button)
            button->click();
        else
            box->done(QMessageBox::Cancel);
    }

    std::deque<QMessageBox::StandardButton> answers_;
    platform::message_box_hook previous_;
    QTimer timer_;
};

void expect_shown_as_text(const std::vector<shown_box>& shown, const std::vector<std::string>& texts)
{
    ASSERT_EQ(shown.size(), texts.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].text.toStdString(), texts[i]);
        EXPECT_EQ(shown[i].format, Qt::PlainText) << texts[i];
    }
}

class MarkupTitleTest : public TidemarkFixture {
protected:
    void TearDown() override
    {
        file_lock_testing::set_lock_call(nullptr);
        TidemarkFixture::TearDown();
    }
};

TEST_F(MarkupTitleTest, TheBoxShowsItsTextAsItIs)
{
    gui_application();
    const std::string question =
        std::string("File \"") + kTitle + ".mp4\" already exists in this folder. Do you want to replace it?";
    // The program's own texts, a line of a server's words below them.
    const std::string failure = "Error occurred during video file downloading\n<h1>Forbidden</h1>";
    real_boxes reader({QMessageBox::No});
    EXPECT_EQ(platform::message_box(nullptr, QString::fromStdString(question), QStringLiteral("Warning"),
                                    platform::MB_YESNO | platform::MB_ICONEXCLAMATION | platform::MB_DEFBUTTON2),
              platform::IDNO);
    EXPECT_EQ(platform::message_box(nullptr, QString::fromStdString(failure), QStringLiteral("Error"),
                                    platform::MB_ICONERROR),
              platform::IDOK);
    expect_shown_as_text(reader.shown, {question, failure});
}

// What stands at the file's name when the entry is chosen, and what the
// person answers.
struct MarkupCase {
    const char* name;
    const char* stands;  // "": nothing; "file": an older download; "held": one another download writes
    bool lock_fails;     // the file system fails every lock with an I/O error
    std::deque<QMessageBox::StandardButton> answers;
    std::vector<std::string> texts;  // every box, in order; "@" stands for the file's name
    bool opens_a_gone_file;          // the download ends on page 3; its file goes; Open is pressed
};

std::vector<MarkupCase> markup_cases()
{
    const std::string replace = "File \"@\" already exists in this folder. Do you want to replace it?";
    return {
        {"replace_question", "file", false, {QMessageBox::No}, {replace}, false},
        {"cant_replace", "file", true, {QMessageBox::Yes}, {replace, "Can't replace \"@\": Input/output error"},
         false},
        {"being_written", "held", false, {},
         {"File \"@\" is being written by another download. Please choose another title or folder."}, false},
        {"cant_open", "", false, {}, {"Can't open \"@\": the file no longer exists"}, true},
    };
}

// Through the program: the broadcaster's page carries the title escaped; the
// check fills the title box with it; each box that names the file shows the
// whole text.
TEST_F(MarkupTitleTest, EveryBoxNamingTheFileShowsTheTitleAsText)
{
    loopback_site_server site;
    host_override rai(kd::service_hosts::rai, "127.0.0.1");
    std::string page = fixture("rai", "programme.html", site.authority());
    boost::replace_all(page, "Tom &amp; Jerry al mare", kEscapedTitle);
    site.page("/dl/RaiTV/programmi/media/tomjerry.html", page);
    site.page("/dl/img/2012/12/tomjerry.jpg", thumbnail_bytes(), "image/jpeg");
    site.stream("/relinker/relinkerServlet.htm", "video/mp4", 48 * 1024);

    CTidemarkDlg& dlg = open_main();
    check_url(QString::fromStdString(site.url("/dl/RaiTV/programmi/media/tomjerry.html")));
    ASSERT_FALSE(timed_out);
    ASSERT_TRUE(boxes.empty()) << box_texts();
    ASSERT_EQ(dlg.GetStep1().GetTitleEdit().text().toStdString(), kTitle);
    const int mp4 = entry_for(SourceMp4, TargetNone);
    ASSERT_NE(0, mp4);
    const std::string name = std::string(kTitle) + ".mp4";

    for (const MarkupCase& c : markup_cases()) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string file = folder.file(name);
        const std::string stands = c.stands;
        int other_download = -1;
        if (!stands.empty())
            std::ofstream(file, std::ios::binary) << "an older download";
        if (stands == "held") {
            other_download = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(other_download, LOCK_EX | LOCK_NB), 0);
        }
        if (c.lock_fails) {
            file_lock_testing::set_lock_call([](int fd, int operation) {
                if (!(operation & LOCK_EX))
                    return ::flock(fd, operation);
                errno = EIO;
                return -1;
            });
        }
        std::vector<std::string> texts;
        for (std::string text : c.texts) {
            boost::replace_all(text, "@", name);
            texts.push_back(text);
        }

        real_boxes shown(c.answers);
        ASSERT_TRUE(choose_entry(false, mp4, folder.path()));
        if (c.opens_a_gone_file) {
            ASSERT_TRUE(wait_for_page(3)) << box_texts();
            EXPECT_TRUE(dlg.GetStep3().GetSummary().GetText().startsWith(
                QString::fromStdString("File: " + name + "\nPath: " + folder.path() + "\n")))
                << dlg.GetStep3().GetSummary().GetText().toStdString();
            // The title made one file name in the chosen folder, nothing else.
            std::vector<std::string> entries;
            for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
                entries.push_back(entry.path().filename().string());
            EXPECT_EQ(entries, std::vector<std::string>{name});
            std::remove(file.c_str());
            auto* open = qobject_cast<platform::image_button*>(dlg.GetStep3().GetDlgItem(IDC_OPEN));
            ASSERT_NE(open, nullptr);
            open->click();
            dlg.GetStep3().OnDownloadNew();
            ASSERT_TRUE(wait_for_page(1));
        } else {
            deliver();
            EXPECT_EQ(dlg.GetShownPage(), 1);
            EXPECT_EQ(read_file(file), "an older download");
        }
        expect_shown_as_text(shown.shown, texts);
        file_lock_testing::set_lock_call(nullptr);
        if (other_download >= 0)
            ::close(other_download);
    }
}

}  // namespace
