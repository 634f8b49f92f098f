#include "batch.h"

#include "chapterplan.h"
#include "interruptguard.h"
#include "options.h"
#include "systemerror.h"
#include "terminal.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <new>

namespace {

using Code = Outcome::Code;

// What the user reads of a file that failed.
QString messageOf(const Outcome& outcome) {
    if (outcome.code == Code::OutputTaken)
        return outcome.message + QStringLiteral("；要替换它，请加 --force");
    return outcome.message;
}

ConversionJob::Source sourceOf(const Jobs::Job& job, int stopFd) {
    return job.source == ConvertOptions::StandardStream
               ? ConversionJob::Source::ofStandardInput(stopFd)
               : ConversionJob::Source::ofFile(job.source);
}

} // namespace

Batch::Batch(SpVoice& voice, Settings settings, Reporter& reporter, InterruptGuard& interrupts)
    : m_voice(voice), m_settings(std::move(settings)), m_reporter(reporter),
      m_interrupts(interrupts) {
    connect(&m_interrupts, &InterruptGuard::interrupted, this, &Batch::onInterrupt);
}

Outcome Batch::chaptersOf(const Jobs::Job& book, QList<Jobs::Job>* chapters) const {
    const bool standardInput = book.source == ConvertOptions::StandardStream;
    QString text;
    const Outcome read = ConversionJob::readText(sourceOf(book, m_interrupts.wakeFd()), &text);
    if (!read.succeeded())
        return read;
    const QFileInfo info(book.source);
    // Text from standard input has no name to give the book.
    const QString name = standardInput ? QString() : info.completeBaseName();
    const QString folder =
        m_settings.chapterFolder.isEmpty() ? info.absolutePath() : m_settings.chapterFolder;
    try {
        for (const ChapterPlan::Chapter& chapter :
             ChapterPlan::plan(text, name, folder, m_settings.chapterHeading))
            chapters->append(
                Jobs::Job{book.source, chapter.mp3, chapter.wav, chapter.text, chapter.tags});
    } catch (const std::bad_alloc&) {
        return Outcome::outOfMemory();
    }
    return {};
}

int Batch::convertChapters(const QList<Jobs::Job>& books) {
    int failed = 0;
    QList<Jobs::Job> chapters;
    const auto fail = [&](const QString& name, const QString& description) {
        ++failed;
        m_reporter.failed(name, description);
    };
    for (const Jobs::Job& book : books) {
        QList<Jobs::Job> ofBook;
        const Outcome planned = chaptersOf(book, &ofBook);
        if (!planned.succeeded()) {
            // Reading the book from standard input gave up for a signal.
            if (m_interrupts.signal() != 0)
                break;
            fail(book.source, planned.message);
            continue;
        }
        for (const Jobs::Job& chapter : ofBook) {
            // Checked here, where the chapter has its name: a copy reading its text from
            // standard input would take a folder at its output for where to put the MP3.
            // Books side by side in one folder would overwrite each other's chapters.
            ConversionJob::Plan plan = m_settings.plan;
            plan.mp3 = chapter.mp3;
            plan.wav = chapter.wav;
            plan.madeEarlier = m_written;
            Outcome checked = ConversionJob::checkSource(sourceOf(book, m_interrupts.wakeFd()), plan);
            if (checked.succeeded())
                checked = ConversionJob::checkTargets(plan);
            if (checked.succeeded())
                chapters.append(chapter);
            else
                fail(QStringLiteral("%1 (%2)").arg(book.source, QFileInfo(chapter.mp3).fileName()),
                     messageOf(checked));
            m_written.append(chapter.mp3);
        }
    }
    ChapterProcesses::Settings copySettings = m_settings.chapterCopies;
    copySettings.interrupted = [this] { return m_interrupts.signal() != 0; };
    ChapterProcesses copies(copySettings, m_reporter);
    m_chapterCopies = &copies;
    if (m_interrupts.signal() == 0)
        failed += copies.run(chapters);
    m_chapterCopies = nullptr;
    return failed;
}

