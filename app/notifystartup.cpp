#include "notifystartup.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int NotifyTimeoutMs = 300;

QString lockPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty() || !QDir(folder).exists())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/lirrato-%1.lock").arg(getuid());
}

// Kept for the life of the process. The kernel drops a flock when its holder dies, so a
// crash never leaves a stale lock.
int heldLock = -1;

bool anotherInstanceRuns() {
    // A lock on a second descriptor would conflict with our own and end this very process.
    if (heldLock >= 0)
        return false;
    const int fd =
        ::open(QFile::encodeName(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        heldLock = fd;
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

namespace modMain {

void NotifyStartup(QString& appKey) {
    if (anotherInstanceRuns())
        std::_Exit(0);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("VOVuvevo.CNotify"), QStringLiteral("/"), QStringLiteral("VOVuvevo.CNotify"),
        QStringLiteral("Notify"));
    call << appKey << QStringLiteral("Other information,Not used.");
    bus.call(call, QDBus::Block, NotifyTimeoutMs);
}

} // namespace modMain
