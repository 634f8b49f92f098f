#include "chapters.h"

#include "failure.h"
#include "markup.h"

#include <QHash>
#include <QStringList>
#include <algorithm>

namespace {

// Room for the number, the extensions and the hidden names of files being written, within
// the 255 bytes a file name may take.
constexpr qsizetype MaxHeadingBytes = 150;

// A title after a heading: short, and no sentence of prose (which would end in a stop or
// hold a comma).
const QString TitleTail = QStringLiteral(R"([^。！？，；!?;,]{0,59}[^。！？，；!?;,.\s])");
// Set apart from its heading, a title may hold commas, as web novels write them.
const QString SpacedTitle = QStringLiteral(R"([^。！？；!?;]{0,59}[^。！？，；!?;,.\s])");
// After "CHAPTER 1." a title may end in a full stop, as old books write them.
const QString StoppedTitle = QStringLiteral(R"([^。！？，；!?;,]{0,59}[^。！？，；!?;,\s])");
const QString Separator = QStringLiteral(R"([\s:：.．、·—\-])");
// ○ stands for zero in many a printed book (第一○○回).
const QString Numeral =
    QStringLiteral("[0-9０-９零〇○一二三四五六七八九十百千万两廿卅壹贰叁肆伍陆柒捌玖拾佰仟]");

// Looking no further than a tag can be long keeps a text of stray '<'s linear.
constexpr qsizetype TagReach = 1024;

bool isRefused(QChar c) {
    // What Windows file systems, many players and shells stumble over.
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           QStringView(u"/\\:*?\"<>|").contains(c);
}

// A byte-order mark inside the text (files joined with cat) and other invisible characters.
QString withoutFormatCharacters(QString text) {
    text.removeIf([](QChar c) { return c.category() == QChar::Other_Format; });
    return text;
}

// An element of speech markup open at some point of the text: its start tag as written, and
// the empty-form tags (<rate speed="2"/>) that hold within it from there on.
struct OpenElement {
    QString name; // empty for the text as a whole
    QString startTag;
    QStringList heldTags;
};
using OpenElements = QList<OpenElement>;

// What opens the elements again, as they were, at the start of a piece of the text.
QString reopening(const OpenElements& open) {
    QString tags;
    for (const OpenElement& element : open)
        tags += element.startTag + element.heldTags.join(QString());
    return tags;
}

QString closing(const OpenElements& open) {
    QString tags;
    for (auto it = open.crbegin(); it != open.crend(); ++it)
        if (!it->name.isEmpty())
            tags += QStringLiteral("</%1>").arg(it->name);
    return tags;
}

struct SourceLine {
    enum class Start { InText, InMarkup, InCData };
    qsizetype start = 0; // where its "\n" is
    Start startsIn = Start::InText;
    OpenElements open; // what is open where it starts
    QString read;      // as a listener hears it: empty when blank

    // Only a line that starts in the text can start a chapter.
    bool cuttable() const { return startsIn == Start::InText; }
};

// Goes through the text's markup as the voice will, to tell each line as it is read and
// what it lies within. Whether a tag is markup is left to the markup parser itself.
class MarkupReader {
  public:
    explicit MarkupReader(const QString& text) : m_text(text) { m_open.append(OpenElement{}); }

    QList<SourceLine> lines() {
        QList<SourceLine> lines;
        const qsizetype n = m_text.size();
        lines.append(SourceLine{0, SourceLine::Start::InText, m_open, {}});
        for (qsizetype i = 0; i < n;) {
            if (m_text[i] == u'\n') {
                if (i > 0)
                    finishLine(lines, i, SourceLine::Start::InText);
                ++i;
            } else if (m_text[i] == u'<') {
                const qsizetype end = skipMarkup(i);
                if (end == i) {
                    ++i;
                    continue;
                }
                for (qsizetype j = m_text.indexOf(u'\n', i); j >= 0 && j < end;
                     j = m_text.indexOf(u'\n', j + 1))
                    finishLine(lines, j,
                               m_inCData ? SourceLine::Start::InCData
                                         : SourceLine::Start::InMarkup);
                i = end;
            } else {
                ++i;
            }
        }
        readLast(lines, n);
        return lines;
    }

