/*
 * Tests the converter's chapter, subtitle, cover and audiobook output, mostly by running it as a
 * child process in a work folder whose name holds spaces and Chinese, then checking the results
 * with outside tools. mid3v2 reads ID3 frames, mpg123 and ffmpeg decode samples, ffprobe reports
 * M4B chapters and streams, and the support helpers use mutagen for covers and lengths.
 * initTestCase converts the fixture book once into m_chapters and whole.mp3, which the first tests
 * read. AudiobookWriter, InterruptGuard and ChapterProcesses are also driven in-process, and the
 * signal tests walk /proc to find the converter's copies and encoders.
 */
#include "chapterprocesses.h"
#include "interruptguard.h"
#include "reporter.h"
#include "audiobook.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// An exitCode of -1 stands for a run that did not finish or did not exit normally, so it never
// equals a code a program returns.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

// Waits without a limit and decodes both streams as UTF-8; a crash, or a failure to finish,
// replaces the exit code with -1.
Run run(const QString& program, const QStringList& arguments, const QString& folder) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(-1);
    Run result{process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
               QString::fromUtf8(process.readAllStandardError())};
    if (!finished || process.exitStatus() != QProcess::NormalExit)
        result.exitCode = -1;
    return result;
}

// The converter is expected beside the test binary, and finding that folder needs the
// QCoreApplication made by the test main.
QString converterPath() {
    return QCoreApplication::applicationDirPath() + u"/lirrato-convert"_s;
}

// An unreadable or missing file gives an empty string, so lrcLines and srtCues then find no lines.
QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The tag's frames as a tag reader of its own lists them: "TIT2" -> "第一章 风起".
QMap<QString, QString> readTag(const QString& mp3) {
    // mid3v2 --list prints one frame per line as ID=value. Only lines whose first '=' sits at
    // index 4 count, so four-letter frame IDs are kept and other lines are skipped: "TRCK=3/9"
    // becomes TRCK → 3/9. A repeated ID keeps the last value.
    QMap<QString, QString> frames;
    const Run listing = run(u"mid3v2"_s, {u"--list"_s, mp3}, QDir::tempPath());
    for (const QString& line : listing.out.split(u'\n'))
        if (const qsizetype equals = line.indexOf(u'='); equals == 4)
            frames.insert(line.left(4), line.mid(5));
    return frames;
}

// The MP3 as a player hears it: mono samples decoded by mpg123, which honours the
// information frame.
QList<qint16> decode(const QString& mp3, int* sampleRate) {
    QProcess mpg123;
    // -q quiets mpg123, -m mixes to mono and -s writes raw samples to standard output, which is
    // read whole after the decoder ends.
    mpg123.start(u"mpg123"_s, {u"-q"_s, u"-m"_s, u"-s"_s, mp3});
    mpg123.waitForFinished(-1);
    const QByteArray raw = mpg123.readAllStandardOutput();
    // An odd trailing byte is dropped; the bytes are copied as host-order qint16.
    QList<qint16> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.constData(), size_t(samples.size()) * 2);
    // A second run, with -t and -v, only tests the file and prints its stream description on the
    // error stream. The number after the bitrate field is the sample rate; no match leaves it at
    // 0, which callers treat as failure.
    const Run info = run(u"mpg123"_s, {u"-t"_s, u"-v"_s, mp3}, QDir::tempPath());
    // "MPEG 2.0 L III cbr32 22050 mono"
    const auto match = QRegularExpression(u"L III \\S+ (\\d+) "_s).match(info.err);
    *sampleRate = match.hasMatch() ? match.captured(1).toInt() : 0;
    return samples;
}

// Milliseconds at which sound starts after a quiet stretch of at least quietMs (or at the
// start), judged over 10 ms windows.
QList<qint64> onsets(const QList<qint16>& samples, int sampleRate, int quietMs) {
    // A window is a hundredth of a second of samples, rounded down: 22050 Hz gives 220 samples,
    // and each window still adds 10 to the quiet count.
    const qsizetype window = sampleRate / 100;
    QList<qint64> found;
    qint64 quiet = quietMs; // the start counts as after silence
    for (qsizetype begin = 0; begin + window <= samples.size(); begin += window) {
        double energy = 0;
        for (qsizetype i = begin; i < begin + window; ++i)
            energy += double(samples[i]) * samples[i];
        // A window whose RMS is above 300 is loud. firstSound and spokenLength use the same
        // threshold on single samples.
        const bool loud = std::sqrt(energy / window) > 300;
        // An onset needs quietMs of quiet windows before it: with quietMs 200 that is 20 windows,
        // so a shorter pause makes no new onset.
        if (loud && quiet >= quietMs) {
            // The first loud sample of the window, for a finer time.
            qsizetype first = begin;
            // The loop stays inside the window, because an RMS above 300 means at least one sample
            // is above 300.
            while (std::abs(samples[first]) <= 300)
                ++first;
            // Sample index to milliseconds, rounded down: sample 33075 at 22050 Hz is 1500 ms.
            found.append(first * 1000 / sampleRate);
        }
        // Any loud window, onset or not, restarts the quiet count.
        quiet = loud ? 0 : quiet + 10;
    }
    return found;
}

struct Line {
    qint64 ms = 0;
    QString text;
};

QList<Line> lrcLines(const QString& lrc) {
    // Each line has the form [mm:ss.xx]text, and the fraction is hundredths, so [01:02.34] is
    // 60000 + 2000 + 340 = 62340 ms. MultilineOption anchors ^ and $ at every line, and lines of
    // another shape are skipped.
    static const QRegularExpression line(u"^\\[(\\d+):(\\d\\d)\\.(\\d\\d)\\](.*)$"_s,
                                         QRegularExpression::MultilineOption);
    QList<Line> lines;
    for (auto it = line.globalMatch(lrc); it.hasNext();) {
        const auto m = it.next();
        lines.append({m.captured(1).toLongLong() * 60000 + m.captured(2).toLongLong() * 1000 +
                          m.captured(3).toLongLong() * 10,
                      m.captured(4)});
    }
    return lines;
}

// Each cue's start and end, and its lines joined.
QList<Line> srtCues(const QString& srt, QList<qint64>* ends) {
    // Times have the form hh:mm:ss,mmm, so 00:01:02,345 is 60000 + 2000 + 345 = 62345 ms.
    static const QRegularExpression time(u"(\\d\\d):(\\d\\d):(\\d\\d),(\\d\\d\\d)"_s);
    const auto ms = [](const QRegularExpressionMatch& m) {
        return m.captured(1).toLongLong() * 3600000 + m.captured(2).toLongLong() * 60000 +
               m.captured(3).toLongLong() * 1000 + m.captured(4).toLongLong();
    };
    QList<Line> cues;
    // Cues are blocks between blank lines: an index line, the time line, then the text. Only
    // newline characters split them.
    for (const QString& block : srt.split(u"\n\n"_s, Qt::SkipEmptyParts)) {
        const QStringList lines = block.split(u'\n');
        // A block of fewer than three lines makes the whole result empty, so a broken file shows
        // up as a mismatch in the texts the test compares.
        if (lines.size() < 3)
            return {};
        // The time line's first match is the start and its second the end. ends is appended to in
        // cue order and never cleared, so callers pass an empty list.
        auto it = time.globalMatch(lines[1]);
        const auto start = it.next();
        ends->append(ms(it.next()));
        // The lines of a cue's text are joined with a space.
        cues.append({ms(start), lines.mid(2).join(u' ')});
    }
    return cues;
}

// The processes below pid, children first: its chapters' copies and their encoders.
QList<pid_t> descendantsOf(pid_t pid) {
    // Builds parent → child links from every /proc entry with a readable stat; entries that vanish
    // between listing and reading are skipped.
    QMultiMap<pid_t, pid_t> children;
    for (const QString& entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold anything but ends at the last ")".
        const QByteArray line = stat.readAll();
        // Skipping past ") " leaves the state as fields[0] and the parent pid as fields[1].
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children.insert(pid_t(fields[1].toInt()), pid_t(entry.toInt()));
    }
    QList<pid_t> found;
    QList<pid_t> next{pid};
    // Breadth first: every child of pid comes before any grandchild, and each process found is
    // then looked up for children of its own.
    while (!next.isEmpty()) {
        const QList<pid_t> below = children.values(next.takeFirst());
        found << below;
        next << below;
    }
    return found;
}

// Gone, or dead and waiting for a parent to see it.
bool isGone(pid_t pid) {
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the last ") ". Z is a zombie, a process that has ended but has not
    // been reaped.
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

QString programOf(pid_t pid) {
    QFile comm(u"/proc/%1/comm"_s.arg(pid));
    // comm holds the kernel's short program name with a trailing newline, trimmed here; a process
    // that is gone gives an empty string.
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
}

// What ffprobe tells of a file: its format's duration and tags, its chapters, its streams.
QJsonObject probe(const QString& path) {
    // -v error keeps ffprobe's own notes out of the output. Output that is not JSON gives an empty
    // object, so later lookups find nothing.
    const Run probed = run(u"ffprobe"_s,
                           {u"-v"_s, u"error"_s, u"-show_chapters"_s, u"-show_format"_s,
                            u"-show_streams"_s, u"-of"_s, u"json"_s, path},
                           QDir::tempPath());
    return QJsonDocument::fromJson(probed.out.toUtf8()).object();
}

// Any file's sound as mono samples at sampleRate, decoded by ffmpeg.
QList<qint16> decodeWithFfmpeg(const QString& path, int sampleRate) {
    QProcess ffmpeg;
    // -map 0:a takes only the input's audio, leaving any cover picture out. -ac 1 and -ar resample
    // to mono at sampleRate, and -nostdin keeps ffmpeg from reading the test's input.
    ffmpeg.start(u"ffmpeg"_s,
                 {u"-v"_s, u"error"_s, u"-nostdin"_s, u"-i"_s, path, u"-map"_s, u"0:a"_s, u"-ac"_s,
                  u"1"_s, u"-ar"_s, QString::number(sampleRate), u"-f"_s, u"s16le"_s, u"-"_s});
    ffmpeg.waitForFinished(-1);
    const QByteArray raw = ffmpeg.readAllStandardOutput();
    QList<qint16> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.constData(), size_t(samples.size()) * 2);
    return samples;
}

