#include "subtitles.h"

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

QString decodeEntities(const QString& text) {
    static const QRegularExpression entity(QStringLiteral(R"(&(#x[0-9a-fA-F]+|#[0-9]+|\w+);)"));
    QString decoded;
    qsizetype last = 0;
    for (auto it = entity.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        const QString name = match.captured(1);
        QString replacement = match.captured(0);
        if (name == u"lt")
            replacement = QStringLiteral("<");
        else if (name == u"gt")
            replacement = QStringLiteral(">");
        else if (name == u"amp")
            replacement = QStringLiteral("&");
        else if (name == u"quot")
            replacement = QStringLiteral("\"");
        else if (name == u"apos")
            replacement = QStringLiteral("'");
        else if (name.startsWith(u'#')) {
            bool ok = false;
            const uint code =
                name.startsWith(u"#x") ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
            if (ok && code > 0 && code <= 0x10FFFF) {
                const char32_t c = code;
                replacement = QString::fromUcs4(&c, 1);
            }
        }
        decoded += QStringView(text).mid(last, match.capturedStart() - last);
        decoded += replacement;
        last = match.capturedEnd();
    }
    decoded += QStringView(text).mid(last);
    return decoded;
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

QString spokenText(QStringView markup) {
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    QString plain = decodeEntities(markup.toString().remove(tag));
    plain.replace(u'\r', u'\n');
    QString joined;
    for (const QString& piece : plain.split(u'\n')) {
        const QString line = piece.simplified();
        if (line.isEmpty())
            continue;
        // A line of a book is a heading or a paragraph, in Chinese too: keep them apart.
        if (!joined.isEmpty())
            joined += u' ';
        joined += line;
    }
    return joined;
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
    std::stable_sort(sentences.begin(), sentences.end(),
                     [](const Sentence& a, const Sentence& b) { return a.frame < b.frame; });
    const auto ms = [&](qint64 frame) { return (frame + delayFrames) * 1000 / sampleRate; };
    QList<Cue> result;
    for (const Sentence& sentence : sentences) {
        const QString text =
            spokenText(QStringView(spokenMarkup).mid(sentence.characterPosition, sentence.length));
        if (text.isEmpty())
            continue;
        if (!result.isEmpty())
            result.last().endMs = ms(sentence.frame);
        result.append(Cue{ms(sentence.frame), 0, text});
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