  private:
    enum class Effect { Text, Opens, Holds, None };

    void readLast(QList<SourceLine>& lines, qsizetype end) {
        SourceLine& line = lines.last();
        const qsizetype from =
            line.start + (line.start < m_text.size() && m_text[line.start] == u'\n' ? 1 : 0);
        const QStringView content = QStringView(m_text).mid(from, end - from);
        switch (line.startsIn) {
        case SourceLine::Start::InText:
            line.read = read(content, line.open);
            break;
        case SourceLine::Start::InMarkup: // a comment or a tag: nothing of it is heard
            break;
        case SourceLine::Start::InCData:
            line.read = content.toString();
            break;
        }
    }

    // Ends the line before the "\n" at end and starts the next one there.
    void finishLine(QList<SourceLine>& lines, qsizetype end, SourceLine::Start startsIn) {
        readLast(lines, end);
        lines.append(SourceLine{end, startsIn, m_open, {}});
    }

    // The line as read: tags left out, entities decoded, inside what is open at its start.
    QString read(QStringView line, const OpenElements& open) const {
        if (!line.contains(u'<') && !line.contains(u'&'))
            return withoutFormatCharacters(line.toString());
        QString said;
        try {
            for (const SpeechSegment& segment :
                 parseSpeechMarkup(reopening(open) + line.toString()))
                if (segment.kind == SpeechSegment::Kind::Text)
                    said += segment.text;
        } catch (const Failure&) {
            said = line.toString(); // the voice refuses it as a whole; nothing to go by
        }
        return withoutFormatCharacters(said);
    }

    // At a '<': past the markup it starts, or at itself when it is text.
    qsizetype skipMarkup(qsizetype at) {
        const QStringView rest = QStringView(m_text).mid(at);
        const qsizetype n = m_text.size();
        const auto past = [&](QStringView end, qsizetype from) {
            const qsizetype found = m_text.indexOf(end, from);
            return found < 0 ? n : found + end.size();
        };
        m_inCData = false;
        if (rest.startsWith(u"<!--"))
            return past(u"-->", at + 4);
        if (rest.startsWith(u"<![CDATA[")) {
            m_inCData = true;
            return past(u"]]>", at + 9);
        }
        if (rest.startsWith(u"<?xml", Qt::CaseInsensitive))
            return past(u"?>", at + 5);
        if (rest.startsWith(u"<!DOCTYPE", Qt::CaseInsensitive))
            return past(u">", at + 9);

        const bool closingTag = rest.size() > 1 && rest[1] == u'/';
        const qsizetype nameStart = at + (closingTag ? 2 : 1);
        if (nameStart >= n || !(m_text[nameStart].isLetter() || m_text[nameStart] == u'_'))
            return at;
        qsizetype nameEnd = nameStart;
        while (nameEnd < n && (m_text[nameEnd].isLetterOrNumber() ||
                               QStringView(u"-_.:").contains(m_text[nameEnd])))
            ++nameEnd;
        qsizetype end = nameEnd;
        QChar quote;
        for (const qsizetype reach = std::min(n, at + TagReach); end < reach; ++end) {
            const QChar c = m_text[end];
            if (!quote.isNull()) {
                if (c == quote)
                    quote = QChar();
            } else if (c == u'"' || c == u'\'') {
                quote = c;
            } else if (c == u'<') {
                return at;
            } else if (c == u'>') {
                break;
            }
        }
        if (end >= n || m_text[end] != u'>')
            return at;
        const QString name = m_text.mid(nameStart, nameEnd - nameStart);
        if (closingTag)
            return close(name) ? end + 1 : at;
        const QString tag = m_text.mid(at, end + 1 - at);
        switch (effectOf(tag)) {
        case Effect::Text:
            return at;
        case Effect::Opens:
            m_open.append(OpenElement{name, tag, {}});
            break;
        case Effect::Holds:
            m_open.last().heldTags.append(tag);
            break;
        case Effect::None:
            break;
        }
        return end + 1;
    }

