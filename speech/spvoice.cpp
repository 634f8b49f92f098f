/*
 * Turns text into speech on a worker thread: Speak parses text or markup into segments and queues
 * them with the voice's settings as a SpeechJob, and workerLoop renders one job at a time.
 * SpeechRenderer carries each engine's PCM into the job's stream and maps engine boundaries to
 * word and sentence positions in the caller's text. Notices, progress, end and failure are posted
 * to the voice's thread; for streams that report bytes heard, word and sentence notices wait in
 * m_heard until playback reaches them. A job with its own listener reports through its SpeechTask,
 * not the voice's signals.
 */
#include "spvoice.h"

#include "devicestream.h"
#include "engine.h"
#include "failure.h"
#include "lexicon.h"
#include "pcmconverter.h"
#include "sentence.h"
#include "reading.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <cmath>
#include <limits>

// Shared by the caller, the worker and calls posted to the voice's thread, each holding a
// shared_ptr; shared_from_this lets render and the renderer keep it alive inside posted lambdas.
// The fields up to ownListener are filled in prepare before the job is queued, and afterwards only
// the worker changes bytesWritten.
struct SpeechJob : std::enable_shared_from_this<SpeechJob> {
    int streamNumber = 0;
    QString text; // as the caller gave it
    bool markup = false;
    QList<SpeechSegment> segments;
    SpObjectToken voice;
    int rate = 0;
    std::shared_ptr<SpBaseStream> stream;
    // Bytes handed to the stream for this job; notification positions and the EndStream position
    // are measured in it.
    qint64 bytesWritten = 0;

    // Spoken into a stream of the caller's: only its task hears of it, while there is one.
    bool ownListener = false;
    mutable std::mutex lock; // guards what follows
    std::condition_variable ended;
    SpeechTask* task = nullptr; // changed on the voice's thread only
    // Set by end and waited on by SpeechTask::wait.
    bool over = false;
    QString failure;

    // An empty description ends the job as finished or cancelled; a non-empty one is what
    // SpeechTask::wait and WaitUntilDone throw.
    void end(const QString& description = {}) {
        {
            std::lock_guard guard(lock);
            over = true;
            failure = description;
        }
        ended.notify_all();
    }
    // May be null; speakMandarin then reads with an empty lexicon.
    std::shared_ptr<const mandarin::Lexicon> lexicon;
    bool mandarinReader = true;
};

namespace {

// Voice token ids are engine name, separator, voice key; the key is everything after the first
// separator, so "a:b:c" names engine "a" and key "b:c".
const QString Separator = QStringLiteral(":");

SpObjectToken voiceToken(const Engine& engine, const EngineVoice& voice) {
    return {SpObjectToken::Kind::Voice, engine.name() + Separator + voice.key, voice.description};
}

SpObjectToken outputToken(const AudioDevice& device) {
    return {SpObjectToken::Kind::AudioOutput, device.id, device.description};
}

// How well a voice's language fits the session's: 3 exact, 2 same language, 0 not at all.
int languageFit(const QString& voiceLanguage, const QString& wanted) {
    // Trace for wanted "en-us": voice "en-us" gives 3, "en" gives 2, "en-gb" gives 1 through the
    // shared base, "fr" gives 0.
    const QString wantedBase = wanted.section(QLatin1Char('-'), 0, 0);
    const QString voiceBase = voiceLanguage.section(QLatin1Char('-'), 0, 0);
    if (voiceLanguage == wanted)
        return 3;
    if (voiceBase == wantedBase)
        return voiceLanguage == wantedBase ? 2 : 1;
    return 0;
}

// Examples: the C locale gives "en-us", any Chinese locale "cmn", and "de_DE" becomes "de-de".
QString sessionLanguage() {
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::C)
        return QStringLiteral("en-us");
    // Mandarin voices are tagged by their spoken language, not by the written one.
    if (system.language() == QLocale::Chinese)
        return QStringLiteral("cmn");
    return system.name().toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
}

// Needs i inside the text. An unpaired surrogate is returned as it is, one unit wide.
char32_t codePointAt(const QString& text, qsizetype i, qsizetype* width) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
    }
    *width = 1;
    return text.at(i).unicode();
}

// Chinese and Japanese are written without spaces; each character is a word of its own.
bool isWordByItself(char32_t c) {
    const QChar::Script script = QChar::script(c);
    return script == QChar::Script_Han || script == QChar::Script_Hiragana ||
           script == QChar::Script_Katakana;
}

// Engines report words shorter than written ("e" of "e-mail", "AT" of "AT&T"), so a word
// runs to the next space, without the punctuation that closes it.
qsizetype wordEnd(const QString& text, qsizetype position) {
    // Trace on "AT&T, next" from 0: the scan stops at the space after the comma; the comma is
    // punctuation, so lastInside stays after the second T and 4 is returned. A run of punctuation
    // only, such as "...", returns its full end, so the word is not empty.
    qsizetype width = 0;
    if (isWordByItself(codePointAt(text, position, &width)))
        return position + width;
    qsizetype end = position;
    qsizetype lastInside = position; // end of the last character that is not punctuation
    while (end < text.size()) {
        const char32_t c = codePointAt(text, end, &width);
        if (QChar::isSpace(c) || isWordByItself(c))
            break;
        end += width;
        if (!QChar::isPunct(c))
            lastInside = end;
    }
    return lastInside > position ? lastInside : end;
}

// Lets reportSkippedWords pass over stretches of punctuation or symbols, which are no words.
bool hasLetterOrNumber(QStringView text) {
    const auto codePoints = text.toUcs4();
    return std::any_of(codePoints.begin(), codePoints.end(),
                       [](char32_t c) { return QChar::isLetterOrNumber(c); });
}

// A '<' with no '>' within this many characters is read as text.
constexpr qsizetype TagReach = 1024;

