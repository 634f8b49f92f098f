#pragma once

#include <QString>

namespace OutputNames {

// Output proposed when the program starts with a source file: a final ".txt" becomes
// ".mp3", any other name gets ".mp3" added.
QString startupOutputPath(const QString& sourcePath);

// Output proposed after the user picks a source file: the whole name plus ".mp3".
QString chosenFileOutputPath(const QString& sourcePath);

// The output name as typed, without the spaces around it.
QString outputName(const QString& typed);

// The intermediate WAV beside the MP3: a final ".mp3" (any case) becomes ".wav", otherwise
// ".wav" is added, so the WAV never takes the MP3's name.
QString wavNameFor(const QString& outputName);

// Whether both names lead to the same file (links included), so that writing one would
// destroy the other.
bool sameFile(const QString& a, const QString& b);

} // namespace OutputNames
