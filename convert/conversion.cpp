#include "conversion.h"

#include "audioformat.h"
#include "failure.h"
#include "mp3encoder.h"
#include "outputfiles.h"
#include "spvoice.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <limits>
#include <mutex>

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

} // namespace

// Hands the samples the voice writes to the encoder while there is one. The voice may hold
// the stream a little after the conversion is over, and writes from its own thread.
class EncoderFeed {
  public:
    explicit EncoderFeed(Mp3Encoder* encoder) : m_encoder(encoder) {}
    void append(const QByteArray& pcm) {
        const std::lock_guard lock(m_lock);
        if (m_encoder)
            m_encoder->appendPcm(pcm);
    }
    void detach() {
        const std::lock_guard lock(m_lock);
        m_encoder = nullptr;
    }

  private:
    std::mutex m_lock;
    Mp3Encoder* m_encoder;
};

Conversion::Conversion(SpVoice& voice, Request request, QObject* parent)
    : QObject(parent), m_voice(voice), m_request(std::move(request)) {}

Conversion::~Conversion() {
    if (!m_over)
        cancel();
}

// Before the voice may begin. Words of a long text run to the hundred thousand: they cross
// to this thread only when someone here waits for them.
void Conversion::listen(SpeechTask& task) {
    connect(&task, &SpeechTask::EndStream, this, &Conversion::onEndStream);
    connect(&task, &SpeechTask::Progress, this, [this](int, qint64 done, qint64 total) {
        m_charactersDone = done;
        m_charactersTotal = total;
        emit progressChanged();
    });
    connect(&task, &SpeechTask::VoiceChange, this, &Conversion::VoiceChange);
    if (isSignalConnected(QMetaMethod::fromSignal(&Conversion::Word)))
        connect(&task, &SpeechTask::Word, this, &Conversion::Word);
    if (isSignalConnected(QMetaMethod::fromSignal(&Conversion::Sentence)))
        connect(&task, &SpeechTask::Sentence, this, &Conversion::Sentence);
}

double Conversion::estimatedSeconds(const QString& text, int rate) {
    double seconds = 0;
    for (const char32_t c : text.toUcs4())
        seconds += isIdeograph(c) ? SecondsPerIdeograph : SecondsPerOtherCharacter;
    return seconds / SpVoice::speedForRate(rate);
}

qint64 Conversion::longestText() {
    int leastBytesPerSecond = std::numeric_limits<int>::max();
    for (int code = AudioFormats::FirstCode; code <= AudioFormats::LastCode; ++code) {
        const PcmFormat format = AudioFormats::fromCode(code);
        leastBytesPerSecond =
            std::min(leastBytesPerSecond, format.sampleRate * format.bytesPerFrame());
    }
    const double seconds = SpFileStream::DefaultSizeLimit * RefusalMargin / leastBytesPerSecond;
    return qint64(seconds * SpVoice::speedForRate(SpVoice::MaxRate) / SecondsPerOtherCharacter);
}

void Conversion::start() {
    const PcmFormat format = AudioFormats::fromCode(m_request.formatCode);
    const qint64 limit =
        m_request.wavSizeLimit > 0 ? m_request.wavSizeLimit : SpFileStream::DefaultSizeLimit;
    const double estimatedBytes = estimatedSeconds(m_request.text, m_voice.Rate()) *
                                  format.sampleRate * format.bytesPerFrame();
    if (estimatedBytes > limit * RefusalMargin)
        throw Failure(
            QStringLiteral("文字太长：按所选格式，语音约有 %1 小时，WAV 文件将超过 %2 MiB "
                           "的上限。请选择较低的格式，或把文字分成几部分转换。")
                .arg(estimatedBytes / format.sampleRate / format.bytesPerFrame() / 3600, 0, 'f', 1)
                .arg(limit / (1024 * 1024)));

    try {
        m_temporaryWav = OutputFiles::reserveWorkingFile(m_request.wavPath);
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
            m_temporaryMp3 = OutputFiles::reserveWorkingFile(m_request.mp3Path);
            setup.mp3Path = m_temporaryMp3;
            setup.processes = m_request.encoderProcesses;
            setup.tags = m_request.tags;
            if (setup.tags.title.isEmpty())
                setup.tags.title = QFileInfo(m_request.mp3Path).completeBaseName();
            if (setup.tags.artist.isEmpty())
                setup.tags.artist = m_voice.Voice().GetDescription();
            m_encoder = std::make_unique<Mp3Encoder>(setup);
            connect(m_encoder.get(), &Mp3Encoder::finished, this, &Conversion::onEncoderFinished);
            m_feed = std::make_shared<EncoderFeed>(m_encoder.get());
            m_stream->setObserver([feed = m_feed](const QByteArray& pcm) { feed->append(pcm); });
        }
        m_rendering = true;
        // A null text would be no speech at all, and so never end.
        const QString text = m_request.text.isNull() ? QStringLiteral("") : m_request.text;
        m_task = m_voice.Speak(text, m_request.speakFlags | SpVoice::SVSFlagsAsync, m_stream,
                               [this](SpeechTask& task) { listen(task); });
        m_streamNumber = m_task->streamNumber();
    } catch (...) { // a Failure, or no memory for the text
        m_rendering = false;
        m_over = true;
        dropEncoder();
        if (m_stream)
            m_stream->Discard();
        removeTemporaryFiles();
        throw;
    }
}

