#pragma once

#include "reading.h"

#include <QHash>
#include <QList>
#include <QString>

namespace BookReading {

// One piece of an HTML or XHTML page, as a browser's tokenizer sees it; forgiving of the
// faults saved pages have.
struct HtmlToken {
    enum Type { Text, StartTag, EndTag } type = Text;
    QString name;                                  // lower case, prefix kept ("epub:switch")
    QList<std::pair<QString, QString>> attributes; // names in lower case
    bool selfClosing = false;
    QString text; // entities decoded

    QString attribute(QStringView attributeName) const;
};

class HtmlTokenizer {
  public:
    explicit HtmlTokenizer(const QString& html) : m_html(html) {}
    // False at the end.
    bool next(HtmlToken& token);

  private:
    bool readTag(HtmlToken& token);
    void readRawText(HtmlToken& token, const QString& endTag);

    const QString& m_html;
    qsizetype m_at = 0;
    QString m_rawUntil; // a script's or style's content comes next
};

// Text with character references decoded: &amp; &#20013; &#x4E2D; and the common names.
QString decodeEntities(QStringView text);

// A table of contents entry pointing into a page.
struct PageMark {
    QString title;
    int level = 1;
};

struct HtmlPage {
    QString title;  // the page's <title>
    QString author; // its <meta name="author">
};

// The text of an HTML or XHTML page into a book's text: blocks as lines, what is not read
// left out (head, scripts, styles, navigation, page numbers, footnote back-links, ruby
// annotations). Headings start chapters when headingsMakeChapters; marks start chapters
// at the elements of their ids.
HtmlPage readHtmlPage(const QString& html, TextBuilder& text, bool headingsMakeChapters,
                      const QHash<QString, QList<PageMark>>& marks = {});

} // namespace BookReading