// A paragraph or sentence tag closes the sentence before it.
bool isBlockTag(QStringView tag) {
    // Matches an opening or closing p, s, paragraph or sentence tag, spaces allowed after '<' or
    // '</'; the word boundary keeps "<speak>" or "<silence>" from counting as s.
    static const QRegularExpression block(QStringLiteral("^</?\\s*(p|s|paragraph|sentence)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    return block.match(tag.toString()).hasMatch();
}

} // namespace

// Engines tell where a sentence starts; where it ends is ours to find.
qsizetype sentenceEnd(const QString& text, qsizetype from, bool markup) {
    // Returns the end of the last visible character taken, stopping after a sentence mark, before
    // a block tag, at the second line break since anything visible, or at the text's end; trailing
    // spaces are left out. Traces: "Hi. Bye" from 0 gives 3, "Hi\n\nBye" gives 2. With only spaces
    // left it returns from.
    qsizetype end = from;
    int lineBreaks = 0; // since the last visible character
    for (qsizetype i = from; i < text.size(); ++i) {
        if (markup && text.at(i) == u'<') {
            // Looking no further than a tag can be long keeps a text of stray '<'s linear.
            const qsizetype close = QStringView(text).mid(i, TagReach).indexOf(u'>') + i;
            if (close > i) {
                if (isBlockTag(QStringView(text).mid(i, close + 1 - i)))
                    break;
                // A tag that is not a block is skipped whole; it neither moves the end nor resets
                // the count of line breaks.
                i = close;
                continue;
            }
        }
        if (text.at(i) == u'\n' && ++lineBreaks == 2)
            break;
        if (!text.at(i).isSpace()) {
            end = i + 1;
            lineBreaks = 0;
        }
        if (endsSentence(text, i))
            break;
    }
    return end;
}

// An ASCII quote may as well open the next sentence, so it is left where it is.
qsizetype closedSentenceEnd(const QString& text, qsizetype from) {
    // Plain-text mode: tags are not looked for here. Closing quotes and brackets right after the
    // end join the sentence, so one ending in 。」 keeps the 」.
    qsizetype end = sentenceEnd(text, from, false);
    while (end < text.size() && QStringLiteral("”’」』）》】)]").contains(text.at(end)))
        ++end;
    return end;
}

namespace {

// The Mandarin reader takes a text a sentence at a time, so that the first of a long text is
// heard at once; a sentence that goes on and on is cut where a line or a clause ends.
constexpr qsizetype LongestReading = 500;

// A half-open range of the segment's text, [from, to).
struct ReadingChunk {
    qsizetype from = 0;
    qsizetype to = 0;
    bool pauseAfter = true; // cut where the text calls for a pause, not for its length
};

// The chunks follow one another without gaps and cover the whole text; each takes its sentence and
// the spaces after it.
QList<ReadingChunk> readingChunks(const QString& text) {
    QList<ReadingChunk> chunks;
    for (qsizetype from = 0; from < text.size();) {
        qsizetype end = closedSentenceEnd(text, from);
        while (end < text.size() && text.at(end).isSpace())
            ++end;
        // Only spaces are left, as sentenceEnd found nothing visible: they become the last chunk,
        // which also keeps the loop from standing still.
        if (end <= from)
            end = text.size();
        ReadingChunk chunk{from, end};
        // A sentence over the limit is cut just after the last space or clause mark before from +
        // LongestReading, and the rest begins the next chunk: a 1200-character sentence with a
        // comma at 480 gives [0, 481) first. Such a cut has pauseAfter false.
        if (end - from > LongestReading) {
            qsizetype cut = from + LongestReading;
            while (cut > from + 1 && !text.at(cut - 1).isSpace() &&
                   !QStringLiteral("，、；：,;:").contains(text.at(cut - 1)))
                --cut;
            // Nothing to cut at within the window: cut at exactly LongestReading characters, one
            // earlier if that would split a surrogate pair.
            if (cut == from + 1) { // one long word: cut between two characters
                cut = from + LongestReading;
                if (text.at(cut).isLowSurrogate())
                    --cut;
            }
            chunk = {from, cut, false};
        }
        chunks.append(chunk);
        from = chunk.to;
    }
    return chunks;
}

// Where the text of a run stands in the caller's text, through the segment's own map.
SourceMap runSource(const mandarin::EngineRun& run, qsizetype offset, const SourceMap& segment) {
    // offset is the chunk's start in the segment; link positions are relative to the chunk, so
    // they are moved by it before the segment's map is read. A verbatim link takes the segment's
    // map for its characters; any other records the source range its written text covers.
    SourceMap map;
    for (const mandarin::EngineRun::Link& link : run.links) {
        if (link.verbatim) {
            map.append(segment.mid(offset + link.from, link.to - link.from));
        } else {
            const auto [from, length] = segment.sourceRange(offset + link.from, offset + link.to);
            map.appendStandIn(from, length, link.length);
        }
    }
    return map;
}

// A voice of the same engine that reads Latin words as English, or none.
QString englishVoiceKey(const Engine& engine) {
    // Prefers "en-us", then "en", then the first "en-" voice in the engine's order; an empty key
    // makes runsFor join the runs into one.
    const QList<EngineVoice> voices = engine.voices();
    for (const QString& wanted : {QStringLiteral("en-us"), QStringLiteral("en")})
        for (const EngineVoice& voice : voices)
            if (voice.language == wanted)
                return voice.key;
    for (const EngineVoice& voice : voices)
        if (voice.language.startsWith(QLatin1String("en-")))
            return voice.key;
    return {};
}

// The runs of a reading with a voice for their Latin words, or all in one.
QList<mandarin::EngineRun> runsFor(QList<mandarin::EngineRun> runs, bool latinVoice) {
    // A single run, or an engine with a Latin voice, keeps the runs as they are.
    if (latinVoice || runs.size() < 2)
        return runs;
    mandarin::EngineRun whole;
    for (const mandarin::EngineRun& run : runs) {
        // Runs are joined with a space where the text so far does not end with one; the space gets
        // a non-verbatim link at the next run's first link, so runSource places it where that run
        // is written.
        if (!whole.text.isEmpty() && !whole.text.back().isSpace() && !run.text.isEmpty()) {
            whole.text += u' ';
            whole.links.append({1, run.links.first().from, run.links.first().to, false});
        }
        whole.text += run.text;
        whole.links += run.links;
    }
    return {whole};
}

} // namespace

// Carries an engine's PCM through the converter into the job's stream.
class SpeechRenderer : public PcmSink {
  public:
    // Made once per job by render and used on the worker thread; m_total is the written length of
    // all the job's text segments, against which progress is told.
    SpeechRenderer(SpVoice& voice, SpeechJob& job, qint64 totalCharacters)
        : m_voice(voice), m_job(job), m_format(job.stream->speechFormat()),
          m_total(totalCharacters) {
        m_sinceProgress.start();
    }

    // writtenLength: how much of the text being rendered this stands for, for the progress.
    void speak(Engine& engine, const QString& key, const QString& text, const SourceMap& source,
               const Prosody& prosody, double gain, qsizetype writtenLength) {
        // Resets what is counted in the text of this piece; m_lastWordSource and m_sentencesUpTo
        // are positions in the caller's text and carry across pieces, so a sentence spread over
        // several is told once. The engine calls consume, reached and boundary while synthesize
        // runs.
        m_gain = gain;
        m_writtenLength = writtenLength;
        m_text = &text;
        m_source = &source;
        m_wordsUpTo = 0;
        m_lastWord = 0;
        m_lastWordSample = 0;
        m_engineSamples = 0;
        m_speechStart = m_job.bytesWritten;
        m_engineRate = engine.sampleRate(key);
        m_converter = std::make_unique<PcmConverter>(m_engineRate, m_format);
        engine.synthesize(key, text, prosody, *this);
        // A failure kept by consume is raised here, after the engine has returned, and ends
        // render.
        rethrow();
        // After a cancel, neither the remaining words nor the converter's tail are delivered.
        if (!m_voice.m_cancelled.load()) {
            reportSkippedWords(text.size(), m_engineSamples);
            QByteArray tail;
            m_converter->flush(tail);
            deliver(tail);
        }
        // Progress moves by the written length even when cancelled or when the engine reports no
        // positions.
        m_done += writtenLength;
        reportProgress(true);
    }

    // Written in chunks of a twentieth of a second so a cancel is seen between them: 120 ms at
    // 22050 Hz is 2646 frames, sent as 1102, 1102 and 442.
    void silence(int milliseconds) {
        qint64 frames = qint64(milliseconds) * m_format.sampleRate / 1000;
        const qint64 chunk = m_format.sampleRate / 20;
        while (frames > 0 && !m_voice.m_cancelled.load()) {
            QByteArray pcm;
            PcmConverter::appendSilence(m_format, std::min(frames, chunk), pcm);
            deliver(pcm);
            frames -= chunk;
        }
    }

    // Returning false asks the engine to stop. A Failure from converting or writing is kept rather
    // than thrown through the engine, and rethrow raises it after synthesize returns.
    bool consume(const qint16* samples, qsizetype count) override {
        if (m_voice.m_cancelled.load() || !m_failure.isEmpty())
            return false;
        m_engineSamples += count;
        try {
            m_buffer.clear();
            m_converter->convert(samples, count, m_gain, m_buffer);
            deliver(m_buffer);
        } catch (const Failure& failure) {
            m_failure = failure.description();
        }
        return m_failure.isEmpty() && !m_voice.m_cancelled.load();
    }

    void reached(qsizetype position) override {
        // Scales a position in the spoken text to the written length: with 30 characters spelled
        // for 10 written, position 15 counts as 5.
        m_inPiece = m_text->isEmpty() ? 0 : position * m_writtenLength / m_text->size();
        reportProgress(false);
    }

    // Positions are in the spoken text of this piece; negative ones, and those at or past its end
    // once spaces are skipped, are ignored.
    void boundary(Boundary kind, qsizetype position, qsizetype, qint64 sample) override {
        if (m_voice.m_cancelled.load() || position < 0)
            return;
        // espeak-ng at times points at the space before a word.
        while (position < m_text->size() && m_text->at(position).isSpace())
            ++position;
        if (position >= m_text->size())
            return;
        if (kind == Boundary::Sentence) {
            // Each piece of markup is spoken on its own and engines begin a sentence with
            // each; the sentence is the caller's, tags and all.
            const qsizetype from = m_source->sourceRange(position, position + 1).first;
            // A sentence starting inside one already reported is not told again.
            if (from >= m_sentencesUpTo)
                reportSentence(from, sample);
        } else if (position >= m_wordsUpTo) {
            // Engines also report the parts of what they say for one word, such as the words
            // of a number or an emoji's name; the caller's word is reported once.
            reportSkippedWords(position, sample);
            reportWord(position, sample);
        }
    }

  private:
    void reportWord(qsizetype position, qint64 sample) {
        // m_wordsUpTo moves to the word's end first, so later boundaries inside the word are
        // ignored even when the word itself is not told.
        m_wordsUpTo = wordEnd(*m_text, position);
        m_lastWord = position;
        m_lastWordSample = sample;
        const auto [from, length] = m_source->sourceRange(position, m_wordsUpTo);
        // The words of an alias all stand for the one text it replaces.
        if (from <= m_lastWordSource)
            return;
        m_lastWordSource = from;
        // A word past the sentence begins the next one, whether the engine said so or not
        // (espeak-ng hears none at the paragraphs of one piece of markup).
        if (from >= m_sentencesUpTo)
            reportSentence(from, sample);
        notify(false, from, length, sample);
    }

    // Engines say some words without reporting them (espeak-ng joins "from the"); those are
    // placed between the words around them by where they stand in the text.
    void reportSkippedWords(qsizetype upTo, qint64 sample) {
        // Starts where the last reported word ends and spaces the skipped words' samples between
        // the last word's and sample by text position. Trace: last word at 10 with sample 1000,
        // called with upTo 30 and sample 3000; a skipped word at 20 gets 1000 + 2000 × 10 / 20 =
        // 2000. span is at least 1, so upTo equal to the last word does not divide by zero.
        const qsizetype baseWord = m_lastWord;
        const qint64 baseSample = m_lastWordSample;
        const qsizetype span = std::max<qsizetype>(1, upTo - baseWord);
        for (qsizetype at = m_wordsUpTo; at < upTo;) {
            const qsizetype end = std::min(wordEnd(*m_text, at), upTo);
            if (hasLetterOrNumber(QStringView(*m_text).mid(at, end - at)))
                reportWord(at, baseSample + (sample - baseSample) * (at - baseWord) / span);
            at = end;
            while (at < upTo && m_text->at(at).isSpace())
                ++at;
        }
    }

    void reportSentence(qsizetype from, qint64 sample) {
        // The sentence's length is found in the job's whole text, with the job's markup setting,
        // since from is a position there.
        m_sentencesUpTo = sentenceEnd(m_job.text, from, m_job.markup);
        notify(true, from, m_sentencesUpTo - from, sample);
    }

    void notify(bool sentence, qsizetype from, qsizetype length, qint64 sample) {
        // Engine samples become stream bytes by the ratio of rates: sample 11025 from a 22050 Hz
        // engine into a 48000 Hz stream is 24000 frames, times bytes per frame, after the bytes
        // written before this piece.
        const qint64 frames = std::llround(double(sample) * m_format.sampleRate / m_engineRate);
        m_voice.notify(
            {sentence ? SpVoice::Notification::Kind::Sentence : SpVoice::Notification::Kind::Word,
             m_job.streamNumber, m_speechStart + frames * m_format.bytesPerFrame(), int(from),
             int(length)},
            m_job);
    }

    void deliver(const QByteArray& pcm) {
        if (pcm.isEmpty())
            return;
        m_job.stream->write(pcm, m_voice.m_cancelled);
        m_job.bytesWritten += pcm.size();
    }

    void rethrow() {
        if (!m_failure.isEmpty())
            throw Failure(m_failure);
    }

    // Within a piece at most one report per 100 ms; the end of a piece always reports. done is
    // capped at the total, and the posted call holds the job so it outlives render.
    void reportProgress(bool pieceDone) {
        if (pieceDone)
            m_inPiece = 0;
        else if (m_sinceProgress.elapsed() < 100)
            return;
        m_sinceProgress.restart();
        const qint64 done = std::min(m_total, m_done + m_inPiece);
        const qint64 total = m_total;
        QMetaObject::invokeMethod(
            &m_voice,
            [voice = &m_voice, job = m_job.shared_from_this(), done, total] {
                voice->emitProgress(*job, done, total);
            },
            Qt::QueuedConnection);
    }

    SpVoice& m_voice;
    SpeechJob& m_job;
    PcmFormat m_format;
    std::unique_ptr<PcmConverter> m_converter;
    QByteArray m_buffer;
    double m_gain = 1.0;
    QString m_failure;
    const QString* m_text = nullptr;
    const SourceMap* m_source = nullptr;
    qsizetype m_wordsUpTo = 0; // where the last word reported ends in the spoken text
    // Start and engine sample of the last word reported in the spoken text, the base
    // reportSkippedWords spaces missing words from.
    qsizetype m_lastWord = 0;
    qint64 m_lastWordSample = 0;
    // All samples the engine produced for this piece, used as the sample of the piece's end.
    qint64 m_engineSamples = 0;
    qsizetype m_lastWordSource = -1; // where the last word reported is in the caller's text
    qsizetype m_sentencesUpTo = 0;   // where the last sentence reported ends in the caller's
    qint64 m_speechStart = 0;        // bytes in the stream before the text being spoken
    // Starts at 1 rather than 0, being the divisor in notify.
    int m_engineRate = 1;
    qint64 m_total = 0;
    qint64 m_done = 0;
    // Progress inside the current piece, in written characters; reset at each piece's end.
    qint64 m_inPiece = 0;
    qsizetype m_writtenLength = 0;
    QElapsedTimer m_sinceProgress;
};

// Picks the first voice of GetVoices, which puts the best fit for the session's language first,
// and the first output device, which is the server's default; with no device the stream is still
// made for a null device and the output token stays null.
SpVoice::SpVoice(QObject* parent) : QObject(parent) {
    qRegisterMetaType<SpObjectToken>();
    const SpObjectTokens voices = GetVoices();
    if (voices.Count() > 0)
        m_voice = voices.Item(0);
    const AudioDevice device = audioOutputDevices().value(0);
    if (!device.isNull())
        m_output = outputToken(device);
    m_stream = std::make_shared<SpAudioDeviceStream>(device);
    m_heardTimer = new QTimer(this);
    m_heardTimer->setTimerType(Qt::PreciseTimer);
    m_heardTimer->setSingleShot(true);
    connect(m_heardTimer, &QTimer::timeout, this, &SpVoice::deliverHeard);
    connect(&audioDeviceWatcher(), &AudioDeviceWatcher::changed, this,
            &SpVoice::AudioOutputsChanged);
    // The worker starts last, once everything it reads exists.
    m_worker = QThread::create([this] { workerLoop(); });
    m_worker->setObjectName(QStringLiteral("speech"));
    m_worker->start();
}

// The queue is taken and m_quit and m_cancelled are set under one lock, so the worker stops the
// job it renders and takes no other; wait joins it. The dropped jobs are ended with no EndStream.
SpVoice::~SpVoice() {
    std::deque<std::shared_ptr<SpeechJob>> dropped;
    {
        std::lock_guard guard(m_lock);
        dropped.swap(m_queue);
        m_quit = true;
        m_cancelled = true;
    }
    m_wake.notify_all();
    m_worker->wait();
    delete m_worker;
    // Whoever still waits for one of them must not wait forever.
    for (const auto& job : dropped)
        job->end();
}

SpObjectTokens SpVoice::GetVoices() const {
    QList<SpObjectToken> tokens;
    QList<QString> languages;
    for (const Engine* engine : installedEngines()) {
        for (const EngineVoice& voice : engine->voices()) {
            tokens.append(voiceToken(*engine, voice));
            languages.append(voice.language);
        }
    }
    // The voice that fits the session's language comes first, English when none does.
    for (const QString& wanted : {sessionLanguage(), QStringLiteral("en-us")}) {
        // Only the best fit moves to the front, the others keep engine order; a tie goes to the
        // earlier voice, and a fit of 0 moves nothing. Example: session "de-de" with voices
        // "en-us" and "de": "de" fits 2 and moves first. When no voice fits either language the
        // order stays as found.
        qsizetype best = -1;
        int bestFit = 0;
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            const int fit = languageFit(languages.at(i), wanted);
            if (fit > bestFit) {
                best = i;
                bestFit = fit;
            }
        }
        if (best >= 0) {
            tokens.move(best, 0);
            break;
        }
    }
    return SpObjectTokens(tokens);
}

