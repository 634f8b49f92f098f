/*
 * Drives the conversions of one command line with one voice. run either converts each job in turn
 * through convert and runJob, each job waiting in its own QEventLoop, or, in chapter mode, reads
 * every book, plans its chapters, checks their targets, hands them all to ChapterProcesses and,
 * when an audiobook is asked for, joins them through AudiobookWriter. m_job, m_chapterCopies and
 * m_audiobook point at the work under way only while it runs, so onInterrupt cancels just that.
 * m_written gathers the MP3s made or planned so far and is given to each later plan as
 * madeEarlier.
 */
#include "batch.h"

#include "audiobook.h"
#include "chapterplan.h"
#include "failure.h"
#include "interruptguard.h"
#include "names.h"
#include "options.h"
#include "spvoice.h"
#include "systemerror.h"
#include "terminal.h"
#include "textfile.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <new>

namespace {

using Code = Outcome::Code;

// What the user reads of a file that failed.
QString messageOf(const Outcome& outcome) {
    // A taken output is the one failure a flag can clear, so only this outcome gets the hint.
    if (outcome.code == Code::OutputTaken)
        return outcome.message + QStringLiteral("；要替换它，请加 --force");
    return outcome.message;
}

// Standard input is read with the guard's wake descriptor, so a signal can end a read that waits
// for text; a file is given none.
ConversionJob::Source sourceOf(const Jobs::Job& job, int stopFd) {
    return job.source == ConvertOptions::StandardStream
               ? ConversionJob::Source::ofStandardInput(stopFd)
               : ConversionJob::Source::ofFile(job.source);
}

} // namespace

Batch::Batch(SpVoice& voice, Settings settings, Reporter& reporter, InterruptGuard& interrupts)
    : m_voice(voice), m_settings(std::move(settings)), m_reporter(reporter),
      m_interrupts(interrupts) {
    // Every interrupt goes to onInterrupt, which cancels whatever job, chapter copies or audiobook
    // is running at that moment.
    connect(&m_interrupts, &InterruptGuard::interrupted, this, &Batch::onInterrupt);
}

Outcome Batch::chaptersOf(const Jobs::Job& source, QList<Jobs::Job>* chapters) {
    const bool standardInput = source.source == ConvertOptions::StandardStream;
    Book book;
    // A book that cannot be read returns its outcome unchanged; the caller reports it under the
    // source's name.
    const Outcome read = ConversionJob::readBook(sourceOf(source, m_interrupts.wakeFd()), &book);
    if (!read.succeeded())
        return read;
    const QFileInfo info(source.source);
    // Text from standard input has no name to give the book.
    const QString name = standardInput ? QString() : info.completeBaseName();
    // An empty chapterFolder puts the chapters beside the source.
    const QString folder =
        m_settings.chapterFolder.isEmpty() ? info.absolutePath() : m_settings.chapterFolder;
    try {
        // The pattern, when given, replaces the book's own division; a null pointer leaves
        // planBook to divide the book itself.
        const QList<ChapterPlan::Chapter> all = ChapterPlan::planBook(
            book, name, folder, m_settings.chapterPattern ? &*m_settings.chapterPattern : nullptr);
        // What the command line names wins over what the book tells.
        const Mp3Tags& given = m_settings.plan.tags;
        // The cover goes to a file once per book, and only when the command line names none and
        // the book has one; coverFileFor may throw Failure, which the catch below turns into a
        // failed source.
        const QString coverFile =
            given.cover.isEmpty() && !book.cover.isEmpty() ? coverFileFor(book.cover) : QString();
        // chosenOf yields numbers counted from 1, hence number - 1: with 12 chapters and a range
        // choosing 3 to 5, the jobs are chapters 3, 4 and 5 under the names planBook gave them in
        // the whole book.
        for (const int number : m_settings.chapterRange.chosenOf(int(all.size()))) {
            const ChapterPlan::Chapter& chapter = all[number - 1];
            Jobs::Job job{source.source, chapter.mp3,  chapter.wav,
                          chapter.text,  chapter.tags, coverFile};
            // Cleared so that the book's artist and cover do not stand beside the command line's,
            // which stay in plan.tags.
            if (!given.artist.isEmpty())
                job.chapter.artist.clear();
            if (!given.cover.isEmpty()) {
                job.chapter.cover.clear();
                job.chapter.coverMimeType.clear();
            }
            chapters->append(job);
        }
    } catch (const Failure& failure) {
        // A failure in planning or in writing the cover counts against the source as a source that
        // cannot be used.
        return Outcome::failed(Code::SourceUnusable, failure.description(), source.source);
    } catch (const std::bad_alloc&) {
        return Outcome::outOfMemory();
    }
    return {};
}

