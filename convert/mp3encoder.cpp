#include "mp3encoder.h"

#include "names.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// Enough for the last lines lame writes; its output is not kept whole.
const qsizetype errorTailLimit = 8192;

QString cancelledText() {
    return QStringLiteral("MP3 编码已取消。");
}

// Progress and histogram lines hold no letters or are table rows with "|".
bool isMessageLine(const QString& line) {
    if (line.contains(u'|'))
        return false;
    for (QChar c : line)
        if (c.isLetter())
            return true;
    return false;
}

} // namespace

Mp3Encoder::Mp3Encoder(QObject* parent) : QObject(parent) {}

Mp3Encoder::~Mp3Encoder() {
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

QString Mp3Encoder::locate(const QString& programDir) {
    if (!programDir.isEmpty()) {
        const QFileInfo beside(programDir + QLatin1String("/lame"));
        if (beside.isFile() && beside.isExecutable())
            return beside.absoluteFilePath();
    }
    return QStandardPaths::findExecutable(QStringLiteral("lame"));
}

void Mp3Encoder::start(const QString& program, const QString& wavPath, const QString& mp3Path) {
    if (m_process) {
        // The earlier run still gets its one finished(), before this run's.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(2000);
        m_process->deleteLater();
        m_process = nullptr;
        QFile::remove(m_mp3Path);
        finishLater(false, cancelledText());
    }

    if (program.isEmpty()) {
        finishLater(false, QStringLiteral("找不到 MP3 编码器 lame。请安装 lame，"
                                          "或把 lame 放在本程序所在的文件夹中。"));
        return;
    }
    // Absolute names start with "/", so lame never takes one for an option or for "-"
    // (standard input/output).
    const QString wav = QFileInfo(wavPath).absoluteFilePath();
    const QString mp3 = QFileInfo(mp3Path).absoluteFilePath();
    if (OutputNames::sameFile(wav, mp3)) {
        finishLater(false, QStringLiteral("MP3 文件 “%1” 与 WAV 文件是同一个文件。").arg(mp3));
        return;
    }
    // Removed first so that an MP3 found afterwards is surely this run's.
    QFile::remove(mp3);

    m_program = program;
    m_mp3Path = mp3;
    m_errorTail.clear();
    m_cancelled = false;
    m_process = new QProcess(this);
    QProcess* process = m_process;
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        if (process == m_process)
            takeErrorOutput();
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
        if (process == m_process)
            onErrorOccurred(e);
    });
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus status) {
                if (process == m_process)
                    onProcessFinished(exitCode, status);
            });
    // -S: no progress display, error messages still come.
    process->start(program, {QStringLiteral("-S"), wav, mp3});
}

void Mp3Encoder::cancel() {
    if (!m_process)
        return;
    m_cancelled = true;
    m_process->kill();
}

void Mp3Encoder::onErrorOccurred(QProcess::ProcessError error) {
    // Other errors are followed by QProcess::finished, which ends the run.
    if (error != QProcess::FailedToStart)
        return;
    if (m_cancelled)
        finishRun(false, cancelledText());
    else
        finishRun(false, QStringLiteral("无法启动 MP3 编码器 “%1”：%2")
                             .arg(m_program, m_process->errorString()));
}

void Mp3Encoder::onProcessFinished(int exitCode, QProcess::ExitStatus status) {
    takeErrorOutput();
    const QString message = encoderMessage();
    const QString detail =
        message.isEmpty() ? QStringLiteral("。") : QStringLiteral("：") + message;
    if (m_cancelled) {
        QFile::remove(m_mp3Path);
        finishRun(false, cancelledText());
    } else if (status == QProcess::CrashExit) {
        finishRun(false, QStringLiteral("MP3 编码器意外终止") + detail);
    } else if (exitCode != 0) {
        finishRun(false, QStringLiteral("MP3 编码器出错（退出码 %1）").arg(exitCode) + detail);
    } else if (QFileInfo(m_mp3Path).size() <= 0) {
        finishRun(false, QStringLiteral("MP3 编码器没有写出文件 “%1”").arg(m_mp3Path) + detail);
    } else {
        finishRun(true, QString());
    }
}

void Mp3Encoder::takeErrorOutput() {
    m_errorTail += m_process->readAllStandardError();
    if (m_errorTail.size() > errorTailLimit)
        m_errorTail.remove(0, m_errorTail.size() - errorTailLimit);
}

// The encoder's own last message line, without progress lines and terminal escapes.
QString Mp3Encoder::encoderMessage() const {
    static const QRegularExpression escapes(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]"));
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]"));
    QString text = QString::fromLocal8Bit(m_errorTail);
    text.remove(escapes);
    const QStringList lines = text.split(lineBreaks, Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (isMessageLine(line))
            return line;
    }
    return QString();
}

void Mp3Encoder::finishRun(bool ok, const QString& description) {
    m_process->deleteLater();
    m_process = nullptr;
    finishLater(ok, description);
}

// Queued, so that a slot never runs inside start() and may start the next run at once.
void Mp3Encoder::finishLater(bool ok, const QString& description) {
    QMetaObject::invokeMethod(
        this, [this, ok, description] { emit finished(ok, description); }, Qt::QueuedConnection);
}
