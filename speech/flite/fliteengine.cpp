#include "fliteengine.h"

#include "failure.h"
#include "sentence.h"

#include <flite/flite.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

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

} // namespace

qsizetype FliteEngine::pieceEnd(const QString& text, qsizetype from) {
    qsizetype limit = std::min(text.size(), from + PieceLength);
    qsizetype lastSpace = -1;
    for (qsizetype i = from; i < limit; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || endsSentence(text, i) ||
            endsClause(text, i))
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

namespace {

// When a word starts in the utterance: where the segment before its first one ends.
float wordStart(const cst_item* word) {
    const cst_item* syllable = item_daughter(item_as(word, "SylStructure"));
    const cst_item* segment = item_as(item_daughter(syllable), "Segment");
    if (!segment)
        return -1;
    const cst_item* before = item_prev(segment);
    return before ? item_feat_float(before, "end") : 0;
}

struct Mark {
    PcmSink::Boundary kind;
    qsizetype position;
    qsizetype length;
    qint64 sample; // counted from the start of its piece
};

// A piece synthesized whole, so that its words are known before it is heard.
struct SpokenPiece {
    qsizetype end = 0; // where the piece ends in the text
    QList<qint16> samples;
    QList<Mark> marks;
    bool failed = false;
};

// flite does not call back while it speaks, but its utterance keeps each token with the
// time of its words: each token is found again in the piece's text, in order. A piece is
// cut at the end of a sentence, so it starts one.
QList<Mark> marksOf(cst_utterance* utterance, const QString& text, qsizetype pieceStart,
                    qsizetype pieceEnd) {
    const double rate = utt_wave(utterance)->sample_rate;
    QList<Mark> marks;
    qsizetype cursor = pieceStart;
    for (const cst_item* token = utt_rel_head(utterance, "Token"); token;
         token = item_next(token)) {
        const cst_item* word = item_daughter(token);
        const float start = word ? wordStart(word) : -1;
        const QString name = QString::fromUtf8(item_feat_string(token, "name"));
        // Within the piece only: a token flite renamed must not cost a scan of the whole text.
        const qsizetype inPiece =
            name.isEmpty() ? -1 : QStringView(text).mid(cursor, pieceEnd - cursor).indexOf(name);
        if (start < 0 || inPiece < 0)
            continue;
        const qsizetype found = cursor + inPiece;
        const qint64 sample = std::llround(start * rate);
        if (marks.isEmpty())
            marks.append({PcmSink::Boundary::Sentence, found, 0, sample});
        marks.append({PcmSink::Boundary::Word, found, name.size(), sample});
        cursor = found + name.size();
    }
    return marks;
}

SpokenPiece speakPiece(cst_voice* voice, const QString& text, qsizetype from, qsizetype to) {
    SpokenPiece spoken;
    spoken.end = to;
    const QByteArray piece = text.mid(from, to - from).toUtf8();
    if (piece.trimmed().isEmpty())
        return spoken;
    cst_utterance* utterance = flite_synth_text(piece.constData(), voice);
    if (!utterance) {
        spoken.failed = true;
        return spoken;
    }
    const cst_wave* wave = utt_wave(utterance);
    if (wave && wave->num_samples > 0) {
        spoken.samples = QList<qint16>(wave->samples, wave->samples + wave->num_samples);
        spoken.marks = marksOf(utterance, text, from, to);
    }
    delete_utterance(utterance);
    return spoken;
}

// Synthesizes the pieces of a text on a thread of its own, a little ahead of the one that
// plays them: a long piece can take flite longer than the device's buffer lasts.
class SpeakingAhead {
  public:
    SpeakingAhead(cst_voice* voice, const QString& text)
        : m_thread([this, voice, &text] { run(voice, text); }) {}

    ~SpeakingAhead() {
        {
            std::lock_guard guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // The next piece, or nothing at the end of the text.
    std::optional<SpokenPiece> next() {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return !m_ready.empty() || m_done; });
        if (m_ready.empty())
            return std::nullopt;
        SpokenPiece piece = std::move(m_ready.front());
        m_ready.pop_front();
        m_changed.notify_all();
        return piece;
    }

  private:
    static constexpr qsizetype Ahead = 2;

    void run(cst_voice* voice, const QString& text) {
        for (qsizetype from = 0; from < text.size();) {
            const qsizetype to = FliteEngine::pieceEnd(text, from);
            SpokenPiece piece = speakPiece(voice, text, from, to);
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return qsizetype(m_ready.size()) < Ahead || m_stop; });
            if (m_stop)
                return;
            m_ready.push_back(std::move(piece));
            m_changed.notify_all();
            from = to;
        }
        std::lock_guard guard(m_lock);
        m_done = true;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<SpokenPiece> m_ready;
    bool m_stop = false;
    bool m_done = false;
    std::thread m_thread; // last, so that it starts with everything above in place
};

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
    SpeakingAhead ahead(loaded.voice, text);
    while (std::optional<SpokenPiece> piece = ahead.next()) {
        if (piece->failed)
            throw Failure(QStringLiteral("Flite 无法朗读这段文字"));
        for (const Mark& mark : piece->marks)
            sink.boundary(mark.kind, mark.position, mark.length, samples + mark.sample);
        if (!piece->samples.isEmpty() &&
            !sink.consume(piece->samples.constData(), piece->samples.size()))
            break;
        samples += piece->samples.size();
        sink.reached(piece->end);
    }
}
