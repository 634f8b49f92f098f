#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <vector>

// MPEG audio Layer III frames as they lie in a file, and the information frame that tells
// players the stream's length, where to seek, and which samples at either end are no part
// of the sound.
namespace Mp3Info {

enum class Version { Mpeg1, Mpeg2, Mpeg25 };

struct FrameHeader {
    quint32 word = 0; // the four header bytes, first byte highest
    Version version = Version::Mpeg1;
    int bitrate = 0; // kbit/s
    int sampleRate = 0;
    bool mono = false;
    int size = 0; // bytes, header included
    int samples = 0;
};

// The header at the start of bytes, when they hold a Layer III frame's header.
std::optional<FrameHeader> parseHeader(QByteArrayView bytes);

// Follows a stream of frames as it arrives in pieces and keeps what its information frame
// needs.
class StreamScan {
  public:
    // False when the bytes do not go on as frames of the kind the stream began with.
    bool add(QByteArrayView bytes);
    // True when the stream holds frames and ends where its last frame ends.
    bool complete() const { return m_pending.isEmpty() && frames() > 0; }

    const FrameHeader& first() const { return m_first; }
    qint64 frames() const { return qint64(m_offsets.size()); }
    qint64 bytes() const { return m_bytes; }
    qint64 offset(qint64 frame) const { return m_offsets[size_t(frame)]; }
    bool constantBitrate() const { return m_constantBitrate; }
    quint16 crc() const { return m_crc; }

  private:
    QByteArray m_pending;
    FrameHeader m_first;
    std::vector<qint64> m_offsets;
    qint64 m_bytes = 0;
    bool m_constantBitrate = true;
    quint16 m_crc = 0;
};

// lame 3.100's start delay, at every sample rate, in samples.
constexpr int LameDelay = 576;

// Samples the encoder put in front of the sound and behind it.
struct Gap {
    int delay = 0;
    int padding = 0;
};

// The frame to put in front of the scanned stream: a frame of the stream's own kind, large
// enough for the information, which decoders that do not read it play as silence.
// encoderVersion is the encoder's short version, such as "3.100".
QByteArray infoFrame(const StreamScan& stream, Gap gap, const QString& encoderVersion);

// CRC-16 as the information frame uses it (polynomial 0x8005, reflected, starting at 0).
quint16 crc16(QByteArrayView bytes, quint16 crc = 0);

} // namespace Mp3Info
