/*
 * Encodes a WAV that is still growing with several lame runs and joins their outputs into one MP3.
 * appendPcm runs on the thread that writes the WAV: it follows the silences and posts each cut as
 * a queued addPart to the encoder's own thread, and finishInput posts the last part the same way,
 * behind any queued cuts. schedule starts LameProcess runs up to the process limit; onPartFinished
 * frees each one that finishes and, once the input is done and every part is done, join scans the
 * parts, writes the tag and an information frame, and copies the parts into the MP3. m_over stops
 * every later step after success, failure or cancel.
 */
#include "mp3encoder.h"

#include "failure.h"
#include "lameprocess.h"
#include "mp3info.h"

#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdio>
#include <functional>

namespace {

// The length a part reaches before it may be cut, used when Setup gives 0.
constexpr int PartSeconds = 30;
// Parts are read back in pieces of 1 MiB.
constexpr qint64 JoinChunkBytes = 1 << 20;
// How long lame gets to answer --version, in milliseconds.
constexpr int VersionWait = 5000;

// 1152 samples per MP3 frame at 32 kHz and above, 576 below, matching the frame lengths
// parseHeader reports.
int framesPerMp3Frame(int sampleRate) { return sampleRate >= 32000 ? 1152 : 576; }

// A frame counts as silent when each channel lies within 1 of the 8-bit midpoint 128, or within 16
// of zero for any other width, which is read as 16-bit signed little-endian.
bool isSilent(const char* frame, const PcmFormat& format) {
    for (int channel = 0; channel < format.channels; ++channel) {
        if (format.bitsPerSample == 8) {
            if (std::abs(int(quint8(frame[channel])) - 128) > 1)
                return false;
        } else {
            const qint16 value = qint16(quint8(frame[2 * channel]) | (frame[2 * channel + 1] << 8));
            if (std::abs(int(value)) > 16)
                return false;
        }
    }
    return true;
}

// Hands each piece of the file to use, which may refuse it. Returns what went wrong.
QString readInPieces(const QString& path, const std::function<bool(const QByteArray&)>& use) {
    // Returns an empty string when every piece was read and accepted.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("无法读取 MP3 片段：%1").arg(file.errorString());
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(JoinChunkBytes);
        if (chunk.isEmpty())
            return QStringLiteral("无法读取 MP3 片段：%1").arg(file.errorString());
        // A refusal by use becomes the message about unusable MP3 data; writeJoined replaces it
        // when the refusal came from a failed write.
        if (!use(chunk))
            return QStringLiteral("MP3 编码器写出的不是可用的 MP3 数据");
    }
    return {};
}

} // namespace

Mp3Encoder::Mp3Encoder(Setup setup, QObject* parent)
    : QObject(parent), m_setup(std::move(setup)), m_wav(m_setup.wavPath),
      m_partsDir(QFileInfo(m_setup.mp3Path).absolutePath() + QStringLiteral("/.lirrato-XXXXXX")) {
    // For example, at 22050 Hz a part grows to at least 661500 frames before a pause may cut it.
    if (m_setup.partFrames <= 0)
        m_setup.partFrames = qint64(m_setup.format.sampleRate) * PartSeconds;
    m_setup.processes = std::max(1, m_setup.processes);
    // The WAV stays open for the encoder's lifetime, and every LameProcess reads from this one
    // QFile.
    if (!m_wav.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("无法读取 WAV 文件 “%1”：%2")
                          .arg(m_setup.wavPath, m_wav.errorString()));
    // QTemporaryDir removes the parts' folder with anything left in it when the encoder is
    // destroyed.
    if (!m_partsDir.isValid())
        throw Failure(QStringLiteral("无法在 “%1” 中写入 MP3 文件：%2")
                          .arg(QFileInfo(m_setup.mp3Path).absolutePath(),
                               m_partsDir.errorString()));
}

Mp3Encoder::~Mp3Encoder() = default;

