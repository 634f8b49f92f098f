/*
 * Checks that every supported book format is read into a title, author, cover and chapters, and
 * that broken, oversized or hostile files fail with a clear message. Books come from committed
 * fixtures under the test data folder, or are built in memory and written to a temporary folder.
 * ZipWriter produces the ZIP bytes and epub() wraps pages into a minimal EPUB 3 on top of it. Each
 * slot calls readBook, readSourceText or readSourceBook on a path and compares the result. The
 * check against the separate lirrato-convert program runs only where that program sits next to the
 * test binary.
 */
#include "books.h"
#include "failure.h"
#include "testsupport.h"
#include "textfile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

using namespace Qt::StringLiterals;

namespace {

// Ends in a slash, so a fixture's file name is simply appended to it.
const QString Books = QStringLiteral(TEST_DATA "/books/");

// Gives an empty array when the file cannot be opened, so a missing cover.png makes the cover
// comparison fail rather than crash.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A ZIP archive as the tests need it, bad ones included: parts stored or deflated, a size
// stated other than the true one, parts whose content is made while it is written.
class ZipWriter {
  public:
    // One stored entry; aggregate order matters because the tests brace-initialise it positionally
    // as name, data, deflate, repeat, statedSize.
    struct Part {
        QString name;
        QByteArray data;
        bool deflate = false;
        qint64 repeat = 1;      // the data this many times over
        // A value other than -1 is written as the uncompressed size in both headers, while the CRC
        // and the actual bytes still follow the true data.
        qint64 statedSize = -1; // -1: the true size
    };

    // Writes each part as a local header followed by its bytes, collects a matching central
    // directory entry, then appends the directory and the end record that points back to it.
    static QByteArray write(const QList<Part>& parts) {
        QByteArray zip, directory;
        for (const Part& part : parts) {
            const QByteArray name = part.name.toUtf8();
            // The CRC is fed the data once per repeat, so it matches the full repeated content
            // without building it.
            uLong crc = crc32(0, nullptr, 0);
            for (qint64 i = 0; i < part.repeat; ++i)
                crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data.constData()),
                            uInt(part.data.size()));
            const QByteArray stored = part.deflate ? deflated(part) : repeated(part);
            const quint32 size =
                quint32(part.statedSize >= 0 ? part.statedSize : part.data.size() * part.repeat);
            // Taken before the local header is appended, so the central entry can point at where
            // this part starts.
            const qsizetype offset = zip.size();
            // Builds both header kinds from one lambda: the central one adds a leading version
            // field and, after the name length, the comment, disk, attribute and offset fields.
            const auto header = [&](QByteArray& out, bool central) {
                out += central ? "PK\x01\x02" : "PK\x03\x04";
                if (central)
                    put16(out, 20);
                put16(out, 20);
                put16(out, 0x0800); // names in UTF-8
                put16(out, part.deflate ? 8 : 0);
                put16(out, 0);
                put16(out, 0x21);
                put32(out, quint32(crc));
                // The compressed size is the length of the bytes actually stored, unlike the
                // uncompressed size, which may be a stated one.
                put32(out, quint32(stored.size()));
                put32(out, size);
                put16(out, quint16(name.size()));
                put16(out, 0);
                if (central) {
                    put16(out, 0);
                    put16(out, 0);
                    put16(out, 0);
                    put32(out, 0);
                    put32(out, quint32(offset));
                }
                out += name;
            };
            header(zip, false);
            zip += stored;
            header(directory, true);
        }
        // The end record needs the directory's offset, which is the archive size once every part
        // has been written.
        const qsizetype directoryAt = zip.size();
        zip += directory;
        zip += "PK\x05\x06";
        put16(zip, 0);
        put16(zip, 0);
        // Entry count for this disk and in total; with a single disk both equal the number of
        // parts.
        put16(zip, quint16(parts.size()));
        put16(zip, quint16(parts.size()));
        put32(zip, quint32(directory.size()));
        put32(zip, quint32(directoryAt));
        put16(zip, 0);
        return zip;
    }

  private:
    // ZIP fields are little-endian, so the low byte is written first.
    static void put16(QByteArray& out, quint16 v) {
        out += char(v & 0xFF);
        out += char(v >> 8);
    }
    static void put32(QByteArray& out, quint32 v) {
        put16(out, quint16(v & 0xFFFF));
        put16(out, quint16(v >> 16));
    }
    // Used for stored parts; unlike deflated(), it builds the whole repeated content in memory.
    static QByteArray repeated(const Part& part) { return part.data.repeated(part.repeat); }
    // Produces raw deflate data, with no zlib header because of the negative window bits, feeding
    // the input once per repeat, so a large inflated size needs only one copy of the data.
    static QByteArray deflated(const Part& part) {
        z_stream stream{};
        deflateInit2(&stream, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        QByteArray out;
        char buffer[65536];
        for (qint64 i = 0; i < part.repeat; ++i) {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data.constData()));
            stream.avail_in = uInt(part.data.size());
            // Only the last pass finishes the stream; earlier passes leave zlib free to hold input
            // back.
            const int flush = i + 1 == part.repeat ? Z_FINISH : Z_NO_FLUSH;
            do {
                stream.next_out = reinterpret_cast<Bytef*>(buffer);
                stream.avail_out = sizeof buffer;
                deflate(&stream, flush);
                out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
            } while (stream.avail_out == 0);
        }
        deflateEnd(&stream);
        return out;
    }
};

