#include "notifystartup.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int NotifyTimeoutMs = 300;

// A folder only this user can change, so that no one else can take the lock's name first.
bool isPrivateFolder(const QString& folder) {
    struct stat st;
    return !folder.isEmpty() && ::stat(QFile::encodeName(folder).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

// The session's own folder, or else one under the home: never a shared one like /tmp.
QString lockFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return runtime;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty())
        return QString();
    const QString folder = cache + QStringLiteral("/lirrato");
    QDir().mkpath(cache);
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return isPrivateFolder(folder) ? folder : QString();
}

// Kept for the life of the process. The kernel drops a flock when its holder dies, so a
// crash never leaves a stale lock.
int heldLock = -1;

bool anotherInstanceRuns() {
    // A lock on a second descriptor would conflict with our own and end this very process.
    if (heldLock >= 0)
        return false;
    const QString folder = lockFolder();
    if (folder.isEmpty())
        return false;
    const QString path = folder + QStringLiteral("/lirrato-%1.lock").arg(::getuid());
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    // Only our own lock may keep the program from starting.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return false;
    }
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
