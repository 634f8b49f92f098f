#include "subtitles.h"

#include "failure.h"
#include "markup.h"
#include "mp3info.h"

#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace {

constexpr int NarrowWeight = 3;
constexpr int WideWeight = 8;
// lame's own delay and what an MP3 decoder adds, in samples.
constexpr qint64 EncoderDelay = Mp3Info::LameDelay;
constexpr qint64 DecoderDelay = 529;

bool isWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool startsLine(QChar c) { // a mark that may not start a line: closing or trailing
    const auto category = c.category();
    return category == QChar::Punctuation_Close || category == QChar::Punctuation_FinalQuote ||
           (category == QChar::Punctuation_Other && c != u'"' && c != u'\'' && c != u'#');
}

bool opensLine(QChar c) { // a mark that may not end a line
    return c.category() == QChar::Punctuation_Open ||
           c.category() == QChar::Punctuation_InitialQuote;
}

// How good a break before position p is: 0 not allowed, 3 after punctuation, 2 at a space,
// 1 between words.
int breakQuality(const QString& text, qsizetype p) {
    const QChar before = text[p - 1];
    const QChar after = text[p];
    if (startsLine(after) || opensLine(before))
        return 0;
    if (before.isPunct())
        return 3;
    if (before.isSpace() || after.isSpace())
        return 2;
    return 1;
}

// Word ends as a dictionary sees them; Chinese has no spaces to tell.
QList<qsizetype> wordBoundaries(const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> words(
        icu::BreakIterator::createWordInstance(icu::Locale::getChinese(), status));
    QList<qsizetype> boundaries;
    if (U_FAILURE(status)) { // no dictionary: every character is a word
        for (qsizetype i = 1; i < text.size(); ++i)
            if (!text[i].isLowSurrogate())
                boundaries.append(i);
        return boundaries;
    }
    const icu::UnicodeString unicode(false, reinterpret_cast<const char16_t*>(text.utf16()),
                                     int32_t(text.size()));
    words->setText(unicode);
    for (int32_t p = words->next(); p != icu::BreakIterator::DONE; p = words->next())
        if (p > 0 && p < text.size())
            boundaries.append(p);
    return boundaries;
}

// Text of the markup as it is spoken, and where each of its characters stands in the markup.
struct SpokenText {
    QString text;
    SourceMap source;
};

SpokenText spokenTextOf(const QString& markup) {
    QList<SpeechSegment> segments;
    try {
        segments = parseSpeechMarkup(markup);
    } catch (const Failure&) {
        segments = plainSpeech(markup);
    }
    SpokenText spoken;
    for (const SpeechSegment& segment : segments) {
        if (segment.kind != SpeechSegment::Kind::Text)
            continue;
        spoken.text += segment.text;
        spoken.source.append(segment.source);
    }
    return spoken;
}

// Columns a fixed-width text takes: two for a wide character.
int columns(QStringView text) {
    int total = 0;
    for (const char32_t c : text.toUcs4())
        total += isWide(c) ? 2 : 1;
    return total;
}

// Shortest line width from which a text is taken to be wrapped at a fixed width.
constexpr int WrappedColumns = 50;

bool isCloser(QChar c) {
    const auto category = c.category();
    return category == QChar::Punctuation_Close || category == QChar::Punctuation_FinalQuote ||
           c == u'"' || c == u'\'';
}

bool isStop(QChar c) {
    return QStringView(u"。！？｡.!?…").contains(c);
}

bool isWideStop(QChar c) {
    return QStringView(u"。！？｡").contains(c);
}