QString Mp3Encoder::locate(const QString& programDir) {
    if (!programDir.isEmpty()) {
        const QFileInfo beside(programDir + QStringLiteral("/lame"));
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    return QStandardPaths::findExecutable(QStringLiteral("lame"));
}

// At 44100 Hz, 1000 frames give (1000 + 1152 + 1151) / 1152 = 2 MP3 frames, 2304 decoded samples,
// so 1304 frames are added.
qint64 Mp3Encoder::addedFrames(qint64 frameCount, int sampleRate) {
    // lame pads its input with its own delay and a flush of 1152 samples, then fills the
    // last MP3 frame.
    const qint64 mp3Frame = framesPerMp3Frame(sampleRate);
    const qint64 decoded = (frameCount + 1152 + mp3Frame - 1) / mp3Frame * mp3Frame;
    return decoded - frameCount;
}

QString Mp3Encoder::versionOf(const QString& program) {
    // Each program is asked only once per run; an empty answer is cached too.
    static QHash<QString, QString> known;
    if (const auto it = known.constFind(program); it != known.cend())
        return *it;
    QProcess query;
    query.start(program, {QStringLiteral("--version")});
    query.closeWriteChannel();
    // A lame that does not answer in time is killed; whatever it printed by then is still read.
    if (!query.waitForFinished(VersionWait))
        query.kill();
    // "LAME 64bits version 3.100 (http://lame.sf.net)"
    static const QRegularExpression version(QStringLiteral("\\bversion\\s+(\\d[\\w.]*)"));
    const QString firstLine =
        QString::fromLocal8Bit(query.readAllStandardOutput()).section(u'\n', 0, 0);
    return known[program] = version.match(firstLine).captured(1);
}

void Mp3Encoder::appendPcm(const QByteArray& pcm) {
    const PcmFormat& format = m_setup.format;
    const int frameBytes = format.bytesPerFrame();
    // The cut falls one MP3 frame into a pause, and the pause must go on one MP3 frame past the
    // next part's start.
    const qint64 margin = framesPerMp3Frame(format.sampleRate);
    const qint64 frames = pcm.size() / frameBytes;
    for (qint64 i = 0; i < frames; ++i) {
        const qint64 frame = m_analysed + i;
        if (!isSilent(pcm.constData() + i * frameBytes, format)) {
            m_silenceStart = -1;
            continue;
        }
        if (m_silenceStart < 0)
            m_silenceStart = frame;
        // Example at 22050 Hz with a part starting at 0 and partFrames 661500: silence from 661000
        // puts the cut at 661576, lame adds 1400 frames, so the next part begins at 662976, and
        // the cut happens only once the silence reaches frame 663552.
        const qint64 cut = m_silenceStart + margin;
        if (cut - m_partStart < m_setup.partFrames)
            continue;
        // The skipped stretch, with a margin on each side, must lie in this pause.
        const qint64 nextBegin = cut + addedFrames(cut - m_partStart, format.sampleRate);
        if (frame < nextBegin + margin)
            continue;
        // The cut is handed to the encoder's thread by value, because m_partStart changes on the
        // next line.
        QMetaObject::invokeMethod(
            this, [this, begin = m_partStart, cut, nextBegin] { addPart(begin, cut, nextBegin); },
            Qt::QueuedConnection);
        m_partStart = nextBegin;
        m_silenceStart = -1;
    }
    m_analysed += frames;
}

void Mp3Encoder::addPart(qint64 begin, qint64 end, qint64 nextBegin) {
    // Cuts that arrive after cancel, failure or success are dropped.
    if (m_over)
        return;
    m_parts.push_back({begin, end});
    // Remembers where the last part must begin once the input ends.
    m_nextBegin = nextBegin;
    schedule();
}

void Mp3Encoder::finishInput(qint64 totalFrames) {
    if (m_over)
        return;
    // The queued cuts come first, so that the last part starts where they end.
    QMetaObject::invokeMethod(
        this,
        [this, totalFrames] {
            if (m_over)
                return;
            // Without any cut there is still one part, even of zero frames; a total that ends
            // exactly at the last cut adds no part.
            if (m_parts.empty() || totalFrames > m_nextBegin)
                m_parts.push_back({m_nextBegin, std::max(m_nextBegin, totalFrames)});
            m_totalFrames = totalFrames;
            m_inputDone = true;
            schedule();
        },
        Qt::QueuedConnection);
}

void Mp3Encoder::schedule() {
    const qint64 frameBytes = m_setup.format.bytesPerFrame();
    // Counts the running processes, then starts waiting parts in order until the limit is reached.
    int running = 0;
    for (const Part& part : m_parts)
        running += part.process != nullptr;
    for (std::size_t i = 0; i < m_parts.size() && running < m_setup.processes; ++i) {
        Part& part = m_parts[i];
        if (part.process || part.done)
            continue;
        LameProcess::Job job;
        job.program = m_setup.program;
        job.format = m_setup.format;
        job.mp3Path = partPath(i);
        // Frames become byte positions in the WAV: for 16-bit mono with data at 44, frame 1000
        // starts at byte 2044.
        job.fromByte = m_setup.dataOffset + part.begin * frameBytes;
        job.toByte = m_setup.dataOffset + part.end * frameBytes;
        part.process = std::make_unique<LameProcess>(job, m_wav);
        // The queued connection lets the LameProcess finish emitting before onPartFinished
        // destroys it.
        connect(
            part.process.get(), &LameProcess::finished, this,
            [this, i](bool ok, const QString& description) { onPartFinished(i, ok, description); },
            Qt::QueuedConnection);
        ++running;
        part.process->start();
    }
}

void Mp3Encoder::onPartFinished(std::size_t index, bool ok, const QString& description) {
    if (m_over)
        return;
    // One failed part fails the whole encoding and stops the others.
    if (!ok) {
        fail(description);
        return;
    }
    m_parts[index].done = true;
    // A finished part keeps nothing, so memory stays flat however many parts there are.
    m_parts[index].process.reset();
    // Joining waits for finishInput, since only then is the list of parts complete.
    if (m_inputDone &&
        std::all_of(m_parts.begin(), m_parts.end(), [](const Part& part) { return part.done; }))
        join();
    else
        schedule();
}

void Mp3Encoder::join() {
    // QSaveFile replaces mp3Path only on commit, so a failure leaves any file already there
    // untouched.
    QSaveFile mp3(m_setup.mp3Path);
    if (!mp3.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("无法写入 MP3 文件 “%1”：%2").arg(m_setup.mp3Path, mp3.errorString()));
        return;
    }
    // writeJoined has already reported its failure; the uncommitted QSaveFile is discarded.
    if (!writeJoined(mp3))
        return;
    if (!mp3.commit()) {
        fail(QStringLiteral("无法写入 MP3 文件 “%1”：%2").arg(m_setup.mp3Path, mp3.errorString()));
        return;
    }
    // m_over is set before the signal, so callbacks that arrive later do nothing.
    m_over = true;
    emit finished(Outcome{});
}

