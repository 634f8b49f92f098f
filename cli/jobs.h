#pragma once

#include "id3tag.h"

#include <QList>
#include <QString>
#include <QStringList>

// The files lirrato-convert converts, and where their results go.
namespace Jobs {

struct Job {
    QString source;
    QString mp3;
    QString wav;
    // A chapter of a book: its text (null: the source's whole text), its title, the book as
    // album and its place as a track (0: no chapter).
    QString text;
    Mp3Tags chapter;
    QString coverFile; // the chapter's cover as a picture file, for a copy of this program
};

// Where each source's MP3 and WAV go: beside the source without an output; with one, the
// MP3 itself for a single source, or a folder that takes every MP3 under its own name.
// Standard input needs an output that names the MP3; standard output takes the MP3 of a
// single source, and no WAV is kept. Throws Failure when the output does not fit the sources.
QList<Job> plan(const QStringList& sources, const QString& output);

} // namespace Jobs