// The copies of this program read a book's cover from a file of the batch's own.
QString Batch::coverFileFor(const QByteArray& cover) {
    // The folder is made on the first cover and lives as long as the batch, since the chapter
    // copies read from it later; QTemporaryDir removes it when the batch goes.
    if (!m_covers) {
        m_covers = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                   QStringLiteral("/lirrato-covers-XXXXXX"));
        if (!m_covers->isValid())
            throw Failure(QStringLiteral("无法创建临时文件夹：%1").arg(m_covers->errorString()));
    }
    // The counter only grows, so the books get cover-1, cover-2 and so on, and no file is
    // overwritten while a copy may still read it.
    const QString path = m_covers->filePath(QStringLiteral("cover-%1").arg(++m_coverCount));
    QSaveFile file(path);
    // QSaveFile renames into place only on commit, so a short or failed write leaves no partial
    // cover under path.
    if (!file.open(QIODevice::WriteOnly) || file.write(cover) != cover.size() || !file.commit())
        throw Failure(QStringLiteral("无法写入临时文件 “%1”：%2").arg(path, file.errorString()));
    return path;
}

int Batch::convertChapters(const QList<Jobs::Job>& books) {
    int failed = 0;
    QList<Jobs::Job> chapters;
    // Every failure is counted and reported here; the count is what the batch returns.
    const auto fail = [&](const QString& name, const QString& description) {
        ++failed;
        m_reporter.failed(name, description);
    };
    // Chapters made only for the audiobook are made in a hidden folder beside it.
    struct WorkFolder {
        QString path;
        // The destructor removes the work folder on every return below, and when an exception
        // passes through.
        ~WorkFolder() {
            if (!path.isEmpty())
                QDir(path).removeRecursively();
        }
    } workFolder;
    if (!m_settings.m4b.isEmpty()) {
        try {
            // Only the first book's source is compared with the audiobook's outputs.
            checkAudiobookTargets(books.first().source);
        } catch (const Failure& failure) {
            fail(books.first().source, failure.description());
            return failed;
        }
        if (!m_settings.keepChapterFiles) {
            // Named afresh, so that two runs beside one another keep apart.
            for (int attempt = 0; attempt < 100 && workFolder.path.isEmpty(); ++attempt) {
                const QString name = OutputFiles::workingName(
                    m_settings.m4b,
                    QStringLiteral("chapters-%1")
                        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
                if (QDir().mkdir(name))
                    workFolder.path = name;
            }
            if (workFolder.path.isEmpty()) {
                fail(books.first().source,
                     QStringLiteral("无法在 “%1” 旁边创建临时文件夹").arg(m_settings.m4b));
                return failed;
            }
            // From here every book's chapters are planned into the work folder instead of beside
            // their sources.
            m_settings.chapterFolder = workFolder.path;
        }
    }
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
            // The MP3s of the chapters planned before this one, so a later chapter that would land
            // on the same file is caught.
            plan.madeEarlier = m_written;
            // The source is opened afresh for the check; the targets are checked only when the
            // source passes.
            Outcome checked = ConversionJob::checkSource(sourceOf(book, m_interrupts.wakeFd()), plan);
            if (checked.succeeded())
                checked = ConversionJob::checkTargets(plan);
            if (checked.succeeded())
                chapters.append(chapter);
            else
                fail(QStringLiteral("%1 (%2)").arg(book.source, QFileInfo(chapter.mp3).fileName()),
                     messageOf(checked));
            // Added whether or not the check passed, so a later chapter of the same name still
            // clashes with it.
            m_written.append(chapter.mp3);
        }
    }
    ChapterProcesses::Settings copySettings = m_settings.chapterCopies;
    // The copies ask this callback whether a signal has come.
    copySettings.interrupted = [this] { return m_interrupts.signal() != 0; };
    ChapterProcesses copies(copySettings, m_reporter);
    // Points at the local copies only while they run, so onInterrupt can stop them and never
    // reaches them after they are gone.
    m_chapterCopies = &copies;
    // A signal that came during planning skips the conversion entirely.
    if (m_interrupts.signal() == 0)
        failed += copies.run(chapters);
    m_chapterCopies = nullptr;
    // No audiobook is made when none is asked for, when a signal came, or when no chapter passed
    // its checks.
    if (m_settings.m4b.isEmpty() || m_interrupts.signal() != 0 || chapters.isEmpty())
        return failed;
    // Any failure, also one in reading or checking a book, leaves the audiobook unmade, since it
    // would lack chapters.
    if (failed > 0) {
        fail(m_settings.m4b, QStringLiteral("有章节没能转换，所以没有制作有声书"));
        return failed;
    }
    try {
        writeAudiobook(chapters);
    } catch (const Failure& failure) {
        // ffmpeg dies of the terminal's Ctrl-C too, maybe before ours is read.
        if (m_interrupts.signal() == 0)
            fail(m_settings.m4b, failure.description());
    }
    return failed;
}

