#pragma once

#include <QByteArray>
#include <QString>

// Text from a file whose encoding is not declared: a byte-order mark decides (UTF-8,
// UTF-16 LE/BE), else valid UTF-8 is taken as UTF-8, else GB18030 (which covers code
// page 936). Bytes that fit no encoding become U+FFFD.
QString decodeText(const QByteArray& bytes);

// Every non-empty line (ended by CR LF, CR or LF) as "\n" + line, in order. Lines of
// spaces count as non-empty.
QString joinSourceLines(const QString& decoded);

// The file read whole, decoded and joined. Throws Failure when it cannot be read.
QString readSourceText(const QString& path);

// Standard input read to its end, decoded and joined as a file is. Throws Failure when it
// cannot be read.
QString readStandardInput();
