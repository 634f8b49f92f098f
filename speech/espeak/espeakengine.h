#pragma once

#include "engine.h"

#include <mutex>

// Voices of the espeak-ng library. The library has one global state, so every call goes
// through one lock.
class EspeakEngine : public Engine {
  public:
    EspeakEngine();
    ~EspeakEngine() override;

    bool isAvailable() const { return m_sampleRate > 0; }
    QString name() const override { return QStringLiteral("eSpeak NG"); }
    QList<EngineVoice> voices() const override { return m_voices; }
    int sampleRate(const QString&) const override { return m_sampleRate; }
    void synthesize(const QString& voiceKey, const QString& text, const Prosody& prosody,
                    PcmSink& sink) override;

  private:
    void selectVoice(const QString& voiceKey);

    int m_sampleRate = 0;
    QList<EngineVoice> m_voices;
    std::mutex m_lock;
};