// The server's default device comes first; empty when there is no server.
SpObjectTokens SpVoice::GetAudioOutputs() const {
    QList<SpObjectToken> tokens;
    for (const AudioDevice& device : audioOutputDevices())
        tokens.append(outputToken(device));
    return SpObjectTokens(tokens);
}

QString SpVoice::audioOutputsFault() const {
    return audioOutputFault();
}

SpObjectToken SpVoice::Voice() const {
    return m_voice;
}

// Throws unless the token is a voice whose engine is installed and still offers its key; the voice
// takes effect at the next Speak.
void SpVoice::setVoice(const SpObjectToken& voice) {
    QString key;
    Engine* engine = engineFor(voice, &key);
    const QList<EngineVoice> voices = engine ? engine->voices() : QList<EngineVoice>{};
    const bool known = std::any_of(voices.begin(), voices.end(),
                                   [&](const EngineVoice& v) { return v.key == key; });
    if (voice.kind() != SpObjectToken::Kind::Voice || !known)
        throw Failure(QStringLiteral("无法使用语音 “%1”：这台电脑上没有这个语音")
                          .arg(voice.GetDescription()));
    m_voice = voice;
}

SpObjectToken SpVoice::AudioOutput() const {
    return m_output;
}

// The device must still be among the server's devices, matched by id. A job already queued keeps
// the stream it was given in prepare.
void SpVoice::setAudioOutput(const SpObjectToken& output) {
    if (output.kind() != SpObjectToken::Kind::AudioOutput)
        throw Failure(QStringLiteral("“%1” 不是音频输出设备").arg(output.GetDescription()));
    for (const AudioDevice& device : audioOutputDevices()) {
        if (device.id == output.Id()) {
            auto stream = std::make_shared<SpAudioDeviceStream>(device);
            m_stream = stream;
            m_output = output;
            return;
        }
    }
    throw Failure(QStringLiteral("音频输出设备 “%1” 已不存在").arg(output.GetDescription()));
}