// Whether the full stop at i ends an abbreviation ("Mr.", "J.") or the number of a part
// ("CHAPTER 1.").
bool isAbbreviation(const QString& text, qsizetype i) {
    static constexpr const char16_t* titles[] = {
        u"Mr",  u"Mrs", u"Ms",  u"Dr",   u"St", u"Prof", u"Sr",  u"Jr",  u"Mt", u"Messrs",
        u"Rev", u"Gen", u"Col", u"Capt", u"Lt", u"Sgt",  u"Gov", u"Hon", u"Fr", u"vs"};
    static constexpr const char16_t* parts[] = {u"chapter", u"chap", u"part",    u"book",
                                                u"volume",  u"vol",  u"section", u"act",
                                                u"scene",   u"canto"};
    const auto wordBefore = [&](qsizetype end) {
        qsizetype start = end;
        while (start > 0 && text[start - 1].isLetterOrNumber())
            --start;
        return QStringView(text).mid(start, end - start);
    };
    const QStringView word = wordBefore(i);
    if (word.size() == 1 && word[0].isUpper() && word[0] != u'I')
        return true; // an initial
    if (std::any_of(std::begin(titles), std::end(titles),
                    [word](const char16_t* title) { return word == QStringView(title); }))
        return true;
    static const QRegularExpression number(QStringLiteral("^(?:\\d+|[ivxlcdm]+)$"),
                                           QRegularExpression::CaseInsensitiveOption);
    const qsizetype wordStart = i - word.size();
    if (word.isEmpty() || wordStart < 2 || !text[wordStart - 1].isSpace() ||
        !number.match(word.toString()).hasMatch())
        return false;
    const QStringView part = wordBefore(wordStart - 1);
    return std::any_of(std::begin(parts), std::end(parts), [part](const char16_t* name) {
        return part.compare(QStringView(name), Qt::CaseInsensitive) == 0;
    });
}

// A line of the spoken text without the spaces around it.
struct Line {
    qsizetype begin = 0;
    qsizetype end = 0;
    bool indented = false;
    bool isBlank() const { return begin == end; }
};

QList<Line> linesOf(const QString& text) {
    QList<Line> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != u'\n' && text[i] != u'\r')
            continue;
        Line line{start, i, false};
        while (line.begin < line.end && text[line.begin].isSpace())
            ++line.begin;
        while (line.end > line.begin && text[line.end - 1].isSpace())
            --line.end;
        line.indented = line.begin > start;
        lines.append(line);
        start = i + 1;
    }
    return lines;
}

// The width a text is wrapped at, taken from its longer lines: most lines of wrapped text
// come near it, and a line or two longer (a heading, an address) do not count.
int wrapColumnsOf(const QString& text, const QList<Line>& lines) {
    QList<int> widths;
    for (const Line& line : lines)
        if (!line.isBlank())
            widths.append(columns(QStringView(text).mid(line.begin, line.end - line.begin)));
    if (widths.isEmpty())
        return 0;
    std::sort(widths.begin(), widths.end());
    return widths[widths.size() * 9 / 10];
}

bool isWideAt(const QString& text, qsizetype i) {
    return isWide(text[i].unicode());
}

// Whether a line's sentence goes on in the next line: only in text wrapped at a fixed width,
// when the next line's first word would not have fitted on this one.
bool goesOn(const QString& text, const Line& line, const Line& next, int wrapColumns) {
    if (wrapColumns < WrappedColumns || line.isBlank() || next.isBlank() || next.indented)
        return false;
    qsizetype wordEnd = next.begin + 1;
    if (!isWideAt(text, next.begin))
        while (wordEnd < next.end && !text[wordEnd].isSpace() && !isWideAt(text, wordEnd))
            ++wordEnd;
    const bool spaced = !(isWideAt(text, line.end - 1) && isWideAt(text, next.begin));
    return columns(QStringView(text).mid(line.begin, line.end - line.begin)) + (spaced ? 1 : 0) +
               columns(QStringView(text).mid(next.begin, wordEnd - next.begin)) >
           wrapColumns;
}

bool hasLetterOrNumber(QStringView text) {
    const auto codePoints = text.toUcs4();
    return std::any_of(codePoints.begin(), codePoints.end(),
                       [](char32_t c) { return QChar::isLetterOrNumber(c); });
}

// Whether the stop at i, with the stops and closing marks after it up to end, ends a
// sentence: a Chinese one always does; a Latin one when a space or the paragraph's end comes
// next, no word in lower case follows and it ends no abbreviation.
bool endsSentence(const QString& text, qsizetype i, qsizetype end) {
    for (qsizetype k = i; k < end; ++k)
        if (isWideStop(text[k]))
            return true;
    if (end < text.size() && !text[end].isSpace())
        return false;
    qsizetype next = end;
    while (next < text.size() && text[next].isSpace())
        ++next;
    if (next < text.size() && text[next].isLower())
        return false;
    return !(text[i] == u'.' && end == i + 1 && isAbbreviation(text, i));
}

// The lines that make one paragraph, joined, and where each of its characters stands in
// the spoken text.
struct Paragraph {
    QString text;
    QList<qsizetype> at;

