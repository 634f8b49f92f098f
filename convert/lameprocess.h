#pragma once

#include "audioformat.h"

#include <QObject>
#include <QProcess>

class QFile;

// One run of the lame program: raw PCM from a range of a file, fed through its standard
// input as the pipe takes it, into one MP3 file.
class LameProcess : public QObject {
    Q_OBJECT
public:
    struct Job {
        QString program;
        PcmFormat format;
        QString mp3Path;
        qint64 fromByte = 0;
        qint64 toByte = 0;
    };

    LameProcess(Job job, QFile& source, QObject* parent = nullptr);
    ~LameProcess() override;

    void start();
    qint64 bytesFed() const { return m_position - m_job.fromByte; }

    static QStringList arguments(const Job& job);

signals:
    // Exactly once; description is empty on success, otherwise meant for the user.
    void finished(bool ok, const QString& description);

private:
    void feed();
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void fail(const QString& description);
    QString lastMessageLine() const;

    Job m_job;
    QFile& m_source;
    QProcess m_process;
    qint64 m_position = 0;
    QByteArray m_errorTail;
    bool m_done = false;
};