std::shared_ptr<SpBaseStream> SpVoice::AudioOutputStream() const {
    return m_stream;
}

void SpVoice::setAudioOutputStream(std::shared_ptr<SpBaseStream> stream) {
    if (!stream)
        throw Failure(QStringLiteral("没有给出音频输出流"));
    // When allowed, the stream's format is set to the current voice's engine rate, 16-bit mono,
    // provided AudioFormats gives a non-zero code for it.
    if (m_allowFormatChanges) {
        QString key;
        if (Engine* engine = engineFor(m_voice, &key)) {
            const int code = AudioFormats::codeFor({engine->sampleRate(key), 16, 1});
            if (code)
                stream->Format().setType(code);
        }
    }
    // A device stream with a device yields its output token; any other stream leaves the output
    // null.
    const auto* device = dynamic_cast<const SpAudioDeviceStream*>(stream.get());
    m_output =
        device && !device->device().isNull() ? outputToken(device->device()) : SpObjectToken();
    m_stream = std::move(stream);
}

bool SpVoice::AllowAudioOutputFormatChangesOnNextSet() const {
    return m_allowFormatChanges;
}

void SpVoice::setAllowAudioOutputFormatChangesOnNextSet(bool allow) {
    m_allowFormatChanges = allow;
}

int SpVoice::Rate() const {
    return m_rate;
}

