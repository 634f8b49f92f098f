/*
 * Checks how a book's text is cut into chapters at heading lines, how chapter file names are
 * formed, how speech markup is broken into passages and wrapped into subtitle lines, how a voice's
 * sentence events become timed cues written as LRC and SRT, and how lame's encoder delay is read
 * back from an MP3. Each `_data` slot adds columns and rows that QTest feeds, row by row, to the
 * slot of the same name. Several tests join every chapter's text and compare it with the input, so
 * splitting must keep each character exactly once. The helpers reduce results to strings or lists
 * so QCOMPARE can print any difference. One temporary directory serves the tests that write files.
 */
#include "chapters.h"
#include "markup.h"
#include "subtitles.h"
#include "textfile.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// "NN|heading" for each chapter, the way a listing shows them.
QStringList outline(const QList<Chapters::Chapter>& chapters) {
    QStringList lines;
    for (const Chapters::Chapter& chapter : chapters)
        lines << u"%1|%2"_s.arg(chapter.number).arg(chapter.heading);
    return lines;
}

// Keeps only each passage's text and drops its position and length, so passage lists compare as
// plain strings.
QStringList texts(const QList<Subtitles::Passage>& passages) {
    QStringList found;
    for (const Subtitles::Passage& passage : passages)
        found << passage.text;
    return found;
}

// Every character a listener hears, each with how it is spoken.
QList<std::pair<QChar, SpeechStyle>> heard(const QString& markup) {
    QList<std::pair<QChar, SpeechStyle>> characters;
    // Tags yield no characters and whitespace is skipped, so two results compare equal when every
    // visible character is heard with the same style, wherever the line breaks fall.
    for (const SpeechSegment& segment : parseSpeechMarkup(markup))
        if (segment.kind == SpeechSegment::Kind::Text)
            for (const QChar c : segment.text)
                if (!c.isSpace())
                    characters.append({c, segment.style});
    return characters;
}

// What a reader sees of a text: its characters, without the spaces and line breaks that
// wrapping may take or join.
QString withoutSpaces(QString text) {
    // Only ASCII spaces and '\n' are removed; full-width spaces and tabs stay and still count.
    text.remove(u' ');
    text.remove(u'\n');
    return text;
}

} // namespace

