#pragma once

#include "streams.h"

#include <QAudioDevice>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <memory>
#include <mutex>

class QAudioSink;
class QIODevice;

// Speech played on an audio output device. The sink exists only while a stream of speech
// is rendered, and lives on the rendering thread.
class SpAudioDeviceStream : public SpBaseStream {
  public:
    explicit SpAudioDeviceStream(QAudioDevice device);
    ~SpAudioDeviceStream() override;

    const QAudioDevice& device() const { return m_device; }

    void beginSpeech(const PcmFormat& format) override;
    void write(const QByteArray& pcm, const std::atomic<bool>& cancelled) override;
    void endSpeech(const std::atomic<bool>& cancelled) override;
    qint64 bytesHeard() const override;

  private:
    void noteHeard();
    void failIfBroken();
    void closeSink();

    QAudioDevice m_device;
    std::unique_ptr<QAudioSink> m_sink;
    QIODevice* m_io = nullptr;
    PcmFormat m_format;
    qint64 m_bytesWritten = 0;
    QDeadlineTimer m_nextPresenceCheck;

    // What the sink last said it had played, and when; read from any thread.
    mutable std::mutex m_heardLock;
    qint64 m_heardUSecs = 0;
    QElapsedTimer m_sinceHeard;
    qint64 m_bytesPlayable = 0;
    qint64 m_heardBytesPerSecond = 0;
};
