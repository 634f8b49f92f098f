#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

class QWidget;

// Takes files dropped anywhere on a window, and keeps every drop out while the window is busy.
// Text dropped on a text box is left to the box.
class FileDrop : public QObject {
  public:
    using Busy = std::function<bool()>;
    using Open = std::function<void(const QStringList& paths)>;

    // open runs after the drop has completed, so that it may show messages.
    FileDrop(QWidget* window, Busy busy, Open open);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    Busy m_busy;
    Open m_open;
};