int Batch::run(const QList<Jobs::Job>& jobs) {
    if (m_settings.chapters)
        return convertChapters(jobs);
    int failed = 0;
    for (qsizetype i = 0; i < jobs.size() && m_interrupts.signal() == 0; ++i) {
        const Jobs::Job& job = jobs[i];
        m_reporter.beginFile(i, jobs.size(), job.source);
        Outcome outcome;
        try {
            outcome = convert(job);
        } catch (const std::bad_alloc&) {
            outcome = Outcome::outOfMemory();
        }
        if (outcome.succeeded())
            continue;
        // The terminal's Ctrl-C reaches lame too, whose end may come before ours is read:
        // then the file was interrupted, not failed.
        if (m_interrupts.signal() != 0)
            break;
        ++failed;
        m_reporter.failed(job.source, messageOf(outcome));
    }
    return failed;
}

Outcome Batch::convert(const Jobs::Job& job) {
    if (job.mp3 == ConvertOptions::StandardStream)
        return convertToStandardOutput(job);
    ConversionJob::Plan plan = m_settings.plan;
    plan.mp3 = job.mp3;
    plan.wav = job.wav;
    plan.madeEarlier = m_written;
    const Outcome outcome = runJob(sourceOf(job, m_interrupts.wakeFd()), plan);
    if (outcome.succeeded() || outcome.code == Code::SubtitlesFailed)
        m_written.append(job.mp3);
    return outcome;
}

// The MP3 is made in a private folder, then copied out; the WAV goes with the folder.
Outcome Batch::convertToStandardOutput(const Jobs::Job& job) {
    const auto failed = [](const QString& message) {
        return Outcome::failed(Code::EncodingFailed, message);
    };
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/lirrato-XXXXXX"));
    if (!folder.isValid())
        return failed(QStringLiteral("无法创建临时文件夹：%1").arg(folder.errorString()));
    // Named after the source, so that the title is; text from standard input gives none.
    const QString name = job.source == ConvertOptions::StandardStream
                             ? QString()
                             : QFileInfo(job.source).completeBaseName();
    Jobs::Job inFolder = job;
    inFolder.mp3 = folder.filePath(name + QStringLiteral(".mp3"));
    inFolder.wav = folder.filePath(name + QStringLiteral(".wav"));
    Outcome outcome = convert(inFolder);
    if (!outcome.succeeded()) {
        // The private folder means nothing to the user; the temporary folder it lies in may.
        outcome.message.replace(
            QStringLiteral("“%1”").arg(folder.path()),
            QStringLiteral("临时文件夹 “%1”（由 TMPDIR 指定）").arg(QDir::tempPath()));
        return outcome;
    }

    QFile mp3(inFolder.mp3);
    if (!mp3.open(QIODevice::ReadOnly))
        return failed(QStringLiteral("无法读取 MP3 文件：%1").arg(mp3.errorString()));
    std::fflush(stdout);
    while (!mp3.atEnd()) {
        const QByteArray chunk = mp3.read(1 << 20);
        if (chunk.isEmpty())
            return failed(QStringLiteral("无法读取 MP3 文件：%1").arg(mp3.errorString()));
        // A reader that takes nothing keeps no signal from ending the program.
        if (!writeAll(STDOUT_FILENO, chunk, m_interrupts.wakeFd()))
            return errno == EINTR ? Outcome{Code::Cancelled, QString(), QString()}
                                  : failed(QStringLiteral("无法把 MP3 写到标准输出：%1")
                                               .arg(systemReason(errno)));
    }
    return {};
}

Outcome Batch::runJob(const ConversionJob::Source& source, const ConversionJob::Plan& plan) {
    ConversionJob job(m_voice, source, plan);
    QEventLoop loop;
    Outcome outcome;
    bool over = false;
    connect(&job, &ConversionJob::finished, &loop, [&](const Outcome& result) {
        outcome = result;
        over = true;
        loop.quit();
    });
    connect(&job, &ConversionJob::progressed, &loop,
            [this](const ConversionJob::Progress& progress) { m_reporter.progress(progress); });
    m_job = &job;
    struct Forget {
        ConversionJob*& job;
        ~Forget() { job = nullptr; }
    } forget{m_job};
    job.start();
    if (over) // it could not begin
        return outcome;
    loop.exec();
    m_reporter.progress(job.progress(), true);
    m_reporter.endFile();
    return outcome;
}

void Batch::onInterrupt() {
    if (m_job)
        m_job->cancel();
    if (m_chapterCopies)
        m_chapterCopies->stop();
}
