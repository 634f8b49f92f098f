#pragma once

#include "chapterprocesses.h"
#include "conversionjob.h"
#include "jobs.h"
#include "reporter.h"

#include <QObject>
#include <QRegularExpression>
#include <QString>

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
        QRegularExpression chapterHeading;
        QString chapterFolder;
        ChapterProcesses::Settings chapterCopies;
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
    Outcome chaptersOf(const Jobs::Job& book, QList<Jobs::Job>* chapters) const;
    void onInterrupt();

    SpVoice& m_voice;
    Settings m_settings;
    Reporter& m_reporter;
    InterruptGuard& m_interrupts;
    ConversionJob* m_job = nullptr;
    ChapterProcesses* m_chapterCopies = nullptr;
    QStringList m_written;
};
