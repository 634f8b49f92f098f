/*
 * Turns written text into a Reading in two passes. spansOf cuts the text into lexicon entries,
 * normaliser output, typed numbered pinyin and stretches read as written. readingOf then joins the
 * spans' spoken text and takes the syllable chosen at each position of that whole text from
 * readingsOf. Each span is cut into tokens. Every token goes to RunWriter, which groups the
 * engine's text into Latin and non-Latin runs and links each stretch back to written positions.
 * Every token also feeds the pieces: a span read as written gives a piece per token, and any other
 * span gives one piece for the whole of it.
 */
#include "reading.h"

#include "lexicon.h"
#include "normalize.h"
#include "pinyin.h"

#include <QHash>

namespace mandarin {

namespace {

// Reports through width how many UTF-16 units the code point used. An unpaired surrogate, or a
// high surrogate in the last unit, comes back as itself with width 1, so callers always move
// forward.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype* width) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
    }
    *width = 1;
    return text.at(i).unicode();
}

bool isHan(char32_t c) {
    return QChar::script(c) == QChar::Script_Han;
}

bool isLatinLetter(char32_t c) {
    return QChar::isLetter(c) && QChar::script(c) == QChar::Script_Latin;
}

bool isAsciiDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// Only Latin letters and ASCII digits extend a word; digits of other scripts end it.
bool isWordCharacter(char32_t c) {
    return isLatinLetter(c) || isAsciiDigit(c);
}

// Joins the parts of one Latin word: "Wi-Fi", "don't", "Node.js", "AT&T".
bool isWordJoiner(QChar c) {
    return c == u'-' || c == u'\'' || c == u'\u2019' || c == u'.' || c == u'&' || c == u'_';
}

// A stretch of written text and what is said for it before the characters are read.
struct Span {
    qsizetype from = 0;
    qsizetype to = 0;
    QString spoken;
    // Spans built from three values, such as the gaps left by the normaliser, keep this true and
    // the Text origin.
    bool verbatim = true;     // said as written
    QStringList ownSyllables; // the user's reading of its Han characters, in order
    // Set by readingOf once all spans are joined, so a Han token's position in the whole can be
    // looked up.
    qsizetype spokenAt = 0;   // where its spoken text starts in the whole
    Piece::Origin origin = Piece::Origin::Text;
};

// A Latin word spoken as pinyin where Chinese is, so "ni3 hao3" typed as such is kept.
bool isNumberedPinyinWord(QStringView word) {
    // Only ASCII letters and digits can qualify; numberedPinyin must then return a non-empty
    // result.
    for (const QChar c : word)
        if (!(c.unicode() < 0x80 && c.isLetterOrNumber()))
            return false;
    return !numberedPinyin(word).isEmpty();
}

enum class Kind { Han, Latin, Pinyin, Number, Other };

struct Token {
    qsizetype from = 0; // in the span's spoken text
    qsizetype to = 0;
    Kind kind = Kind::Other;
};

// Each Han character and each other non-word unit becomes a token of its own, while letters and
// digits run together into one token. A joiner stays inside a word only between word characters,
// and only when the word began with a letter. So "Wi-Fi 6" gives Latin "Wi-Fi", Other " " and
// Number "6", while "3.5" gives "3", "." and "5".
QList<Token> tokensOf(QStringView spoken) {
    QList<Token> tokens;
    qsizetype at = 0;
    while (at < spoken.size()) {
        qsizetype width = 0;
        const char32_t c = codePointAt(spoken, at, &width);
        Token token{at, at + width, Kind::Other};
        if (isHan(c)) {
            token.kind = Kind::Han;
        } else if (isLatinLetter(c) || isAsciiDigit(c)) {
            qsizetype end = at;
            while (end < spoken.size()) {
                const char32_t next = codePointAt(spoken, end, &width);
                if (isWordCharacter(next)) {
                    end += width;
                } else if (isWordJoiner(spoken.at(end)) && end > at && end + 1 < spoken.size() &&
                           isWordCharacter(codePointAt(spoken, end + 1, &width)) &&
                           isLatinLetter(c)) {
                    // A joiner is always a single UTF-16 unit.
                    ++end;
                } else {
                    break;
                }
            }
            token.to = end;
            const QStringView word = spoken.mid(at, end - at);
            // The first character decides the kind: "3D" is a Number, "ni3" is Pinyin when
            // numberedPinyin accepts it, and "mp3" is otherwise Latin.
            if (!isLatinLetter(c))
                token.kind = Kind::Number;
            else if (isNumberedPinyinWord(word))
                token.kind = Kind::Pinyin;
            else
                token.kind = Kind::Latin;
        }
        tokens.append(token);
        at = token.to;
    }
    return tokens;
}

