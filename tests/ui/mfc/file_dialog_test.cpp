// The file dialog: what it returns and where it leaves the current directory.
#include "afxdlgs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <unistd.h>

namespace {

// Runs the file dialog on files in a temporary folder and checks the name, the path and the
// current directory it leaves behind. TypeIntoFileDialog queues the answers before DoModal blocks,
// so they are typed inside the dialog's own loop. The current directory belongs to the whole
// process, so the fixture notes it in SetUp and returns to it in TearDown.
std::string CurrentDirectory() {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Types each entry into the open dialog's name field and presses Enter.
void TypeIntoFileDialog(QStringList entries, bool cancel = false) {
    // The entries are captured by value, because this function has returned by the time the timer
    // fires.
    QTimer::singleShot(0, [entries, cancel] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        // The name that Qt's own file dialog gives its line edit; a native dialog would have no
        // such child.
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        for (const QString& entry : entries) {
            edit->setText(entry);
            QTest::keyClick(edit, Qt::Key_Return);
        }
        if (cancel) QTest::keyClick(dialog, Qt::Key_Escape);
        // Rejects a dialog that the entries did not close, so a wrong answer fails the test
        // instead of blocking it.
        if (dialog->isVisible() && QApplication::activeModalWidget() == dialog) dialog->reject();
    });
}

class FileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        start = CurrentDirectory();
    }
    // Runs before the members are destroyed, so the process has left the temporary folder when
    // QTemporaryDir removes it.
    void TearDown() override { ASSERT_EQ(chdir(start.c_str()), 0); }
    QTemporaryDir dir;
    std::string start;
};

}  // namespace

TEST_F(FileDialogTest, ChosenFileGivesItsNameAndMovesTheCurrentDirectory) {
    struct Case {
        const char* name;
        bool exists;
    };
    const Case cases[] = {
        {"robot voice.wav", true},
        {"stimme \xC3\xBC"
         "ber.wav",
         true},                        // non-ASCII letters
        {"not yet there.wav", false},  // typed, not refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has moved the current directory, so each one starts again from the same
        // place.
        ASSERT_EQ(chdir(start.c_str()), 0);
        const QString folder = dir.path() + QString::fromUtf8("/sub dir \xC3\xA4");
        QDir().mkpath(folder);
        const QString path = folder + "/" + QString::fromUtf8(c.name);
        if (c.exists) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        CFileDialog dlg(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
        TypeIntoFileDialog({path});
        EXPECT_EQ(dlg.DoModal(), IDOK);
        // The expected name is UTF-8, so the two-byte letter must come back as those same bytes.
        EXPECT_EQ(dlg.GetFileName().str(), c.name);
        EXPECT_EQ(dlg.GetPathName().str(), QFile::encodeName(path).toStdString());
        EXPECT_EQ(CurrentDirectory(), QFile::encodeName(folder).toStdString());
    }
}

TEST_F(FileDialogTest, TypedFolderIsEnteredNotReturned) {
    const QString folder = dir.path() + "/inner";
    QDir().mkpath(folder);
    QFile file(folder + "/x.wav");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
    // The first entry only opens the folder. The second is a bare name and is looked up there,
    // which shows that the dialog stayed open in between.
    TypeIntoFileDialog({folder, "x.wav"});
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.GetFileName(), "x.wav");
    EXPECT_EQ(CurrentDirectory(), QFile::encodeName(folder).toStdString());
}

TEST_F(FileDialogTest, CancelReturnsNothingAndKeepsTheDirectory) {
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
    // No entries and one Escape.
    TypeIntoFileDialog({}, true);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_TRUE(dlg.GetFileName().IsEmpty());
    EXPECT_TRUE(dlg.GetPathName().IsEmpty());
    EXPECT_EQ(CurrentDirectory(), start);
}

TEST_F(FileDialogTest, NoChangeDirKeepsTheDirectory) {
    // The file is never created, and the typed path is accepted all the same.
    const QString path = dir.path() + "/keep.wav";
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_NOCHANGEDIR, nullptr, nullptr);
    TypeIntoFileDialog({path});
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.GetFileName(), "keep.wav");
    // The flag is the only difference that matters here: without it a chosen file moves the
    // directory, as the first test shows.
    EXPECT_EQ(CurrentDirectory(), start);
}
