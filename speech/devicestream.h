#pragma once

#include "streams.h"

#include <QList>
#include <QObject>
#include <QString>

struct pa_stream;

// An output device of the sound server: its name there and the description users see.
struct AudioDevice {
    QString id;
    QString description;
    bool isNull() const { return id.isEmpty(); }
};

// The sound server's output devices, its default one first; none when no server answers.
// Asks the server afresh at every call.
QList<AudioDevice> audioOutputDevices();
// Why the last call above found no device although a sound server was named: it does not
// answer. Empty when there was no server at all, or when it answered.
QString audioOutputFault();

// Tells, on the thread of each receiver, that the list above may have changed: a device
// came or went, the default changed, or the server went away or came back.
class AudioDeviceWatcher : public QObject {
    Q_OBJECT
  signals:
    void changed();
};
AudioDeviceWatcher& audioDeviceWatcher();

// Speech played on an output device of the sound server. A stream to the device exists only
// while a stream of speech is rendered; it stays on that device and fails when the device
// goes away, rather than be moved to another one.
class SpAudioDeviceStream : public SpBaseStream {
  public:
    explicit SpAudioDeviceStream(AudioDevice device);
    ~SpAudioDeviceStream() override;

    const AudioDevice& device() const { return m_device; }

    void beginSpeech(const PcmFormat& format) override;
    void write(const QByteArray& pcm, const std::atomic<bool>& cancelled) override;
    void endSpeech(const std::atomic<bool>& cancelled) override;
    qint64 bytesHeard() const override;

  private:
    void failIfBroken() const;
    void waitUntilPlayed(const std::atomic<bool>& cancelled);
    qint64 heard() const;
    void closeStream();

    AudioDevice m_device;
    // Read and changed with the sound server's lock held; only the rendering thread opens
    // and closes the stream.
    pa_stream* m_stream = nullptr;
    PcmFormat m_format;
    qint64 m_bytesWritten = 0;
    mutable qint64 m_heard = 0;
    bool m_playedOut = false;
};
