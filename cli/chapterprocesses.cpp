#include "chapterprocesses.h"

#include "childprocess.h"
#include "options.h"
#include "outputfiles.h"
#include "reporter.h"
#include "terminal.h"

#include <QEventLoop>
#include <QFileInfo>

ChapterProcesses::ChapterProcesses(Settings settings, Reporter& reporter)
    : m_settings(std::move(settings)), m_reporter(reporter) {
    m_settings.atOnce = std::max(1, m_settings.atOnce);
}

ChapterProcesses::~ChapterProcesses() {
    stop();
    for (const auto& copy : m_running)
        copy->process->waitForFinished(-1);
}

QStringList ChapterProcesses::argumentsFor(const Jobs::Job& chapter) const {
    // The book's author and cover, where this run names none of its own.
    QStringList fromBook;
    if (!chapter.chapter.artist.isEmpty())
        fromBook << QStringLiteral("--artist") << chapter.chapter.artist;
    if (!chapter.coverFile.isEmpty())
        fromBook << QStringLiteral("--cover") << chapter.coverFile;
    return m_settings.arguments + fromBook +
           QStringList{
               QStringLiteral("--title"),
               chapter.chapter.title,
               QStringLiteral("--album"),
               m_settings.album.isEmpty() ? chapter.chapter.album : m_settings.album,
               QStringLiteral("--track"),
               QStringLiteral("%1/%2").arg(chapter.chapter.track).arg(chapter.chapter.trackCount),
               QStringLiteral("--encoder-processes"),
               QString::number(encoderProcesses()),
               QStringLiteral("--chapter-copy"),
               QStringLiteral("-o"),
               chapter.mp3,
               ConvertOptions::StandardStream} +
           (m_settings.showProgress ? QStringList{QStringLiteral("--report-progress")}
                                    : QStringList());
}

// The copies running at once share the cores, rather than each starting an encoder per core.
int ChapterProcesses::encoderProcesses() const {
    const qsizetype running = std::min<qsizetype>(m_settings.atOnce, m_chapters.size());
    return std::max(1, int(m_settings.atOnce / std::max<qsizetype>(1, running)));
}

int ChapterProcesses::run(const QList<Jobs::Job>& chapters) {
    m_chapters = chapters;
    if (m_chapters.isEmpty())
        return 0;
    for (const Jobs::Job& chapter : m_chapters)
        m_totalLength += chapter.text.size();
    showProgress();
    QEventLoop loop;
    connect(this, &ChapterProcesses::allDone, &loop, &QEventLoop::quit);
    for (int i = 0; i < m_settings.atOnce; ++i)
        startNext();
    if (!m_running.empty())
        loop.exec();
    return m_failed;
}

void ChapterProcesses::startNext() {
    if (m_stopped || m_next >= m_chapters.size())
        return;
    auto copy = std::make_unique<Copy>();
    copy->chapter = m_next++;
    copy->process = std::make_unique<QProcess>();
    QProcess* process = copy->process.get();
    // A copy left behind by a parent killed outright would convert for nobody.
    endWithParent(*process);
    Copy* raw = copy.get();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, raw] { readProgress(raw); });
    // Queued: a copy that cannot start says so before its text is written.
    connect(
        process, &QProcess::finished, this, [this, raw] { onFinished(raw); }, Qt::QueuedConnection);
    connect(
        process, &QProcess::errorOccurred, this,
        [this, raw](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                onFinished(raw);
        },
        Qt::QueuedConnection);
    m_running.push_back(std::move(copy));
    process->start(m_settings.program, argumentsFor(m_chapters[raw->chapter]));
    process->write(m_chapters[raw->chapter].text.toUtf8());
    process->closeWriteChannel();
}

void ChapterProcesses::onFinished(Copy* copy) {
    const auto it = std::find_if(m_running.begin(), m_running.end(),
                                 [copy](const auto& running) { return running.get() == copy; });
    if (it == m_running.end())
        return;
    std::unique_ptr<Copy> done = std::move(*it);
    m_running.erase(it);
    QProcess& process = *done->process;
    const Jobs::Job& chapter = m_chapters[done->chapter];
    ++m_done;
    m_doneLength += chapter.text.size();
    const bool succeeded = process.error() != QProcess::FailedToStart &&
                           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    // A copy killed outright (out of memory, say) could not clean up after itself.
    if (process.exitStatus() == QProcess::CrashExit)
        for (const QString& output : {chapter.mp3, chapter.wav})
            OutputFiles::removeWorkingFiles(output);
    // The terminal's Ctrl-C reaches the copies too, whose end may come before ours is read.
    if (!succeeded && !m_stopped && m_settings.interrupted && m_settings.interrupted())
        stop();
    if (m_stopped) {
        // Stopped on purpose: the copy has cleaned up and there is nothing to tell.
    } else if (process.error() == QProcess::FailedToStart) {
        report(chapter,
               QStringLiteral("无法启动 “%1”：%2").arg(m_settings.program, process.errorString()));
    } else if (process.exitStatus() != QProcess::NormalExit) {
        report(chapter, QStringLiteral("转换时发生错误：转换进程意外结束"));
    } else if (process.exitCode() != 0) {
        report(chapter, failureOf(process));
    }
    showProgress();
    startNext();
    if (m_running.empty())
        emit allDone();
}

// A copy tells "rendered encoded" in thousandths of its chapter, a line at a time.
void ChapterProcesses::readProgress(Copy* copy) {
    copy->unread += copy->process->readAllStandardOutput();
    const qsizetype end = copy->unread.lastIndexOf('\n');
    if (end < 0)
        return;
    const qsizetype start = copy->unread.lastIndexOf('\n', end - 1) + 1;
    const QList<QByteArray> shares = copy->unread.mid(start, end - start).split(' ');
    copy->unread.remove(0, end + 1);
    if (shares.size() != 2)
        return;
    copy->rendered = std::clamp(shares[0].toInt() / 1000.0, 0.0, 1.0);
    copy->encoded = std::clamp(shares[1].toInt() / 1000.0, 0.0, 1.0);
    showProgress();
}

// How far the whole book is, each chapter weighed by the length of its text.
void ChapterProcesses::showProgress() {
    if (!m_settings.showProgress || m_stopped)
        return;
    double rendered = double(m_doneLength);
    double encoded = double(m_doneLength);
    for (const auto& copy : m_running) {
        const qsizetype length = m_chapters[copy->chapter].text.size();
        rendered += copy->rendered * double(length);
        encoded += copy->encoded * double(length);
    }
    const double total = double(std::max<qsizetype>(1, m_totalLength));
    m_reporter.bookProgress(m_done, m_chapters.size(), rendered / total, encoded / total);
}

// A copy tells of its chapter in lines meant for this program; anything else it wrote, such
// as a message from before it began converting, is passed on whole.
QString ChapterProcesses::failureOf(QProcess& process) {
    const QString written = fromTerminal(process.readAllStandardError());
    QStringList messages;
    for (const QString& line : written.split(u'\n'))
        if (const std::optional<QString> message = Reporter::messageFromCopy(line))
            messages << *message;
    return messages.isEmpty() ? written.trimmed() : messages.join(u'\n');
}

void ChapterProcesses::report(const Jobs::Job& chapter, const QString& description) {
    ++m_failed;
    m_reporter.failed(
        QStringLiteral("%1 (%2)").arg(chapter.source, QFileInfo(chapter.mp3).fileName()),
        description);
}

void ChapterProcesses::stop() {
    m_stopped = true;
    for (const auto& copy : m_running)
        copy->process->terminate();
}