// The end of the numbered pinyin word ("ni3", "yin2hang2") that starts at position, or
// position.
qsizetype pinyinWordEnd(const QString& text, qsizetype position) {
    const auto isAsciiLetter = [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    };
    // The pinyin word must start a word, so letters inside "xni3" are not taken.
    if (!isAsciiLetter(text.at(position)) ||
        (position > 0 && isWordCharacter(text.at(position - 1).unicode())))
        return position;
    qsizetype end = position;
    while (end < text.size() && (isAsciiLetter(text.at(end)) || text.at(end).isDigit()))
        ++end;
    // A word that goes on past the ASCII letters and digits, as in "ni3é", is not pinyin at all.
    if (end < text.size() && isWordCharacter(text.at(end).unicode()))
        return position;
    return isNumberedPinyinWord(QStringView(text).mid(position, end - position)) ? end : position;
}

// Whether an entry written at [from, to) stands apart from the letters around it: "Long"
// is not to be found inside "Longer".
bool standsApart(const QString& text, qsizetype from, qsizetype to) {
    qsizetype width = 0;
    // The start is judged by its whole code point, the end by its last unit. Han text never counts
    // as a word character, so Han entries are never refused by this check.
    const bool latinStart = isWordCharacter(codePointAt(text, from, &width));
    const bool latinEnd = isWordCharacter(text.at(to - 1).unicode());
    if (latinStart && from > 0 && isWordCharacter(text.at(from - 1).unicode()))
        return false;
    return !(latinEnd && to < text.size() && isWordCharacter(text.at(to).unicode()));
}

// An entry with syllables whose written form is all Han, one character per syllable, keeps its
// characters and is read with its own syllables. Any other entry with syllables speaks the
// syllables joined by spaces, which tokensOf later reads as numbered pinyin when numberedPinyin
// accepts them. An entry without syllables is said as spokenText makes of its text. None of these
// spans is verbatim.
Span entrySpan(const Lexicon::Entry& entry, qsizetype from) {
    Span span{from, from + entry.written.size(), {}, false};
    span.origin = Piece::Origin::Lexicon;
    if (!entry.syllables.isEmpty()) {
        const auto codePoints = entry.written.toUcs4();
        const bool allHan = std::all_of(codePoints.begin(), codePoints.end(), isHan);
        if (allHan && codePoints.size() == entry.syllables.size()) {
            span.spoken = entry.written;
            span.ownSyllables = entry.syllables;
        } else {
            span.spoken = entry.syllables.join(u' ');
        }
    } else {
        span.spoken = spokenText(entry.text);
    }
    return span;
}

