#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

// Answers each modal message box the program shows, keeping what it said. Message boxes
// run their own event loop, so they are found from a timer, never by sleeping. Questions
// are kept apart and answered with the button captioned answer.
class MessageCatcher : public QObject {
  public:
    struct Message {
        QString title;
        QString text;
        QMessageBox::Icon icon;
    };

    MessageCatcher();
    QList<Message> messages;
    QList<Message> questions;
    QString answer = QStringLiteral("是");
    QStringList texts() const;
    void clear() {
        messages.clear();
        questions.clear();
    }

  private:
    void answerBox();
    QTimer m_poll;
};

// Answers the next file dialog: picks path, or cancels when path is empty.
void answerNextFileDialog(const QString& path);
