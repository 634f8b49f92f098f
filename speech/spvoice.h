#pragma once

#include "markup.h"
#include "streams.h"
#include "tokens.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class Engine;
class SpeechRenderer;
class QThread;
struct Prosody;
namespace mandarin {
class Lexicon;
}
class QTimer;
class SpVoice;
struct SpeechJob;

// One text the voice speaks into a stream of the caller's. Its notifications go to this
// object alone, on the voice's thread, and its failure is its own. Destroying it stops the
// speech. Create it with SpVoice::Speak(text, flags, into), on the voice's thread.
class SpeechTask : public QObject {
    Q_OBJECT
  public:
    ~SpeechTask() override;

    int streamNumber() const;
    // Waits until the text is rendered; -1 waits without limit, false when the time ran out
    // first. Throws the failure of this stream, at every call.
    bool wait(int msTimeout);
    bool isDone() const;
    // Stops the speech without waiting for it: dropped when still queued, cut short when
    // being spoken. EndStream follows from the event loop, as always.
    void cancel();

  signals:
    // As the voice's signals of the same names, for this stream only.
    void EndStream(int streamNumber, const QVariant& streamPosition);
    void VoiceChange(int streamNumber, const QVariant& streamPosition,
                     const SpObjectToken& voiceObjectToken);
    void StreamFailed(int streamNumber, const QString& description);
    void Progress(int streamNumber, qint64 charactersDone, qint64 charactersTotal);
    void Word(int streamNumber, const QVariant& streamPosition, int characterPosition, int length);
    void Sentence(int streamNumber, const QVariant& streamPosition, int characterPosition,
                  int length);

  private:
    friend class SpVoice;
    SpeechTask(SpVoice& voice, std::shared_ptr<SpeechJob> job);

    QPointer<SpVoice> m_voice;
    std::shared_ptr<SpeechJob> m_job;
};

// Where the sentence that starts at from ends in text, as Sentence tells it: at its closing
// mark, an empty line or, in markup, a paragraph; tags after its last word are not part of it.
qsizetype sentenceEnd(const QString& text, qsizetype from, bool markup);
// The same in plain text, with the quotes and brackets the sentence closes with: what the
// Mandarin reader takes at a time.
qsizetype closedSentenceEnd(const QString& text, qsizetype from);

// The voice: speaks text with one of the installed voices into an audio device or a file.
// Rendering runs on a worker thread of its own; notifications arrive on the thread the
// voice lives in.
class SpVoice : public QObject {
    Q_OBJECT
  public:
    enum SpeechVoiceSpeakFlags {
        SVSFDefault = 0,
        SVSFlagsAsync = 1,
        SVSFPurgeBeforeSpeak = 2,
        SVSFIsFilename = 4,
        SVSFIsXML = 8,
        SVSFIsNotXML = 16,
    };
    enum SpeechRunState { SRSEDone = 1, SRSEIsSpeaking = 2 };
    static constexpr int MinRate = -10;
    static constexpr int MaxRate = 10;

    explicit SpVoice(QObject* parent = nullptr);
    ~SpVoice() override;

    SpObjectTokens GetVoices() const;
    SpObjectTokens GetAudioOutputs() const;

    // Why GetAudioOutputs found none although a sound server is named: it does not answer.
    // Empty when it answered or when there is none.
    QString audioOutputsFault() const;

    SpObjectToken Voice() const;
    void setVoice(const SpObjectToken& voice);
    SpObjectToken AudioOutput() const;
    void setAudioOutput(const SpObjectToken& output);
    std::shared_ptr<SpBaseStream> AudioOutputStream() const;
    void setAudioOutputStream(std::shared_ptr<SpBaseStream> stream);
    bool AllowAudioOutputFormatChangesOnNextSet() const;
    void setAllowAudioOutputFormatChangesOnNextSet(bool allow);
    int Rate() const;
    void setRate(int rate);

    // Returns the stream number. A null text with the purge flag only silences the voice.
    int Speak(const QString& text, int flags = SVSFDefault);
    // Speaks into a stream of the caller's rather than the voice's own, in that stream's
    // format; what happens to it is told by the task alone. listen gets the task before the
    // voice may begin: words and sentences are only told to what is connected by then.
    // Null for a null text.
    std::unique_ptr<SpeechTask> Speak(const QString& text, int flags,
                                      std::shared_ptr<SpBaseStream> into,
                                      const std::function<void(SpeechTask&)>& listen = {});
    // Waits for everything queued to be rendered; -1 waits without limit. Throws the failure
    // of the stream spoken last with Speak(text, flags), once.
    bool WaitUntilDone(int msTimeout);
    SpeechRunState RunningState() const;

    // Speed factor of a rate step: 3 at 10, 1/3 at -10.
    static double speedForRate(int rate);