// The tag, the information frame, then the parts' frames as they are.
bool Mp3Encoder::writeJoined(QFileDevice& mp3) {
    // The parts are read twice: first to count frames and bytes and compute the CRC for the
    // information frame, then to copy them.
    Mp3Info::StreamScan stream;
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        const QString failure = readInPieces(
            partPath(i), [&stream](const QByteArray& chunk) { return stream.add(chunk); });
        if (!failure.isEmpty()) {
            fail(failure);
            return false;
        }
    }
    // For example, 2000 frames of 1152 samples decode to 2304000 samples; subtracting lame's delay
    // and the WAV's frame count leaves the padding at the end.
    const qint64 decoded = stream.frames() * stream.first().samples;
    const Mp3Info::Gap gap{Mp3Info::LameDelay, int(decoded - Mp3Info::LameDelay - m_totalFrames)};
    // Delay and padding are stored in 12 bits each, so padding outside 0 to 4095 cannot be
    // recorded.
    if (!stream.complete() || gap.padding < 0 || gap.padding > 0xfff) {
        fail(QStringLiteral("MP3 编码器写出的不是可用的 MP3 数据"));
        return false;
    }

    const QString version = versionOf(m_setup.program);
    Mp3Tags tags = m_setup.tags;
    // The encoder's name always replaces any encodedBy given in the Setup tags.
    tags.encodedBy = version.isEmpty() ? QStringLiteral("LAME") : QStringLiteral("LAME ") + version;
    const QByteArray head = Id3Tag::build(tags) + Mp3Info::infoFrame(stream, gap, version);
    const QString writeFailure = QStringLiteral("无法写入 MP3 文件 “%1”：%2");
    if (mp3.write(head) != head.size()) {
        fail(writeFailure.arg(m_setup.mp3Path, mp3.errorString()));
        return false;
    }
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        const QString failure = readInPieces(partPath(i), [&mp3](const QByteArray& chunk) {
            return mp3.write(chunk) == chunk.size();
        });
        if (!failure.isEmpty()) {
            // Tells a failed write of the MP3 apart from a failed read of a part.
            fail(mp3.error() != QFileDevice::NoError
                     ? writeFailure.arg(m_setup.mp3Path, mp3.errorString())
                     : failure);
            return false;
        }
        // Each part is removed once it is copied; the folder goes with m_partsDir.
        QFile::remove(partPath(i));
    }
    return true;
}

void Mp3Encoder::cancel() {
    m_over = true;
    // Destroying a running LameProcess kills its lame; cancel itself emits nothing.
    for (Part& part : m_parts)
        part.process.reset();
}

void Mp3Encoder::fail(const QString& description) {
    // cancel sets m_over, so results from other parts that arrive later are ignored.
    cancel();
    emit finished(Outcome::failed(Outcome::Code::EncodingFailed, description));
}

// Finished parts count in full and running ones by the bytes sent to lame so far; parts not yet
// started count nothing.
qint64 Mp3Encoder::framesEncoded() const {
    const qint64 frameBytes = m_setup.format.bytesPerFrame();
    qint64 frames = 0;
    for (const Part& part : m_parts) {
        if (part.done)
            frames += part.end - part.begin;
        else if (part.process)
            frames += part.process->bytesFed() / frameBytes;
    }
    return frames;
}

QString Mp3Encoder::partPath(std::size_t index) const {
    // The index is zero-padded to six digits, as in "part-000012.mp3".
    return m_partsDir.filePath(QStringLiteral("part-%1.mp3").arg(index, 6, 10, QLatin1Char('0')));
}
