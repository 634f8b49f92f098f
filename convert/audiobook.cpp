/*
 * Builds an M4B audiobook from chapter WAV files by running ffmpeg. readWavLayout gives each WAV's
 * format and frame count, and from these come each chapter's start, the ffmetadata chapters and
 * the ffconcat input list, written into a private temporary folder. AudiobookWriter::start
 * launches the process on a working file; onFinished moves it and the m_alongside files into
 * place, and cleanUp removes the temporaries either way. joinSrt and joinLrc shift each chapter's
 * subtitles by its start in milliseconds.
 */
#include "audiobook.h"

#include "failure.h"
#include "outputfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtEndian>

namespace {

// Reads a little-endian value at a byte offset; every caller here has first checked that the bytes
// are there.
quint32 le32(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

quint16 le16(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

// ffmetadata gives '=', ';', '#', '\' and line ends a meaning of their own.
QString escaped(QString value) {
    // Puts a backslash before each special character, so "a=b" becomes "a\=b".
    static const QRegularExpression special(QStringLiteral("([=;#\\\\\\n])"));
    return value.replace(special, QStringLiteral("\\\\1"));
}

void writeText(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // QSaveFile writes to a temporary first and renames on commit, so a failed write leaves
    // nothing partial under path.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Failure(QStringLiteral("无法写入临时文件 “%1”：%2").arg(path, file.errorString()));
}

// Formats milliseconds as HH:MM:SS,mmm; 3723004 gives 01:02:03,004, and hours may grow past two
// digits.
QString srtTime(qint64 ms) {
    return QStringLiteral("%1:%2:%3,%4")
        .arg(ms / 3600000, 2, 10, QLatin1Char('0'))
        .arg(ms / 60000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// Turns the four captures from first onward (hours, minutes, seconds and milliseconds) back into
// milliseconds.
qint64 srtMs(const QRegularExpressionMatch& match, int first) {
    return match.captured(first).toLongLong() * 3600000 +
           match.captured(first + 1).toLongLong() * 60000 +
           match.captured(first + 2).toLongLong() * 1000 + match.captured(first + 3).toLongLong();
}

} // namespace

namespace Audiobook {

WavLayout readWavLayout(const QString& path) {
    QFile file(path);
    const QString unreadable = QStringLiteral("无法读取 WAV 文件 “%1”").arg(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(unreadable + QStringLiteral("：") + file.errorString());
    // The RIFF header is 12 bytes: "RIFF", a size, then "WAVE".
    const QByteArray riff = file.read(12);
    if (riff.size() < 12 || !riff.startsWith("RIFF") || riff.mid(8, 4) != "WAVE")
        throw Failure(unreadable + QStringLiteral("：不是 WAV 文件"));
    WavLayout layout;
    int blockAlign = 0;
    while (!file.atEnd()) {
        const QByteArray header = file.read(8);
        if (header.size() < 8)
            break;
        // Chunks are walked by their declared sizes, with a pad byte after an odd size.
        const qint64 size = le32(header, 4);
        if (header.startsWith("fmt ")) {
            // At most 40 bytes of fmt are read, which is enough for the fields used; the seek
            // below skips the rest of the chunk and its pad byte.
            const QByteArray format = file.read(std::min<qint64>(size, 40));
            // Format tag 1 is integer PCM; any other tag, or a chunk shorter than 16 bytes, is
            // refused.
            if (format.size() < 16 || le16(format, 0) != 1)
                throw Failure(unreadable + QStringLiteral("：不是 PCM 格式"));
            layout.channels = le16(format, 2);
            layout.sampleRate = int(le32(format, 4));
            blockAlign = le16(format, 12);
            layout.bitsPerSample = le16(format, 14);
            file.seek(file.pos() - format.size() + size + (size & 1));
        } else if (header.startsWith("data")) {
            // A data chunk before any usable fmt chunk ends the walk, which leads to the failure
            // below.
            if (blockAlign <= 0 || layout.sampleRate <= 0)
                break;
            // A header never finished tells a size past the file's end.
            const qint64 bytes = std::min(size, file.size() - file.pos());
            // Frames are whole blocks: 44100 bytes at a block align of 4 give 11025 frames.
            layout.frames = bytes / blockAlign;
            return layout;
        } else {
            file.seek(file.pos() + size + (size & 1));
        }
    }
    throw Failure(unreadable + QStringLiteral("：缺少格式或数据"));
}

// Each chapter starts where the frames before it end; lengths 100, 250 and 50 give starts 0, 100
// and 350.
QList<qint64> startFrames(const QList<WavLayout>& chapters) {
    QList<qint64> starts;
    qint64 start = 0;
    for (const WavLayout& chapter : chapters) {
        starts.append(start);
        start += chapter.frames;
    }
    return starts;
}

QString ffmetadata(const Metadata& metadata, const QList<Chapter>& chapters,
                   const QList<qint64>& startFrames, qint64 totalFrames, int sampleRate) {
    QString text = QStringLiteral(";FFMETADATA1\n");
    const auto tag = [&text](const char* key, const QString& value) {
        if (!value.isEmpty())
            text += QLatin1String(key) + u'=' + escaped(value) + u'\n';
    };
    tag("title", metadata.title);
    tag("artist", metadata.artist);
    tag("album", metadata.album);
    tag("genre", QStringLiteral("Audiobook"));
    for (qsizetype i = 0; i < chapters.size(); ++i) {
        // The last chapter ends at the total, and each other chapter ends where the next one
        // starts.
        const qint64 end = i + 1 < chapters.size() ? startFrames[i + 1] : totalFrames;
        // TIMEBASE is 1/sampleRate, so START and END are frame counts rather than seconds.
        text += QStringLiteral("\n[CHAPTER]\nTIMEBASE=1/%1\nSTART=%2\nEND=%3\n")
                    .arg(sampleRate)
                    .arg(startFrames[i])
                    .arg(end);
        // Chapter titles are written even when empty, unlike the book's tags.
        text += QStringLiteral("title=") + escaped(chapters[i].title) + u'\n';
    }
    return text;
}

QString concatList(const QStringList& paths) {
    QString list = QStringLiteral("ffconcat version 1.0\n");
    // Each path goes in single quotes, and a quote inside becomes '\'' to close, escape and
    // reopen; it's.wav appears as 'it'\''s.wav'.
    for (QString path : paths)
        list += QStringLiteral("file '%1'\n")
                    .arg(path.replace(QStringLiteral("'"), QStringLiteral("'\\''")));
    return list;
}

// Renumbers the cues from 1 across the whole book and shifts each timing by its chapter's start; a
// cue whose second line is not a timing is dropped.
QString joinSrt(const QStringList& chapterSrts, const QList<qint64>& startsMs) {
    static const QRegularExpression timing(QStringLiteral(
        "^(\\d+):(\\d\\d):(\\d\\d),(\\d{3}) --> (\\d+):(\\d\\d):(\\d\\d),(\\d{3})$"));
    QString joined;
    int number = 0;
    for (qsizetype i = 0; i < chapterSrts.size(); ++i) {
        // A cue: its number, its timing, its lines, and an empty line after it.
        for (const QString& cue :
             chapterSrts[i].split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
            QStringList lines = cue.split(u'\n');
            const QRegularExpressionMatch match =
                lines.size() >= 2 ? timing.match(lines[1]) : QRegularExpressionMatch();
            if (!match.hasMatch())
                continue;
            lines[0] = QString::number(++number);
            lines[1] = srtTime(srtMs(match, 1) + startsMs[i]) + QStringLiteral(" --> ") +
                       srtTime(srtMs(match, 5) + startsMs[i]);
            joined += lines.join(u'\n') + QStringLiteral("\n\n");
        }
    }
    return joined;
}

QString joinLrc(const QStringList& chapterLrcs, const QList<qint64>& startsMs) {
    static const QRegularExpression timing(QStringLiteral("^\\[(\\d+):(\\d\\d)\\.(\\d\\d)\\]"));
    QString joined;
    for (qsizetype i = 0; i < chapterLrcs.size(); ++i) {
        for (const QString& line : chapterLrcs[i].split(u'\n', Qt::SkipEmptyParts)) {
            const QRegularExpressionMatch match = timing.match(line);
            if (!match.hasMatch())
                continue;
            const qint64 ms = match.captured(1).toLongLong() * 60000 +
                              match.captured(2).toLongLong() * 1000 +
                              match.captured(3).toLongLong() * 10 + startsMs[i];
            // Adding 5 before dividing rounds to the nearest centisecond, so 12345 ms gives 1235.
            const qint64 centiseconds = (ms + 5) / 10;
            // Minutes are not capped, so past 99 minutes they take three digits.
            joined += QStringLiteral("[%1:%2.%3]")
                          .arg(centiseconds / 6000, 2, 10, QLatin1Char('0'))
                          .arg(centiseconds / 100 % 60, 2, 10, QLatin1Char('0'))
                          .arg(centiseconds % 100, 2, 10, QLatin1Char('0')) +
                      line.mid(match.capturedLength()) + u'\n';
        }
    }
    return joined;
}

} // namespace Audiobook

AudiobookWriter::AudiobookWriter(Request request, QObject* parent)
    : QObject(parent), m_request(std::move(request)) {}

AudiobookWriter::~AudiobookWriter() {
    cancel();
}

void AudiobookWriter::start() {
    // An empty chapter list fails before anything is created.
    if (m_request.chapters.isEmpty())
        throw Failure(QStringLiteral("没有可以放进有声书的章节"));
    QList<Audiobook::WavLayout> layouts;
    QStringList wavs;
    for (const Audiobook::Chapter& chapter : m_request.chapters) {
        layouts.append(Audiobook::readWavLayout(chapter.wavPath));
        wavs.append(QFileInfo(chapter.wavPath).absoluteFilePath());
        const Audiobook::WavLayout& first = layouts.first();
        const Audiobook::WavLayout& last = layouts.last();
        // Each chapter is compared with the first as it is read, so the first mismatch stops the
        // book.
        if (last.sampleRate != first.sampleRate || last.channels != first.channels ||
            last.bitsPerSample != first.bitsPerSample)
            throw Failure(QStringLiteral("各章的 WAV 格式不同，无法连成一本有声书"));
    }
    const int sampleRate = layouts.first().sampleRate;
    m_channels = layouts.first().channels;
    const QList<qint64> starts = Audiobook::startFrames(layouts);
    const qint64 total = starts.last() + layouts.last().frames;
    m_startsMs.clear();
    for (const qint64 start : starts)
        m_startsMs.append((start * 1000 + sampleRate / 2) / sampleRate);

    // ffmpeg's inputs lie in a private folder; its output beside the book's place.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/lirrato-m4b-XXXXXX"));
    if (!folder.isValid())
        throw Failure(QStringLiteral("无法创建临时文件夹：%1").arg(folder.errorString()));
    // ffmpeg reads the folder after this call returns, so it is kept; cleanUp removes it through
    // m_workFolder.
    folder.setAutoRemove(false);
    m_workFolder = folder.path();
    try {
        const QString list = folder.filePath(QStringLiteral("chapters.ffconcat"));
        const QString metadata = folder.filePath(QStringLiteral("metadata.txt"));
        writeText(list, Audiobook::concatList(wavs).toUtf8());
        writeText(metadata, Audiobook::ffmetadata(m_request.metadata, m_request.chapters, starts,
                                                  total, sampleRate)
                                .toUtf8());
        QString cover;
        if (!m_request.metadata.cover.isEmpty()) {
            cover = folder.filePath(QStringLiteral("cover"));
            writeText(cover, m_request.metadata.cover);
        }
        // The working file is reserved now and moved onto m_request.path only after ffmpeg
        // succeeds.
        m_workingFile = OutputFiles::reserveWorkingFile(m_request.path);
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        // ffmpeg's standard output is discarded, while its standard error is kept apart and read
        // for the failure message.
        m_process->setStandardOutputFile(QProcess::nullDevice());
        connect(m_process.get(), &QProcess::finished, this, &AudiobookWriter::onFinished);
        // Only FailedToStart is routed to onFinished, since Qt emits no finished signal after it;
        // m_over keeps any later call from counting twice.
        connect(m_process.get(), &QProcess::errorOccurred, this,
                [this](QProcess::ProcessError error) {
                    if (error == QProcess::FailedToStart)
                        onFinished();
                });
        m_process->start(m_request.program, arguments(list, metadata, cover, m_workingFile));
    } catch (...) {
        cleanUp();
        throw;
    }
}

QStringList AudiobookWriter::arguments(const QString& listPath, const QString& metadataPath,
                                       const QString& coverPath, const QString& output) const {
    QStringList arguments{QStringLiteral("-nostdin"),
                          QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-y"),
                          QStringLiteral("-f"),
                          QStringLiteral("concat"),
                          QStringLiteral("-safe"),
                          QStringLiteral("0"),
                          QStringLiteral("-i"),
                          listPath,
                          QStringLiteral("-f"),
                          QStringLiteral("ffmetadata"),
                          QStringLiteral("-i"),
                          metadataPath};
    if (!coverPath.isEmpty())
        arguments << QStringLiteral("-i") << coverPath;
    // -map 0:a takes the concat input's audio, and input 1 supplies the tags and chapters. The
    // bitrate is per channel: 64 kbps in stereo becomes 128k.
    arguments << QStringLiteral("-map") << QStringLiteral("0:a") << QStringLiteral("-map_metadata")
              << QStringLiteral("1") << QStringLiteral("-map_chapters") << QStringLiteral("1")
              << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a")
              << QStringLiteral("%1k").arg(m_request.bitrateKbps * m_channels);
    if (!coverPath.isEmpty()) {
        // MP4 holds a JPEG or PNG cover as it is; any other picture becomes a PNG.
        const QString mime = m_request.metadata.coverMimeType;
        const bool keptAsIs =
            mime == QStringLiteral("image/jpeg") || mime == QStringLiteral("image/png");
        // The cover is input 2, because it is added after the list and the metadata.
        arguments << QStringLiteral("-map") << QStringLiteral("2:v") << QStringLiteral("-c:v")
                  << (keptAsIs ? QStringLiteral("copy") : QStringLiteral("png"))
                  << QStringLiteral("-disposition:v") << QStringLiteral("attached_pic");
    }
    // The working name tells ffmpeg nothing of the format: "ipod" is its M4B.
    arguments << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-f")
              << QStringLiteral("ipod") << output;
    return arguments;
}

void AudiobookWriter::onFinished() {
    // m_over makes the first of finishing, failing to start or cancel the only one that counts.
    if (m_over || !m_process)
        return;
    m_over = true;
    QString failure;
    if (m_process->error() == QProcess::FailedToStart)
        failure = QStringLiteral("无法启动 “%1”：%2；制作有声书需要 ffmpeg")
                      .arg(m_request.program, m_process->errorString());
    else if (m_process->exitStatus() != QProcess::NormalExit || m_process->exitCode() != 0)
        failure = QStringLiteral("ffmpeg 没能制作有声书：%1")
                      .arg(QString::fromLocal8Bit(m_process->readAllStandardError()).trimmed());
    else
        failure = OutputFiles::placeTogether(
                      QList<OutputFiles::Move>{{m_workingFile, m_request.path}} + m_alongside,
                      m_request.replace)
                      .message;
    // On success, the moved files are forgotten so that cleanUp does not try to remove them.
    if (failure.isEmpty()) {
        m_workingFile.clear();
        m_alongside.clear();
    }
    cleanUp();
    // finished is emitted only after cleanup, with an empty message on success.
    emit finished(failure.isEmpty(), failure);
}

void AudiobookWriter::cancel() {
    m_over = true;
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Waiting for the process to end keeps the working file from being removed while ffmpeg
        // still writes it.
        m_process->waitForFinished(-1);
    }
    cleanUp();
}

// Removes the m_alongside sources, the working file and the work folder, clearing each so that a
// second call does nothing.
void AudiobookWriter::cleanUp() {
    for (const OutputFiles::Move& move : std::as_const(m_alongside))
        QFile::remove(move.from);
    m_alongside.clear();
    if (!m_workingFile.isEmpty())
        QFile::remove(m_workingFile);
    m_workingFile.clear();
    if (!m_workFolder.isEmpty())
        QDir(m_workFolder).removeRecursively();
    m_workFolder.clear();
}