    // The user's readings, for the Mandarin voices; for what is spoken from now on.
    void setLexicon(std::shared_ptr<const mandarin::Lexicon> lexicon);
    std::shared_ptr<const mandarin::Lexicon> lexicon() const;
    // Whether the chosen voice reads Chinese: its text then goes through the Mandarin reader,
    // which chooses each character's reading and says numbers and symbols in words.
    bool readsMandarin() const;
    // On by default; off leaves Mandarin to the engine alone, as other voices are, to
    // measure what the reader costs.
    void setMandarinReader(bool on);

  signals:
    void EndStream(int streamNumber, const QVariant& streamPosition);
    void VoiceChange(int streamNumber, const QVariant& streamPosition,
                     const SpObjectToken& voiceObjectToken);
    // A stream could not be rendered to its end.
    void StreamFailed(int streamNumber, const QString& description);
    // The output devices may have changed: GetAudioOutputs tells which there are now.
    void AudioOutputsChanged();
    // Share of a stream's text rendered so far.
    void Progress(int streamNumber, qint64 charactersDone, qint64 charactersTotal);
    // A word or a sentence begins: on a device when it is heard, for a file as soon as it is
    // known. streamPosition is the byte of the stream's audio data (after any file header,
    // counted like EndStream's) where its sound starts. characterPosition and length count
    // UTF-16 units of the text as it was passed to Speak, markup included. A sentence runs to
    // its closing mark; a word covers what is written between spaces, without the punctuation
    // that closes it, or one Chinese or Japanese character.
    void Word(int streamNumber, const QVariant& streamPosition, int characterPosition, int length);
    void Sentence(int streamNumber, const QVariant& streamPosition, int characterPosition,
                  int length);

  private:
    friend class SpeechRenderer;
    friend class SpeechTask;

    // What happens at a point of a stream: told at once for a file, once heard on a device.
    struct Notification {
        enum class Kind { Word, Sentence, VoiceChange };
        Kind kind = Kind::Word;
        int streamNumber = 0;
        qint64 streamPosition = 0;
        int characterPosition = 0;
        int length = 0;
        SpObjectToken voice;
        std::shared_ptr<SpeechJob> job; // tells who hears of it
    };
    struct Heard {
        Notification notification;
        qint64 bytesPerSecond = 1;
        bool due = false; // its stream has been played to the end
    };
    // A notification may come this much after its sound, so that one wake-up hands on a few.
    static constexpr int HeardSlackMs = 2;
    static constexpr int PurgeLimitMs = 3000;

    // A job for the text, numbered but not queued yet; null for a null text.
    std::shared_ptr<SpeechJob> prepare(const QString& text, int flags,
                                       std::shared_ptr<SpBaseStream> stream, bool ownListener);
    void enqueue(std::shared_ptr<SpeechJob> job);
    // From the rendering thread.
    void notify(const Notification& notification, SpeechJob& job);
    bool isWanted(Notification::Kind kind, SpeechJob& job) const;
    // From the rendering thread: what a stream played to its end still owes is due, what a
    // stopped one owes is dropped.
    void endHeard(int streamNumber, bool heardToEnd);
    void deliverHeard();
    void emitNotification(const Notification& notification);
    // On the voice's thread: to the job's task when it has one, else to the voice's signals.
    void emitEnd(SpeechJob& job, qint64 position);
    void emitFailure(SpeechJob& job, const QString& description);
    void emitProgress(SpeechJob& job, qint64 done, qint64 total);
    // Ends a job that will not be rendered (dropped from the queue, or the voice is going);
    // its end of stream comes from the event loop, like every other.
    void dropQueued(const std::shared_ptr<SpeechJob>& job);
    void cancel(const std::shared_ptr<SpeechJob>& job);

    void purge();
    void workerLoop();
    void render(SpeechJob& job);
    void speakMandarin(SpeechRenderer& renderer, Engine& engine, const QString& key,
                       const SpeechSegment& segment, Prosody prosody, double gain,
                       const SpeechJob& job);
    SpObjectToken resolveVoice(const QString& name, const SpObjectToken& fallback) const;
    static Engine* engineFor(const SpObjectToken& voice, QString* key);
    static bool readsMandarin(Engine& engine, const QString& key);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::shared_ptr<SpeechJob>> m_queue;
    std::shared_ptr<SpeechJob> m_current;
    std::atomic<bool> m_cancelled{false};
    bool m_quit = false;
    std::shared_ptr<SpeechJob> m_lastSpoken; // by Speak(text, flags)
    bool m_lastFailureTold = false;

    SpObjectToken m_voice;
    std::shared_ptr<const mandarin::Lexicon> m_lexicon;
    bool m_mandarinReader = true;
    SpObjectToken m_output;
    std::shared_ptr<SpBaseStream> m_stream;
    bool m_allowFormatChanges = true;
    int m_rate = 0;
    int m_nextStreamNumber = 1;

    std::mutex m_heardLock;
    std::deque<Heard> m_heard;
    std::shared_ptr<SpBaseStream> m_heardStream; // the device stream being rendered
    QTimer* m_heardTimer = nullptr;

    QThread* m_worker = nullptr;
};
