/*
 * Reads MPEG audio layer III frame headers, scans a stream of frames, and builds the information
 * frame placed in front of the joined audio. StreamScan::add takes the bytes in pieces of any
 * size, keeps an incomplete frame until the rest arrives, and rejects anything that is not a frame
 * header or that changes version, sample rate or channel mode. While scanning it records each
 * frame's offset, the byte total, whether the bitrate stays the same, and a running CRC. infoFrame
 * uses these with the first header to fill a Xing or Info header with a 100-entry seek table, and
 * a LAME section holding the delay and padding.
 */
#include "mp3info.h"

#include <algorithm>
#include <array>

namespace Mp3Info {

namespace {

// Bitrates in kbit/s, indexed by the header's 4-bit field; parseHeader rejects indexes 0 and 15.
constexpr std::array<int, 15> Mpeg1Bitrates{0,   32,  40,  48,  56,  64,  80, 96,
                                            112, 128, 160, 192, 224, 256, 320};
constexpr std::array<int, 15> Mpeg2Bitrates{0,  8,  16, 24,  32,  40,  48, 56,
                                            64, 80, 96, 112, 128, 144, 160};
// Indexed by the 2-bit rate field; MPEG-2 halves these rates and MPEG-2.5 quarters them.
constexpr std::array<int, 3> Mpeg1Rates{44100, 48000, 32000};

constexpr int XingFlags = 0x0f; // frame count, byte count, seek table, quality
constexpr int TocEntries = 100;
// The tag, flags, frame count, byte count, seek table and quality: 120 bytes.
constexpr int XingBytes = 4 + 4 + 4 + 4 + TocEntries + 4;
constexpr int LameBytes = 36;
// The LAME section ends with two bytes that hold the CRC of the bytes before them.
constexpr int TagCrcBytes = 2;

const std::array<int, 15>& bitratesOf(Version version) {
    return version == Version::Mpeg1 ? Mpeg1Bitrates : Mpeg2Bitrates;
}

int frameSize(Version version, int bitrate, int sampleRate, bool padding) {
    // MPEG-1 at 128 kbit/s and 44100 Hz gives 144000 * 128 / 44100 = 417 bytes after truncation,
    // 418 with padding.
    const int factor = version == Version::Mpeg1 ? 144000 : 72000;
    return factor * bitrate / sampleRate + (padding ? 1 : 0);
}

// Where the information begins: after the header and the side information of a frame
// without a checksum.
int sideInfoEnd(const FrameHeader& header) {
    // An MPEG-1 stereo frame's information begins at byte 36; a mono one at byte 21.
    if (header.version == Version::Mpeg1)
        return 4 + (header.mono ? 17 : 32);
    return 4 + (header.mono ? 9 : 17);
}

void put32(QByteArray& out, qsizetype at, quint32 value) {
    // Big-endian, as every field of the frame is.
    for (int i = 0; i < 4; ++i)
        out[at + i] = char(value >> (24 - 8 * i));
}

void put16(QByteArray& out, qsizetype at, quint16 value) {
    out[at] = char(value >> 8);
    out[at + 1] = char(value);
}

// A lookup table for a bit-reversed CRC-16, built at compile time; crc16 consumes one byte per
// step with it.
constexpr std::array<quint16, 256> CrcTable = [] {
    std::array<quint16, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = value & 1 ? (value >> 1) ^ 0xa001 : value >> 1;
        table[i] = quint16(value);
    }
    return table;
}();

} // namespace

quint16 crc16(QByteArrayView bytes, quint16 crc) {
    // The crc argument carries the value of earlier bytes, so a CRC can run across chunk
    // boundaries.
    for (const char byte : bytes)
        crc = quint16((crc >> 8) ^ CrcTable[(crc ^ quint8(byte)) & 0xff]);
    return crc;
}

std::optional<FrameHeader> parseHeader(QByteArrayView bytes) {
    if (bytes.size() < 4)
        return std::nullopt;
    FrameHeader header;
    header.word = quint32(quint8(bytes[0])) << 24 | quint32(quint8(bytes[1])) << 16 |
                  quint32(quint8(bytes[2])) << 8 | quint32(quint8(bytes[3]));
    const quint32 word = header.word;
    const int versionBits = (word >> 19) & 3;
    const int layerBits = (word >> 17) & 3;
    const int bitrateIndex = (word >> 12) & 15;
    const int rateIndex = (word >> 10) & 3;
    // Rejects a missing 11-bit sync, the reserved version, any layer but III, a free or invalid
    // bitrate, and the reserved sample rate.
    if ((word >> 21) != 0x7ff || versionBits == 1 || layerBits != 1 || bitrateIndex == 0 ||
        bitrateIndex == 15 || rateIndex == 3)
        return std::nullopt;
    header.version = versionBits == 3   ? Version::Mpeg1
                     : versionBits == 2 ? Version::Mpeg2
                                        : Version::Mpeg25;
    const int divisor = header.version == Version::Mpeg1   ? 1
                        : header.version == Version::Mpeg2 ? 2
                                                           : 4;
    // For example, MPEG-2 with rate index 1 gives 48000 / 2 = 24000 Hz.
    header.sampleRate = Mpeg1Rates[size_t(rateIndex)] / divisor;
    header.bitrate = bitratesOf(header.version)[size_t(bitrateIndex)];
    // Channel mode 3 is single channel.
    header.mono = ((word >> 6) & 3) == 3;
    header.size = frameSize(header.version, header.bitrate, header.sampleRate, (word >> 9) & 1);
    header.samples = header.version == Version::Mpeg1 ? 1152 : 576;
    return header;
}

