#include "conversion.h"

#include "audioformat.h"
#include "failure.h"
#include "mp3encoder.h"
#include "spvoice.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Rough speaking times at the normal rate, on the long side.
constexpr double SecondsPerIdeograph = 0.3;
constexpr double SecondsPerOtherCharacter = 1.0 / 12;
// The estimate may be off; refuse up front only what is surely too long.
constexpr double RefusalMargin = 1.25;

bool isIdeograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}

// A fresh hidden name beside path, created with the user's usual permissions.
QString reserveHiddenName(const QString& path) {
    const QFileInfo info(path);
    for (int attempt = 0;; ++attempt) {
        const QString name = QStringLiteral("%1/.%2.%3.partial")
                                 .arg(info.absolutePath(), info.fileName())
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        const int fd = ::open(QFile::encodeName(name).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST || attempt > 100)
            throw Failure(QStringLiteral("无法创建文件 “%1”：%2")
                              .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
}

} // namespace

Conversion::Conversion(SpVoice& voice, Request request, QObject* parent)
    : QObject(parent), m_voice(voice), m_request(std::move(request)) {
    connect(&m_voice, &SpVoice::EndStream, this,
            [this](int number, const QVariant&) { onEndStream(number); });
    connect(&m_voice, &SpVoice::Progress, this, [this](int number, qint64 done, qint64 total) {
        if (number != m_streamNumber)
            return;
        m_charactersDone = done;
        m_charactersTotal = total;
        emit progressChanged();
    });
}

Conversion::~Conversion() {
    if (!m_over)
        cancel();
}

double Conversion::estimatedSeconds(const QString& text, int rate) {
    double seconds = 0;
    for (const char32_t c : text.toUcs4())
        seconds += isIdeograph(c) ? SecondsPerIdeograph : SecondsPerOtherCharacter;
    return seconds / SpVoice::speedForRate(rate);
}

void Conversion::start() {
    const PcmFormat format = AudioFormats::fromCode(m_request.formatCode);
    const qint64 limit =
        m_request.wavSizeLimit > 0 ? m_request.wavSizeLimit : SpFileStream::DefaultSizeLimit;
    const double estimatedBytes = estimatedSeconds(m_request.text, m_voice.Rate()) *
                                  format.sampleRate * format.bytesPerFrame();
    if (estimatedBytes > limit * RefusalMargin)
        throw Failure(QStringLiteral("文字太长：按所选格式，语音约有 %1 小时，WAV 文件将超过 %2 MiB "
                                     "的上限。请选择较低的格式，或把文字分成几部分转换。")
                          .arg(estimatedBytes / format.sampleRate / format.bytesPerFrame() / 3600,
                               0, 'f', 1)
                          .arg(limit / (1024 * 1024)));

    m_temporaryWav = reserveHiddenName(m_request.wavPath);

    try {
        m_stream = std::make_shared<SpFileStream>();
        m_stream->setDisplayName(m_request.wavPath);
        m_stream->setSizeLimit(limit);
        m_stream->Format().setType(m_request.formatCode);
        m_stream->Open(m_temporaryWav, SpFileStream::SSFMCreateForWrite, false);
        if (!m_request.encoder.isEmpty()) {
            Mp3Encoder::Setup setup;
            setup.program = m_request.encoder;
            setup.wavPath = m_temporaryWav;
            setup.dataOffset = m_stream->dataOffset();
            setup.format = format;
            setup.mp3Path = m_request.mp3Path;
            setup.processes = m_request.encoderProcesses;
            setup.tags = m_request.tags;
            if (setup.tags.title.isEmpty())
                setup.tags.title = QFileInfo(m_request.mp3Path).completeBaseName();
            if (setup.tags.artist.isEmpty())
                setup.tags.artist = m_voice.Voice().GetDescription();
            m_encoder = std::make_unique<Mp3Encoder>(setup);
            connect(m_encoder.get(), &Mp3Encoder::finished, this,
                    &Conversion::onEncoderFinished);
            Mp3Encoder* encoder = m_encoder.get();
            m_stream->setObserver([encoder](const QByteArray& pcm) { encoder->appendPcm(pcm); });
        }
        m_voice.setAllowAudioOutputFormatChangesOnNextSet(false);
        m_voice.setAudioOutputStream(m_stream);
        m_rendering = true;
        m_streamNumber = m_voice.Speak(m_request.text, m_request.speakFlags | SpVoice::SVSFlagsAsync);
    } catch (const Failure&) {
        m_rendering = false;
        m_over = true;
        m_encoder.reset();
        if (m_stream)
            m_stream->Discard();
        removeTemporaryFiles();
        throw;
    }
}

void Conversion::onEndStream(int streamNumber) {
    if (m_over || !m_rendering || streamNumber != m_streamNumber)
        return;
    try {
        m_voice.WaitUntilDone(-1); // hands over a failure of the rendering
        m_stream->Close();
    } catch (const Failure& failure) {
        endRendering(false);
        finish(Outcome::RenderingFailed, failure.description());
        return;
    }
    m_totalFrames = m_stream->dataBytes() / AudioFormats::fromCode(m_request.formatCode).bytesPerFrame();
    m_charactersDone = m_charactersTotal;
    // A handler may cancel, as a modal progress dialog does while it updates.
    endRendering(true);
    if (m_over)
        return;
    emit progressChanged();
    if (m_over)
        return;
    if (m_encoder && !m_encoderFailure) {
        m_encoder->finishInput(m_totalFrames);
        return;
    }
    QString failure;
    if (!placeWav(&failure))
        finish(Outcome::EncodingFailed, failure);
    else if (m_encoderFailure)
        finish(Outcome::EncodingFailed, *m_encoderFailure);
    else
        finish(Outcome::EncodingFailed,
               QStringLiteral("找不到 MP3 编码器 lame。请安装 lame，或把 lame 放在本程序所在的文件夹中。"));
}

void Conversion::onEncoderFinished(bool ok, const QString& description) {
    if (m_over)
        return;
    if (m_rendering) {
        // The WAV is still wanted; it is placed and the failure told once it is whole.
        m_encoderFailure = description;
        return;
    }
    QString failure;
    // The WAV stays beside the MP3 also when the encoder failed.
    if (!placeWav(&failure)) {
        finish(Outcome::EncodingFailed, failure);
        return;
    }
    finish(ok ? Outcome::Succeeded : Outcome::EncodingFailed, description);
}

bool Conversion::placeWav(QString* failure) {
    if (std::rename(QFile::encodeName(m_temporaryWav).constData(),
                    QFile::encodeName(m_request.wavPath).constData()) == 0) {
        m_temporaryWav.clear();
        return true;
    }
    *failure = QStringLiteral("无法写入 WAV 文件 “%1”：%2")
                   .arg(m_request.wavPath, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}

void Conversion::cancel() {
    if (m_over)
        return;
    if (m_rendering)
        m_voice.Speak(QString(), SpVoice::SVSFPurgeBeforeSpeak);
    if (m_stream)
        m_stream->Discard();
    if (m_encoder)
        m_encoder->cancel();
    endRendering(false);
    finish(Outcome::Cancelled, QString());
}

void Conversion::endRendering(bool wavComplete) {
    if (!m_rendering)
        return;
    m_rendering = false;
    emit renderingDone(wavComplete);
}

void Conversion::finish(Outcome outcome, const QString& description) {
    m_over = true;
    if (outcome != Outcome::Succeeded) {
        if (m_stream)
            m_stream->Discard();
        if (m_encoder)
            m_encoder->cancel();
    }
    m_stream.reset();
    m_encoder.reset();
    removeTemporaryFiles();
    emit finished(outcome, description);
}

void Conversion::removeTemporaryFiles() {
    if (!m_temporaryWav.isEmpty())
        QFile::remove(m_temporaryWav);
    m_temporaryWav.clear();
}

double Conversion::renderedShare() const {
    if (!m_rendering)
        return m_over || m_totalFrames > 0 ? 1.0 : 0.0;
    return m_charactersTotal > 0 ? double(m_charactersDone) / m_charactersTotal : 0.0;
}

double Conversion::encodedShare() const {
    if (!m_encoder || m_stream == nullptr)
        return m_over ? 1.0 : 0.0;
    const qint64 written = m_rendering ? m_stream->dataBytes() /
                                             AudioFormats::fromCode(m_request.formatCode).bytesPerFrame()
                                       : m_totalFrames;
    // While rendering, the total is not known yet: judge by what is written so far, scaled
    // down by the share still to render.
    const double total = m_rendering && renderedShare() > 0 ? written / renderedShare() : written;
    return total > 0 ? std::min(1.0, m_encoder->framesEncoded() / total) : 0.0;
}
