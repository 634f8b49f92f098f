/*
 * Turns a file on disk, or bytes in memory, into a Book by sniffing the first bytes. ZIP archives
 * go by the parts they contain to the EPUB, ODT, DOCX or FB2 readers, and PDFs go to readPdf.
 * Anything else must open with HTML or FictionBook markup. readBook refuses non-regular files and
 * files over the limits before reading the whole file. Each path that yields no book ends in
 * refuse() with the name in reading.shown.
 */
#include "books.h"

#include "failure.h"
#include "formats.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace BookReading;

// An empty chapter list gives an empty string. For several chapters, the total size is summed
// first so the result is allocated once before appending.
QString Book::text() const {
    if (chapters.size() == 1)
        return chapters.first().text; // shared, not copied
    QString whole;
    qsizetype size = 0;
    for (const BookChapter& chapter : chapters)
        size += chapter.text.size();
    whole.reserve(size);
    for (const BookChapter& chapter : chapters)
        whole += chapter.text;
    return whole;
}

namespace {

// Matches the local file header signature or the end-of-central-directory signature, the latter
// being how an archive with no entries begins.
bool isZip(QByteArrayView head) {
    return head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06");
}

// At the very start only: a text that speaks of "%PDF-" in its first lines stays text.
bool isPdf(QByteArrayView head) {
    return head.startsWith("%PDF-");
}

enum class Markup { None, Html, Fb2 };

// The name of the first element, past a byte-order mark, the XML declaration, comments and
// the document type; looked for in the first bytes only.
Markup markupOf(QByteArrayView head) {
    // Only the first 4096 bytes are examined. UTF-16 text is narrowed to one byte per character,
    // and an odd trailing byte is dropped by the division by 2.
    QByteArray text = head.first(std::min<qsizetype>(head.size(), 4096)).toByteArray();
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    else if (text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF"))
        text = QString::fromUtf16(reinterpret_cast<const char16_t*>(text.constData() + 2),
                                  (text.size() - 2) / 2)
                   .toLatin1(); // only the ASCII of the markup matters here
    qsizetype at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && QChar::isSpace(uchar(text[at])))
            ++at;
    };
    // Each round skips one comment, declaration or document type. The first ordinary element
    // decides. Text that does not continue with '<' after spaces is not markup.
    for (;;) {
        skipSpace();
        if (at >= text.size() || text[at] != '<')
            return Markup::None;
        const QByteArrayView rest = QByteArrayView(text).sliced(at);
        if (rest.startsWith("<!--")) {
            const qsizetype end = text.indexOf("-->", at);
            // A comment that does not end within the examined bytes gives None.
            if (end < 0)
                return Markup::None;
            at = end + 3;
        } else if (rest.startsWith("<?") || rest.startsWith("<!")) {
            // "<!doctype html" is compared case-insensitively over its 14 characters and decides
            // HTML at once.
            if (rest.first(std::min<qsizetype>(rest.size(), 14)).toByteArray().toLower() ==
                "<!doctype html")
                return Markup::Html;
            // A document type may declare entities between brackets, '>' among them.
            const qsizetype close = text.indexOf('>', at);
            const qsizetype bracket = text.indexOf('[', at);
            // For "<!DOCTYPE x [<!ENTITY a '>'>]>", the '[' comes before the first '>', so the end
            // is the '>' of "]>". If "]>" is missing, indexOf gives -1, end becomes 0, and the
            // result is None.
            const qsizetype end =
                bracket >= 0 && bracket < close ? text.indexOf("]>", bracket) + 1 : close;
            if (end <= 0)
                return Markup::None;
            at = end + 1;
        } else {
            // Up to 11 bytes after '<', exactly the length of "FictionBook". "html" is compared
            // without case, FictionBook with case.
            const QByteArray element =
                rest.sliced(1).first(std::min<qsizetype>(rest.size() - 1, 11)).toByteArray();
            if (element.toLower().startsWith("html"))
                return Markup::Html;
            if (element.startsWith("FictionBook"))
                return Markup::Fb2;
            return Markup::None;
        }
    }
}

