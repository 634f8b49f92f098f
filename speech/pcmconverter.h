#pragma once

#include "audioformat.h"

#include <QByteArray>
#include <QVarLengthArray>

struct soxr;

// Turns an engine's native PCM (signed 16-bit mono) into a stream's format: resampled
// with libsoxr, then widened to stereo and narrowed to 8 bits as the format asks.
class PcmConverter {
  public:
    PcmConverter(int inputRate, const PcmFormat& output); // throws Failure
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    // Appends the converted form of samples to out; gain scales the samples (1 = unchanged).
    void convert(const qint16* samples, qsizetype count, double gain, QByteArray& out);
    // Appends what the resampler still holds; call once at the end of a piece.
    void flush(QByteArray& out);

    static void appendSilence(const PcmFormat& format, qint64 frames, QByteArray& out);

  private:
    void encode(const qint16* samples, qsizetype count, QByteArray& out) const;

    PcmFormat m_output;
    soxr* m_resampler = nullptr;
    double m_ratio = 1.0;
    QVarLengthArray<qint16, 4096> m_scaled;
    QVarLengthArray<qint16, 8192> m_resampled;
};
