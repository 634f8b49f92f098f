/*
 * Checks readSourceText against raw bytes written to files in a temporary directory. The data
 * tables pin down the output shape: each kept line is preceded by a newline, lines that are empty
 * once CR and LF are removed vanish, and bytes that decode to nothing become U+FFFD. The rows
 * cover line endings, byte-order marks, encodings told from the bytes alone, and a 10 MiB input
 * that must finish before the test watchdog. Other rows give paths that must throw a Failure whose
 * description holds given fragments. Every fixture goes through write(), so it lives only as long
 * as the test object's directory.
 */
#include "failure.h"
#include "testsupport.h"
#include "textfile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Emits each UTF-16 code unit of text as two bytes in the chosen order, optionally after the
// matching byte-order mark. QString iterates code units, so a character beyond the basic plane
// comes out as its two surrogates. For example, "A" (0x0041) without a mark gives 00 41 big-endian
// and 41 00 little-endian.
QByteArray utf16Bytes(const QString& text, bool bigEndian, bool withMark = true) {
    QByteArray bytes;
    if (withMark)
        bytes = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (QChar c : text) {
        const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xFF);
        // Each half is wrapped in a one-byte QByteArray built with an explicit size, so a zero
        // high byte, as in any ASCII letter, is appended rather than taken as a terminator.
        bytes += bigEndian ? QByteArray{&high, 1} + QByteArray{&low, 1}
                           : QByteArray{&low, 1} + QByteArray{&high, 1};
    }
    return bytes;
}

// Gives the C library's text for an errno value in the local encoding. The failure rows can then
// demand the same reason the system reports, whatever the locale.
QString osReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