bool StreamScan::add(QByteArrayView bytes) {
    m_pending.append(bytes);
    qsizetype at = 0;
    // At least the four bytes of a header are needed before a frame is examined.
    while (m_pending.size() - at >= 4) {
        const auto header = parseHeader(QByteArrayView(m_pending).sliced(at));
        // Bytes that are not a header fail the scan; it never searches ahead for a sync.
        if (!header)
            return false;
        if (m_offsets.empty())
            m_first = *header;
        else if (header->version != m_first.version || header->sampleRate != m_first.sampleRate ||
                 header->mono != m_first.mono)
            return false;
        // A frame whose rest has not arrived stays pending until the next call.
        if (m_pending.size() - at < header->size)
            break;
        m_constantBitrate = m_constantBitrate && header->bitrate == m_first.bitrate;
        m_crc = crc16(QByteArrayView(m_pending).sliced(at, header->size), m_crc);
        // Offsets are counted from the first audio frame, without the information frame; the seek
        // table adds its size.
        m_offsets.push_back(m_bytes);
        m_bytes += header->size;
        at += header->size;
    }
    // Only whole frames are dropped from the buffer.
    m_pending.remove(0, at);
    return true;
}

QByteArray infoFrame(const StreamScan& stream, Gap gap, const QString& encoderVersion) {
    const FrameHeader& audio = stream.first();
    const int start = sideInfoEnd(audio);
    const int needed = start + XingBytes + LameBytes;
    const auto& bitrates = bitratesOf(audio.version);
    // The audio's own bitrate where the information fits, so that a player which judges a
    // stream by its first frame is not misled; else the least that holds it.
    int index = int((audio.word >> 12) & 15);
    // For MPEG-2 mono at 22050 Hz and 32 kbit/s, 169 bytes are needed: 32 gives 104, 48 gives 156,
    // so the frame uses 56 kbit/s for 182 bytes.
    while (frameSize(audio.version, bitrates[size_t(index)], audio.sampleRate, false) < needed)
        ++index;
    const int size = frameSize(audio.version, bitrates[size_t(index)], audio.sampleRate, false);

    // The audio's header with this bitrate, and no checksum, padding or mode extension.
    const quint32 word = (audio.word & ~quint32(0x0001f230)) | 0x00010000 | quint32(index) << 12;
    QByteArray frame(size, '\0');
    put32(frame, 0, word);

    // The byte total includes the information frame itself.
    const qint64 totalBytes = size + stream.bytes();
    qsizetype at = start;
    frame.replace(at, 4, stream.constantBitrate() ? "Info" : "Xing");
    put32(frame, at + 4, XingFlags);
    put32(frame, at + 8, quint32(stream.frames()));
    put32(frame, at + 12, quint32(totalBytes));
    for (int i = 0; i < TocEntries; ++i) {
        // Entry i is where the frame at i percent of the frames lies, as a share of the whole file
        // scaled to 0 to 255; with 1000 frames, entry 50 points at frame 500.
        const qint64 offset = size + stream.offset(stream.frames() * i / TocEntries);
        frame[at + 16 + i] = char(std::min<qint64>(255, offset * 256 / totalBytes));
    }
    // Quality (at + 116) is left unknown.
    at += XingBytes;

    // "LAME" and the version cut to 9 bytes, such as "LAME3.100".
    const QByteArray version = (QStringLiteral("LAME") + encoderVersion).toLatin1().left(9);
    frame.replace(at, version.size(), version);
    frame[at + 9] = char(stream.constantBitrate() ? 1 : 0); // revision 0; CBR, or unknown
    frame[at + 20] = char(std::min(255, audio.bitrate));
    // Delay and padding, 12 bits each, are packed into three bytes.
    const quint32 gapBits = quint32(gap.delay & 0xfff) << 12 | quint32(gap.padding & 0xfff);
    frame[at + 21] = char(gapBits >> 16);
    frame[at + 22] = char(gapBits >> 8);
    frame[at + 23] = char(gapBits);
    put32(frame, at + 28, quint32(totalBytes));
    // The CRC of every audio frame, computed during the scan.
    put16(frame, at + 32, stream.crc());
    // The section's own CRC covers the frame from its first byte up to this field.
    put16(frame, at + 34, crc16(QByteArrayView(frame).first(at + LameBytes - TagCrcBytes)));
    return frame;
}

} // namespace Mp3Info
