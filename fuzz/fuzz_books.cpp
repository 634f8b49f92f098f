// Bytes of any file as a book: ZIP archives (EPUB, DOCX, ODT, zipped FB2), FB2 and HTML,
// read with small limits so that each input is quick. Any input may be refused with a
// message; none may crash, hang or break the text's form.
#include "books.h"
#include "failure.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    // PDFs are poppler's to fuzz.
    if (bytes.startsWith("%PDF-"))
        return 0;
    BookLimits limits;
    limits.longestText = 1 << 20;
    limits.largestPart = 4 << 20;
    limits.mostChapters = 100;
    try {
        const Book book = readBookFromBytes(bytes, QStringLiteral("fuzz"), limits);
        if (book.chapters.isEmpty() || book.chapters.size() > limits.mostChapters)
            std::abort();
        for (const BookChapter& chapter : book.chapters) {
            // Every line led by "\n", none empty, as a text file is read.
            if (!chapter.text.startsWith(u'\n') || chapter.text.contains(u"\n\n") ||
                chapter.text.endsWith(u'\n') || chapter.text.contains(u'\r'))
                std::abort();
        }
        if (book.text().size() > limits.longestText)
            std::abort();
    } catch (const Failure&) {
    }
    return 0;
}