class TestTextFile : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Writes bytes to name inside m_dir and returns the full path. Rows reuse the same name, so
    // each row overwrites the previous row's fixture.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        writeFile(path, bytes);
        return path;
    }

  private slots:
    void readsAndJoins_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");

        // Empty lines disappear while the other lines keep their order, each behind a newline, so
        // "a", "", "b" reads as "\na\nb".
        QTest::newRow("CR LF, empty line dropped") << QByteArray("a\r\n\r\nb\r\n") << "\na\nb";
        QTest::newRow("LF only") << QByteArray("a\n\nb\n") << "\na\nb";
        QTest::newRow("CR only") << QByteArray("a\r\rb\r") << "\na\nb";
        // "\n\r" counts as two breaks with an empty line between them, and that empty line is
        // dropped; so "d\n\re" yields "d" and "e" on separate lines.
        QTest::newRow("mixed") << QByteArray("a\r\nb\rc\nd\n\re") << "\na\nb\nc\nd\ne";
        QTest::newRow("last line unterminated") << QByteArray("a\nb") << "\na\nb";
        QTest::newRow("leading empty lines") << QByteArray("\r\n\nx") << "\nx";
        // Only lines with no characters at all are dropped; a line of spaces or a tab counts as
        // content.
        QTest::newRow("lines of spaces kept") << QByteArray("a\n  \n\t\nb") << "\na\n  \n\t\nb";
        // An empty file and a file of only line breaks both give an empty string, not a lone
        // newline.
        QTest::newRow("empty file") << QByteArray() << "";
        QTest::newRow("only empty lines") << QByteArray("\r\n\n\r\r\n") << "";
        QTest::newRow("GBK") << QByteArray("abc \xd6\xd0\xce\xc4\r\n\xb2\xe2\xca\xd4")
                             << u"\nabc 中文\n测试"_s;
        QTest::newRow("GB18030 four-byte")
            << QByteArray("\x81\x30\x86\x38\x95\x32\x82\x36") << u"\n\u00c0\U00020000"_s;
        // A multibyte sequence cut short at the end of the file becomes one U+FFFD after the
        // characters already decoded.
        QTest::newRow("GBK cut off at the end") << QByteArray("\xd6\xd0\xce") << u"\n中\ufffd"_s;
        // The length is passed explicitly because the data starts with a NUL; the expected text
        // shows NUL is kept as a character, not treated as an end.
        QTest::newRow("bytes of no encoding") << QByteArray("\x00\xff\x80z\xfe\x01\n\xff", 8)
                                              << u"\n\0\ufffd\ufffdz\ufffd\x01\n\ufffd"_s;
        QTest::newRow("UTF-8") << QString("中文\n测试").toUtf8() << u"\n中文\n测试"_s;
        QTest::newRow("UTF-8 with BOM")
            << QByteArray("\xEF\xBB\xBF") + QString("中文\r\n").toUtf8() << u"\n中文"_s;
        QTest::newRow("UTF-8 BOM only") << QByteArray("\xEF\xBB\xBF") << "";
        QTest::newRow("UTF-16 LE") << utf16Bytes(u"中文\r\n\r\nb"_s, false) << u"\n中文\nb"_s;
        QTest::newRow("UTF-16 BE") << utf16Bytes(u"中文\r\n\r\nb"_s, true) << u"\n中文\nb"_s;
    }

    void readsAndJoins() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(readSourceText(write("fixture.txt", bytes)), expected);
    }

    // Files without a byte-order mark: the encoding is told from the bytes.
    void encodingRecognised_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");

        // The same text is fed as unmarked UTF-16 in both byte orders, as UTF-8 and as GBK, and
        // every form must read back as joinedChinese.
        const QString chinese = u"第一章 春天来了。\n小明说：“今天天气很好！”"_s;
        const QString joinedChinese = u"\n第一章 春天来了。\n小明说：“今天天气很好！”"_s;
        // Every UTF-16 row is built without a byte-order mark, so the byte order has to be told
        // from the bytes themselves.
        for (const bool big : {false, true}) {
            const char* order = big ? "BE" : "LE";
            QTest::addRow("UTF-16 %s English", order)
                << utf16Bytes(u"Hello world.\r\nSecond line"_s, big, false)
                << u"\nHello world.\nSecond line"_s;
            QTest::addRow("UTF-16 %s Chinese", order)
                << utf16Bytes(chinese, big, false) << joinedChinese;
            QTest::addRow("UTF-16 %s Chinese without a NUL byte", order)
                << utf16Bytes(u"这是一段没有换行也没有空格的中文，读起来应当一字不差。"_s, big,
                              false)
                << u"\n这是一段没有换行也没有空格的中文，读起来应当一字不差。"_s;
            QTest::addRow("UTF-16 %s one letter", order)
                << utf16Bytes(u"A"_s, big, false) << u"\nA"_s;
            QTest::addRow("UTF-16 %s beyond the basic plane", order)
                << utf16Bytes(u"𠀀 😀 ok\n"_s, big, false) << u"\n𠀀 😀 ok"_s;
            // chopped(1) leaves half of the last code unit; the expected text shows that half
            // replaced by one U+FFFD in place of the final letter.
            QTest::addRow("UTF-16 %s cut mid-unit", order)
                << utf16Bytes(u"Hello world"_s, big, false).chopped(1) << u"\nHello worl\ufffd"_s;
        }

        const QByteArray utf8 = chinese.toUtf8();
        QTest::newRow("UTF-8 cut mid-character")
            << utf8 + QByteArray("\xe5\xa5") << joinedChinese + u"\ufffd"_s;
        QTest::newRow("UTF-8 short, cut mid-character")
            << QByteArray("\xe4\xb8\xad\xe6\x96") << u"\n中\ufffd"_s;
        QTest::newRow("UTF-8 with a stray Latin-1 byte")
            << utf8.left(19) + QByteArray("caf\xe9 ") + utf8.mid(19)
            << u"\n第一章 春天来caf\ufffd 了。\n小明说：“今天天气很好！”"_s;
        QTest::newRow("UTF-8 with a NUL")
            << QByteArray("\xe4\xb8\xad\0\xe6\x96\x87", 7) << u"\n中\0文"_s;
        QTest::newRow("ASCII with a NUL")
            << QByteArray("Hello\0world!", 12) << u"\nHello\0world!"_s;
        QTest::newRow("GBK")
            << QByteArray("\xb5\xda\xd2\xbb\xd5\xc2\x20\xb4\xba\xcc\xec\xc0\xb4\xc1\xcb\xa1\xa3"
                          "\x0a\xd0\xa1\xc3\xf7\xcb\xb5\xa3\xba\xa1\xb0\xbd\xf1\xcc\xec\xcc"
                          "\xec\xc6\xf8\xba\xdc\xba\xc3\xa3\xa1\xa1\xb1")
            << joinedChinese;
        QTest::newRow("GBK, two characters") << QByteArray("\xd6\xd0\xce\xc4") << u"\n中文"_s;
        QTest::newRow("ASCII with a Latin-1 byte")
            << QByteArray("caf\xe9 au lait") << u"\ncaf\ufffd au lait"_s;
    }

    void encodingRecognised() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(readSourceText(write("fixture.txt", bytes)), expected);
    }

    // An empty unit stands for random bytes rather than a repeated line.
    void largeFileIsQuick_data() {
        QTest::addColumn<QByteArray>("unit");
        QTest::newRow("GBK short lines") << QByteArray("\xd6\xd0\xce\xc4 abc\r\n\r\n");
        QTest::newRow("UTF-8 short lines") << QString("中文 abc\n").toUtf8();
        QTest::newRow("binary") << QByteArray();
    }

    void largeFileIsQuick() {
        QFETCH(QByteArray, unit);
        // 10 MiB, that is 10 485 760 bytes.
        const qsizetype size = 10 * 1024 * 1024;
        QByteArray bytes;
        if (unit.isEmpty()) {
            bytes.resize(size);
            QRandomGenerator gen(42);
            // Filling size / 4 32-bit words covers exactly size bytes because size is a multiple
            // of 4. The fixed seed makes the input the same on every run.
            gen.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
        } else {
            // Integer division can leave the file a little under 10 MiB. The 12-byte GBK unit is
            // repeated 873 813 times, which gives 10 485 756 bytes.
            bytes = unit.repeated(size / unit.size());
        }
        const QString path = write("large.txt", bytes);
        // A quadratic step would run into the test watchdog; the speed is in the benchmark.
        QVERIFY(!readSourceText(path).isEmpty());
    }

    // fragments are substrings the Failure description must contain. unreadable marks the one row
    // whose file has to be created and stripped of read permission before the call.
    void failures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("fragments");
        QTest::addColumn<bool>("unreadable");

        const QString missing = m_dir.filePath("missing.txt");
        QTest::newRow("missing file")
            << missing << QStringList{"无法打开文件", missing, osReason(ENOENT)} << false;
        QTest::newRow("folder") << m_dir.path() << QStringList{"文件夹", m_dir.path()} << false;
        QTest::newRow("empty path") << QString() << QStringList{"文件名"} << false;
        QTest::newRow("no permission")
            << m_dir.filePath("locked.txt") << QStringList{osReason(EACCES)} << true;
        // The row expects opening to succeed and the read itself to fail with EIO, so the message
        // must name the read step and that reason.
        QTest::newRow("read error")
            << "/proc/self/mem" << QStringList{"读取文件", osReason(EIO)} << false;
        // Refused before reading: each would hang the reader or fill the memory.
        QTest::newRow("named pipe without a writer")
            << m_dir.filePath("pipe") << QStringList{"不是普通文件", m_dir.filePath("pipe")}
            << false;
        QTest::newRow("endless device")
            << "/dev/zero" << QStringList{"不是普通文件", "/dev/zero"} << false;
        // huge.txt is made one byte larger than largestSourceFile(), so it is refused by size
        // alone.
        QTest::newRow("larger than any text")
            << m_dir.filePath("huge.txt") << QStringList{"太大", m_dir.filePath("huge.txt")}
            << false;
    }

    void failures() {
        QFETCH(QString, path);
        QFETCH(QStringList, fragments);
        QFETCH(bool, unreadable);
        if (unreadable) {
            // Root ignores permission bits, so the row could not fail and is skipped.
            if (geteuid() == 0)
                QSKIP("root reads every file");
            write("locked.txt", "text");
            // Leaving only WriteOwner removes read permission from the owner, so the open fails
            // with EACCES.
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        }
        // The FIFO is created only when absent, because mkfifo fails on a path that already
        // exists.
        if (path == m_dir.filePath("pipe") && !QFile::exists(path))
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        if (path == m_dir.filePath("huge.txt")) {
            // Sparse: it takes no room on the disk.
            QFile huge(path);
            QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(largestSourceFile() + 1));
        }
        // QFAIL is reached only if readSourceText returns normally. On a mismatch each check
        // prints the whole description.
        try {
            readSourceText(path);
            QFAIL("no Failure thrown");
        } catch (const Failure& failure) {
            for (const QString& fragment : fragments)
                QVERIFY2(failure.description().contains(fragment),
                         qPrintable(failure.description()));
        }
    }
};

// Runs under a QCoreApplication, since nothing here needs a display.
QTEST_GUILESS_MAIN(TestTextFile)
#include "tst_textfile.moc"
