// A whole conversion (text to WAV and MP3) against the usual pipeline of `espeak-ng -w`
// followed by `lame`, same voice, same format, lame's default quality, measured in one run.
#include "conversion.h"
#include "mp3encoder.h"
#include "spvoice.h"
#include "textfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

// Passed to posix_spawnp so that each child inherits this process's environment.
extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs a program to its end; its time and its peak resident size.
Run spawnAndWait(const QStringList& command) {
    // The QByteArrays in bytes own the strings that argv points into, so they must outlive the
    // spawn call.
    QList<QByteArray> bytes;
    for (const QString& part : command)
        bytes << part.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& part : bytes)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = 0;
    // posix_spawnp looks the program up in PATH, so espeak-ng and lame are found without full
    // paths. The clock starts before the spawn, so start-up cost counts in the time.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // wait4 yields the rusage of this one child, so ru_maxrss is its own peak in KiB.
    wait4(pid, &status, 0, &usage);
    // A failing or killed child stops the whole benchmark, so no row is printed with figures from
    // a broken run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return {clock.elapsed() / 1000.0, usage.ru_maxrss};
}

// The child side: one conversion, then its own peak and that of its encoders.
int convertOnce(const QString& textPath, const QString& mp3Path, const QString& voiceKey) {
    const QString text = readSourceText(textPath);
    SpVoice voice;
    // Without a break, the last voice whose id ends in ":" plus the key is the one kept.
    for (const SpObjectToken& token : voice.GetVoices())
        if (token.Id().endsWith(QLatin1Char(':') + voiceKey))
            voice.setVoice(token);
    Conversion::Request request;
    request.text = text;
    request.speakFlags = SpVoice::SVSFlagsAsync | SpVoice::SVSFIsNotXML;
    request.formatCode = 22;
    request.mp3Path = mp3Path;
    // The WAV file sits next to the MP3, named by replacing ".mp3" in the path.
    request.wavPath = QString(mp3Path).replace(QStringLiteral(".mp3"), QStringLiteral(".wav"));
    request.encoder = Mp3Encoder::locate({});
    // One encoder process per core the machine reports.
    request.encoderProcesses = QThread::idealThreadCount();
    Conversion conversion(voice, request);
    int result = 1;
    // Quitting the event loop lets exec return, and the lambda's result becomes the process's exit
    // code.
    QObject::connect(&conversion, &Conversion::finished,
                     [&](Conversion::Outcome outcome, const QString& description) {
                         if (outcome != Conversion::Outcome::Succeeded)
                             std::fprintf(stderr, "%s\n", qPrintable(description));
                         result = outcome == Conversion::Outcome::Succeeded ? 0 : 1;
                         QCoreApplication::quit();
                     });
    conversion.start();
    QCoreApplication::exec();
    return result;
}

QString writeLongText(const QString& folder, int copies) {
    QFile licence(QStringLiteral("/usr/share/common-licenses/GPL-3"));
    licence.open(QIODevice::ReadOnly);
    const QByteArray once = licence.readAll();
    // The file name carries the copy count, so each case writes to a file of its own.
    const QString path = folder + QStringLiteral("/text-%1.txt").arg(copies);
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    for (int i = 0; i < copies; ++i)
        out.write(once);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // With --convert and three arguments, this binary acts as the child that spawnAndWait starts;
    // otherwise it runs the table.
    if (args.size() == 5 && args.at(1) == QLatin1String("--convert"))
        return convertOnce(args.at(2), args.at(3), args.at(4));

    QTemporaryDir dir;
    std::printf("%-26s %9s %9s %7s %11s %11s %7s\n", "text", "lirrato s", "pipe s", "ratio",
                "lirrato KiB", "pipe KiB", "ratio");
    struct Case {
        const char* name;
        int copies;
    } cases[] = {{"GPL-3, short (1/8)", 0}, {"GPL-3 (35 KB)", 1}, {"GPL-3 x3 (105 KB)", 3}};
    for (const Case& c : cases) {
        QString textPath;
        // Zero copies stands for the licence's first eighth, read straight from the file.
        if (c.copies == 0) {
            QFile licence(QStringLiteral("/usr/share/common-licenses/GPL-3"));
            licence.open(QIODevice::ReadOnly);
            textPath = dir.filePath(QStringLiteral("short.txt"));
            QFile out(textPath);
            out.open(QIODevice::WriteOnly);
            out.write(licence.read(licence.size() / 8));
        } else {
            textPath = writeLongText(dir.path(), c.copies);
        }
        // Our conversion runs in a child of this same binary, so its peak memory is measured apart
        // from the parent's.
        const Run ours = spawnAndWait(
            {QCoreApplication::applicationFilePath(), QStringLiteral("--convert"), textPath,
             dir.filePath(QStringLiteral("ours.mp3")), QStringLiteral("gmw/en-US")});
        const Run speak = spawnAndWait({QStringLiteral("espeak-ng"), QStringLiteral("-v"),
                                        QStringLiteral("en-us"), QStringLiteral("-w"),
                                        dir.filePath(QStringLiteral("pipe.wav")),
                                        QStringLiteral("-f"), textPath});
        const Run encode = spawnAndWait({QStringLiteral("lame"), QStringLiteral("-S"),
                                         dir.filePath(QStringLiteral("pipe.wav")),
                                         dir.filePath(QStringLiteral("pipe.mp3"))});
        // The two steps of the pipeline run one after the other, so their times add up, and the
        // peak is the larger of the two.
        const double pipeSeconds = speak.seconds + encode.seconds;
        const long pipePeak = std::max(speak.peakKiB, encode.peakKiB);
        // A ratio below 1 means our conversion took less time or less memory than the pipeline.
        std::printf("%-26s %9.2f %9.2f %7.2f %11ld %11ld %7.2f\n", c.name, ours.seconds,
                    pipeSeconds, ours.seconds / pipeSeconds, ours.peakKiB, pipePeak,
                    double(ours.peakKiB) / pipePeak);
    }
    std::printf("aim: time ratio at most 0.60 on 2 cores; peak memory flat in the text's length\n");
    return 0;
}
