#pragma once

#include "chapterprocesses.h"
#include "chapterrange.h"
#include "conversionjob.h"
#include "jobs.h"
#include "outputfiles.h"
#include "reporter.h"

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

class AudiobookWriter;
class InterruptGuard;
class SpVoice;

// Converts the jobs one after the other with one voice. A failed file is reported and the
// next one goes ahead; an interrupt cancels the file under way, so that nothing half written
// stays behind, and ends the batch.
class Batch : public QObject {
    Q_OBJECT
  public:
    struct Settings {
        // What every file makes; its MP3 and WAV come from its job.
        ConversionJob::Plan plan;
        // Each source a book, converted chapter by chapter into chapterFolder (beside the
        // source when empty) by copies of this program.
        bool chapters = false;
        // Headings to cut at instead of the book's own chapters and the usual headings.
        std::optional<QRegularExpression> chapterPattern;
        QString chapterFolder;
        ChapterProcesses::Settings chapterCopies;
        ChapterRange chapterRange; // the chapters converted, each under its number in the book
        // The book as one audiobook; its chapters' MP3s are kept only with keepChapterFiles.
        QString m4b;
        bool keepChapterFiles = false;
        bool keepChapterWavs = false; // else the chapters' WAVs go once the audiobook is made
        QString ffmpeg = QStringLiteral("ffmpeg");
    };

    Batch(SpVoice& voice, Settings settings, Reporter& reporter, InterruptGuard& interrupts);

    // Returns the files that failed; the guard tells whether it was cut short.
    int run(const QList<Jobs::Job>& jobs);

  private:
    Outcome convert(const Jobs::Job& job);
    Outcome convertToStandardOutput(const Jobs::Job& job);
    // Runs one conversion to its end.
    Outcome runJob(const ConversionJob::Source& source, const ConversionJob::Plan& plan);
    int convertChapters(const QList<Jobs::Job>& books);
    // The chapters of a book, read from its source; fails when the book cannot be read.
    // Only those the range chooses, under their numbers in the whole book.
    Outcome chaptersOf(const Jobs::Job& book, QList<Jobs::Job>* chapters);
    QString coverFileFor(const QByteArray& cover);
    // Joins the converted chapters of one book into the audiobook; throws Failure.
    void writeAudiobook(const QList<Jobs::Job>& chapters);
    QList<OutputFiles::Move> audiobookSubtitles(const QList<Jobs::Job>& chapters,
                                                const QList<qint64>& startsMs) const;
    // Throws Failure when the audiobook's or its subtitles' place is taken and may not be
    // replaced, or is no file, or is the book's own.
    void checkAudiobookTargets(const QString& source) const;
    void onInterrupt();

    SpVoice& m_voice;
    Settings m_settings;
    Reporter& m_reporter;
    InterruptGuard& m_interrupts;
    ConversionJob* m_job = nullptr;
    ChapterProcesses* m_chapterCopies = nullptr;
    AudiobookWriter* m_audiobook = nullptr;
    std::unique_ptr<QTemporaryDir> m_covers;
    int m_coverCount = 0;
    QStringList m_written;
};
