#include "interruptguard.h"

#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A signal handler may only write to a pipe; the event loop reads it.
volatile sig_atomic_t signalWriteEnd = -1;

void noteSignal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    if (signalWriteEnd >= 0)
        [[maybe_unused]] const auto written = ::write(signalWriteEnd, &byte, 1);
    errno = saved;
}

constexpr int Interrupts[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

InterruptGuard::InterruptGuard() {
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    signalWriteEnd = m_pipe[1];
    m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterruptGuard::onSignal);
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(Interrupts[i], &action, &m_before[i]);
    // A reader of standard output that goes away makes the write fail, and the temporary
    // files are removed, where the signal would end the program at once.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &m_pipeBefore);
}

InterruptGuard::~InterruptGuard() {
    if (m_pipe[0] < 0)
        return;
    // What the program did on these signals before, it does again.
    ::sigaction(SIGPIPE, &m_pipeBefore, nullptr);
    for (int i = 0; i < 3; ++i)
        ::sigaction(Interrupts[i], &m_before[i], nullptr);
    signalWriteEnd = -1;
    delete m_notifier;
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

int InterruptGuard::signal() {
    onSignal();
    return m_signal;
}

void InterruptGuard::onSignal() {
    if (m_pipe[0] < 0)
        return;
    char byte = 0;
    bool arrived = false;
    while (::read(m_pipe[0], &byte, 1) == 1) {
        m_signal = byte;
        arrived = true;
    }
    if (arrived)
        emit interrupted(m_signal);
}
