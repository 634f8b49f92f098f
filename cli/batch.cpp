#include "batch.h"

#include "audiobook.h"
#include "audioformat.h"
#include "chapterjobs.h"
#include "conversion.h"
#include "failure.h"
#include "names.h"
#include "outputfiles.h"
#include "spvoice.h"
#include "terminal.h"
#include "textfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

// Subtitles sit beside their MP3 or audiobook, under its name.
QString subtitlePath(const QString& mp3, const QString& extension) {
    const bool known = mp3.endsWith(QStringLiteral(".mp3"), Qt::CaseInsensitive) ||
                       mp3.endsWith(QStringLiteral(".m4b"), Qt::CaseInsensitive);
    const QString stem = known ? mp3.chopped(4) : mp3;
    return stem + extension;
}

// A signal handler may only write to a pipe; the event loop reads it.
int signalPipe[2] = {-1, -1};

void noteSignal(int signal) {
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

QString percent(double share) {
    return QString::number(qRound(share * 100));
}

} // namespace

Batch::Batch(SpVoice& voice, Settings settings, std::FILE* errors)
    : m_voice(voice), m_settings(std::move(settings)), m_errors(errors) {
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_signals = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signals, &QSocketNotifier::activated, this, &Batch::onSignal);
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // A reader of standard output that goes away makes the write fail, and the temporary
    // files are removed, where the signal would end the program at once.
    std::signal(SIGPIPE, SIG_IGN);
}

Batch::~Batch() {
    std::signal(SIGPIPE, SIG_DFL);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// The copies of this program read a book's cover from a file of the batch's own.
QString Batch::coverFileFor(const QByteArray& cover) {
    if (!m_covers) {
        m_covers = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                                   QStringLiteral("/lirrato-covers-XXXXXX"));
        if (!m_covers->isValid())
            throw Failure(QStringLiteral("无法创建临时文件夹：%1").arg(m_covers->errorString()));
    }
    const QString path = m_covers->filePath(QStringLiteral("cover-%1").arg(++m_coverCount));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(cover) != cover.size() || !file.commit())
        throw Failure(QStringLiteral("无法写入临时文件 “%1”：%2").arg(path, file.errorString()));
    return path;
}

QList<ConvertOptions::Job> Batch::chosenChapters(const ConvertOptions::Job& book) {
    QList<ConvertOptions::Job> all = ConvertOptions::chapterJobs(
        book.source, m_settings.chapterFolder,
        m_settings.chapterPattern ? &*m_settings.chapterPattern : nullptr);
    QList<ConvertOptions::Job> chosen;
    for (const int number : m_settings.chapterRange.chosenOf(int(all.size()))) {
        ConvertOptions::Job chapter = all[number - 1];
        // What the command line names wins over what the book tells.
        if (!m_settings.tags.artist.isEmpty())
            chapter.chapter.artist.clear();
        if (!m_settings.tags.cover.isEmpty()) {
            chapter.chapter.cover.clear();
            chapter.chapter.coverMimeType.clear();
        }
        chosen.append(chapter);
    }
    if (!chosen.isEmpty() && !chosen.first().chapter.cover.isEmpty()) {
        const QString file = coverFileFor(chosen.first().chapter.cover);
        for (ConvertOptions::Job& chapter : chosen)
            chapter.coverFile = file;
    }
    return chosen;
}

int Batch::convertChapters(const QList<ConvertOptions::Job>& books) {
    int failed = 0;
    QList<ConvertOptions::Job> chapters;
    const auto fail = [&](const QString& name, const QString& description) {
        ++failed;
        print(m_errors, QStringLiteral("%1: %2: %3\n")
                            .arg(QCoreApplication::applicationName(), name, description));
    };
    // Chapters made only for the audiobook are made in a hidden folder beside it.
    struct WorkFolder {
        QString path;
        ~WorkFolder() {
            if (!path.isEmpty())
                QDir(path).removeRecursively();
        }
    } workFolder;
    if (!m_settings.m4b.isEmpty()) {
        try {
            if (OutputNames::sameFile(m_settings.m4b, books.first().source))
                throw Failure(QStringLiteral("输出文件不能覆盖源文本文件"));
            checkAudiobookTargets();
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
            m_settings.chapterFolder = workFolder.path;
        }
    }
    for (const ConvertOptions::Job& book : books) {
        try {
            for (const ConvertOptions::Job& chapter : chosenChapters(book)) {
                // Books side by side in one folder would overwrite each other's chapters.
                if (m_written.contains(chapter.mp3))
                    fail(QStringLiteral("%1 (%2)").arg(book.source,
                                                       QFileInfo(chapter.mp3).fileName()),
                         QStringLiteral("输出文件 “%1” 已由前面的文件生成").arg(chapter.mp3));
                else
                    chapters.append(chapter);
                m_written.append(chapter.mp3);
            }
        } catch (const Failure& failure) {
            fail(book.source, failure.description());
        }
    }
    ChapterProcesses copies(m_settings.chapterCopies, m_errors);
    m_chapterCopies = &copies;
    if (m_signal == 0)
        failed += copies.run(chapters);
    m_chapterCopies = nullptr;
    if (m_settings.m4b.isEmpty() || m_signal != 0 || chapters.isEmpty())
        return failed;
    if (failed > 0) {
        fail(m_settings.m4b, QStringLiteral("有章节没能转换，所以没有制作有声书"));
        return failed;
    }
    try {
        writeAudiobook(chapters);
    } catch (const Failure& failure) {
        // ffmpeg dies of the terminal's Ctrl-C too, maybe before ours is read.
        onSignal();
        if (m_signal == 0)
            fail(m_settings.m4b, failure.description());
    }
    return failed;
}

