#pragma once

#include <QString>

class QWidget;

// Every message of the program: title "提示", an OK button only.
enum class MessageIcon { Information, Critical };
void showMessage(QWidget* parent, const QString& text, MessageIcon icon);
inline void showFailure(QWidget* parent, const QString& description) {
    showMessage(parent, description, MessageIcon::Critical);
}

// A question with the buttons "是" and "否", "否" the default; true when the answer is "是".
bool askYesNo(QWidget* parent, const QString& question);