    bool close(const QString& name) {
        for (qsizetype i = m_open.size() - 1; i > 0; --i) {
            if (m_open[i].name.compare(name, Qt::CaseInsensitive) == 0) {
                m_open.resize(i);
                return true;
            }
        }
        return false;
    }

    // What a start tag does, as the markup parser takes it.
    Effect effectOf(const QString& tag) {
        if (const auto known = m_effects.constFind(tag); known != m_effects.cend())
            return *known;
        Effect effect = Effect::Opens;
        try {
            const QString probe = tag + u'x';
            QString said;
            SpeechStyle style;
            bool other = false; // a silence or a bookmark
            for (const SpeechSegment& segment : parseSpeechMarkup(probe)) {
                other = other || segment.kind != SpeechSegment::Kind::Text;
                if (segment.kind == SpeechSegment::Kind::Text) {
                    said += segment.text;
                    style = segment.style;
                }
            }
            if (!other && said == probe)
                effect = Effect::Text;
            else if (other)
                effect = Effect::None;
            else if (tag.endsWith(u"/>"))
                effect = style == SpeechStyle() ? Effect::None : Effect::Holds;
        } catch (const Failure&) {
            effect = Effect::None; // the voice refuses the text; the cut changes nothing
        }
        m_effects.insert(tag, effect);
        return effect;
    }

    const QString& m_text;
    OpenElements m_open;
    bool m_inCData = false;
    QHash<QString, Effect> m_effects;
};

bool isHan(QChar c) {
    return c.script() == QChar::Script_Han;
}

// A heading as a table of contents and the chapter itself both write it: its letters and
// numbers, in lower case, with a space where anything else stood, except between Chinese
// characters ("第一回　灵根孕育" and "第一回 灵根孕育" alike).
QString headingKey(const QString& heading) {
    QString key;
    bool apart = false;
    for (const QChar c : heading.toLower()) {
        if (c.isLetterOrNumber() || c == u'○') {
            if (apart && !key.isEmpty() && !(isHan(key.back()) && isHan(c)))
                key += u' ';
            key += c;
            apart = false;
        } else {
            apart = true;
        }
    }
    return key;
}

// Whether two headings name one chapter, one of them perhaps with a title or a page number
// the other lacks: "chapter 1" names "chapter 1 loomings" but not "chapter 12".
bool sameChapter(const QString& a, const QString& b) {
    const QString& shorter = a.size() <= b.size() ? a : b;
    const QString& longer = a.size() <= b.size() ? b : a;
    if (shorter.isEmpty() || !longer.startsWith(shorter))
        return false;
    if (longer.size() == shorter.size())
        return true;
    const QChar next = longer[shorter.size()];
    const auto latin = [](QChar c) { return c.unicode() < 0x80 && c.isLetterOrNumber(); };
    return !next.isDigit() && !(latin(shorter.back()) && latin(next));
}

// The headings that start chapters, without those of a table of contents: a run of headings
// with no text between them, of which at least two come again later in the book.
QList<qsizetype> withoutContents(const QList<SourceLine>& lines, const QList<qsizetype>& headings) {
    // Lines with something to hear up to each line, to tell what lies between two headings.
    QList<qsizetype> heard(lines.size() + 1, 0);
    for (qsizetype i = 0; i < lines.size(); ++i)
        heard[i + 1] = heard[i] + (lines[i].read.trimmed().isEmpty() ? 0 : 1);
    QStringList keys;
    for (const qsizetype line : headings)
        keys << headingKey(lines[line].read);

    QList<qsizetype> chapters;
    for (qsizetype first = 0; first < headings.size();) {
        qsizetype end = first + 1;
        while (end < headings.size() && heard[headings[end]] == heard[headings[end - 1] + 1])
            ++end;
        QList<bool> listed(end - first, false);
        if (end - first > 1) {
            for (qsizetype i = first; i < end; ++i)
                for (qsizetype later = i + 1; later < headings.size() && !listed[i - first];
                     ++later)
                    listed[i - first] = sameChapter(keys[i], keys[later]);
        }
        const bool contents = std::count(listed.begin(), listed.end(), true) >= 2;
        for (qsizetype i = first; i < end; ++i)
            if (!contents || !listed[i - first])
                chapters.append(headings[i]);
        first = end;
    }
    return chapters;
}

} // namespace

