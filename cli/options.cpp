#include "options.h"

#include "audioformat.h"
#include "failure.h"
#include "names.h"
#include "spvoice.h"
#include "systemerror.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>

namespace ConvertOptions {

int formatCodeFor(const QString& text) {
    const QString wanted = text.trimmed();
    bool isNumber = false;
    const int code = wanted.toInt(&isNumber);
    if (isNumber)
        return AudioFormats::isValidCode(code) ? code : 0;
    const QString prefix = QStringLiteral("SAFT");
    for (int c = AudioFormats::FirstCode; c <= AudioFormats::LastCode; ++c) {
        const QString name = AudioFormats::name(c);
        if (name.compare(wanted, Qt::CaseInsensitive) == 0 ||
            name.mid(prefix.size()).compare(wanted, Qt::CaseInsensitive) == 0)
            return c;
    }
    return 0;
}

SpObjectToken findVoice(const SpObjectTokens& voices, const QString& name) {
    if (name.isEmpty())
        return {};
    for (const SpObjectToken& voice : voices)
        if (voice.GetDescription() == name || voice.Id() == name)
            return voice;
    for (const SpObjectToken& voice : voices)
        if (voice.GetDescription().contains(name, Qt::CaseInsensitive) ||
            voice.Id().contains(name, Qt::CaseInsensitive))
            return voice;
    return {};
}

int rateFrom(const QString& text) {
    bool ok = false;
    const int rate = text.trimmed().toInt(&ok);
    if (!ok || rate < SpVoice::MinRate || rate > SpVoice::MaxRate)
        throw Failure(QStringLiteral("语速 “%1” 无效：应为 %2 到 %3 的整数")
                          .arg(text)
                          .arg(SpVoice::MinRate)
                          .arg(SpVoice::MaxRate));
    return rate;
}

void setTrack(Mp3Tags& tags, const QString& text) {
    const QStringList fields = text.trimmed().split(u'/');
    bool numberOk = false;
    bool countOk = fields.size() == 1;
    const int number = fields.first().toInt(&numberOk);
    const int count = fields.size() == 2 ? fields.last().toInt(&countOk) : 0;
    if (!numberOk || !countOk || fields.size() > 2 || number < 1 ||
        (fields.size() == 2 && count < number))
        throw Failure(
            QStringLiteral("音轨号 “%1” 无效：应为正整数，或写成 “号/总数”，如 3/12").arg(text));
    tags.track = number;
    tags.trackCount = count;
}

bool isFileNotFolder(const QString& path) {
    const QFileInfo info(path);
    return (info.exists() || info.isSymLink()) && !info.isDir();
}

void makeFolder(const QString& path) {
    const QByteArray name = QFile::encodeName(QDir::cleanPath(QDir().absoluteFilePath(path)));
    for (qsizetype slash = name.indexOf('/', 1);; slash = name.indexOf('/', slash + 1)) {
        const QByteArray folder = slash < 0 ? name : name.left(slash);
        if (::mkdir(folder.constData(), 0777) != 0 && errno != EEXIST)
            throw Failure(QStringLiteral("无法创建文件夹 “%1”：%2").arg(path, systemReason(errno)));
        if (slash < 0)
            break;
    }
    if (!QFileInfo(path).isDir())
        throw Failure(QStringLiteral("无法创建文件夹 “%1”：%2").arg(path, systemReason(ENOTDIR)));
}

QList<Job> plan(const QStringList& sources, const QString& output) {
    QList<Job> jobs;
    if (output == StandardStream) {
        if (sources.size() != 1)
            throw Failure(QStringLiteral("只有一个文本文件时，才能用 -o - 把 MP3 写到标准输出"));
        return {Job{sources.first(), output, QString()}};
    }
    const bool intoFolder = !output.isEmpty() && QFileInfo(output).isDir();
    if (sources.contains(StandardStream) && (output.isEmpty() || intoFolder))
        throw Failure(QStringLiteral("从标准输入读取文字时，须用 -o 给出 MP3 的文件名"));
    if (!output.isEmpty() && !intoFolder) {
        if (sources.size() > 1)
            throw Failure(
                QStringLiteral("有多个文本文件时，-o 须是已有的文件夹：“%1” 不是").arg(output));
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

} // namespace ConvertOptions
