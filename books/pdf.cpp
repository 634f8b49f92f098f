// PDF: the text layer in poppler's reading order, lines joined into paragraphs, the outline
// as chapters.
#include "formats.h"

#include <poppler-qt6.h>

#include <algorithm>

namespace BookReading {

namespace {

struct OutlineMark {
    int page = 0;     // from 0
    double top = 0.0; // share of the page's height from its top
    QString title;
    int level = 1;
    // Position in outline order; the stable sort below keeps marks at the same spot in this order.
    qsizetype order = 0; // in the outline, for marks at the same place
};

// Depth-first, a parent before its children; items without a valid page are skipped but their
// children are still visited.
void collectOutline(const QList<Poppler::OutlineItem>& items, int level, QList<OutlineMark>& marks,
                    int pages, int mostChapters) {
    for (const Poppler::OutlineItem& item : items) {
        if (marks.size() >= mostChapters)
            return;
        const QSharedPointer<const Poppler::LinkDestination> target = item.destination();
        if (target && target->pageNumber() >= 1 && target->pageNumber() <= pages) {
            // Without a top set by the destination, the mark points at the page's top.
            const double top = target->isChangeTop() ? std::clamp(target->top(), 0.0, 1.0) : 0.0;
            marks << OutlineMark{target->pageNumber() - 1, top, simplifiedTitle(item.name()), level,
                                 marks.size()};
        }
        if (item.hasChildren() && level < 32)
            collectOutline(item.children(), level + 1, marks, pages, mostChapters);
    }
}

struct Line {
    QString text;
    QRectF box;
};

// The page's words as poppler orders them for reading, one line for each run of words that
// poppler links as one line.
QList<Line> pageLines(const Poppler::Page& page) {
    QList<Line> lines;
    Line line;
    // textList gives words in poppler's reading order; a word with no nextWord ends its line.
    for (const std::unique_ptr<Poppler::TextBox>& word : page.textList()) {
        line.text += word->text();
        // A null box means no word has been added yet, so the first word's box starts the line.
        line.box = line.box.isNull() ? word->boundingBox() : line.box.united(word->boundingBox());
        if (word->nextWord()) {
            if (word->hasSpaceAfter())
                line.text += u' ';
        } else {
            lines << line;
            line = Line();
        }
    }
    if (!line.text.isEmpty())
        lines << line;
    return lines;
}

// A line of one to six digits only, e.g. "127", is taken as a page number.
bool isPageNumber(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > 6)
        return false;
    return std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isDigit(); });
}

bool endsSentence(QStringView line) {
    // Closing quotes and brackets count, so a line ending in 。」 ends a sentence.
    static const QString ends = QStringLiteral(".!?:;\"'”’)。！？：；」』）…");
    return !line.isEmpty() && ends.contains(line.back());
}

} // namespace

Book readPdf(const QString& path, const QByteArray& bytes, const Reading& reading) {
    // Silences poppler's debug and error messages.
    Poppler::setDebugErrorFunction([](const QString&, const QVariant&) {}, QVariant());
    const std::unique_ptr<Poppler::Document> document =
        bytes.isEmpty() ? Poppler::Document::load(path) : Poppler::Document::loadFromData(bytes);
    if (!document)
        refuse(reading, QStringLiteral("不是有效的 PDF，或已损坏，无法读取。"));
    if (document->isLocked())
        refuse(reading, QStringLiteral("是加了密码的 PDF，没有密码无法读取。"));
    const int pages = document->numPages();
    if (pages <= 0)
        refuse(reading, QStringLiteral("不是有效的 PDF，或已损坏，无法读取。"));

    QList<OutlineMark> marks;
    collectOutline(document->outline(), 1, marks, pages, reading.limits.mostChapters);
    std::stable_sort(marks.begin(), marks.end(), [](const OutlineMark& a, const OutlineMark& b) {
        return a.page != b.page ? a.page < b.page : a.top < b.top;
    });

    TextBuilder text(reading);
    QString paragraph;
    const auto endParagraph = [&] {
        text.addText(paragraph);
        text.endLine();
        paragraph.clear();
    };
    qsizetype nextMark = 0;
    bool anyText = false;
    for (int index = 0; index < pages; ++index) {
        const std::unique_ptr<Poppler::Page> page = document->page(index);
        if (!page)
            continue;
        // At least 1 so a degenerate page size still gives a usable scale for the marks' tops.
        const double height = std::max(1.0, page->pageSizeF().height());
        const QList<Line> lines = pageLines(*page);
        // The rightmost text edge on the page stands for the width of a full line.
        double right = 0.0;
        for (const Line& line : lines)
            right = std::max(right, line.box.right());
        const Line* previous = nullptr;
        for (const Line& line : lines) {
            bool chapterStarts = false;
            // Marks on earlier pages, or placed at or above this line's vertical centre, start
            // chapters before it; when several are reached at once, those left without text are
            // dropped later by takeChapters.
            while (nextMark < marks.size() &&
                   (marks[nextMark].page < index ||
                    (marks[nextMark].page == index &&
                     marks[nextMark].top * height <= line.box.center().y()))) {
                if (!chapterStarts)
                    endParagraph();
                text.startChapter(marks[nextMark].level, marks[nextMark].title);
                chapterStarts = true;
                ++nextMark;
            }
            // Page numbers are skipped after the marks are handled, and previous stays on the line
            // before them.
            if (isPageNumber(line.text))
                continue;
            anyText = true;
            // A paragraph ends at a gap between lines, or after a short line that ends a
            // sentence; one that goes on over a page break goes on.
            const bool newParagraph =
                chapterStarts ||
                (previous
                     ? line.box.top() - previous->box.bottom() > 0.6 * previous->box.height() ||
                           (endsSentence(previous->text) && previous->box.right() < right * 0.85)
                     : endsSentence(paragraph));
            // E.g. previous bottom 100 and height 12, next top 110: a gap of 10 exceeds 7.2, so a
            // new paragraph; or a previous line ending in "." at right 400 while the page's right
            // is 500, below 425. On a page's first line only the paragraph's own ending decides.
            if (newParagraph) {
                endParagraph();
            } else if (paragraph.endsWith(u'-') && !line.text.isEmpty() &&
                       line.text.front().isLower()) {
                // "exam-" then "ple" gives "example"; a capital after the hyphen keeps it.
                paragraph.chop(1); // a word divided at the line's end
            } else {
                // TextBuilder turns this newline into a space, or into nothing between two wide
                // characters.
                paragraph += u'\n'; // a space, or none between CJK characters
            }
            paragraph += line.text;
            previous = &line;
        }
    }
    endParagraph();
    // Marks beyond the last text line still start chapters; without text they are dropped by
    // takeChapters.
    while (nextMark < marks.size()) {
        text.startChapter(marks[nextMark].level, marks[nextMark].title);
        ++nextMark;
    }
    // Checked before takeChapters so a text-less PDF gets its own message.
    if (!anyText)
        refuse(reading, QStringLiteral("是没有文字层的 PDF（可能是扫描的图片），其中没有可朗读的"
                                       "文字。"));

    Book book;
    book.kind = BookKind::Pdf;
    book.title = simplifiedTitle(document->title());
    book.author = simplifiedTitle(document->author());
    book.chapters = text.takeChapters();
    return book;
}

} // namespace BookReading
