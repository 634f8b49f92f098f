/*
 * Builds modal boxes titled "提示" with one fixed object name, each blocking in exec until closed;
 * showMessage maps the two icons onto Critical or Information with a single OK.
 */
#include "messages.h"

#include <QMessageBox>
#include <QPushButton>

void showMessage(QWidget* parent, const QString& text, MessageIcon icon) {
    QMessageBox box(icon == MessageIcon::Critical ? QMessageBox::Critical
                                                  : QMessageBox::Information,
                    QStringLiteral("提示"), text, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("lirratoMessage"));
    box.exec();
}

bool askYesNo(QWidget* parent, const QString& question) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), question, QMessageBox::NoButton,
                    parent);
    box.setObjectName(QStringLiteral("lirratoMessage"));
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    // Enter, Escape and closing the box all leave "是" unclicked, so only an explicit "是" gives
    // true.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}
