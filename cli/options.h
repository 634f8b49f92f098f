#pragma once

#include "id3tag.h"
#include "tokens.h"

#include <QList>
#include <QString>
#include <QStringList>

// What lirrato-convert is asked to do, before anything is converted.
namespace ConvertOptions {

// The code of a format given as its code (4..39) or its name, "SAFT" optional and in any
// case; 0 when it names no format.
int formatCodeFor(const QString& text);

// The voice whose description or id is name: an exact match first, else the first whose
// description or id contains it in any case; a null token when none does.
SpObjectToken findVoice(const SpObjectTokens& voices, const QString& name);

// A rate step -10..10; throws Failure for anything else.
int rateFrom(const QString& text);

// A track number "N" or "N/TOTAL" into tags; throws Failure for anything else.
void setTrack(Mp3Tags& tags, const QString& text);

// "-" as a source is standard input, "-" as the output standard output.
inline const QString StandardStream = QStringLiteral("-");

} // namespace ConvertOptions
