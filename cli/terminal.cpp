#include "terminal.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <cerrno>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

namespace {

bool closedAtStart[3] = {false, false, false};

// The locale's character set, as setlocale made it. UTF-8 when Qt has no converter for it,
// and in place of plain ASCII, which holds no Chinese at all.
QByteArray terminalEncoding() {
    static const QByteArray encoding = [] {
        const QByteArray name = nl_langinfo(CODESET);
        const bool usable = name != "ANSI_X3.4-1968" && QStringEncoder(name.constData()).isValid();
        return usable ? name : QByteArray("UTF-8");
    }();
    return encoding;
}

} // namespace

void noteTerminalEncoding() {
    terminalEncoding();
}

void print(std::FILE* stream, const QString& text) {
    QStringEncoder encoder(terminalEncoding().constData());
    const QByteArray bytes = encoder.encode(text);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

QString fromTerminal(const QByteArray& bytes) {
    QStringDecoder decoder(terminalEncoding().constData());
    return decoder.decode(bytes);
}

void reopenClosedStandardStreams() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free number, which is fd.
        closedAtStart[fd] = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == fd;
    }
}

bool wasClosedAtStart(int fd) {
    return fd >= 0 && fd < 3 && closedAtStart[fd];
}

bool writeAll(int fd, QByteArrayView bytes, int stopFd) {
    while (!bytes.isEmpty()) {
        pollfd watched[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (::poll(watched, stopFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue; // a handler has written to stopFd by now
            return false;
        }
        if (watched[1].revents & POLLIN) {
            errno = EINTR;
            return false;
        }
        // A signal cuts a blocked write short; the pipe then tells of it above.
        const ssize_t written = ::write(fd, bytes.data(), size_t(bytes.size()));
        if (written < 0 && errno != EINTR)
            return false;
        bytes = bytes.sliced(std::max<ssize_t>(written, 0));
    }
    return true;
}