// Which book the archive holds, by the parts every such book has.
Book readZipBook(ZipArchive& zip, const Reading& reading) {
    // The mimetype entry is read up to 256 bytes and trimmed. An unknown type falls through to the
    // checks on parts below.
    if (zip.contains(QStringLiteral("mimetype"))) {
        const QByteArray type = zip.read(QStringLiteral("mimetype"), 256).trimmed();
        if (type == "application/epub+zip")
            return readEpub(zip, reading);
        if (type == "application/vnd.oasis.opendocument.text")
            return readOdt(zip, reading);
    }
    if (zip.contains(QStringLiteral("META-INF/container.xml")))
        return readEpub(zip, reading);
    if (zip.contains(QStringLiteral("word/document.xml")))
        return readDocx(zip, reading);
    const QStringList names = zip.names();
    // Only an archive with exactly one .fb2 entry, in any letter case, is read as FB2. None or
    // several leads to the refusal.
    const QStringList fb2 =
        names.filter(QRegularExpression(u"\\.fb2$"_qs, QRegularExpression::CaseInsensitiveOption));
    if (fb2.size() == 1)
        return readFb2(zip.read(fb2.first()), fb2.first(), reading);
    refuse(reading, QStringLiteral("是 ZIP 压缩包，但不是能读取的电子书（EPUB、DOCX、ODT 或 "
                                   "FB2）。"));
}

Book readMarkup(const QByteArray& bytes, const Reading& reading) {
    switch (markupOf(bytes)) {
    case Markup::Html:
        return readHtml(bytes, reading);
    case Markup::Fb2:
        // The FB2 reader gets only the file name of the shown name, not its directory.
        return readFb2(bytes, QFileInfo(reading.shown).fileName(), reading);
    case Markup::None:
        break;
    }
    refuse(reading, QStringLiteral("不是能读取的电子书（EPUB、DOCX、ODT、HTML、FB2 或 PDF）。"));
}

// Sizes are shown in whole MiB, rounded down: 30.9 MiB prints as 30.
[[noreturn]] void tooLargeFile(const Reading& reading, qint64 size, qint64 limit) {
    refuse(reading, QStringLiteral("太大（%1 MiB）：能读取的电子书最多 %2 MiB。")
                        .arg(size >> 20)
                        .arg(limit >> 20));
}

} // namespace

// Uses the same sniffing as the readers but applies no limits, and judges only the bytes it is
// given.
bool looksLikeBook(QByteArrayView head) {
    return isZip(head) || isPdf(head) || markupOf(head) != Markup::None;
}

Book readBook(const QString& path, const BookLimits& limits, const QString& shownName) {
    // With no shown name given, messages name the file by its absolute path.
    const Reading reading{shownName.isEmpty() ? QFileInfo(path).absoluteFilePath() : shownName,
                          limits};
    // Opening a named pipe would wait for a writer; a device may never end.
    if (QFileInfo(path).exists() && !QFileInfo(path).isFile())
        refuse(reading, QStringLiteral("不是普通文件，无法作为电子书读取。"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        refuse(reading, QStringLiteral("无法打开：%1").arg(file.errorString()));
    // The file is checked again after opening, for anything that still reads as a stream.
    if (file.isSequential())
        refuse(reading, QStringLiteral("不是普通文件，无法作为电子书读取。"));
    // peek() does not move the read position, so readAll() below still gets the whole file.
    const QByteArray head = file.peek(4096);
    const qint64 size = file.size();
    // ZIP and PDF are capped by largestFile and closed here, because their readers open the path
    // themselves. Markup is capped by largestPart, since it is read whole into memory.
    if (isZip(head) || isPdf(head)) {
        if (size > limits.largestFile)
            tooLargeFile(reading, size, limits.largestFile);
        file.close();
        if (isZip(head)) {
            ZipArchive zip(path, reading);
            return readZipBook(zip, reading);
        }
        return readPdf(path, QByteArray(), reading);
    }
    if (size > limits.largestPart)
        tooLargeFile(reading, size, limits.largestPart);
    return readMarkup(file.readAll(), reading);
}

// There is no size check of its own here; the limits travel to the readers inside reading.
Book readBookFromBytes(const QByteArray& bytes, const QString& shownName,
                       const BookLimits& limits) {
    const Reading reading{shownName, limits};
    if (isZip(bytes)) {
        ZipArchive zip(bytes, reading);
        return readZipBook(zip, reading);
    }
    if (isPdf(bytes))
        return readPdf(QString(), bytes, reading);
    return readMarkup(bytes, reading);
}
