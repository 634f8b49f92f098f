// A book converted in chapters by lirrato-convert against the same book as one file, and
// chapters one after the other against two halves of the book side by side: wall time and
// peak memory, measured in one run with the same voice and format.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr int Chapters = 12;
constexpr int ParagraphsPerChapter = 14;

struct Run {
    double seconds = 0;
    long peakKiB = 0; // the largest process of the run, its encoders included
};

pid_t spawn(const QStringList& command) {
    QList<QByteArray> bytes;
    for (const QString& part : command)
        bytes << part.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& part : bytes)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    return pid;
}

// Runs the commands at once and waits for all of them.
Run runTogether(const QList<QStringList>& commands) {
    QElapsedTimer clock;
    clock.start();
    QList<pid_t> children;
    for (const QStringList& command : commands)
        children << spawn(command);
    Run run;
    for (const pid_t pid : children) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a conversion failed\n");
            std::exit(1);
        }
        run.peakKiB = std::max(run.peakKiB, usage.ru_maxrss);
    }
    run.seconds = clock.elapsed() / 1000.0;
    return run;
}

QString chapterText(int number) {
    QString text = QStringLiteral("第%1章 夜行\n").arg(number);
    for (int p = 0; p < ParagraphsPerChapter; ++p)
        text += QStringLiteral("夜很深了，街上没有一个人。他一边走一边想着明天要做的事情，"
                               "风从河面上吹过来，带着一点凉意。He kept walking towards "
                               "the bridge, counting the lamps as he went.\n");
    return text;
}

void write(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

void print(const char* what, const Run& run, const Run& peer) {
    std::printf("%-34s %7.2f s (%.2fx)  peak %6ld KiB (%.2fx)\n", what, run.seconds,
                run.seconds / peer.seconds, run.peakKiB, double(run.peakKiB) / peer.peakKiB);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QString converter =
        QCoreApplication::applicationDirPath() + QStringLiteral("/lirrato-convert");
    QTemporaryDir work;
    const QDir dir(work.path());
    QString book, firstHalf, secondHalf;
    for (int chapter = 1; chapter <= Chapters; ++chapter) {
        book += chapterText(chapter);
        (chapter <= Chapters / 2 ? firstHalf : secondHalf) += chapterText(chapter);
    }
    write(dir.filePath(QStringLiteral("book.txt")), book);
    write(dir.filePath(QStringLiteral("first.txt")), firstHalf);
    write(dir.filePath(QStringLiteral("second.txt")), secondHalf);
    const QStringList voice{converter, QStringLiteral("--voice"), QStringLiteral("cmn")};
    const auto chapters = [&](const QString& source, const QString& folder) {
        return voice + QStringList{QStringLiteral("--chapters"), QStringLiteral("-o"),
                                   dir.filePath(folder), dir.filePath(source)};
    };

    const Run whole = runTogether(
        {voice + QStringList{QStringLiteral("-o"), dir.filePath(QStringLiteral("whole.mp3")),
                             dir.filePath(QStringLiteral("book.txt"))}});
    const Run inTurn = runTogether({chapters(QStringLiteral("book.txt"), QStringLiteral("a"))});
    const Run sideBySide =
        runTogether({chapters(QStringLiteral("first.txt"), QStringLiteral("b")),
                     chapters(QStringLiteral("second.txt"), QStringLiteral("b"))});

    std::printf("%d chapters, %d paragraphs each, voice cmn, 22 kHz 16-bit mono\n", Chapters,
                ParagraphsPerChapter);
    print("one file", whole, whole);
    print("chapters one after the other", inTurn, whole);
    print("chapters, two halves side by side", sideBySide, whole);
    return 0;
}