// The written text cut into what the lexicon says, what is said in words and the rest.
QList<Span> spansOf(const QString& text, const Lexicon& lexicon) {
    QList<Span> spans;
    // The normaliser's ranges are relative to part and handled in order. The gaps between them
    // become spans read as written.
    const auto addNormalised = [&](qsizetype from, qsizetype to) {
        if (from >= to)
            return;
        const QString part = text.mid(from, to - from);
        qsizetype at = 0;
        for (const SaidAs& said : normalize(part)) {
            if (said.from > at)
                spans.append({from + at, from + said.from, part.mid(at, said.from - at)});
            spans.append({from + said.from,
                          from + said.to,
                          said.spoken,
                          false,
                          {},
                          0,
                          Piece::Origin::Normalised});
            at = said.to;
        }
        if (at < part.size())
            spans.append({from + at, to, part.mid(at)});
    };
    // Text from plainFrom on is still pending. It is normalised only when an entry or a pinyin
    // word cuts it off, or at the end, so the normaliser sees as much context as possible.
    qsizetype plainFrom = 0;
    for (qsizetype at = 0; at < text.size();) {
        // The lexicon is tried first at every position, so an entry wins over the normaliser. An
        // entry found inside a longer Latin word is passed over.
        const Lexicon::Entry* entry = lexicon.longestAt(text, at);
        if (entry && standsApart(text, at, at + entry->written.size())) {
            addNormalised(plainFrom, at);
            spans.append(entrySpan(*entry, at));
            at += entry->written.size();
            plainFrom = at;
            continue;
        }
        // Numbered pinyin is kept from the normaliser, which would say its digits.
        const qsizetype end = pinyinWordEnd(text, at);
        if (end > at) {
            addNormalised(plainFrom, at);
            // Kept as written, so its tokens map onto themselves.
            spans.append({at, end, text.mid(at, end - at)});
            plainFrom = at = end;
        } else {
            // Moves one UTF-16 unit; the text stays pending for the normaliser.
            ++at;
        }
    }
    addNormalised(plainFrom, text.size());
    return spans;
}

bool isPauseMark(QChar c) {
    // The ASCII full stop counts too, so "Node.js" written as run text would also match at its
    // dot.
    static const QString marks = QStringLiteral("，。！？；：、,.!?;:…");
    return marks.contains(c);
}

bool isClosingMark(QChar c) {
    static const QString marks = QStringLiteral("”’」』）》〉】)]}\"'");
    return marks.contains(c);
}

// Builds the runs for the engine, a token at a time.
class RunWriter {
  public:
    // A run opens for the first token, or when a non-Other token switches between Latin and
    // non-Latin; punctuation and spaces always stay in the current run. "你好, Wi-Fi" gives the runs
    // "ni3 hao3, " and "Wi-Fi".
    void add(Kind kind, const QString& said, qsizetype from, qsizetype to, bool verbatim) {
        const bool latin = kind == Kind::Latin;
        if (m_runs.isEmpty() || (kind != Kind::Other && m_runs.last().latin != latin)) {
            m_runs.append(EngineRun());
            m_runs.last().latin = latin;
        }
        EngineRun& run = m_runs.last();
        // Words apart, so that the engine tells of each; after punctuation too, since a word
        // runs up to a space.
        if (kind != Kind::Other && !run.text.isEmpty() && !run.text.back().isSpace()) {
            // Run text is never non-empty without a link, so last() has an element. The inserted
            // space is linked to the previous link's written range.
            const EngineRun::Link& last = run.links.last();
            link(run, 1, last.from, last.to, false);
            run.text += u' ';
        }
        run.text += said;
        link(run, said.size(), from, to, verbatim);
    }

    QList<EngineRun> take() { return std::move(m_runs); }

  private:
    // A verbatim stretch that continues the last verbatim link's written range extends it. A
    // non-verbatim stretch for the same range as the last non-verbatim link adds its length. The
    // tokens of a normalised span all map to the span's range, so "er4 shi2" for it becomes one
    // link of length 8.
    static void link(EngineRun& run, qsizetype length, qsizetype from, qsizetype to,
                     bool verbatim) {
        if (!run.links.isEmpty()) {
            EngineRun::Link& last = run.links.last();
            if (verbatim && last.verbatim && last.to == from) {
                last.length += length;
                last.to = to;
                return;
            }
            if (!verbatim && !last.verbatim && last.from == from && last.to == to) {
                last.length += length;
                return;
            }
        }
        run.links.append({length, from, to, verbatim});
    }

