#pragma once

#include <QString>

class QWidget;

// Every message of the program: title "提示", an OK button only.
enum class MessageIcon { Information, Critical };
void showMessage(QWidget* parent, const QString& text, MessageIcon icon);
inline void showFailure(QWidget* parent, const QString& description) {
    showMessage(parent, description, MessageIcon::Critical);
}
