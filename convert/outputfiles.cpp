#include "outputfiles.h"

#include "failure.h"
#include "systemerror.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Room kept in a working name for the ".XXXXXX" of a temporary file made from it.
constexpr int TemporarySuffixBytes = 7;
constexpr int Attempts = 100;

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

bool present(const QString& path) {
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

QString randomTag() {
    return QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16,
                                    QLatin1Char('0'));
}

// The longest start of name that takes at most maxBytes, ending between two characters.
QByteArray cutAt(const QByteArray& name, qsizetype maxBytes) {
    if (name.size() <= maxBytes)
        return name;
    qsizetype end = std::max<qsizetype>(maxBytes, 0);
    while (end > 0 && (quint8(name[end]) & 0xC0) == 0x80)
        --end;
    return name.left(end);
}

// Moves what is at to aside under a working name, keeping to in place when a hard link can
// hold the copy. backup stays empty when there was nothing at to.
bool setAside(const QString& to, QString* backup, Outcome* failure) {
    backup->clear();
    if (!present(to))
        return true;
    if (OutputFiles::targetAt(to) == OutputFiles::Target::NotAFile) {
        *failure = Outcome::failed(
            Outcome::Code::OutputNotAFile,
            QStringLiteral("“%1” 不是普通文件（是文件夹或设备），不能替换。").arg(to), to);
        return false;
    }
    int error = 0;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const QString name = OutputFiles::workingName(to, randomTag());
        if (::link(encoded(to).constData(), encoded(name).constData()) == 0) {
            *backup = name;
            return true;
        }
        error = errno;
        if (error != EEXIST)
            break;
    }
    // Some file systems have no hard links: then the old file moves aside for a moment.
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const QString name = OutputFiles::workingName(to, randomTag());
        if (present(name))
            continue;
        if (::rename(encoded(to).constData(), encoded(name).constData()) == 0) {
            *backup = name;
            return true;
        }
        error = errno;
        break;
    }
    *failure =
        Outcome::failed(Outcome::Code::EncodingFailed,
                        QStringLiteral("无法替换文件 “%1”：%2").arg(to, systemReason(error)), to);
    return false;
}

// Gives to back what it held before it was set aside as backup.
void putBack(const QString& to, const QString& backup) {
    if (backup.isEmpty())
        return;
    // When backup is a second link to what to still holds, rename does nothing.
    ::rename(encoded(backup).constData(), encoded(to).constData());
    ::unlink(encoded(backup).constData());
}

// Takes a placed result back to its working name, and gives its place what it held.
void takeBack(const OutputFiles::Move& move, const QString& backup) {
    ::rename(encoded(move.to).constData(), encoded(move.from).constData());
    putBack(move.to, backup);
}

// rename, but failing with EEXIST when to is taken.
int renameNoReplace(const QString& from, const QString& to) {
    if (::renameat2(AT_FDCWD, encoded(from).constData(), AT_FDCWD, encoded(to).constData(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: check, then rename.
    if (present(to)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(encoded(from).constData(), encoded(to).constData());
}

} // namespace

namespace OutputFiles {

Target targetAt(const QString& path) {
    struct stat st;
    if (::lstat(encoded(path).constData(), &st) != 0)
        return Target::Free;
    if (::stat(encoded(path).constData(), &st) != 0)
        return Target::File;
    return S_ISREG(st.st_mode) ? Target::File : Target::NotAFile;
}

QString workingName(const QString& path, const QString& tag) {
    const QFileInfo info(path);
    const QByteArray suffix = '.' + encoded(tag) + ".partial";
    const qsizetype room = NAME_MAX - TemporarySuffixBytes - 1 - suffix.size();
    const QByteArray stem = cutAt(encoded(info.fileName()), room);
    return info.absolutePath() + QStringLiteral("/.") + QFile::decodeName(stem) +
           QFile::decodeName(suffix);
}

QString reserveWorkingFile(const QString& path) {
    for (int attempt = 0;; ++attempt) {
        const QString name = workingName(path, randomTag());
        const int fd =
            ::open(encoded(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST || attempt >= Attempts)
            throw Failure(QStringLiteral("无法创建文件 “%1”：%2").arg(path, systemReason(errno)));
    }
}

Outcome placeTogether(const QList<Move>& moves, bool replace) {
    struct Placed {
        Move move;
        QString backup;
    };
    QList<Placed> placed;
    const auto undo = [&placed] {
        for (auto it = placed.rbegin(); it != placed.rend(); ++it)
            takeBack(it->move, it->backup);
    };
    for (const Move& move : moves) {
        Outcome failure;
        QString backup;
        if (replace && !setAside(move.to, &backup, &failure)) {
            undo();
            return failure;
        }
        const int result =
            replace ? ::rename(encoded(move.from).constData(), encoded(move.to).constData())
                    : renameNoReplace(move.from, move.to);
        if (result != 0) {
            const int error = errno;
            putBack(move.to, backup);
            undo();
            if (error == EEXIST && !replace)
                return Outcome::failed(Outcome::Code::OutputTaken,
                                       QStringLiteral("文件 “%1” 已经存在").arg(move.to), move.to);
            return Outcome::failed(
                Outcome::Code::EncodingFailed,
                QStringLiteral("无法写入文件 “%1”：%2").arg(move.to, systemReason(error)), move.to);
        }
        placed.append({move, backup});
    }
    for (const Placed& done : placed)
        if (!done.backup.isEmpty())
            ::unlink(encoded(done.backup).constData());
    return {};
}

} // namespace OutputFiles
