/*
 * Runs the built lirrato-convert program as a child process and checks what it prints, the exit
 * code it returns and exactly which files it leaves behind. runConverter starts the binary that
 * sits beside the test with chosen arguments, environment and standard input, and gathers the
 * results into a Run. Some cases instead go through bash, script(1) or a FIFO to shape the
 * standard streams, terminals and signals. init() gives every test row a fresh "case" folder, and
 * comparing filesBelow against an expected list proves that nothing else was written, hidden
 * partial files included. MP3s are checked by decoding them with mpg123 and by reading their tags,
 * and WAVs by reading their headers and loudness.
 */
#include "spvoice.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The text of every ordinary source; convert() reads the sources back afterwards and compares them
// with this to prove that none was rewritten.
const QByteArray Sentence = "Hello world, this is a short text.\n";
// Two sentences holding money, a character outside the 16-bit range that must still count as one
// position, and a Latin word; showReading expects exactly two output lines from it.
const QByteArray MandarinParagraph = "价格是￥13.5。𠀾在银行用Wi-Fi上网！\n";

// The outcome of one run. An exitCode of -1 marks a run that crashed or never ended. out and err
// are decoded as UTF-8 for text checks, while outBytes keeps standard output untouched for MP3
// data.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
    QByteArray outBytes;
};

// initTestCase checks that this path is executable, so a missing build fails once with a clear
// message.
QString converterPath() {
    return QCoreApplication::applicationDirPath() + u"/lirrato-convert"_s;
}

// The default environment is the whole system environment; tests that need TMPDIR, PULSE_SERVER or
// XDG_CONFIG_HOME pass a changed copy.
Run runConverter(const QStringList& arguments, const QString& folder,
                 const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                 const QByteArray& input = {}) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessEnvironment(environment);
    process.start(converterPath(), arguments);
    // Input is written and the write channel is then closed even when the input is empty, so a
    // converter reading "-" sees end of file instead of waiting forever.
    process.write(input);
    process.closeWriteChannel();
    // There is no timeout here, so a converter that hangs also hangs the test; cases that expect a
    // possible hang start their own process with a bound.
    const bool finished = process.waitForFinished(-1);
    const QByteArray out = process.readAllStandardOutput();
    Run run{process.exitCode(), QString::fromUtf8(out),
            QString::fromUtf8(process.readAllStandardError()), out};
    // A crash (death by a signal) or a failure to start sets exitCode to -1 and appends Qt's
    // reason to err, so any exact comparison of err or exitCode fails with the cause shown.
    if (!finished || process.exitStatus() != QProcess::NormalExit) {
        run.exitCode = -1;
        run.err += u"\n[did not end normally: "_s + process.errorString() + u']';
    }
    return run;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A missing or unreadable file yields an empty array, so a comparison against expected bytes
    // fails instead of stopping the test.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything below folder, hidden entries included, relative to it; folders end in "/".
QStringList filesBelow(const QString& folder) {
    QStringList files;
    // Hidden and System are included so that dot-files such as half-written outputs, and FIFOs,
    // are listed too.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Folders get a trailing "/", so a folder "out" holding a.mp3 gives "out/" and
        // "out/a.mp3".
        files.append(QDir(folder).relativeFilePath(path) +
                     (it.fileInfo().isDir() ? u"/"_s : QString()));
    }
    // Sorted so that comparisons with hand-written lists depend on content only, not on directory
    // order.
    files.sort();
    return files;
}

// The names with the folders they lie in, as filesBelow gives them.
QStringList withFolders(const QStringList& names) {
    QStringList all;
    for (const QString& name : names) {
        all << name;
        // Each slash that is not the last character adds the prefix up to it: "sub/b.txt" adds
        // "sub/", and "a.mp3/inside/" adds "a.mp3/" while its final slash adds nothing.
        for (qsizetype slash = name.indexOf(u'/'); slash >= 0 && slash < name.size() - 1;
             slash = name.indexOf(u'/', slash + 1))
            all << name.left(slash + 1);
    }
    // Several names can share a folder, so each folder is kept once, and the result is sorted to
    // match filesBelow.
    all.removeDuplicates();
    all.sort();
    return all;
}

QString wavBeside(const QString& mp3) {
    // The WAV the converter keeps beside an MP3: "out/a.mp3" gives "out/a.wav", and "result",
    // which has no .mp3 ending, gives "result.wav".
    return mp3.endsWith(u".mp3"_s) ? mp3.chopped(4) + u".wav"_s : mp3 + u".wav"_s;
}

// What an MP3 holds, decoded by mpg123 rather than by the encoder that made it.
WavInfo decodeMp3(const QString& mp3) {
    // The decoded copy is written next to the MP3 and removed after reading, so later filesBelow
    // comparisons do not see it.
    const QString wav = mp3 + u".decoded.wav"_s;
    QProcess mpg123;
    mpg123.start(u"mpg123"_s, {u"-q"_s, u"-w"_s, wav, mp3});
    // If mpg123 fails, a default WavInfo is returned; callers judge it through valid, frames or
    // rms.
    if (!mpg123.waitForFinished(-1) || mpg123.exitCode() != 0)
        return {};
    const WavInfo info = readWav(wav);
    QFile::remove(wav);
    return info;
}

} // namespace

// A Qt Test class in which each private slot is one test and each slot ending in _data supplies
// the rows for the slot of the same name. All rows share m_work, which is made once under an
// awkward name, and work in m_row, which init() clears before each row.
class TestCli : public QObject {
    Q_OBJECT

    // Names that break anything handing them through a shell or taking them for options.
    QTemporaryDir m_work{QDir::tempPath() + u"/lirrato 命令 'q\" $HOME -XXXXXX"_s};
    // The per-row folder "case" inside m_work; every source, output and listing in a row is
    // relative to it.
    QString m_row;

    // Names ending in "/" become folders, with any parents. Names starting with "empty" get text
    // that is only whitespace, which the converter must refuse as having nothing to convert. Every
    // other name gets Sentence.
    void prepare(const QStringList& sources) {
        for (const QString& source : sources) {
            if (source.endsWith(u'/'))
                QVERIFY(QDir(m_row).mkpath(source));
            else
                writeFile(m_row + u'/' + source,
                          source.startsWith(u"empty"_s) ? "\n  \n" : Sentence);
        }
    }

  private slots:
    void initTestCase() {
        // A QTemporaryDir that failed to be created would leave every row without a place to work,
        // so the run stops here.
        QVERIFY(m_work.isValid());
        QVERIFY2(QFileInfo(converterPath()).isExecutable(), "lirrato-convert is not built");
        // lame and mpg123 are required up front: the converter's MP3s depend on lame, and
        // decodeMp3 uses mpg123.
        QVERIFY2(!QStandardPaths::findExecutable(u"lame"_s).isEmpty(), "lame is not installed");
        QVERIFY2(!QStandardPaths::findExecutable(u"mpg123"_s).isEmpty(), "mpg123 is not installed");
    }

    void init() {
        // The same path is reused for every row and wiped first, so leftovers from an earlier row
        // never reach a listing.
        m_row = m_work.filePath(u"case"_s);
        QDir(m_row).removeRecursively();
        QVERIFY(QDir().mkpath(m_row));
    }

    void informs_data() {
        // The patterns are regular expressions matched against the whole standard output; ^
        // anchors to its start and $ to its end.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("patterns"); // each must match the standard output

        QTest::newRow("help") << QStringList{u"--help"_s}
                              << QStringList{u"^用法：lirrato-convert \\[选项\\]"_s,
                                             u"\n选项：\n"_s,
                                             u"--voice <"_s,
                                             u"--rate <"_s,
                                             u"--format <"_s,
                                             u"-o, --output <"_s,
                                             u"--title <"_s,
                                             u"--artist <"_s,
                                             u"--album <"_s,
                                             u"--track <"_s,
                                             u"--keep-wav"_s,
                                             u"--force"_s,
                                             u"--list-voices"_s,
                                             u"--list-formats"_s,
                                             u"--list-devices"_s,
                                             u"--version"_s};
        QTest::newRow("short help") << QStringList{u"-h"_s} << QStringList{u"^用法："_s};
        QTest::newRow("version") << QStringList{u"--version"_s}
                                 << QStringList{u"^lirrato-convert 1\\.2\\n$"_s};
        // Codes 4 and 5 come first, then exactly 33 lines, then code 39 last: 36 lines in all, one
        // for each code from 4 to 39. The other two patterns fix codes 22 and 35 in the middle.
        QTest::newRow("formats") << QStringList{u"--list-formats"_s}
                                 << QStringList{
                                        u"^4 SAFT8kHz8BitMono\\n5 SAFT8kHz8BitStereo\\n"
                                        u"(\\d+ SAFT\\w+\\n){33}39 SAFT48kHz16BitStereo\\n$"_s,
                                        u"\\n22 SAFT22kHz16BitMono\\n"_s,
                                        u"\\n35 SAFT44kHz16BitStereo\\n"_s};
        // The first pattern requires every line to be a description, a tab and an id; the other
        // two require two particular voices to appear as whole lines.
        QTest::newRow("voices") << QStringList{u"--list-voices"_s}
                                << QStringList{u"^([^\\t\\n]+\\t[^\\t\\n]+\\n)+$"_s,
                                               u"(^|\\n)Flite - English \\(America\\) slt, "
                                               u"female \\[en-us\\]\\tFlite:slt\\n"_s,
                                               u"(^|\\n)eSpeak NG - English \\(America\\) "
                                               u"\\[en-us\\]\\teSpeak NG:gmw/en-US\\n"_s};
    }

