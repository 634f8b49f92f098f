#include "names.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace {

bool statOf(const QString& path, struct stat& st) {
    // A NUL would cut the name short and stat some other file.
    return !path.contains(QChar(0)) && ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

// Without asking the file system, which would only warn about a NUL.
QString cleanAbsolute(const QString& path) {
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path);
}

} // namespace

namespace OutputNames {

QString startupOutputPath(const QString& sourcePath) {
    if (sourcePath.endsWith(QLatin1String(".txt"), Qt::CaseSensitive))
        return sourcePath.chopped(4) + QLatin1String(".mp3");
    return sourcePath + QLatin1String(".mp3");
}

QString chosenFileOutputPath(const QString& sourcePath) {
    return sourcePath + QLatin1String(".mp3");
}

QString outputName(const QString& typed) {
    qsizetype begin = 0;
    qsizetype end = typed.size();
    while (begin < end && typed[begin] == u' ')
        ++begin;
    while (end > begin && typed[end - 1] == u' ')
        --end;
    return typed.sliced(begin, end - begin);
}

QString wavNameFor(const QString& outputName) {
    if (outputName.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive))
        return outputName.chopped(4) + QLatin1String(".wav");
    return outputName + QLatin1String(".wav");
}

bool sameFile(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty())
        return false;
    // Device and inode also catch hard links and case-folding file systems, which
    // comparing canonical paths would miss.
    struct stat sa, sb;
    if (statOf(a, sa) && statOf(b, sb))
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return cleanAbsolute(a) == cleanAbsolute(b);
}

} // namespace OutputNames
