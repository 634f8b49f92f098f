#pragma once

#include "engine.h"

#include <QMap>
#include <mutex>

struct cst_voice_struct;

// The voices built into Debian's flite libraries. flite is not made for concurrent use,
// so every call goes through one lock.
class FliteEngine : public Engine {
  public:
    FliteEngine();

    QString name() const override { return QStringLiteral("Flite"); }
    QList<EngineVoice> voices() const override { return m_voices; }
    int sampleRate(const QString& voiceKey) const override;
    void synthesize(const QString& voiceKey, const QString& text, const Prosody& prosody,
                    PcmSink& sink) override;

    // Where the piece of text from `from` that flite gets at once ends: after a line or a
    // sentence, else after the last space within a limit, never inside a character.
    static qsizetype pieceEnd(const QString& text, qsizetype from);

  private:
    struct LoadedVoice {
        cst_voice_struct* voice = nullptr;
        int sampleRate = 16000;
        float pitchMean = 100.0f;
        float durationStretch = 1.0f;
    };

    QList<EngineVoice> m_voices;
    QMap<QString, LoadedVoice> m_loaded;
    std::mutex m_lock;
};