void Batch::checkAudiobookTargets(const QString& source) const {
    // The audiobook and the subtitles it will carry, LRC and SRT each only when the plan asks for
    // it.
    QStringList outputs{m_settings.m4b};
    if (m_settings.plan.lrc)
        outputs << ConversionJob::subtitlePath(m_settings.m4b, QStringLiteral(".lrc"));
    if (m_settings.plan.srt)
        outputs << ConversionJob::subtitlePath(m_settings.m4b, QStringLiteral(".srt"));
    // Every output is compared with the source before any target's state is looked at, so
    // overwriting the source is refused even with --force.
    for (const QString& output : outputs)
        if (OutputNames::sameFile(output, source))
            throw Failure(QStringLiteral("输出文件不能覆盖源文本文件"));
    for (const QString& target : outputs) {
        // A file in the way is refused unless replacing is allowed; a free place passes.
        switch (OutputFiles::targetAt(target)) {
        case OutputFiles::Target::NotAFile:
            throw Failure(
                QStringLiteral("“%1” 不是普通文件（是文件夹或设备），无法写入").arg(target));
        case OutputFiles::Target::File:
            if (!m_settings.plan.replace)
                throw Failure(QStringLiteral("“%1” 已经存在；要替换它，请加 --force").arg(target));
            break;
        case OutputFiles::Target::Free:
            break;
        }
    }
}

void Batch::writeAudiobook(const QList<Jobs::Job>& chapters) {
    AudiobookWriter::Request request;
    request.program = m_settings.ffmpeg;
    request.path = m_settings.m4b;
    request.replace = m_settings.plan.replace;
    // The audiobook is joined from the chapters' WAVs, each under its chapter's title.
    for (const Jobs::Job& chapter : chapters)
        request.chapters.append({chapter.chapter.title, chapter.wav});
    const Mp3Tags& given = m_settings.plan.tags;
    // The book's own tags are taken from the first chapter.
    const Mp3Tags& book = chapters.first().chapter;
    // The album, the command line's before the book's, names the audiobook as both album and
    // title.
    request.metadata.album = given.album.isEmpty() ? book.album : given.album;
    request.metadata.title = request.metadata.album;
    // The artist falls back from the command line to the book, then to the voice's description.
    request.metadata.artist = !given.artist.isEmpty()  ? given.artist
                              : !book.artist.isEmpty() ? book.artist
                                                       : m_voice.Voice().GetDescription();
    // Cover and MIME type come together from one source, so they match.
    const Mp3Tags& cover = given.cover.isEmpty() ? book : given;
    request.metadata.cover = cover.cover;
    request.metadata.coverMimeType = cover.coverMimeType;

    AudiobookWriter writer(request);
    QEventLoop loop;
    bool ok = false;
    QString description;
    // finished carries the result out of the nested loop and ends it.
    connect(&writer, &AudiobookWriter::finished, &loop, [&](bool result, const QString& why) {
        ok = result;
        description = why;
        loop.quit();
    });
    writer.start();
    // The subtitles are built after start, from the chapter start times the writer gives; if
    // building them throws, the writer is destroyed on the way out.
    writer.placeAlongside(audiobookSubtitles(chapters, writer.chapterStartsMs()));
    // Set only once the subtitles are placed; Forget clears it on every exit, so onInterrupt never
    // reaches a writer that is gone.
    m_audiobook = &writer;
    struct Forget {
        AudiobookWriter*& writer;
        ~Forget() { writer = nullptr; }
    } forget{m_audiobook};
    loop.exec();
    if (!ok)
        throw Failure(description);
    // The chapter WAVs are removed only once the audiobook is made, and only unless they are to be
    // kept.
    if (!m_settings.keepChapterWavs)
        for (const Jobs::Job& chapter : chapters)
            QFile::remove(chapter.wav);
}

