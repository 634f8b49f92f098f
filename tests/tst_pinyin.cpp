/*
 * Checks the Mandarin reader, whose readingsOf turns a text into syllables, each with a position
 * and length in UTF-16 units and a pinyin reading ending in a tone digit, 5 for the neutral tone.
 * Most cases are data-driven: each *_data function fills the same three columns, and its test slot
 * hands them to compareReadings, which compares the readings found inside one part of a sentence,
 * so the words around that part can decide how it is read. The other slots check concurrent first
 * use, positions, the splitting of long texts, the refusal of damaged data files, and texts that
 * hold nothing to read.
 */
#include "pinyin.h"
#include "pinyin_data.h"

#include <QResource>

#include <QTest>
#include <QThread>

using namespace Qt::StringLiterals;
using mandarin::Syllable;

namespace {

// The readings of the characters of part, where it first stands in text, joined by spaces.
QString readingsWithin(const QString& text, const QString& part) {
    // Only the first occurrence of part sets the window, so a later repeat of it in text is never
    // compared.
    const qsizetype start = text.indexOf(part);
    QStringList found;
    // A syllable belongs to the window when its start falls inside it. For the row 我去银行取钱。 the
    // window covers positions 2 and 3, which gives yin2 and hang2, joined as yin2 hang2.
    for (const Syllable& s : mandarin::readingsOf(text))
        if (s.position >= start && s.position < start + part.size())
            found.append(s.pinyin);
    return found.join(u' ');
}

} // namespace

// Each slot is a QtTest case, and a slot with a _data twin runs once for each row that the twin
// adds.
class TestPinyin : public QObject {
    Q_OBJECT

