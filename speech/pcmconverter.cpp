/*
 * Turns engine samples into stream bytes in three stages: optional gain scaling into m_scaled,
 * resampling through a soxr handle only when the rates differ, then encode, which writes each
 * sample to every channel as unsigned 8-bit or little-endian 16-bit. The resampler holds samples
 * back between convert calls, so flush must follow the last convert of a piece to drain them and
 * clear the handle for the next piece.
 */
#include "pcmconverter.h"

#include "failure.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

PcmConverter::PcmConverter(int inputRate, const PcmFormat& output) : m_output(output) {
    // With equal rates m_resampler stays null, so convert encodes directly and flush does nothing.
    if (inputRate == output.sampleRate)
        return;
    // For example, 22050 Hz to 44100 Hz gives 2.0, which convert uses to size its output buffer.
    m_ratio = double(output.sampleRate) / inputRate;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    m_resampler = soxr_create(inputRate, output.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error)
        throw Failure(QStringLiteral("无法转换采样率（%1 Hz → %2 Hz）：%3")
                          .arg(inputRate)
                          .arg(output.sampleRate)
                          .arg(QString::fromUtf8(error)));
}

PcmConverter::~PcmConverter() {
    if (m_resampler)
        soxr_delete(m_resampler);
}

void PcmConverter::convert(const qint16* samples, qsizetype count, double gain, QByteArray& out) {
    if (gain != 1.0) {
        m_scaled.resize(count);
        for (qsizetype i = 0; i < count; ++i)
            m_scaled[i] = qint16(std::clamp(std::lround(samples[i] * gain), -32768L, 32767L));
        samples = m_scaled.constData();
    }
    if (!m_resampler) {
        encode(samples, count, out);
        return;
    }
    size_t consumed = 0;
    while (consumed < size_t(count)) {
        // Room for the expected output plus 64 spare samples; 100 remaining input samples at ratio
        // 2 give 264.
        m_resampled.resize(qsizetype(std::ceil((count - consumed) * m_ratio)) + 64);
        size_t taken = 0;
        size_t made = 0;
        soxr_process(m_resampler, samples + consumed, size_t(count) - consumed, &taken,
                     m_resampled.data(), size_t(m_resampled.size()), &made);
        encode(m_resampled.constData(), qsizetype(made), out);
        consumed += taken;
        // Stops when soxr neither takes input nor gives output, so the loop cannot spin forever.
        if (taken == 0 && made == 0)
            break;
    }
}

void PcmConverter::flush(QByteArray& out) {
    if (!m_resampler)
        return;
    m_resampled.resize(4096);
    for (;;) {
        size_t made = 0;
        soxr_process(m_resampler, nullptr, 0, nullptr, m_resampled.data(),
                     size_t(m_resampled.size()), &made);
        // Draining continues in 4096-sample chunks until soxr has nothing left.
        if (made == 0)
            break;
        encode(m_resampled.constData(), qsizetype(made), out);
    }
    soxr_clear(m_resampler);
}

void PcmConverter::encode(const qint16* samples, qsizetype count, QByteArray& out) const {
    const qsizetype start = out.size();
    out.resize(start + count * m_output.bytesPerFrame());
    char* target = out.data() + start;
    for (qsizetype i = 0; i < count; ++i) {
        for (int channel = 0; channel < m_output.channels; ++channel) {
            if (m_output.bitsPerSample == 8) {
                *target++ = char(quint8((int(samples[i]) + 32768) >> 8));
            } else {
                const quint16 value = quint16(samples[i]);
                *target++ = char(value & 0xff);
                *target++ = char(value >> 8);
            }
        }
    }
}

void PcmConverter::appendSilence(const PcmFormat& format, qint64 frames, QByteArray& out) {
    // Unsigned 8-bit silence sits at the midpoint 0x80; 16-bit silence is zero.
    const char fill = format.bitsPerSample == 8 ? char(0x80) : char(0);
    out.append(qsizetype(frames * format.bytesPerFrame()), fill);
}