// Both bounds are allowed.
void SpVoice::setRate(int rate) {
    if (rate < MinRate || rate > MaxRate)
        throw Failure(
            QStringLiteral("语速 %1 超出范围（%2 到 %3）").arg(rate).arg(MinRate).arg(MaxRate));
    m_rate = rate;
}

// Rate 0 gives speed 1, 10 gives 3, -10 gives 1/3, and 5 about 1.73.
double SpVoice::speedForRate(int rate) {
    return std::pow(3.0, rate / 10.0);
}

// Checks flags, decides on markup and parses before purging, so a parse that throws leaves the
// queue alone. A null text after the purge asks for nothing more and returns null. The job copies
// the voice's settings as they are now; later changes do not reach it. Stream numbers are handed
// out in order under m_lock.
std::shared_ptr<SpeechJob> SpVoice::prepare(const QString& text, int flags,
                                            std::shared_ptr<SpBaseStream> stream,
                                            bool ownListener) {
    if ((flags & SVSFIsXML) && (flags & SVSFIsNotXML))
        throw Failure(QStringLiteral("朗读方式矛盾：文字不能既是标记又不是标记"));
    if (flags & SVSFIsFilename)
        throw Failure(QStringLiteral("不支持按文件名朗读，请先载入文件的文字"));
    // Without either flag, text that begins with '<' after trimming, such as "  <speak>", is read
    // as markup.
    const bool markup = (flags & SVSFIsXML) ||
                        (!(flags & SVSFIsNotXML) && text.trimmed().startsWith(QLatin1Char('<')));
    QList<SpeechSegment> segments = markup ? parseSpeechMarkup(text) : plainSpeech(text);
    if (flags & SVSFPurgeBeforeSpeak)
        purge();
    if (text.isNull())
        return nullptr;
    if (m_voice.isNull())
        throw Failure(QStringLiteral("这台电脑上没有安装任何语音"));
    if (!stream)
        throw Failure(QStringLiteral("没有给出音频输出流"));
    auto job = std::make_shared<SpeechJob>();
    job->segments = std::move(segments);
    job->text = text;
    job->markup = markup;
    job->voice = m_voice;
    job->rate = m_rate;
    job->stream = std::move(stream);
    job->ownListener = ownListener;
    job->lexicon = m_lexicon;
    job->mandarinReader = m_mandarinReader;
    std::lock_guard guard(m_lock);
    job->streamNumber = m_nextStreamNumber++;
    return job;
}

