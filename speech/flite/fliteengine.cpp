#include "fliteengine.h"

#include "failure.h"

#include <flite/flite.h>

#include <algorithm>

extern "C" {
cst_voice* register_cmu_us_kal(const char*);
cst_voice* register_cmu_us_kal16(const char*);
cst_voice* register_cmu_us_awb(const char*);
cst_voice* register_cmu_us_rms(const char*);
cst_voice* register_cmu_us_slt(const char*);
}

namespace {

struct SynthContext {
    PcmSink* sink = nullptr;
    bool stopped = false;
};

int onAudio(const cst_wave* wave, int start, int size, int, cst_audio_streaming_info* info) {
    auto* context = static_cast<SynthContext*>(info->userdata);
    if (!context || context->stopped)
        return CST_AUDIO_STREAM_STOP;
    if (size > 0 && !context->sink->consume(wave->samples + start, size))
        context->stopped = true;
    return context->stopped ? CST_AUDIO_STREAM_STOP : CST_AUDIO_STREAM_CONT;
}

struct BuiltInVoice {
    const char* key;
    const char* label;
    cst_voice* (*registerVoice)(const char*);
};

constexpr BuiltInVoice BuiltIn[] = {
    {"kal", "kal, male, 8 kHz", register_cmu_us_kal},
    {"kal16", "kal16, male", register_cmu_us_kal16},
    {"awb", "awb, male, Scottish accent", register_cmu_us_awb},
    {"rms", "rms, male", register_cmu_us_rms},
    {"slt", "slt, female", register_cmu_us_slt},
};

// flite works one utterance at a time but keeps going through a long text on its own;
// handing it sentence-sized pieces lets a purge stop between them and reports progress.
constexpr qsizetype PieceLength = 400;

bool endsSentence(const QString& text, qsizetype i) {
    switch (text.at(i).unicode()) {
    case u'.':
    case u'!':
    case u'?':
    case u';':
        return i + 1 == text.size() || text.at(i + 1).isSpace();
    case u'。':
    case u'！':
    case u'？':
    case u'；':
        return true;
    default:
        return false;
    }
}

} // namespace

qsizetype FliteEngine::pieceEnd(const QString& text, qsizetype from) {
    qsizetype limit = std::min(text.size(), from + PieceLength);
    qsizetype lastSpace = -1;
    for (qsizetype i = from; i < limit; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || endsSentence(text, i))
            return i + 1;
        if (c.isSpace())
            lastSpace = i + 1;
    }
    if (limit == text.size())
        return limit;
    if (lastSpace > from)
        return lastSpace;
    // Both halves of a surrogate pair go in one piece, or each would become a '?'.
    if (text.at(limit).isLowSurrogate() && text.at(limit - 1).isHighSurrogate() && limit - 1 > from)
        --limit;
    return limit;
}

FliteEngine::FliteEngine() {
    std::lock_guard guard(m_lock);
    flite_init();
    for (const BuiltInVoice& builtIn : BuiltIn) {
        LoadedVoice loaded;
        loaded.voice = builtIn.registerVoice(nullptr);
        if (!loaded.voice)
            continue;
        cst_wave* probe = flite_text_to_wave("a", loaded.voice);
        if (probe) {
            loaded.sampleRate = probe->sample_rate;
            delete_wave(probe);
        }
        loaded.pitchMean = get_param_float(loaded.voice->features, "int_f0_target_mean", 100.0f);
        loaded.durationStretch = get_param_float(loaded.voice->features, "duration_stretch", 1.0f);
        loaded.streaming = new_audio_streaming_info();
        loaded.streaming->asc = onAudio;
        feat_set(loaded.voice->features, "streaming_info",
                 audio_streaming_info_val(loaded.streaming));
        const QString key = QString::fromLatin1(builtIn.key);
        m_loaded.insert(key, loaded);
        m_voices.append({key,
                         QStringLiteral("Flite - English (America) %1 [en-us]")
                             .arg(QLatin1String(builtIn.label)),
                         QStringLiteral("en-us")});
    }
}

int FliteEngine::sampleRate(const QString& voiceKey) const {
    return m_loaded.value(voiceKey).sampleRate;
}

void FliteEngine::synthesize(const QString& voiceKey, const QString& text, const Prosody& prosody,
                             PcmSink& sink) {
    std::lock_guard guard(m_lock);
    const auto found = m_loaded.constFind(voiceKey);
    if (found == m_loaded.constEnd())
        throw Failure(QStringLiteral("Flite 没有语音 “%1”").arg(voiceKey));
    const LoadedVoice& loaded = *found;
    const double speed = std::clamp(prosody.speed, 1.0 / 3.0, 3.0);
    feat_set_float(loaded.voice->features, "duration_stretch",
                   float(loaded.durationStretch / speed));
    feat_set_float(loaded.voice->features, "int_f0_target_mean",
                   float(loaded.pitchMean * prosody.pitchFactor));
    SynthContext context{&sink};
    loaded.streaming->userdata = &context;
    for (qsizetype from = 0; from < text.size() && !context.stopped;) {
        const qsizetype to = pieceEnd(text, from);
        const QByteArray piece = text.mid(from, to - from).toUtf8();
        if (!piece.trimmed().isEmpty())
            flite_text_to_speech(piece.constData(), loaded.voice, "none");
        sink.reached(to);
        from = to;
    }
    loaded.streaming->userdata = nullptr;
}
