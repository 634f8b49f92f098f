#pragma once

#include <QList>
#include <QString>

namespace mandarin {

class Lexicon;

// A stretch of written text and how it is said. Positions count UTF-16 units.
struct Piece {
    enum class Origin { Text, Normalised, Lexicon };
    qsizetype from = 0;
    qsizetype to = 0;
    QString spoken; // what is said, in characters
    QString pinyin; // its syllables with tone digits and its Latin words, space separated
    Origin origin = Origin::Text; // what decided how it is said

    bool operator==(const Piece&) const = default;
};

// Part of what the engine is given, all to be read by one voice.
struct EngineRun {
    // A stretch of the run's text and the written text it stands for.
    struct Link {
        qsizetype length = 0; // in the run's text, which the links cover in order
        qsizetype from = 0;   // written [from, to)
        qsizetype to = 0;
        bool verbatim = false; // the run's text is the written text itself, unit for unit

        bool operator==(const Link&) const = default;
    };

    QString text;
    // Latin words, which are to sound English: a Mandarin voice would read some of them
    // ("Long", "Fan") as pinyin.
    bool latin = false;
    QList<Link> links;

    // Ends with a mark that calls for a pause, which the engine keeps only if told.
    bool endsWithPause() const;
    bool operator==(const EngineRun&) const = default;
};

struct Reading {
    QList<Piece> pieces; // a piece per word or normalised span, covering the text in order
    QString spoken;
    QString pinyin;
    // Numbered pinyin for the Chinese, Latin words as written, punctuation kept for pauses.
    QList<EngineRun> runs;
};

// How a Mandarin voice reads text: the user's lexicon first (longest entry), then numbers,
// symbols and abbreviations said in words, then the reading of each character chosen from
// its context. Numbered pinyin written in the text is kept as it is.
Reading readingOf(const QString& text, const Lexicon& lexicon);

} // namespace mandarin
