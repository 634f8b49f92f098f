/*
 * Turns a book's chapters into one planned conversion each, holding an MP3 path in folder, the WAV
 * name made from it, the chapter's text and tags that number it as a track of the book's album.
 * planBook either takes the book's own chapters or cuts its text with a heading pattern through
 * plan, then writes the author and cover into every plan.
 */
#include "chapterplan.h"

#include "names.h"

#include <QDir>

namespace ChapterPlan {

namespace {

// The book's own chapters, numbered as headings found in text would be: text before the
// first entry is chapter 0.
QList<Chapters::Chapter> ownChapters(const Book& book) {
    QList<Chapters::Chapter> chapters;
    // Reads first(), so book.chapters must not be empty; an untitled first entry takes number 0,
    // so titles "", "One", "Two" become 0, 1, 2 and chapter 0 is named after the book.
    int number = book.chapters.first().title.isEmpty() ? 0 : 1;
    for (const BookChapter& chapter : book.chapters)
        chapters.append({number++, chapter.title, chapter.text});
    return chapters;
}

QList<Chapter> planChapters(const QList<Chapters::Chapter>& chapters, const QString& book,
                            const QString& folder) {
    const QDir into(folder);
    // Reads last(), so chapters must not be empty; a last number of 120 gives width 3, so chapter
    // 7 becomes "007", while fileStem never pads below two digits.
    const int numberWidth = int(QString::number(chapters.last().number).size());

    QList<Chapter> planned;
    for (const Chapters::Chapter& chapter : chapters) {
        Chapter conversion;
        conversion.mp3 =
            into.filePath(Chapters::fileStem(chapter, numberWidth, book) + QStringLiteral(".mp3"));
        conversion.wav = OutputNames::wavNameFor(conversion.mp3);
        conversion.text = chapter.text;
        conversion.tags.title = chapter.number == 0 ? book : chapter.heading;
        conversion.tags.album = book;
        // Tracks count from 1 whatever the chapter numbers are, so a chapter 0 becomes track 1.
        conversion.tags.track = int(planned.size()) + 1;
        conversion.tags.trackCount = int(chapters.size());
        planned.append(conversion);
    }
    return planned;
}

} // namespace

QList<Chapter> plan(const QString& text, const QString& book, const QString& folder,
                    const QRegularExpression& heading) {
    return planChapters(Chapters::split(text, heading), book, folder);
}

QList<Chapter> planBook(const Book& book, const QString& name, const QString& folder,
                        const QRegularExpression* pattern) {
    const QString album = book.title.isEmpty() ? name : book.title;
    // The book's own cuts are used only for a non-plain-text book with no pattern given; a given
    // pattern always re-cuts the whole text.
    QList<Chapter> planned = book.kind != BookKind::PlainText && !pattern
                                 ? planChapters(ownChapters(book), album, folder)
                                 : plan(book.text(), album, folder,
                                        pattern ? *pattern : Chapters::defaultHeadingPattern());
    for (Chapter& chapter : planned) {
        chapter.tags.artist = book.author;
        chapter.tags.cover = book.cover;
        chapter.tags.coverMimeType = book.coverMimeType;
    }
    return planned;
}

} // namespace ChapterPlan