// An EPUB 3 of the given pages; toc: one nav entry per page ("title" for "pN.xhtml").
QByteArray epub(const QList<std::pair<QString, QString>>& pages, const QStringList& toc = {},
                const QList<ZipWriter::Part>& more = {}, const QByteArray& opfDoctype = {}) {
    // Page i gets id pN both in the manifest and in the spine, so the spine reads the pages in the
    // given order.
    QByteArray manifest, spine, nav;
    for (qsizetype i = 0; i < pages.size(); ++i) {
        manifest += "<item id=\"p" + QByteArray::number(i) + "\" href=\"" +
                    pages[i].first.toUtf8() + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"p" + QByteArray::number(i) + "\"/>";
    }
    // Link i points at page i, so toc must have no more entries than pages.
    for (qsizetype i = 0; i < toc.size(); ++i)
        nav += "<li><a href=\"" + pages[i].first.toUtf8() + "\">" + toc[i].toUtf8() + "</a></li>";
    // opfDoctype is placed right after the XML declaration, which lets a test put a DOCTYPE, such
    // as the entity bomb, into the package document.
    const QByteArray opf = "<?xml version=\"1.0\"?>" + opfDoctype +
                           "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                           "<dc:title>T</dc:title></metadata><manifest>" +
                           manifest +
                           "<item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" "
                           "media-type=\"application/xhtml+xml\"/></manifest><spine>" +
                           spine + "</spine></package>";
    // The mimetype entry comes first and is stored; the container points at OPS/book.opf; the
    // package is deflated; the nav page is stored.
    QList<ZipWriter::Part> parts{
        {u"mimetype"_s, "application/epub+zip"},
        {u"META-INF/container.xml"_s,
         "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"OPS/book.opf\" "
         "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
        {u"OPS/book.opf"_s, opf, true},
        {u"OPS/nav.xhtml"_s,
         "<html xmlns:epub=\"http://www.idpf.org/2007/ops\"><body><nav epub:type=\"toc\"><ol>" +
             nav + "</ol></nav></body></html>"}};
    // Pages go under OPS/, matching the hrefs in the manifest, which are relative to the package.
    for (const auto& [name, body] : pages)
        if (!body.isEmpty()) // else one of more
            parts << ZipWriter::Part{u"OPS/"_s + name, body.toUtf8(), true};
    // Extra parts come last; a page with an empty body is supplied here under its OPS/ name, which
    // lets its entry carry a false size.
    parts << more;
    return ZipWriter::write(parts);
}

// Wraps body text in an XHTML document with an XML declaration and the XHTML namespace.
QString page(const QString& body) {
    return u"<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"_s + body +
           u"</body></html>"_s;
}

// Each entity refers to the one before it, ten times for lol2 and eight times at each level after
// that, so lol9 stands for 10 × 8^7 = 20,971,520 copies of "lol", about 63 million characters.
const QByteArray xmlBomb = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">"
                           "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
                           "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
                           "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
                           "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
                           "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
                           "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
                           "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
                           "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>";

} // namespace

