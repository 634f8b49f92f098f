#pragma once

#include "audioformat.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>

struct sf_private_tag;

// The Type of a stream's format: one of the 36 format codes.
class SpAudioFormat {
  public:
    int Type() const { return m_type.load(); }
    void setType(int code); // throws Failure for a code outside 4..39
    PcmFormat pcm() const { return AudioFormats::fromCode(m_type.load()); }

  private:
    std::atomic<int> m_type{AudioFormats::DefaultCode};
};

// Where a voice's speech goes. The voice's worker thread calls the rendering side; the
// user-interface thread sets the format and owns the stream.
class SpBaseStream {
  public:
    virtual ~SpBaseStream() = default;

    SpAudioFormat& Format() { return m_format; }

    // Rendering side. Each throws Failure with a description fit for the user.
    virtual PcmFormat speechFormat() const { return m_format.pcm(); }
    virtual void beginSpeech(const PcmFormat&) {}
    virtual void write(const QByteArray& pcm, const std::atomic<bool>& cancelled) = 0;
    // Returns when what was written has been delivered, or at once when cancelled.
    virtual void endSpeech(const std::atomic<bool>&) {}
    // Bytes of the current speech that have been played out loud so far, by the device's own
    // clock; -1 for a stream that is not heard (a file). Safe to call from any thread.
    virtual qint64 bytesHeard() const { return -1; }

  private:
    SpAudioFormat m_format;
};

// A WAV file written through libsndfile.
class SpFileStream : public SpBaseStream {
  public:
    enum FileMode {
        SSFMOpenForRead = 0,
        SSFMOpenReadWrite = 1,
        SSFMCreate = 2,
        SSFMCreateForWrite = 3
    };

    // The largest data chunk a WAV header can state.
    static constexpr qint64 DefaultSizeLimit = 0xFFFFFFFFLL - 44;

    SpFileStream() = default;
    ~SpFileStream() override;

    // Creates or replaces fileName as a WAV file in the format set before.
    void Open(const QString& fileName, int fileMode = SSFMCreateForWrite, bool doEvents = false);
    // Completes the file. A stream released without Close is abandoned and its file removed.
    void Close();
    // Gives the file up now, removing it, as when the speech written to it failed.
    void Discard();

    qint64 dataBytes() const;
    // Where the samples begin in the file.
    qint64 dataOffset() const;
    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }
    // The name messages speak of, when the file is written under another one first.
    void setDisplayName(const QString& name) { m_displayName = name; }
    // Sees every block of samples once it is in the file, on the rendering thread.
    void setObserver(std::function<void(const QByteArray&)> observer) {
        m_observer = std::move(observer);
    }

    PcmFormat speechFormat() const override;
    void write(const QByteArray& pcm, const std::atomic<bool>& cancelled) override;

  private:
    void discard();
    QString shownName() const { return m_displayName.isEmpty() ? m_fileName : m_displayName; }

    mutable std::mutex m_lock;
    sf_private_tag* m_file = nullptr;
    int m_fd = -1;
    QString m_fileName;
    PcmFormat m_openFormat;
    qint64 m_dataBytes = 0;
    qint64 m_sizeLimit = DefaultSizeLimit;
    qint64 m_dataOffset = 0;
    QString m_displayName;
    std::function<void(const QByteArray&)> m_observer;
    QString m_failure;
};