    void append(const QString& spoken, const Line& line) {
        if (line.isBlank())
            return;
        // Chinese lines join without a space, as the words of a wrapped line do.
        if (!text.isEmpty() && !(isWide(text.back().unicode()) && isWideAt(spoken, line.begin))) {
            text += u' ';
            at.append(line.begin);
        }
        for (qsizetype p = line.begin; p < line.end; ++p) {
            text += spoken[p];
            at.append(p);
        }
    }

    // Its sentences, each with its quotes and brackets.
    void cut(const SourceMap& source, QList<Subtitles::Passage>& passages) const {
        qsizetype start = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (!isStop(text[i]))
                continue;
            qsizetype end = i + 1;
            while (end < text.size() && (isStop(text[end]) || isCloser(text[end])))
                ++end;
            if (endsSentence(text, i, end)) {
                add(start, end, source, passages);
                start = end;
            }
            i = end - 1;
        }
        add(start, text.size(), source, passages);
    }

    void add(qsizetype from, qsizetype to, const SourceMap& source,
             QList<Subtitles::Passage>& passages) const {
        while (from < to && text[from].isSpace())
            ++from;
        while (to > from && text[to - 1].isSpace())
            --to;
        const QStringView piece = QStringView(text).mid(from, to - from);
        if (!hasLetterOrNumber(piece))
            return;
        const auto [position, length] = source.sourceRange(at[from], at[to - 1] + 1);
        passages.append({position, length, piece.toString().simplified()});
    }
};

// When the passage is heard: when the first sentence or word within it is, else at its
// share of the time between those around it. sentences are in the order of the text.
qint64 startFrame(const Subtitles::Passage& passage, const QList<Subtitles::Sentence>& sentences,
                  qsizetype textSize, qint64 totalFrames) {
    const auto from = [&](qsizetype position) {
        return std::lower_bound(
            sentences.begin(), sentences.end(), position,
            [](const Subtitles::Sentence& s, qsizetype p) { return s.characterPosition < p; });
    };
    const auto first = from(passage.position);
    const auto last = from(passage.position + std::max<qsizetype>(1, passage.length));
    if (first != last)
        return std::min_element(first, last,
                                [](const auto& a, const auto& b) { return a.frame < b.frame; })
            ->frame;
    qsizetype beforePosition = 0;
    qint64 beforeFrame = 0;
    if (first != sentences.begin()) {
        beforePosition = std::prev(first)->characterPosition;
        beforeFrame = std::prev(first)->frame;
    }
    qsizetype afterPosition = textSize;
    qint64 afterFrame = totalFrames;
    if (last != sentences.end()) {
        afterPosition = last->characterPosition;
        afterFrame = last->frame;
    }
    const qsizetype span = std::max<qsizetype>(1, afterPosition - beforePosition);
    return beforeFrame + (afterFrame - beforeFrame) * (passage.position - beforePosition) / span;
}

