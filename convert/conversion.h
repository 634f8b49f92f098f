#pragma once

#include "audioformat.h"
#include "id3tag.h"
#include "outcome.h"
#include "tokens.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class EncoderFeed;
class Mp3Encoder;
class SpFileStream;
class SpVoice;
class SpeechTask;

// Turns a text into a WAV file and an MP3 file: the voice renders into the WAV while lame
// already encodes what is written. Both files appear under their names only when both are
// whole, together; until then they are hidden beside them, so a failure or a cancel never
// touches a file that was there before.
class Conversion : public QObject {
    Q_OBJECT
  public:
    // Succeeded, Cancelled, RenderingFailed or EncodingFailed.
    using Outcome = ::Outcome::Code;

    struct Request {
        QString text;
        int speakFlags = 0;
        int formatCode = AudioFormats::DefaultCode;
        QString wavPath;
        QString mp3Path;
        QString encoder; // empty: no encoder found; the WAV is still made
        int encoderProcesses = 1;
        qint64 wavSizeLimit = 0; // 0: what a WAV header can state
        // Written into the MP3. An empty title becomes the MP3's name without its extension,
        // an empty artist the voice's description; the encoder names itself.
        Mp3Tags tags;
        bool keepWav = true; // false: the WAV only feeds the encoder
        bool replace = true; // false: a result whose name is taken fails
    };

    Conversion(SpVoice& voice, Request request, QObject* parent = nullptr);
    ~Conversion() override;

    // Begins rendering. Throws Failure when it cannot even begin.
    void start();
    void cancel();

    double renderedShare() const;
    double encodedShare() const;
    bool isRendering() const { return m_rendering; }
    // The voice's number for the text being rendered, once started.
    int streamNumber() const { return m_streamNumber; }
    // Frames in the WAV, once it is whole.
    qint64 totalFrames() const { return m_totalFrames; }

    // Seconds of speech the text will roughly make; an upper estimate.
    static double estimatedSeconds(const QString& text, int rate);
    // The most characters any format at any rate lets a conversion begin with.
    static qint64 longestText();

  signals:
    // The voice no longer speaks into the file. wavComplete is false when the rendering
    // failed or was cancelled.
    void renderingDone(bool wavComplete);
    // What the voice tells of the text while it renders it, as SpVoice's signals of the same
    // names. Words and sentences are told only when connected before start().
    void VoiceChange(int streamNumber, const QVariant& streamPosition,
                     const SpObjectToken& voiceObjectToken);
    void Word(int streamNumber, const QVariant& streamPosition, int characterPosition, int length);
    void Sentence(int streamNumber, const QVariant& streamPosition, int characterPosition,
                  int length);
    void progressChanged();
    void finished(Conversion::Outcome outcome, const QString& description);

  private:
    void listen(SpeechTask& task);
    void onEndStream();
    void onEncoderFinished(const ::Outcome& encoded);
    void finish(Outcome outcome, const QString& description);
    void endRendering(bool wavComplete);
    void dropEncoder();
    void removeTemporaryFiles();
    // Puts the WAV (when kept) and, when it is whole, the MP3 in place.
    ::Outcome placeResults(bool mp3Whole);
    QString encoderMessage(QString description) const;

    SpVoice& m_voice;
    Request m_request;
    QString m_temporaryWav;
    QString m_temporaryMp3;
    std::shared_ptr<SpFileStream> m_stream;
    std::unique_ptr<Mp3Encoder> m_encoder;
    // The stream feeds the encoder through it; the voice may keep the stream longer.
    std::shared_ptr<EncoderFeed> m_feed;
    std::unique_ptr<SpeechTask> m_task;
    int m_streamNumber = 0;
    bool m_rendering = false;
    bool m_over = false;
    qint64 m_charactersDone = 0;
    qint64 m_charactersTotal = 0;
    qint64 m_totalFrames = 0;
    std::optional<QString> m_encoderFailure; // the encoder gave up while the voice rendered
};