// QTest runs the private slots in the order they are declared. m_dir lives as long as the test
// object, so the files written by the file-name and MP3 tests go away with it.
class TestChapters : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

  private slots:
    // The fixture book: Chinese and English headings of several kinds, a preface, and lines
    // that speak of chapters without being headings.
    void fixtureBook_data() {
        // index selects a chapter from the split, number is its expected number, stem is
        // fileStem's result with width 1 and the book title, and lastLine is the chapter text's
        // final line.
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("lastLine");

        // Each row takes the next index, so rows must stay in book order; inserting one shifts
        // every row after it.
        int i = 0;
        // The preface has number 0 and no heading, so its stem takes the title passed to fileStem.
        // Width 1 still gives two digits, as "01 序" in the next row shows.
        QTest::newRow("preface") << i++ << 0 << u"00 长夜"_s
                                 << u"这是一个关于长夜的故事，写给睡不着的人。"_s;
        QTest::newRow("序") << i++ << 1 << u"01 序"_s
                            << u"这是一本很短的书。It is a very short book."_s;
        QTest::newRow("第一章 with title")
            << i++ << 2 << u"02 第一章 风起"_s << u"第一章讲的是一个夏天的故事。"_s;
        QTest::newRow("第12章") << i++ << 3 << u"03 第12章"_s << u"月亮升起来了。"_s;
        QTest::newRow("Chapter 3")
            << i++ << 4 << u"04 Chapter 3"_s << u"Chapter 3 was the shortest of them all."_s;
        QTest::newRow("CHAPTER IV. with title")
            << i++ << 5 << u"05 CHAPTER IV. The Storm"_s << u"Rain fell on the town."_s;
        QTest::newRow("title a file name refuses")
            << i++ << 6 << u"06 Chapter 5 Night Day"_s << u"Night turned into day."_s;
        QTest::newRow("尾声") << i++ << 7 << u"07 尾声"_s << u"天亮了。"_s;
        QTest::newRow("后记") << i++ << 8 << u"08 后记"_s << u"谢谢你读完这本书。"_s;
    }
    void fixtureBook() {
        QFETCH(int, index);
        QFETCH(int, number);
        QFETCH(QString, stem);
        QFETCH(QString, lastLine);

        const QString text = readSourceText(QStringLiteral(TEST_DATA "/book.txt"));
        const QList<Chapters::Chapter> chapters =
            Chapters::split(text, Chapters::defaultHeadingPattern());
        // One preface and eight headings: the lines that only mention a chapter, such as the one
        // that opens with 第一章, must not start one.
        QCOMPARE(chapters.size(), 9);
        const Chapters::Chapter& chapter = chapters[index];
        QCOMPARE(chapter.number, number);
        QCOMPARE(Chapters::fileStem(chapter, 1, u"长夜"_s), stem);
        // The heading is read aloud as the chapter's first line.
        QCOMPARE(chapter.text.section(u'\n', 1, 1).trimmed(),
                 number == 0 ? u"长夜 The Long Night"_s : chapter.heading);
        // The last section must be prose, so a chapter's text ends without the line break that
        // separates it from the next heading.
        QCOMPARE(chapter.text.section(u'\n', -1), lastLine);
    }

    void nothingLostBetweenChapters() {
        const QString text = readSourceText(QStringLiteral(TEST_DATA "/book.txt"));
        QString joined;
        for (const Chapters::Chapter& chapter :
             Chapters::split(text, Chapters::defaultHeadingPattern()))
            joined += chapter.text;
        // Exact equality means split neither drops nor repeats any character, the line breaks at
        // the cuts included.
        QCOMPARE(joined, text);
    }

    // Books as people download them: a table of contents at the top (GB18030), numerals
    // written with ○ and lines indented by full-width spaces, files joined with cat (a
    // byte-order mark before each), an English classic.
    void realBooks_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("chapters");

        // The file is GB18030. Its table of contents lists the same headings as the chapters, yet
        // those entries stay in chapter 0, which has no heading.
        QTest::newRow("contents") << u"xiyouji-contents-gb18030.txt"_s
                                  << QStringList{u"0|"_s,
                                                 u"1|第一回　灵根孕育源流出　心性修持大道生"_s,
                                                 u"2|第二回　悟彻菩提真妙理　断魔归本合元神"_s,
                                                 u"3|第三回　四海千山皆拱伏　九幽十类尽除名"_s};
        // ○ stands as a digit in 第一○回 and 第一○○回. The outline's numbers count chapters from 1 in
        // order and are not the numerals: 第九回 is chapter 1.
        QTest::newRow("○ numerals")
            << u"xiyouji-numerals.txt"_s
            << QStringList{u"1|第九回　陈光蕊赴任逢灾　江流僧复仇报本"_s,
                           u"2|第一○回　老龙王拙计犯天条　魏丞相遗书托冥吏"_s,
                           u"3|第一一回　还受生唐王遵善果　度孤魂萧瑀正空门"_s,
                           u"4|第一○○回　径回东土　五圣成真"_s};
        // A byte-order mark starts each joined file. The headings show none, yet the joined text
        // below still equals the input, so the marks stay in the chapter text. The third heading
        // uses a full-width digit.
        QTest::newRow("joined files")
            << u"joined-chapters.txt"_s
            << QStringList{u"1|第一章 风起"_s, u"2|第二章 他来了，又走了"_s, u"3|第３章"_s};
        QTest::newRow("English") << u"loomings.txt"_s
                                 << QStringList{u"1|CHAPTER 1. Loomings."_s,
                                                u"2|CHAPTER 2. The Carpet-Bag."_s};
    }
    void realBooks() {
        QFETCH(QString, file);
        QFETCH(QStringList, chapters);
        const QString text = readSourceText(QStringLiteral(TEST_DATA "/") + file);
        const QList<Chapters::Chapter> found =
            Chapters::split(text, Chapters::defaultHeadingPattern());
        QCOMPARE(outline(found), chapters);
        QString joined;
        for (const Chapters::Chapter& chapter : found)
            joined += chapter.text;
        // The join must match even with the byte-order marks and the GB18030 decoding.
        QCOMPARE(joined, text);
    }

    // The table of contents is read with the front matter, not lost.
    void contentsReadBeforeTheChapters() {
        const QString text =
            readSourceText(QStringLiteral(TEST_DATA "/xiyouji-contents-gb18030.txt"));
        // The first chapter is the front matter. Six line breaks, ending on the last contents
        // entry, show that the whole table of contents stays there and the real 第一回 starts chapter
        // 1.
        const QString front = Chapters::split(text, Chapters::defaultHeadingPattern()).first().text;
        QCOMPARE(front.count(u'\n'), 6);
        QVERIFY(front.endsWith(u"\n第三回　四海千山皆拱伏　九幽十类尽除名"_s));
    }

    // Each chapter is spoken as it is within the whole book: markup open across a cut holds
    // on both sides of it and nothing of it is read aloud.
    void markupAcrossChapters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");

        // The opening line holds only a tag, so it forms no chapter of its own; the three headings
        // give the three chapters.
        QTest::newRow("rate around the book")
            << u"\n<rate absspeed=\"-10\">\n第一章\n甲\n第二章\n乙\n第三章\n丙\n</rate>"_s << 3;
        QTest::newRow("opened on the heading line")
            << u"\n<emph>第一章\n甲\n第二章\n乙</emph>\n第三章\n丙"_s << 3;
        // Four chapters: 序, 第一章, 第二章 and 尾声. The voice and rate tags stay open across all of them,
        // and the pitch tag across one cut.
        QTest::newRow("nested, one closed within a chapter")
            << u"\n<voice required=\"Name=x\"><rate speed=\"2\">\n序\n甲\n第一章\n"
               u"<pitch middle=\"5\">乙\n第二章\n丙</pitch>丁</rate>\n尾声\n戊</voice>"_s
            << 4;
        // A self-closing tag sets a style that holds to the end of the text, over later cuts,
        // without any closing tag.
        QTest::newRow("empty form that holds to the end")
            << u"\n<volume level=\"50\"/>\n第一章\n甲\n第二章\n<rate speed=\"3\"/>乙\n第三章\n丙"_s
            << 3;
        // These angle brackets are not taken as markup, so the line with them before the first
        // heading is read aloud and forms a third, preface chapter. Compare the first row, where a
        // tag alone forms none.
        QTest::newRow("text that only looks like markup")
            << u"\n<b>\n第一章\n甲 a < b\n第二章\n乙 </b> </p>"_s << 3;
    }
    void markupAcrossChapters() {
        QFETCH(QString, text);
        QFETCH(int, count);
        const QList<Chapters::Chapter> chapters =
            Chapters::split(text, Chapters::defaultHeadingPattern());
        // Each chapter is parsed on its own, so a style opened before a cut must still reach the
        // text after it, and no tag may be heard as text.
        QCOMPARE(chapters.size(), count);
        QList<std::pair<QChar, SpeechStyle>> inChapters;
        for (const Chapters::Chapter& chapter : chapters)
            inChapters += heard(chapter.text);
        QCOMPARE(inChapters, heard(text));
    }

    void headingLines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("heading");

        // Headings may carry full-width digits, ○ or 廿, spaces inside or around them, a full-width
        // indent, or a title after a colon or a full stop.
        for (const QString& line : {u"第一章 风起"_s,
                                    u"第12章"_s,
                                    u"第 三 回"_s,
                                    u"第十二章：归来"_s,
                                    u"第一章风起云涌"_s,
                                    u"第１２章"_s,
                                    u"Chapter 3"_s,
                                    u"CHAPTER III"_s,
                                    u"chapter twelve"_s,
                                    u"Chapter 1. Loomings"_s,
                                    u"CHAPTER I."_s,
                                    u"Chapter 7: Mr. Smith Goes Home"_s,
                                    u"序"_s,
                                    u"序章"_s,
                                    u"  尾声  "_s,
                                    u"后记"_s,
                                    u"尾声 新的开始"_s,
                                    u"Prologue"_s,
                                    u"第一○回"_s,
                                    u"第一○○回　径回东土　五圣成真"_s,
                                    u"第廿一回"_s,
                                    u"\u3000\u3000第三章 归来"_s,
                                    u"第十章 他来了，又走了"_s,
                                    u"CHAPTER 1. Loomings."_s})
            QTest::newRow(qPrintable(u"heading: "_s + line)) << line << true;
        // These differ from headings by prose around the chapter word, by a final 。 or a sentence
        // after "Chapter 3.", or by a bare word such as "Chapter". The empty line is no heading
        // either.
        for (const QString& line :
             {u"第一章讲的是一个夏天的故事。"_s, u"这是第一章。"_s, u"第一章很长，第二章很短"_s,
              u"Chapter 3 was the shortest of them all."_s, u"In chapter 3 we meet him."_s,
              u"Chapters"_s, u"Chapter"_s, u"序幕拉开了，大家都来了。"_s, u"尾声渐近"_s,
              u"后记里写了很多话，"_s, u"Prologue, epilogue and all."_s, u""_s,
              u"第十章 他来了，又走了。"_s, u"Chapter 3. It was late, and I was tired."_s})
            QTest::newRow(qPrintable(u"prose: "_s + line)) << line << false;
    }
    void headingLines() {
        QFETCH(QString, line);
        QFETCH(bool, heading);
        // The pattern gets a single line. The row with spaces around 尾声 shows that it must allow
        // surrounding whitespace itself.
        QCOMPARE(Chapters::defaultHeadingPattern().match(line).hasMatch(), heading);
    }

    void split_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pattern"); // empty: the default headings
        QTest::addColumn<QStringList>("chapters");

        // A preface of only whitespace yields no chapter, so numbering starts at 1.
        QTest::newRow("blank preface dropped")
            << u"\n   \n\t\n第一章\n甲"_s << QString() << QStringList{u"1|第一章"_s};
        QTest::newRow("heading first")
            << u"\n序\n甲\n第一章\n乙"_s << QString() << QStringList{u"1|序"_s, u"2|第一章"_s};
        QTest::newRow("no heading: one chapter")
            << u"\n甲\n乙"_s << QString() << QStringList{u"0|"_s};
        // Headings on consecutive lines each start a chapter, even when the first holds nothing
        // but its heading.
        QTest::newRow("headings back to back")
            << u"\n第一卷\n第一章\n甲"_s << QString() << QStringList{u"1|第一卷"_s, u"2|第一章"_s};
        // Text before the first heading is chapter 0 even when the input does not begin with a
        // line break.
        QTest::newRow("text without the leading line break")
            << u"前言之前\n第一章\n甲"_s << QString() << QStringList{u"0|"_s, u"1|第一章"_s};
        // The first run of headings, with only a full-width space line between them and the same
        // headings following, is taken for a table of contents and kept in chapter 0.
        QTest::newRow("contents before the chapters")
            << u"\n目录\n第一章 甲\n　\n第二章 乙\n第一章 甲\n文\n第二章 乙\n文"_s << QString()
            << QStringList{u"0|"_s, u"1|第一章 甲"_s, u"2|第二章 乙"_s};
        // Here the headings have prose between them, so the repeated 第一章 under a new part is a
        // real chapter and all four are kept.
        QTest::newRow("numbering that starts again is no contents")
            << u"\n第一部\n第一章\n甲\n第二部\n第一章\n乙"_s << QString()
            << QStringList{u"1|第一部"_s, u"2|第一章"_s, u"3|第二部"_s, u"4|第一章"_s};
        // The recorded heading is what a listener hears: the silence tag is dropped and &amp;
        // becomes &.
        QTest::newRow("heading as read: tags left out, entities decoded")
            << u"\n第一章 风起<silence msec=\"2000\"/>\n甲\nChapter 2: Tom &amp; Jerry\n乙"_s
            << QString() << QStringList{u"1|第一章 风起"_s, u"2|Chapter 2: Tom & Jerry"_s};
        QTest::newRow("byte-order mark of a joined file")
            << u"\n\uFEFF第一章\n甲\n\uFEFF第二章\n乙"_s << QString()
            << QStringList{u"1|第一章"_s, u"2|第二章"_s};
        // A heading inside an XML comment is not read, so it starts no chapter.
        QTest::newRow("heading inside a comment")
            << u"\n第一章\n甲\n<!--\n第二章\n-->\n乙"_s << QString() << QStringList{u"1|第一章"_s};
        // Markup with no text before the first heading is dropped like a blank preface.
        QTest::newRow("markup alone before the first heading")
            << u"\n<rate absspeed=\"-10\">\n第一章\n甲</rate>"_s << QString()
            << QStringList{u"1|第一章"_s};
        // The given pattern alone decides: 第一章 no longer matches, so it stays in chapter 0.
        QTest::newRow("own pattern replaces the default")
            << u"\n第一章\n甲\nPart 2\n乙"_s << u"^Part \\d+$"_s
            << QStringList{u"0|"_s, u"1|Part 2"_s};
    }
    void split() {
        QFETCH(QString, text);
        QFETCH(QString, pattern);
        QFETCH(QStringList, chapters);
        const QList<Chapters::Chapter> found =
            Chapters::split(text, pattern.isEmpty() ? Chapters::defaultHeadingPattern()
                                                    : QRegularExpression(pattern));
        QCOMPARE(outline(found), chapters);
    }

    void fileStems_data() {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("stem");

        // The colon, slash, backslash, wildcards, quote, angle brackets and bar are removed or
        // become spaces. Runs of spaces shrink to one and the ends are trimmed, leaving "A B".
        QTest::newRow("separators and wildcards")
            << 3 << u"Chapter 5: A/B \\ *?\"<>|"_s << 2 << u"03 Chapter 5 A B"_s;
        // Tabs and control characters such as BEL turn into single spaces.
        QTest::newRow("control characters and tabs")
            << 4 << u"第\t四\u0007章"_s << 2 << u"04 第 四 章"_s;
        // Trailing dots are removed from the stem.
        QTest::newRow("trailing dots") << 1 << u"CHAPTER I."_s << 2 << u"01 CHAPTER I"_s;
        // With nothing left of the heading, the stem is the number alone, with no trailing space.
        QTest::newRow("nothing left") << 7 << u"???"_s << 2 << u"07"_s;
        // Width 3 pads the number to three digits.
        QTest::newRow("wide numbers for long books") << 7 << u"序"_s << 3 << u"007 序"_s;
    }
    void fileStems() {
        QFETCH(int, number);
        QFETCH(QString, heading);
        QFETCH(int, width);
        QFETCH(QString, stem);
        QCOMPARE(Chapters::fileStem({number, heading, QString()}, width, QString()), stem);
    }

    void longHeadingFitsAFileName_data() {
        QTest::addColumn<QString>("unit");
        QTest::newRow("Chinese") << u"章"_s;
        QTest::newRow("beyond the basic plane") << u"𠀀"_s;
    }
    void longHeadingFitsAFileName() {
        QFETCH(QString, unit);
        // 章 takes 3 bytes in UTF-8, and 𠀀 takes 4 bytes and two UTF-16 units, so the cut is
        // measured in bytes and must not split a pair. At 160 bytes, 𠀀 allows at most 39
        // characters after "01 ", that is 78 units, which passes the check of more than 40.
        const QString stem = Chapters::fileStem({1, unit.repeated(200), QString()}, 2, QString());
        // Room for ".mp3" and the hidden name a file has while it is written.
        QVERIFY(stem.toUtf8().size() <= 160);
        // This bound keeps the cut from being much shorter than the byte limit needs.
        QVERIFY(stem.size() > 40);
        QVERIFY(!stem.back().isHighSurrogate());
        // The longest name written for a chapter, with its leading dot and partial suffix, must be
        // accepted by the file system holding the temporary directory.
        const QString path = m_dir.filePath(u".%1.mp3.0123abcd.partial"_s.arg(stem));
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    }

    void passages_data() {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QStringList>("passages");

        // A heading on its own line is a passage of its own even without a closing stop.
        QTest::newRow("a heading stays apart")
            << u"\n第一章 风起\n风从北方吹来。"_s
            << QStringList{u"第一章 风起"_s, u"风从北方吹来。"_s};
        // A closing quote stays with the stop before it, and book-title brackets stay inside their
        // sentence.
        QTest::newRow("quotes and brackets as written")
            << u"“你好。”他说。《书名》很好。「走吧！」"_s
            << QStringList{u"“你好。”"_s, u"他说。"_s, u"《书名》很好。"_s, u"「走吧！」"_s};
        // Runs of stops such as ？！…… end a single passage.
        QTest::newRow("stops run together")
            << u"真的吗？！……他问。"_s << QStringList{u"真的吗？！……"_s, u"他问。"_s};
        // The full-width indent, trailing space and \r\n are trimmed away.
        QTest::newRow("paragraph indent")
            << u"\n\u3000\u3000天亮了。 \r\n"_s << QStringList{u"天亮了。"_s};
        // Tags split nothing: with no stop between them, the texts inside and outside the voice
        // tag join into one passage.
        QTest::newRow("tags left out")
            << u"<silence msec=\"500\"/>你好<voice required=\"Name=x\">再见</voice>"_s
            << QStringList{u"你好再见"_s};
        // A paragraph tag ends a passage even without a stop.
        QTest::newRow("a paragraph tag ends a cue")
            << u"<p>第一段</p><p>第二段</p>"_s << QStringList{u"第一段"_s, u"第二段"_s};
        // Entities are decoded a single time, so &amp;amp; becomes &amp;, and decimal and hex
        // forms both decode. The unknown <b> tags are kept as text, in a passage after the 。.
        QTest::newRow("entities decoded once, unknown tags read")
            << u"a &lt;tag&gt; &amp;amp; &#20320;&#x597D;。<b>粗</b>"_s
            << QStringList{u"a <tag> &amp; 你好。"_s, u"<b>粗</b>"_s};
        // Mr., Dr. and single initials do not end a sentence; Hart. followed by a capital does.
        QTest::newRow("abbreviations and initials")
            << u"Mr. Smith met Dr. Jones and J. R. Hart. They talked."_s
            << QStringList{u"Mr. Smith met Dr. Jones and J. R. Hart."_s, u"They talked."_s};
        // A stop followed by a lower-case word does not end the sentence, nor does a decimal
        // point. "..." before the capital "Yes" does.
        QTest::newRow("lower case goes on")
            << u"\"Oh!\" she said. Pi is 3.14 or so... Yes."_s
            << QStringList{u"\"Oh!\" she said."_s, u"Pi is 3.14 or so..."_s, u"Yes."_s};
        // Chinese lines broken by wrapping are joined without a space.
        QTest::newRow("Chinese wrapped at a width")
            << u"\n从前有座山，山里有座庙，庙里有个老和尚在给小和尚讲故事，\n讲的是什么呢？"_s
            << QStringList{
                   u"从前有座山，山里有座庙，庙里有个老和尚在给小和尚讲故事，讲的是什么呢？"_s};
        // Only a tag and an ellipsis: nothing is left to read, so no passage comes out.
        QTest::newRow("markup only") << u"\n<silence msec=\"500\"/>\n……\n"_s << QStringList{};
    }
    void passages() {
        QFETCH(QString, markup);
        QFETCH(QStringList, passages);
        QCOMPARE(texts(Subtitles::passages(markup)), passages);
    }

    // A poem keeps its lines; English wrapped at 72 columns keeps its sentences.
    void fixturePassages_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("passages");

        // Each line of the poem becomes a passage because it ends in a comma or stop. The angle
        // brackets in the last line stay as text.
        QTest::newRow("poem") << u"poem.txt"_s
                              << QStringList{u"第一章 静夜思"_s,
                                             u"床前明月光，"_s,
                                             u"疑是地上霜。"_s,
                                             u"举头望明月，"_s,
                                             u"低头思故乡。"_s,
                                             u"“你好。”"_s,
                                             u"他说。"_s,
                                             u"《静夜思》很好。"_s,
                                             u"Mr. Li and Dr. Wang read <poems> aloud."_s};
        // Lines wrapped inside a sentence are joined with a single space, and "--" does not end a
        // sentence.
        QTest::newRow("wrapped prose")
            << u"loomings.txt"_s
            << QStringList{u"CHAPTER 1. Loomings."_s,
                           u"Call me Ishmael."_s,
                           u"Some years ago--never mind how long precisely--having little or no "
                           u"money in my purse, and nothing particular to interest me on shore, "
                           u"I thought I would sail about a little and see the watery part of "
                           u"the world."_s,
                           u"It is a way I have of driving off the spleen."_s,
                           u"CHAPTER 2. The Carpet-Bag."_s,
                           u"I stuffed a shirt or two into my old carpet-bag, tucked it under my "
                           u"arm, and started for Cape Horn and the Pacific."_s};
    }
    void fixturePassages() {
        QFETCH(QString, file);
        QFETCH(QStringList, passages);
        QCOMPARE(texts(Subtitles::passages(readSourceText(QStringLiteral(TEST_DATA "/") + file))),
                 passages);
    }

    // Where a passage stands in the markup, for the voice's events to time it.
    void passageSpans() {
        // Positions and lengths count UTF-16 units of the raw markup.
        const QString markup = u"<rate speed=\"2\">“你&amp;好。”</rate>他说。"_s;
        const QList<Subtitles::Passage> found = Subtitles::passages(markup);
        QCOMPARE(found.size(), 2);
        // The span covers the entity as written, "&amp;", not the decoded "&", and leaves the
        // surrounding rate tag out.
        QCOMPARE(markup.mid(found[0].position, found[0].length), u"“你&amp;好。”"_s);
        QCOMPARE(markup.mid(found[1].position, found[1].length), u"他说。"_s);
    }

    void wrap_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxWidth");
        QTest::addColumn<QStringList>("wholeWords"); // each must stand on one line

        // Widths are in the units of Subtitles::width, the same function the checks below use.
        QTest::newRow("short stays whole")
            << u"天亮了。"_s << Subtitles::LineWidth << QStringList{u"天亮了。"_s};
        QTest::newRow("English at spaces")
            << u"The wind rose in the night and the rain fell on the little town by the sea."_s
            << Subtitles::LineWidth << QStringList{u"little"_s, u"night"_s, u"town"_s};
        QTest::newRow("Chinese after the comma")
            << u"我们今天去北京大学看望老朋友，然后大家一起去吃晚饭。"_s << Subtitles::LineWidth
            << QStringList{u"我们今天去北京大学看望老朋友，"_s, u"然后大家一起去吃晚饭。"_s};
        QTest::newRow("Chinese words without punctuation")
            << u"我们今天去北京大学看望老朋友然后一起吃晚饭"_s << 8 * 6
            << QStringList{u"北京"_s, u"大学"_s, u"老朋友"_s, u"然后"_s, u"晚饭"_s};
        // The closing quote must not start a line, so the break before it has to move. Listing it
        // only requires that it appear.
        QTest::newRow("no closing mark starts a line")
            << u"他说：“今天真好。”然后他们就走了很远很远的路。"_s << 8 * 9 << QStringList{u"”"_s};
        // A single word wider than the line still has to be cut to fit, and with no whole words
        // listed the evenness check is skipped.
        QTest::newRow("a word wider than a line")
            << u"Pneumonoultramicroscopicsilicovolcanoconiosis"_s << 3 * 20 << QStringList{};
    }
    void wrap() {
        QFETCH(QString, text);
        QFETCH(int, maxWidth);
        QFETCH(QStringList, wholeWords);

        const QStringList lines = Subtitles::wrap(text, maxWidth);
        // Joined with the spaces removed, the lines must give back the text with its spaces
        // removed, so wrapping only moves breaks and spaces.
        QCOMPARE(withoutSpaces(lines.join(QString())), withoutSpaces(text));
        for (const QString& line : lines) {
            QVERIFY2(Subtitles::width(line) <= maxWidth, qPrintable(line));
            QVERIFY2(!line.isEmpty() && line == line.trimmed(), qPrintable(line));
            // No line may start with Chinese closing punctuation.
            QVERIFY2(!QStringView(u"，。、：；！？”）》").contains(line.front()), qPrintable(line));
        }
        for (const QString& word : wholeWords)
            QVERIFY2(std::any_of(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.contains(word); }),
                     qPrintable(lines.join(u" | "_s)));
        // Lines of about even width: the last one is not a stub.
        if (lines.size() > 1 && !wholeWords.isEmpty())
            QVERIFY2(Subtitles::width(lines.last()) * 3 >= maxWidth,
                     qPrintable(lines.join(u" | "_s)));
    }

    void cues() {
        // In UTF-16 units the heading sits at 1–6, wind is 8, quote is 15 and said is 20.
        const QString markup = u"\n第一章 风起\n风从北方吹来。“你好。”他说。"_s;
        const int wind = int(markup.indexOf(u"风从"));
        const int quote = int(markup.indexOf(u"“"));
        const int said = int(markup.indexOf(u"他"));
        // As a voice tells them: out of order, and one for a word inside the heading.
        const QList<Subtitles::Sentence> told{
            {44100, said, 3}, {0, 1, 13}, {22050, wind, 7}, {6000, 5, 2}};
        // The arguments are the total frames (66150, three seconds), the sample rate (22050) and
        // the encoder delay in frames (1105).
        const QList<Subtitles::Cue> cues = Subtitles::cues(markup, told, 66150, 22050, 1105);
        QStringList shown;
        QList<qint64> starts;
        for (const Subtitles::Cue& cue : cues) {
            shown << cue.text;
            starts << cue.startMs;
        }
        QCOMPARE(shown,
                 (QStringList{u"第一章 风起"_s, u"风从北方吹来。"_s, u"“你好。”"_s, u"他说。"_s}));
        // 1105 frames of delay are 50 ms at 22050 Hz. The quote, told of by no event, is
        // placed by its share of the text between the events around it.
        const qint64 quoteFrame = 22050 + 22050 * (quote - wind) / (said - wind);
        // Each start is (frame + 1105) × 1000 / 22050, truncated: 1105 gives 50, 23155 gives 1050
        // and 45205 gives 2050.
        QCOMPARE(starts, (QList<qint64>{50, 1050, (quoteFrame + 1105) * 1000 / 22050, 2050}));
        // A cue ends where the next one starts, and the last ends at the total: 67255 frames, or
        // 3050 ms.
        QCOMPARE(cues[0].endMs, 1050);
        QCOMPARE(cues.last().endMs, 3050);
    }

    void lrcLines() {
        // Times are in milliseconds. The last cue starts 59.995 s into minute 60.
        const QList<Subtitles::Cue> cues{{0, 1000, u"你好。"_s},
                                         {61234, 62000, u"Hello."_s},
                                         {3600 * 1000 + 59995, 3700 * 1000, u"很久以后。"_s}};
        // Times become [mm:ss.xx] in hundredths, with minutes counting past 59 and no hours.
        // 61.234 s shows as 01:01.23, while 60:59.995 rounds up and carries to 61:00.00.
        QCOMPARE(Subtitles::lrc(cues),
                 u"[00:00.00]你好。\n[01:01.23]Hello.\n[61:00.00]很久以后。\n"_s);
    }

    void srtCues() {
        const QString longLine = u"我们今天去北京大学看望老朋友，然后大家一起去吃晚饭，"
                                 u"吃完晚饭以后我们又去公园散步，一直走到很晚才回家。"_s;
        // 3723004 ms is 1 h 2 min 3 s 4 ms, shown as 01:02:03,004.
        const QList<Subtitles::Cue> cues{{500, 2000, u"你好。"_s}, {3723004, 3733004, longLine}};
        const QString srt = Subtitles::srt(cues);
        // Blocks are separated by a blank line, and each holds an index, a time line and the text
        // lines.
        const QStringList blocks = srt.split(u"\n\n"_s, Qt::SkipEmptyParts);
        // The long sentence needs three lines: two cues share its time.
        QCOMPARE(blocks.size(), 3);
        QCOMPARE(blocks[0], u"1\n00:00:00,500 --> 00:00:02,000\n你好。"_s);
        QVERIFY2(blocks[1].startsWith(u"2\n01:02:03,004 --> 01:02:0"_s), qPrintable(blocks[1]));
        // Three line breaks mean two text lines in the first of the two cues; the third cue holds
        // the last line.
        QCOMPARE(blocks[1].count(u'\n'), 3);
        QVERIFY2(blocks[2].startsWith(u"3\n01:02:0"_s), qPrintable(blocks[2]));
        QVERIFY(blocks[2].section(u'\n', 1, 1).endsWith(u" --> 01:02:13,004"_s));
        // The second cue starts where the first ends.
        QCOMPARE(blocks[2].section(u'\n', 1, 1).left(12), blocks[1].section(u'\n', 1, 1).mid(17));
        QString shown;
        for (const QString& block : blocks.mid(1))
            shown += block.section(u'\n', 2);
        // The text lines of the two cues, without spaces, give back the whole sentence.
        QCOMPARE(withoutSpaces(shown), longLine);
    }

    // Whether the MP3 tells players to skip lame's delay decides where its sound lies.
    void mp3Delay_data() {
        QTest::addColumn<QStringList>("lameOptions");
        QTest::addColumn<qint64>("delay");
        // lame writes an information frame unless given -t. A player that reads it skips the
        // delay, so no delay is added to the cue times.
        QTest::newRow("information frame") << QStringList{u"-b"_s, u"64"_s} << qint64(0);
        // An ID3v2 tag comes before the information frame, which must still be found.
        QTest::newRow("information frame after an ID3v2 tag")
            << QStringList{u"-b"_s, u"64"_s, u"--id3v2-only"_s, u"--tt"_s, u"标题"_s} << qint64(0);
        // Without the frame, players play the delay too, so 1105 frames are added.
        QTest::newRow("none") << QStringList{u"-t"_s} << qint64(1105);
    }
    void mp3Delay() {
        QFETCH(QStringList, lameOptions);
        QFETCH(qint64, delay);
        const QString mp3 = m_dir.filePath(u"delay.mp3"_s);
        QProcess lame;
        // -r takes raw PCM from stdin ("-"), -s 22.05 sets 22050 Hz, -m m makes it mono and -S
        // silences progress output. The lame program must be found on the PATH or the start fails.
        lame.start(u"lame"_s, QStringList{u"-S"_s, u"-r"_s, u"-s"_s, u"22.05"_s, u"-m"_s, u"m"_s}
                                  << lameOptions << u"-"_s << mp3);
        QVERIFY(lame.waitForStarted());
        // 44100 bytes give 22050 16-bit samples, one second of constant sound.
        lame.write(QByteArray(22050 * 2, '\x10'));
        lame.closeWriteChannel();
        QVERIFY(lame.waitForFinished() && lame.exitCode() == 0);
        QCOMPARE(Subtitles::mp3DelayFrames(mp3), delay);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc include below is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestChapters)
#include "tst_chapters.moc"