void Batch::checkAudiobookTargets() const {
    QStringList outputs{m_settings.m4b};
    if (m_settings.lrc)
        outputs << subtitlePath(m_settings.m4b, QStringLiteral(".lrc"));
    if (m_settings.srt)
        outputs << subtitlePath(m_settings.m4b, QStringLiteral(".srt"));
    checkFree(outputs);
}

void Batch::writeAudiobook(const QList<ConvertOptions::Job>& chapters) {
    AudiobookWriter::Request request;
    request.program = m_settings.ffmpeg;
    request.path = m_settings.m4b;
    request.replace = m_settings.replace;
    for (const ConvertOptions::Job& chapter : chapters)
        request.chapters.append({chapter.chapter.title, chapter.wav});
    const Mp3Tags& book = chapters.first().chapter;
    request.metadata.album = m_settings.tags.album.isEmpty() ? book.album : m_settings.tags.album;
    request.metadata.title = request.metadata.album;
    request.metadata.artist = !m_settings.tags.artist.isEmpty() ? m_settings.tags.artist
                              : !book.artist.isEmpty()          ? book.artist
                                                                : m_voice.Voice().GetDescription();
    request.metadata.cover = m_settings.tags.cover.isEmpty() ? book.cover : m_settings.tags.cover;
    request.metadata.coverMimeType =
        m_settings.tags.cover.isEmpty() ? book.coverMimeType : m_settings.tags.coverMimeType;

    AudiobookWriter writer(request);
    QEventLoop loop;
    bool ok = false;
    QString description;
    connect(&writer, &AudiobookWriter::finished, &loop, [&](bool result, const QString& why) {
        ok = result;
        description = why;
        loop.quit();
    });
    writer.start();
    writer.placeAlongside(audiobookSubtitles(chapters, writer.chapterStartsMs()));
    m_audiobook = &writer;
    if (m_settings.showProgress)
        print(m_errors, QStringLiteral("制作有声书 %1 …\n").arg(m_settings.m4b));
    loop.exec();
    m_audiobook = nullptr;
    if (!ok)
        throw Failure(description);
    if (!m_settings.keepChapterWavs)
        for (const ConvertOptions::Job& chapter : chapters)
            QFile::remove(chapter.wav);
}

// The chapters' subtitles on the audiobook's time line, in working files beside it.
QList<OutputFiles::Move> Batch::audiobookSubtitles(const QList<ConvertOptions::Job>& chapters,
                                                   const QList<qint64>& startsMs) const {
    QList<OutputFiles::Move> moves;
    const auto join = [&](const QString& extension,
                          QString (*joined)(const QStringList&, const QList<qint64>&)) {
        QStringList texts;
        for (const ConvertOptions::Job& chapter : chapters) {
            QFile file(subtitlePath(chapter.mp3, extension));
            if (!file.open(QIODevice::ReadOnly))
                throw Failure(QStringLiteral("无法读取字幕文件 “%1”：%2")
                                  .arg(file.fileName(), file.errorString()));
            texts.append(QString::fromUtf8(file.readAll()));
        }
        const QString path = subtitlePath(m_settings.m4b, extension);
        const QString working = OutputFiles::reserveWorkingFile(path);
        moves.append({working, path});
        QFile file(working);
        const QByteArray bytes = joined(texts, startsMs).toUtf8();
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            throw Failure(
                QStringLiteral("无法写入字幕文件 “%1”：%2").arg(path, file.errorString()));
    };
    try {
        if (m_settings.lrc)
            join(QStringLiteral(".lrc"), Audiobook::joinLrc);
        if (m_settings.srt)
            join(QStringLiteral(".srt"), Audiobook::joinSrt);
    } catch (...) {
        for (const OutputFiles::Move& move : moves)
            QFile::remove(move.from);
        throw;
    }
    return moves;
}

