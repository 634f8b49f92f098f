#pragma once

#include <QObject>

class QSocketNotifier;

// Turns Ctrl-C, a kill and a closed terminal into an event while it lives, so that what is
// under way can be cancelled and leave nothing half written; a vanished reader of standard
// output makes writes fail instead of ending the program. Gives the signals their usual
// effect back when it goes.
class InterruptGuard : public QObject {
    Q_OBJECT
  public:
    InterruptGuard();
    ~InterruptGuard() override;

    // The signal that came, 0 while none did. Also looks for one not yet handed on.
    int signal();

  signals:
    void interrupted(int signal);

  private:
    void onSignal();

    QSocketNotifier* m_notifier = nullptr;
    int m_signal = 0;
};