// The first sample louder than a whisper from index on, or -1.
qsizetype firstSound(const QList<qint16>& samples, qsizetype from = 0) {
    // Uses the same threshold of 300 as onsets; a from past the end gives -1.
    for (qsizetype i = from; i < samples.size(); ++i)
        if (std::abs(samples[i]) > 300)
            return i;
    return -1;
}

// A picture made by ffmpeg, as a book's cover might be.
QByteArray makePicture(const QString& path, const QString& colour) {
    // The lavfi colour source makes one 48×32 frame, and the extension of path picks the picture's
    // format; -y lets a later row overwrite the file. The bytes read back are empty when ffmpeg
    // made nothing.
    run(u"ffmpeg"_s,
        {u"-v"_s, u"error"_s, u"-nostdin"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
         u"color=c=%1:s=48x32"_s.arg(colour), u"-frames:v"_s, u"1"_s, path},
        QDir::tempPath());
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Recursive, hidden entries included, and relative to folder. Folders end in "/", and the list is
// sorted so a test can compare it whole.
QStringList filesIn(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files << QDir(folder).relativeFilePath(path) + (it.fileInfo().isDir() ? u"/"_s : QString());
    }
    files.sort();
    return files;
}

// The fixture book is copied under this name, so the album tag and the 00 chapter's name come from
// it.
const QString BookName = u"长夜"_s;

// Four chapters, each a heading line and one sentence: the range tests count tracks out of 4, and
// the audiobook test expects 8 cues.
const QByteArray FourSeasons = "第一章 春\n春天来了，花都开了。\n第二章 夏\n夏天很热。\n"
                               "第三章 秋\n秋天的叶子黄了。\n第四章 冬\n冬天下雪了。\n";

} // namespace

// Qt Test runs the slots in declaration order. initTestCase must succeed first, because several
// tests read the files it leaves in m_chapters.
class TestAudiobook : public QObject {
    Q_OBJECT

    // A path a shell or an option parser would trip over.
    QTemporaryDir m_work{QDir::tempPath() + u"/lirrato 有声书 -XXXXXX"_s};
    QString m_chapters; // the folder the book's chapters went into

