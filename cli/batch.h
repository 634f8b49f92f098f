#pragma once

#include "chapterprocesses.h"
#include "chapterrange.h"
#include "options.h"
#include "outputfiles.h"
#include "subtitles.h"

#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <cstdio>
#include <memory>
#include <optional>

class AudiobookWriter;
class Conversion;
class QSocketNotifier;
class QTemporaryDir;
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
        // Each source a book, converted chapter by chapter into chapterFolder (beside the
        // source when empty) by copies of this program.
        bool chapters = false;
        // Headings to cut at instead of the book's own chapters and the usual headings.
        std::optional<QRegularExpression> chapterPattern;
        QString chapterFolder;
        ChapterProcesses::Settings chapterCopies;
        ChapterRange chapterRange; // the chapters converted, each under its number in the book
        // The book as one audiobook; its chapters' MP3s are kept only when chapters is set.
        QString m4b;
        bool keepChapterFiles = false; // the chapters' MP3s are wanted besides the audiobook
        bool keepChapterWavs = false;  // else the chapters' WAVs go once the audiobook is made
        QString ffmpeg = QStringLiteral("ffmpeg");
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
    // The chapters of a book that the range chooses; throws Failure.
    QList<ConvertOptions::Job> chosenChapters(const ConvertOptions::Job& book);
    QString coverFileFor(const QByteArray& cover);
    // Joins the converted chapters of one book into the audiobook; throws Failure.
    void writeAudiobook(const QList<ConvertOptions::Job>& chapters);
    QList<OutputFiles::Move> audiobookSubtitles(const QList<ConvertOptions::Job>& chapters,
                                                const QList<qint64>& startsMs) const;
    void checkAudiobookTargets() const;
    // Throws Failure when a place is taken and may not be replaced, or is no file.
    void checkFree(const QStringList& targets) const;
    void showProgress(bool force);
    void onSignal();

    SpVoice& m_voice;
    Settings m_settings;
    std::FILE* m_errors;
    QSocketNotifier* m_signals = nullptr;
    Conversion* m_conversion = nullptr;
    ChapterProcesses* m_chapterCopies = nullptr;
    AudiobookWriter* m_audiobook = nullptr;
    std::unique_ptr<QTemporaryDir> m_covers;
    int m_coverCount = 0;
    QString m_progressPrefix;
    QString m_shownProgress;
    QStringList m_written;
    QList<Subtitles::Sentence> m_sentences;
    int m_signal = 0;
};
