#pragma once

#include "books.h"

#include <QByteArray>
#include <QString>

// Text from a file whose encoding is not declared: a byte-order mark decides (UTF-8,
// UTF-16 LE/BE); else UTF-16 is recognised by its bytes, UTF-8 that is valid or broken only
// here and there is taken as UTF-8, and anything else as GB18030 (which covers code page
// 936). Bytes that fit no encoding become U+FFFD.
QString decodeText(const QByteArray& bytes);

// Every non-empty line (ended by CR LF, CR or LF) as "\n" + line, in order. Lines of
// spaces count as non-empty.
QString joinSourceLines(const QString& decoded);

// The largest source file worth reading: no text could be converted from a larger one.
qint64 largestSourceFile();

// The file read whole, decoded and joined. Throws Failure when it cannot be read, and,
// before reading, when it is no regular file or is larger than largestSourceFile(). A book
// (EPUB, DOCX, ODT, HTML, FB2, PDF, known by its content) gives the text it will be read as.
QString readSourceText(const QString& path);

// The file as a book: its chapters, cover and metadata; plain text is one chapter without a
// title. Throws Failure as readSourceText does.
Book readSourceBook(const QString& path);

// Standard input read to its end, decoded and joined as a file is. Throws Failure when it
// cannot be read.
QString readStandardInput();
