/*
 * Runs one lame child process that encodes a byte range of a raw PCM file into an MP3 file. The
 * constructor wires the process's signals, start() launches it, and feed() pushes chunks each time
 * written bytes drain, so only a bounded backlog ever waits in the pipe; standard input is closed
 * once the range is sent. Standard error is kept as a short tail, so that onFinished can quote
 * lame's last message line. fail() and onFinished share m_done, so finished is emitted at most
 * once, and the destructor sets it before killing the process so that no signal follows.
 */
#include "lameprocess.h"

#include "childprocess.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

constexpr qint64 ChunkBytes = 64 * 1024;
// feed stops reading while this much is still queued for the pipe; the next bytesWritten resumes
// it.
constexpr qint64 PipeBacklogBytes = 256 * 1024; // keeps memory flat however long the text
// Only the last 8 KiB of standard error are kept, which is enough for lame's closing message.
constexpr qsizetype ErrorTailBytes = 8192;

// Progress and histogram lines hold no letters, or are table rows with "|".
bool isMessageLine(const QString& line) {
    // For example, "  42.3%" has no letter and a histogram row has "|", so neither counts as a
    // message.
    if (line.contains(u'|'))
        return false;
    return std::any_of(line.begin(), line.end(), [](QChar c) { return c.isLetter(); });
}

} // namespace

LameProcess::LameProcess(Job job, QFile& source, QObject* parent)
    : QObject(parent), m_job(std::move(job)), m_source(source), m_position(m_job.fromByte) {
    // lame writes the MP3 to the path given last in its arguments, so its standard output is
    // discarded.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    endWithParent(m_process);
    // Each write the pipe accepts triggers feed again, so the input is topped up as lame consumes
    // it rather than being queued all at once.
    connect(&m_process, &QProcess::bytesWritten, this, &LameProcess::feed);
    connect(&m_process, &QProcess::readyReadStandardError, this, [this] {
        m_errorTail += m_process.readAllStandardError();
        if (m_errorTail.size() > ErrorTailBytes)
            m_errorTail.remove(0, m_errorTail.size() - ErrorTailBytes);
    });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failure to start is reported here; crashes and nonzero exit codes reach
        // onFinished.
        if (error == QProcess::FailedToStart)
            fail(QStringLiteral("无法启动 MP3 编码器 “%1”：%2")
                     .arg(m_job.program, m_process.errorString()));
    });
    connect(&m_process, &QProcess::finished, this, &LameProcess::onFinished);
}

LameProcess::~LameProcess() {
    // Setting m_done first keeps fail and onFinished from emitting finished while the object is
    // being destroyed.
    m_done = true;
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

// For 22050 Hz, 16-bit mono this gives "-S -r -s 22.05 --bitwidth 16 --signed --little-endian -m m
// -t - /absolute/path.mp3".
QStringList LameProcess::arguments(const Job& job) {
    // Raw input described exactly as the WAV holds it, so lame encodes as it would the WAV.
    QStringList arguments{QStringLiteral("-S"), QStringLiteral("-r"), QStringLiteral("-s"),
                          QString::number(job.format.sampleRate / 1000.0, 'g', 6),
                          QStringLiteral("--bitwidth"), QString::number(job.format.bitsPerSample),
                          job.format.bitsPerSample == 8 ? QStringLiteral("--unsigned")
                                                        : QStringLiteral("--signed"),
                          QStringLiteral("--little-endian")};
    if (job.format.channels == 1)
        arguments << QStringLiteral("-m") << QStringLiteral("m");
    // No info tag: the parts are joined, and the whole stream gets one of its own.
    arguments << QStringLiteral("-t");
    // An absolute name starts with "/", so lame never takes it for an option.
    arguments << QStringLiteral("-") << QFileInfo(job.mp3Path).absoluteFilePath();
    return arguments;
}

void LameProcess::start() {
    m_process.start(m_job.program, arguments(m_job));
    // This blocks until lame runs or fails to start; on failure errorOccurred reports it and no
    // feeding begins.
    if (m_process.waitForStarted(-1))
        feed();
}

void LameProcess::feed() {
    // Nothing is written after a failure, or while the process is not running.
    if (m_done || m_process.state() != QProcess::Running)
        return;
    while (m_position < m_job.toByte && m_process.bytesToWrite() < PipeBacklogBytes) {
        // The position is set before every read because m_source is a reference that other readers
        // may move between calls.
        if (!m_source.seek(m_position)) {
            fail(QStringLiteral("无法读取 WAV 文件：%1").arg(m_source.errorString()));
            return;
        }
        const QByteArray chunk = m_source.read(std::min(ChunkBytes, m_job.toByte - m_position));
        // A file that ends before toByte fails the same way as a read error.
        if (chunk.isEmpty()) {
            fail(QStringLiteral("无法读取 WAV 文件：%1").arg(m_source.errorString()));
            return;
        }
        m_process.write(chunk);
        m_position += chunk.size();
    }
    // Standard input is closed only once the whole range is sent and the pipe has drained, so lame
    // sees the end of its input after the last sample.
    if (m_position >= m_job.toByte && m_process.bytesToWrite() == 0)
        m_process.closeWriteChannel();
}

void LameProcess::onFinished(int exitCode, QProcess::ExitStatus status) {
    // Reads what is left on standard error before looking for the last message.
    m_errorTail += m_process.readAllStandardError();
    const QString message = lastMessageLine();
    const QString detail = message.isEmpty() ? QStringLiteral("。") : QStringLiteral("：") + message;
    if (status == QProcess::CrashExit)
        fail(QStringLiteral("MP3 编码器意外终止") + detail);
    else if (exitCode != 0)
        fail(QStringLiteral("MP3 编码器出错（退出码 %1）").arg(exitCode) + detail);
    else if (m_position < m_job.toByte || QFileInfo(m_job.mp3Path).size() <= 0)
        fail(QStringLiteral("MP3 编码器没有写出完整的文件") + detail);
    else if (!m_done) {
        m_done = true;
        emit finished(true, QString());
    }
}

void LameProcess::fail(const QString& description) {
    // After a kill, the process's finished signal reaches onFinished, which calls fail again; this
    // check makes that second call do nothing.
    if (m_done)
        return;
    m_done = true;
    if (m_process.state() != QProcess::NotRunning)
        m_process.kill();
    emit finished(false, description);
}

// The encoder's own last message, without progress lines and terminal escapes.
QString LameProcess::lastMessageLine() const {
    // Removes terminal control sequences such as "\x1b[2K" before the lines are split.
    static const QRegularExpression escapes(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]"));
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]"));
    QString text = QString::fromLocal8Bit(m_errorTail);
    text.remove(escapes);
    // Splitting at "\r" as well as "\n" separates progress lines that overwrite each other on a
    // terminal.
    const QStringList lines = text.split(lineBreaks, Qt::SkipEmptyParts);
    // The search runs from the end, so the most recent message wins.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (isMessageLine(it->trimmed()))
            return it->trimmed();
    return {};
}
