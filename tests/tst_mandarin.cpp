/*
 * Tests the Mandarin reader by building a Lexicon from text, running mandarin::readingOf and
 * turning the resulting Reading into strings that data rows compare against. piecesOf flattens the
 * pieces that tile the written text, and runsOf flattens the engine runs. After each reading,
 * checkLinks checks the structure of the pieces and runs, whatever the expected strings are. Other
 * tests cover the lexicon's line format, how it reports and skips bad lines, and
 * EngineRun::endsWithPause. Tests that pass an empty Lexicon depend on the built-in pinyin reader
 * and number normaliser rather than on entries.
 */
#include "lexicon.h"
#include "reading.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using mandarin::EngineRun;
using mandarin::Lexicon;
using mandarin::Piece;
using mandarin::Reading;

namespace {

// Parses test lexicon lines under a fixed file name. Problems are only printed as warnings, so a
// bad line in a row's lexicon shows in the log but does not fail the test by itself.
Lexicon lexiconOf(const QString& lines) {
    QStringList problems;
    const Lexicon lexicon = Lexicon::fromText(lines.toUtf8(), u"test.txt"_s, &problems);
    if (!problems.isEmpty())
        qWarning() << problems;
    return lexicon;
}

// A run as "text" or "[text]" for one that an English voice reads.
QStringList runsOf(const Reading& reading) {
    QStringList runs;
    // Runs keep their order, and each Latin run is bracketed so one string shows both its text and
    // which voice reads it.
    for (const EngineRun& run : reading.runs)
        runs << (run.latin ? u'[' + run.text + u']' : run.text);
    return runs;
}

// A piece as "written=spoken/pinyin", or just "written" where nothing changes.
QStringList piecesOf(const QString& text, const Reading& reading) {
    // Each entry is the written slice of one piece, so the list lines up with the row's expected
    // pieces in order.
    QStringList pieces;
    for (const Piece& piece : reading.pieces) {
        // Pieces hold half-open ranges into the written text: in "我用Linux和iPhone。", from 2 to 7
        // gives the Latin word after 用.
        const QString written = text.mid(piece.from, piece.to - piece.from);
        // A piece prints bare only if spoken is unchanged and pinyin is empty or identical. A
        // toneless Latin word prints bare, but "Ni3", whose pinyin is the lowercase "ni3", prints
        // in full.
        if (piece.spoken == written && (piece.pinyin.isEmpty() || piece.pinyin == written))
            pieces << written;
        else
            pieces << written + u'=' + piece.spoken + u'/' + piece.pinyin;
    }
    return pieces;
}

// Checks what every engine run's links say: together they cover its text, a verbatim link
// holds the written text itself, and the written text is covered in order.
void checkLinks(const QString& text, const Reading& reading) {
    // The furthest written position reached by any link so far, across all runs. Links may
    // overlap, but a link's end may never fall before it, so links never step back through the
    // text.
    qsizetype writtenEnd = 0;
    for (const EngineRun& run : reading.runs) {
        // Characters of run.text accounted for so far. The link lengths must add up to exactly the
        // run's text length.
        qsizetype at = 0;
        for (const EngineRun::Link& link : run.links) {
            QVERIFY(link.length > 0);
            QVERIFY(link.from < link.to && link.to <= text.size());
            // Only verbatim links are compared character by character. A substituted link, such as
            // the lexicon turning "Qt" into "cute", covers written text of another length.
            if (link.verbatim)
                QCOMPARE(run.text.mid(at, link.length), text.mid(link.from, link.to - link.from));
            QVERIFY2(link.to >= writtenEnd, qPrintable(run.text));
            writtenEnd = std::max(writtenEnd, link.to);
            at += link.length;
        }
        QCOMPARE(at, run.text.size());
    }
    // Unlike links, pieces must tile the text exactly: each starts where the previous one ended,
    // none is empty and the last ends at text.size(). An empty text therefore has to give no
    // pieces.
    qsizetype piecesEnd = 0;
    for (const Piece& piece : reading.pieces) {
        QCOMPARE(piece.from, piecesEnd);
        QVERIFY(piece.to > piece.from);
        piecesEnd = piece.to;
    }
    QCOMPARE(piecesEnd, text.size());
}

} // namespace

// Qt Test runs each slot with a _data partner once per row of its table, and QFETCH and QTEST read
// that row's columns by name.
class TestMandarin : public QObject {
    Q_OBJECT

