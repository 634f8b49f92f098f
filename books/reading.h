#pragma once

// What the readers of each kind of book share: the file's name for messages, the limits, and
// the text as it grows.

#include "books.h"

#include <QStringView>

class QXmlStreamReader;

namespace BookReading {

struct Reading {
    QString shown; // the file as messages name it
    BookLimits limits;
};

// Throws Failure "文件 “shown” " + problem.
[[noreturn]] void refuse(const Reading& reading, const QString& problem);

// Lines and chapters as a book's text is read, bounded by the limits.
class TextBuilder {
  public:
    explicit TextBuilder(const Reading& reading) : m_reading(reading) {}

    // Text as inline content: runs of white space become one space, none at a line's ends,
    // and none where a line break stood between two CJK characters.
    void addText(QStringView text);
    // Text whose line breaks are kept (HTML's pre).
    void addPreformatted(QStringView text);
    // Between two cells of a table row.
    void addCellBreak();
    void endLine();

    // Starts a chapter at the next line; past the limit of chapters the text stays in the
    // chapter before. A heading read later names it by setTitle.
    void startChapter(int level, const QString& title);
    void setTitle(const QString& title);

    // The chapters that hold text; refuses a book without any.
    QList<BookChapter> takeChapters();

  private:
    void append(QChar c);

    const Reading& m_reading;
    QList<BookChapter> m_chapters{BookChapter{}};
    QString m_line;
    QChar m_pending;             // white space owed before the next character
    bool m_pendingBreak = false; // it held a line break
    bool m_chapterIgnored = false;
    qint64 m_characters = 0;
};

// White space collapsed and trimmed, as a title is shown.
QString simplifiedTitle(const QString& text);

// A book's part decoded: a byte-order mark, an XML declaration or an HTML meta tag tells the
// encoding; else UTF-8 when it is valid, GB18030 when it is not.
QString decodeMarkup(const QByteArray& bytes);

// Reads XML safely: no entity declarations (an XML bomb declares them), no external
// entities; any error refuses the book naming the part.
class XmlReader {
  public:
    XmlReader(const QByteArray& bytes, const QString& part, const Reading& reading);
    ~XmlReader();
    // The next start or end element or text; false at the end of the document.
    bool next();
    bool isStart() const;
    bool isEnd() const;
    bool isText() const;
    QStringView name() const; // local name
    QStringView text() const;
    QString attribute(QStringView localName) const;
    // The text of the element just started, its children's included; stops at its end.
    QString elementText();
    // Skips to the end of the element just started.
    void skipElement();

  private:
    QXmlStreamReader* m_xml;
    QString m_part;
    const Reading& m_reading;
};

// Bytes of base64 text, for pictures kept inside XML.
QByteArray fromBase64(QStringView text);

} // namespace BookReading
