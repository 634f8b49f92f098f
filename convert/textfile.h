#pragma once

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
// before reading, when it is no regular file or is larger than largestSourceFile().
QString readSourceText(const QString& path);

// Standard input read to its end, decoded and joined as a file is. Throws Failure when it
// cannot be read, or as soon as stopFd (a signal handler's pipe, say) can be read.
QString readStandardInput(int stopFd = -1);

// Whether text, its markup obeyed, gives the voice nothing to say: it is blank, or tags and
// blanks only. A text whose markup is broken is left to the voice to refuse.
bool holdsNothingToSay(const QString& text);
