#pragma once

#include <QList>
#include <QString>
#include <utility>

// How a piece of text is to be spoken, as set by the tags that enclose it.
struct SpeechStyle {
    QString voiceName; // empty: the voice that Speak was called with
    bool hasAbsoluteRate = false;
    int absoluteRate = 0;     // -10..10, replaces the voice's rate when hasAbsoluteRate
    int rateDelta = 0;        // added to the rate, in the same -10..10 steps
    double speedFactor = 1.0; // multiplies the resulting speed (SSML prosody rate)
    int volume = 100;         // 0..100, percent of full scale
    int pitchDelta = 0;       // -10..10 pitch steps
    bool spell = false;       // read letter by letter
    bool emphasis = false;

    bool operator==(const SpeechStyle&) const = default;
};

// Where the characters of a spoken text stand in the text the caller gave, so that what the
// engine reports can be shown in the caller's text. Positions count UTF-16 units.
class SourceMap {
  public:
    // count characters taken unchanged from the source, starting at source position from.
    void appendCopy(qsizetype from, qsizetype count);
    // count characters that stand together for source [from, from + sourceLength), such as
    // the character an entity names, or words the source does not hold.
    void appendStandIn(qsizetype from, qsizetype sourceLength, qsizetype count);
    void append(const SourceMap& other);
    // Where text [start, start + count) stands, as a map of its own.
    SourceMap mid(qsizetype start, qsizetype count) const;
    qsizetype size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    // The source position and length of text [start, end).
    std::pair<qsizetype, qsizetype> sourceRange(qsizetype start, qsizetype end) const;

    bool operator==(const SourceMap&) const = default;

  private:
    // Positions fit an int, as in the voice's notifications; a text full of entities has a
    // run for each.
    struct Run {
        qint32 text; // the run covers text up to where the next one starts
        qint32 source;
        qint32 sourceLength; // a stand-in's; a copy's equals its length in the text
        bool copy;
        bool operator==(const Run&) const = default;
    };
    qsizetype runAt(qsizetype textPosition) const;
    qsizetype sourceStart(qsizetype textPosition) const;
    qsizetype sourceEnd(qsizetype textPosition) const;

    QList<Run> m_runs;
    qsizetype m_size = 0;
};

struct SpeechSegment {
    enum class Kind { Text, Silence };
    Kind kind = Kind::Text;
    QString text;      // what to say
    int silenceMs = 0; // Silence: its length
    SpeechStyle style;
    SourceMap source; // Text: where each character of text stands in the caller's text

    bool operator==(const SpeechSegment&) const = default;
};

// Splits text that may hold Speech API XML or SSML tags into what is to be said and how.
// Anything that is not a tag of a known name is text and is kept, "<" and "&" included.
// Throws Failure only for a plainly broken tag of a known name. Here and in plainSpeech, a
// control character other than tab and line ends becomes a space, one for one.
QList<SpeechSegment> parseSpeechMarkup(const QString& text);

// The whole text as one segment, nothing interpreted.
QList<SpeechSegment> plainSpeech(const QString& text);

// Text to be read letter by letter: a space after each character.
QString spelledOut(const QString& text);

// Where each character of text read letter by letter (a space after each letter, a surrogate
// pair being one) stands in the source, given where text itself stands.
SourceMap spelledSource(const QString& text, const SourceMap& source);