void SpVoice::enqueue(std::shared_ptr<SpeechJob> job) {
    {
        std::lock_guard guard(m_lock);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_all();
}

// Returns 0 when the call only purged.
int SpVoice::Speak(const QString& text, int flags) {
    const std::shared_ptr<SpeechJob> job = prepare(text, flags, m_stream, false);
    if (!job)
        return 0;
    enqueue(job);
    {
        std::lock_guard guard(m_lock);
        // Remembered so WaitUntilDone can raise this job's failure; the flag lets that happen
        // once.
        m_lastSpoken = job;
        m_lastFailureTold = false;
    }
    // Synchronous: waits for the whole queue, not only this job, and throws if this job failed.
    if (!(flags & SVSFlagsAsync))
        WaitUntilDone(-1);
    return job->streamNumber;
}

// Reports to the returned task instead of the voice's signals; returns null when the call only
// purged. Synchronous speech waits on the task, which throws on failure.
std::unique_ptr<SpeechTask> SpVoice::Speak(const QString& text, int flags,
                                           std::shared_ptr<SpBaseStream> into,
                                           const std::function<void(SpeechTask&)>& listen) {
    std::shared_ptr<SpeechJob> job = prepare(text, flags, std::move(into), true);
    if (!job)
        return nullptr;
    std::unique_ptr<SpeechTask> task(new SpeechTask(*this, job));
    // The worker asks who listens as it goes, so the listeners are there before it may start.
    if (listen)
        listen(*task);
    enqueue(std::move(job));
    if (!(flags & SVSFlagsAsync))
        task->wait(-1);
    return task;
}

// Idle means an empty queue and nothing rendering; a negative timeout waits for ever and a timeout
// returns false. Then the last Speak's failure, if any, is thrown once; later calls return true.
bool SpVoice::WaitUntilDone(int msTimeout) {
    std::unique_lock lock(m_lock);
    const auto done = [this] { return m_queue.empty() && !m_current; };
    if (msTimeout < 0)
        m_idle.wait(lock, done);
    else if (!m_idle.wait_for(lock, std::chrono::milliseconds(msTimeout), done))
        return false;
    if (!m_lastSpoken || m_lastFailureTold)
        return true;
    std::lock_guard guard(m_lastSpoken->lock);
    if (m_lastSpoken->failure.isEmpty())
        return true;
    m_lastFailureTold = true;
    throw Failure(m_lastSpoken->failure);
}

SpVoice::SpeechRunState SpVoice::RunningState() const {
    std::lock_guard guard(m_lock);
    return m_queue.empty() && !m_current ? SRSEDone : SRSEIsSpeaking;
}

// Waits a while for the speech being rendered to stop, but never without limit: a stream
// stuck in a call to the sound server stops when that call gives up.
void SpVoice::purge() {
    std::deque<std::shared_ptr<SpeechJob>> dropped;
    {
        std::unique_lock lock(m_lock);
        dropped.swap(m_queue);
        // The flag is set only when something is rendering; workerLoop clears it as it takes the
        // next job.
        if (m_current)
            m_cancelled = true;
        // Returns after PurgeLimitMs even if the job still renders.
        m_idle.wait_for(lock, std::chrono::milliseconds(PurgeLimitMs),
                        [this] { return !m_current; });
    }
    // Outside the lock: each dropped job is ended and its EndStream is posted with position 0.
    for (const auto& job : dropped)
        dropQueued(job);
}

void SpVoice::dropQueued(const std::shared_ptr<SpeechJob>& job) {
    job->end();
    QMetaObject::invokeMethod(
        this, [this, job] { emitEnd(*job, 0); }, Qt::QueuedConnection);
}

// The job being rendered is stopped through m_cancelled; a queued one is taken out and ended with
// EndStream; a job in neither place has already finished and nothing happens.
void SpVoice::cancel(const std::shared_ptr<SpeechJob>& job) {
    std::unique_lock lock(m_lock);
    if (m_current == job) {
        m_cancelled = true;
        return;
    }
    const auto queued = std::find(m_queue.begin(), m_queue.end(), job);
    if (queued == m_queue.end())
        return;
    m_queue.erase(queued);
    lock.unlock();
    dropQueued(job);
}

void SpVoice::workerLoop() {
    for (;;) {
        std::shared_ptr<SpeechJob> job;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
            if (m_quit)
                return;
            job = m_queue.front();
            m_queue.pop_front();
            // m_current is set in the same lock as the pop, so WaitUntilDone and RunningState do
            // not see the voice idle while a job passes from queue to render.
            m_current = job;
            m_cancelled = false; // a purge or cancel stopped the one before
        }
        render(*job);
        {
            std::lock_guard guard(m_lock);
            m_current.reset();
        }
        // WaitUntilDone wakes once m_current is cleared, before EndStream is delivered.
        m_idle.notify_all();
        const qint64 position = job->bytesWritten;
        // Held notices of this job, which endHeard has made due, are delivered before its
        // EndStream, at the bytes the job wrote.
        QMetaObject::invokeMethod(
            this,
            [this, job, position] {
                deliverHeard();
                emitEnd(*job, position);
            },
            Qt::QueuedConnection);
    }
}

// Renders each segment in order, silences as silence and text through the engine of its voice,
// until done or cancelled. A Failure from any step ends the job with its description unless a
// cancel stopped it; either way workerLoop still posts EndStream.
void SpVoice::render(SpeechJob& job) {
    try {
        qint64 totalCharacters = 0;
        for (const SpeechSegment& segment : job.segments)
            if (segment.kind == SpeechSegment::Kind::Text)
                totalCharacters += segment.text.size();
        // Streams that report bytes heard (0 or more) are watched by deliverHeard while this job
        // plays.
        job.stream->beginSpeech(job.stream->speechFormat());
        if (job.stream->bytesHeard() >= 0) {
            std::lock_guard guard(m_heardLock);
            m_heardStream = job.stream;
        }
        SpeechRenderer renderer(*this, job, totalCharacters);
        SpObjectToken speaking = job.voice;
        // The last text segment is told it ends the text, so the engine keeps its closing pause.
        const SpeechSegment* lastText = nullptr;
        for (const SpeechSegment& segment : job.segments)
            if (segment.kind == SpeechSegment::Kind::Text)
                lastText = &segment;
        for (const SpeechSegment& segment : job.segments) {
            if (m_cancelled.load())
                break;
            if (segment.kind == SpeechSegment::Kind::Silence) {
                renderer.silence(segment.silenceMs);
                continue;
            }
            if (segment.kind != SpeechSegment::Kind::Text)
                continue;
            const SpeechStyle& style = segment.style;
            const SpObjectToken voice = resolveVoice(style.voiceName, job.voice);
            // Told only when a segment's voice differs from the one before, starting from the
            // job's voice, so text with no voice change sends none.
            if (!(voice == speaking)) {
                Notification change{Notification::Kind::VoiceChange, job.streamNumber,
                                    job.bytesWritten};
                change.voice = voice;
                notify(change, job);
            }
            speaking = voice;
            QString key;
            Engine* engine = engineFor(voice, &key);
            if (!engine)
                throw Failure(QStringLiteral("语音 “%1” 不可用").arg(voice.GetDescription()));
            // An absolute rate in the markup replaces the job's rate, the delta is added, and the
            // sum is kept within MinRate and MaxRate.
            const int rate = std::clamp((style.hasAbsoluteRate ? style.absoluteRate : job.rate) +
                                            style.rateDelta,
                                        MinRate, MaxRate);
            Prosody prosody;
            // Emphasis slows speech by a tenth and raises pitch by a tenth; the pitch delta is
            // clamped to ±10, so pitch goes from half to double before emphasis.
            prosody.speed = speedForRate(rate) * style.speedFactor * (style.emphasis ? 0.9 : 1.0);
            prosody.pitchFactor = std::pow(2.0, std::clamp(style.pitchDelta, -10, 10) / 10.0) *
                                  (style.emphasis ? 1.1 : 1.0);
            prosody.endsText = &segment == lastText;
            // Volume 0 to 100 becomes a gain of 0.0 to 1.0.
            const double gain = std::clamp(style.volume, 0, 100) / 100.0;
            if (style.spell) {
                renderer.speak(*engine, key, spelledOut(segment.text),
                               spelledSource(segment.text, segment.source), prosody, gain,
                               segment.text.size());
            } else if (job.mandarinReader && readsMandarin(*engine, key)) {
                speakMandarin(renderer, *engine, key, segment, prosody, gain, job);
            } else {
                renderer.speak(*engine, key, segment.text, segment.source, prosody, gain,
                               segment.text.size());
            }
        }
        // After a cancel, held notices of this stream are dropped; otherwise endHeard makes them
        // due.
        job.stream->endSpeech(m_cancelled);
        endHeard(job.streamNumber, !m_cancelled.load());
        job.end();
    } catch (const Failure& failure) {
        // Notices held for a failed stream are dropped, and the stream is told to stop at once; a
        // failure while ending it is ignored.
        endHeard(job.streamNumber, false);
        std::atomic<bool> stopNow{true};
        try {
            job.stream->endSpeech(stopNow);
        } catch (const Failure&) {
        }
        // A stream stopped on purpose did not fail, though its file may have been closed
        // under it.
        if (m_cancelled.load()) {
            job.end();
            return;
        }
        // Waiters learn the failure at once; the StreamFailed signal follows on the voice's
        // thread.
        job.end(failure.description());
        QMetaObject::invokeMethod(
            this,
            [this, job = job.shared_from_this(), description = failure.description()] {
                emitFailure(*job, description);
            },
            Qt::QueuedConnection);
    }
}

