#pragma once

#include <QString>

// Layout of PCM samples: 8-bit samples are unsigned, 16-bit ones signed little-endian,
// channels interleaved.
struct PcmFormat {
    int sampleRate = 22050;
    int bitsPerSample = 16;
    int channels = 1;

    int bytesPerFrame() const { return bitsPerSample / 8 * channels; }
    bool operator==(const PcmFormat&) const = default;
};

// The 36 Speech API format codes: 4 to 39, for each rate 8-bit mono, 8-bit stereo,
// 16-bit mono, 16-bit stereo.
namespace AudioFormats {
constexpr int FirstCode = 4;
constexpr int LastCode = 39;
constexpr int DefaultCode = 22; // SAFT22kHz16BitMono

bool isValidCode(int code);
PcmFormat fromCode(int code);         // throws Failure for a code outside 4..39
QString name(int code);               // "SAFT22kHz16BitMono"; empty for an invalid code
int codeFor(const PcmFormat& format); // exact code of a format; 0 when none
} // namespace AudioFormats