int Batch::run(const QList<ConvertOptions::Job>& jobs) {
    if (m_settings.chapters)
        return convertChapters(jobs);
    int failed = 0;
    for (qsizetype i = 0; i < jobs.size() && m_signal == 0; ++i) {
        const ConvertOptions::Job& job = jobs[i];
        m_progressPrefix = QStringLiteral("\r[%1/%2] %3: ")
                               .arg(i + 1)
                               .arg(jobs.size())
                               .arg(QFileInfo(job.source).fileName());
        m_shownProgress.clear();
        QString failure;
        try {
            convert(job);
        } catch (const Failure& caught) {
            failure = caught.description();
        } catch (const std::bad_alloc&) {
            failure = QStringLiteral("内存不足，无法转换这个文件");
        }
        if (failure.isEmpty())
            continue;
        // The terminal's Ctrl-C reaches lame too, whose end may come before ours is read:
        // then the file was interrupted, not failed.
        onSignal();
        if (m_signal != 0)
            break;
        ++failed;
        print(m_errors, QStringLiteral("%1: %2: %3\n")
                            .arg(QCoreApplication::applicationName(), job.source, failure));
    }
    return failed;
}

// The MP3 is made in a private folder, then copied out; the WAV goes with the folder.
void Batch::convertToStandardOutput(const ConvertOptions::Job& job) {
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/lirrato-XXXXXX"));
    if (!folder.isValid())
        throw Failure(QStringLiteral("无法创建临时文件夹：%1").arg(folder.errorString()));
    // Named after the source, so that the title is; text from standard input gives none.
    const QString name = job.source == ConvertOptions::StandardStream
                             ? QString()
                             : QFileInfo(job.source).completeBaseName();
    ConvertOptions::Job inFolder = job;
    inFolder.mp3 = folder.filePath(name + QStringLiteral(".mp3"));
    inFolder.wav = folder.filePath(name + QStringLiteral(".wav"));
    convert(inFolder);

    QFile mp3(inFolder.mp3);
    QFile out;
    if (!mp3.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("无法读取 MP3 文件：%1").arg(mp3.errorString()));
    if (!out.open(stdout, QIODevice::WriteOnly))
        throw Failure(QStringLiteral("无法把 MP3 写到标准输出：%1").arg(out.errorString()));
    while (!mp3.atEnd()) {
        const QByteArray chunk = mp3.read(1 << 20);
        if (chunk.isEmpty() || out.write(chunk) != chunk.size() || !out.flush())
            throw Failure(QStringLiteral("无法把 MP3 写到标准输出：%1").arg(out.errorString()));
    }
}

void Batch::convert(const ConvertOptions::Job& job) {
    if (job.mp3 == ConvertOptions::StandardStream) {
        convertToStandardOutput(job);
        return;
    }
    const QStringList outputs = outputsOf(job);
    if (std::any_of(outputs.begin(), outputs.end(), [&job](const QString& output) {
            return OutputNames::sameFile(output, job.source);
        }))
        throw Failure(QStringLiteral("输出文件不能覆盖源文本文件"));
    // Two sources of one name in different folders would meet in one output folder.
    for (const QString& earlier : m_written)
        if (OutputNames::sameFile(earlier, job.mp3))
            throw Failure(QStringLiteral("输出文件 “%1” 已由前面的文件生成").arg(job.mp3));
    checkTargets(job);
    Book book;
    if (job.source == ConvertOptions::StandardStream)
        book.chapters.append({QString(), 1, readStandardInput()});
    else
        book = readSourceBook(job.source);
    const QString text = book.text();
    if (text.trimmed().isEmpty())
        throw Failure(QStringLiteral("没有要转换的文字"));

    Conversion::Request request;
    request.text = text;
    request.speakFlags = m_settings.speakFlags;
    request.formatCode = m_settings.formatCode;
    request.wavPath = job.wav;
    request.mp3Path = job.mp3;
    request.encoder = m_settings.encoder;
    request.encoderProcesses = m_settings.encoderProcesses;
    request.tags = m_settings.tags;
    // A book names itself, its author and its cover, where the command line does not.
    if (request.tags.album.isEmpty())
        request.tags.album = book.title;
    if (request.tags.artist.isEmpty())
        request.tags.artist = book.author;
    if (request.tags.cover.isEmpty()) {
        request.tags.cover = book.cover;
        request.tags.coverMimeType = book.coverMimeType;
    }
    request.keepWav = m_settings.keepWav;
    request.replace = m_settings.replace;

    Conversion conversion(m_voice, request);
    QEventLoop loop;
    Conversion::Outcome outcome = Conversion::Outcome::Cancelled;
    QString description;
    connect(&conversion, &Conversion::finished, &loop,
            [&](Conversion::Outcome result, const QString& why) {
                outcome = result;
                description = why;
                loop.quit();
            });
    QTimer ticker;
    if (m_settings.showProgress) {
        connect(&conversion, &Conversion::progressChanged, this, [this] { showProgress(false); });
        // Encoding goes on after the voice is done; keep the figures moving.
        connect(&ticker, &QTimer::timeout, this, [this] { showProgress(false); });
        ticker.start(250);
    }
    m_conversion = &conversion;
    struct Forget {
        Conversion*& conversion;
        ~Forget() { conversion = nullptr; }
    } forget{m_conversion};
    // Before the voice starts: it tells of sentences and words only while someone listens.
    // They arrive through the event loop, once the stream's number is known; words time the
    // cues that start within a sentence of the voice's.
    m_sentences.clear();
    if (m_settings.lrc || m_settings.srt)
        for (const auto told : {&SpVoice::Sentence, &SpVoice::Word})
            connect(&m_voice, told, &conversion,
                    [this, &conversion,
                     frameBytes = AudioFormats::fromCode(request.formatCode).bytesPerFrame()](
                        int stream, const QVariant& position, int characterPosition, int length) {
                        if (stream == conversion.streamNumber())
                            m_sentences.append(
                                {position.toLongLong() / frameBytes, characterPosition, length});
                    });
    conversion.start();
    showProgress(false);
    loop.exec();
    ticker.stop();
    if (m_settings.showProgress) {
        showProgress(true);
        print(m_errors, QStringLiteral("\n"));
    }

    switch (outcome) {
    case Conversion::Outcome::Succeeded:
        m_written.append(job.mp3);
        writeSubtitles(job, text, conversion);
        return;
    case Conversion::Outcome::RenderingFailed:
        throw Failure(QStringLiteral("转换时发生错误：") + description);
    case Conversion::Outcome::EncodingFailed:
        throw Failure(description);
    case Conversion::Outcome::Cancelled:
        throw Failure(QStringLiteral("已取消"));
    }
}

