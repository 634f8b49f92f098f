/*
 * Turns one book into chapter jobs. It reads the whole text from a file or from standard input,
 * splits it at the heading pattern, and gives each chapter a Job with its MP3 path in the chosen
 * folder, a WAV path from the MP3's name, its text and its album and track tags. Text with nothing
 * to say throws Failure before any job is made.
 */
#include "book.h"

#include "chapters.h"
#include "failure.h"
#include "names.h"
#include "textfile.h"

#include <QDir>
#include <QFileInfo>

namespace ConvertOptions {

QList<Job> chapterJobs(const QString& source, const QString& folder,
                       const QRegularExpression& heading, int stopFd) {
    const QString text =
        source == StandardStream ? readStandardInput(stopFd) : readSourceText(source);
    if (holdsNothingToSay(text))
        throw Failure(QStringLiteral("没有要转换的文字"));
    const QFileInfo info(source);
    const QDir into(folder.isEmpty() ? info.absolutePath() : folder);
    // Text from standard input has no name to give the book.
    const QString book = source == StandardStream ? QString() : info.completeBaseName();
    const QList<Chapters::Chapter> chapters = Chapters::split(text, heading);
    // The width of the last chapter's number, passed to fileStem: a last number of 12 gives 2, one
    // of 105 gives 3.
    const int numberWidth = int(QString::number(chapters.last().number).size());

    QList<Job> jobs;
    for (const Chapters::Chapter& chapter : chapters) {
        Job job;
        job.source = source;
        job.mp3 =
            into.filePath(Chapters::fileStem(chapter, numberWidth, book) + QStringLiteral(".mp3"));
        job.wav = OutputNames::wavNameFor(job.mp3);
        job.text = chapter.text;
        // A chapter numbered 0 is titled after the book.
        job.chapter.title = chapter.number == 0 ? book : chapter.heading;
        job.chapter.album = book;
        // Tracks count from 1 by position in the list, whatever the chapters' numbers; trackCount
        // is the number of chapters.
        job.chapter.track = int(jobs.size()) + 1;
        job.chapter.trackCount = int(chapters.size());
        jobs.append(job);
    }
    return jobs;
}

} // namespace ConvertOptions
