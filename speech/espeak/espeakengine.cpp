#include "espeakengine.h"

#include "failure.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>

// espeak-ng 1.51 makes an audio device when it starts, even for a program that takes the
// samples itself; that connects to the sound server and, when the server does not answer,
// waits 30 s for it. The program's own definition is found before the one of the library
// espeak-ng links, and gives espeak-ng no device, as on a machine without sound: it plays
// nothing itself.
extern "C" __attribute__((visibility("default"))) struct audio_object*
create_audio_device_object(const char*, const char*, const char*) {
    return nullptr;
}

namespace {

struct SynthContext {
    PcmSink* sink;
    const QString& text;
    bool stopped = false;
    // espeak-ng counts characters, where a surrogate pair is one; the last one asked for,
    // and where it starts in UTF-16 units. Events come nearly in order, so walking from one
    // to the next keeps a long text cheap.
    qsizetype character = 0;
    qsizetype unitAt = 0;

    qsizetype widthAt(qsizetype u) const {
        return u + 1 < text.size() && text.at(u).isHighSurrogate() &&
                       text.at(u + 1).isLowSurrogate()
                   ? 2
                   : 1;
    }
    qsizetype widthBefore(qsizetype u) const {
        return u >= 2 && text.at(u - 1).isLowSurrogate() && text.at(u - 2).isHighSurrogate() ? 2
                                                                                             : 1;
    }

    // espeak-ng counts characters from 1.
    qsizetype unit(int characterPosition) {
        const qsizetype wanted = characterPosition - 1;
        while (character < wanted && unitAt < text.size()) {
            unitAt += widthAt(unitAt);
            ++character;
        }
        while (character > wanted && unitAt > 0) {
            unitAt -= widthBefore(unitAt);
            --character;
        }
        return std::min(unitAt, text.size());
    }

    void report(const espeak_EVENT& event) {
        if (event.text_position <= 0) // an event that belongs to no text
            return;
        const qsizetype start = unit(event.text_position);
        sink->reached(start);
        if (event.type == espeakEVENT_SENTENCE) {
            sink->boundary(PcmSink::Boundary::Sentence, start, 0, event.sample);
        } else if (event.type == espeakEVENT_WORD && event.length > 0) {
            const qsizetype end = unit(event.text_position + event.length);
            sink->boundary(PcmSink::Boundary::Word, start, end - start, event.sample);
        }
    }
};

int onSynth(short* samples, int count, espeak_EVENT* events) {
    auto* context = static_cast<SynthContext*>(events->user_data);
    if (!context || context->stopped)
        return 1;
    for (espeak_EVENT* event = events; event->type != espeakEVENT_LIST_TERMINATED; ++event)
        context->report(*event);
    if (samples && count > 0 && !context->sink->consume(samples, count))
        context->stopped = true;
    return context->stopped ? 1 : 0;
}

QString readableName(const char* raw) {
    return QString::fromUtf8(raw).replace(QLatin1Char('_'), QLatin1Char(' '));
}

// The first language a voice lists (each entry: a priority byte, then the name).
QString primaryLanguage(const espeak_VOICE* voice) {
    if (!voice->languages || !voice->languages[0])
        return {};
    return QString::fromUtf8(voice->languages + 1).toLower();
}

} // namespace

EspeakEngine::EspeakEngine() {
    std::lock_guard guard(m_lock);
    const int rate =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0)
        return;
    m_sampleRate = rate;
    espeak_SetSynthCallback(onSynth);
    for (const espeak_VOICE** voice = espeak_ListVoices(nullptr); voice && *voice; ++voice) {
        const QString identifier = QString::fromUtf8((*voice)->identifier);
        // The plain Mandarin voice reads the tone digits of its pinyin aloud in English;
        // its pinyin sibling speaks the tones.
        if (identifier == QLatin1String("sit/cmn"))
            continue;
        const QString language = primaryLanguage(*voice);
        m_voices.append(
            {identifier,
             QStringLiteral("eSpeak NG - %1 [%2]").arg(readableName((*voice)->name), language),
             language});
    }
}

EspeakEngine::~EspeakEngine() {
    std::lock_guard guard(m_lock);
    if (m_sampleRate > 0)
        espeak_Terminate();
}

void EspeakEngine::selectVoice(const QString& voiceKey) {
    if (espeak_SetVoiceByName(voiceKey.toUtf8().constData()) != EE_OK)
        throw Failure(QStringLiteral("eSpeak NG 无法加载语音 “%1”").arg(voiceKey));
}

void EspeakEngine::synthesize(const QString& voiceKey, const QString& text, const Prosody& prosody,
                              PcmSink& sink) {
    std::lock_guard guard(m_lock);
    if (m_sampleRate <= 0)
        throw Failure(QStringLiteral("eSpeak NG 语音库不可用"));
    selectVoice(voiceKey);
    const int wordsPerMinute = std::clamp(int(std::lround(espeakRATE_NORMAL * prosody.speed)),
                                          espeakRATE_MINIMUM, espeakRATE_NORMAL * 3);
    espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
    espeak_SetParameter(espeakPITCH, std::clamp(int(std::lround(50 * prosody.pitchFactor)), 0, 100),
                        0);
    const QByteArray utf8 = text.toUtf8();
    SynthContext context{&sink, text};
    // Without the flag espeak-ng cuts a text's last pause short, which flite and espeak-ng's
    // own program do not.
    const unsigned flags = espeakCHARS_UTF8 | (prosody.endsText ? espeakENDPAUSE : 0);
    const espeak_ERROR result = espeak_Synth(utf8.constData(), size_t(utf8.size()) + 1, 0,
                                             POS_CHARACTER, 0, flags, nullptr, &context);
    if (result != EE_OK && !context.stopped)
        throw Failure(QStringLiteral("eSpeak NG 无法朗读这段文字（错误 %1）").arg(int(result)));
}
