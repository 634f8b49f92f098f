// Opening a 5 MB EPUB and a 300-page PDF, each in a child process of its own so that its
// peak memory is its own; the same text as a plain text file is the peer.
#include "books.h"
#include "textfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <poppler-qt6.h>

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// ZIP fields are little-endian, so the low byte goes first: 0x0800 is written as 0x00, 0x08.
void put16(QByteArray& out, quint16 v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}
// Two 16-bit halves, low half first, so 0x12345678 comes out as 78 56 34 12.
void put32(QByteArray& out, quint32 v) {
    put16(out, quint16(v & 0xFFFF));
    put16(out, quint16(v >> 16));
}

// windowBits of -15 makes a raw deflate stream with no zlib header or trailer, which is the form a
// ZIP entry with method 8 holds. The output buffer is sized by deflateBound, so one Z_FINISH call
// can finish the stream; the buffer is then cut to total_out.
QByteArray deflated(const QByteArray& data) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Builds the archive in memory: each part's local header and body go into out, while a matching
// central directory entry goes into directory. The directory and the end record are appended after
// the last body.
QByteArray zip(const QList<std::pair<QByteArray, QByteArray>>& parts) {
    QByteArray out, directory;
    for (const auto& [name, data] : parts) {
        // The EPUB container wants its mimetype entry stored uncompressed; makeEpub also lists it
        // first, so it is the archive's first entry.
        const bool store = name == "mimetype";
        const QByteArray body = store ? data : deflated(data);
        // The CRC is taken over the uncompressed data, as ZIP requires for both stored and
        // deflated entries.
        const quint32 crc =
            quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
        // The local header's offset is taken before that header is written; the central entry
        // needs it to find the part.
        const quint32 offset = quint32(out.size());
        // One loop writes the fields the two headers share, so their CRC, sizes and name always
        // agree. The central entry adds "version made by" at the front, and the trailing fields
        // after the extra-field length.
        for (QByteArray* header : {&out, &directory}) {
            const bool central = header == &directory;
            *header += central ? "PK\x01\x02" : "PK\x03\x04";
            if (central)
                put16(*header, 20);
            // Version needed 20, flag bit 11 (names in UTF-8), method 0 or 8, then a fixed
            // modification time and date.
            for (quint16 v :
                 {quint16(20), quint16(0x0800), quint16(store ? 0 : 8), quint16(0), quint16(0x21)})
                put16(*header, v);
            put32(*header, crc);
            put32(*header, quint32(body.size()));
            put32(*header, quint32(data.size()));
            put16(*header, quint16(name.size()));
            put16(*header, 0);
            if (central) {
                // These are the file comment length, disk number and internal attributes, followed
                // by the 32-bit external attributes and the local header's offset.
                for (int i = 0; i < 3; ++i)
                    put16(*header, 0);
                put32(*header, 0);
                put32(*header, offset);
            }
            *header += name;
        }
        // The body follows its local header directly, with no data descriptor, since the sizes and
        // CRC are already in the header.
        out += body;
    }
    // The central directory starts where the last body ends; the end record points here.
    const quint32 directoryAt = quint32(out.size());
    out += directory;
    // End-of-central-directory record. The first put32 covers both 16-bit disk numbers. Then come
    // the entry counts on this disk and in all, the directory's size and offset, and a zero
    // comment length.
    out += "PK\x05\x06";
    put32(out, 0);
    put16(out, quint16(parts.size()));
    put16(out, quint16(parts.size()));
    put32(out, quint32(directory.size()));
    put32(out, directoryAt);
    put16(out, 0);
    return out;
}

// A sentence of ideographs drawn from the first 3000 of the block, which a ZIP packs about
// as well as a real Chinese novel.
QString sentence(quint32& seed) {
    QString s;
    for (int k = 0; k < 40; ++k) {
        // Unsigned arithmetic wraps modulo 2^32. Because the seed is passed by reference,
        // successive calls continue one sequence, and makeEpub's fixed start of 1 gives the same
        // book on every run.
        seed = seed * 1664525u + 1013904223u;
        // The low bits of a generator modulo a power of two repeat quickly, so the low 8 are
        // dropped. 0x4E00 is the start of the CJK Unified Ideographs block, and the remainder
        // keeps each character within its first 3000 code points.
        s += QChar(char16_t(0x4E00 + (seed >> 8) % 3000));
    }
    return s + u'。';
}

