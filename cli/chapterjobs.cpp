/*
 * Turns one source book, read from a file or from standard input, into one conversion Job per
 * chapter. The book is cut either where it cuts itself or at heading lines. Each chapter gets an
 * MP3 path in the target folder, a WAV path derived from that MP3 path, and tags that name the
 * book as the album.
 */
#include "chapterjobs.h"

#include "chapters.h"
#include "failure.h"
#include "names.h"
#include "textfile.h"

#include <QDir>
#include <QFileInfo>

namespace ConvertOptions {

namespace {

// The book's own chapters, numbered as headings found in text would be: text before the
// first entry is chapter 0.
QList<Chapters::Chapter> ownChapters(const Book& book) {
    QList<Chapters::Chapter> chapters;
    // An untitled first entry is the text before the first chapter, so it becomes chapter 0;
    // otherwise numbering starts at 1. For example, entries titled "", "A", "B" are numbered 0, 1,
    // 2.
    int number = book.chapters.first().title.isEmpty() ? 0 : 1;
    for (const BookChapter& chapter : book.chapters)
        chapters.append({number++, chapter.title, chapter.text});
    return chapters;
}

} // namespace

QList<Job> chapterJobs(const QString& source, const QString& folder,
                       const QRegularExpression* pattern) {
    Book book;
    if (source == StandardStream)
        book.chapters.append({QString(), 1, readStandardInput()});
    else
        book = readSourceBook(source);
    const QString text = book.text();
    if (text.trimmed().isEmpty())
        throw Failure(QStringLiteral("没有要转换的文字"));
    const QFileInfo info(source);
    const QDir into(folder.isEmpty() ? info.absolutePath() : folder);
    // Text from standard input has no name to give the book.
    const QString album = !book.title.isEmpty()      ? book.title
                          : source == StandardStream ? QString()
                                                     : info.completeBaseName();
    // A given pattern always overrides the book's own cuts, and plain text always goes through
    // Chapters::split.
    const bool cutByBook = book.kind != BookKind::PlainText && !pattern;
    const QList<Chapters::Chapter> chapters =
        cutByBook ? ownChapters(book)
                  : Chapters::split(text, pattern ? *pattern : Chapters::defaultHeadingPattern());
    // This is the number of digits in the highest chapter number, so that the file names sort in
    // order: a last chapter of 12 gives a width of 2.
    const int numberWidth = int(QString::number(chapters.last().number).size());

    QList<Job> jobs;
    for (const Chapters::Chapter& chapter : chapters) {
        Job job;
        job.source = source;
        job.mp3 =
            into.filePath(Chapters::fileStem(chapter, numberWidth, album) + QStringLiteral(".mp3"));
        job.wav = OutputNames::wavNameFor(job.mp3);
        job.text = chapter.text;
        job.chapter.title = chapter.number == 0 ? album : chapter.heading;
        job.chapter.album = album;
        job.chapter.artist = book.author;
        job.chapter.cover = book.cover;
        job.chapter.coverMimeType = book.coverMimeType;
        // Track numbers follow job order, not chapter numbers: chapters 0 to 12 become tracks 1 to
        // 13 of 13.
        job.chapter.track = int(jobs.size()) + 1;
        job.chapter.trackCount = int(chapters.size());
        jobs.append(job);
    }
    return jobs;
}

} // namespace ConvertOptions