namespace Chapters {

QRegularExpression defaultHeadingPattern() {
    const QString numbered = QStringLiteral(R"(第\s*%1+\s*[章回卷节部篇集](?:%2+%3|%2*%4)?)")
                                 .arg(Numeral, Separator, SpacedTitle, TitleTail);
    const QString english =
        QStringLiteral(
            R"((?:chapter|chap\.)\s+(?:\d+|[ivxlcdm]+|one|two|three|four|five|six|seven|eight|nine|)"
            R"(ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|)"
            R"(twenty)\b(?:\.?(?:%1+%2)?|\.\s+%3))")
            .arg(Separator, TitleTail, StoppedTitle);
    // An English or a named heading needs a separator before its title, or it is a word of
    // a sentence.
    const QString named =
        QStringLiteral(
            R"((?:序章?|序言|前言|引子|楔子|尾声|后记|终章|prologue|epilogue|preface|afterword))"
            R"((?:%1+%2)?)")
            .arg(Separator, TitleTail);
    const QString pattern = QStringLiteral(R"(^\s*(?:%1|%2|%3)\s*$)").arg(numbered, english, named);
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
}

QList<Chapter> split(const QString& text, const QRegularExpression& heading) {
    const QList<SourceLine> lines = MarkupReader(text).lines();
    QList<qsizetype> headings;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].cuttable() && !lines[i].read.trimmed().isEmpty() &&
            heading.match(lines[i].read).hasMatch())
            headings.append(i);
    headings = withoutContents(lines, headings);

    // Each chapter from its heading's line to the next one's, with what is open there.
    const auto chapterAt = [&](int number, qsizetype line, qsizetype nextLine) {
        const qsizetype from = line < 0 ? 0 : lines[line].start;
        const qsizetype to = nextLine < lines.size() ? lines[nextLine].start : text.size();
        Chapter chapter{number, QString(), text.mid(from, to - from)};
        if (line >= 0) {
            chapter.heading = lines[line].read.trimmed();
            chapter.heading.replace(u'\n', u' ');
            chapter.text.prepend(reopening(lines[line].open));
        }
        if (nextLine < lines.size())
            chapter.text += closing(lines[nextLine].open);
        return chapter;
    };
    QList<Chapter> chapters;
    const qsizetype firstHeading = headings.isEmpty() ? lines.size() : headings.first();
    const bool frontMatter =
        std::any_of(lines.begin(), lines.begin() + firstHeading,
                    [](const SourceLine& line) { return !line.read.trimmed().isEmpty(); });
    if (headings.isEmpty() || frontMatter)
        chapters.append(chapterAt(0, -1, firstHeading));
    for (qsizetype i = 0; i < headings.size(); ++i)
        chapters.append(chapterAt(int(i) + 1, headings[i],
                                  i + 1 < headings.size() ? headings[i + 1] : lines.size()));
    return chapters;
}

QString safeFileName(const QString& heading) {
    QString name;
    for (const QChar c : heading)
        name += isRefused(c) ? QChar(u' ') : c;
    name = name.simplified();
    while (!name.isEmpty() && (name.back() == u'.' || name.back() == u' '))
        name.chop(1);
    while (name.toUtf8().size() > MaxHeadingBytes) {
        name.chop(name.back().isLowSurrogate() ? 2 : 1);
        name = name.trimmed();
    }
    return name;
}

QString fileStem(const Chapter& chapter, int numberWidth, const QString& untitled) {
    const QString number =
        QStringLiteral("%1").arg(chapter.number, std::max(2, numberWidth), 10, QLatin1Char('0'));
    const QString name = safeFileName(chapter.number == 0 ? untitled : chapter.heading);
    return name.isEmpty() ? number : number + u' ' + name;
}

} // namespace Chapters
