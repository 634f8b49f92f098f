#pragma once

#include "audioformat.h"
#include "id3tag.h"
#include "outcome.h"

#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <atomic>
#include <memory>
#include <vector>

class LameProcess;

// Encodes the PCM of a WAV file into one MP3 while the file is still being written. The
// audio is cut into parts at pauses in the speech, and one lame process per core encodes
// a part each. Every part but the last is cut so that lame's start delay and end padding
// fall into the pause, which keeps the joined stream sample for sample on the WAV's time
// line. The joined stream gets a tag and an information frame in front, which tell
// players its length and decoders the samples to drop at either end.
class Mp3Encoder : public QObject {
    Q_OBJECT
  public:
    struct Setup {
        QString program;       // the lame program
        QString wavPath;       // read from while it grows
        qint64 dataOffset = 0; // where the WAV's samples begin
        PcmFormat format;
        QString mp3Path;
        int processes = 1;
        qint64 partFrames = 0; // 0: about 30 s of audio
        Mp3Tags tags;          // the encoder's name is added
    };

    explicit Mp3Encoder(Setup setup, QObject* parent = nullptr); // throws Failure
    ~Mp3Encoder() override;

    // lame beside the program when it is there, else lame on PATH, else empty.
    static QString locate(const QString& programDir);
    // Frames lame adds in front of a part's audio and behind it, in total, for a part of
    // frameCount frames (lame 3.100, no info tag).
    static qint64 addedFrames(qint64 frameCount, int sampleRate);
    // The version program tells with --version, such as "3.100"; empty when it tells none.
    static QString versionOf(const QString& program);

    // From the thread that writes the WAV: samples just appended to its data.
    void appendPcm(const QByteArray& pcm);
    // All samples are written; totalFrames of them.
    void finishInput(qint64 totalFrames);
    void cancel();

    qint64 framesEncoded() const;
    int partCount() const { return int(m_parts.size()); }

  signals:
    // Exactly once, unless cancelled: Succeeded, or EncodingFailed with its message.
    void finished(const Outcome& outcome);

  private:
    struct Part {
        qint64 begin = 0;
        qint64 end = 0;
        std::unique_ptr<LameProcess> process;
        bool done = false;
    };

    void addPart(qint64 begin, qint64 end, qint64 nextBegin);
    void schedule();
    void onPartFinished(std::size_t index, bool ok, const QString& description);
    void join();
    bool writeJoined(QFileDevice& mp3);
    void fail(const QString& description);
    QString partPath(std::size_t index) const;

    Setup m_setup;
    QFile m_wav;
    QTemporaryDir m_partsDir;
    std::vector<Part> m_parts;
    qint64 m_nextBegin = 0;
    bool m_inputDone = false;
    qint64 m_totalFrames = 0;
    bool m_over = false;

    // Owned by the writing thread.
    qint64 m_analysed = 0;
    qint64 m_partStart = 0;
    qint64 m_silenceStart = -1;
};