// Chinese is given to the engine as the reader says it: numbered pinyin for the characters,
// numbers and symbols in words, Latin words read by an English voice of the engine. Words
// and sentences are still told where they are written.
void SpVoice::speakMandarin(SpeechRenderer& renderer, Engine& engine, const QString& key,
                            const SpeechSegment& segment, Prosody prosody, double gain,
                            const SpeechJob& job) {
    // Each chunk is read separately, so speech can begin after the first sentence.
    static const mandarin::Lexicon noLexicon;
    const mandarin::Lexicon& lexicon = job.lexicon ? *job.lexicon : noLexicon;
    const QString latinKey = englishVoiceKey(engine);
    const bool endsText = prosody.endsText;
    const QList<ReadingChunk> chunks = readingChunks(segment.text);
    for (const ReadingChunk& chunk : chunks) {
        const mandarin::Reading reading =
            mandarin::readingOf(segment.text.mid(chunk.from, chunk.to - chunk.from), lexicon);
        const QList<mandarin::EngineRun> runs = runsFor(reading.runs, !latinKey.isEmpty());
        // written follows where the runs stand in the segment: each run reaches the farthest end
        // of its links, and the last run of a chunk takes the chunk's end, so a chunk's progress
        // adds up to its length.
        qsizetype written = chunk.from;
        for (qsizetype i = 0; i < runs.size() && !m_cancelled.load(); ++i) {
            const mandarin::EngineRun& run = runs.at(i);
            const bool lastRun = i + 1 == runs.size();
            qsizetype writtenEnd = written;
            for (const mandarin::EngineRun::Link& link : run.links)
                writtenEnd = std::max(writtenEnd, chunk.from + link.to);
            if (lastRun)
                writtenEnd = chunk.to;
            // The engine keeps the pause at the end of what it is given only when told.
            prosody.endsText =
                run.endsWithPause() ||
                (lastRun && (&chunk == &chunks.last() ? endsText : chunk.pauseAfter));
            // Runs marked Latin are spoken with the English voice's key; the map shifts run
            // positions by the chunk's start.
            renderer.speak(engine, run.latin ? latinKey : key, run.text,
                           runSource(run, chunk.from, segment.source), prosody, gain,
                           writtenEnd - written);
            written = writtenEnd;
        }
    }
}

// VoiceChange is always wanted; a word or sentence only when a receiver is connected to the signal
// it would go to, the task's for a job with its own listener, read under the job's lock because
// the task may be going away.
bool SpVoice::isWanted(Notification::Kind kind, SpeechJob& job) const {
    // A long conversion has words by the hundred thousand that no one may be waiting for.
    static const QMetaMethod voiceWord = QMetaMethod::fromSignal(&SpVoice::Word);
    static const QMetaMethod voiceSentence = QMetaMethod::fromSignal(&SpVoice::Sentence);
    static const QMetaMethod taskWord = QMetaMethod::fromSignal(&SpeechTask::Word);
    static const QMetaMethod taskSentence = QMetaMethod::fromSignal(&SpeechTask::Sentence);
    if (kind == Notification::Kind::VoiceChange)
        return true;
    const bool word = kind == Notification::Kind::Word;
    if (!job.ownListener)
        return isSignalConnected(word ? voiceWord : voiceSentence);
    std::lock_guard guard(job.lock);
    return job.task && job.task->isSignalConnected(word ? taskWord : taskSentence);
}

// Runs on the worker thread. For a stream that does not report bytes heard, the notice is posted
// at once; otherwise it is held in m_heard with its stream's bytes per second, at least 1, until
// playback reaches it.
void SpVoice::notify(const Notification& notification, SpeechJob& job) {
    if (!isWanted(notification.kind, job))
        return;
    Notification routed = notification;
    routed.job = job.shared_from_this();
    if (job.stream->bytesHeard() < 0) {
        QMetaObject::invokeMethod(
            this, [this, routed] { emitNotification(routed); }, Qt::QueuedConnection);
        return;
    }
    const PcmFormat format = job.stream->speechFormat();
    std::lock_guard guard(m_heardLock);
    // The timer is set by the sound's own clock from then on.
    if (m_heard.empty())
        QMetaObject::invokeMethod(this, &SpVoice::deliverHeard, Qt::QueuedConnection);
    m_heard.push_back(
        {routed, std::max<qint64>(1, qint64(format.sampleRate) * format.bytesPerFrame()), false});
}

// Stops reading bytes heard. When the stream was not heard to its end, its held notices are
// dropped; the rest become due, so the next deliverHeard releases them whatever the device
// reports.
void SpVoice::endHeard(int streamNumber, bool heardToEnd) {
    std::lock_guard guard(m_heardLock);
    m_heardStream.reset();
    if (!heardToEnd)
        std::erase_if(m_heard, [streamNumber](const Heard& pending) {
            return pending.notification.streamNumber == streamNumber;
        });
    for (Heard& pending : m_heard)
        pending.due = true;
}