    // Milliseconds from the first to the last sound of text said on its own.
    qint64 spokenLength(const QString& text, int sampleRate) {
        // Writes text to alone.txt and converts it with --force, because each call overwrites the
        // previous alone.mp3. Any failure, including a decoded rate other than sampleRate, gives
        // -1.
        const QString source = m_work.filePath(u"alone.txt"_s);
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            return -1;
        file.close();
        const Run alone = run(
            converterPath(),
            {u"--voice"_s, u"cmn"_s, u"--force"_s, u"-o"_s, u"alone.mp3"_s, source}, m_work.path());
        int rate = 0;
        const QList<qint16> samples = decode(m_work.filePath(u"alone.mp3"_s), &rate);
        if (alone.exitCode != 0 || rate != sampleRate)
            return -1;
        // Trims quiet from both ends with the 300 threshold: with the first loud sample at 1000
        // and the last at 23050, at 22050 Hz, the result is 22050 × 1000 / 22050 = 1000 ms.
        qsizetype first = 0, last = samples.size() - 1;
        while (first < last && std::abs(samples[first]) <= 300)
            ++first;
        while (last > first && std::abs(samples[last]) <= 300)
            --last;
        return (last - first) * 1000 / sampleRate;
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_work.isValid());
        QVERIFY2(QFileInfo(converterPath()).isExecutable(), "lirrato-convert is not built");
        // A tool missing from PATH fails setup, with the tool's name as the message, before any
        // test runs.
        for (const QString& tool : {u"lame"_s, u"mpg123"_s, u"mid3v2"_s, u"parallel"_s})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), qPrintable(tool));
        const QString source = m_work.filePath(BookName + u".txt"_s);
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA "/book.txt"), source));
        // The folder is made when it is missing.
        m_chapters = m_work.filePath(u"书/章节"_s);
        // This run writes the chapter MP3s with their LRC and SRT files, into a folder two levels
        // below the work folder.
        const Run chapters = run(converterPath(),
                                 {u"--voice"_s, u"cmn"_s, u"--chapters"_s, u"--lrc"_s, u"--srt"_s,
                                  u"-o"_s, m_chapters, source},
                                 m_work.path());
        QVERIFY2(chapters.exitCode == 0, qPrintable(chapters.err));
        // The same book as one MP3, the yardstick for nothingLostBetweenChapters.
        const Run whole =
            run(converterPath(), {u"--voice"_s, u"cmn"_s, u"-o"_s, u"whole.mp3"_s, source},
                m_work.path());
        QVERIFY2(whole.exitCode == 0, qPrintable(whole.err));
    }

    void chapterFiles() {
        // Nine chapters: the text before the first heading becomes 00, named after the book, and
        // each chapter has one MP3, one LRC and one SRT.
        QStringList expected;
        for (const QString& stem : {u"00 长夜"_s, u"01 序"_s, u"02 第一章 风起"_s, u"03 第12章"_s,
                                    u"04 Chapter 3"_s, u"05 CHAPTER IV. The Storm"_s,
                                    u"06 Chapter 5 Night Day"_s, u"07 尾声"_s, u"08 后记"_s})
            for (const QString& extension : {u".lrc"_s, u".mp3"_s, u".srt"_s})
                expected << stem + extension;
        expected.sort();
        // Nothing else either, no half-made file; WAVs may stay beside.
        QStringList listed =
            QDir(m_chapters)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        listed.removeIf([](const QString& name) { return name.endsWith(u".wav"_s); });
        QCOMPARE(listed, expected);
    }

    void chapterTags_data() {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("track");

        // Track numbers count from 1 while file prefixes count from 00, so "00 长夜" is 1/9 and "08
        // 后记" is 9/9.
        QTest::newRow("preface") << u"00 长夜"_s << u"长夜"_s << u"1/9"_s;
        QTest::newRow("序") << u"01 序"_s << u"序"_s << u"2/9"_s;
        QTest::newRow("Chinese with title") << u"02 第一章 风起"_s << u"第一章 风起"_s << u"3/9"_s;
        QTest::newRow("English") << u"05 CHAPTER IV. The Storm"_s << u"CHAPTER IV. The Storm"_s
                                 << u"6/9"_s;
        // The title tag keeps the colon and slash that the file name leaves out.
        QTest::newRow("title a file name refuses")
            << u"06 Chapter 5 Night Day"_s << u"Chapter 5: Night/Day"_s << u"7/9"_s;
        QTest::newRow("last") << u"08 后记"_s << u"后记"_s << u"9/9"_s;
    }
    void chapterTags() {
        QFETCH(QString, stem);
        QFETCH(QString, title);
        QFETCH(QString, track);
        // Every chapter's album is the book's name: the source file's name without .txt.
        const QMap<QString, QString> tag = readTag(QDir(m_chapters).filePath(stem + u".mp3"_s));
        QCOMPARE(tag.value(u"TIT2"_s), title);
        QCOMPARE(tag.value(u"TALB"_s), BookName);
        QCOMPARE(tag.value(u"TRCK"_s), track);
    }

    // The chapters hold the whole book: a line lost at a cut would be missed. The MP3s play
    // exactly as long as the WAVs they were made from.
    void nothingLostBetweenChapters() {
        // decode fills sampleRate, but it is not compared here; only the sample counts matter.
        int sampleRate = 0;
        qint64 chapters = 0;
        for (const QString& mp3 : QDir(m_chapters).entryList({u"*.mp3"_s}))
            chapters += decode(QDir(m_chapters).filePath(mp3), &sampleRate).size();
        const qint64 whole = decode(m_work.filePath(u"whole.mp3"_s), &sampleRate).size();
        QVERIFY(whole > 0);
        // The limit is 0.5%: a book of 1,000,000 samples may differ by 5,000, about 0.23 s at
        // 22050 Hz.
        QVERIFY2(std::abs(chapters - whole) <= whole / 200,
                 qPrintable(u"chapters %1 samples, whole book %2"_s.arg(chapters).arg(whole)));
    }

    // Markup around the whole book holds in every chapter, and markup in a heading stays
    // out of names and tags.
    void markupAroundTheBook() {
        const QString source = m_work.filePath(u"标记.txt"_s);
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A rate element opens before the first heading and closes after the last, so each chapter
        // cut from the text must still carry that rate. A silence element and an escaped ampersand
        // sit inside headings.
        file.write(u"<rate absspeed=\"-10\">\n第一章 风起<silence msec=\"300\"/>\n风从北方吹来。\n"
                   u"第二章 Tom &amp; Jerry\n月亮升起来了。\n</rate>\n"_s.toUtf8());
        file.close();
        const QString folder = m_work.filePath(u"标记"_s);
        const Run chapters =
            run(converterPath(), {u"--voice"_s, u"cmn"_s, u"--chapters"_s, u"-o"_s, folder, source},
                m_work.path());
        QVERIFY2(chapters.exitCode == 0, qPrintable(chapters.err));
        const Run whole =
            run(converterPath(), {u"--voice"_s, u"cmn"_s, u"-o"_s, u"标记.mp3"_s, source},
                m_work.path());
        QVERIFY2(whole.exitCode == 0, qPrintable(whole.err));

        // The ampersand appears decoded in the file name, and the silence element leaves no trace
        // there.
        QCOMPARE(QDir(folder).entryList({u"*.mp3"_s}, QDir::Files, QDir::Name),
                 (QStringList{u"01 第一章 风起.mp3"_s, u"02 第二章 Tom & Jerry.mp3"_s}));
        QCOMPARE(readTag(folder + u"/02 第二章 Tom & Jerry.mp3"_s).value(u"TIT2"_s),
                 u"第二章 Tom & Jerry"_s);
        int sampleRate = 0;
        qint64 inChapters = 0;
        for (const QString& mp3 : QDir(folder).entryList({u"*.mp3"_s}))
            inChapters += decode(QDir(folder).filePath(mp3), &sampleRate).size();
        const qint64 inWhole = decode(m_work.filePath(u"标记.mp3"_s), &sampleRate).size();
        // The limit here is 1%, twice the one used for the plain book.
        QVERIFY2(std::abs(inChapters - inWhole) <= inWhole / 100,
                 qPrintable(u"chapters %1 samples, whole book %2"_s.arg(inChapters).arg(inWhole)));
    }

    void subtitles_data() {
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QStringList>("sentences");

        // The heading is a line of its own.
        QTest::newRow("Chinese") << u"02 第一章 风起"_s
                                 << QStringList{u"第一章 风起"_s, u"风从北方吹来。"_s,
                                                u"第一章讲的是一个夏天的故事。"_s};
        QTest::newRow("English") << u"04 Chapter 3"_s
                                 << QStringList{u"Chapter 3"_s, u"The wind rose in the night."_s,
                                                u"Chapter 3 was the shortest of them all."_s};
        // Chinese and English sentences in one chapter.
        QTest::newRow("both") << u"01 序"_s
                              << QStringList{u"序"_s, u"这是一本很短的书。"_s,
                                             u"It is a very short book."_s};
    }
    // Every line shows when its sentence is heard in the MP3 as a player decodes it.
    void subtitles() {
        QFETCH(QString, stem);
        QFETCH(QStringList, sentences);
        const QString base = QDir(m_chapters).filePath(stem);
        int sampleRate = 0;
        // Decoded by mpg123, so the times follow what a player plays; the rate turns sample
        // positions into milliseconds.
        const QList<qint16> samples = decode(base + u".mp3"_s, &sampleRate);
        QVERIFY(sampleRate > 0 && !samples.isEmpty());
        // Onsets need 200 ms of quiet before them, so shorter pauses make no new onset.
        const QList<qint64> heard = onsets(samples, sampleRate, 200);
        // The length in milliseconds, rounded down, bounds the last cue's end.
        const qint64 lengthMs = samples.size() * 1000 / sampleRate;

        const QList<Line> lrc = lrcLines(readText(base + u".lrc"_s));
        QList<qint64> srtEnds;
        const QList<Line> srt = srtCues(readText(base + u".srt"_s), &srtEnds);
        QStringList lrcTexts, srtTexts;
        for (const Line& line : lrc)
            lrcTexts << line.text;
        for (const Line& cue : srt)
            srtTexts << cue.text;
        // Both subtitle files must hold exactly the expected lines, in order, with the heading
        // first.
        QCOMPARE(lrcTexts, sentences);
        QCOMPARE(srtTexts, sentences);
        // Each onset after a pause starts a line, in the same order; the heading is read
        // straight into the first sentence, which starts as the heading, said on its own,
        // would end.
        QCOMPARE(heard.size(), sentences.size() - 1);
        const qint64 headingMs = heard[0] + spokenLength(sentences[0], sampleRate);
        for (qsizetype i = 0; i < sentences.size(); ++i) {
            const qint64 expected = i == 0 ? heard[0] : i == 1 ? headingMs : heard[i - 1];
            const QString where =
                u"%1: line %2 at %3 ms (lrc), %4 ms (srt), heard at %5 ms"_s.arg(stem)
                    .arg(i)
                    .arg(lrc[i].ms)
                    .arg(srt[i].ms)
                    .arg(expected);
            // 100 ms either way, for both the LRC and the SRT time.
            QVERIFY2(std::abs(lrc[i].ms - expected) <= 100, qPrintable(where));
            QVERIFY2(std::abs(srt[i].ms - expected) <= 100, qPrintable(where));
            QVERIFY(srtEnds[i] > srt[i].ms);
            // Each cue ends after it starts and no later than the next one begins; the last may
            // run up to 10 ms past the decoded length.
            QVERIFY(srtEnds[i] <= (i + 1 < srt.size() ? srt[i + 1].ms : lengthMs + 10));
        }
    }

    // The numbers --list-chapters shows are those --chapter-range takes.
    void listChapters() {
        // A folder of its own, so whatever the listing leaves behind can be seen.
        const QString folder = m_work.filePath(u"list"_s);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA "/book.txt"), folder + u"/长夜.txt"_s));
        const Run listed = run(converterPath(), {u"--list-chapters"_s, u"长夜.txt"_s}, folder);
        QVERIFY2(listed.exitCode == 0, qPrintable(listed.err));
        // Each line is the number, a tab and the title as the book writes it, punctuation
        // included; the text before the first heading is chapter 1, named after the file.
        QCOMPARE(listed.out, u"1\t长夜\n2\t序\n3\t第一章 风起\n4\t第12章\n5\tChapter 3\n"
                             u"6\tCHAPTER IV. The Storm\n7\tChapter 5: Night/Day\n8\t尾声\n"
                             u"9\t后记\n"_s);
        // Listing writes nothing, not even a chapter folder.
        QCOMPARE(filesIn(folder), QStringList{u"长夜.txt"_s});
    }

    void chapterRange_data() {
        QTest::addColumn<QString>("range");
        QTest::addColumn<QStringList>("stems");
        QTest::addColumn<QStringList>("tracks");

        // "3-4" is a span; "1,3-" is one chapter plus an open end up to the last; "2,2-2" names
        // chapter 2 twice and gives one file. Track numbers count out of the whole book's 4.
        QTest::newRow("span") << u"3-4"_s << QStringList{u"03 第三章 秋"_s, u"04 第四章 冬"_s}
                              << QStringList{u"3/4"_s, u"4/4"_s};
        QTest::newRow("one, and to the end")
            << u"1,3-"_s << QStringList{u"01 第一章 春"_s, u"03 第三章 秋"_s, u"04 第四章 冬"_s}
            << QStringList{u"1/4"_s, u"3/4"_s, u"4/4"_s};
        QTest::newRow("one chapter, named twice")
            << u"2,2-2"_s << QStringList{u"02 第二章 夏"_s} << QStringList{u"2/4"_s};
    }
    // Chapters chosen keep the names and track numbers they have in the whole book.
    void chapterRange() {
        QFETCH(QString, range);
        QFETCH(QStringList, stems);
        QFETCH(QStringList, tracks);
        const QString folder = m_work.filePath(u"range"_s);
        // Emptied for each row, so files from an earlier range cannot pass for this one.
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + u"/四季.txt"_s, FourSeasons);
        // The output folder 章 is relative to folder, the working directory.
        const Run result = run(
            converterPath(),
            {u"--voice"_s, u"cmn"_s, u"--chapter-range"_s, range, u"-o"_s, u"章"_s, u"四季.txt"_s},
            folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QStringList mp3s;
        for (const QString& stem : stems)
            mp3s << stem + u".mp3"_s;
        QCOMPARE(QDir(folder + u"/章"_s).entryList({u"*.mp3"_s}, QDir::Files, QDir::Name), mp3s);
        for (qsizetype i = 0; i < stems.size(); ++i) {
            const QMap<QString, QString> tag = readTag(folder + u"/章/"_s + mp3s[i]);
            QCOMPARE(tag.value(u"TRCK"_s), tracks[i]);
            // mid(3) drops the two-digit number and its space, leaving the title.
            QCOMPARE(tag.value(u"TIT2"_s), stems[i].mid(3));
        }
    }

    void chapterRangeRefused_data() {
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("message");
        // Each row pairs a range with the reason that follows the common lead-in checked below;
        // for "1-2-3" the message names "2-3".
        QTest::newRow("chapter 0") << u"0"_s << u"章节号从 1 开始"_s;
        QTest::newRow("backwards") << u"7-3"_s << u"“7-3” 的结尾在开头之前"_s;
        QTest::newRow("a letter") << u"a"_s << u"“a” 不是章节号"_s;
        QTest::newRow("a sign") << u"+2"_s << u"“+2” 不是章节号"_s;
        QTest::newRow("two commas") << u"1,,2"_s << u"逗号之间缺少章节号"_s;
        QTest::newRow("nothing") << u""_s << u"没有给出章节"_s;
        QTest::newRow("two dashes") << u"1-2-3"_s << u"“2-3” 不是章节号"_s;
    }
    void chapterRangeRefused() {
        QFETCH(QString, range);
        QFETCH(QString, message);
        const QString folder = m_work.filePath(u"range refused"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + u"/四季.txt"_s, FourSeasons);
        const Run result =
            run(converterPath(), {u"--chapter-range"_s, range, u"四季.txt"_s}, folder);
        // Exit code 2, and afterwards nothing beside the book, so a refused range writes no file
        // at all.
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(u"章节范围 “%1” 无效："_s.arg(range) + message),
                 qPrintable(result.err));
        QCOMPARE(filesIn(folder), QStringList{u"四季.txt"_s});
    }

    void covers_data() {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("mp3s");

        // A PNG with one MP3 named by -o, and a JPEG in every chapter file; the expected MIME type
        // follows the picture's format.
        QTest::newRow("PNG, one MP3")
            << u"封面.png"_s << u"image/png"_s << QStringList{u"-o"_s, u"一.mp3"_s}
            << QStringList{u"一.mp3"_s};
        QTest::newRow("JPEG, every chapter")
            << u"封面.jpg"_s << u"image/jpeg"_s << QStringList{u"--chapters"_s, u"-o"_s, u"章"_s}
            << QStringList{u"章/01 第一章 春.mp3"_s, u"章/02 第二章 夏.mp3"_s,
                           u"章/03 第三章 秋.mp3"_s, u"章/04 第四章 冬.mp3"_s};
    }
    // The picture itself, as the front cover with no description, in every MP3 made.
    void covers() {
        QFETCH(QString, picture);
        QFETCH(QString, mimeType);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, mp3s);
        const QString folder = m_work.filePath(u"covers"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + u"/四季.txt"_s, FourSeasons);
        // The picture is made in the folder, its format chosen by the extension, and its bytes are
        // kept to compare with what the tags hold.
        const QByteArray image = makePicture(folder + u'/' + picture, u"teal"_s);
        QVERIFY(!image.isEmpty());
        const Run result = run(converterPath(),
                               QStringList{u"--voice"_s, u"cmn"_s, u"--cover"_s, picture} +
                                   arguments + QStringList{u"四季.txt"_s},
                               folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        for (const QString& mp3 : mp3s) {
            const QList<Cover> covers = readCovers(folder + u'/' + mp3);
            QCOMPARE(covers.size(), 1);
            // Picture type 3 is the ID3 front cover, and the bytes must match exactly, so the
            // picture is stored as given.
            QCOMPARE(covers[0].pictureType, 3);
            QCOMPARE(covers[0].mimeType, mimeType);
            QCOMPARE(covers[0].description, QString());
            QCOMPARE(covers[0].image, image);
            // The text frames are read past the picture.
            QCOMPARE(readTag(folder + u'/' + mp3).value(u"TSSE"_s).left(4), u"LAME"_s);
        }
    }

    // One audiobook of the whole book: its chapters are the chapter files one after another,
    // each mark where its chapter's sound begins, and its subtitles those of the chapters on
    // its own time line.
    void audiobook() {
        // --keep-wav keeps each chapter's WAV, whose frame counts give the exact chapter lengths
        // the marks are checked against. The audiobook's LRC and SRT take the audiobook's own
        // name.
        const QString folder = m_work.filePath(u"m4b"_s);
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + u"/四季.txt"_s, FourSeasons);
        const QByteArray cover = makePicture(folder + u"/封面.png"_s, u"orange"_s);
        const Run result =
            run(converterPath(),
                {u"--voice"_s, u"cmn"_s, u"--chapters"_s, u"--keep-wav"_s, u"--lrc"_s, u"--srt"_s,
                 u"--cover"_s, u"封面.png"_s, u"--artist"_s, u"某人"_s, u"-o"_s, u"章"_s,
                 u"--m4b"_s, u"四季.m4b"_s, u"四季.txt"_s},
                folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        const QStringList stems{u"01 第一章 春"_s, u"02 第二章 夏"_s, u"03 第三章 秋"_s,
                                u"04 第四章 冬"_s};
        // The audiobook, its subtitles and each chapter's four files, and nothing else; folders
        // end in "/" as filesIn lists them.
        QStringList expected{u"四季.txt"_s, u"四季.m4b"_s, u"四季.lrc"_s,
                             u"四季.srt"_s, u"封面.png"_s, u"章/"_s};
        for (const QString& stem : stems)
            for (const QString& extension : {u".mp3"_s, u".wav"_s, u".lrc"_s, u".srt"_s})
                expected << u"章/"_s + stem + extension;
        expected.sort();
        QCOMPARE(filesIn(folder), expected);

        const QJsonObject probed = probe(folder + u"/四季.m4b"_s);
        const QJsonObject format = probed.value(u"format"_s).toObject();
        const QJsonObject tags = format.value(u"tags"_s).toObject();
        QCOMPARE(tags.value(u"title"_s).toString(), u"四季"_s);
        QCOMPARE(tags.value(u"album"_s).toString(), u"四季"_s);
        QCOMPARE(tags.value(u"artist"_s).toString(), u"某人"_s);
        QStringList codecs;
        // The data stream that carries chapter titles is left out; what remains must be AAC sound
        // and the PNG, marked as an attached picture.
        for (const QJsonValue stream : probed.value(u"streams"_s).toArray())
            if (stream[u"codec_type"_s] != u"data"_s)
                codecs << stream[u"codec_name"_s].toString() +
                              (stream[u"disposition"_s][u"attached_pic"_s].toInt() ? u" cover"_s
                                                                                   : QString());
        QCOMPARE(codecs, (QStringList{u"aac"_s, u"png cover"_s}));
        const QList<Cover> covers = readCovers(folder + u"/四季.m4b"_s);
        QCOMPARE(covers.size(), 1);
        QCOMPARE(covers[0].image, cover);

        // Where each chapter begins, counted in the samples of the chapters before it.
        const QJsonArray marks = probed.value(u"chapters"_s).toArray();
        // One mark per chapter.
        QCOMPARE(marks.size(), stems.size());
        int rate = 0;
        qint64 frames = 0;
        double mp3Seconds = 0;
        // The whole audiobook is decoded once at 22050 Hz, the chapters' WAV rate, so sample
        // positions in both line up.
        const QList<qint16> book = decodeWithFfmpeg(folder + u"/四季.m4b"_s, 22050);
        for (qsizetype i = 0; i < stems.size(); ++i) {
            const QString base = folder + u"/章/"_s + stems[i];
            const WavInfo wav = readWav(base + u".wav"_s);
            QVERIFY(wav.valid);
            rate = wav.sampleRate;
            QCOMPARE(rate, 22050);
            const QJsonObject mark = marks[i].toObject();
            QCOMPARE(mark[u"tags"_s][u"title"_s].toString(), stems[i].mid(3));
            // ffprobe gives start_time as a string of seconds.
            const double markMs = mark[u"start_time"_s].toString().toDouble() * 1000;
            // A chapter should start where the frames of the chapters before it end: after WAVs of
            // 44100 and 66150 frames at 22050 Hz, the third starts at 5000 ms.
            const double startMs = double(frames) * 1000 / rate;
            // Within 1 ms.
            QVERIFY2(
                std::abs(markMs - startMs) <= 1,
                qPrintable(u"%1: mark at %2 ms, chapter from %3 ms"_s.arg(stems[i]).arg(markMs).arg(
                    startMs)));
            // The chapter's first sound is heard as far after its mark as in its own file.
            const qsizetype markSample = qsizetype(markMs * rate / 1000);
            // How many samples after the mark the audiobook's first sound comes.
            const qsizetype inBook = firstSound(book, markSample) - markSample;
            const qsizetype inChapter = firstSound(decodeWithFfmpeg(base + u".wav"_s, rate));
            QVERIFY(inChapter >= 0);
            // 50 ms at 22050 Hz is about 1100 samples.
            QVERIFY2(
                std::abs(inBook - inChapter) * 1000 / rate <= 50,
                qPrintable(u"%1: sound %2 samples after the mark, %3 in the chapter"_s.arg(stems[i])
                               .arg(inBook)
                               .arg(inChapter)));
            // Running totals, for the next chapter's start and for the length checks below.
            frames += wav.frames;
            // readMp3Facts gives the length a player shows for the MP3.
            mp3Seconds += readMp3Facts(base + u".mp3"_s).seconds;
        }
        // The format's duration also comes as a string.
        const double seconds = format.value(u"duration"_s).toString().toDouble();
        const double wavSeconds = double(frames) / rate;
        const QString durations = u"audiobook %1 s, chapters %2 s (WAV), %3 s (MP3)"_s.arg(seconds)
                                      .arg(wavSeconds)
                                      .arg(mp3Seconds);
        qInfo().noquote() << durations;
        // Within 0.5% of both sums: a 60 s book may differ by 0.3 s.
        QVERIFY2(std::abs(seconds - wavSeconds) <= wavSeconds * 0.005, qPrintable(durations));
        QVERIFY2(std::abs(seconds - mp3Seconds) <= mp3Seconds * 0.005, qPrintable(durations));

        // The audiobook's subtitles: each chapter's, moved by the chapter's start.
        QList<qint64> ends;
        const QList<Line> bookCues = srtCues(readText(folder + u"/四季.srt"_s), &ends);
        const QList<Line> bookLines = lrcLines(readText(folder + u"/四季.lrc"_s));
        QList<Line> chapterCues, chapterLines;
        frames = 0;
        for (const QString& stem : stems) {
            const QString base = folder + u"/章/"_s + stem;
            // Each chapter's start, rounded to a millisecond, shifts its cues and lines onto the
            // audiobook's time line.
            const qint64 startMs = qRound64(double(frames) * 1000 / rate);
            QList<qint64> chapterEnds;
            for (Line cue : srtCues(readText(base + u".srt"_s), &chapterEnds)) {
                cue.ms += startMs;
                chapterCues << cue;
            }
            for (Line line : lrcLines(readText(base + u".lrc"_s))) {
                line.ms += startMs;
                chapterLines << line;
            }
            frames += readWav(base + u".wav"_s).frames;
        }
        QCOMPARE(bookCues.size(), chapterCues.size());
        QCOMPARE(bookLines.size(), chapterLines.size());
        // Four headings and four sentences.
        QCOMPARE(bookCues.size(), 8);
        for (qsizetype i = 0; i < bookCues.size(); ++i) {
            QCOMPARE(bookCues[i].text, chapterCues[i].text);
            QCOMPARE(bookLines[i].text, chapterLines[i].text);
            // SRT times carry milliseconds and must match within 1 ms; LRC times carry hundredths,
            // so 10 ms.
            QVERIFY2(std::abs(bookCues[i].ms - chapterCues[i].ms) <= 1,
                     qPrintable(bookCues[i].text));
            QVERIFY2(std::abs(bookLines[i].ms - chapterLines[i].ms) <= 10,
                     qPrintable(bookLines[i].text));
        }
        // A heading's cue starts with its chapter's mark.
        for (qsizetype i = 0; i < marks.size(); ++i) {
            // Each mark's title names its heading cue, which is found by its text and must begin
            // within 50 ms of the mark.
            const double markMs = marks[i][u"start_time"_s].toString().toDouble() * 1000;
            const auto heading =
                std::find_if(bookCues.begin(), bookCues.end(),
                             [&](const Line& cue) { return cue.text == stems[i].mid(3); });
            QVERIFY(heading != bookCues.end());
            QVERIFY2(std::abs(double(heading->ms) - markMs) <= 50, qPrintable(heading->text));
        }
    }

    void audiobookAlone_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QString>("sound"); // "rate channels" of the audiobook
        const QStringList all{u"第一章 春"_s, u"第二章 夏"_s, u"第三章 秋"_s, u"第四章 冬"_s};
        // Without --chapters: the whole book, a range with an album name, and two WAV formats
        // whose rate and channel count the audiobook must keep.
        QTest::newRow("whole book") << QStringList{} << all << u"22050 1"_s;
        QTest::newRow("a range, the album given")
            << QStringList{u"--chapter-range"_s, u"2-3"_s, u"--album"_s, u"秋夏"_s}
            << QStringList{u"第二章 夏"_s, u"第三章 秋"_s} << u"22050 1"_s;
        QTest::newRow("8-bit WAVs")
            << QStringList{u"--format"_s, u"SAFT11kHz8BitMono"_s} << all << u"11025 1"_s;
        QTest::newRow("stereo WAVs")
            << QStringList{u"--format"_s, u"SAFT44kHz16BitStereo"_s} << all << u"44100 2"_s;
    }
    // Without --chapters only the audiobook is left, and nothing of its chapters.
    void audiobookAlone() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, titles);
        QFETCH(QString, sound);
        const QString folder = m_work.filePath(u"m4b alone"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + u"/四季.txt"_s, FourSeasons);
        const Run result = run(converterPath(),
                               QStringList{u"--voice"_s, u"cmn"_s, u"--m4b"_s, u"四季.m4b"_s} +
                                   arguments + QStringList{u"四季.txt"_s},
                               folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        // Nothing but the book and its audiobook: no chapter files, WAVs or subtitles.
        QCOMPARE(filesIn(folder), (QStringList{u"四季.m4b"_s, u"四季.txt"_s}));
        const QJsonObject probed = probe(folder + u"/四季.m4b"_s);
        QStringList marked;
        for (const QJsonValue mark : probed.value(u"chapters"_s).toArray())
            marked << mark[u"tags"_s][u"title"_s].toString();
        QCOMPARE(marked, titles);
        // The first mark starts at zero, even for a range that begins at chapter 2.
        QCOMPARE(probed[u"chapters"_s][0][u"start_time"_s].toString().toDouble(), 0.0);
        // --album is the last argument in its row, so the last argument is the album; otherwise
        // the album is the book's file name.
        const QString album = arguments.contains(u"--album"_s) ? arguments.last() : u"四季"_s;
        QCOMPARE(probed[u"format"_s][u"tags"_s][u"album"_s].toString(), album);
        // No cover: sound alone, besides the track of chapter titles.
        QStringList kinds;
        for (const QJsonValue stream : probed[u"streams"_s].toArray())
            kinds << stream[u"codec_type"_s].toString();
        // Audio first, then the data stream; there is no picture stream because no cover was
        // given.
        QCOMPARE(kinds, (QStringList{u"audio"_s, u"data"_s}));
        const QJsonValue audio = probed[u"streams"_s][0];
        // ffprobe writes sample_rate as a string and channels as a number.
        QCOMPARE(audio[u"sample_rate"_s].toString() + u' ' +
                     QString::number(audio[u"channels"_s].toInt()),
                 sound);
    }

    void bookChapters_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("stems");
        QTest::addColumn<QString>("album");
        QTest::addColumn<QString>("artist");

        // The EPUB fixture gives its title and author in its metadata. The first file, numbered
        // 00, is named after the title, and file names drop the colons that chapter titles hold.
        const QString title = u"The Lighthouse Keeper"_s;
        QTest::newRow("as the book cuts itself")
            << QStringList{}
            << QStringList{u"00 "_s + title, u"01 Part One The Shore"_s, u"02 The Storm"_s,
                           u"03 The Calm"_s, u"04 Part Two The Town"_s}
            << title << u"Ada Quill"_s;
        QTest::newRow("names given win")
            << QStringList{u"--album"_s, u"灯塔"_s, u"--artist"_s, u"某人"_s}
            << QStringList{u"00 "_s + title, u"01 Part One The Shore"_s, u"02 The Storm"_s,
                           u"03 The Calm"_s, u"04 Part Two The Town"_s}
            << u"灯塔"_s << u"某人"_s;
        // With a pattern, only The Storm and The Calm start chapters after the 00 file.
        QTest::newRow("a pattern cuts the text")
            << QStringList{u"--chapter-pattern"_s, u"^The (Storm|Calm)$"_s}
            << QStringList{u"00 "_s + title, u"01 The Storm"_s, u"02 The Calm"_s} << title
            << u"Ada Quill"_s;
    }
    // A book's chapters, as its table of contents names them, with its title, author and
    // cover in every chapter's tag.
    void bookChapters() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, stems);
        QFETCH(QString, album);
        QFETCH(QString, artist);
        const QString folder = m_work.filePath(u"epub"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        // Copied under a Chinese name; the album tag must still come from the book's own title.
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA "/books/lighthouse.epub"),
                            folder + u"/灯塔.epub"_s));
        const Run result =
            run(converterPath(),
                QStringList{u"--voice"_s, u"cmn"_s, u"--chapters"_s, u"-o"_s, u"章"_s} + arguments +
                    QStringList{u"灯塔.epub"_s},
                folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QStringList mp3s;
        for (const QString& stem : stems)
            mp3s << stem + u".mp3"_s;
        // QDir sorts the names, which puts the numbered files in track order.
        QCOMPARE(QDir(folder + u"/章"_s).entryList({u"*.mp3"_s}, QDir::Files, QDir::Name), mp3s);
        QFile picture(QStringLiteral(TEST_DATA "/books/cover.png"));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QByteArray cover = picture.readAll();
        // Every chapter carries the album, the artist and the book's own cover picture, byte for
        // byte.
        for (const QString& mp3 : mp3s) {
            const QMap<QString, QString> tag = readTag(folder + u"/章/"_s + mp3);
            QCOMPARE(tag.value(u"TALB"_s), album);
            QCOMPARE(tag.value(u"TPE1"_s), artist);
            const QList<Cover> covers = readCovers(folder + u"/章/"_s + mp3);
            QCOMPARE(covers.size(), 1);
            QCOMPARE(covers[0].image, cover);
        }
        // The second file's title keeps the colon its file name drops; with the pattern, the
        // second file is The Storm.
        QCOMPARE(readTag(folder + u"/章/"_s + mp3s[1]).value(u"TIT2"_s),
                 stems.size() == 5 ? u"Part One: The Shore"_s : u"The Storm"_s);
    }

    // A book made into one MP3 (named after its file, extension and all) is tagged with its
    // title, author and cover too.
    void bookAsOneMp3() {
        const QString folder = m_work.filePath(u"epub mp3"_s);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA "/books/lighthouse.epub"),
                            folder + u"/灯塔.epub"_s));
        // Without -o, the MP3 is named after the whole source name plus .mp3, and its title is
        // that name, while the album and artist come from the book.
        const Run result = run(converterPath(), {u"--voice"_s, u"cmn"_s, u"灯塔.epub"_s}, folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        const QMap<QString, QString> tag = readTag(folder + u"/灯塔.epub.mp3"_s);
        QCOMPARE(tag.value(u"TIT2"_s), u"灯塔.epub"_s);
        QCOMPARE(tag.value(u"TALB"_s), u"The Lighthouse Keeper"_s);
        QCOMPARE(tag.value(u"TPE1"_s), u"Ada Quill"_s);
        QFile picture(QStringLiteral(TEST_DATA "/books/cover.png"));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QList<Cover> covers = readCovers(folder + u"/灯塔.epub.mp3"_s);
        QCOMPARE(covers.size(), 1);
        QCOMPARE(covers[0].image, picture.readAll());
    }

    // The audiobook of a book: its chapters' titles as the book names them, its title, author
    // and cover.
    void bookAudiobook() {
        const QString folder = m_work.filePath(u"epub m4b"_s);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(QStringLiteral(TEST_DATA "/books/lighthouse.epub"),
                            folder + u"/灯塔.epub"_s));
        const Run result =
            run(converterPath(),
                {u"--voice"_s, u"cmn"_s, u"--m4b"_s, u"灯塔.m4b"_s, u"灯塔.epub"_s}, folder);
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        // Only the source and the audiobook are left.
        QCOMPARE(filesIn(folder), (QStringList{u"灯塔.epub"_s, u"灯塔.m4b"_s}));
        const QJsonObject probed = probe(folder + u"/灯塔.m4b"_s);
        QStringList marked;
        for (const QJsonValue mark : probed.value(u"chapters"_s).toArray())
            marked << mark[u"tags"_s][u"title"_s].toString();
        // The marks use the table of contents' titles, colons included, with the book's title for
        // the first.
        QCOMPARE(marked, (QStringList{u"The Lighthouse Keeper"_s, u"Part One: The Shore"_s,
                                      u"The Storm"_s, u"The Calm"_s, u"Part Two: The Town"_s}));
        const QJsonValue tags = probed[u"format"_s][u"tags"_s];
        QCOMPARE(tags[u"title"_s].toString(), u"The Lighthouse Keeper"_s);
        QCOMPARE(tags[u"artist"_s].toString(), u"Ada Quill"_s);
        QFile picture(QStringLiteral(TEST_DATA "/books/cover.png"));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QList<Cover> covers = readCovers(folder + u"/灯塔.m4b"_s);
        QCOMPARE(covers.size(), 1);
        QCOMPARE(covers[0].image, picture.readAll());
    }

    void writerLeavesNothing_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("message");

        // The output is ffmpeg's last argument.
        const QByteArray half = "for last; do :; done; printf 'half' > \"$last\"; ";
        // "for last; do :; done" leaves the last argument in $last. Each fake writes "half" to
        // that output and then fails with an error line, kills itself, or turns into a long sleep
        // that the test cancels.
        QTest::newRow("ffmpeg fails") << half + "echo 'Invalid data' >&2; exit 1" << false
                                      << u"ffmpeg 没能制作有声书：Invalid data"_s;
        QTest::newRow("ffmpeg dies") << half + "kill -KILL $$" << false << u"ffmpeg"_s;
        QTest::newRow("cancelled") << half + "exec sleep 30" << true << QString();
        // With no script, no program exists at that path, so the writer cannot start ffmpeg at
        // all.
        QTest::newRow("no ffmpeg") << QByteArray() << false << u"需要 ffmpeg"_s;
    }
    // However ffmpeg ends short of a whole audiobook, the book already there stays as it was
    // and nothing half written is left beside it.
    void writerLeavesNothing() {
        QFETCH(QByteArray, script);
        QFETCH(bool, cancel);
        QFETCH(QString, message);
        const QString folder = m_work.filePath(u"writer"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        // 44100 zero bytes of samples: silence.
        const QByteArray pcm(22050 * 2, '\0');
        // The header bytes are followed by the data size, written from the host's quint32, and
        // then the samples.
        QByteArray wav = "RIFF" + QByteArray(4, '\0') + "WAVEfmt " +
                         QByteArray::fromHex("10000000010001002256000044ac00000200100064617461");
        const quint32 size = quint32(pcm.size());
        wav.append(reinterpret_cast<const char*>(&size), 4).append(pcm);
        writeFile(folder + u"/1.wav"_s, wav);
        // An earlier audiobook sits at the output path. request.replace is set, yet no row
        // succeeds, so every row expects it untouched.
        writeFile(folder + u"/书.m4b"_s, "earlier");
        const QString program = folder + u"/ffmpeg"_s;
        if (!script.isEmpty())
            writeFile(program, "#!/bin/sh\n" + script + "\n", true);

        AudiobookWriter::Request request;
        request.program = program;
        request.path = folder + u"/书.m4b"_s;
        request.chapters = {{u"一"_s, folder + u"/1.wav"_s}};
        request.replace = true;
        AudiobookWriter writer(request);
        QSignalSpy finished(&writer, &AudiobookWriter::finished);
        writer.start();
        // Chapter starts are known as soon as start returns: one chapter at 0 ms.
        QCOMPARE(writer.chapterStartsMs(), QList<qint64>{0});
        if (cancel) {
            // Cancels only once a non-empty .partial file exists, that is, once the fake has
            // written its half.
            QTRY_VERIFY(filesIn(folder).filter(u".partial"_s).size() == 1 &&
                        QFileInfo(folder + u'/' + filesIn(folder).filter(u".partial"_s)[0]).size() >
                            0);
            writer.cancel();
        } else {
            // Waits up to 10 s for finished; its first argument is success, false here, and its
            // second is the message.
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
            QCOMPARE(finished[0][0].toBool(), false);
            QVERIFY2(finished[0][1].toString().contains(message),
                     qPrintable(finished[0][1].toString()));
        }
        // In the cancel row this is checked right after cancel, so cancel must have removed the
        // partial file by the time it returns.
        QStringList left = filesIn(folder);
        left.removeAll(u"ffmpeg"_s);
        QCOMPARE(left, (QStringList{u"1.wav"_s, u"书.m4b"_s}));
        QCOMPARE(readText(folder + u"/书.m4b"_s), u"earlier"_s);
    }

    void refused_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");  // on the error stream
        QTest::addColumn<QStringList>("made"); // the files there are afterwards

        // Every row starts from these two books; made lists what must exist afterwards, WAVs
        // aside.
        const QStringList sources{u"a.txt"_s, u"b.txt"_s};
        QTest::newRow("pattern that is no regular expression")
            << QStringList{u"--chapter-pattern"_s, u"第(章"_s, u"a.txt"_s} << 2 << u"第(章"_s
            << sources;
        QTest::newRow("one title for every chapter")
            << QStringList{u"--chapters"_s, u"--title"_s, u"书"_s, u"a.txt"_s} << 2 << u"--title"_s
            << sources;
        QTest::newRow("chapters to standard output")
            << QStringList{u"--chapters"_s, u"-o"_s, u"-"_s, u"a.txt"_s} << 2 << u"-o"_s << sources;
        QTest::newRow("subtitles of an MP3 on standard output")
            << QStringList{u"--lrc"_s, u"-o"_s, u"-"_s, u"a.txt"_s} << 2 << u"字幕"_s << sources;
        QTest::newRow("a file for the chapters' folder")
            << QStringList{u"--chapters"_s, u"-o"_s, u"a.txt"_s, u"b.txt"_s} << 2
            << u"“a.txt” 是文件"_s << sources;
        QTest::newRow("one title for every chapter, into a new folder")
            << QStringList{u"--chapters"_s, u"--title"_s, u"书"_s, u"-o"_s, u"新"_s, u"a.txt"_s}
            << 2 << u"--title"_s << sources;
        QTest::newRow("an unknown voice, into a new folder")
            << QStringList{u"--chapters"_s, u"--voice"_s, u"Nobody"_s, u"-o"_s, u"新"_s, u"a.txt"_s}
            << 2 << u"Nobody"_s << sources;
        QTest::newRow("a folder that cannot be made")
            << QStringList{u"--chapters"_s, u"-o"_s, u"a.txt/新"_s, u"a.txt"_s} << 1
            << u"lirrato-convert: 无法创建文件夹 “a.txt/新”："_s << sources;
        QTest::newRow("a cover that is no picture")
            << QStringList{u"--cover"_s, u"b.txt"_s, u"a.txt"_s} << 2 << u"“b.txt” 不是图片"_s
            << sources;
        QTest::newRow("a cover that is not there")
            << QStringList{u"--cover"_s, u"无.png"_s, u"a.txt"_s} << 2 << u"无法读取封面图片"_s
            << sources;
        QTest::newRow("an audiobook of two books")
            << QStringList{u"--m4b"_s, u"书.m4b"_s, u"a.txt"_s, u"b.txt"_s} << 2 << u"一本书"_s
            << sources;
        QTest::newRow("an audiobook with a folder for no chapters")
            << QStringList{u"--m4b"_s, u"书.m4b"_s, u"-o"_s, u"章"_s, u"a.txt"_s} << 2
            << u"--chapters"_s << sources;
        QTest::newRow("an audiobook where a file is")
            << QStringList{u"--m4b"_s, u"b.txt"_s, u"a.txt"_s} << 1
            << u"“b.txt” 已经存在；要替换它，请加 --force"_s << sources;
        QTest::newRow("an audiobook over its own book")
            << QStringList{u"--force"_s, u"--m4b"_s, u"a.txt"_s, u"a.txt"_s} << 1
            << u"不能覆盖源文本文件"_s << sources;
        QTest::newRow("an audiobook where a folder is")
            << QStringList{u"--m4b"_s, u"."_s, u"a.txt"_s} << 1 << u"不是普通文件"_s << sources;
        QTest::newRow("chapters past the book")
            << QStringList{u"--chapter-range"_s, u"2-"_s, u"a.txt"_s} << 1 << u"它只有 1 章"_s
            << sources;
        // The missing book is reported, yet a.txt's chapter is still made in the folder.
        QTest::newRow("a book that is not there")
            << QStringList{u"--chapters"_s, u"没有这本书.txt"_s, u"a.txt"_s} << 1
            << u"没有这本书.txt: "_s << sources + QStringList{u"01 第一章.mp3"_s};
        // Both books have a chapter named 01 第一章: the second is refused with its book and file
        // named, and the first book's file stays.
        QTest::newRow("two books into one folder")
            << QStringList{u"--chapters"_s, u"-o"_s, u"同一个"_s, u"a.txt"_s, u"b.txt"_s} << 1
            << u"b.txt (01 第一章.mp3): "_s
            << sources + QStringList{u"同一个/"_s, u"同一个/01 第一章.mp3"_s};
    }
    // Nothing half done, and the book or chapter that failed is named.
    void refused() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QStringList, made);
        const QString folder = m_work.filePath(u"refused"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        // Both books have the same single heading, so their chapter files collide.
        writeFile(folder + u"/a.txt"_s, "第一章\n天亮了。\n");
        writeFile(folder + u"/b.txt"_s, "第一章\n天黑了。\n");
        const Run result =
            run(converterPath(), QStringList{u"--voice"_s, u"cmn"_s} + arguments, folder);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QStringList files = filesIn(folder);
        files.removeIf([](const QString& name) { return name.endsWith(u".wav"_s); });
        files.sort();
        made.sort();
        QCOMPARE(files, made);
        // The chapter kept is the first book's.
        if (made.contains(u"同一个/01 第一章.mp3"_s))
            QCOMPARE(readTag(folder + u"/同一个/01 第一章.mp3"_s).value(u"TALB"_s), u"a"_s);
    }

    // A chapter's copy fails: its book and chapter are named once, with the copy's message
    // as it stands.
    void chapterCopyFails() {
        const QString folder = m_work.filePath(u"copy fails"_s);
        QDir(folder).removeRecursively();
        // A folder sits where chapter 2's MP3 should go, which makes that chapter's write fail.
        QVERIFY(QDir().mkpath(folder + u"/out/02 第二章.mp3"_s));
        writeFile(folder + u"/a.txt"_s, "第一章\n天亮了。\n第二章\n天黑了。\n");
        const Run result =
            run(converterPath(), {u"--chapters"_s, u"-o"_s, u"out"_s, u"a.txt"_s}, folder);
        QCOMPARE(result.exitCode, 1);
        // The whole error stream is one line: the program, the book, the chapter file and the
        // copy's message, with nothing repeated.
        QCOMPARE(result.err, u"lirrato-convert: a.txt (02 第二章.mp3): “out/02 第二章.mp3” "
                             u"不是普通文件（是文件夹或设备），无法写入\n"_s);
        // Chapter 1 is still made.
        QVERIFY(QFileInfo::exists(folder + u"/out/01 第一章.mp3"_s));
    }

    void chaptersFromStandardInput() {
        const QString folder = m_work.filePath(u"stdin"_s);
        QProcess process;
        process.setWorkingDirectory(m_work.path());
        // "-" reads the book from standard input; -o names the folder outright.
        process.start(converterPath(), {u"--chapters"_s, u"-o"_s, folder, u"-"_s});
        // CRLF line ends must still give the same two chapters.
        process.write("\xEF\xBB\xBF第一章\r\n天亮了。\r\n第二章\r\n天黑了。\r\n");
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(-1));
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
        QCOMPARE(QDir(folder).entryList({u"*.mp3"_s}, QDir::Files, QDir::Name),
                 (QStringList{u"01 第一章.mp3"_s, u"02 第二章.mp3"_s}));
        // Track counts are known even though the input is a stream: 2/2.
        QCOMPARE(readTag(folder + u"/02 第二章.mp3"_s).value(u"TRCK"_s), u"2/2"_s);
    }

    // A book too large for the memory the converter may take: it says so, as it does for a
    // file, instead of aborting.
    void bookTooLargeForMemory() {
        const QString folder = m_work.filePath(u"memory"_s);
        QVERIFY(QDir().mkpath(folder));
        const QString book = folder + u"/大书.txt"_s;
        {
            // Each chapter is 10 + 40 × 50 + 1 = 2011 bytes and a block is 2,011,000 bytes; 45
            // blocks pass 90,000,000, about 90.5 MB, with every chapter headed Chapter 1.
            QFile file(book);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const QByteArray chapter =
                "Chapter 1\n" +
                QByteArray("The quick brown fox jumps over the dog. ").repeated(50) + '\n';
            const QByteArray block = chapter.repeated(1000);
            while (file.size() < 90'000'000)
                QVERIFY(file.write(block) == block.size());
        }
        // Room to start (about 600 MB of address space) but not to hold the book's text
        // several times over while reading and cutting it.
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A single malloc arena, so threads do not each reserve address space of their own under
        // the limit.
        env.insert(u"MALLOC_ARENA_MAX"_s, u"1"_s);
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder);
        // prlimit --as caps the converter's address space at 870,000,000 bytes.
        process.start(u"prlimit"_s, {u"--as=870000000"_s, converterPath(), u"--chapters"_s, book,
                                     u"-o"_s, u"out"_s});
        QVERIFY(process.waitForFinished(-1));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // A normal exit with code 1 and the out-of-memory message, not a crash.
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(err.contains(u"内存不足"_s), qPrintable(err));
        // No file, hidden or not, in out; a folder that was never made lists as empty too.
        QCOMPARE(QDir(folder + u"/out"_s).entryList(QDir::Files | QDir::Hidden), QStringList());
        // The 90 MB book is removed so the work folder does not keep it for later tests.
        QFile::remove(book);
    }

    void interrupted_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("arguments");
        const QStringList chapters{u"--chapters"_s};
        // Termination and Ctrl-C while chapters are being made, and Ctrl-C while the audiobook is
        // being made.
        QTest::newRow("terminate") << int(SIGTERM) << chapters;
        QTest::newRow("Ctrl-C") << int(SIGINT) << chapters;
        QTest::newRow("Ctrl-C, audiobook") << int(SIGINT) << QStringList{u"--m4b"_s, u"书.m4b"_s};
    }
    // Told to stop while chapters are made side by side, the converter ends them all and
    // leaves only whole chapters.
    void interrupted() {
        QFETCH(int, signal);
        QFETCH(QStringList, arguments);
        const QString folder = m_work.filePath(u"interrupted"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QByteArray book;
        // Three chapters of 200 sentences each, long enough to still be running when the signal
        // arrives.
        for (const char* heading : {"第一章\n", "第二章\n", "第三章\n"})
            book += heading + QByteArray("夜很深了，街上没有一个人。\n").repeated(200);
        writeFile(folder + u"/书.txt"_s, book);
        QProcess process;
        process.setWorkingDirectory(folder);
        process.start(converterPath(),
                      QStringList{u"--voice"_s, u"cmn"_s} + arguments + QStringList{u"书.txt"_s});
        QVERIFY(process.waitForStarted());
        const auto listing = [&] {
            return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                          QDir::Name);
        };
        // A .partial file anywhere below folder shows that output is being written.
        const auto partial = [&] {
            QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                if (it.next().endsWith(u".partial"_s) && it.fileInfo().isFile())
                    return true;
            return false;
        };
        // Polls every 20 ms until something is being written or the converter has ended.
        while (!partial() && process.state() == QProcess::Running)
            process.waitForFinished(20);
        // A converter that finished first leaves nothing to interrupt, so the test fails.
        QVERIFY2(process.state() == QProcess::Running, "finished before it could be stopped");
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(-1));
        // Ended by the signal: dying of it, or telling it in the exit status as shells do.
        QVERIFY2(process.exitStatus() == QProcess::CrashExit || process.exitCode() == 128 + signal,
                 qPrintable(QString::number(process.exitCode())));
        // A listing taken right after exit must be unchanged 500 ms later.
        const QStringList left = listing();
        QTest::qWait(500); // no copy goes on writing
        QCOMPARE(listing(), left);
        // No entry whose name starts with a dot is left at the top of the folder.
        QVERIFY2(left.filter(QRegularExpression(u"^\\."_s)).isEmpty(),
                 qPrintable(left.join(u", "_s)));
        // The source book is left in place.
        QVERIFY(left.contains(u"书.txt"_s));
    }

    // A book of long chapters in folder, its conversion started as a process group of its
    // own and let run until its copies are at work.
    void startLongBook(QProcess& process, const QString& folder) {
        // Because it takes arguments, Qt Test does not run this slot as a test. A QVERIFY here
        // returns only from this function, so callers check currentTestFailed.
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QByteArray book;
        for (const char* heading : {"第一章\n", "第二章\n", "第三章\n"})
            book += heading + QByteArray("夜很深了，街上没有一个人。\n").repeated(200);
        writeFile(folder + u"/书.txt"_s, book);
        process.setWorkingDirectory(folder);
        // In the child before exec, setpgid(0, 0) makes the converter lead a process group whose
        // id is its pid, so a kill with the negative pid reaches it and its descendants, as a
        // terminal's Ctrl-C reaches a foreground group.
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start(converterPath(), {u"--voice"_s, u"cmn"_s, u"--chapters"_s, u"书.txt"_s});
        QVERIFY(process.waitForStarted());
        // The copies are at work once some descendant's program is lame, the encoder.
        const auto encoding = [&] {
            const QList<pid_t> below = descendantsOf(pid_t(process.processId()));
            return std::any_of(below.begin(), below.end(),
                               [](pid_t pid) { return programOf(pid) == u"lame"_s; });
        };
        while (!encoding() && process.state() == QProcess::Running)
            process.waitForFinished(20);
        QVERIFY2(process.state() == QProcess::Running, "finished before it could be stopped");
    }

    // Top-level names that start with a dot.
    static QStringList hiddenIn(const QString& folder) {
        return QDir(folder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)
            .filter(QRegularExpression(u"^\\."_s));
    }

    // The guard is the converter's for a while only: afterwards the signals do what they did
    // before, and its pipe is no descriptor left open in the process.
    void interruptGuardGivesBackWhatItFound() {
        // SIGHUP is set to be ignored first, so the test can tell that the guard puts this
        // disposition back rather than the default.
        struct sigaction before = {};
        before.sa_handler = SIG_IGN;
        sigemptyset(&before.sa_mask);
        struct sigaction saved = {};
        QCOMPARE(::sigaction(SIGHUP, &before, &saved), 0);
        int pipeEnd = -1;
        {
            // The guard takes over SIGHUP for its scope and records the signal raised; wakeFd is a
            // pipe end the guard owns.
            InterruptGuard guard;
            pipeEnd = guard.wakeFd();
            QVERIFY(pipeEnd >= 0);
            // raise does not return until the handler has run, so the guard has seen the signal by
            // the next line.
            QCOMPARE(::raise(SIGHUP), 0);
            QCOMPARE(guard.signal(), SIGHUP);
        }
        struct sigaction after = {};
        QCOMPARE(::sigaction(SIGHUP, nullptr, &after), 0);
        QVERIFY(after.sa_handler == SIG_IGN);
        // F_GETFD returns -1 once the descriptor is closed, which the pipe end must be once the
        // guard is gone.
        QCOMPARE(::fcntl(pipeEnd, F_GETFD), -1);
        ::sigaction(SIGHUP, &saved, nullptr);
    }

    void copyEndedBySignal_data() {
        QTest::addColumn<bool>("interrupted"); // this run was told to stop as well
        QTest::addColumn<int>("failed");

        // When the same Ctrl-C told this run to stop, a copy killed by it is no failure; a signal
        // aimed at the copy alone is one.
        QTest::newRow("the same Ctrl-C") << true << 0;
        QTest::newRow("a signal for the copy alone") << false << 1;
    }
    // A copy that died of a signal is a failed chapter only when this run goes on: the
    // terminal's Ctrl-C reaches the copies too, and may end one before this run reads its own.
    void copyEndedBySignal() {
        QFETCH(bool, interrupted);
        QFETCH(int, failed);
        ChapterProcesses::Settings settings;
        settings.program = u"sh"_s;
        // The copy is sh killing itself with SIGINT; "copy" is only its $0.
        settings.arguments = QStringList{u"-c"_s, u"kill -INT $$"_s, u"copy"_s};
        // The run's stop flag is the row's value, fixed for the whole run.
        settings.interrupted = [interrupted] { return interrupted; };
        QTemporaryFile told;
        QVERIFY(told.open());
        // A duplicate descriptor for the stream, so fclose does not close told's own handle.
        std::FILE* errors = ::fdopen(::dup(told.handle()), "w");
        QVERIFY(errors);
        Jobs::Job chapter;
        chapter.source = u"书.txt"_s;
        chapter.mp3 = m_work.filePath(u"01 第一章.mp3"_s);
        chapter.wav = m_work.filePath(u"01 第一章.wav"_s);
        chapter.text = u"天亮了。"_s;
        chapter.chapter.title = u"第一章"_s;
        // Chapter 1 of 1.
        chapter.chapter.track = chapter.chapter.trackCount = 1;
        {
            // The Reporter and the ChapterProcesses are destroyed in this scope, before the stream
            // is closed.
            Reporter reporter(errors, false);
            ChapterProcesses copies(settings, reporter);
            // run's result must equal the row's count of failed chapters.
            QCOMPARE(copies.run({chapter}), failed);
        }
        std::fclose(errors);
        QVERIFY(told.seek(0)); // the stream wrote at the offset both share
        const QString shown = QString::fromUtf8(told.readAll());
        // The failure line, naming the book and the file, appears exactly when one chapter failed.
        QVERIFY2(shown.contains(u"书.txt (01 第一章.mp3): 转换时发生错误：转换进程意外结束"_s) ==
                     (failed == 1),
                 qPrintable(shown));
        // One newline per failure, so nothing else is written.
        QCOMPARE(shown.count(u'\n'), failed);
    }

    // The terminal's Ctrl-C reaches the copies as well; one that dies of it before this run
    // sees its own is no failed chapter.
    void interruptedAsACopyEnds() {
        const QString folder = m_work.filePath(u"race"_s);
        QProcess process;
        // A long book in a process group of its own, running until lame is at work.
        startLongBook(process, folder);
        if (QTest::currentTestFailed())
            return;
        const pid_t converter = pid_t(process.processId());
        // The descendants are taken before the signal, while they are still alive.
        const QList<pid_t> below = descendantsOf(converter);
        // Held still, this run gets the signal only after its copies have died of it.
        ::kill(converter, SIGSTOP);
        ::kill(-converter, SIGINT);
        // While stopped, the converter keeps SIGINT pending as its copies and encoders die or
        // become zombies, for up to 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(below.begin(), below.end(), isGone), 20000);
        ::kill(converter, SIGCONT);
        // After SIGCONT the pending SIGINT ends the converter. It must die of SIGINT itself, with
        // nothing on the error stream, so no chapter is reported as failed.
        QVERIFY(process.waitForFinished(-1));
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), int(SIGINT));
        // No hidden file is left in the folder.
        QCOMPARE(hiddenIn(folder), QStringList());
    }

    // A copy killed outright cannot clean up: this run does, and goes on with the book.
    void copyKilledOutright() {
        const QString folder = m_work.filePath(u"copy killed"_s);
        QProcess process;
        startLongBook(process, folder);
        if (QTest::currentTestFailed())
            return;
        const pid_t converter = pid_t(process.processId());
        QList<pid_t> copies = descendantsOf(converter);
        // The copies are the descendants running the converter's own program; the encoders below
        // the first copy are taken before it is killed.
        copies.removeIf([](pid_t pid) { return programOf(pid) != u"lirrato-convert"_s; });
        QVERIFY(!copies.isEmpty());
        const QList<pid_t> encoders = descendantsOf(copies.first());
        ::kill(copies.first(), SIGKILL);
        // Its encoders end with it, and this run has seen it end.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(encoders.begin(), encoders.end(), isGone), 10000);
        // Once the converter reaps the killed copy, its /proc entry goes away and it drops out of
        // the descendants; a zombie would still be listed under its parent.
        QTRY_VERIFY_WITH_TIMEOUT(!descendantsOf(converter).contains(copies.first()), 10000);
        ::kill(converter, SIGTERM);
        QVERIFY(process.waitForFinished(-1));
        // After SIGTERM ends the run, the error stream must name the chapter whose copy ended
        // unexpectedly, and the folder must hold no hidden file of that copy.
        QVERIFY2(QString::fromUtf8(process.readAllStandardError()).contains(u"意外结束"_s),
                 "the chapter killed is not told");
        QCOMPARE(hiddenIn(folder), QStringList());
    }

    // Killed outright, this run takes its copies and their encoders with it; the copies
    // clean up after themselves.
    void killedOutright() {
        const QString folder = m_work.filePath(u"killed"_s);
        QProcess process;
        startLongBook(process, folder);
        if (QTest::currentTestFailed())
            return;
        // Taken before the kill: at least a copy and an encoder.
        const QList<pid_t> below = descendantsOf(pid_t(process.processId()));
        QVERIFY(below.size() >= 2);
        // QProcess::kill sends SIGKILL to the converter alone; its descendants must still end
        // within 10 s.
        process.kill();
        QVERIFY(process.waitForFinished(-1));
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(below.begin(), below.end(), isGone), 10000);
        QCOMPARE(hiddenIn(folder), QStringList());
        // No copy went on to finish its chapter for nobody.
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{u"书.txt"_s});
    }

    // At a terminal the book's progress shows while the first chapters are still made, not
    // only once a chapter is whole.
    void progressAcrossTheBook() {
        // script(1) gives the converter a terminal, so it prints its progress the way it does at
        // one.
        if (QStandardPaths::findExecutable(u"script"_s).isEmpty())
            QSKIP("needs script(1) for a terminal");
        const QString folder = m_work.filePath(u"progress"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + u"/书.txt"_s,
                  "第一章\n" + QByteArray("天亮了，风从北方吹来。\n").repeated(40) + "第二章\n" +
                      QByteArray("天黑了，街上没有一个人。\n").repeated(40));
        QProcess script;
        script.setWorkingDirectory(folder);
        // -q silences script's own messages, -e returns the command's exit code, -c runs the
        // command, and the typescript goes to /dev/null. The converter's path is quoted because
        // the work folder's name holds spaces.
        script.start(u"script"_s,
                     {u"-qec"_s, u"'%1' --voice cmn --chapters 书.txt"_s.arg(converterPath()),
                      u"/dev/null"_s});
        QVERIFY(script.waitForFinished(-1));
        QCOMPARE(script.exitCode(), 0);
        const QString shown = QString::fromUtf8(script.readAllStandardOutput());
        // A line rewritten after a carriage return: no chapter done yet ([0/2]), reading between
        // 1% and 99%, and some encoding progress.
        QVERIFY2(QRegularExpression(u"\r\\[0/2\\] 朗读 [1-9]\\d?%  编码 \\d+%"_s)
                     .match(shown)
                     .hasMatch(),
                 qPrintable(shown));
        // The last update shows both chapters whole.
        QVERIFY2(shown.contains(u"\r[2/2] 朗读 100%  编码 100%"_s), qPrintable(shown));
    }

    void parallelBooks_data() {
        QTest::addColumn<QStringList>("books");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("failed");

        // A book of only whitespace fails, and the run as a whole exits with 1 while the other
        // books are still made.
        QTest::newRow("three books")
            << QStringList{u"一 号.txt"_s, u"two.txt"_s, u"三.txt"_s} << 0 << QStringList{};
        QTest::newRow("a failed book") << QStringList{u"一 号.txt"_s, u"空书.txt"_s, u"三.txt"_s}
                                       << 1 << QStringList{u"空书.txt"_s};
    }
    // The README's command for many machines, run on this one.
    void parallelBooks() {
        QFETCH(QStringList, books);
        QFETCH(int, exitCode);
        QFETCH(QStringList, failed);
        const QString folder = m_work.filePath(u"books"_s);
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        QStringList sources;
        for (const QString& book : books) {
            // Newline, space, newline: a book with nothing to say.
            writeFile(QDir(folder).filePath(book),
                      failed.contains(book) ? "\n \n" : "Hello there. 你好。\n");
            sources << u"books/"_s + book;
        }

        QProcess parallel;
        parallel.setWorkingDirectory(m_work.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The test binary's folder comes first on PATH, so parallel finds the converter by name.
        environment.insert(u"PATH"_s, QCoreApplication::applicationDirPath() + u':' +
                                          environment.value(u"PATH"_s));
        parallel.setProcessEnvironment(environment);
        // GNU parallel's --sshlogin ":" runs the jobs on this machine, two at a time, transferring
        // each source, returning its MP3 as {.}.mp3 and cleaning up afterwards.
        parallel.start(u"parallel"_s,
                       QStringList{u"-j2"_s, u"--sshlogin"_s, u":"_s, u"--transferfile"_s, u"{}"_s,
                                   u"--return"_s, u"{.}.mp3"_s, u"--cleanup"_s,
                                   u"lirrato-convert"_s, u"{}"_s, u":::"_s} +
                           sources);
        QVERIFY(parallel.waitForFinished(-1));
        const QString errors = QString::fromUtf8(parallel.readAllStandardError());
        QCOMPARE(parallel.exitCode(), exitCode);
        for (const QString& book : books) {
            // {.} drops the last extension, so "一 号.txt" comes back as "一 号.mp3", the same name
            // completeBaseName gives.
            const QString mp3 =
                QDir(folder).filePath(QFileInfo(book).completeBaseName() + u".mp3"_s);
            // --cleanup on this machine must leave the sources in place.
            QVERIFY2(QFileInfo::exists(QDir(folder).filePath(book)), "a source is gone");
            // A failed book has no MP3 or an empty one; size is 0 for a missing file.
            QCOMPARE(QFileInfo(mp3).size() > 0, !failed.contains(book));
            // Only the failed book is named on the error stream, by its path.
            QCOMPARE(errors.contains(u"books/"_s + book + u": "_s), failed.contains(book));
        }
    }
};

// Runs the tests with a QCoreApplication, which converterPath needs to find the application's
// folder.
QTEST_GUILESS_MAIN(TestAudiobook)
#include "tst_audiobook.moc"
