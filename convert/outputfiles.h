#pragma once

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

// Removes what a conversion ended outright left beside path: the working files named after
// it, and the folders named after those.
void removeWorkingFiles(const QString& path);

// When the disk that holds folder has (next to) no room left, a message that says so and
// names folder; else an empty string. Asked right after writing failed, it tells whether a
// full disk was why.
QString fullDiskMessage(const QString& folder);

struct Move {
    QString from; // a finished working file
    QString to;
};

// Renames each working file to its place, all or none: when one cannot be placed, every
// place keeps or regains what was there before, and the working files are back under their
// own names. Without replace, a place already taken fails. Returns an empty string on
// success, else a message for the user.
QString placeTogether(const QList<Move>& moves, bool replace);

} // namespace OutputFiles