    void addReadingColumns() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("expected");
    }

    // Reads the current row's part in the context of its whole text and compares the result with
    // the expected string.
    void compareReadings() {
        QFETCH(QString, text);
        QFETCH(QString, part);
        QFETCH(QString, expected);
        QCOMPARE(readingsWithin(text, part), expected);
    }

  private slots:
    // The data loads on first use from whichever thread calls first; this runs first.
    void firstUseFromManyThreads() {
        // Four threads read the same phrase at once. Each writes only its own slot of results, so
        // the list is never resized while they run.
        QList<QThread*> threads;
        QList<QString> results(4);
        for (qsizetype i = 0; i < results.size(); ++i)
            threads.append(QThread::create(
                [&results, i] { results[i] = readingsWithin(u"去银行"_s, u"银行"_s); }));
        for (QThread* t : threads)
            t->start();
        for (QThread* t : threads) {
            // A thread that has not finished within 60 s fails the test, and each thread object is
            // deleted only after it has ended.
            QVERIFY(t->wait(60000));
            delete t;
        }
        // Every thread, whichever one triggered the loading, must see the complete data.
        for (const QString& r : results)
            QCOMPARE(r, u"yin2 hang2"_s);
    }

    // Words whose characters read otherwise alone.
    void words_data() {
        // Each expected string holds one reading per character of part, in order.
        addReadingColumns();
        QTest::newRow("银行") << u"我去银行取钱。"_s << u"银行"_s << u"yin2 hang2"_s;
        QTest::newRow("长大") << u"孩子长大了。"_s << u"长大"_s << u"zhang3 da4"_s;
        QTest::newRow("重新") << u"我们重新开始吧。"_s << u"重新"_s << u"chong2 xin1"_s;
        QTest::newRow("睡觉") << u"该睡觉了。"_s << u"睡觉"_s << u"shui4 jiao4"_s;
        QTest::newRow("音乐") << u"她喜欢听音乐。"_s << u"音乐"_s << u"yin1 yue4"_s;
        QTest::newRow("了解") << u"我很了解他。"_s << u"了解"_s << u"liao3 jie3"_s;
        QTest::newRow("还书") << u"明天去图书馆还书。"_s << u"还书"_s << u"huan2 shu1"_s;
        // The word with nothing around it still reads as the word.
        QTest::newRow("alone: 银行") << u"银行"_s << u"银行"_s << u"yin2 hang2"_s;
        // ü is written as v: 绿 gives lv4 and 女 gives nv3, and the particle 的 between them is
        // neutral.
        QTest::newRow("ü as v") << u"绿色的女孩"_s << u"绿色的女"_s << u"lv4 se4 de5 nv3"_s;
    }
    void words() { compareReadings(); }

    // Single polyphonic characters read from their sentence.
    void polyphones_data() {
        addReadingColumns();
        // UTF-16 literals in a plain array keep this long table compact, and each row is turned
        // into QStrings below.
        const struct {
            const char16_t* text;
            const char16_t* part;
            const char16_t* expected;
        } rows[] = {
            {u"你这样做不行。", u"行", u"xing2"},
            {u"他在一家公司的行业里工作。", u"行业", u"hang2 ye4"},
            {u"这条河很长。", u"长", u"chang2"},
            {u"他是我们学校的校长。", u"校长", u"xiao4 zhang3"},
            {u"这个箱子很重。", u"重", u"zhong4"},
            {u"请你重写一遍。", u"重", u"chong2"},
            {u"他还没有来。", u"还", u"hai2"},
            {u"请把钱还给我。", u"还", u"huan2"},
            {u"借的书还了。", u"还", u"huan2"},
            {u"他还了解这件事。", u"还了解", u"hai2 liao3 jie3"},
            {u"我吃了饭。", u"了", u"le5"},
            {u"这件事我受不了。", u"了", u"liao3"},
            {u"他跑得很快。", u"得", u"de5"},
            {u"他得到了第一名。", u"得", u"de2"},
            {u"我得走了。", u"得", u"dei3"},
            {u"我们得快点走。", u"得", u"dei3"},
            {u"我得到了一本书。", u"得到", u"de2 dao4"},
            {u"他跑得比我快。", u"得", u"de5"},
            {u"他慢慢地走过来。", u"地", u"de5"},
            {u"这块地很大。", u"地", u"di4"},
            {u"他看着我。", u"着", u"zhe5"},
            {u"我昨晚睡不着。", u"着", u"zhao2"},
            {u"这件事不着边际。", u"着", u"zhuo2"},
            {u"我们都是学生。", u"都", u"dou1"},
            {u"北京是中国的首都。", u"首都", u"shou3 du1"},
            {u"他被选为班长。", u"为", u"wei2"},
            {u"我为你高兴。", u"为", u"wei4"},
            {u"我觉得很好。", u"觉", u"jue2"},
            {u"他在睡午觉。", u"午觉", u"wu3 jiao4"},
            {u"他睡了一觉。", u"一觉", u"yi2 jiao4"},
            {u"他很快乐。", u"快乐", u"kuai4 le4"},
            {u"他是乐队的鼓手。", u"乐队", u"yue4 dui4"},
            {u"我和你一起去。", u"和", u"he2"},
            {u"她在和面。", u"和", u"huo2"},
            {u"粥要搅和一下。", u"和", u"huo5"},
            {u"一唱一和。", u"和", u"he4"},
            {u"我只有一本书。", u"只", u"zhi3"},
            {u"我买了两只鸡。", u"只", u"zhi1"},
            {u"他的数学很好。", u"数", u"shu4"},
            {u"请你数一数。", u"数一数", u"shu3 yi5 shu3"},
            {u"这首歌的调子很好听。", u"调子", u"diao4 zi5"},
            {u"请把空调打开。", u"空调", u"kong1 tiao2"},
            {u"他发现了一个问题。", u"发", u"fa1"},
            {u"她剪了头发。", u"头发", u"tou2 fa4"},
            {u"这里交通很方便。", u"方便", u"fang1 bian4"},
            {u"这家店的东西很便宜。", u"便宜", u"pian2 yi5"},
            {u"他把球传给我。", u"传", u"chuan2"},
            {u"我在读他的自传。", u"自传", u"zi4 zhuan4"},
            {u"房子朝南。", u"朝", u"chao2"},
            {u"今天朝气蓬勃。", u"朝气", u"zhao1 qi4"},
            {u"这种花很香。", u"种", u"zhong3"},
            {u"农民在地里种树。", u"种", u"zhong4"},
            {u"他将来要当医生。", u"将来", u"jiang1 lai2"},
            {u"他是一名大将。", u"大将", u"da4 jiang4"},
            {u"他的成绩很差。", u"差", u"cha4"},
            {u"这两个数的差是五。", u"差", u"cha1"},
            {u"他明天出差。", u"出差", u"chu1 chai1"},
            {u"这里的空气很干。", u"干", u"gan1"},
            {u"你在干什么？", u"干", u"gan4"},
            {u"今天天气很好。", u"好", u"hao3"},
            {u"他的爱好是画画。", u"爱好", u"ai4 hao4"},
        };
        // Each row is named after its sentence, and no sentence repeats, so a failing row shows
        // which sentence was misread.
        for (const auto& row : rows) {
            const QString text = QString::fromUtf16(row.text);
            QTest::newRow(qPrintable(text))
                << text << QString::fromUtf16(row.part) << QString::fromUtf16(row.expected);
        }
    }
    void polyphones() { compareReadings(); }

    // 一 and 不 as said before the next syllable, and 一 where it is counted.
    void toneChanges_data() {
        addReadingColumns();
        // 一 reads yi2 before a fourth tone and yi4 before the other tones. As an ordinal, in a
        // number, in a date or doubled, it keeps yi1.
        QTest::newRow("一个") << u"我有一个苹果。"_s << u"一个"_s << u"yi2 ge4"_s;
        QTest::newRow("一天") << u"一天很快过去了。"_s << u"一天"_s << u"yi4 tian1"_s;
        QTest::newRow("一百") << u"一百块钱"_s << u"一百"_s << u"yi4 bai3"_s;
        QTest::newRow("一起") << u"我们一起走。"_s << u"一起"_s << u"yi4 qi3"_s;
        QTest::newRow("第一") << u"他是第一名。"_s << u"第一"_s << u"di4 yi1"_s;
        QTest::newRow("十一") << u"十一点了"_s << u"十一"_s << u"shi2 yi1"_s;
        QTest::newRow("一一") << u"一一说明"_s << u"一一"_s << u"yi1 yi1"_s;
        QTest::newRow("digits") << u"一九八五年"_s << u"一九八五"_s << u"yi1 jiu3 ba1 wu3"_s;
        QTest::newRow("初一") << u"初一见"_s << u"初一"_s << u"chu1 yi1"_s;
        QTest::newRow("date") << u"十一月一日上午"_s << u"十一月一日"_s
                              << u"shi2 yi1 yue4 yi1 ri4"_s;
        QTest::newRow("星期一") << u"星期一上午"_s << u"星期一"_s << u"xing1 qi1 yi1"_s;
        QTest::newRow("每一个") << u"每一个人"_s << u"每一个"_s << u"mei3 yi2 ge4"_s;
        // Between a doubled verb, 一 is neutral.
        QTest::newRow("看一看") << u"你看一看"_s << u"看一看"_s << u"kan4 yi5 kan4"_s;
        // At the end of 统一 or 唯一, and in 统一战线, 一 keeps yi1. In 同一个 it counts and changes to yi2.
        QTest::newRow("统一, at the end") << u"国家统一。"_s << u"统一"_s << u"tong3 yi1"_s;
        QTest::newRow("唯一的") << u"这是唯一的办法。"_s << u"唯一"_s << u"wei2 yi1"_s;
        QTest::newRow("统一战线") << u"统一战线"_s << u"统一战线"_s << u"tong3 yi1 zhan4 xian4"_s;
        QTest::newRow("一年一度") << u"一年一度的春节"_s << u"一年一度"_s << u"yi4 nian2 yi2 du4"_s;
        QTest::newRow("同一个 counts") << u"在同一个地方"_s << u"同一个"_s << u"tong2 yi2 ge4"_s;
        QTest::newRow("不一样") << u"这不一样。"_s << u"不一样"_s << u"bu4 yi2 yang4"_s;
        // 不 becomes bu2 only before a fourth tone. Before other tones and at the end it stays bu4,
        // and inside 对不起 it is neutral.
        QTest::newRow("不是") << u"我不是老师。"_s << u"不是"_s << u"bu2 shi4"_s;
        QTest::newRow("不好") << u"这样不好。"_s << u"不好"_s << u"bu4 hao3"_s;
        QTest::newRow("不 at the end") << u"你去不？"_s << u"不"_s << u"bu4"_s;
        QTest::newRow("对不起") << u"对不起，我来晚了。"_s << u"对不起"_s << u"dui4 bu5 qi3"_s;
        // Both changes meet here: 一 before bu4 becomes yi2, while 不 before the third-tone 小 keeps
        // bu4.
        QTest::newRow("一不小心") << u"一不小心摔倒了"_s << u"一不"_s << u"yi2 bu4"_s;
    }
    void toneChanges() { compareReadings(); }

    // Third tones stay as written: the voice changes them itself.
    void neutralTones_data() {
        addReadingColumns();
        // The part starts at 的, so only these four syllables are compared. Both 的 and 了 read as
        // neutral.
        QTest::newRow("了 的") << u"我买的书到了。"_s << u"的书到了"_s << u"de5 shu1 dao4 le5"_s;
        QTest::newRow("们") << u"同学们好"_s << u"同学们好"_s << u"tong2 xue2 men5 hao3"_s;
        QTest::newRow("子 as suffix") << u"桌子上有杯子。"_s << u"桌子"_s << u"zhuo1 zi5"_s;
        // 子 standing as a word keeps its third tone; only as a suffix is it neutral.
        QTest::newRow("子 as a word") << u"他有一子一女。"_s << u"子"_s << u"zi3"_s;
        // The full-width question marks lie inside the part but give no syllables, so the expected
        // string has none for them.
        QTest::newRow("么 吗 呢 吧") << u"什么？好吗？你呢？走吧。"_s << u"什么？好吗？你呢？走吧"_s
                                     << u"shen2 me5 hao3 ma5 ni3 ne5 zou3 ba5"_s;
        // 儿 after 点 reads er5. The 儿 of 哪儿 lies outside the part and is not compared.
        QTest::newRow("erhua") << u"他差点儿迟到，你去哪儿？"_s << u"差点儿"_s
                               << u"cha4 dian3 er5"_s;
        // The second syllable of a doubled family word is neutral.
        QTest::newRow("妈妈") << u"妈妈和爸爸"_s << u"妈妈和爸爸"_s << u"ma1 ma5 he2 ba4 ba5"_s;
        QTest::newRow("哥哥 姐姐") << u"哥哥姐姐"_s << u"哥哥姐姐"_s << u"ge1 ge5 jie3 jie5"_s;
        QTest::newRow("你好 keeps 3 3") << u"你好"_s << u"你好"_s << u"ni3 hao3"_s;
    }
    void neutralTones() { compareReadings(); }

    // Positions count UTF-16 units; a character outside the BMP takes two.
    void positions() {
        // Units: A 0, 行 1, the supplementary character 2–3, comma 4, 长 5, emoji 6–7, 大 8, space 9,
        // 一 10. The letter, punctuation, emoji and space give no syllable, which leaves five.
        const QString text = u"A行𠀀,长😀大 一"_s;
        const QList<Syllable> expected = {
            {1, 1, u"xing2"_s}, {2, 2, u"he1"_s},  {5, 1, u"zhang3"_s},
            {8, 1, u"da4"_s},   {10, 1, u"yi1"_s},
        };
        const QList<Syllable> found = mandarin::readingsOf(text);
        // Positions and lengths are checked for all five syllables, but the reading only for the
        // supplementary character.
        QCOMPARE(found.size(), expected.size());
        for (qsizetype i = 0; i < found.size(); ++i) {
            QCOMPARE(found[i].position, expected[i].position);
            QCOMPARE(found[i].length, expected[i].length);
        }
        QCOMPARE(found[1].pinyin, u"he1"_s);
    }

    // A text with no sentence end is read in pieces; none may lose or split a character.
    void longTextWithoutEnd() {
        // The 100 repeats hold 900 units and 800 syllables, with a two-unit character ending every
        // repeat.
        const QString unit = u"他们在银行工作𠀀"_s; // 8 characters, 9 UTF-16 units
        const QString text = unit.repeated(100);
        const QList<Syllable> found = mandarin::readingsOf(text);
        QCOMPARE(found.size(), 800);
        qsizetype position = 0;
        // Each syllable must start where the previous one ended, so no unit is skipped, counted
        // twice or cut. The final sum must reach the end of the text.
        for (const Syllable& s : found) {
            QCOMPARE(s.position, position);
            position += s.length;
        }
        QCOMPARE(position, text.size());
        // text.right(unit.size()) is exactly the last repeat, read here as a separate short text.
        QCOMPARE(readingsWithin(text.right(unit.size()), u"银行"_s), u"yin2 hang2"_s);
    }

    // The data files are read field by field; a damaged one is refused whole, never read
    // past its end.
    void damagedDataIsRefused_data() {
        // Both resource files meet seven kinds of damage, fourteen rows in all. mid(11) drops the
        // leading :/mandarin/, so a row is named like readings.bin, half.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("damage");
        for (const char* file : {":/mandarin/readings.bin", ":/mandarin/polyphones.bin"})
            for (const char* damage :
                 {"none", "half", "last byte cut", "byte added", "magic", "version", "header only"})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(file).mid(11),
                                                                      QLatin1String(damage))))
                    << QString::fromLatin1(file) << QString::fromLatin1(damage);
    }
    void damagedDataIsRefused() {
        QFETCH(QString, file);
        QFETCH(QString, damage);
        QByteArray bytes = QResource(file).uncompressedData();
        // The file must be larger than 1000 bytes, so that halving it and keeping only 12 bytes
        // both leave it shorter than it was.
        QVERIFY(bytes.size() > 1000);
        // In turn the damage is: cut in half, lose the final byte, gain a trailing zero byte, a
        // wrong first byte, the byte at index 4 set to 9, or only the first 12 bytes kept. Only
        // none leaves the file whole.
        if (damage == u"half")
            bytes.truncate(bytes.size() / 2);
        else if (damage == u"last byte cut")
            bytes.chop(1);
        else if (damage == u"byte added")
            bytes.append('\0');
        else if (damage == u"magic")
            bytes[0] = 'X';
        else if (damage == u"version")
            bytes[4] = 9;
        else if (damage == u"header only")
            bytes.truncate(12);
        // A fresh object loads the bytes in each row, so no data loaded earlier can affect the
        // result.
        const bool loaded = file.contains(u"readings") ? mandarin::ReadingTables().load(bytes)
                                                       : mandarin::PolyphoneModel().load(bytes);
        // load must return true for the untouched file and false for every damaged one.
        QCOMPARE(loaded, damage == u"none");
    }

    // Texts with no Han characters, including an empty QString and a high surrogate with no low
    // one after it. readingsOf must return nothing for each.
    void nothingToRead_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("English") << u"Hello, world 123."_s;
        QTest::newRow("punctuation and emoji") << u"，。！？😀"_s;
        QTest::newRow("kana and hangul") << u"ひらがな한글"_s;
        QTest::newRow("lone surrogate") << QString(QChar(0xd840));
    }
    void nothingToRead() {
        QFETCH(QString, text);
        QVERIFY(mandarin::readingsOf(text).isEmpty());
    }
};

// A main without a GUI is enough, since these tests use no widgets.
QTEST_GUILESS_MAIN(TestPinyin)
#include "tst_pinyin.moc"
