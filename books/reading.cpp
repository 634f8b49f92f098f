/*
 * Turns the text that format readers extract into chapters, and supplies the shared helpers for
 * the markup those readers parse. TextBuilder gathers characters into a current line, folding each
 * whitespace run into one pending separator. endLine moves that line into the last chapter and
 * counts characters against the size limit. startChapter and setTitle shape the chapter list that
 * takeChapters hands over before resetting the builder. decodeMarkup chooses a text encoding for
 * HTML or XML bytes, and XmlReader wraps QXmlStreamReader so callers see only elements and text;
 * every error path here ends in refuse.
 */
#include "reading.h"

#include "failure.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

namespace BookReading {

// Throws, so no caller continues past it; the message starts with the file's shown name.
void refuse(const Reading& reading, const QString& problem) {
    throw Failure(QStringLiteral("文件 “%1” %2").arg(reading.shown, problem));
}

namespace {

// Ideographs, kana, Hangul and full-width forms: no space belongs between two of them.
bool isWide(QChar c) {
    // Covers CJK radicals through the unified ideographs and kana, Hangul syllables, compatibility
    // ideographs and half- and full-width forms; any surrogate counts too, so characters outside
    // the BMP do as well.
    const char16_t u = c.unicode();
    return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7A3) ||
           (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF) || c.isSurrogate();
}

bool isLineBreak(QChar c) {
    return c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029);
}

} // namespace

// Whitespace is never written at once: it becomes a pending space, except at a line's start, where
// it is dropped, or after a cell's pending tab, which it does not replace.
void TextBuilder::append(QChar c) {
    if (c.isSpace()) {
        if (!m_line.isEmpty() && m_pending != u'\t')
            m_pending = u' ';
        m_pendingBreak = m_pendingBreak || isLineBreak(c);
        return;
    }
    // Controls, soft hyphens and the object replacement character are never read.
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.unicode() == 0xAD || c.unicode() == 0xFFFC)
        return;
    // The separator is written only before the next visible character, so trailing whitespace
    // vanishes. "a\nb" gives "a b", "中\n文" gives "中文", and "中 文" keeps its space.
    if (!m_pending.isNull() && !m_line.isEmpty() &&
        !(m_pendingBreak && isWide(m_line.back()) && isWide(c)))
        m_line += m_pending;
    m_pending = QChar();
    m_pendingBreak = false;
    m_line += c;
}

void TextBuilder::addText(QStringView text) {
    for (QChar c : text)
        append(c);
}

// Each newline ends a line, so "a\n\nb" gives two lines; endLine drops the empty one.
void TextBuilder::addPreformatted(QStringView text) {
    for (QChar c : text) {
        if (c == u'\n')
            endLine();
        else
            append(c);
    }
}

// Only after content, so a row's first cell gets no leading tab.
void TextBuilder::addCellBreak() {
    if (!m_line.isEmpty())
        m_pending = u'\t';
}

// Pending state is cleared even for an empty line; the added 1 counts the newline.
void TextBuilder::endLine() {
    m_pending = QChar();
    m_pendingBreak = false;
    if (m_line.isEmpty())
        return;
    m_characters += m_line.size() + 1;
    if (m_characters > m_reading.limits.longestText)
        refuse(m_reading, QStringLiteral("中的文字太多：能转换的文字最多约 %1 万字。")
                              .arg(m_reading.limits.longestText / 10000));
    // Relies on at least one chapter existing; takeChapters restores one.
    BookChapter& chapter = m_chapters.back();
    // Each line is preceded by a newline, so chapter text begins with one.
    chapter.text += u'\n';
    chapter.text += m_line;
    m_line.clear();
}

void TextBuilder::startChapter(int level, const QString& title) {
    endLine();
    BookChapter& last = m_chapters.back();
    m_chapterIgnored = false;
    // An empty untitled chapter is reused instead of being left behind.
    if (last.text.isEmpty() && last.title.isEmpty()) {
        last.level = level;
        last.title = title;
        return;
    }
    // Past the limit, further text joins the last chapter, and setTitle leaves its title alone
    // until the next startChapter.
    if (m_chapters.size() >= m_reading.limits.mostChapters) {
        m_chapterIgnored = true;
        return;
    }
    m_chapters.append(BookChapter{title, level, QString()});
}

void TextBuilder::setTitle(const QString& title) {
    if (!m_chapterIgnored)
        m_chapters.back().title = title;
}

// Chapters without text are dropped, titled ones included; the builder is reset to one empty
// chapter for reuse.
QList<BookChapter> TextBuilder::takeChapters() {
    endLine();
    QList<BookChapter> chapters;
    for (BookChapter& chapter : m_chapters)
        if (!chapter.text.isEmpty())
            chapters.append(std::move(chapter));
    m_chapters = {BookChapter{}};
    if (chapters.isEmpty())
        refuse(m_reading, QStringLiteral("中没有可朗读的文字。"));
    return chapters;
}

QString simplifiedTitle(const QString& text) {
    // Trims both ends and folds each inner whitespace run into one space.
    return text.simplified();
}

