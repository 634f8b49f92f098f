#pragma once

#include "chapterprocesses.h"
#include "options.h"
#include "subtitles.h"

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <cstdio>

class Conversion;
class QSocketNotifier;
class SpVoice;

// Converts the jobs one after the other with one voice. A failed file is reported on the
// error stream and the next one goes ahead; an interrupt cancels the file under way, so
// that nothing half written stays behind, and ends the batch.
class Batch : public QObject {
    Q_OBJECT
  public:
    struct Settings {
        int formatCode = 22;
        int speakFlags = 0;
        QString encoder;
        int encoderProcesses = 1;
        bool showProgress = false;
        // Progress for the run this one converts a chapter for: lines of "rendered encoded",
        // each in thousandths, on standard output.
        bool progressForParent = false;
        // Each source a book, converted chapter by chapter into chapterFolder (beside the
        // source when empty) by copies of this program.
        bool chapters = false;
        QRegularExpression chapterHeading;
        QString chapterFolder;
        ChapterProcesses::Settings chapterCopies;
        bool lrc = false;
        bool srt = false;
        Mp3Tags tags;         // empty fields: what the conversion gives them
        bool keepWav = false; // else the WAV only feeds the encoder
        bool replace = false; // else an output already there fails its file
    };

    Batch(SpVoice& voice, Settings settings, std::FILE* errors);
    ~Batch() override;

    // Returns the files that failed; interruptedBy() tells whether it was cut short.
    int run(const QList<ConvertOptions::Job>& jobs);
    int interruptedBy() const { return m_signal; }

  private:
    // Throws Failure when the file cannot be converted.
    void convert(const ConvertOptions::Job& job);
    void writeSubtitles(const ConvertOptions::Job& job, const QString& text,
                        const Conversion& conversion);
    void convertToStandardOutput(const ConvertOptions::Job& job);
    // Throws Failure when an output's place is taken and may not be replaced.
    void checkTargets(const ConvertOptions::Job& job) const;
    // What a job writes: the MP3, and the WAV and subtitles when asked for.
    QStringList outputsOf(const ConvertOptions::Job& job) const;
    int convertChapters(const QList<ConvertOptions::Job>& books);
    void showProgress(bool force);
    void onSignal();

    SpVoice& m_voice;
    Settings m_settings;
    std::FILE* m_errors;
    QSocketNotifier* m_signals = nullptr;
    Conversion* m_conversion = nullptr;
    ChapterProcesses* m_chapterCopies = nullptr;
    QString m_progressPrefix;
    QString m_shownProgress;
    QStringList m_written;
    QList<Subtitles::Sentence> m_sentences;
    int m_signal = 0;
};
