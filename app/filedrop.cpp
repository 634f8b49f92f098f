#include "filedrop.h"
#include "frmtts.h"
#include "names.h"

#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace {

QStringList localFiles(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

} // namespace

FileDrop::FileDrop(QWidget* window, Busy busy, Open open)
    : QObject(window), m_busy(std::move(busy)), m_open(std::move(open)) {
    window->setAcceptDrops(true);
    // A drag reaches the deepest widget that takes drops, such as a text box, and only
    // climbs to the window when that one refuses it.
    window->installEventFilter(this);
    for (QWidget* child : window->findChildren<QWidget*>())
        child->installEventFilter(this);
}

bool FileDrop::eventFilter(QObject*, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return false;
    auto* drop = static_cast<QDropEvent*>(event);
    if (m_busy()) {
        drop->ignore();
        return true;
    }
    const QStringList paths = localFiles(drop->mimeData());
    if (paths.isEmpty())
        return false;
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (type == QEvent::Drop)
        QMetaObject::invokeMethod(
            this, [this, paths] { m_open(paths); }, Qt::QueuedConnection);
    return true;
}

// As if the first file had been chosen with "...".
void frmTTS::openDroppedFiles(const QStringList& paths) {
    txtIn->setText(paths.first());
    txtOut->setText(OutputNames::chosenFileOutputPath(txtIn->text()));
    LoadTextFile(txtIn->text());
    if (paths.size() > 1)
        info(QStringLiteral("一次只能载入一个文件：取了第一个，其余 %1 个文件没有载入。")
                 .arg(paths.size() - 1));
}