QStringList Batch::outputsOf(const ConvertOptions::Job& job) const {
    QStringList outputs{job.mp3};
    if (m_settings.keepWav)
        outputs << job.wav;
    if (m_settings.lrc)
        outputs << subtitlePath(job.mp3, QStringLiteral(".lrc"));
    if (m_settings.srt)
        outputs << subtitlePath(job.mp3, QStringLiteral(".srt"));
    return outputs;
}

void Batch::checkTargets(const ConvertOptions::Job& job) const {
    checkFree(outputsOf(job));
}

void Batch::checkFree(const QStringList& targets) const {
    for (const QString& target : targets) {
        switch (OutputFiles::targetAt(target)) {
        case OutputFiles::Target::NotAFile:
            throw Failure(
                QStringLiteral("“%1” 不是普通文件（是文件夹或设备），无法写入").arg(target));
        case OutputFiles::Target::File:
            if (!m_settings.replace)
                throw Failure(QStringLiteral("“%1” 已经存在；要替换它，请加 --force").arg(target));
            break;
        case OutputFiles::Target::Free:
            break;
        }
    }
}

void Batch::writeSubtitles(const ConvertOptions::Job& job, const QString& text,
                           const Conversion& conversion) {
    if (!m_settings.lrc && !m_settings.srt)
        return;
    const QList<Subtitles::Cue> cues =
        Subtitles::cues(text, m_sentences, conversion.totalFrames(),
                        AudioFormats::fromCode(m_settings.formatCode).sampleRate,
                        Subtitles::mp3DelayFrames(job.mp3));
    const auto write = [](const QString& path, const QString& content) {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 || !file.commit())
            throw Failure(
                QStringLiteral("无法写入字幕文件 “%1”：%2").arg(path, file.errorString()));
    };
    if (m_settings.lrc)
        write(subtitlePath(job.mp3, QStringLiteral(".lrc")), Subtitles::lrc(cues));
    if (m_settings.srt)
        write(subtitlePath(job.mp3, QStringLiteral(".srt")), Subtitles::srt(cues));
}

void Batch::showProgress(bool force) {
    if (!m_settings.showProgress || !m_conversion)
        return;
    const QString line = m_progressPrefix + QStringLiteral("朗读 %1%  编码 %2%")
                                                .arg(percent(m_conversion->renderedShare()),
                                                     percent(m_conversion->encodedShare()));
    if (line == m_shownProgress && !force)
        return;
    m_shownProgress = line;
    // Clears what a longer line before left on the terminal.
    print(m_errors, line + QStringLiteral("\033[K"));
}

void Batch::onSignal() {
    char byte = 0;
    while (::read(signalPipe[0], &byte, 1) == 1)
        m_signal = byte;
    if (m_signal != 0 && m_conversion)
        m_conversion->cancel();
    if (m_signal != 0 && m_chapterCopies)
        m_chapterCopies->stop();
    if (m_signal != 0 && m_audiobook)
        m_audiobook->cancel();
}