// About 5 MB: 200 chapters of 150 paragraphs.
QByteArray makeEpub() {
    // The mimetype entry leads the list, and container.xml points the reader at OPS/book.opf,
    // which is appended after the chapters.
    QList<std::pair<QByteArray, QByteArray>> parts{
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         "<?xml version=\"1.0\"?><container><rootfiles><rootfile full-path=\"OPS/book.opf\"/>"
         "</rootfiles></container>"}};
    QByteArray manifest, spine, nav;
    quint32 seed = 1;
    // Each chapter adds one XHTML part plus a manifest item, a spine entry and a nav link, all
    // keyed by the same c<n> id or file name.
    for (int c = 0; c < 200; ++c) {
        QString page = QStringLiteral("<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/"
                                      "1999/xhtml\"><body><h1 id=\"c\">第%1章</h1>")
                           .arg(c + 1);
        // 110 paragraphs of three 41-character sentences each.
        for (int p = 0; p < 110; ++p)
            page += u"<p>"_qs + sentence(seed) + sentence(seed) + sentence(seed) + u"</p>"_qs;
        page += u"</body></html>"_qs;
        const QByteArray name = "c" + QByteArray::number(c) + ".xhtml";
        parts.append({"OPS/" + name, page.toUtf8()});
        manifest += "<item id=\"c" + QByteArray::number(c) + "\" href=\"" + name +
                    "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"c" + QByteArray::number(c) + "\"/>";
        // Each nav link targets the h1's id "c" inside its chapter file.
        nav += "<li><a href=\"" + name + "#c\">第" + QByteArray::number(c + 1) + "章</a></li>";
    }
    // The manifest declares the nav document as well as the chapters; the spine lists chapters
    // only, in their creation order.
    parts.append({"OPS/book.opf",
                  "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata/>"
                  "<manifest><item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" media-type="
                  "\"application/xhtml+xml\"/>" +
                      manifest + "</manifest><spine>" + spine + "</spine></package>"});
    parts.append({"OPS/nav.xhtml",
                  "<html><body><nav epub:type=\"toc\"><ol>" + nav + "</ol></nav></body></html>"});
    return zip(parts);
}

// 300 pages of Helvetica text, 45 lines each, with an outline entry every ten pages.
QByteArray makePdf() {
    // PDF objects are numbered by their position in the list. The catalog, page tree, font and
    // outline root are reserved first as empty objects 1 to 4, so pages can refer to them, and
    // they are filled in once their contents are known.
    const int pages = 300;
    QList<QByteArray> objects; // object n is objects[n - 1]
    // Returns the new object's 1-based number, which is the list's size after the append.
    const auto add = [&](const QByteArray& body) {
        objects << body;
        return int(objects.size());
    };
    const int catalog = add({}), pageTree = add({}), font = add({}), outlines = add({});
    objects[font - 1] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    QList<int> pageIds;
    for (int p = 0; p < pages; ++p) {
        // The text starts at 56,780 in Helvetica 11 with 14-point leading. Each line's string is
        // shown with the ' operator, which moves to the next line first, so 45 lines span 630
        // points.
        QByteArray content = "BT /F1 11 Tf 14 TL 56 780 Td\n";
        for (int l = 0; l < 45; ++l)
            content += "(Line " + QByteArray::number(l + 1) + " of page " +
                       QByteArray::number(p + 1) +
                       ": the boats came home before dark and the lamps were lit.) '\n";
        content += "ET";
        // /Length must be the byte count of the stream's content, which is exactly content.size()
        // here.
        const int stream = add("<< /Length " + QByteArray::number(content.size()) +
                               " >>\nstream\n" + content + "\nendstream");
        // Streams and pages alternate from object 5, so page p is object 6 + 2p. For example, page
        // 0 is 6 and page 10 is 26.
        pageIds << add("<< /Type /Page /Parent " + QByteArray::number(pageTree) +
                       " 0 R /MediaBox [0 0 612 842] /Resources << /Font << /F1 " +
                       QByteArray::number(font) + " 0 R >> >> /Contents " +
                       QByteArray::number(stream) + " 0 R >>");
    }
    // All 30 outline items are reserved first, so that each can name its neighbours in /Prev and
    // /Next before their bodies exist.
    QList<int> items;
    for (int c = 0; c < pages / 10; ++c)
        items << add({});
    for (int c = 0; c < items.size(); ++c) {
        QByteArray item = "<< /Title (Chapter " + QByteArray::number(c + 1) + ") /Parent " +
                          QByteArray::number(outlines) + " 0 R /Dest [" +
                          QByteArray::number(pageIds[c * 10]) + " 0 R /XYZ 0 842 null]";
        if (c > 0)
            item += " /Prev " + QByteArray::number(items[c - 1]) + " 0 R";
        if (c + 1 < items.size())
            item += " /Next " + QByteArray::number(items[c + 1]) + " 0 R";
        objects[items[c] - 1] = item + " >>";
    }
    objects[outlines - 1] = "<< /Type /Outlines /First " + QByteArray::number(items.first()) +
                            " 0 R /Last " + QByteArray::number(items.last()) + " 0 R /Count " +
                            QByteArray::number(items.size()) + " >>";
    QByteArray kids;
    for (int id : pageIds)
        kids += QByteArray::number(id) + " 0 R ";
    objects[pageTree - 1] =
        "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    objects[catalog - 1] = "<< /Type /Catalog /Pages " + QByteArray::number(pageTree) +
                           " 0 R /Outlines " + QByteArray::number(outlines) + " 0 R >>";
    // Each object's byte offset is noted just before it is written; the cross-reference table
    // lists these offsets.
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // The table counts object 0 as the head of the free list, hence the extra one. Each entry is a
    // 10-digit offset, a 5-digit generation and n, 20 bytes with the line end.
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // startxref gives the byte offset of the xref keyword, taken before the table was appended.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root " +
           QByteArray::number(catalog) + " 0 R >>\nstartxref\n" + QByteArray::number(xref) +
           "\n%%EOF\n";
    return pdf;
}

