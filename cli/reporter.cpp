/*
 * Formats the converter's error-stream output. beginFile sets one file's prefix, progress redraws
 * that line in place with a carriage return, and endFile ends it with a newline. chapterDone keeps
 * a running count and ends its line after the last chapter. Failures go out as readable lines for
 * a person, or as escaped lines that a parent decodes with messageFromCopy; the two statics form a
 * round trip.
 */
#include "reporter.h"

#include "terminal.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace {

// Leads each line a chapter's copy writes for its parent; nothing a person reads starts so.
const QString CopyFailure = QStringLiteral("lirrato-copy-failed\t");

// A share such as 0.456 becomes "46".
QString percent(double share) {
    return QString::number(qRound(share * 100));
}

} // namespace

Reporter::Reporter(std::FILE* errors, bool showProgress, Reader reader)
    : m_errors(errors), m_showProgress(showProgress && reader == Reader::Person), m_reader(reader) {
}

void Reporter::beginFile(qsizetype index, qsizetype count, const QString& source) {
    m_prefix = QStringLiteral("\r[%1/%2] %3: ")
                   .arg(index + 1)
                   .arg(count)
                   .arg(QFileInfo(source).fileName());
    // Forgets the last drawn line, so the new file's first figures are drawn even if they equal
    // the old ones.
    m_shown.clear();
}

void Reporter::progress(const ConversionJob::Progress& progress, bool force) {
    if (!m_showProgress)
        return;
    const QString line = m_prefix + QStringLiteral("朗读 %1%  编码 %2%")
                                        .arg(percent(progress.rendered), percent(progress.encoded));
    if (line == m_shown && !force)
        return;
    m_shown = line;
    // Clears what a longer line before left on the terminal.
    print(m_errors, line + QStringLiteral("\033[K"));
}

void Reporter::endFile() {
    if (m_showProgress)
        print(m_errors, QStringLiteral("\n"));
}

void Reporter::failed(const QString& name, const QString& message) {
    if (m_reader == Reader::ParentProgram) {
        print(m_errors, lineForParent(message));
        return;
    }
    print(m_errors,
          QStringLiteral("%1: %2: %3\n").arg(QCoreApplication::applicationName(), name, message));
}

void Reporter::chapterDone(qsizetype done, qsizetype count, const QString& mp3) {
    if (!m_showProgress)
        return;
    print(m_errors,
          QStringLiteral("\r[%1/%2] %3\033[K").arg(done).arg(count).arg(QFileInfo(mp3).fileName()) +
              (done == count ? QStringLiteral("\n") : QString()));
}

QString Reporter::lineForParent(const QString& message) {
    QString escaped = message;
    // Backslashes are doubled before newlines become \n, so a message that really holds
    // backslash-n comes back unchanged.
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'\n', QStringLiteral("\\n"));
    return CopyFailure + escaped + u'\n';
}

std::optional<QString> Reporter::messageFromCopy(const QString& line) {
    if (!line.startsWith(CopyFailure))
        return std::nullopt;
    QString message;
    const QString escaped = line.mid(CopyFailure.size());
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        // A backslash before n decodes to a newline and before anything else to that character; a
        // lone backslash at the very end is kept.
        if (escaped[i] == u'\\' && i + 1 < escaped.size()) {
            ++i;
            message += escaped[i] == u'n' ? QChar(u'\n') : escaped[i];
        } else {
            message += escaped[i];
        }
    }
    return message;
}
