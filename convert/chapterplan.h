#pragma once

#include "books.h"
#include "chapters.h"
#include "id3tag.h"

#include <QList>
#include <QRegularExpression>
#include <QString>

// One conversion per chapter of a book.
namespace ChapterPlan {

struct Chapter {
    QString mp3;
    QString wav;
    QString text;
    Mp3Tags tags; // the chapter's title, the book as album and its place as a track
};

// Cuts the text of a book at its headings; each chapter's files are named "NN heading" in
// folder and numbered as tracks of an album named book (which may be empty).
QList<Chapter> plan(const QString& text, const QString& book, const QString& folder,
                    const QRegularExpression& heading);

// The same for a book read whole: cut where the book cuts itself (EPUB, DOCX, …) unless
// pattern is given; plain text at the lines pattern finds, else at the usual headings. The
// book's title (else name) is the album; its author and cover go into every chapter's tags.
QList<Chapter> planBook(const Book& book, const QString& name, const QString& folder,
                        const QRegularExpression* pattern);

} // namespace ChapterPlan
