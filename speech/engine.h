#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Tuning of one piece of speech, already resolved from the voice's rate and the markup.
struct Prosody {
    double speed = 1.0;       // 1 is the engine's normal speed; engines clamp to what they can
    double pitchFactor = 1.0; // 1 is the voice's normal pitch
    // The piece ends the text: it closes with the pause of a sentence's end, as it would
    // were more text to follow, so that texts spoken one after the other add up to the whole.
    bool endsText = false;
};

struct EngineVoice {
    QString key;         // unique within its engine
    QString description; // readable, names the engine and the language
    QString language;    // BCP 47 style tag, lower case ("en-us", "cmn")
};

// Receives native PCM: signed 16-bit mono at the engine's rate for the voice.
class PcmSink {
  public:
    virtual ~PcmSink() = default;
    // Returns false to make the engine stop as soon as it can.
    virtual bool consume(const qint16* samples, qsizetype count) = 0;
    // How far the engine is in the text handed to synthesize (UTF-16 index).
    virtual void reached(qsizetype) {}
    enum class Boundary { Word, Sentence };
    // A word of the text handed to synthesize, [position, position + length) in UTF-16 units,
    // or a sentence starting at position, begins at sample (counted from the start of that
    // text). Comes before the samples it points at.
    virtual void boundary(Boundary, qsizetype /*position*/, qsizetype /*length*/,
                          qint64 /*sample*/) {}
};

// One speech engine. Engines keep their library's global state to themselves, so every
// call is safe from any one thread at a time.
class Engine {
  public:
    virtual ~Engine() = default;
    virtual QString name() const = 0;
    virtual QList<EngineVoice> voices() const = 0;
    virtual int sampleRate(const QString& voiceKey) const = 0;
    // Speaks text (plain, never markup) into sink. Throws Failure when the engine refuses.
    virtual void synthesize(const QString& voiceKey, const QString& text, const Prosody& prosody,
                            PcmSink& sink) = 0;
};

// The engines found on this machine, in a fixed order. They live until the program ends.
const QList<Engine*>& installedEngines();
