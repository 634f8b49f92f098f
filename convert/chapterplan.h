#pragma once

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

} // namespace ChapterPlan
