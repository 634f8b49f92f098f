/*
 * Turns the command line's sources and -o value into one Job per source, each with an MP3 path and
 * the WAV path derived from it. Combinations of standard streams, folders and single files that
 * cannot fit are refused with Failure before any job is built, so a bad command line leaves
 * nothing planned.
 */
#include "jobs.h"

#include "failure.h"
#include "names.h"
#include "options.h"

#include <QDir>
#include <QFileInfo>

namespace Jobs {

using ConvertOptions::StandardStream;

QList<Job> plan(const QStringList& sources, const QString& output) {
    QList<Job> jobs;
    if (output == StandardStream) {
        if (sources.size() != 1)
            throw Failure(QStringLiteral("只有一个文本文件时，才能用 -o - 把 MP3 写到标准输出"));
        // Standard output takes the MP3 itself, so this job gets no WAV path.
        return {Job{sources.first(), output, QString()}};
    }
    const bool intoFolder = !output.isEmpty() && QFileInfo(output).isDir();
    if (sources.contains(StandardStream) && (output.isEmpty() || intoFolder))
        throw Failure(QStringLiteral("从标准输入读取文字时，须用 -o 给出 MP3 的文件名"));
    if (!output.isEmpty() && !intoFolder) {
        if (sources.size() > 1)
            throw Failure(
                QStringLiteral("有多个文本文件时，-o 须是已有的文件夹：“%1” 不是").arg(output));
        // A trailing slash names a folder, and since intoFolder is false here, that folder does
        // not exist.
        if (output.endsWith(u'/'))
            throw Failure(QStringLiteral("文件夹 “%1” 不存在").arg(output));
    }
    for (const QString& source : sources) {
        Job job;
        job.source = source;
        if (output.isEmpty())
            job.mp3 = OutputNames::startupOutputPath(source);
        else if (intoFolder)
            job.mp3 =
                QDir(output).filePath(QFileInfo(OutputNames::startupOutputPath(source)).fileName());
        else
            job.mp3 = output;
        job.wav = OutputNames::wavNameFor(job.mp3);
        jobs.append(job);
    }
    return jobs;
}

} // namespace Jobs