namespace {

// The encoding a document names in its first kilobytes, empty when it names none.
QByteArray declaredEncoding(const QByteArray& bytes) {
    // The first 4096 bytes are read as Latin-1 so any byte maps to a character; the XML
    // declaration is tried before a meta charset, whose quotes are optional.
    static const QRegularExpression declaration(
        QStringLiteral(R"(<\?xml[^>]*encoding\s*=\s*["']([A-Za-z0-9._:-]+)["'])"));
    static const QRegularExpression meta(
        QStringLiteral(R"(<meta[^>]*charset\s*=\s*["']?([A-Za-z0-9._:-]+))"),
        QRegularExpression::CaseInsensitiveOption);
    const QString head = QString::fromLatin1(bytes.left(4096));
    for (const QRegularExpression* pattern : {&declaration, &meta}) {
        const QRegularExpressionMatch match = pattern->match(head);
        if (match.hasMatch())
            return match.captured(1).toLatin1().toLower();
    }
    return QByteArray();
}

QString decodeAs(const QByteArray& name, QByteArrayView bytes) {
    // Pages that say GB2312 or GBK are often written in the wider GB18030.
    const QByteArray chosen =
        name.startsWith("gb") || name == "cp936" || name == "x-gbk" ? "GB18030" : name;
    QStringDecoder decoder(chosen.constData());
    // A name the decoder does not know gives a null string, and the caller falls back.
    if (!decoder.isValid())
        return QString();
    return decoder.decode(bytes);
}

} // namespace

// Order: byte order mark, then a declared non-UTF-8 encoding, then UTF-8 if it decodes without
// error, then GB18030; if GB18030 is unavailable, the UTF-8 result with replacement characters.
QString decodeMarkup(const QByteArray& bytes) {
    const QByteArrayView view(bytes);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(view.sliced(3));
    if (bytes.startsWith("\xFF\xFE"))
        return decodeAs("UTF-16LE", view.sliced(2));
    if (bytes.startsWith("\xFE\xFF"))
        return decodeAs("UTF-16BE", view.sliced(2));
    const QByteArray name = declaredEncoding(bytes);
    if (!name.isEmpty() && name != "utf-8" && name != "utf8") {
        const QString text = decodeAs(name, view);
        if (!text.isNull())
            return text;
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8.decode(view);
    if (!utf8.hasError())
        return text;
    const QString gb = decodeAs("GB18030", view);
    return gb.isNull() ? text : gb;
}

XmlReader::XmlReader(const QByteArray& bytes, const QString& part, const Reading& reading)
    : m_xml(new QXmlStreamReader(bytes)), m_part(part), m_reading(reading) {
    // Caps how far entity references may expand.
    m_xml->setEntityExpansionLimit(1024);
}

XmlReader::~XmlReader() {
    delete m_xml;
}

// Comments, processing instructions and document starts are passed over; only element starts,
// element ends and character data are returned. The error check comes first so a malformed token
// refuses with its line number.
bool XmlReader::next() {
    for (;;) {
        const QXmlStreamReader::TokenType token = m_xml->readNext();
        if (m_xml->hasError()) {
            refuse(m_reading, QStringLiteral("已损坏：其中的 “%1” 第 %2 行不是有效的 XML。")
                                  .arg(m_part)
                                  .arg(m_xml->lineNumber()));
        }
        switch (token) {
        case QXmlStreamReader::DTD:
            // Any entity declaration in the DTD refuses the whole part.
            if (!m_xml->entityDeclarations().isEmpty())
                refuse(m_reading, QStringLiteral("中的 “%1” 自定义了 XML 实体（可能是“XML "
                                                 "炸弹”），为安全起见不予读取。")
                                      .arg(m_part));
            break;
        case QXmlStreamReader::EndDocument:
            return false;
        case QXmlStreamReader::StartElement:
        case QXmlStreamReader::EndElement:
        case QXmlStreamReader::Characters:
            return true;
        default:
            break;
        }
    }
}

bool XmlReader::isStart() const {
    return m_xml->isStartElement();
}

bool XmlReader::isEnd() const {
    return m_xml->isEndElement();
}

bool XmlReader::isText() const {
    return m_xml->isCharacters();
}

QStringView XmlReader::name() const {
    return m_xml->name();
}

QStringView XmlReader::text() const {
    return m_xml->text();
}

// Matches the local name whatever the prefix; the first match wins, and a missing attribute gives
// an empty string.
QString XmlReader::attribute(QStringView localName) const {
    for (const QXmlStreamAttribute& attribute : m_xml->attributes())
        if (attribute.name() == localName)
            return attribute.value().toString();
    return QString();
}

// Called just after a start element; gathers the text of all descendants and stops on the matching
// end element, or at the document's end with what it has.
QString XmlReader::elementText() {
    QString text;
    for (int depth = 1; depth > 0 && next();) {
        if (isStart())
            ++depth;
        else if (isEnd())
            --depth;
        else
            text += this->text();
    }
    return text;
}

// Same walk as elementText without keeping text, leaving the reader on the element's end.
void XmlReader::skipElement() {
    for (int depth = 1; depth > 0 && next();) {
        if (isStart())
            ++depth;
        else if (isEnd())
            --depth;
    }
}

QByteArray fromBase64(QStringView text) {
    return QByteArray::fromBase64(text.toLatin1());
}

} // namespace BookReading
