#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The file-open dialog: a filter list of "description|pattern" pairs, and Cancel reported
// as a failure when CancelError is set.
class CommonDialog {
  public:
    explicit CommonDialog(QWidget* owner) : m_owner(owner) {}

    QString Filter;
    bool CancelError = false;
    QString FileName;

    void ShowOpen(); // throws Failure on Cancel when CancelError is set

  private:
    // Filter as the dialog's name filters, "description (patterns)".
    QStringList nameFilters() const;

    QWidget* m_owner;
};
