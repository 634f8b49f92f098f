#pragma once

#include "audioformat.h"
#include "books.h"
#include "id3tag.h"
#include "outcome.h"
#include "subtitles.h"
#include "tokens.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <memory>

class Conversion;
class SpVoice;

// One conversion as a user asks for it, the same for the window and for lirrato-convert:
// checks the source and the places of the outputs, reads the text, renders and encodes it,
// writes lyrics and subtitles, reports its progress and ends with an Outcome. The front ends
// only ask the user, show and print.
class ConversionJob : public QObject {
    Q_OBJECT
  public:
    // Where the text comes from.
    struct Source {
        enum class From { Text, File, StandardInput };
        From from = From::Text;
        QString text;    // the text itself, when given
        QString file;    // the source file, which no output may overwrite; empty: none
        int stopFd = -1; // standard input: readable when the read is to give up

        static Source ofText(const QString& text, const QString& file) {
            return {From::Text, text, file};
        }
        static Source ofFile(const QString& file) { return {From::File, QString(), file}; }
        static Source ofStandardInput(int stopFd = -1) {
            return {From::StandardInput, QString(), QString(), stopFd};
        }
    };

    // What the conversion makes.
    struct Plan {
        QString mp3;
        QString wav;          // beside the MP3
        bool keepWav = true;  // false: the WAV only feeds the encoder
        bool lrc = false;     // lyrics beside the MP3, one line per sentence
        bool srt = false;     // subtitles beside the MP3
        bool replace = false; // false: an output already there fails the conversion
        Mp3Tags tags;         // empty fields: what the conversion gives them
        int formatCode = AudioFormats::DefaultCode;
        int speakFlags = 0;
        QString encoder; // empty: no encoder found; the WAV is still made
        int encoderProcesses = 1;
        QStringList madeEarlier; // MP3s of the same run, which this one may not take again
        // A book read from the source fills the tags left empty: its title as the album,
        // its author as the artist, its cover.
        bool tagsFromBook = false;
    };

    // Shares done, 0 to 1.
    struct Progress {
        double rendered = 0;
        double encoded = 0;
        // The voice renders many times faster than lame encodes: encoding is most of the work.
        double overall() const { return 0.2 * rendered + 0.8 * encoded; }
    };

    ConversionJob(SpVoice& voice, Source source, Plan plan, QObject* parent = nullptr);
    ~ConversionJob() override;

    // What a plan writes: the MP3, and the WAV, the lyrics and the subtitles when asked for.
    static QStringList outputsOf(const Plan& plan);
    static QString subtitlePath(const QString& mp3, const QString& extension);
    // An output that would overwrite the source or an MP3 made before; a given text with
    // nothing in it. Succeeded when there is none.
    static Outcome checkSource(const Source& source, const Plan& plan);
    // A place that holds a folder or a device; one that holds a file, unless the plan
    // replaces it. Succeeded when every output may be written.
    static Outcome checkTargets(const Plan& plan);
    // The outputs whose places hold a file already.
    static QStringList existingOutputs(const Plan& plan);
    // The text of a source read from its file or from standard input, a given one as it is;
    // NoText when it holds nothing but blanks.
    static Outcome readText(const Source& source, QString* text);
    // The same as a book: plain text, and standard input, are one chapter without a title.
    static Outcome readBook(const Source& source, Book* book);

    // Checks, reads and begins rendering. finished() follows, at once when the conversion
    // cannot begin.
    void start();
    void cancel();

    Progress progress() const;
    bool isRendering() const;

  signals:
    // The voice no longer speaks into the file. wavComplete is false when the rendering
    // failed or was cancelled.
    void renderingDone(bool wavComplete);
    // A voice tag of the text took over, as SpVoice::VoiceChange.
    void VoiceChange(int streamNumber, const QVariant& streamPosition,
                     const SpObjectToken& voiceObjectToken);
    void progressed(const ConversionJob::Progress& progress);
    void finished(const Outcome& outcome);

  private:
    Outcome begin();
    void onConversionFinished(Outcome::Code code, const QString& description);
    Outcome writeSubtitles() const;
    void end(const Outcome& outcome);

    SpVoice& m_voice;
    Source m_source;
    Plan m_plan;
    QString m_text;
    std::unique_ptr<Conversion> m_conversion;
    QList<Subtitles::Sentence> m_sentences;
    QTimer m_ticker;
    bool m_over = false;
};
