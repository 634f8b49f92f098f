/*
 * Plays PCM through a sound server playback stream opened for each speech. beginSpeech connects
 * and waits for the stream to be ready, write pushes frame-aligned chunks as the server makes
 * room, and endSpeech drains, waits the rest out and closes. Every pa_ call runs under PulseLock,
 * and the polling waits release it between checks. Progress is reported as bytes heard, derived
 * from the stream's clock and clamped between the last value and the bytes written.
 */
#include "devicestream.h"

#include "failure.h"
#include "pulseserver.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>

namespace {
// A purge disconnects the stream, so a generous buffer costs no latency there.
constexpr int BufferMs = 400;
// How long writing or draining may make no progress before the device counts as stalled.
constexpr int StallLimitMs = 3000;
constexpr int PollMs = 5;

// Any depth other than 8 maps to signed 16-bit little-endian, matching PcmFormat's layouts.
pa_sample_spec toPulse(const PcmFormat& format) {
    return {format.bitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE, uint32_t(format.sampleRate),
            uint8_t(format.channels)};
}

// 22050 Hz, 16-bit mono gives 44100 bytes a second.
qint64 bytesPerSecond(const PcmFormat& format) {
    return qint64(format.sampleRate) * format.bytesPerFrame();
}

Failure deviceLost(const QString& description) {
    return Failure(QStringLiteral("音频输出设备 “%1” 已不可用，朗读中断").arg(description));
}

Failure deviceStalled(const QString& description) {
    return Failure(QStringLiteral("音频输出设备 “%1” 没有响应，朗读中断").arg(description));
}

// Wakes threads waiting on the mainloop so the connect loop checks the state again.
void signalLoop(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
} // namespace

SpAudioDeviceStream::SpAudioDeviceStream(AudioDevice device) : m_device(std::move(device)) {}

SpAudioDeviceStream::~SpAudioDeviceStream() {
    closeStream();
}

void SpAudioDeviceStream::beginSpeech(const PcmFormat& format) {
    // Releases any earlier stream before the counters are reset for the new speech.
    closeStream();
    PulseServer& server = PulseServer::instance();
    PulseLock lock;
    m_bytesWritten = 0;
    m_heard = 0;
    m_playedOut = false;
    pa_context* context = server.readyContext();
    const QString fault = context ? QString() : server.fault();
    // A missing device is reported first, with the server's fault added when there is one.
    if (m_device.isNull())
        throw Failure(fault.isEmpty() ? QStringLiteral("没有可用的音频输出设备")
                                      : QStringLiteral("没有可用的音频输出设备：") + fault);
    if (!context) {
        throw Failure(QStringLiteral("无法打开音频输出设备 “%1”：%2")
                          .arg(m_device.description,
                               fault.isEmpty() ? QStringLiteral("找不到声音服务器") : fault));
    }

    const pa_sample_spec sampleFormat = toPulse(format);
    pa_stream* stream = pa_stream_new(context, "Lirrato speech", &sampleFormat, nullptr);
    if (!stream)
        throw Failure(QStringLiteral("无法打开音频输出设备 “%1”").arg(m_device.description));
    pa_stream_set_state_callback(stream, signalLoop, server.loop());
    pa_buffer_attr buffer;
    buffer.maxlength = uint32_t(-1);
    // At 44100 bytes a second, the target is 17640 bytes; the fields set to -1 leave the server's
    // defaults.
    buffer.tlength = uint32_t(bytesPerSecond(format) * BufferMs / 1000);
    buffer.prebuf = uint32_t(-1);
    buffer.minreq = uint32_t(-1);
    buffer.fragsize = uint32_t(-1);
    // The user chose this device: when it goes away the speech ends there, instead of being
    // moved by the server to another one.
    const auto flags = pa_stream_flags_t(PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    const QByteArray name = m_device.id.toUtf8();
    pa_stream_state_t state = PA_STREAM_FAILED;
    // Waits for the stream to leave CREATING for at most AnswerLimitMs.
    if (pa_stream_connect_playback(stream, name.constData(), &buffer, flags, nullptr, nullptr) >=
        0) {
        const QDeadlineTimer limit(PulseServer::AnswerLimitMs);
        while ((state = pa_stream_get_state(stream)) == PA_STREAM_CREATING && !limit.hasExpired())
            server.waitUntil(limit);
    }
    if (state == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        throw deviceStalled(m_device.description);
    }
    if (state != PA_STREAM_READY) {
        // The context's error tells a device that no longer exists apart from other failures.
        const int error = pa_context_errno(context);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        if (error == PA_ERR_NOENTITY)
            throw Failure(QStringLiteral("音频输出设备 “%1” 已不存在").arg(m_device.description));
        throw Failure(QStringLiteral("无法打开音频输出设备 “%1”").arg(m_device.description));
    }
    // Set only on success, so after a throw write refuses to run.
    m_stream = stream;
    m_format = format;
}

// With the lock held.
void SpAudioDeviceStream::failIfBroken() const {
    if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
        throw deviceLost(m_device.description);
}

void SpAudioDeviceStream::write(const QByteArray& pcm, const std::atomic<bool>& cancelled) {
    if (!m_stream)
        throw Failure(QStringLiteral("音频输出设备没有打开"));
    const int frame = m_format.bytesPerFrame();
    qsizetype offset = 0;
    QDeadlineTimer stall(StallLimitMs);
    while (offset < pcm.size() && !cancelled.load()) {
        {
            PulseLock lock;
            failIfBroken();
            // Rounded down to whole frames so no frame is split across writes: 1001 bytes of room
            // at 2 bytes a frame gives 1000.
            const qsizetype room = qsizetype(pa_stream_writable_size(m_stream)) / frame * frame;
            const qsizetype chunk = std::min(room, pcm.size() - offset);
            if (chunk > 0) {
                if (pa_stream_write(m_stream, pcm.constData() + offset, size_t(chunk), nullptr, 0,
                                    PA_SEEK_RELATIVE) < 0)
                    throw deviceLost(m_device.description);
                offset += chunk;
                m_bytesWritten += chunk;
                // The stall limit counts only time without room, restarting after each accepted
                // chunk.
                stall.setRemainingTime(StallLimitMs);
                continue;
            }
        }
        if (stall.hasExpired())
            throw deviceStalled(m_device.description);
        // Sleeps with the lock released so the mainloop thread can take it.
        QThread::msleep(PollMs);
    }
}

void SpAudioDeviceStream::endSpeech(const std::atomic<bool>& cancelled) {
    if (!m_stream)
        return;
    // Closes the stream also when waiting throws or is cancelled.
    auto close = qScopeGuard([this] { closeStream(); });
    if (!cancelled.load())
        waitUntilPlayed(cancelled);
}

// Until all that was written has been played. A drain starts the playback of a text shorter
// than the buffer, which the server would otherwise wait to fill; once the server has taken
// everything, the device's clock stops short by the device's own latency, which plays out.
void SpAudioDeviceStream::waitUntilPlayed(const std::atomic<bool>& cancelled) {
    pa_operation* drain = nullptr;
    {
        PulseLock lock;
        failIfBroken();
        drain = pa_stream_drain(m_stream, nullptr, nullptr);
    }
    auto release = qScopeGuard([drain] {
        if (drain) {
            PulseLock lock;
            pa_operation_unref(drain);
        }
    });
    // 88200 unheard bytes at 44100 bytes a second leave 2000 ms, so the limit becomes 5000 ms.
    const auto msLeft = [this] {
        return (m_bytesWritten - bytesHeard()) * 1000 / bytesPerSecond(m_format);
    };
    QDeadlineTimer limit(msLeft() + StallLimitMs);
    for (;;) {
        if (cancelled.load())
            return;
        {
            PulseLock lock;
            failIfBroken();
            // Without a drain operation the loop ends at once.
            if (!drain || pa_operation_get_state(drain) != PA_OPERATION_RUNNING)
                break;
        }
        if (limit.hasExpired())
            throw deviceStalled(m_device.description);
        QThread::msleep(PollMs);
    }
    // The device's own latency plays out, capped at BufferMs.
    QDeadlineTimer tail(std::min<qint64>(msLeft(), BufferMs));
    while (!tail.hasExpired()) {
        if (cancelled.load())
            return;
        QThread::msleep(PollMs);
    }
    PulseLock lock;
    // From here heard() reports everything written, even once the stream is closed.
    m_playedOut = true;
}

qint64 SpAudioDeviceStream::bytesHeard() const {
    PulseLock lock;
    return heard();
}

// With the lock held. A stream that failed or closed keeps what had been heard.
qint64 SpAudioDeviceStream::heard() const {
    if (m_playedOut)
        return m_bytesWritten;
    pa_usec_t played = 0;
    if (m_stream && pa_stream_get_time(m_stream, &played) == 0) {
        // 500000 µs at 22050 Hz is 11025 frames, 22050 bytes in 16-bit mono. The clamp keeps the
        // count from falling or passing what was written; both are reset together, so the bounds
        // stay ordered.
        const qint64 frames = qint64(played * pa_usec_t(m_format.sampleRate) / PA_USEC_PER_SEC);
        m_heard = std::clamp(frames * m_format.bytesPerFrame(), m_heard, m_bytesWritten);
    }
    return m_heard;
}

void SpAudioDeviceStream::closeStream() {
    if (!m_stream)
        return;
    PulseLock lock;
    // Takes a last reading of the clock before the stream goes, so bytesHeard keeps it afterwards.
    heard();
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}
