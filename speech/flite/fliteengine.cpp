#include "fliteengine.h"

#include "failure.h"

#include <flite/flite.h>

#include <algorithm>
#include <cmath>

extern "C" {
cst_voice* register_cmu_us_kal(const char*);
cst_voice* register_cmu_us_kal16(const char*);
cst_voice* register_cmu_us_awb(const char*);
cst_voice* register_cmu_us_rms(const char*);
cst_voice* register_cmu_us_slt(const char*);
}

namespace {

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

qsizetype pieceEnd(const QString& text, qsizetype from) {
    const qsizetype limit = std::min(text.size(), from + PieceLength);
    qsizetype lastSpace = -1;
    for (qsizetype i = from; i < limit; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            return i + 1;
        if ((c == QLatin1Char('.') || c == QLatin1Char('!') || c == QLatin1Char('?') ||
             c == QLatin1Char(';')) &&
            (i + 1 == text.size() || text.at(i + 1).isSpace()))
            return i + 1;
        if (c.isSpace())
            lastSpace = i + 1;
    }
    if (limit == text.size())
        return limit;
    return lastSpace > from ? lastSpace : limit;
}

// When a word starts in the utterance: where the segment before its first one ends.
float wordStart(const cst_item* word) {
    const cst_item* syllable = item_daughter(item_as(word, "SylStructure"));
    const cst_item* segment = item_as(item_daughter(syllable), "Segment");
    if (!segment)
        return -1;
    const cst_item* before = item_prev(segment);
    return before ? item_feat_float(before, "end") : 0;
}

// flite does not call back while it speaks, but its utterance keeps each token with the
// time of its words: each token is found again in the piece's text, in order. A piece is
// cut at the end of a sentence, so it starts one.
void reportBoundaries(cst_utterance* utterance, const QString& text, qsizetype pieceStart,
                      qsizetype pieceEnd, qint64 firstSample, PcmSink& sink) {
    const double rate = utt_wave(utterance)->sample_rate;
    qsizetype cursor = pieceStart;
    bool sentenceReported = false;
    for (const cst_item* token = utt_rel_head(utterance, "Token"); token;
         token = item_next(token)) {
        const cst_item* word = item_daughter(token);
        const float start = word ? wordStart(word) : -1;
        const QString name = QString::fromUtf8(item_feat_string(token, "name"));
        const qsizetype found = name.isEmpty() ? -1 : text.indexOf(name, cursor);
        if (start < 0 || found < 0 || found + name.size() > pieceEnd)
            continue;
        const qint64 sample = firstSample + std::llround(start * rate);
        if (!sentenceReported)
            sink.boundary(PcmSink::Boundary::Sentence, found, 0, sample);
        sentenceReported = true;
        sink.boundary(PcmSink::Boundary::Word, found, name.size(), sample);
        cursor = found + name.size();
    }
}

} // namespace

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
    qint64 samples = 0;
    bool stopped = false;
    for (qsizetype from = 0; from < text.size() && !stopped;) {
        const qsizetype to = pieceEnd(text, from);
        const QByteArray piece = text.mid(from, to - from).toUtf8();
        if (!piece.trimmed().isEmpty()) {
            // Synthesized whole before it is heard, so that its words are known in time.
            cst_utterance* utterance = flite_synth_text(piece.constData(), loaded.voice);
            if (!utterance)
                throw Failure(QStringLiteral("Flite 无法朗读这段文字"));
            const cst_wave* wave = utt_wave(utterance);
            reportBoundaries(utterance, text, from, to, samples, sink);
            if (wave && wave->num_samples > 0) {
                stopped = !sink.consume(wave->samples, wave->num_samples);
                samples += wave->num_samples;
            }
            delete_utterance(utterance);
        }
        sink.reached(to);
        from = to;
    }
}
