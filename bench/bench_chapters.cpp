// A book converted in chapters by lirrato-convert (side by side, as many at once as there are
// cores) against the same book as one file, and against its chapters converted one after
// the other by the same program: wall time and peak memory of the largest process, measured
// in one run with the same voice and format.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr int Chapters = 12;
constexpr int ParagraphsPerChapter = 5;
// The machine may be busy with other work: each way runs this often, in turn with the
// others, and its best run counts.
constexpr int Rounds = 3;

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0; // the largest process of the run, its encoders included

    void keepBest(const Run& other) {
        if (seconds == 0 || other.seconds < seconds)
            *this = other;
    }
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

// Runs the commands one after the other.
Run runInTurn(const QList<QStringList>& commands) {
    QElapsedTimer clock;
    clock.start();
    Run run;
    for (const QStringList& command : commands) {
        int status = 0;
        rusage usage{};
        wait4(spawn(command), &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "a conversion failed\n");
            std::exit(1);
        }
        run.peakKiB = std::max(run.peakKiB, usage.ru_maxrss);
        run.cpuSeconds += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    std::printf("%-30s %7.2f s (%.2fx)  cpu %7.2f s  peak %6ld KiB (%.2fx)\n", what, run.seconds,
                run.seconds / peer.seconds, run.cpuSeconds, run.peakKiB,
                double(run.peakKiB) / peer.peakKiB);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QString converter =
        QCoreApplication::applicationDirPath() + QStringLiteral("/lirrato-convert");
    QTemporaryDir work;
    const QDir dir(work.path());
    QString book;
    QList<QStringList> chapterByChapter;
    const QStringList voice{converter, QStringLiteral("--voice"), QStringLiteral("cmn")};
    QDir(dir).mkdir(QStringLiteral("in-turn"));
    for (int chapter = 1; chapter <= Chapters; ++chapter) {
        const QString path = dir.filePath(QStringLiteral("in-turn/%1.txt").arg(chapter));
        write(path, chapterText(chapter));
        chapterByChapter << voice + QStringList{path};
        book += chapterText(chapter);
    }
    write(dir.filePath(QStringLiteral("book.txt")), book);

    Run whole, sideBySide, inTurn;
    for (int round = 0; round < Rounds; ++round) {
        whole.keepBest(runInTurn(
            {voice + QStringList{QStringLiteral("-o"), dir.filePath(QStringLiteral("whole.mp3")),
                                 dir.filePath(QStringLiteral("book.txt"))}}));
        sideBySide.keepBest(
            runInTurn({voice + QStringList{QStringLiteral("--chapters"), QStringLiteral("-o"),
                                           dir.filePath(QStringLiteral("chapters")),
                                           dir.filePath(QStringLiteral("book.txt"))}}));
        inTurn.keepBest(runInTurn(chapterByChapter));
    }

    std::printf("%d chapters, %d paragraphs each, voice cmn, 22 kHz 16-bit mono, best of %d\n",
                Chapters, ParagraphsPerChapter, Rounds);
    std::printf("--chapters runs up to %d copies at once\n", QThread::idealThreadCount());
    print("one file", whole, whole);
    print("--chapters (side by side)", sideBySide, whole);
    print("chapters one after the other", inTurn, whole);
    return 0;
}
