#include "guisupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>

MessageCatcher::MessageCatcher() {
    connect(&m_poll, &QTimer::timeout, this, &MessageCatcher::answerBox);
    m_poll.start(20);
}

QStringList MessageCatcher::texts() const {
    QStringList texts;
    for (const Message& message : messages)
        texts << message.text;
    return texts;
}

void MessageCatcher::answerBox() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    const Message message{box->windowTitle(), box->text(), box->icon()};
    if (box->icon() != QMessageBox::Question) {
        messages.append(message);
        box->accept();
        return;
    }
    questions.append(message);
    for (QAbstractButton* button : box->buttons())
        if (button->text() == answer) {
            button->click();
            return;
        }
    box->reject(); // no such button: the test will see that the question was unexpected
}

void answerNextFileDialog(const QString& path) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        // selectFile leaves the name box alone while it has the focus, which depends on
        // whether the window manager has activated the dialog yet.
        if (QWidget* focused = dialog->focusWidget())
            focused->clearFocus();
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    poll->start(20);
}
