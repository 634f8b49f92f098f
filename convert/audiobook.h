#pragma once

#include "outputfiles.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// One audiobook (an MP4 file with AAC sound, chapter marks and the book's tags) made by
// ffmpeg from the WAVs of a book's chapters, joined sample for sample.
namespace Audiobook {

// Where a WAV's samples lie and what they are.
struct WavLayout {
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    qint64 frames = 0;
};
// Throws Failure when path holds no PCM WAV.
WavLayout readWavLayout(const QString& path);

struct Chapter {
    QString title;
    QString wavPath;
};

struct Metadata {
    QString title;
    QString artist;
    QString album;
    QByteArray cover;
    QString coverMimeType;
};

// Each chapter's first frame on the book's time line: the frames of all before it.
QList<qint64> startFrames(const QList<WavLayout>& chapters);

// ffmpeg's metadata file: the book's tags, and one chapter per WAV from its first frame to
// the next one's, timed in frames of sampleRate.
QString ffmetadata(const Metadata& metadata, const QList<Chapter>& chapters,
                   const QList<qint64>& startFrames, qint64 totalFrames, int sampleRate);

// A list for ffmpeg's concat demuxer naming each path.
QString concatList(const QStringList& paths);

// Subtitle files of the chapters made one for the whole book: each chapter's cues moved
// later by the chapter's start and numbered on. A chapter's empty text adds nothing.
QString joinSrt(const QStringList& chapterSrts, const QList<qint64>& startsMs);
QString joinLrc(const QStringList& chapterLrcs, const QList<qint64>& startsMs);

} // namespace Audiobook

// Runs ffmpeg over the chapters' WAVs into an audiobook at a working name beside path, and
// puts it in place when whole; on failure or cancel nothing of it stays.
class AudiobookWriter : public QObject {
    Q_OBJECT
  public:
    struct Request {
        QString program = QStringLiteral("ffmpeg");
        QString path;
        QList<Audiobook::Chapter> chapters;
        Audiobook::Metadata metadata;
        int bitrateKbps = 64; // for each channel
        bool replace = false;
    };

    explicit AudiobookWriter(Request request, QObject* parent = nullptr);
    ~AudiobookWriter() override;

    // Each chapter's first millisecond in the book, once start() has read the WAVs.
    QList<qint64> chapterStartsMs() const { return m_startsMs; }

    // Begins ffmpeg. Throws Failure when the WAVs cannot be read or joined, or ffmpeg does
    // not start.
    void start();
    void cancel();
    // Files finished beside the book, to be put in place with it, all or none; removed when
    // the book fails.
    void placeAlongside(const QList<OutputFiles::Move>& moves) { m_alongside += moves; }

  signals:
    // description is empty on success.
    void finished(bool ok, const QString& description);

  private:
    void onFinished();
    void cleanUp();
    QStringList arguments(const QString& listPath, const QString& metadataPath,
                          const QString& coverPath, const QString& output) const;

    Request m_request;
    std::unique_ptr<QProcess> m_process;
    QString m_workFolder;
    QString m_workingFile;
    QList<qint64> m_startsMs;
    int m_channels = 1;
    QList<OutputFiles::Move> m_alongside;
    bool m_over = false;
};
