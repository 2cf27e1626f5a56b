// A file manager's part in a drag, for the end-to-end tests: a window that
// drags the file named on its command line (as a file:// URL, offering copy
// or move) once the pointer pressed on it moves, prints how the drop ended
// ("copy", "move", "link" or "ignore"), and ends two seconds later.
#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class DragSource : public QWidget {
public:
    explicit DragSource(QString file) : m_file(std::move(file)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override { m_pressedAt = event->position().toPoint(); }

    void mouseMoveEvent(QMouseEvent* event) override {
        if (m_dragged || !(event->buttons() & Qt::LeftButton)) return;
        if ((event->position().toPoint() - m_pressedAt).manhattanLength() < QApplication::startDragDistance()) return;
        m_dragged = true;
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(QFileInfo(m_file).absoluteFilePath())});
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        const Qt::DropAction result = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
        const char* said = result == Qt::CopyAction   ? "copy"
                           : result == Qt::MoveAction ? "move"
                           : result == Qt::LinkAction ? "link"
                                                      : "ignore";
        std::printf("%s\n", said);
        std::fflush(stdout);
        // The target reads the dropped data from us after the drag has ended here, as from
        // a file manager that stays open.
        QTimer::singleShot(2000, qApp, &QApplication::quit);
    }

private:
    QString m_file;
    QPoint m_pressedAt;
    bool m_dragged = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 2) return 2;
    DragSource source(QString::fromLocal8Bit(argv[1]));
    source.setWindowTitle(QStringLiteral("drag source"));
    source.setFixedSize(160, 120);
    source.show();
    return application.exec();
}