    void informs() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, patterns);
        const Run run = runConverter(arguments, m_row);
        // Information goes to standard output only; anything at all on standard error fails the
        // row.
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        for (const QString& pattern : patterns)
            QVERIFY2(QRegularExpression(pattern).match(run.out).hasMatch(),
                     qPrintable(pattern + u" in:\n"_s + run.out));
        // Qt's own texts too are Chinese.
        for (const QString& english : {u"Usage:"_s, u"Options:"_s, u"Displays"_s})
            QVERIFY2(!run.out.contains(english), qPrintable(run.out));
    }

    // The expected listing is built from the voice library's own GetVoices in the same
    // "description TAB id" form, so --list-voices must keep that library's order and wording
    // exactly.
    void voicesInTheVoicesOrder() {
        QString expected;
        SpVoice voice;
        for (const SpObjectToken& token : voice.GetVoices())
            expected += token.GetDescription() + u'\t' + token.Id() + u'\n';
        QCOMPARE(runConverter({u"--list-voices"_s}, m_row).out, expected);
    }

    void devices_data() {
        // "test" needs a sound server offering the two test sinks A and B. "none" points
        // PULSE_SERVER at a path where nothing listens. "silent" points it at a server that
        // accepts the connection and never replies.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("devices");

        QTest::newRow("test sound server")
            << u"test"_s << QStringList{testSinkDescription('A'), testSinkDescription('B')};
        QTest::newRow("no sound server") << u"none"_s << QStringList{};
        QTest::newRow("silent sound server") << u"silent"_s << QStringList{};
    }

    void devices() {
        QFETCH(QString, server);
        QFETCH(QStringList, devices);
        // Without the test sound server the row is skipped instead of failed, because its sinks
        // cannot exist.
        if (server == u"test"_s && !testSinksAvailable())
            QSKIP("needs the test sound server of scripts/test-env.sh");
        // Takes the connection and never answers; a server's address ends at a space.
        const QTemporaryDir plain;
        // The socket lives in a plain temporary folder, not under m_work, whose name holds spaces
        // that would cut the server address short.
        const SilentServer silent(plain.filePath(u"silent-server"_s));
        QVERIFY(silent.isListening());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (server == u"none"_s)
            environment.insert(u"PULSE_SERVER"_s, m_row + u"/no-server"_s);
        if (server == u"silent"_s)
            environment.insert(u"PULSE_SERVER"_s, silent.address());
        const Run run = runConverter({u"--list-devices"_s}, m_row, environment);
        // Against a server that never answers, the converter must give up on its own with a
        // message, exit 1 and list nothing; runConverter has no timeout, so a converter that
        // waited would hang the test here.
        if (server == u"silent"_s) {
            QVERIFY2(run.err.contains(u"声音服务器没有响应"_s), qPrintable(run.err));
            QCOMPARE(run.exitCode, 1);
            QCOMPARE(run.out, QString());
            return;
        }
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        // SkipEmptyParts drops the empty piece after the final newline, so each element is one
        // device.
        QStringList listed = run.out.split(u'\n', Qt::SkipEmptyParts);
        // The server's own sinks, if any, may follow; the default comes first.
        QCOMPARE(listed.mid(0, devices.size()), devices);
        if (server == u"none"_s)
            QCOMPARE(listed, QStringList());
    }

    void usageErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        // Every row must also start with the program prefix, mention --help, exit 2 and create
        // nothing; usageErrors checks these for all rows.
        QTest::addColumn<QStringList>("mentions"); // in the message

        const QString a = u"a.txt"_s;
        QTest::newRow("unknown option")
            << QStringList{u"--bogus"_s, a} << QStringList{u"--bogus"_s};
        QTest::newRow("unknown short option") << QStringList{u"-x"_s, a} << QStringList{u"-x"_s};
        // The option comes last, after the file, so it has no value at all.
        QTest::newRow("option without value")
            << QStringList{a, u"--voice"_s} << QStringList{u"--voice"_s, u"缺少"_s};
        QTest::newRow("unknown voice") << QStringList{u"--voice"_s, u"Nobody"_s, a}
                                       << QStringList{u"Nobody"_s, u"--list-voices"_s};
        // Codes 3 and 40 lie just outside the range 4 to 39 that --list-formats prints.
        QTest::newRow("format code below")
            << QStringList{u"--format"_s, u"3"_s, a} << QStringList{u"3"_s, u"--list-formats"_s};
        QTest::newRow("format code above")
            << QStringList{u"--format"_s, u"40"_s, a} << QStringList{u"40"_s, u"--list-formats"_s};
        QTest::newRow("unknown format name")
            << QStringList{u"--format"_s, u"SAFT22kHz24BitMono"_s, a}
            << QStringList{u"SAFT22kHz24BitMono"_s, u"--list-formats"_s};
        QTest::newRow("rate above") << QStringList{u"--rate"_s, u"11"_s, a} << QStringList{u"11"_s};
        QTest::newRow("rate below")
            << QStringList{u"--rate"_s, u"-11"_s, a} << QStringList{u"-11"_s};
        QTest::newRow("rate in words")
            << QStringList{u"--rate"_s, u"fast"_s, a} << QStringList{u"fast"_s};
        QTest::newRow("rate not whole")
            << QStringList{u"--rate"_s, u"1.5"_s, a} << QStringList{u"1.5"_s};
        // With no file at all, only the common checks apply.
        QTest::newRow("no file") << QStringList{} << QStringList{};
        QTest::newRow("several files, output no folder")
            << QStringList{u"-o"_s, u"out.mp3"_s, a, a} << QStringList{u"out.mp3"_s};
        QTest::newRow("output folder missing")
            << QStringList{u"-o"_s, u"nowhere/"_s, a} << QStringList{u"nowhere/"_s};
        // Listing and converting cannot be combined, even when the file exists.
        QTest::newRow("listing and converting")
            << QStringList{u"--list-formats"_s, a} << QStringList{};
        // With "-" as the source, the message must name -o both when it is missing and when it is
        // the folder ".".
        QTest::newRow("standard input, no output") << QStringList{u"-"_s} << QStringList{u"-o"_s};
        QTest::newRow("standard input into a folder")
            << QStringList{u"-o"_s, u"."_s, u"-"_s} << QStringList{u"-o"_s};
        QTest::newRow("standard output for two sources")
            << QStringList{u"-o"_s, u"-"_s, a, a} << QStringList{u"-o -"_s};
        QTest::newRow("a kept WAV with standard output")
            << QStringList{u"--keep-wav"_s, u"-o"_s, u"-"_s, a} << QStringList{u"WAV"_s};
        QTest::newRow("track zero") << QStringList{u"--track"_s, u"0"_s, a} << QStringList{u"0"_s};
        // 13 of 12 goes past the total, and the next row uses a total of 0.
        QTest::newRow("track beyond the total")
            << QStringList{u"--track"_s, u"13/12"_s, a} << QStringList{u"13/12"_s};
        QTest::newRow("track of a total of none")
            << QStringList{u"--track"_s, u"1/0"_s, a} << QStringList{u"1/0"_s};
        QTest::newRow("track in words")
            << QStringList{u"--track"_s, u"three"_s, a} << QStringList{u"three"_s};
        QTest::newRow("JSON of no reading")
            << QStringList{u"--json"_s, a} << QStringList{u"--json"_s, u"--show-reading"_s};
        // --show-reading without any source is a usage error as well.
        QTest::newRow("reading with no file") << QStringList{u"--show-reading"_s} << QStringList{};
    }

    void usageErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, mentions);
        prepare({u"a.txt"_s});
        const Run run = runConverter(arguments, m_row);
        // Exit 2 marks a usage error; conversion failures in other cases use 1.
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith(u"lirrato-convert: "_s), qPrintable(run.err));
        QVERIFY2(run.err.contains(u"--help"_s), qPrintable(run.err));
        for (const QString& mention : mentions)
            QVERIFY2(run.err.contains(mention), qPrintable(run.err));
        // Only a.txt may remain, so the arguments must be refused before any output or temporary
        // file is made.
        QCOMPARE(filesBelow(m_row), QStringList{u"a.txt"_s});
    }

    void convert_data() {
        // sampleRate, bits and channels are ignored in rows whose mp3s list is empty, because the
        // check loop never runs; those rows pass 0.
        QTest::addColumn<QStringList>("sources"); // written first; a final "/" makes a folder
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("mp3s"); // each with its WAV beside it
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QStringList>("failed"); // an error line each, in this order

        const QString a = u"a.txt"_s;
        // Without --format the WAV is 22050 Hz, 16-bit, mono, as every row that names no format
        // expects.
        QTest::newRow("beside the source")
            << QStringList{a} << QStringList{a} << 0 << QStringList{u"a.mp3"_s} << 22050 << 16 << 1
            << QStringList{};
        // Only a lower-case ".txt" is replaced: "notes" gives "notes.mp3", and "b.TXT" keeps its
        // ending and gives "b.TXT.mp3".
        QTest::newRow("other names get .mp3 added")
            << QStringList{u"notes"_s, u"b.TXT"_s} << QStringList{u"notes"_s, u"b.TXT"_s} << 0
            << QStringList{u"notes.mp3"_s, u"b.TXT.mp3"_s} << 22050 << 16 << 1 << QStringList{};
        // "--" ends the options, so "-dash.txt" is a source; its output "-dash.mp3" starts with a
        // dash too.
        QTest::newRow("a source that looks like an option")
            << QStringList{u"-dash.txt"_s} << QStringList{u"--"_s, u"-dash.txt"_s} << 0
            << QStringList{u"-dash.mp3"_s} << 22050 << 16 << 1 << QStringList{};
        // Code 5 is SAFT8kHz8BitStereo in the listing, so the WAV must be 8000 Hz, 8-bit, two
        // channels.
        QTest::newRow("format by code, voice by id, rate")
            << QStringList{a}
            << QStringList{u"--format"_s, u"5"_s, u"--voice"_s, u"Flite:slt"_s, u"--rate"_s,
                           u"3"_s,        a}
            << 0 << QStringList{u"a.mp3"_s} << 8000 << 8 << 2 << QStringList{};
        // The format name matches whatever its case, and the voice is found by a piece of its
        // description.
        QTest::newRow("format name in any case, voice by part of its name")
            << QStringList{a}
            << QStringList{u"--format"_s, u"saft48khz16bitstereo"_s, u"--voice"_s,
                           u"english (america)"_s, a}
            << 0 << QStringList{u"a.mp3"_s} << 48000 << 16 << 2 << QStringList{};
        // "11kHz" stands for 11025 Hz.
        QTest::newRow("format name without SAFT")
            << QStringList{a} << QStringList{u"--format"_s, u"11kHz8BitMono"_s, a} << 0
            << QStringList{u"a.mp3"_s} << 11025 << 8 << 1 << QStringList{};
        QTest::newRow("output names the MP3")
            << QStringList{a} << QStringList{u"-o"_s, u"speech.mp3"_s, a} << 0
            << QStringList{u"speech.mp3"_s} << 22050 << 16 << 1 << QStringList{};
        QTest::newRow("output without .mp3")
            << QStringList{a} << QStringList{u"--output"_s, u"result"_s, a} << 0
            << QStringList{u"result"_s} << 22050 << 16 << 1 << QStringList{};
        // An existing folder given to -o receives the MP3 under the source's base name.
        QTest::newRow("output folder, one source")
            << QStringList{a, u"out/"_s} << QStringList{u"-o"_s, u"out"_s, a} << 0
            << QStringList{u"out/a.mp3"_s} << 22050 << 16 << 1 << QStringList{};
        // The source's own folder is dropped: sub/b.txt becomes out/b.mp3, and "c", which has no
        // ending, becomes out/c.mp3.
        QTest::newRow("output folder takes every MP3")
            << QStringList{a, u"sub/b.txt"_s, u"c"_s, u"out/"_s}
            << QStringList{u"-o"_s, u"out"_s, a, u"sub/b.txt"_s, u"c"_s} << 0
            << QStringList{u"out/a.mp3"_s, u"out/b.mp3"_s, u"out/c.mp3"_s} << 22050 << 16 << 1
            << QStringList{};
        // The missing source fails with one error line, the sources around it are still converted,
        // and the exit code is 1.
        QTest::newRow("a missing file among three")
            << QStringList{a, u"c.txt"_s} << QStringList{a, u"missing.txt"_s, u"c.txt"_s} << 1
            << QStringList{u"a.mp3"_s, u"c.mp3"_s} << 22050 << 16 << 1
            << QStringList{u"missing.txt"_s};
        // A folder and a whitespace-only file each fail by name, in the order given, while a.txt
        // is still converted.
        QTest::newRow("a folder and an empty file among the sources")
            << QStringList{u"folder/"_s, u"empty.txt"_s, a}
            << QStringList{u"folder"_s, u"empty.txt"_s, a} << 1 << QStringList{u"a.mp3"_s} << 22050
            << 16 << 1 << QStringList{u"folder"_s, u"empty.txt"_s};
        // An output that is the source itself is refused, and nothing at all is made.
        QTest::newRow("MP3 would overwrite the source")
            << QStringList{a} << QStringList{u"-o"_s, a, a} << 1 << QStringList{} << 0 << 0 << 0
            << QStringList{a};
        QTest::newRow("WAV would overwrite the source")
            << QStringList{u"a.wav"_s} << QStringList{u"-o"_s, u"a.mp3"_s, u"a.wav"_s} << 1
            << QStringList{} << 0 << 0 << 0 << QStringList{u"a.wav"_s};
        // --force does not permit overwriting a source, whatever kind of output would overwrite
        // it.
        QTest::newRow("lyrics would overwrite the source, even with --force")
            << QStringList{u"a.lrc"_s}
            << QStringList{u"--lrc"_s, u"--force"_s, u"-o"_s, u"a.mp3"_s, u"a.lrc"_s} << 1
            << QStringList{} << 0 << 0 << 0 << QStringList{u"a.lrc"_s};
        // The first source claims out/a.mp3, and the second one with the same base name fails
        // instead of replacing it.
        QTest::newRow("two sources of one name into one folder")
            << QStringList{a, u"sub/a.txt"_s, u"out/"_s}
            << QStringList{u"-o"_s, u"out"_s, a, u"sub/a.txt"_s} << 1 << QStringList{u"out/a.mp3"_s}
            << 22050 << 16 << 1 << QStringList{u"sub/a.txt"_s};
    }

    void convert() {
        QFETCH(QStringList, sources);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, mp3s);
        QFETCH(int, sampleRate);
        QFETCH(int, bits);
        QFETCH(int, channels);
        QFETCH(QStringList, failed);
        prepare(sources);

        // The WAV shows what the voice made; it is kept only when asked for.
        const Run run = runConverter(QStringList{u"--keep-wav"_s} + arguments, m_row);
        QCOMPARE(run.out, QString());
        // Each error line must start with the prefix, the failing source and ": ", in the order of
        // the failed column; a count mismatch fails first.
        const QStringList errors = run.err.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), failed.size());
        for (qsizetype i = 0; i < failed.size(); ++i)
            QVERIFY2(errors[i].startsWith(u"lirrato-convert: "_s + failed[i] + u": "_s),
                     qPrintable(errors[i]));
        QCOMPARE(run.exitCode, exitCode);

        QStringList expected;
        expected << sources;
        // The WAV must match the row's format and not be silent, with rms above 0.001. The MP3,
        // decoded independently, must have the same rate, channels and frame count, so encoding
        // neither drops nor adds samples.
        for (const QString& mp3 : mp3s) {
            expected << mp3 << wavBeside(mp3);
            const WavInfo wav = readWav(m_row + u'/' + wavBeside(mp3));
            QVERIFY2(wav.valid, qPrintable(wavBeside(mp3)));
            QCOMPARE(wav.sampleRate, sampleRate);
            QCOMPARE(wav.bitsPerSample, bits);
            QCOMPARE(wav.channels, channels);
            QVERIFY(wav.rms > 0.001);
            const WavInfo decoded = decodeMp3(m_row + u'/' + mp3);
            QVERIFY2(decoded.valid, qPrintable(mp3));
            QCOMPARE(decoded.sampleRate, sampleRate);
            QCOMPARE(decoded.channels, channels);
            QCOMPARE(decoded.frames, wav.frames);
            const Mp3Facts facts = readMp3Facts(m_row + u'/' + mp3);
            QVERIFY2(facts.valid, qPrintable(facts.error));
            // Without --title the title tag is the MP3's base name: "out/a.mp3" gives "a", and
            // "result" gives "result".
            QVERIFY(facts.frames.contains(u"TIT2="_s + QFileInfo(mp3).completeBaseName()));
        }
        // Nothing else, in particular no half-made file left hidden.
        QCOMPARE(filesBelow(m_row), withFolders(expected));
        // Folders and "empty" files are skipped because they never held Sentence.
        for (const QString& source : sources)
            if (!source.endsWith(u'/') && !source.startsWith(u"empty"_s))
                QCOMPARE(readFile(m_row + u'/' + source), Sentence);
    }

    void tagOptions() {
        writeFile(m_row + u"/a.txt"_s, Sentence);
        // The tag values hold spaces and Chinese characters, and --track uses the "number/total"
        // form.
        const Run run =
            runConverter({u"--title"_s, u"第二章 旅途"_s, u"--artist"_s, u"朗读者"_s, u"--album"_s,
                          u"一本书"_s, u"--track"_s, u"2/9"_s, u"-o"_s, u"2.mp3"_s, u"a.txt"_s},
                         m_row);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        const Mp3Facts facts = readMp3Facts(m_row + u"/2.mp3"_s);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        // The whole frame list is compared, so no other tag frame may be written; the file-name
        // title is replaced by --title, and TSSE names the encoder.
        QCOMPARE(facts.frames,
                 (QStringList{u"TALB=一本书"_s, u"TIT2=第二章 旅途"_s, u"TPE1=朗读者"_s,
                              u"TRCK=2/9"_s, u"TSSE=LAME 3.100"_s}));
    }

    // Text from standard input is read as a file is; an MP3 on standard output leaves no
    // file behind, neither beside the source nor among the temporary ones.
    void standardStreams_data() {
        // Each row's listing is compared as {"tmp/", "书.txt"} plus made, so made must already be
        // in sorted order.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("fromInput");
        QTest::addColumn<QStringList>("made"); // besides the source
        QTest::addColumn<QString>("title");    // empty: none

        QTest::newRow("input to a file")
            << QStringList{u"--keep-wav"_s, u"-"_s, u"-o"_s, u"听.mp3"_s} << true
            << QStringList{u"听.mp3"_s, u"听.wav"_s} << u"听"_s;
        QTest::newRow("file to output")
            << QStringList{u"-o"_s, u"-"_s, u"书.txt"_s} << false << QStringList{} << u"书"_s;
        QTest::newRow("input to output")
            << QStringList{u"-o"_s, u"-"_s, u"-"_s} << true << QStringList{} << QString();
        QTest::newRow("input to output, titled")
            << QStringList{u"--title"_s, u"题"_s, u"-o"_s, u"-"_s, u"-"_s} << true << QStringList{}
            << u"题"_s;
    }
    void standardStreams() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, fromInput);
        QFETCH(QStringList, made);
        QFETCH(QString, title);
        // GB18030 without a mark, as an older Chinese text file holds it.
        const QByteArray text("\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7\xa1\xa3 Hello world.\r\n");
        QTemporaryDir reference;
        writeFile(reference.filePath(u"ref.txt"_s), text);
        // The reference runs in a folder of its own, so its ref.* files never appear in m_row's
        // listing; its WAV is the yardstick for the other runs.
        QCOMPARE(runConverter({u"--keep-wav"_s, u"ref.txt"_s}, reference.path()).exitCode, 0);
        const WavInfo expected = readWav(reference.filePath(u"ref.wav"_s));
        QVERIFY(expected.valid && expected.rms > 0.001);

        writeFile(m_row + u"/书.txt"_s, text);
        // TMPDIR points into m_row, so any temporary file the converter leaves behind appears in
        // filesBelow.
        QVERIFY(QDir(m_row).mkdir(u"tmp"_s));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"TMPDIR"_s, m_row + u"/tmp"_s);
        const Run run =
            runConverter(arguments, m_row, environment, fromInput ? text : QByteArray());
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        // Sorted by UTF-16 units, "tmp/" comes before 书 (U+4E66), which comes before 听 (U+542C),
        // so the concatenated list already matches filesBelow's order.
        QCOMPARE(filesBelow(m_row), (QStringList{u"tmp/"_s, u"书.txt"_s} + made));

        // For standard output rows the captured bytes are saved into tmp/ only after the listing
        // has been checked, so the same decoding checks apply to both kinds of row.
        const QString mp3 =
            made.isEmpty() ? m_row + u"/tmp/out.mp3"_s : m_row + u'/' + made.first();
        if (made.isEmpty()) {
            writeFile(mp3, run.outBytes);
        } else {
            QCOMPARE(run.outBytes, QByteArray());
            // The WAV kept from standard input must be byte for byte the reference's WAV.
            QCOMPARE(readFile(m_row + u'/' + made.last()),
                     readFile(reference.filePath(u"ref.wav"_s)));
        }
        QCOMPARE(decodeMp3(mp3).frames, expected.frames);
        const Mp3Facts facts = readMp3Facts(mp3);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        // filter keeps only title frames, so the list is either exactly the expected title or
        // empty.
        QCOMPARE(facts.frames.filter(u"TIT2="_s),
                 title.isEmpty() ? QStringList() : QStringList{u"TIT2="_s + title});
    }

    // A failure sends nothing down standard output and leaves no temporary file.
    void standardOutputFails_data() {
        // bash -c takes the converter's path as $0, and the commands quote it, which keeps the
        // spaces in the path intact.
        QTest::addColumn<QString>("command"); // for bash; $0 is the converter
        QTest::addColumn<QString>("mentions");

        QTest::newRow("missing source") << u"\"$0\" -o - missing.txt"_s << u"missing.txt: "_s;
        // printf writes only whitespace, so the failure must name "-" as the source.
        QTest::newRow("blank input") << u"printf '\\n  \\n' | \"$0\" -o - -"_s << u"-: "_s;
        // head closes the pipe after 100 bytes. PIPESTATUS[0] passes on the converter's status
        // rather than head's: dying of SIGPIPE would give 128+13=141 instead of the 1 expected.
        QTest::newRow("reader goes away")
            << u"\"$0\" -o - long.txt | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}"_s
            << u"long.txt: 无法把 MP3 写到标准输出"_s;
    }
    void standardOutputFails() {
        QFETCH(QString, command);
        QFETCH(QString, mentions);
        // Forty copies of the sentence make the MP3 run well past the 100 bytes that head reads.
        writeFile(m_row + u"/long.txt"_s, Sentence.repeated(40));
        QVERIFY(QDir(m_row).mkdir(u"tmp"_s));
        QProcess shell;
        shell.setWorkingDirectory(m_row);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"TMPDIR"_s, m_row + u"/tmp"_s);
        shell.setProcessEnvironment(environment);
        shell.start(u"bash"_s, {u"-c"_s, command, converterPath()});
        QVERIFY(shell.waitForFinished(-1));
        const QString errors = QString::fromUtf8(shell.readAllStandardError());
        // 1 for every row, including the broken pipe, so the converter must survive SIGPIPE and
        // report the write failure itself.
        QCOMPARE(shell.exitCode(), 1);
        QCOMPARE(shell.readAllStandardOutput(), QByteArray());
        QVERIFY2(errors.startsWith(u"lirrato-convert: "_s + mentions), qPrintable(errors));
        // No output and nothing in tmp/: whatever was partly written is removed on failure.
        QCOMPARE(filesBelow(m_row), (QStringList{u"long.txt"_s, u"tmp/"_s}));
    }

    // Outputs that are there before: replaced only with --force, a WAV looked at only when
    // it is kept, and what is no file never replaced.
    void existingOutputs_data() {
        // Earlier files hold "earlier". Earlier folders get an "inside" subfolder so they are not
        // empty.
        QTest::addColumn<QStringList>("earlier"); // "earlier" in each; a final "/" makes a folder
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("failed"); // an error line each, in this order
        QTest::addColumn<QStringList>("made");   // new MP3s and WAVs

        const QStringList ab{u"a.txt"_s, u"b.txt"_s};
        const QStringList none;
        QTest::newRow("only the MP3 by default")
            << none << ab << 0 << none << QStringList{u"a.mp3"_s, u"b.mp3"_s};
        QTest::newRow("WAVs when asked")
            << none << QStringList{u"--keep-wav"_s} + ab << 0 << none
            << QStringList{u"a.mp3"_s, u"a.wav"_s, u"b.mp3"_s, u"b.wav"_s};
        // Without --force the existing a.mp3 blocks a.txt, which fails, while b.txt still
        // converts.
        QTest::newRow("an earlier MP3 is kept, the next file goes on")
            << QStringList{u"a.mp3"_s} << ab << 1 << QStringList{u"a.txt"_s}
            << QStringList{u"b.mp3"_s};
        QTest::newRow("--force replaces it")
            << QStringList{u"a.mp3"_s} << QStringList{u"--force"_s} + ab << 0 << none
            << QStringList{u"a.mp3"_s, u"b.mp3"_s};
        // An earlier WAV blocks the source only when WAVs are kept; the next row shows it ignored
        // otherwise.
        QTest::newRow("an earlier WAV, kept WAVs")
            << QStringList{u"a.wav"_s} << QStringList{u"--keep-wav"_s} + ab << 1
            << QStringList{u"a.txt"_s} << QStringList{u"b.mp3"_s, u"b.wav"_s};
        QTest::newRow("an earlier WAV, no WAVs wanted")
            << QStringList{u"a.wav"_s} << ab << 0 << none << QStringList{u"a.mp3"_s, u"b.mp3"_s};
        QTest::newRow("--force with kept WAVs")
            << QStringList{u"a.mp3"_s, u"a.wav"_s}
            << QStringList{u"--force"_s, u"--keep-wav"_s} + ab << 0 << none
            << QStringList{u"a.mp3"_s, u"a.wav"_s, u"b.mp3"_s, u"b.wav"_s};
        // A folder where the MP3 would go is never replaced, even with --force, and keeps its
        // contents.
        QTest::newRow("a folder at the MP3, even with --force")
            << QStringList{u"a.mp3/"_s} << QStringList{u"--force"_s} + ab << 1
            << QStringList{u"a.txt"_s} << QStringList{u"b.mp3"_s};
    }
    // Earlier files that were not remade must still read "earlier". Made MP3s must decode, and
    // made WAVs must not be silent.
    void existingOutputs() {
        QFETCH(QStringList, earlier);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QStringList, failed);
        QFETCH(QStringList, made);
        prepare({u"a.txt"_s, u"b.txt"_s});
        for (const QString& name : earlier) {
            if (name.endsWith(u'/'))
                QVERIFY(QDir(m_row).mkpath(name + u"inside"_s));
            else
                writeFile(m_row + u'/' + name, "earlier");
        }

        const Run run = runConverter(arguments, m_row);
        const QStringList errors = run.err.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(errors.size(), failed.size());
        for (qsizetype i = 0; i < failed.size(); ++i)
            QVERIFY2(errors[i].startsWith(u"lirrato-convert: "_s + failed[i] + u": "_s),
                     qPrintable(errors[i]));
        QCOMPARE(run.exitCode, exitCode);

        QStringList expected{u"a.txt"_s, u"b.txt"_s};
        for (const QString& name : earlier) {
            // For a folder row the expected listing holds "a.mp3/inside/", and withFolders adds
            // "a.mp3/".
            expected << (name.endsWith(u'/') ? name + u"inside/"_s : name);
            if (!name.endsWith(u'/') && !made.contains(name))
                QCOMPARE(readFile(m_row + u'/' + name), QByteArray("earlier"));
        }
        for (const QString& name : made) {
            expected << name;
            if (name.endsWith(u".mp3"_s))
                QVERIFY2(decodeMp3(m_row + u'/' + name).valid, qPrintable(name));
            else
                QVERIFY2(readWav(m_row + u'/' + name).rms > 0.001, qPrintable(name));
        }
        QCOMPARE(filesBelow(m_row), withFolders(expected));
    }

    // Sources that are no regular text file fail at once, without reading them.
    void sourcesThatAreNoFiles() {
        // A FIFO with no writer and /dev/zero would both block or never end if read; runConverter
        // has no timeout, so reading either would hang the test.
        const QString pipe = m_row + u"/pipe"_s;
        // A FIFO in m_row has no writer, so opening it to read would wait.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        // huge.txt is resized to 1<<40 bytes (1 TiB) without writing data, so its size is huge
        // while it takes almost no disk.
        QFile huge(m_row + u"/huge.txt"_s);
        // Sparse; more than any text that could be converted.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(1) << 40));
        huge.close();
        prepare({u"a.txt"_s});

        const Run run = runConverter({u"pipe"_s, u"/dev/zero"_s, u"huge.txt"_s, u"a.txt"_s}, m_row);
        const QStringList errors = run.err.split(u'\n', Qt::SkipEmptyParts);
        // Three errors in the order of the arguments; a.txt is still converted, and the exit code
        // is 1.
        QCOMPARE(errors.size(), 3);
        QVERIFY2(errors[0].startsWith(u"lirrato-convert: pipe: "_s), qPrintable(errors[0]));
        QVERIFY2(errors[1].startsWith(u"lirrato-convert: /dev/zero: "_s), qPrintable(errors[1]));
        QVERIFY2(errors[2].startsWith(u"lirrato-convert: huge.txt: "_s) &&
                     errors[2].contains(u"太大"_s),
                 qPrintable(errors[2]));
        QCOMPARE(run.exitCode, 1);
        QVERIFY(decodeMp3(m_row + u"/a.mp3"_s).valid);
    }

    // Three sentences make the speech long enough for rate changes to show in its duration.
    void settingsReachTheVoice() {
        writeFile(m_row + u"/a.txt"_s, Sentence.repeated(3));
        // make adds the common options and returns the kept WAV's path; a failed run only logs its
        // errors, and the readWav checks below then fail.
        const auto make = [this](const QString& name, QStringList arguments) {
            arguments << u"--keep-wav"_s << u"-o"_s << name + u".mp3"_s << u"a.txt"_s;
            const Run run = runConverter(arguments, m_row);
            if (run.exitCode != 0)
                qWarning() << run.err;
            return m_row + u'/' + name + u".wav"_s;
        };
        const QString normal = make(u"normal"_s, {});
        const QString fast = make(u"fast"_s, {u"--rate"_s, u"10"_s});
        const QString slow = make(u"slow"_s, {u"--rate"_s, u"-10"_s});
        const QString other = make(u"other"_s, {u"--voice"_s, u"Flite:slt"_s});
        // Rate 10 must be under 0.75 of the normal length, and rate -10 over 1.5 of it.
        QVERIFY(readWav(fast).seconds() < readWav(normal).seconds() * 0.75);
        QVERIFY(readWav(slow).seconds() > readWav(normal).seconds() * 1.5);
        QVERIFY(readWav(other).valid);
        // A different voice must give different audio, not only a valid WAV.
        QVERIFY(readFile(other) != readFile(normal));
    }

    // The progress line is for a person at a terminal; a pipe gets none.
    void progressOnATerminal() {
        // script(1) runs the command under a pseudo-terminal and passes what appears there to its
        // own standard output: -q drops its banner, -e returns the command's exit code, and
        // /dev/null discards the typescript.
        if (QStandardPaths::findExecutable(u"script"_s).isEmpty())
            QSKIP("needs script(1) for a terminal");
        QTemporaryDir plain;
        writeFile(plain.filePath(u"a.txt"_s), Sentence);
        writeFile(plain.filePath(u"b.txt"_s), Sentence);
        QProcess script;
        script.setWorkingDirectory(plain.path());
        script.start(u"script"_s,
                     {u"-qec"_s, u"'%1' a.txt b.txt"_s.arg(converterPath()), u"/dev/null"_s});
        QVERIFY(script.waitForFinished(-1));
        QCOMPARE(script.exitCode(), 0);
        const QString shown = QString::fromUtf8(script.readAllStandardOutput());
        // Each progress line starts with a carriage return to redraw in place and counts sources
        // as "[n/total]".
        QVERIFY2(shown.contains(u"\r[1/2] a.txt: 朗读 100%  编码 100%"_s), qPrintable(shown));
        QVERIFY2(shown.contains(u"\r[2/2] b.txt: 朗读 100%  编码 100%"_s), qPrintable(shown));
        QVERIFY(QFile::exists(plain.filePath(u"b.mp3"_s)));
    }

    // Text that gives the voice nothing to say is refused as blank text is, from a file, from
    // standard input and as a book, and leaves nothing behind.
    void nothingToSay_data() {
        QTest::addColumn<QByteArray>("text");
        // The text is always written to t.txt and is also fed on standard input when the last
        // argument is "-".
        QTest::addColumn<QStringList>("arguments"); // "t.txt" holds the text; "-" reads it
        QTest::addColumn<QString>("named");         // the source the message names

        // A voice element with nothing inside it: markup that gives the voice no words.
        const QByteArray tags = "<voice required=\"Gender=Female\"></voice>\n";
        QTest::newRow("blank") << QByteArray("\n \t\n") << QStringList{u"t.txt"_s} << u"t.txt"_s;
        QTest::newRow("tags only, with subtitles")
            << tags << QStringList{u"--srt"_s, u"--lrc"_s, u"t.txt"_s} << u"t.txt"_s;
        // A pause alone is nothing to say either.
        QTest::newRow("a silence only")
            << QByteArray("<silence msec=\"500\"/>\n") << QStringList{u"t.txt"_s} << u"t.txt"_s;
        QTest::newRow("tags only from standard input")
            << tags << QStringList{u"-o"_s, u"t.mp3"_s, u"-"_s} << u"-"_s;
        QTest::newRow("tags only to standard output")
            << tags << QStringList{u"-o"_s, u"-"_s, u"t.txt"_s} << u"t.txt"_s;
        // --chapters must refuse such text too, before making any chapter folder.
        QTest::newRow("a book of tags only")
            << tags << QStringList{u"--chapters"_s, u"t.txt"_s} << u"t.txt"_s;
    }
    void nothingToSay() {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, arguments);
        QFETCH(QString, named);
        writeFile(m_row + u"/t.txt"_s, text);
        const Run run = runConverter(arguments, m_row, QProcessEnvironment::systemEnvironment(),
                                     arguments.endsWith(u"-"_s) ? text : QByteArray());
        // Exactly one line on standard error, naming the source.
        QCOMPARE(run.err, u"lirrato-convert: %1: 没有要转换的文字\n"_s.arg(named));
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.outBytes, QByteArray());
        // Only t.txt remains: no MP3, subtitles, lyrics or book folder is left, even with --srt
        // and --lrc.
        QCOMPARE(filesBelow(m_row), QStringList{u"t.txt"_s});
    }

    // A standard stream the converter was started without is never taken for another file.
    void closedStreams_data() {
        // "<&-" and ">&-" close descriptor 0 or 1 before the converter starts. POSIX hands out the
        // lowest free descriptor, so a file the converter opened could land there and be taken for
        // a standard stream.
        QTest::addColumn<QString>("command"); // for bash; $0 is the converter
        QTest::addColumn<QString>("mentions");

        QTest::newRow("input closed") << u"\"$0\" - -o x.mp3 <&-"_s << u"标准输入已关闭"_s;
        QTest::newRow("input closed, as a book")
            << u"\"$0\" --chapters -o book - <&-"_s << u"标准输入已关闭"_s;
        QTest::newRow("output closed") << u"\"$0\" -o - a.txt >&-"_s << u"标准输出已关闭"_s;
        QTest::newRow("listing into a closed output")
            << u"\"$0\" --list-formats >&-"_s << u"标准输出已关闭"_s;
    }
    void closedStreams() {
        QFETCH(QString, command);
        QFETCH(QString, mentions);
        prepare({u"a.txt"_s});
        QProcess shell;
        shell.setWorkingDirectory(m_row);
        shell.start(u"bash"_s, {u"-c"_s, command, converterPath()});
        // A 20-second bound, because a converter that reads a file opened at descriptor 0 could
        // wait instead of failing.
        if (!shell.waitForFinished(20000)) {
            shell.kill();
            QFAIL("still running with a closed stream");
        }
        const QString errors = QString::fromUtf8(shell.readAllStandardError());
        // Exit 2, as for the other usage errors, and nothing is made beside a.txt.
        QCOMPARE(shell.exitCode(), 2);
        QVERIFY2(errors.startsWith(u"lirrato-convert: "_s + mentions), qPrintable(errors));
        QCOMPARE(filesBelow(m_row), QStringList{u"a.txt"_s});
    }

    // A full disk is told as such, with the folder the user can do something about; no WAV
    // is named that was never asked for.
    void fullDisk_data() {
        // The size of a tmpfs mounted in m_row; the row names tell which outputs fit.
        QTest::addColumn<int>("kib");       // the disk's size: for the WAV, or the MP3 only
        QTest::addColumn<bool>("toOutput"); // the disk is TMPDIR and the MP3 goes to output

        QTest::newRow("no room for the WAV") << 256 << false;
        QTest::newRow("room for the WAV, not the MP3") << 1000 << false;
        QTest::newRow("room for the MP3's parts, not the MP3") << 1100 << false;
        QTest::newRow("a full TMPDIR, to standard output") << 256 << true;
        QTest::newRow("a full TMPDIR, no room for the MP3") << 1000 << true;
    }
    void fullDisk() {
        QFETCH(int, kib);
        QFETCH(bool, toOutput);
        // mount needs root, so the test is skipped for other users.
        if (::geteuid() != 0)
            QSKIP("needs root to mount a small disk");
        const QString disk = m_row + u"/disk"_s;
        QVERIFY(QDir().mkpath(disk));
        QCOMPARE(QProcess::execute(u"mount"_s, {u"-t"_s, u"tmpfs"_s, u"-o"_s,
                                                u"size=%1k"_s.arg(kib), u"tmpfs"_s, disk}),
                 0);
        // The destructor runs however the function is left, including early returns from failed
        // checks, so the tmpfs is never left mounted; -l detaches it even if it is still busy.
        struct Unmount {
            QString disk;
            ~Unmount() { QProcess::execute(u"umount"_s, {u"-l"_s, disk}); }
        } unmount{disk};
        // About 1 MB of WAV and 90 kB of MP3.
        writeFile(
            m_row + u"/a.txt"_s,
            QByteArray("Speech that goes on for a while, so that there is time. ").repeated(7));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // For standard output rows the tmpfs becomes TMPDIR, so temporary files, not the MP3, are
        // what fill it.
        if (toOutput)
            environment.insert(u"TMPDIR"_s, disk);
        const Run run = runConverter({u"-o"_s, toOutput ? u"-"_s : u"disk/a.mp3"_s, u"a.txt"_s},
                                     m_row, environment);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.outBytes, QByteArray());
        QVERIFY2(run.err.startsWith(u"lirrato-convert: a.txt: "_s), qPrintable(run.err));
        QVERIFY2(run.err.contains(u"磁盘已满"_s), qPrintable(run.err));
        // The message names the full folder between Chinese quotation marks, so the user knows
        // which disk to clear.
        QVERIFY2(run.err.contains(u"“%1”"_s.arg(disk)), qPrintable(run.err));
        // No ".wav" may appear, because --keep-wav was not given and no WAV was asked for.
        QVERIFY2(!run.err.contains(u".wav"_s), qPrintable(run.err));
        if (toOutput)
            QVERIFY2(run.err.contains(u"TMPDIR"_s), qPrintable(run.err));
        // Nothing is left on the full disk: partial files are removed.
        QCOMPARE(filesBelow(disk), QStringList());
    }

    // Under a locale of another encoding, messages come in that encoding, also those a
    // chapter's copy tells through this run.
    void messagesInTheTerminalsEncoding() {
        // localedef is needed to build a GB18030 locale in m_row; if it is missing or fails, the
        // test is skipped instead of failed.
        if (QStandardPaths::findExecutable(u"localedef"_s).isEmpty())
            QSKIP("needs localedef to make a GB18030 locale");
        const QString locales = m_row + u"/locales"_s;
        QVERIFY(QDir().mkpath(locales));
        QProcess localedef;
        localedef.start(u"localedef"_s, {u"-i"_s, u"zh_CN"_s, u"-f"_s, u"GB18030"_s,
                                         locales + u"/zh_CN.GB18030"_s});
        if (!localedef.waitForFinished(-1) || localedef.exitCode() != 0)
            QSKIP("the GB18030 locale cannot be made here");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // LC_* and LANGUAGE are removed so that LANG alone decides the locale, and LOCPATH makes
        // the privately built locale findable.
        for (const QString& name : environment.keys())
            if (name.startsWith(u"LC_"_s) || name == u"LANGUAGE"_s)
                environment.remove(name);
        environment.insert(u"LOCPATH"_s, locales);
        environment.insert(u"LANG"_s, u"zh_CN.GB18030"_s);
        writeFile(m_row + u"/书.txt"_s, "第一章\n天亮了。\n");
        QVERIFY(QDir(m_row).mkpath(u"章"_s));
        // An earlier chapter MP3 where --chapters would write makes the third run fail with a
        // message naming the chapter file and --force.
        writeFile(m_row + u"/章/01 第一章.mp3"_s, "earlier");

        const auto gb18030 = [](const QByteArray& bytes) {
            return QString(QStringDecoder("GB18030").decode(bytes));
        };
        // One QProcess is reused; each run is waited for before the next start.
        QProcess process;
        process.setWorkingDirectory(m_row);
        process.setProcessEnvironment(environment);
        // Three runs: help on standard output, a missing-file error, and a chapter refusal relayed
        // from the chapter's copy.
        for (const QStringList& arguments :
             {QStringList{u"--help"_s}, QStringList{u"missing.txt"_s},
              QStringList{u"--chapters"_s, u"-o"_s, u"章"_s, u"书.txt"_s}}) {
            process.start(converterPath(), arguments);
            QVERIFY(process.waitForFinished(-1));
            const QByteArray out = process.readAllStandardOutput();
            const QByteArray err = process.readAllStandardError();
            // Both streams are read together as GB18030, so each message must read correctly in
            // that encoding.
            const QString shown = gb18030(out + err);
            // The same bytes read as UTF-8 must contain replacement characters, which proves they
            // were not written as UTF-8.
            QVERIFY2(QString::fromUtf8(out + err).contains(QChar::ReplacementCharacter),
                     "written as UTF-8");
            if (arguments.first() == u"--help"_s)
                QVERIFY2(shown.startsWith(u"用法：lirrato-convert"_s), qPrintable(shown));
            else if (arguments.first() == u"missing.txt"_s)
                QVERIFY2(shown.startsWith(u"lirrato-convert: missing.txt: 无法打开文件"_s),
                         qPrintable(shown));
            else
                QVERIFY2(shown.startsWith(u"lirrato-convert: 书.txt (01 第一章.mp3): "_s) &&
                             shown.contains(u"--force"_s),
                         qPrintable(shown));
        }
    }

    void interrupted_data() {
        QTest::addColumn<int>("signal");
        // Each signal must end the converter the same way.
        QTest::newRow("Ctrl-C") << int(SIGINT);
        QTest::newRow("terminate") << int(SIGTERM);
        QTest::newRow("hang up") << int(SIGHUP);
    }

    // Stopped half way, the converter cancels: no hidden part, no later file.
    void interrupted() {
        // A thousand sentences make the conversion long enough to interrupt it before it finishes.
        QFETCH(int, signal);
        writeFile(m_row + u"/long.txt"_s,
                  QByteArray("Speech that goes on for a while, so that there is time to stop it. ")
                      .repeated(1000));
        writeFile(m_row + u"/next.txt"_s, Sentence);
        QProcess process;
        process.setWorkingDirectory(m_row);
        process.start(converterPath(), {u"long.txt"_s, u"next.txt"_s});
        QVERIFY(process.waitForStarted());
        const auto partial = [this] { return filesBelow(m_row).filter(u".partial"_s).size() > 0; };
        // Every 20 ms the folder is checked for a ".partial" file; its appearance shows that the
        // converter is writing output.
        while (!partial() && process.state() == QProcess::Running)
            process.waitForFinished(20);
        // If the converter finished first, the signal would prove nothing, so the row fails
        // instead.
        QVERIFY2(process.state() == QProcess::Running, "finished before it could be stopped");
        ::kill(pid_t(process.processId()), signal);
        QVERIFY(process.waitForFinished(-1));
        // Ended by the signal itself, as a shell needs to see to stop a loop.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // The test expects exitCode to carry the signal number when the process ends by that
        // signal.
        QCOMPARE(process.exitCode(), signal);
        // No .partial remains and next.txt produced nothing, so the converter neither left a part
        // behind nor went on to the next source.
        QCOMPARE(filesBelow(m_row), (QStringList{u"long.txt"_s, u"next.txt"_s}));
    }

    // What the Mandarin voice is given, sentence by sentence, as the user checks it before
    // fixing a reading in the lexicon. Which characters get which syllables and how money is
    // said hang on the pinyin reader and on the normaliser.
    void showReading_data() {
        // XDG_CONFIG_HOME is always pointed into m_row, so the user's real configuration never
        // takes part.
        QTest::addColumn<bool>("fromConfiguration"); // the user's own file, not --lexicon
        QTest::newRow("--lexicon") << false;
        QTest::newRow("configuration folder") << true;
    }

    void showReading() {
        QFETCH(bool, fromConfiguration);
        writeFile(m_row + u"/a.txt"_s, MandarinParagraph);
        // A comment line starting with "#", then tab-separated entries: a character and a word
        // each with its syllables.
        const QByteArray lexicon = "# 我的读音\n𠀾\tjia1\n银行\tyin2 hang2\n";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_CONFIG_HOME"_s, m_row + u"/config"_s);
        QStringList arguments{u"--voice"_s, u"cmn-latn-pinyin"_s, u"--show-reading"_s};
        if (fromConfiguration)
            writeFile(m_row + u"/config/lirrato/lexicon.txt"_s, lexicon);
        else
            writeFile(m_row + u"/lex.txt"_s, lexicon);
        if (!fromConfiguration)
            arguments << u"--lexicon"_s << u"lex.txt"_s;

        const Run json =
            runConverter(arguments + QStringList{u"--json"_s, u"a.txt"_s}, m_row, environment);
        QCOMPARE(json.err, QString());
        QCOMPARE(json.exitCode, 0);
        const QStringList lines = json.out.split(u'\n', Qt::SkipEmptyParts);
        // Two sentences give two JSON lines.
        QCOMPARE(lines.size(), 2);
        // The first line is compared as exact text, which fixes key order and spacing. Positions
        // refer to the written text: "￥13.5" takes positions 3 to 8 and becomes the spoken 十三点五元,
        // and 。 is 8 to 9 with empty pinyin.
        QCOMPARE(lines.first(),
                 u"{\"text\": \"价格是￥13.5。\", \"spoken\": \"价格是十三点五元。\", \"pinyin\": "
                 "\"jia4 ge2 shi4 shi2 san1 dian3 wu3 yuan2\", \"pieces\": ["
                 "{\"from\": 0, \"to\": 1, \"spoken\": \"价\", \"pinyin\": \"jia4\"}, "
                 "{\"from\": 1, \"to\": 2, \"spoken\": \"格\", \"pinyin\": \"ge2\"}, "
                 "{\"from\": 2, \"to\": 3, \"spoken\": \"是\", \"pinyin\": \"shi4\"}, "
                 "{\"from\": 3, \"to\": 8, \"spoken\": \"十三点五元\", "
                 "\"pinyin\": \"shi2 san1 dian3 wu3 yuan2\"}, "
                 "{\"from\": 8, \"to\": 9, \"spoken\": \"。\", \"pinyin\": \"\"}]}"_s);
        // Positions count characters, so 𠀾 is one; the lexicon's entries are pieces of their
        // own; Latin words are as written.
        const QJsonObject second = QJsonDocument::fromJson(lines.last().toUtf8()).object();
        QCOMPARE(second.value(u"text"_s).toString(), u"𠀾在银行用Wi-Fi上网！"_s);
        QCOMPARE(second.value(u"spoken"_s).toString(), u"𠀾在银行用Wi-Fi上网！"_s);
        QCOMPARE(second.value(u"pinyin"_s).toString(),
                 u"jia1 zai4 yin2 hang2 yong4 Wi-Fi shang4 wang3"_s);
        QStringList pieces;
        for (const QJsonValue& piece : second.value(u"pieces"_s).toArray())
            pieces << u"%1-%2 %3 %4"_s.arg(piece[u"from"_s].toInt())
                          .arg(piece[u"to"_s].toInt())
                          .arg(piece[u"spoken"_s].toString(), piece[u"pinyin"_s].toString());
        // 𠀾 is one position (0-1), 银行 from the lexicon forms one piece (2-4), "Wi-Fi" spans five
        // positions (5-10) with itself as pinyin, and ！ has empty pinyin.
        QCOMPARE(pieces, (QStringList{u"0-1 𠀾 jia1"_s, u"1-2 在 zai4"_s, u"2-4 银行 yin2 hang2"_s,
                                      u"4-5 用 yong4"_s, u"5-10 Wi-Fi Wi-Fi"_s,
                                      u"10-11 上 shang4"_s, u"11-12 网 wang3"_s, u"12-13 ！ "_s}));

        const Run readable = runConverter(arguments + QStringList{u"a.txt"_s}, m_row, environment);
        QCOMPARE(readable.exitCode, 0);
        // The readable form gives each sentence, its indented pinyin, then one line for each
        // changed or lexicon-sourced piece with an arrow, and a blank line after each sentence;
        // 〔读音词典〕 marks the lexicon's pieces.
        QCOMPARE(readable.out, u"价格是￥13.5。\n"
                               "    jia4 ge2 shi4 shi2 san1 dian3 wu3 yuan2\n"
                               "    ￥13.5 → 十三点五元（shi2 san1 dian3 wu3 yuan2）\n"
                               "\n"
                               "𠀾在银行用Wi-Fi上网！\n"
                               "    jia1 zai4 yin2 hang2 yong4 Wi-Fi shang4 wang3\n"
                               "    𠀾 → 𠀾（jia1）〔读音词典〕\n"
                               "    银行 → 银行（yin2 hang2）〔读音词典〕\n"
                               "\n"_s);
        // --show-reading only prints: no MP3 may be made.
        QVERIFY2(filesBelow(m_row).filter(u".mp3"_s).isEmpty(), "a reading made a file");
    }

    // Other voices are given the text as it is, sentence by sentence; a sentence keeps the
    // quote that closes it.
    void showReadingOtherVoices() {
        // The text comes from standard input. A break falls after "now.", after the closing ” that
        // ends the Chinese sentence, and at the end of the input.
        const Run run =
            runConverter({u"--voice"_s, u"en-us"_s, u"--show-reading"_s, u"--json"_s, u"-"_s},
                         m_row, QProcessEnvironment::systemEnvironment(),
                         "Price: $13.5 now. 他说：“好。”\"Quoted\"\ttab\n");
        QCOMPARE(run.exitCode, 0);
        // For a voice other than Mandarin, spoken equals text, and pinyin and pieces are empty;
        // JSON escapes the quotes as \" and the tab as \t.
        QCOMPARE(run.out, u"{\"text\": \"Price: $13.5 now.\", \"spoken\": \"Price: $13.5 now.\", "
                          "\"pinyin\": \"\", \"pieces\": []}\n"
                          "{\"text\": \"他说：“好。”\", \"spoken\": \"他说：“好。”\", "
                          "\"pinyin\": \"\", \"pieces\": []}\n"
                          "{\"text\": \"\\\"Quoted\\\"\\ttab\", \"spoken\": "
                          "\"\\\"Quoted\\\"\\ttab\", \"pinyin\": \"\", \"pieces\": []}\n"_s);
    }

    // A line of the lexicon that cannot be used is told once, by file and line, and the
    // conversion goes on; a book in chapters tells it once too, not once a chapter.
    void badLexiconLineIsToldOnce_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("mp3s");
        // In chapter mode the lexicon must be reported once for the whole book, not once per
        // chapter.
        QTest::newRow("one file") << QStringList() << QStringList{u"a.mp3"_s};
        QTest::newRow("chapters") << QStringList{u"--chapters"_s, u"-o"_s, u"book"_s}
                                  << QStringList{u"book/01 第一章.mp3"_s, u"book/02 第二章.mp3"_s};
    }

    void badLexiconLineIsToldOnce() {
        QFETCH(QStringList, options);
        QFETCH(QStringList, mp3s);
        // Two chapter headings split the text into the two chapter files that the chapters row
        // expects.
        writeFile(m_row + u"/a.txt"_s, "第一章\n我在银行工作。\n第二章\n明天见。\n");
        writeFile(m_row + u"/lex.txt"_s, "银行\tyin2 hang2\n# 注释\n工作 gong1 zuo4\n");
        const Run run = runConverter(
            QStringList{u"--voice"_s, u"cmn-latn-pinyin"_s, u"--lexicon"_s, u"lex.txt"_s} +
                options + QStringList{u"a.txt"_s},
            m_row);
        QCOMPARE(run.exitCode, 0);
        // One newline in the whole of standard error means exactly one message.
        QCOMPARE(run.err.count(u'\n'), 1);
        QVERIFY2(run.err.startsWith(u"lirrato-convert: 读音词典 “lex.txt” 第 3 行：缺少制表符"_s),
                 qPrintable(run.err));
        // Conversion continues past the bad line: every MP3 decodes to audible sound.
        for (const QString& mp3 : mp3s)
            QVERIFY2(decodeMp3(m_row + u'/' + mp3).rms > 0.001, qPrintable(mp3));
    }

    // Lyrics show each sentence as written, though numbers and money are said in words (hangs
    // on the normaliser for what is said).
    void lyricsShowTheWrittenText() {
        // The year and the money are said in words, and the lyrics must still show them as
        // written.
        writeFile(m_row + u"/a.txt"_s, "今年是2026年。价格是￥13.5，用Wi-Fi付。\n");
        const Run run =
            runConverter({u"--voice"_s, u"cmn-latn-pinyin"_s, u"--lrc"_s, u"a.txt"_s}, m_row);
        QCOMPARE(run.exitCode, 0);
        QStringList texts;
        // Only timed lines starting "[0" are taken, and section keeps everything after the first
        // "]", which is the sentence text.
        for (const QString& line : QString::fromUtf8(readFile(m_row + u"/a.lrc"_s)).split(u'\n'))
            if (line.startsWith(u"[0"_s))
                texts << line.section(u']', 1);
        QCOMPARE(texts, (QStringList{u"今年是2026年。"_s, u"价格是￥13.5，用Wi-Fi付。"_s}));
    }

    // The lexicon changes what a Mandarin voice says; other voices sound exactly as before,
    // whatever it holds. (eSpeak NG's sound is the same from one run of a program to the
    // next; flite's, resampled with dither, is not.)
    void lexiconReachesOnlyMandarin_data() {
        QTest::addColumn<QString>("voice");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("changes");
        QTest::newRow("Mandarin") << u"cmn-latn-pinyin"_s << QByteArray("我在银行工作，明天见。")
                                  << true;
        QTest::newRow("English") << u"en-us"_s << Sentence << false;
    }

    void lexiconReachesOnlyMandarin() {
        QFETCH(QString, voice);
        QFETCH(QByteArray, text);
        QFETCH(bool, changes);
        writeFile(m_row + u"/plain.txt"_s, text);
        writeFile(m_row + u"/corrected.txt"_s, text);
        // Entries for Chinese and English words alike, one of them mapping an English word to
        // Chinese characters; the English voice must ignore them all.
        writeFile(m_row + u"/lex.txt"_s,
                  "银行\tjin1 ku4\nHello\thei1 lou2\nworld\t世界\nshort\tduan3\n");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A configuration folder that does not exist, so no user lexicon affects the plain run.
        environment.insert(u"XDG_CONFIG_HOME"_s, m_row + u"/no-config"_s);
        const QStringList common{u"--keep-wav"_s, u"--voice"_s, voice};
        QCOMPARE(runConverter(common + QStringList{u"plain.txt"_s}, m_row, environment).exitCode,
                 0);
        QCOMPARE(
            runConverter(common + QStringList{u"--lexicon"_s, u"lex.txt"_s, u"corrected.txt"_s},
                         m_row, environment)
                .exitCode,
            0);
        const QByteArray plain = readFile(m_row + u"/plain.wav"_s);
        const QByteArray corrected = readFile(m_row + u"/corrected.wav"_s);
        // Both files must be larger than the 44 bytes of a bare WAV header, so equal files cannot
        // both be empty.
        QVERIFY(plain.size() > 44 && corrected.size() > 44);
        // Byte comparison: Mandarin must differ, and English must be identical.
        QCOMPARE(plain != corrected, changes);
    }

    void interruptedWhileReading_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QStringList>("arguments");

        // The text comes from standard input, once as one file and once as a book.
        const QStringList file{u"-"_s, u"-o"_s, u"x.mp3"_s};
        const QStringList book{u"--chapters"_s, u"-o"_s, u"book"_s, u"-"_s};
        QTest::newRow("Ctrl-C") << int(SIGINT) << file;
        QTest::newRow("terminate") << int(SIGTERM) << file;
        QTest::newRow("hang up") << int(SIGHUP) << file;
        QTest::newRow("Ctrl-C, a book") << int(SIGINT) << book;
    }
    // Waiting for text on standard input, the converter stops at once.
    void interruptedWhileReading() {
        QFETCH(int, signal);
        QFETCH(QStringList, arguments);
        QProcess process;
        process.setWorkingDirectory(m_row);
        process.start(converterPath(), arguments);
        QVERIFY(process.waitForStarted());
        // "Hello" is written without a newline and the input is left open, so the converter keeps
        // waiting for more.
        process.write("Hello");
        // Once the converter catches the signal, it is reading, as nothing else comes first.
        const QString status = u"/proc/%1/status"_s.arg(process.processId());
        // SigCgt in /proc/<pid>/status is a hex mask of caught signals, where signal n is bit n-1:
        // SIGINT (2) is bit 1 and SIGTERM (15) is bit 14.
        const auto catches = [&] {
            for (const QByteArray& line : readFile(status).split('\n'))
                if (line.startsWith("SigCgt:"))
                    return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
            return 0ULL;
        };
        // Polls every 20 ms until the handler for this signal is installed; only then does the
        // signal test the reading code rather than the start-up code.
        while (!catches() && process.state() == QProcess::Running)
            process.waitForFinished(20);
        ::kill(pid_t(process.processId()), signal);
        // 10 seconds at most; a converter still blocked in its read would never end.
        if (!process.waitForFinished(10000)) {
            process.kill();
            QFAIL("went on waiting for its input");
        }
        // No message, death by the signal itself, and no MP3.
        QCOMPARE(process.readAllStandardError(), QByteArray());
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), signal);
        QVERIFY(filesBelow(m_row).filter(u".mp3"_s).isEmpty());
    }

    // A reader that takes no more of the MP3 keeps no signal from stopping the converter.
    void interruptedWhileWriting() {
        // Twenty sentences give enough MP3 to fill the pipe before the converter ends.
        writeFile(m_row + u"/long.txt"_s, Sentence.repeated(20));
        QVERIFY(QDir(m_row).mkdir(u"tmp"_s));
        const QString pipe = m_row + u"/pipe"_s;
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        // Opening the FIFO's read end with O_NONBLOCK succeeds with no writer yet, and then the
        // child's open for writing does not block. The test never reads from it, so the pipe
        // fills.
        const int reader = ::open(QFile::encodeName(pipe).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
        // The read end stays open until the function ends on any path; closing it earlier would
        // make the converter's write fail instead of block.
        const auto closeReader = qScopeGuard([reader] { ::close(reader); });
        QProcess process;
        process.setWorkingDirectory(m_row);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"TMPDIR"_s, m_row + u"/tmp"_s);
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(pipe);
        process.start(converterPath(), {u"-o"_s, u"-"_s, u"long.txt"_s});
        QVERIFY(process.waitForStarted());
        // FIONREAD gives the bytes waiting in the pipe; at 65536 or more the converter is taken to
        // be stuck writing.
        const auto full = [reader] {
            int waiting = 0;
            return ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= 65536;
        };
        while (!full() && process.state() == QProcess::Running)
            process.waitForFinished(20);
        // The signal must arrive while the converter is stuck in a write, so finishing first fails
        // the row.
        QVERIFY2(process.state() == QProcess::Running, "finished before the pipe was full");
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(10000)) {
            process.kill();
            QFAIL("went on waiting for its reader");
        }
        QCOMPARE(process.readAllStandardError(), QByteArray());
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(process.exitCode(), int(SIGTERM));
        // Only the source, the test's FIFO and an empty tmp/ remain: the temporary MP3 was
        // removed.
        QCOMPARE(filesBelow(m_row), (QStringList{u"long.txt"_s, u"pipe"_s, u"tmp/"_s}));
    }

    // Ctrl-C at a terminal reaches the shell and the converter together; the shell stops its
    // loop only when the converter ends by the signal.
    void interruptStopsAShellLoop() {
        // Long enough to be interrupted before the first file is done.
        writeFile(m_row + u"/long.txt"_s,
                  QByteArray("Speech that goes on for a while, so that there is time to stop it. ")
                      .repeated(1000));
        writeFile(m_row + u"/next.txt"_s, Sentence);
        QProcess shell;
        shell.setWorkingDirectory(m_row);
        // bash gets a process group of its own, so a signal sent to the group reaches the shell
        // and the converter, as Ctrl-C does at a terminal, without reaching the test.
        shell.setChildProcessModifier([] { ::setpgid(0, 0); });
        shell.start(u"bash"_s, {u"-c"_s, u"for f in long.txt next.txt; do \"$0\" \"$f\"; done"_s,
                                converterPath()});
        QVERIFY(shell.waitForStarted());
        const auto partial = [this] { return filesBelow(m_row).filter(u".partial"_s).size() > 0; };
        while (!partial() && shell.state() == QProcess::Running)
            shell.waitForFinished(20);
        QVERIFY2(shell.state() == QProcess::Running, "finished before it could be stopped");
        ::kill(-pid_t(shell.processId()), SIGINT);
        QVERIFY(shell.waitForFinished(-1));
        // next.txt was never converted and no part is left, so the loop stopped at the first file.
        QCOMPARE(filesBelow(m_row), (QStringList{u"long.txt"_s, u"next.txt"_s}));
    }
};

// The generated main() creates a QCoreApplication without a GUI, which applicationDirPath in
// converterPath needs.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
