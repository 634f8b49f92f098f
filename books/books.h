#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// Books as people keep them: EPUB, DOCX, ODT, HTML, FB2 and PDF, read into the text that will
// be spoken, cut where the book's own table of contents cuts it.

enum class BookKind { PlainText, Epub, Docx, Odt, Html, Fb2, Pdf };

struct BookChapter {
    QString title; // as the table of contents names it; empty for text before the first entry
    int level = 1; // 1 for the top of the table of contents, 2 below it, and so on
    QString text;  // "\n" before every line, as a text file is read; never empty
};

struct Book {
    BookKind kind = BookKind::PlainText;
    QString title;
    QString author;
    QByteArray cover; // the cover image as stored in the book; empty when it has none
    QString coverMimeType;
    QList<BookChapter> chapters; // in reading order

    // The whole text as it will be read: the chapters' texts one after another.
    QString text() const;
};

// What a book may make at most. Past these the book is refused, so that neither a crafted
// file nor a huge one takes the memory or the time.
struct BookLimits {
    qint64 longestText = 32 << 20;        // characters of extracted text
    qint64 largestFile = qint64(1) << 30; // bytes of a book kept in a ZIP or a PDF
    // Bytes of an HTML or FB2 file, of one part a ZIP inflates to, and twice this of all.
    qint64 largestPart = 256 << 20;
    int mostChapters = 5000; // later headings stay in the last chapter's text
};

// True when a file that starts with head is a book for readBook: a ZIP archive, a PDF, an
// HTML or XHTML page or an FB2 book. A few kilobytes of head are enough.
bool looksLikeBook(QByteArrayView head);

// The book in the file. Throws Failure with a message naming the file (as shownName, else
// its absolute path) and saying what is wrong when it is no book this reads, is damaged,
// locked, protected or without text, or goes past a limit.
Book readBook(const QString& path, const BookLimits& limits = {},
              const QString& shownName = QString());

// The same from the file's bytes.
Book readBookFromBytes(const QByteArray& bytes, const QString& shownName,
                       const BookLimits& limits = {});