// Each slot reads books and checks them; m_dir holds every file the slots build, and it is removed
// together with the test object.
class TestBooks : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Writes the bytes into the temporary folder and returns the full path, ready to pass to the
    // readers.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        writeFile(path, bytes);
        return path;
    }

  private slots:
    // Each fixture: its kind, metadata, cover, table of contents, and each chapter's first
    // line and last words; the sentences that must be there once, and none twice.
    void fixtures_data() {
        // toc, firstLines and lastWords line up index by index with the book's chapters.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("author");
        QTest::addColumn<QString>("coverType"); // empty: no cover
        QTest::addColumn<QStringList>("toc");   // "level title" of each chapter
        QTest::addColumn<QStringList>("firstLines");
        QTest::addColumn<QStringList>("lastWords");
        QTest::addColumn<int>("footnotes"); // times the footnote's text is read

        // Every lighthouse fixture holds the same story, so the rows share the title, author and
        // four chapters and differ only in how the front matter and the footnote come out.
        const QString title = u"The Lighthouse Keeper"_s, author = u"Ada Quill"_s;
        const QStringList toc{u"1 Part One: The Shore"_s, u"2 The Storm"_s, u"2 The Calm"_s,
                              u"1 Part Two: The Town"_s};
        const QStringList firsts{u"Part One: The Shore"_s, u"The Storm"_s, u"The Calm"_s,
                                 u"Part Two: The Town"_s};
        // A front chapter at level 1 with an empty title; its first line is the book title and its
        // text ends with the author.
        const QStringList front{u"1 "_s};
        // The first two chapters end the same way in every lighthouse row; the third and fourth
        // vary with where each format puts the footnote or a list item.
        const auto lasts = [](const QString& calm, const QString& town) {
            return QStringList{u"quiet that morning."_s, u"Ten\tEast"_s, calm, town};
        };
        QTest::newRow("EPUB 3, nav, cover")
            << u"lighthouse.epub"_s << int(BookKind::Epub) << title << author << u"image/png"_s
            << front + toc << QStringList{title} + firsts
            << QStringList{author} + lasts(u"The sea was grey."_s, u"was harbour."_s) << 1;
        // Here the front chapter takes the book's title as its own, so the expected list leads
        // with "1 " plus the title instead of front.
        QTest::newRow("EPUB 2, NCX only, cover named in a meta")
            << u"lighthouse-epub2.epub"_s << int(BookKind::Epub) << title << author
            << u"image/png"_s << QStringList{u"1 "_s + title} + toc << QStringList{title} + firsts
            << QStringList{author} + lasts(u"The sea was grey."_s, u"was harbour."_s) << 1;
        QTest::newRow("DOCX") << u"lighthouse.docx"_s << int(BookKind::Docx) << title << author
                              << QString() << front + toc << QStringList{title} + firsts
                              << QStringList{author} + lasts(u"a gull"_s, u"was harbour."_s) << 0;
        QTest::newRow("ODT") << u"lighthouse.odt"_s << int(BookKind::Odt) << title << author
                             << QString() << front + toc << QStringList{title} + firsts
                             << QStringList{author} + lasts(u"a gull"_s, u"was harbour."_s) << 0;
        QTest::newRow("HTML") << u"lighthouse.html"_s << int(BookKind::Html) << title << author
                              << QString() << QStringList{u"1 "_s + title} + toc
                              << QStringList{title} + firsts
                              << QStringList{author} + lasts(u"a gull"_s, u"The sea was grey."_s)
                              << 1;
        // In FB2 the front chapter ends with the title rather than the author, and the list item
        // keeps its bullet.
        QTest::newRow("FB2") << u"lighthouse.fb2"_s << int(BookKind::Fb2) << title << author
                             << u"image/png"_s << front + toc << QStringList{title} + firsts
                             << QStringList{title} + lasts(u"• a gull"_s, u"was harbour."_s) << 0;
        QTest::newRow("FB2 in a ZIP")
            << u"lighthouse.fb2.zip"_s << int(BookKind::Fb2) << title << author << u"image/png"_s
            << front + toc << QStringList{title} + firsts
            << QStringList{title} + lasts(u"• a gull"_s, u"was harbour."_s) << 0;
        // The outline gives the chapters directly, so there is no front chapter and the footnote
        // count is zero.
        QTest::newRow("PDF with an outline")
            << u"outline.pdf"_s << int(BookKind::Pdf) << u"Night Harbour"_s << author << QString()
            << QStringList{u"1 First Chapter"_s, u"2 A Section"_s, u"1 Second Chapter"_s}
            << QStringList{u"First Chapter"_s, u"A Section"_s, u"Second Chapter"_s}
            << QStringList{u"home before dark."_s, u"along the quay."_s, u"the harbour empty."_s}
            << 0;
        QTest::newRow("Chinese EPUB")
            << u"changye.epub"_s << int(BookKind::Epub) << u"长夜"_s << u"佚名"_s << QString()
            << QStringList{u"1 "_s, u"1 第一章 风起"_s, u"1 第二章 月出"_s, u"1 尾声"_s}
            << QStringList{u"长夜"_s, u"第一章 风起"_s, u"第二章 月出"_s, u"尾声"_s}
            << QStringList{u"佚名"_s, u"夏天就要过去了。"_s, u"月亮升起来了。"_s, u"天亮了。"_s}
            << 0;
        QTest::newRow("Alice, public domain")
            << u"alice.epub"_s << int(BookKind::Epub) << u"Alice’s Adventures in Wonderland"_s
            << u"Lewis Carroll"_s << QString()
            << QStringList{u"1 "_s, u"1 CHAPTER I: Down the Rabbit-Hole."_s, u"1 CHAPTER II"_s}
            << QStringList{u"Alice’s Adventures in Wonderland"_s,
                           u"CHAPTER I: Down the Rabbit-Hole."_s, u"CHAPTER II"_s}
            << QStringList{u"Lewis Carroll"_s, u"soon finished off the cake."_s,
                           u"whole party swam to the shore."_s}
            << 0;
    }
    // The table of contents is rendered as "level title" strings, so a wrong level or title shows
    // up in one comparison.
    void fixtures() {
        QFETCH(QString, file);
        QFETCH(int, kind);
        QFETCH(QString, title);
        QFETCH(QString, author);
        QFETCH(QString, coverType);
        QFETCH(QStringList, toc);
        QFETCH(QStringList, firstLines);
        QFETCH(QStringList, lastWords);
        QFETCH(int, footnotes);

        const Book book = readBook(Books + file);
        QCOMPARE(int(book.kind), kind);
        QCOMPARE(book.title, title);
        QCOMPARE(book.author, author);
        QCOMPARE(book.coverMimeType, coverType);
        // Without a cover type the cover bytes must be empty; with one they must match cover.png
        // byte for byte.
        if (coverType.isEmpty())
            QVERIFY(book.cover.isEmpty());
        else
            QCOMPARE(book.cover, readAll(Books + u"cover.png"_s));

        QStringList chapters;
        QString joined;
        for (const BookChapter& chapter : book.chapters) {
            chapters << QString::number(chapter.level) + u' ' + chapter.title;
            joined += chapter.text;
        }
        QCOMPARE(chapters, toc);
        for (qsizetype i = 0; i < book.chapters.size(); ++i) {
            const QString& text = book.chapters[i].text;
            // Chapter text starts with a newline and its first line must be whole; appending '\n'
            // lets a one-line chapter such as "\nThe Storm" match too.
            QVERIFY2((text + u'\n').startsWith(u'\n' + firstLines[i] + u'\n'),
                     qPrintable(text.left(80)));
            QVERIFY2(text.endsWith(lastWords[i]), qPrintable(text.right(80)));
            // Lines are trimmed and never empty: no blank lines, and no space on either side of a
            // line break.
            QVERIFY2(!text.contains(u"\n\n"_s) && !text.contains(u"\n "_s) &&
                         !text.contains(u" \n"_s),
                     qPrintable(text));
        }
        // Nothing lost or read twice between the chapters, and the loader gives the same.
        const QString text = book.text();
        QCOMPARE(text, joined);
        // readSourceText must give exactly the same text as readBook followed by text().
        QCOMPARE(readSourceText(Books + file), text);
        // These books do not hold the lighthouse story, so the sentence checks below do not apply
        // to them.
        if (book.kind == BookKind::Pdf || file == u"changye.epub" || file == u"alice.epub")
            return;
        // Each sentence is searched in the whole text, so a sentence split across chapters or
        // repeated at a chapter boundary both fail; the tabbed pairs are table rows with cells
        // joined by a tab.
        for (const QString& sentence :
             {u"The shore was quiet that morning."_s,
              u"Rain came over the sea and the lamp burned all night."_s, u"Hour\tWind"_s,
              u"Nine\tNorth"_s, u"After the storm the water lay still."_s,
              u"The town woke late. Its last word was harbour."_s})
            QVERIFY2(text.count(sentence) == 1, qPrintable(sentence));
        QCOMPARE(text.count(u"The sea was grey."_s), footnotes);
        // Navigation and back-links are not read, nor a note's number in the text.
        QVERIFY2(!text.contains(u"↩"_s) && !text.contains(u"[1]"_s) &&
                     !text.contains(u"Table of Contents"_s),
                 qPrintable(text));
    }

    // A whole anthology: two parts, each poem a chapter found by its link into the part's
    // page, none lost, none split.
    void realSizeBook() {
        // The first chapter is skipped below; of the other 411, 2 are part headings at level 1 and
        // 409 are poems at level 2.
        const Book book = readBook(Books + u"poems.epub"_s);
        QCOMPARE(book.title, u"唐诗三百首 宋诗一百首"_s);
        QCOMPARE(book.chapters.size(), 412);
        QStringList parts;
        int poems = 0;
        for (const BookChapter& chapter : std::as_const(book.chapters).sliced(1)) {
            const QStringList lines = chapter.text.split(u'\n', Qt::SkipEmptyParts);
            // Each chapter's first non-empty line is its own title.
            QCOMPARE(lines.first(), chapter.title);
            if (chapter.level == 1) {
                parts << chapter.title;
                // A part heading has no text of its own beyond its title; its poems follow as
                // separate chapters.
                QCOMPARE(lines.size(), 1);
                continue;
            }
            ++poems;
            QCOMPARE(chapter.level, 2);
            // A poem starts with its title in 《》, then a line beginning 作者, and has at least four
            // lines in all.
            QVERIFY2(chapter.title.startsWith(u'《') && lines.size() >= 4 &&
                         lines[1].startsWith(u"作者"),
                     qPrintable(chapter.text));
        }
        QCOMPARE(parts, (QStringList{u"唐诗三百首"_s, u"宋诗一百首"_s}));
        QCOMPARE(poems, 409);
        const QString text = book.text();
        // One author line per poem across the whole book, so no poem is duplicated or merged into
        // another.
        QCOMPARE(text.count(u"\n作者"_s), 409);
        QVERIFY(text.contains(u"\n《出塞》\n作者：王之涣\n黄河远上白云间，一片孤城万仞山。\n"_s));
        QCOMPARE(readSourceText(Books + u"poems.epub"_s), text);
    }

    // What a page leaves out or keeps as it will be read.
    void htmlPages_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Only the base text of ruby survives: rt and rp are dropped, as are script, style, title
        // and nav.
        QTest::newRow("script, style, nav, ruby annotations")
            << u"<html><head><title>t</title><style>p{}</style></head><body><script>x=1</script>"
               "<nav><a href='#a'>目录</a></nav><p><ruby>汉<rp>(</rp><rt>hàn</rt><rp>)</rp>"
               "</ruby>字</p></body></html>"_s
            << u"\n汉字"_s;
        // Page-break markers, note references and back-links disappear, while the aside's note
        // stays as its own line.
        QTest::newRow("page numbers and note links")
            << u"<html><body><p>One<span epub:type=\"pagebreak\" title=\"3\">3</span> two"
               "<a role=\"doc-noteref\" href=\"#n\">1</a>.</p><aside><p>Note."
               "<a role=\"doc-backlink\" href=\"#r\">↩</a></p></aside></body></html>"_s
            << u"\nOne two.\nNote."_s;
        // A source line break inside CJK text joins with nothing, but between Latin words it
        // becomes one space, and repeated spaces collapse.
        QTest::newRow("line breaks in CJK text and in Latin text")
            << u"<html><body><p>风从北方\n吹来。</p><p>the\n  wind</p></body></html>"_s
            << u"\n风从北方吹来。\nthe wind"_s;
        QTest::newRow("pre keeps its lines, br breaks one, entities")
            << u"<html><body><pre>a  b\nc</pre><p>x<br>y &amp; &#20013;&#x6587; &mdash;</p>"
               "</body></html>"_s
            << u"\na b\nc\nx\ny & 中文 —"_s;
        // Unclosed p and li still end their lines; table cells on one row join with a tab and each
        // row is a line.
        QTest::newRow("unclosed paragraphs and list items, a table")
            << u"<html><body><p>one<p>two<ul><li>a<li>b</ul><table><tr><td>1<td>2<tr><td>3"
               "</table></body></html>"_s
            << u"\none\ntwo\na\nb\n1\t2\n3"_s;
        // The html column only marks this row; htmlPages replaces it with bytes that declare gbk
        // in a meta tag.
        QTest::newRow("GBK page") << u"GBK"_s << u"\n中文"_s; // written below in GBK
    }
    void htmlPages() {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QByteArray bytes = html.toUtf8();
        // The expected text is the row's text, so the reader must decode by the declared charset
        // rather than as UTF-8.
        if (html == u"GBK")
            bytes = "<html><head><meta charset=\"gbk\"></head><body><p>\xD6\xD0\xCE\xC4</p>"
                    "</body></html>";
        QCOMPARE(readBook(write(u"page.html"_s, bytes)).text(), text);
    }

    // A book whose table of contents or headings run into the thousands stays whole, its
    // chapters capped; a chapter without text is left out.
    void chapterCounts() {
        // 6000 pages with no table of contents, so chapters come from the h1 headings.
        QList<std::pair<QString, QString>> pages;
        for (int i = 0; i < 6000; ++i)
            pages.append({u"p%1.xhtml"_s.arg(i), page(u"<h1>C%1</h1><p>w%1</p>"_s.arg(i))});
        BookLimits limits;
        const Book many = readBook(write(u"many.epub"_s, epub(pages)), limits);
        // The cap is hit exactly; the last kept chapter takes the text of every page beyond it, so
        // it ends with page 5999's heading and paragraph.
        QCOMPARE(many.chapters.size(), limits.mostChapters);
        QCOMPARE(many.chapters.last().title, u"C4999"_s);
        QVERIFY(many.chapters.last().text.endsWith(u"\nC5999\nw5999"_s));
        // 6000 pages × 2 lines, each line preceded by a newline, gives 12000, so no text was
        // dropped past the cap.
        QCOMPARE(many.text().count(u'\n'), 12000);

        // Page b holds only an image, so its chapter B has no text and is left out, while A and C
        // keep their titles.
        const Book gap =
            readBook(write(u"gap.epub"_s, epub({{u"a.xhtml"_s, page(u"<p>one</p>"_s)},
                                                {u"b.xhtml"_s, page(u"<img src='x.png'/>"_s)},
                                                {u"c.xhtml"_s, page(u"<p>three</p>"_s)}},
                                               {u"A"_s, u"B"_s, u"C"_s})));
        QCOMPARE(gap.chapters.size(), 2);
        QCOMPARE(gap.chapters[0].title, u"A"_s);
        QCOMPARE(gap.chapters[1].title, u"C"_s);
        QCOMPARE(gap.text(), u"\none\nthree"_s);
    }

    // Books that cannot be read: a message naming the file and what is wrong, soon, and
    // nothing left behind.
    void badBooks_data() {
        QTest::addColumn<QString>("name");
        // An empty value means the row reads a committed fixture from the test data folder instead
        // of writing bytes.
        QTest::addColumn<QByteArray>("bytes"); // empty: the committed fixture of that name
        QTest::addColumn<QString>("problem");
        const QByteArray book = readAll(Books + u"lighthouse.epub"_s);
        const QString oneChapter = page(u"<p>text</p>"_s);
        // Keeping only the first half cuts off the central directory and end record, which sit at
        // the end of the archive.
        QTest::newRow("damaged ZIP")
            << u"damaged.epub"_s << book.left(book.size() / 2) << u"不是完好的 ZIP 压缩包"_s;
        QTest::newRow("ZIP of something else")
            << u"other.zip"_s << ZipWriter::write({{u"a.txt"_s, "text"}})
            << u"不是能读取的电子书"_s;
        // The encryption part lists the single page as encrypted, so the book must be refused
        // rather than read.
        QTest::newRow("EPUB with DRM")
            << u"drm.epub"_s
            << epub({{u"a.xhtml"_s, oneChapter}}, {},
                    {{u"META-INF/encryption.xml"_s,
                      "<encryption xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
                      "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\"><enc:EncryptedData>"
                      "<enc:CipherData><enc:CipherReference URI=\"OPS/a.xhtml\"/>"
                      "</enc:CipherData></enc:EncryptedData></encryption>"}})
            << u"数字版权保护（DRM）"_s;
        QTest::newRow("XML bomb in FB2")
            << u"bomb.fb2"_s
            << "<?xml version=\"1.0\"?>" + xmlBomb +
                   "<FictionBook><body><section><p>&lol9;</p></section></body></FictionBook>"
            << u"XML 炸弹"_s;
        QTest::newRow("XML bomb in the package of an EPUB")
            << u"bomb.epub"_s << epub({{u"a.xhtml"_s, oneChapter}}, {}, {}, xmlBomb)
            << u"XML 炸弹"_s;
        // One megabyte of spaces whose headers claim 3 GiB uncompressed; the page is supplied
        // through the extra parts because its body is empty.
        QTest::newRow("ZIP bomb, stated size")
            << u"stated.epub"_s
            << epub({{u"a.xhtml"_s, QString()}}, {},
                    {{u"OPS/a.xhtml"_s, QByteArray(1 << 20, ' '), true, 1, qint64(3) << 30}})
            << u"ZIP 炸弹"_s;
        // 1 MiB repeated 400 times inflates to 400 MiB while the headers claim 1024 bytes, well
        // beyond the 64 MiB part limit used in badBooks.
        QTest::newRow("ZIP bomb, stated small")
            << u"inflates.docx"_s
            << ZipWriter::write(
                   {{u"word/document.xml"_s, QByteArray(1 << 20, ' '), true, 400, 1024}})
            << u"ZIP 炸弹"_s;
        // The replacement is the same length, so offsets and sizes stay valid; only the entry
        // names in both headers change, while the manifest still names a.xhtml.
        QTest::newRow("missing part")
            << u"nopart.epub"_s
            << epub({{u"a.xhtml"_s, oneChapter}}, {}, {}).replace("OPS/a.xhtml", "OPS/b.xhtml")
            << u"缺少其中的 “OPS/a.xhtml”"_s;
        // The document element is never closed, so the XML ends early.
        QTest::newRow("broken XML in DOCX")
            << u"broken.docx"_s
            << ZipWriter::write({{u"word/document.xml"_s, "<w:document><w:body><w:p>"}})
            << u"不是有效的 XML"_s;
        QTest::newRow("book without text")
            << u"empty.epub"_s << epub({{u"a.xhtml"_s, page(u"<img src='x.png'/>"_s)}})
            << u"没有可朗读的文字"_s;
        QTest::newRow("PDF without a text layer")
            << u"no-text.pdf"_s << QByteArray() << u"没有文字层的 PDF"_s;
        QTest::newRow("PDF with a password") << u"locked.pdf"_s << QByteArray() << u"密码"_s;
        // A PDF header and the start of one object, with no cross-reference table or trailer.
        QTest::newRow("malformed PDF")
            << u"malformed.pdf"_s << QByteArray("%PDF-1.4\n1 0 obj << /Type /Catalog")
            << u"不是有效的 PDF"_s;
    }
    void badBooks() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, problem);
        // Fixture rows are read in place from the data folder; the others are written into the
        // temporary folder first.
        const QString path = bytes.isEmpty() ? Books + name : write(name, bytes);
        // The folder is listed before reading so that any file a reader leaves behind shows up at
        // the end.
        const QStringList before = QDir(QFileInfo(path).path()).entryList(QDir::AllEntries);
        BookLimits limits;
        // 64 << 20 is 67,108,864 bytes, 64 MiB, the largest part readBook may inflate here.
        limits.largestPart = 64 << 20;
        QElapsedTimer timer;
        timer.start();
        // The same file is read both ways; readSourceText gets no limits from the test, so it must
        // refuse the file by itself.
        for (const bool throughLoader : {false, true}) {
            try {
                if (throughLoader)
                    readSourceText(path);
                else
                    readBook(path, limits);
                QFAIL("no failure");
            } catch (const Failure& failure) {
                // The message must name the file by its absolute path in curly quotes and must
                // contain the row's problem phrase.
                QVERIFY2(failure.description().contains(u'“' + QFileInfo(path).absoluteFilePath() +
                                                        u'”'),
                         qPrintable(failure.description()));
                QVERIFY2(failure.description().contains(problem),
                         qPrintable(failure.description()));
            }
        }
        // A guard against runaway work, far above what either reading takes.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::AllEntries), before);
    }

    // The text limit holds for what a book unpacks to.
    void tooMuchText() {
        BookLimits limits;
        limits.longestText = 1000;
        const QString path = write(
            u"long.epub"_s, epub({{u"a.xhtml"_s, page(u"<p>%1</p>"_s.arg(QString(2000, u'字')))}}));
        try {
            readBook(path, limits);
            QFAIL("no failure");
        } catch (const Failure& failure) {
            QVERIFY2(failure.description().contains(u"文字太多"_s),
                     qPrintable(failure.description()));
        }
    }

    // lirrato-convert takes the same books: one converted, the others refused with the
    // loader's message, the batch going on past them.
    void converterTakesBooks() {
        // The converter is expected next to the test binary; when it is absent the test is skipped
        // rather than failed.
        const QString converter = QCoreApplication::applicationDirPath() + u"/lirrato-convert"_s;
        if (!QFileInfo(converter).isExecutable())
            QSKIP("lirrato-convert is not built here (the sanitiser build)");
        const QString folder = m_dir.filePath(u"convert"_s);
        QVERIFY(QDir().mkpath(folder));
        // Copies go to their own folder, so the output check below sees only files the converter
        // made there.
        for (const QString& name : {u"lighthouse.docx"_s, u"locked.pdf"_s, u"no-text.pdf"_s})
            QVERIFY(QFile::copy(Books + name, folder + u'/' + name));
        QProcess process;
        process.setWorkingDirectory(folder);
        process.start(converter, {u"lighthouse.docx"_s, u"locked.pdf"_s, u"no-text.pdf"_s});
        // Allows two minutes for the whole batch, which includes producing audio for the readable
        // book.
        QVERIFY(process.waitForFinished(120000));
        const QStringList errors =
            QString::fromUtf8(process.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
        // Exit code 1 with two lines on standard error, in argument order: each refused book is
        // reported and the batch still reaches the next.
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors[0].contains(u"locked.pdf"_s) && errors[0].contains(u"密码"_s),
                 qPrintable(errors[0]));
        QVERIFY2(errors[1].contains(u"no-text.pdf"_s) && errors[1].contains(u"没有文字层"_s),
                 qPrintable(errors[1]));
        // A converted book's output is written beside it with .mp3 appended to its full name, and
        // refused books get none.
        QVERIFY(QFileInfo(folder + u"/lighthouse.docx.mp3"_s).size() > 0);
        QVERIFY(!QFileInfo::exists(folder + u"/locked.pdf.mp3"_s));
        QVERIFY(!QFileInfo::exists(folder + u"/no-text.pdf.mp3"_s));
    }

    // Plain text stays plain text, markup-looking or not, and a book chosen as text too.
    void plainTextStays_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // CRLF becomes LF and the text gains a leading newline, but the content is kept even
        // though it starts with <.
        QTest::newRow("text starting with <")
            << QByteArray("<not a tag\r\nline") << u"\n<not a tag\nline"_s;
        // Well-formed XML that is no book format is still kept as literal text.
        QTest::newRow("XML that is no book")
            << QByteArray("<?xml version=\"1.0\"?><notes>a</notes>")
            << u"\n<?xml version=\"1.0\"?><notes>a</notes>"_s;
        QTest::newRow("text about PDF")
            << QByteArray("The header is %PDF-1.4.") << u"\nThe header is %PDF-1.4."_s;
        // Empty input gives an empty string, without the leading newline that other text gets.
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void plainTextStays() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const QString path = write(u"plain.txt"_s, bytes);
        QCOMPARE(readSourceText(path), text);
        // Even XML saved as .txt must be read as plain text rather than detected by its content.
        const Book book = readSourceBook(path);
        QCOMPARE(book.kind, BookKind::PlainText);
        QCOMPARE(book.text(), text);
    }
};

// Runs the tests with a QCoreApplication, since nothing here needs a GUI.
QTEST_GUILESS_MAIN(TestBooks)
#include "tst_books.moc"