// The chapters' subtitles on the audiobook's time line, in working files beside it.
QList<OutputFiles::Move> Batch::audiobookSubtitles(const QList<Jobs::Job>& chapters,
                                                   const QList<qint64>& startsMs) const {
    QList<OutputFiles::Move> moves;
    const auto join = [&](const QString& extension,
                          QString (*joined)(const QStringList&, const QList<qint64>&)) {
        // Reads each chapter's subtitle file of this extension in chapter order, then hands the
        // texts with the start times to joined.
        QStringList texts;
        for (const Jobs::Job& chapter : chapters) {
            QFile file(ConversionJob::subtitlePath(chapter.mp3, extension));
            if (!file.open(QIODevice::ReadOnly))
                throw Failure(QStringLiteral("无法读取字幕文件 “%1”：%2")
                                  .arg(file.fileName(), file.errorString()));
            texts.append(QString::fromUtf8(file.readAll()));
        }
        const QString path = ConversionJob::subtitlePath(m_settings.m4b, extension);
        // The move from the working file to path is returned rather than made here.
        const QString working = OutputFiles::reserveWorkingFile(path);
        // Recorded before writing, so a working file whose write fails is still removed by the
        // catch below.
        moves.append({working, path});
        QFile file(working);
        const QByteArray bytes = joined(texts, startsMs).toUtf8();
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            throw Failure(
                QStringLiteral("无法写入字幕文件 “%1”：%2").arg(path, file.errorString()));
    };
    try {
        if (m_settings.plan.lrc)
            join(QStringLiteral(".lrc"), Audiobook::joinLrc);
        if (m_settings.plan.srt)
            join(QStringLiteral(".srt"), Audiobook::joinSrt);
    } catch (...) {
        for (const OutputFiles::Move& move : moves)
            QFile::remove(move.from);
        throw;
    }
    return moves;
}

int Batch::run(const QList<Jobs::Job>& jobs) {
    // In chapter mode every job is a book.
    if (m_settings.chapters)
        return convertChapters(jobs);
    int failed = 0;
    // A signal ends the loop before the next file begins.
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
    // Each file is checked against every MP3 made before it in this batch.
    plan.madeEarlier = m_written;
    const Outcome outcome = runJob(sourceOf(job, m_interrupts.wakeFd()), plan);
    // An MP3 whose subtitles failed was still written, so it counts as made.
    if (outcome.succeeded() || outcome.code == Code::SubtitlesFailed)
        m_written.append(job.mp3);
    return outcome;
}

// The MP3 is made in a private folder, then copied out; the WAV goes with the folder.
Outcome Batch::convertToStandardOutput(const Jobs::Job& job) {
    const auto failed = [](const QString& message) {
        return Outcome::failed(Code::EncodingFailed, message);
    };
    // QTemporaryDir removes the folder and all in it when this returns.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/lirrato-XXXXXX"));
    if (!folder.isValid())
        return failed(QStringLiteral("无法创建临时文件夹：%1").arg(folder.errorString()));
    // Named after the source, so that the title is; text from standard input gives none.
    const QString name = job.source == ConvertOptions::StandardStream
                             ? QString()
                             : QFileInfo(job.source).completeBaseName();
    Jobs::Job inFolder = job;
    // With no name the files are just ".mp3" and ".wav" in the folder.
    inFolder.mp3 = folder.filePath(name + QStringLiteral(".mp3"));
    inFolder.wav = folder.filePath(name + QStringLiteral(".wav"));
    // The job now names a file as its MP3, so convert does not come back here.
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
    // Whatever stdio still holds goes out before the raw writes to the descriptor, so it does not
    // land inside the MP3 data.
    std::fflush(stdout);
    while (!mp3.atEnd()) {
        // 1 MiB at a time; an empty chunk before the end is a read error.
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
    // over tells whether finished already came inside start.
    bool over = false;
    connect(&job, &ConversionJob::finished, &loop, [&](const Outcome& result) {
        outcome = result;
        over = true;
        loop.quit();
    });
    connect(&job, &ConversionJob::progressed, &loop,
            [this](const ConversionJob::Progress& progress) { m_reporter.progress(progress); });
    // m_job points at the local job only while it exists; Forget clears it on every exit.
    m_job = &job;
    struct Forget {
        ConversionJob*& job;
        ~Forget() { job = nullptr; }
    } forget{m_job};
    // start may emit finished before it returns; without over, loop.exec would wait for a signal
    // already sent.
    job.start();
    if (over) // it could not begin
        return outcome;
    loop.exec();
    // The final progress and the end of the file are reported only for a job that ran; one that
    // could not begin has returned above.
    m_reporter.progress(job.progress(), true);
    m_reporter.endFile();
    return outcome;
}

// Cancels only what is running, since each pointer is set just while its work runs.
void Batch::onInterrupt() {
    if (m_job)
        m_job->cancel();
    if (m_chapterCopies)
        m_chapterCopies->stop();
    if (m_audiobook)
        m_audiobook->cancel();
}
