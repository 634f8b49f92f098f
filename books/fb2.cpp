// FictionBook 2: nested sections with their titles, the description's title-info, and
// pictures kept as base64 binaries.
#include "formats.h"
#include "htmltext.h"

namespace BookReading {

namespace {

// Reads the names inside the <author> element just opened, counting depth until its end tag.
// elementText consumes a name up to its end tag, so the depth raised for its start is lowered at
// once. The result is the first, middle and last names joined by spaces, or the nickname when none
// of them is given.
QString personName(XmlReader& xml) {
    QStringList parts;
    QString nickname;
    for (int depth = 1; depth > 0 && xml.next();) {
        if (xml.isStart()) {
            ++depth;
            const QString name = xml.name().toString();
            if (name == u"first-name" || name == u"middle-name" || name == u"last-name") {
                parts << simplifiedTitle(xml.elementText());
                --depth;
            } else if (name == u"nickname") {
                nickname = simplifiedTitle(xml.elementText());
                --depth;
            }
        } else if (xml.isEnd()) {
            --depth;
        }
    }
    // Empty names are dropped, so a blank middle-name leaves no double space.
    parts.removeAll(QString());
    return parts.isEmpty() ? nickname : parts.join(u' ');
}

// Paragraph-like elements: each its own line.
bool isLine(QStringView name) {
    return name == u"p" || name == u"v" || name == u"subtitle" || name == u"text-author" ||
           name == u"empty-line" || name == u"tr";
}

} // namespace

Book readFb2(const QByteArray& bytes, const QString& part, const Reading& reading) {
    XmlReader xml(bytes, part, reading);
    Book book;
    book.kind = BookKind::Fb2;
    TextBuilder text(reading);
    QString coverId;
    bool inTitleInfo = false;
    int bodyDepth = 0;    // 0 outside the main body
    int sectionDepth = 0; // sections open in it
    int titleDepth = 0;   // open <title> in a section
    QString heading;
    bool seenBody = false;
    while (xml.next()) {
        const QStringView name = xml.name();
        if (xml.isStart()) {
            // bodyDepth counts the open elements of the main body, with <body> itself as 1. It
            // returns to 0 at </body>.
            if (bodyDepth > 0)
                ++bodyDepth;
            if (name == u"title-info") {
                inTitleInfo = true;
            } else if (inTitleInfo && name == u"book-title") {
                book.title = simplifiedTitle(xml.elementText());
            } else if (inTitleInfo && name == u"author" && book.author.isEmpty()) {
                // Only the first author is kept.
                book.author = personName(xml);
            } else if (inTitleInfo && name == u"image" && coverId.isEmpty()) {
                coverId = xml.attribute(u"href").remove(0, 1); // "#cover.jpg"
            } else if (name == u"body" && bodyDepth == 0) {
                // Later bodies hold the notes and comments that the main one refers to.
                if (seenBody) {
                    // A later body is skipped whole, so its notes never reach the text.
                    xml.skipElement();
                } else {
                    seenBody = true;
                    bodyDepth = 1;
                }
            } else if (name == u"binary") {
                // Pictures follow the description, which names the cover.
                if (!coverId.isEmpty() && xml.attribute(u"id") == coverId && book.cover.isEmpty()) {
                    book.coverMimeType = xml.attribute(u"content-type");
                    book.cover = fromBase64(xml.elementText());
                } else {
                    xml.skipElement();
                }
            } else if (bodyDepth > 0) {
                if (name == u"section") {
                    ++sectionDepth;
                    // Each section starts a chapter at its nesting depth, untitled until its title
                    // ends. A section within a section gives level 2.
                    text.startChapter(sectionDepth, QString());
                } else if (name == u"title" && sectionDepth > 0 && titleDepth++ == 0) {
                    heading.clear();
                } else if (name == u"a" && xml.attribute(u"type") == u"note") {
                    // skipElement consumes the link up to its end, so no end event lowers
                    // bodyDepth for it. The next line does that instead.
                    xml.skipElement(); // a note's number in the text
                    --bodyDepth;
                } else if (name == u"td" || name == u"th") {
                    text.addCellBreak();
                } else if (isLine(name)) {
                    text.endLine();
                }
            }
        } else if (xml.isEnd()) {
            if (name == u"title-info")
                inTitleInfo = false;
            if (bodyDepth == 0)
                continue;
            // Every end inside the body lowers bodyDepth, and </body> takes it back to 0.
            --bodyDepth;
            if (name == u"section") {
                --sectionDepth;
                // The line is ended so that text after the section does not run into its last
                // line.
                text.endLine();
            } else if (name == u"title" && titleDepth > 0 && --titleDepth == 0) {
                text.endLine();
                // The heading gathered while the title was open becomes the title of the chapter
                // its section started.
                text.setTitle(simplifiedTitle(heading));
            } else if (isLine(name)) {
                text.endLine();
                if (titleDepth > 0)
                    heading += u' ';
            }
        } else if (bodyDepth > 0) {
            // Text outside the main body, such as the description, is never read. Text of a title
            // is both read and gathered as the heading.
            text.addText(xml.text());
            if (titleDepth > 0)
                heading += xml.text();
        }
    }
    book.chapters = text.takeChapters();
    return book;
}

// A lone page: its headings make the chapters, and its <title> and author meta give the book's
// title and author.
Book readHtml(const QByteArray& bytes, const Reading& reading) {
    TextBuilder text(reading);
    Book book;
    book.kind = BookKind::Html;
    const HtmlPage page = readHtmlPage(decodeMarkup(bytes), text, true);
    book.title = page.title;
    book.author = page.author;
    book.chapters = text.takeChapters();
    return book;
}

} // namespace BookReading