    QList<EngineRun> m_runs;
};

} // namespace

// Trailing spaces and closing marks are skipped, so "好。」 " ends with a pause; empty or all-space
// text does not.
bool EngineRun::endsWithPause() const {
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1).isSpace() || isClosingMark(text.at(end - 1))))
        --end;
    return end > 0 && isPauseMark(text.at(end - 1));
}

Reading readingOf(const QString& text, const Lexicon& lexicon) {
    QList<Span> spans = spansOf(text, lexicon);
    Reading reading;
    for (Span& span : spans) {
        span.spokenAt = reading.spoken.size();
        reading.spoken += span.spoken;
    }
    // Keyed by UTF-16 position in the joined spoken text. The whole text is read at once, so
    // context crosses span boundaries.
    QHash<qsizetype, QString> chosen;
    for (const Syllable& syllable : readingsOf(reading.spoken))
        chosen.insert(syllable.position, syllable.pinyin);

    RunWriter runs;
    QStringList allPinyin;
    bool afterOther = false; // the last piece is punctuation or space as written
    for (const Span& span : spans) {
        const QStringView spoken(span.spoken);
        qsizetype ownSyllable = 0;
        // Characters read otherwise but not replaced still stand each for itself.
        const bool inPlace =
            span.verbatim || QStringView(text).mid(span.from, span.to - span.from) == spoken;
        QStringList spanPinyin;
        for (const Token& token : tokensOf(spoken)) {
            const QString written = spoken.mid(token.from, token.to - token.from).toString();
            QString said = written;
            QString pinyin;
            switch (token.kind) {
            case Kind::Han:
                // A span with its own syllables takes them in order; any other span looks up the
                // choice made at the token's position in the whole. A missing value is empty.
                pinyin = span.ownSyllables.isEmpty() ? chosen.value(span.spokenAt + token.from)
                                                     : span.ownSyllables.value(ownSyllable++);
                if (!pinyin.isEmpty())
                    said = pinyin;
                else
                    pinyin = written; // a character with no known reading is left to the voice
                break;
            case Kind::Pinyin:
                pinyin = numberedPinyin(written).join(u' ');
                break;
            case Kind::Latin:
            case Kind::Number:
                pinyin = written;
                break;
            case Kind::Other:
                break;
            }
            const qsizetype from = inPlace ? span.from + token.from : span.from;
            const qsizetype to = inPlace ? span.from + token.to : span.to;
            // A link is verbatim only when the token is in place and said unchanged; a Han
            // character replaced by pinyin is not.
            runs.add(token.kind, said, from, to, inPlace && said == written);
            // Tokens of a span not read as written only gather pinyin; the span's single piece is
            // added after its tokens.
            if (!span.verbatim) {
                if (!pinyin.isEmpty())
                    spanPinyin << pinyin;
                continue;
            }
            // As written: a piece per character, word or stretch of punctuation and spaces.
            if (token.kind == Kind::Other && afterOther) {
                reading.pieces.last().to = to;
                reading.pieces.last().spoken += written;
                continue;
            }
            afterOther = token.kind == Kind::Other;
            reading.pieces.append({from, to, written, pinyin});
            if (!pinyin.isEmpty())
                allPinyin << pinyin;
        }
        if (!span.verbatim) {
            // Punctuation after such a span starts a new piece rather than joining an earlier one.
            afterOther = false;
            reading.pieces.append(
                {span.from, span.to, span.spoken, spanPinyin.join(u' '), span.origin});
            allPinyin += spanPinyin;
        }
    }
    // Other tokens have empty pinyin and add nothing here.
    reading.pinyin = allPinyin.join(u' ');
    reading.runs = runs.take();
    return reading;
}

} // namespace mandarin