  private slots:
    // The reader's own work, with readings all from the lexicon so that nothing here hangs on
    // how characters or numbers are read otherwise.
    void readingFollowsTheLexicon_data() {
        QTest::addColumn<QString>("lexicon");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("pinyin");
        QTest::addColumn<QStringList>("runs");
        // Entries are the written text, a tab and space-separated numbered syllables. Rows that
        // need more entries append lines to this shared set.
        const QString words = u"我\two3\n用\tyong4\n和\the2\n在\tzai4\n银行\tyin2 hang2\n"_s;
        // Adjacent Chinese pieces share one run, while each Latin word starts an English run.
        // Punctuation at the end joins the last Latin run, as in "[iPhone。]".
        QTest::newRow("Latin words read as English")
            << words << u"我用Linux和iPhone。"_s
            << QStringList{u"我=我/wo3"_s, u"用=用/yong4"_s, u"Linux"_s,
                           u"和=和/he2"_s, u"iPhone"_s,      u"。"_s}
            << u"我用Linux和iPhone。"_s << u"wo3 yong4 Linux he2 iPhone"_s
            << QStringList{u"wo3 yong4"_s, u"[Linux]"_s, u"he2"_s, u"[iPhone。]"_s};
        // Toneless words such as "Long" and "Hang" look like syllables but are still read as
        // Latin. Consecutive Latin words with punctuation between them form one English run, in
        // which each punctuation mark is followed by a space.
        QTest::newRow("pinyin-looking Latin is still Latin")
            << words << u"我和Long Fan、Hang，Wi-Fi"_s
            << QStringList{u"我=我/wo3"_s, u"和=和/he2"_s, u"Long"_s, u" "_s,    u"Fan"_s,
                           u"、"_s,        u"Hang"_s,      u"，"_s,   u"Wi-Fi"_s}
            << u"我和Long Fan、Hang，Wi-Fi"_s << u"wo3 he2 Long Fan Hang Wi-Fi"_s
            << QStringList{u"wo3 he2"_s, u"[Long Fan、 Hang， Wi-Fi]"_s};
        // Syllables written with tone numbers in the text stay one piece each but are read as
        // pinyin: "yin2hang2" splits into two syllables, "Ni3" is lowercased, and everything stays
        // in one Mandarin run.
        QTest::newRow("numbered pinyin written in the text is kept")
            << words << u"我在yin2hang2, Ni3 hao3。"_s
            << QStringList{u"我=我/wo3"_s, u"在=在/zai4"_s,  u"yin2hang2=yin2hang2/yin2 hang2"_s,
                           u", "_s,        u"Ni3=Ni3/ni3"_s, u" "_s,
                           u"hao3"_s,      u"。"_s}
            << u"我在yin2hang2, Ni3 hao3。"_s << u"wo3 zai4 yin2 hang2 ni3 hao3"_s
            << QStringList{u"wo3 zai4 yin2hang2, Ni3 hao3。"_s};
        // With 银, 银行 and 银行卡 all in the lexicon, the longest entry wins at each position: 银行卡
        // first, then 银行, then the final 银.
        QTest::newRow("longest entry first")
            << words + u"银\tyin2\n银行卡\tyin2 hang2 ka3\n"_s << u"银行卡银行银"_s
            << QStringList{u"银行卡=银行卡/yin2 hang2 ka3"_s, u"银行=银行/yin2 hang2"_s,
                           u"银=银/yin2"_s}
            << u"银行卡银行银"_s << u"yin2 hang2 ka3 yin2 hang2 yin2"_s
            << QStringList{u"yin2 hang2 ka3 yin2 hang2 yin2"_s};
        // An entry whose reading isn't syllables replaces its written text in spoken, and the
        // replacement gets its own English run.
        QTest::newRow("text said instead")
            << words + u"SQL\tsequel\nQt\tcute\n"_s << u"Qt和SQL"_s
            << QStringList{u"Qt=cute/cute"_s, u"和=和/he2"_s, u"SQL=sequel/sequel"_s}
            << u"cute和sequel"_s << u"cute he2 sequel"_s
            << QStringList{u"[cute]"_s, u"he2"_s, u"[sequel]"_s};
        // "Long" does not match inside "Longer", because entries match whole Latin words only. The
        // matched "Long" is read as the syllable long2, so it goes to a Mandarin run.
        QTest::newRow("an entry is a whole word, not part of one")
            << u"Long\tlong2\n"_s << u"Longer Long"_s
            << QStringList{u"Longer"_s, u" "_s, u"Long=long2/long2"_s} << u"Longer long2"_s
            << u"Longer long2"_s << QStringList{u"[Longer ]"_s, u"long2"_s};
        // A syllable reading for non-Chinese writing is spoken as those syllables and joins the
        // neighbouring Mandarin run.
        QTest::newRow("a reading in syllables for other writing")
            << words + u"C++\txi1 jia1 jia1\n"_s << u"用C++。"_s
            << QStringList{u"用=用/yong4"_s, u"C++=xi1 jia1 jia1/xi1 jia1 jia1"_s, u"。"_s}
            << u"用xi1 jia1 jia1。"_s << u"yong4 xi1 jia1 jia1"_s
            << QStringList{u"yong4 xi1 jia1 jia1。"_s};
        // Each character here is a surrogate pair, so every piece spans two QChar units.
        // checkLinks checks this through from and to.
        QTest::newRow("outside the BMP")
            << u"𠀾\tjia1\n"_s << u"𠀾𠀾"_s << QStringList{u"𠀾=𠀾/jia1"_s, u"𠀾=𠀾/jia1"_s}
            << u"𠀾𠀾"_s << u"jia1 jia1"_s << QStringList{u"jia1 jia1"_s};
        // Empty lexicon and text give empty results everywhere, and checkLinks then requires that
        // there are no pieces.
        QTest::newRow("empty") << QString() << QString() << QStringList() << QString() << QString()
                               << QStringList();
    }

