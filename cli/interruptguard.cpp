#include "interruptguard.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a pipe; the event loop reads it.
int signalPipe[2] = {-1, -1};

void noteSignal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

constexpr int Interrupts[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

InterruptGuard::InterruptGuard() {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterruptGuard::onSignal);
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : Interrupts)
        ::sigaction(signal, &action, nullptr);
    // A reader of standard output that goes away makes the write fail, and the temporary
    // files are removed, where the signal would end the program at once.
    std::signal(SIGPIPE, SIG_IGN);
}

InterruptGuard::~InterruptGuard() {
    std::signal(SIGPIPE, SIG_DFL);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (const int signal : Interrupts)
        ::sigaction(signal, &action, nullptr);
}

int InterruptGuard::signal() {
    onSignal();
    return m_signal;
}

void InterruptGuard::onSignal() {
    if (signalPipe[0] < 0)
        return;
    char byte = 0;
    bool arrived = false;
    while (::read(signalPipe[0], &byte, 1) == 1) {
        m_signal = byte;
        arrived = true;
    }
    if (arrived)
        emit interrupted(m_signal);
}