// Hands on what has been heard, then sleeps until the device's clock will reach the next.
void SpVoice::deliverHeard() {
    // Releases notices from the front that are due or whose position has been passed, then sets
    // the timer for the next.
    std::vector<Notification> ready;
    int sleepMs = -1;
    {
        std::lock_guard guard(m_heardLock);
        const qint64 heard = m_heardStream ? m_heardStream->bytesHeard() : -1;
        while (!m_heard.empty() &&
               (m_heard.front().due || m_heard.front().notification.streamPosition < heard)) {
            ready.push_back(m_heard.front().notification);
            m_heard.pop_front();
        }
        // Before its stream is heard at all, the end of its rendering makes it due.
        if (!m_heard.empty() && heard >= 0) {
            // Example: at 48000 Hz with 2 bytes per frame, 96000 bytes per second, a notice 9600
            // bytes ahead sleeps 100 ms plus HeardSlackMs, capped at the largest int.
            const Heard& next = m_heard.front();
            const qint64 ahead = next.notification.streamPosition + 1 - heard;
            sleepMs = int(std::min<qint64>(ahead * 1000 / next.bytesPerSecond + HeardSlackMs,
                                           std::numeric_limits<int>::max()));
        }
    }
    // With no heard stream or nothing held the timer stops; a later notify into an empty queue or
    // the job's end starts delivery again.
    if (sleepMs >= 0)
        m_heardTimer->start(sleepMs);
    else
        m_heardTimer->stop();
    // Emitted after the lock is released, so receivers may call back into the voice.
    for (const Notification& notification : ready)
        emitNotification(notification);
}

void SpVoice::emitNotification(const Notification& n) {
    const QVariant position(n.streamPosition);
    SpeechTask* task = n.job && n.job->ownListener ? n.job->task : nullptr;
    // A job with its own listener whose task is gone is told to no one.
    if (n.job && n.job->ownListener && !task)
        return;
    switch (n.kind) {
    case Notification::Kind::Word:
        if (task)
            emit task->Word(n.streamNumber, position, n.characterPosition, n.length);
        else
            emit Word(n.streamNumber, position, n.characterPosition, n.length);
        break;
    case Notification::Kind::Sentence:
        if (task)
            emit task->Sentence(n.streamNumber, position, n.characterPosition, n.length);
        else
            emit Sentence(n.streamNumber, position, n.characterPosition, n.length);
        break;
    case Notification::Kind::VoiceChange:
        if (task)
            emit task->VoiceChange(n.streamNumber, position, n.voice);
        else
            emit VoiceChange(n.streamNumber, position, n.voice);
        break;
    }
}

// EndStream, StreamFailed and Progress follow the same routing: the voice's signal, or the task's
// while it exists.
void SpVoice::emitEnd(SpeechJob& job, qint64 position) {
    if (!job.ownListener)
        emit EndStream(job.streamNumber, QVariant(position));
    else if (job.task)
        emit job.task->EndStream(job.streamNumber, QVariant(position));
}

void SpVoice::emitFailure(SpeechJob& job, const QString& description) {
    if (!job.ownListener)
        emit StreamFailed(job.streamNumber, description);
    else if (job.task)
        emit job.task->StreamFailed(job.streamNumber, description);
}

void SpVoice::emitProgress(SpeechJob& job, qint64 done, qint64 total) {
    if (!job.ownListener)
        emit Progress(job.streamNumber, done, total);
    else if (job.task)
        emit job.task->Progress(job.streamNumber, done, total);
}

// Registers itself in the job under its lock so isWanted on the worker and the posted emitters
// find it.
SpeechTask::SpeechTask(SpVoice& voice, std::shared_ptr<SpeechJob> job)
    : QObject(nullptr), m_voice(&voice), m_job(std::move(job)) {
    std::lock_guard guard(m_job->lock);
    m_job->task = this;
}

// Unregisters first, then cancels: destroying a task stops or drops its speech.
SpeechTask::~SpeechTask() {
    {
        std::lock_guard guard(m_job->lock);
        m_job->task = nullptr;
    }
    cancel();
}

int SpeechTask::streamNumber() const {
    return m_job->streamNumber;
}

// A negative timeout waits for ever; a timeout returns false. A failed job throws its failure on
// every call.
bool SpeechTask::wait(int msTimeout) {
    std::unique_lock lock(m_job->lock);
    const auto over = [this] { return m_job->over; };
    if (msTimeout < 0)
        m_job->ended.wait(lock, over);
    else if (!m_job->ended.wait_for(lock, std::chrono::milliseconds(msTimeout), over))
        return false;
    if (!m_job->failure.isEmpty())
        throw Failure(m_job->failure);
    return true;
}

bool SpeechTask::isDone() const {
    std::lock_guard guard(m_job->lock);
    return m_job->over;
}

void SpeechTask::cancel() {
    if (m_voice)
        m_voice->cancel(m_job);
}

// First voice in GetVoices order whose key equals name or whose description contains it, both
// ignoring case; an empty or unknown name gives the fallback.
SpObjectToken SpVoice::resolveVoice(const QString& name, const SpObjectToken& fallback) const {
    if (name.isEmpty())
        return fallback;
    for (const SpObjectToken& token : GetVoices()) {
        const QString key = token.Id().section(Separator, 1);
        if (key.compare(name, Qt::CaseInsensitive) == 0 ||
            token.GetDescription().contains(name, Qt::CaseInsensitive))
            return token;
    }
    return fallback;
}

// Voices tagged "cmn" or "zh" are read through the Mandarin reader; a key the engine does not
// offer gives false.
bool SpVoice::readsMandarin(Engine& engine, const QString& key) {
    for (const EngineVoice& voice : engine.voices())
        if (voice.key == key)
            return voice.language.startsWith(QLatin1String("cmn")) ||
                   voice.language.startsWith(QLatin1String("zh"));
    return false;
}

bool SpVoice::readsMandarin() const {
    QString key;
    Engine* engine = engineFor(m_voice, &key);
    return engine && readsMandarin(*engine, key);
}

void SpVoice::setLexicon(std::shared_ptr<const mandarin::Lexicon> lexicon) {
    m_lexicon = std::move(lexicon);
}

std::shared_ptr<const mandarin::Lexicon> SpVoice::lexicon() const {
    return m_lexicon;
}

void SpVoice::setMandarinReader(bool on) {
    m_mandarinReader = on;
}

// The engine is matched by the part before the first separator; key is written only when one is
// found, and null means no installed engine has that name.
Engine* SpVoice::engineFor(const SpObjectToken& voice, QString* key) {
    const QString engineName = voice.Id().section(Separator, 0, 0);
    for (Engine* engine : installedEngines()) {
        if (engine->name() == engineName) {
            *key = voice.Id().section(Separator, 1);
            return engine;
        }
    }
    return nullptr;
}
