#pragma once

#include <QObject>
#include <QProcess>
#include <QString>

// Turns a WAV file into an MP3 with the lame program, without blocking the event loop.
class Mp3Encoder : public QObject {
    Q_OBJECT
  public:
    explicit Mp3Encoder(QObject* parent = nullptr);
    ~Mp3Encoder() override;

    // lame beside the program when it is there, else lame on PATH, else empty.
    static QString locate(const QString& programDir);

    // Returns at once; finished() follows exactly once for every call. An existing file at
    // mp3Path is replaced. A run still going is cancelled first.
    void start(const QString& program, const QString& wavPath, const QString& mp3Path);
    // Stops the running encoder and removes its unfinished MP3.
    void cancel();
    bool isRunning() const { return m_process != nullptr; }

  signals:
    // description is empty on success, otherwise meant for the user.
    void finished(bool ok, const QString& description);

  private:
    void onErrorOccurred(QProcess::ProcessError error);
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void takeErrorOutput();
    QString encoderMessage() const;
    void finishRun(bool ok, const QString& description);
    void finishLater(bool ok, const QString& description);

    QProcess* m_process = nullptr;
    QString m_program;
    QString m_mp3Path;
    QByteArray m_errorTail;
    bool m_cancelled = false;
};