// Travels from the child to the parent as raw bytes through a pipe, so it holds only plain
// numbers.
struct Figures {
    double ms = 0;
    double cpuMs = 0; // the machine may be shared: the time the reading itself took
    long peakKb = 0;
    qsizetype characters = 0;
    qsizetype chapters = 0;
};

enum class Reader { Book, PlainText, PopplerText };

// Reads the file in a child process: its time, peak memory and what it read.
Figures measure(const QString& path, Reader reader) {
    // The child does the reading, writes its Figures to the pipe and leaves with _exit. The parent
    // reads them and then reaps the child.
    int pipeFds[2];
    // Without a pipe, no child is started and all figures come back as zero.
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        Figures figures;
        struct rusage start;
        ::getrusage(RUSAGE_SELF, &start);
        // CPU time already used before the reading; subtracting it later leaves only the reading's
        // own time.
        const double before = start.ru_utime.tv_sec * 1e3 + start.ru_utime.tv_usec / 1e3 +
                              start.ru_stime.tv_sec * 1e3 + start.ru_stime.tv_usec / 1e3;
        QElapsedTimer clock;
        clock.start();
        if (reader == Reader::Book) {
            const Book book = readBook(path);
            figures.characters = book.text().size();
            figures.chapters = book.chapters.size();
        } else if (reader == Reader::PlainText) {
            figures.characters = readSourceText(path).size();
        } else {
            // An empty QRectF asks poppler for the text of the whole page.
            const auto document = Poppler::Document::load(path);
            for (int i = 0; i < document->numPages(); ++i)
                figures.characters += document->page(i)->text(QRectF()).size();
        }
        figures.ms = double(clock.nsecsElapsed()) / 1e6;
        struct rusage usage;
        ::getrusage(RUSAGE_SELF, &usage);
        const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
        figures.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime) - before;
        // On Linux, ru_maxrss is in kilobytes; the table divides it by 1024 to print MB.
        figures.peakKb = usage.ru_maxrss;
        (void)!::write(pipeFds[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    // Default-initialised, so if the child writes nothing, the parent reports zeros.
    Figures figures;
    (void)!::read(pipeFds[0], &figures, sizeof figures);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return figures;
}

// The QFile closes as it goes out of scope on return, so the bytes are flushed before the caller
// opens the path.
QString write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(QLatin1String(name));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The temporary directory and every file written into it are removed when main returns.
    QTemporaryDir dir;
    const QString epub = write(dir, "book.epub", makeEpub());
    const QString pdf = write(dir, "book.pdf", makePdf());
    std::printf("%-20s %5s %8s %6s %7s %7s %7s %8s\n", "book", "MB", "chapters", "kchars",
                "open ms", "cpu ms", "peak MB", "peer cpu ms");
    // The ratio divides by at least 0.001 ms, so a peer that measured zero does not divide by
    // zero. For example, 120 ms for the book against 40 ms for its peer prints 3.0x.
    const auto row = [&](const char* name, const QString& path, const Figures& peer,
                         const char* peerName) {
        const Figures book = measure(path, Reader::Book);
        std::printf("%-20s %5.1f %8lld %6lld %7.0f %7.0f %7.0f %8.0f (%s, %.1fx)\n", name,
                    QFileInfo(path).size() / 1048576.0, qint64(book.chapters),
                    qint64(book.characters / 1000), book.ms, book.cpuMs, book.peakKb / 1024.0,
                    peer.cpuMs, peerName, book.cpuMs / std::max(peer.cpuMs, 0.001));
    };
    // The peers: the same text as a plain text file through the same loader, and poppler's
    // own plain text of every page.
    const QString plain = write(dir, "plain.txt", readBook(epub).text().toUtf8());
    // The arguments are evaluated before row runs, so the peer is measured before the book. The
    // plain text is the EPUB's own text, read here in the parent.
    row("EPUB, 200 chapters", epub, measure(plain, Reader::PlainText), "its text as .txt");
    row("PDF, 300 pages", pdf, measure(pdf, Reader::PopplerText), "poppler's page text");
    std::printf("aim: each book open well under 1000 ms\n");
    return 0;
}
