#pragma once

#include "options.h"

#include <QRegularExpression>

namespace ConvertOptions {

// One job per chapter of the book in source, its files named "NN heading" in folder (beside
// the source when empty), numbered as tracks of an album named after the book. Throws
// Failure when the book cannot be read or holds no text, or when stopFd can be read while
// the book comes from standard input.
QList<Job> chapterJobs(const QString& source, const QString& folder,
                       const QRegularExpression& heading, int stopFd = -1);

} // namespace ConvertOptions
