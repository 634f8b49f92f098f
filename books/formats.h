#pragma once

// The readers of each kind of book.

#include "reading.h"
#include "ziparchive.h"

namespace BookReading {

Book readEpub(ZipArchive& zip, const Reading& reading);
Book readDocx(ZipArchive& zip, const Reading& reading);
Book readOdt(ZipArchive& zip, const Reading& reading);
Book readFb2(const QByteArray& bytes, const QString& part, const Reading& reading);
Book readHtml(const QByteArray& bytes, const Reading& reading);
// From the file at path, or from bytes when there are any.
Book readPdf(const QString& path, const QByteArray& bytes, const Reading& reading);

} // namespace BookReading