void Conversion::onEndStream() {
    if (m_over || !m_rendering)
        return;
    try {
        m_task->wait(-1); // hands over a failure of the rendering
        m_stream->Close();
    } catch (const Failure& failure) {
        // A WAV that filled the disk is no file to name when only the MP3 is wanted.
        const QString fullDisk =
            m_request.keepWav
                ? QString()
                : OutputFiles::fullDiskMessage(QFileInfo(m_request.wavPath).absolutePath());
        endRendering(false);
        finish(Outcome::RenderingFailed, fullDisk.isEmpty() ? failure.description() : fullDisk);
        return;
    }
    m_totalFrames =
        m_stream->dataBytes() / AudioFormats::fromCode(m_request.formatCode).bytesPerFrame();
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
    const ::Outcome placed = placeResults(false);
    if (!placed.succeeded())
        finish(Outcome::EncodingFailed, placed.message);
    else if (m_encoderFailure)
        finish(Outcome::EncodingFailed, encoderMessage(*m_encoderFailure));
    else
        finish(Outcome::EncodingFailed,
               QStringLiteral(
                   "找不到 MP3 编码器 lame。请安装 lame，或把 lame 放在本程序所在的文件夹中。"));
}

void Conversion::onEncoderFinished(const ::Outcome& encoded) {
    if (m_over)
        return;
    if (m_rendering) {
        // The WAV is still wanted; it is placed and the failure told once it is whole.
        m_encoderFailure = encoded.message;
        return;
    }
    // The WAV stays beside the MP3 also when the encoder failed.
    const ::Outcome placed = placeResults(encoded.succeeded());
    if (!placed.succeeded()) {
        finish(Outcome::EncodingFailed, placed.message);
        return;
    }
    finish(encoded.code, encoderMessage(encoded.message));
}

// The encoder speaks of the file it wrote, which the user never sees.
QString Conversion::encoderMessage(QString description) const {
    if (!m_temporaryMp3.isEmpty())
        description.replace(m_temporaryMp3, m_request.mp3Path);
    return description;
}

::Outcome Conversion::placeResults(bool mp3Whole) {
    QList<OutputFiles::Move> moves;
    if (m_request.keepWav)
        moves.append({m_temporaryWav, m_request.wavPath});
    if (mp3Whole)
        moves.append({m_temporaryMp3, m_request.mp3Path});
    const ::Outcome placed = OutputFiles::placeTogether(moves, m_request.replace);
    if (placed.succeeded()) {
        if (m_request.keepWav)
            m_temporaryWav.clear();
        if (mp3Whole)
            m_temporaryMp3.clear();
    }
    return placed;
}

void Conversion::cancel() {
    if (m_over)
        return;
    // Only this text stops; whatever else the voice says goes on.
    if (m_task)
        m_task->cancel();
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
    dropEncoder();
    removeTemporaryFiles();
    emit finished(outcome, description);
}

void Conversion::dropEncoder() {
    if (m_feed)
        m_feed->detach();
    m_feed.reset();
    m_encoder.reset();
}

void Conversion::removeTemporaryFiles() {
    for (QString* name : {&m_temporaryWav, &m_temporaryMp3}) {
        if (!name->isEmpty())
            QFile::remove(*name);
        name->clear();
    }
}

double Conversion::renderedShare() const {
    if (!m_rendering)
        return m_over || m_totalFrames > 0 ? 1.0 : 0.0;
    return m_charactersTotal > 0 ? double(m_charactersDone) / m_charactersTotal : 0.0;
}

double Conversion::encodedShare() const {
    if (!m_encoder || m_stream == nullptr)
        return m_over ? 1.0 : 0.0;
    const qint64 written =
        m_rendering
            ? m_stream->dataBytes() / AudioFormats::fromCode(m_request.formatCode).bytesPerFrame()
            : m_totalFrames;
    // While rendering, the total is not known yet: judge by what is written so far, scaled
    // down by the share still to render.
    const double total = m_rendering && renderedShare() > 0 ? written / renderedShare() : written;
    return total > 0 ? std::min(1.0, m_encoder->framesEncoded() / total) : 0.0;
}
