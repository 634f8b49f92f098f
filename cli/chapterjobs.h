#pragma once

#include "options.h"

#include <QRegularExpression>

namespace ConvertOptions {

// One job per chapter of the book in source, its files named "NN heading" in folder (beside
// the source when empty), numbered as tracks of an album named after the book. A book with
// chapters of its own (EPUB, DOCX, …) is cut where it cuts itself, unless pattern is given;
// plain text is cut at the lines pattern finds, else at the usual headings. The book's title,
// author and cover go into each chapter's tags. Throws Failure when the book cannot be read
// or holds no text.
QList<Job> chapterJobs(const QString& source, const QString& folder,
                       const QRegularExpression* pattern);

} // namespace ConvertOptions