    void readingFollowsTheLexicon() {
        QFETCH(QString, lexicon);
        QFETCH(QString, text);
        // The same reading is checked four ways (pieces, spoken text, pinyin and runs), then its
        // links.
        const Reading reading = mandarin::readingOf(text, lexiconOf(lexicon));
        QTEST(piecesOf(text, reading), "pieces");
        QTEST(reading.spoken, "spoken");
        QTEST(reading.pinyin, "pinyin");
        QTEST(runsOf(reading), "runs");
        checkLinks(text, reading);
    }

    // A run that ends where the text pauses is to keep its pause.
    void runsTellTheirPause_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("pause");
        // Closing punctuation counts as a pause even when it is followed by a closing quote and
        // spaces. An opening quote, or a trailing space alone, does not.
        QTest::newRow("full stop") << u"hao3。"_s << true;
        QTest::newRow("comma and quote") << u"hao3，”  "_s << true;
        QTest::newRow("English") << u"Linux."_s << true;
        QTest::newRow("none") << u"Linux "_s << false;
        QTest::newRow("opening quote") << u"hao3“"_s << false;
    }

    void runsTellTheirPause() {
        QFETCH(QString, text);
        // A default run with only its text set, so the pause is judged from the text alone.
        EngineRun run;
        run.text = text;
        QTEST(run.endsWithPause(), "pause");
    }

    // Hangs on the pinyin reader: characters read by word and context, 一 and 不 changed.
    void charactersReadInContext_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pinyin");
        // 行 reads hang2 in 银行 but xing2 in 行走, which the built-in reader must tell apart from the
        // context.
        QTest::newRow("bank") << u"我在银行工作。"_s << u"wo3 zai4 yin2 hang2 gong1 zuo4"_s;
        QTest::newRow("walking") << u"他行走。"_s << u"ta1 xing2 zou3"_s;
        // 一 and 不 take the second tone before a fourth tone. A pair of third tones is left as
        // written in the pinyin.
        QTest::newRow("yi before fourth tone") << u"一个"_s << u"yi2 ge4"_s;
        QTest::newRow("bu before fourth tone") << u"不对"_s << u"bu2 dui4"_s;
        QTest::newRow("third tones as written") << u"你好"_s << u"ni3 hao3"_s;
    }

    void charactersReadInContext() {
        QFETCH(QString, text);
        const Reading reading = mandarin::readingOf(text, Lexicon());
        QTEST(reading.pinyin, "pinyin");
        checkLinks(text, reading);
    }

    // Hangs on the pinyin reader and on the normaliser: a number said in words is one piece,
    // whose characters are read like any other.
    void numbersAreSaidInWords_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("pinyin");
        QTest::addColumn<QString>("piece"); // written=spoken/pinyin
        // The currency sign and the number form one piece, spoken with the unit word after the
        // number and read like any other characters.
        QTest::newRow("money") << u"价格是￥13.5。"_s << u"价格是十三点五元。"_s
                               << u"jia4 ge2 shi4 shi2 san1 dian3 wu3 yuan2"_s
                               << u"￥13.5=十三点五元/shi2 san1 dian3 wu3 yuan2"_s;
        QTest::newRow("hundred") << u"共100人"_s << u"共一百人"_s << u"gong4 yi4 bai3 ren2"_s
                                 << u"100=一百/yi4 bai3"_s;
    }

    void numbersAreSaidInWords() {
        QFETCH(QString, text);
        QFETCH(QString, piece);
        const Reading reading = mandarin::readingOf(text, Lexicon());
        QTEST(reading.spoken, "spoken");
        QTEST(reading.pinyin, "pinyin");
        QVERIFY2(piecesOf(text, reading).contains(piece),
                 qPrintable(piecesOf(text, reading).join(u" | ")));
        checkLinks(text, reading);
        // No run may still hold two digits in a row, so multi-digit numbers reach the engine only
        // as words.
        for (const EngineRun& run : reading.runs)
            QVERIFY2(!run.text.contains(QRegularExpression(u"[0-9]{2}"_s)), qPrintable(run.text));
    }

    void lexiconReadsItsFormat() {
        // The file starts with a UTF-8 byte order mark and mixes comments (indented too), a blank
        // line, a CRLF ending, spaces and capitals around readings, both ü and u: spellings, a
        // reading in characters, and a second 银行 line.
        const QByteArray file = "\xEF\xBB\xBF# 我的读音\n"
                                "银行\tyin2hang2\r\n"
                                "\n"
                                "  # indented comment\n"
                                "重庆\t Chong2 Qing4 \n"
                                "绿\tlü4\n"
                                "女\tnu:3\n"
                                "CEO\t首席执行官\n"
                                "银行\tyin2 hang2 \n";
        QStringList problems;
        const Lexicon lexicon = Lexicon::fromText(file, u"a.txt"_s, &problems);
        QCOMPARE(problems, QStringList());
        // Six entry lines give five entries, because the second 银行 line does not add one of its
        // own.
        QCOMPARE(lexicon.size(), 5);
        const auto entryAt = [&](const QString& text) { return lexicon.longestAt(text, 0); };
        // A reading written without spaces, "yin2hang2", is split into its two syllables.
        QCOMPARE(entryAt(u"银行"_s)->syllables, (QStringList{u"yin2"_s, u"hang2"_s}));
        QCOMPARE(entryAt(u"重庆"_s)->syllables, (QStringList{u"chong2"_s, u"qing4"_s}));
        // Both ü and u: are stored as v, so 绿 and 女 give lv4 and nv3.
        QCOMPARE(entryAt(u"绿"_s)->syllables, QStringList{u"lv4"_s});
        QCOMPARE(entryAt(u"女"_s)->syllables, QStringList{u"nv3"_s});
        // A reading that isn't syllables is kept as replacement text.
        QCOMPARE(entryAt(u"CEO"_s)->text, u"首席执行官"_s);
        // longestAt gives nothing when no entry starts at the position: 银 alone is not an entry,
        // even though 银行 starts with it.
        QVERIFY(!entryAt(u"银"_s));
    }

    void badLexiconLinesAreSkipped_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("problem");
        // Each row is one bad line, plus a fragment its message must contain. Syllable errors
        // quote the offending syllable.
        QTest::newRow("no tab") << QByteArray("银行 yin2 hang2") << u"缺少制表符"_s;
        QTest::newRow("nothing written") << QByteArray("\tyin2") << u"制表符前没有写法"_s;
        QTest::newRow("no reading") << QByteArray("银行\t  ") << u"制表符后没有读音"_s;
        QTest::newRow("broken UTF-8") << QByteArray("银\xE8\tyin2") << u"UTF-8"_s;
        QTest::newRow("impossible syllable") << QByteArray("银行\tyin2 hxng2") << u"“hxng2”"_s;
        QTest::newRow("tone out of range") << QByteArray("银行\tyin2 hang7") << u"“hang7”"_s;
        QTest::newRow("tone missing") << QByteArray("银行\tyin2 hang") << u"“hang”"_s;
    }

    // A bad line is told once, with its file and line, and the lines around it still count.
    void badLexiconLinesAreSkipped() {
        QFETCH(QByteArray, line);
        QFETCH(QString, problem);
        // The directory and file are removed when dir goes out of scope. The non-ASCII file name
        // checks that the path survives into the message.
        QTemporaryDir dir;
        const QString path = dir.filePath(u"读音.txt"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("# comment\n我\two3\n" + line + "\n你\tni3\n");
        file.close();
        QStringList problems;
        const Lexicon lexicon = Lexicon::fromFile(path, &problems);
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().contains(u"“%1” 第 3 行："_s.arg(path)),
                 qPrintable(problems.first()));
        QVERIFY2(problems.first().contains(problem), qPrintable(problems.first()));
        QCOMPARE(lexicon.size(), 2);
    }

    void missingLexiconIsEmpty() {
        QStringList problems;
        // A file that doesn't exist gives an empty lexicon and reports no problem.
        QVERIFY(Lexicon::fromFile(u"/nonexistent/lexicon.txt"_s, &problems).isEmpty());
        QCOMPARE(problems, QStringList());
        // Only the end of the user lexicon's path is fixed. The directory before it comes from the
        // platform.
        QVERIFY(Lexicon::userFile().endsWith(u"/lirrato/lexicon.txt"_s));
    }
};

QTEST_GUILESS_MAIN(TestMandarin)
#include "tst_mandarin.moc"
