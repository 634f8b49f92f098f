#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>

// Takes the terminal's encoding from the locale. Call after QCoreApplication set the locale
// and before anything else (a voice engine) may change it.
void noteTerminalEncoding();

// Writes text at once in the terminal's encoding, so that it keeps its place among other
// programs' output and reads right under a locale other than UTF-8.
void print(std::FILE* stream, const QString& text);

// Text another copy of this program printed, decoded as print encoded it.
QString fromTerminal(const QByteArray& bytes);

// Standard input, output and error that the program was started without are opened on
// /dev/null, so that no file opened later takes their place. Call before anything opens a
// file.
void reopenClosedStandardStreams();
// Whether fd (0, 1 or 2) was closed at start.
bool wasClosedAtStart(int fd);

// Writes all of bytes to fd, a pipe perhaps, waiting while it is full. False with errno set
// when it cannot, and with EINTR as soon as stopFd (a signal handler's pipe) can be read.
bool writeAll(int fd, QByteArrayView bytes, int stopFd);
