#pragma once

#include <QList>
#include <QString>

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

struct SpeechSegment {
    enum class Kind { Text, Silence, Bookmark };
    Kind kind = Kind::Text;
    QString text;      // Text: what to say; Bookmark: the mark's name
    int silenceMs = 0; // Silence: its length
    SpeechStyle style;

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
