// Word (DOCX) and OpenDocument (ODT) texts: the body in order, headings by their outline
// level, tables row by row; footnotes, comments, headers and deleted text are not read.
#include "formats.h"

#include <QHash>

namespace BookReading {

namespace {

// The document's title and author from its core properties (DOCX) or meta.xml (ODT).
void readProperties(ZipArchive& zip, const QString& part, Book& book, const Reading& reading) {
    // Without the part, the book keeps whatever title and author it already has.
    if (!zip.contains(part))
        return;
    XmlReader xml(zip.read(part), part, reading);
    // Matched by local name, so dc:title, dc:creator and meta:initial-creator are found whatever
    // their prefix; the first of each wins.
    QString initialCreator;
    while (xml.next()) {
        if (!xml.isStart())
            continue;
        if (xml.name() == u"title" && book.title.isEmpty())
            book.title = simplifiedTitle(xml.elementText());
        else if (xml.name() == u"creator" && book.author.isEmpty())
            book.author = simplifiedTitle(xml.elementText());
        else if (xml.name() == u"initial-creator" && initialCreator.isEmpty())
            initialCreator = simplifiedTitle(xml.elementText());
    }
    // The initial creator, when present, replaces the creator, even one read from this same part.
    if (!initialCreator.isEmpty())
        book.author = initialCreator;
}

// Outline levels of DOCX paragraph styles, from 1; styles of body text are left out.
QHash<QString, int> docxHeadingStyles(ZipArchive& zip, const Reading& reading) {
    // Maps a paragraph styleId to an outline level from 1 to 9.
    QHash<QString, int> levels;
    const QString part = QStringLiteral("word/styles.xml");
    if (!zip.contains(part))
        return levels;
    QHash<QString, QString> basedOn;
    XmlReader xml(zip.read(part), part, reading);
    QString style;
    while (xml.next()) {
        if (!xml.isStart())
            continue;
        const QStringView name = xml.name();
        if (name == u"style") {
            // A non-paragraph style empties the current style, so its child elements are skipped
            // until the next w:style.
            style = xml.attribute(u"type") == u"paragraph" ? xml.attribute(u"styleId") : QString();
        } else if (style.isEmpty()) {
            continue;
        } else if (name == u"name") {
            // Word's built-in headings are known by name even where no level is written.
            const QString value = xml.attribute(u"val").toLower();
            // "heading 3" gives mid(8) "3", so level 3; a non-numeric tail gives 0, clamped to 1.
            // A later outlineLvl in the same style still replaces this level, because insert
            // overwrites.
            if (value.startsWith(u"heading ") && !levels.contains(style))
                levels.insert(style, std::clamp(value.mid(8).toInt(), 1, 9));
        } else if (name == u"basedOn") {
            basedOn.insert(style, xml.attribute(u"val"));
        } else if (name == u"outlineLvl") {
            // outlineLvl counts from 0, so values 0 to 8 become levels 1 to 9; 9 marks body text,
            // which removes any level the style had by name.
            const int level = xml.attribute(u"val").toInt();
            if (level < 9)
                levels.insert(style, level + 1);
            else
                levels.remove(style);
        }
    }
    // A style based on a heading is a heading of the same level.
    for (auto it = basedOn.cbegin(); it != basedOn.cend(); ++it) {
        QString base = it.value();
        // Walks up the basedOn chain until an ancestor with a level is found, e.g. A based on B
        // based on a level 2 heading gets 2 on the second step; the cap of 10 steps stops a cycle
        // from looping forever.
        for (int step = 0; step < 10 && !levels.contains(it.key()) && !base.isEmpty(); ++step) {
            if (levels.contains(base))
                levels.insert(it.key(), levels.value(base));
            base = basedOn.value(base);
        }
    }
    return levels;
}

} // namespace

Book readDocx(ZipArchive& zip, const Reading& reading) {
    // Styles are read first so each w:pStyle in the body can be turned into a level.
    const QHash<QString, int> headingStyles = docxHeadingStyles(zip, reading);
    const QString part = QStringLiteral("word/document.xml");
    XmlReader xml(zip.read(part), part, reading);
    TextBuilder text(reading);
    // Paragraphs nested inside a paragraph raise this, and only a top-level paragraph, at depth 1,
    // can become a heading.
    int paragraphDepth = 0;
    int cellDepth = 0;       // open table cells
    int headingLevel = 0;    // of the paragraph being read
    qsizetype headingAt = 0; // its depth
    QString heading;
    while (xml.next()) {
        const QStringView name = xml.name();
        // Characters outside w:t, such as whitespace between elements, are dropped; w:t content is
        // read in one go through elementText.
        if (xml.isText()) {
            continue; // text counts only inside w:t
        } else if (xml.isStart()) {
            if (name == u"p") {
                // The paragraphs of a table's cell make one cell of the row's line.
                if (cellDepth == 0)
                    text.endLine();
                else
                    text.addText(u" ");
                ++paragraphDepth;
            } else if (name == u"pStyle" || name == u"outlineLvl") {
                // A style not in the table gives 0; a direct outlineLvl of 0 to 8 gives 1 to 9,
                // anything else 0.
                const int level = name == u"pStyle" ? headingStyles.value(xml.attribute(u"val"))
                                                    : (xml.attribute(u"val").toInt() < 9
                                                           ? xml.attribute(u"val").toInt() + 1
                                                           : 0);
                // The first heading mark in a paragraph decides its level; the chapter starts
                // untitled and gets its title when the paragraph closes.
                if (level > 0 && headingLevel == 0 && paragraphDepth == 1) {
                    headingLevel = level;
                    headingAt = paragraphDepth;
                    heading.clear();
                    text.startChapter(level, QString());
                }
            } else if (name == u"t") {
                // elementText consumes the run's end tag, so the w:t end never reaches the end
                // branch below.
                const QString run = xml.elementText();
                text.addText(run);
                if (headingLevel > 0)
                    heading += run;
            } else if (name == u"tab" || name == u"ptab") {
                text.addText(u" ");
                if (headingLevel > 0)
                    heading += u' ';
            } else if (name == u"br" || name == u"cr") {
                // Breaks of every kind, page breaks included, end the current line.
                text.endLine();
            } else if (name == u"noBreakHyphen") {
                text.addText(u"-");
            } else if (name == u"tc") {
                // addCellBreak sets a pending tab only after content, so a row's first cell starts
                // without one.
                text.addCellBreak();
                ++cellDepth;
            } else if (name == u"Fallback" || name == u"del" || name == u"instrText" ||
                       name == u"footnoteReference" || name == u"endnoteReference" ||
                       name == u"commentReference") {
                // The alternative another program shows in place of the same content.
                xml.skipElement();
            }
        } else if (xml.isEnd()) {
            if (name == u"p") {
                if (cellDepth == 0)
                    text.endLine();
                // Only the closing of the paragraph that opened the heading sets the title, so
                // nested paragraphs leave it open; simplifiedTitle folds the runs' tabs and
                // spaces.
                if (headingLevel > 0 && paragraphDepth == headingAt) {
                    text.setTitle(simplifiedTitle(heading));
                    headingLevel = 0;
                }
                --paragraphDepth;
            } else if (name == u"tr") {
                // A table row becomes one line, its cells separated by tabs.
                text.endLine();
            } else if (name == u"tc") {
                text.addCellBreak();
                --cellDepth;
            }
        }
    }
    Book book;
    book.kind = BookKind::Docx;
    // Title and author come from the core properties only, after the body is read.
    readProperties(zip, QStringLiteral("docProps/core.xml"), book, reading);
    // takeChapters drops chapters without text and refuses a document with none.
    book.chapters = text.takeChapters();
    return book;
}

Book readOdt(ZipArchive& zip, const Reading& reading) {
    const QString part = QStringLiteral("content.xml");
    XmlReader xml(zip.read(part), part, reading);
    TextBuilder text(reading);
    // Everything before the first element named "text", office:text, is ignored: styles, fonts and
    // declarations.
    bool inBody = false;
    int cellDepth = 0;    // open table cells
    int headingDepth = 0; // open text:h elements
    QString heading;
    // While a text:h is open, every run is also gathered into the heading's title.
    const auto add = [&](QStringView run) {
        text.addText(run);
        if (headingDepth > 0)
            heading += run;
    };
    while (xml.next()) {
        const QStringView name = xml.name();
        if (xml.isStart() && name == u"text" && !inBody) {
            inBody = true; // office:text, the body of a text document
            continue;
        }
        if (!inBody)
            continue;
        if (xml.isText()) {
            // Unlike DOCX, character data anywhere in the body is read; TextBuilder folds the
            // whitespace runs it brings.
            add(xml.text());
        } else if (xml.isStart()) {
            if (name == u"h") {
                text.endLine();
                // Only the outermost of nested text:h elements starts a chapter; a missing or zero
                // outline-level gives level 1.
                if (headingDepth++ == 0) {
                    heading.clear();
                    const int level = xml.attribute(u"outline-level").toInt();
                    text.startChapter(level > 0 ? level : 1, QString());
                }
            } else if (name == u"p") {
                if (cellDepth == 0)
                    text.endLine();
                else
                    add(u" ");
            } else if (name == u"s") {
                // text:s can stand for several spaces, but one is enough since TextBuilder folds
                // runs of spaces.
                add(u" ");
            } else if (name == u"tab") {
                add(u" ");
            } else if (name == u"line-break") {
                text.endLine();
            } else if (name == u"table-cell") {
                text.addCellBreak();
                ++cellDepth;
            } else if (name == u"note" || name == u"annotation" || name == u"tracked-changes" ||
                       name == u"table-of-content" || name == u"alphabetical-index" ||
                       name == u"illustration-index" || name == u"sequence-decls" ||
                       name == u"forms" || name == u"bibliography") {
                // The whole subtree is consumed, so its text and its end tag never reach this
                // loop.
                xml.skipElement();
            }
        } else if (xml.isEnd()) {
            if (name == u"h") {
                text.endLine();
                // The title is set when the outermost heading closes.
                if (--headingDepth == 0)
                    text.setTitle(simplifiedTitle(heading));
            } else if ((name == u"p" && cellDepth == 0) || name == u"table-row") {
                // Paragraphs inside cells do not end lines; the row's end does.
                text.endLine();
            } else if (name == u"table-cell") {
                text.addCellBreak();
                --cellDepth;
            }
        }
    }
    Book book;
    book.kind = BookKind::Odt;
    readProperties(zip, QStringLiteral("meta.xml"), book, reading);
    book.chapters = text.takeChapters();
    return book;
}

} // namespace BookReading
