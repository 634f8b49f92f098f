#pragma once

#include "outcome.h"

#include <QList>
#include <QString>

// Writing results beside where they finally go, and putting them in place.
namespace OutputFiles {

// What is at the place a result is to take.
enum class Target { Free, File, NotAFile };
// A link counts as what it leads to; a dangling link as a file, which a result replaces.
Target targetAt(const QString& path);

// A hidden name beside path, unique through tag: ".NAME.TAG.partial". Its name is never
// longer than path's own (when that fits the file system) and leaves room for a temporary
// file made from it; a long NAME is shortened, never inside a character.
QString workingName(const QString& path, const QString& tag);

// Creates a fresh, empty working file beside path and returns its name. Throws Failure.
QString reserveWorkingFile(const QString& path);

struct Move {
    QString from; // a finished working file
    QString to;
};

// Renames each working file to its place, all or none: when one cannot be placed, every
// place keeps or regains what was there before, and the working files are back under their
// own names. Without replace, a place already taken fails (OutputTaken); a folder or a
// device in a place fails (OutputNotAFile); anything else that keeps a file from its place
// is EncodingFailed.
Outcome placeTogether(const QList<Move>& moves, bool replace);

} // namespace OutputFiles
