// Loading a 10 MB text file into the text box, and reading a 10 MB text as markup.
#include "markup.h"
#include "textfile.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// Writes bytes to a fixed name inside dir, replacing the file from the previous round, and returns
// the path. The QFile closes when it goes out of scope, so the bytes are on disk before
// readSourceText opens the path.
QString write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(QLatin1String(name));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir dir;
    constexpr qsizetype Size = 10 * 1024 * 1024;
    QFile licence(QStringLiteral("/usr/share/common-licenses/GPL-3"));
    licence.open(QIODevice::ReadOnly);
    const QByteArray english = licence.readAll();
    // A paragraph of "中文测试，" in GBK, as Chinese Windows writes a novel.
    const QByteArray gbk =
        QByteArray("\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4\xa3\xac").repeated(40) + "\r\n";
    // Each sample is repeated a whole number of times (Size divided by the sample size, rounded
    // down), so each file is just under 10 MiB.
    const struct {
        const char* name;
        QByteArray bytes;
    } files[] = {{"UTF-8 English", english.repeated(Size / english.size())},
                 {"GBK Chinese", gbk.repeated(Size / gbk.size())}};

    std::printf("%-16s %10s %10s %12s %10s\n", "file", "MB", "read ms", "text box ms", "total ms");
    for (const auto& file : files) {
        const QString path = write(dir, "text.txt", file.bytes);
        // A fresh text box for each file, so the second load does not replace an already filled
        // document.
        QPlainTextEdit box;
        QElapsedTimer clock;
        clock.start();
        const QString text = readSourceText(path);
        // The read column covers decoding only. The text box column is what setPlainText adds on
        // top of it.
        const qint64 readMs = clock.elapsed();
        box.setPlainText(text);
        const qint64 totalMs = clock.elapsed();
        std::printf("%-16s %10.1f %10lld %12lld %10lld\n", file.name, file.bytes.size() / 1048576.0,
                    readMs, totalMs - readMs, totalMs);
    }

    // The sample is 33 characters long, with one real tag pair and a literal < and &&. Repeated
    // 327,680 times, it gives about 10.3 Mi characters.
    const QString markup = QStringLiteral("<emph>word</emph> and a<b && c>d ").repeated(Size / 32);
    QElapsedTimer clock;
    clock.start();
    // Only the number of segments is kept, so the time covers parsing plus building the list.
    const qsizetype segments = parseSpeechMarkup(markup).size();
    std::printf("markup: %.1f MB with tags and literal < & into %lld pieces in %lld ms\n",
                markup.size() / 1048576.0, qint64(segments), clock.elapsed());
    std::printf("aim: a 10 MB file in the text box well under 1000 ms\n");
    return 0;
}