QString twoDigits(qint64 value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QString srtTime(qint64 ms) {
    return QStringLiteral("%1:%2:%3,%4")
        .arg(twoDigits(ms / 3600000), twoDigits(ms / 60000 % 60), twoDigits(ms / 1000 % 60))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

QString lrcTime(qint64 ms) {
    const qint64 centiseconds = (ms + 5) / 10;
    return QStringLiteral("[%1:%2.%3]")
        .arg(twoDigits(centiseconds / 6000), twoDigits(centiseconds / 100 % 60),
             twoDigits(centiseconds % 100));
}

} // namespace

namespace Subtitles {

int width(QStringView text) {
    int total = 0;
    for (const char32_t c : text.toUcs4())
        total += isWide(c) ? WideWeight : NarrowWeight;
    return total;
}

QList<Passage> passages(const QString& spokenMarkup) {
    const SpokenText spoken = spokenTextOf(spokenMarkup);
    const QList<Line> lines = linesOf(spoken.text);
    const int wrapColumns = wrapColumnsOf(spoken.text, lines);
    QList<Passage> found;
    Paragraph paragraph;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        paragraph.append(spoken.text, lines[i]);
        if (i + 1 == lines.size() || !goesOn(spoken.text, lines[i], lines[i + 1], wrapColumns)) {
            paragraph.cut(spoken.source, found);
            paragraph = {};
        }
    }
    return found;
}

QStringList wrap(const QString& text, int maxWidth) {
    QStringList lines;
    QString rest = text.simplified();
    while (width(rest) > maxWidth) {
        const int lineCount = (width(rest) + maxWidth - 1) / maxWidth;
        const int target = width(rest) / lineCount;
        qsizetype best = -1;
        int bestScore = 0;
        for (const qsizetype p : wordBoundaries(rest)) {
            const int w = width(QStringView(rest).left(p).trimmed());
            if (w > maxWidth)
                break;
            const int quality = breakQuality(rest, p);
            if (quality == 0)
                continue;
            // Near the even share, and at the better kind of break.
            const int score = quality * maxWidth / 3 - std::abs(w - target) + maxWidth;
            if (best < 0 || score > bestScore) {
                best = p;
                bestScore = score;
            }
        }
        if (best < 0) { // one word wider than a line: cut it where the line is full
            best = 1;
            while (best < rest.size() && width(QStringView(rest).left(best + 1)) <= maxWidth)
                ++best;
            if (rest[best].isLowSurrogate())
                --best;
        }
        lines.append(rest.left(best).trimmed());
        rest = rest.mid(best).trimmed();
    }
    if (!rest.isEmpty())
        lines.append(rest);
    return lines;
}

QList<Cue> cues(const QString& spokenMarkup, QList<Sentence> sentences, qint64 totalFrames,
                int sampleRate, qint64 delayFrames) {
    std::stable_sort(sentences.begin(), sentences.end(), [](const Sentence& a, const Sentence& b) {
        return a.characterPosition < b.characterPosition;
    });
    const auto ms = [&](qint64 frame) { return (frame + delayFrames) * 1000 / sampleRate; };
    QList<Cue> result;
    qint64 lastFrame = 0;
    for (const Passage& passage : passages(spokenMarkup)) {
        // In order of time, though a voice may tell of a sentence after the next one.
        const qint64 frame =
            std::max(lastFrame, startFrame(passage, sentences, spokenMarkup.size(), totalFrames));
        if (!result.isEmpty())
            result.last().endMs = ms(frame);
        result.append(Cue{ms(frame), 0, passage.text});
        lastFrame = frame;
    }
    if (!result.isEmpty())
        result.last().endMs = std::max(result.last().startMs, ms(totalFrames));
    return result;
}

qint64 mp3DelayFrames(const QString& mp3Path) {
    QFile file(mp3Path);
    if (!file.open(QIODevice::ReadOnly))
        return EncoderDelay + DecoderDelay;
    QByteArray head = file.read(10);
    qint64 start = 0;
    if (head.size() == 10 && head.startsWith("ID3")) {
        // A tag of syncsafe size, and a footer of 10 bytes when flag 0x10 says so.
        const auto byte = [&](int i) { return qint64(quint8(head[i]) & 0x7F); };
        start = 10 + (byte(6) << 21 | byte(7) << 14 | byte(8) << 7 | byte(9)) +
                ((quint8(head[5]) & 0x10) ? 10 : 0);
    }
    file.seek(start);
    // The information frame's marker lies within the side information, 36 bytes at most
    // after the frame's header.
    const QByteArray frame = file.read(4 + 2 + 32 + 4);
    if (frame.size() < 4 || quint8(frame[0]) != 0xFF || (quint8(frame[1]) & 0xE0) != 0xE0)
        return EncoderDelay + DecoderDelay;
    const bool hasInfo = frame.indexOf("Xing", 4) >= 0 || frame.indexOf("Info", 4) >= 0;
    return hasInfo ? 0 : EncoderDelay + DecoderDelay;
}

QString lrc(const QList<Cue>& cues) {
    QString text;
    for (const Cue& cue : cues)
        text += lrcTime(cue.startMs) + cue.text + u'\n';
    return text;
}

QString srt(const QList<Cue>& cues, int maxWidth, int maxLines) {
    QString text;
    int number = 0;
    for (const Cue& cue : cues) {
        const QStringList lines = wrap(cue.text, maxWidth);
        const qint64 duration = cue.endMs - cue.startMs;
        const int total = std::max(1, width(cue.text));
        int done = 0;
        for (qsizetype first = 0; first < lines.size(); first += maxLines) {
            const QStringList shown = lines.mid(first, maxLines);
            const qint64 start = cue.startMs + duration * done / total;
            done = std::min(total, done + width(shown.join(QString())));
            const qint64 end = first + maxLines >= lines.size()
                                   ? cue.endMs
                                   : cue.startMs + duration * done / total;
            text += QStringLiteral("%1\n%2 --> %3\n%4\n\n")
                        .arg(++number)
                        .arg(srtTime(start), srtTime(end), shown.join(u'\n'));
        }
    }
    return text;
}

} // namespace Subtitles
