#include "devicestream.h"

#include "failure.h"

#include <QAudioSink>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMediaDevices>
#include <QThread>
#include <algorithm>

namespace {
// A purge disconnects the stream, so a generous buffer costs no latency there.
constexpr int BufferMs = 400;
constexpr int StallLimitMs = 3000;
constexpr int PresenceCheckMs = 100;

QAudioFormat toQt(const PcmFormat& format) {
    QAudioFormat qt;
    qt.setSampleRate(format.sampleRate);
    qt.setChannelCount(format.channels);
    qt.setSampleFormat(format.bitsPerSample == 8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
    return qt;
}

bool isListed(const QAudioDevice& device) {
    const QList<QAudioDevice> outputs = QMediaDevices::audioOutputs();
    return std::any_of(outputs.begin(), outputs.end(), [&device](const QAudioDevice& output) {
        return output.id() == device.id();
    });
}

void waitForDevice() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    QThread::msleep(4);
}
} // namespace

SpAudioDeviceStream::SpAudioDeviceStream(QAudioDevice device) : m_device(std::move(device)) {}

SpAudioDeviceStream::~SpAudioDeviceStream() = default;

void SpAudioDeviceStream::beginSpeech(const PcmFormat& format) {
    closeSink();
    if (m_device.isNull())
        throw Failure(QStringLiteral("没有可用的音频输出设备"));
    // Qt waits for ever on a stream the sound server refuses, so a device that is gone is
    // never opened.
    if (!isListed(m_device))
        throw Failure(QStringLiteral("音频输出设备 “%1” 已不存在").arg(m_device.description()));
    m_format = format;
    m_sink = std::make_unique<QAudioSink>(m_device, toQt(format));
    m_sink->setBufferSize(qsizetype(format.sampleRate) * format.bytesPerFrame() * BufferMs / 1000);
    m_io = m_sink->start();

    m_bytesWritten = 0;
    {
        std::lock_guard guard(m_heardLock);
        m_heardUSecs = 0;
        m_bytesPlayable = 0;
        m_heardBytesPerSecond = qint64(format.sampleRate) * format.bytesPerFrame();
        m_sinceHeard.invalidate();
    }
    if (!m_io || m_sink->error() != QAudio::NoError) {
        closeSink();
        throw Failure(QStringLiteral("无法打开音频输出设备 “%1”").arg(m_device.description()));
    }
}

void SpAudioDeviceStream::failIfBroken() {
    bool broken = m_sink->state() == QAudio::StoppedState ||
                  m_sink->error() == QAudio::FatalError || m_sink->error() == QAudio::OpenError ||
                  m_sink->error() == QAudio::IOError;
    // When a device goes away the sound server moves its streams to another one; the user
    // chose this device, so the speech ends instead.
    if (!broken && m_nextPresenceCheck.hasExpired()) {
        broken = !isListed(m_device);
        m_nextPresenceCheck.setRemainingTime(PresenceCheckMs);
    }
    if (broken)
        throw Failure(
            QStringLiteral("音频输出设备 “%1” 已不可用，朗读中断").arg(m_device.description()));
}

void SpAudioDeviceStream::write(const QByteArray& pcm, const std::atomic<bool>& cancelled) {
    if (!m_sink)
        throw Failure(QStringLiteral("音频输出设备没有打开"));
    const int frame = m_format.bytesPerFrame();
    qsizetype offset = 0;
    QDeadlineTimer stall(StallLimitMs);
    while (offset < pcm.size() && !cancelled.load()) {
        failIfBroken();
        const qsizetype room = m_sink->bytesFree() / frame * frame;
        const qsizetype chunk = std::min(room, pcm.size() - offset);

        if (chunk > 0) {
            const qint64 written = m_io->write(pcm.constData() + offset, chunk);
            if (written > 0) {
                offset += written;
                m_bytesWritten += written;
                noteHeard();
                stall.setRemainingTime(StallLimitMs);
                continue;
            }
        }
        if (stall.hasExpired())
            throw Failure(
                QStringLiteral("音频输出设备 “%1” 没有响应，朗读中断").arg(m_device.description()));
        waitForDevice();
        noteHeard();
    }
}

void SpAudioDeviceStream::endSpeech(const std::atomic<bool>& cancelled) {

    if (!m_sink)
        return;
    if (!cancelled.load()) {
        // The server starts playing only once its buffer is full, so pad a short text.
        const qint64 dataUSecs =
            m_bytesWritten * 1000000 / (qint64(m_format.sampleRate) * m_format.bytesPerFrame());
        QByteArray padding(qsizetype(m_sink->bufferSize()) * 2,
                           m_format.bitsPerSample == 8 ? char(0x80) : char(0));
        try {
            write(padding, cancelled);
            QDeadlineTimer limit(dataUSecs / 1000 + StallLimitMs);
            while (!cancelled.load() && m_sink->processedUSecs() < dataUSecs &&
                   !limit.hasExpired()) {
                failIfBroken();
                waitForDevice();
                noteHeard();
            }
        } catch (const Failure&) {
            closeSink();
            throw;
        }
    }

    closeSink();
}

void SpAudioDeviceStream::noteHeard() {
    const qint64 played = m_sink->processedUSecs();
    std::lock_guard guard(m_heardLock);
    if (played != m_heardUSecs)
        m_sinceHeard.start();
    m_heardUSecs = played;
    m_bytesPlayable = m_bytesWritten;
}

// The sink is asked only on the rendering thread; in between, playing goes on at its pace.
qint64 SpAudioDeviceStream::bytesHeard() const {
    std::lock_guard guard(m_heardLock);
    if (!m_sinceHeard.isValid())
        return 0;
    const qint64 usecs = m_heardUSecs + m_sinceHeard.nsecsElapsed() / 1000;
    return std::min(usecs * m_heardBytesPerSecond / 1000000, m_bytesPlayable);
}

void SpAudioDeviceStream::closeSink() {
    if (!m_sink)
        return;
    m_sink->stop();
    m_sink.reset();
    m_io = nullptr;
}
