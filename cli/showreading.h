#pragma once

#include <QCommandLineOption>
#include <QStringList>
#include <cstdio>
#include <memory>

class SpVoice;
namespace mandarin {
class Lexicon;
}

// What a Mandarin voice is given for a text, shown instead of converting it, and the user's
// lexicon that decides part of it.
namespace ShowReading {

QCommandLineOption lexiconOption();
QCommandLineOption showReadingOption();
QCommandLineOption jsonOption();

// The lexicon in file, or the user's own when file is empty. What cannot be used of it is
// told on errors, unless errors is null; it never stops anything.
std::shared_ptr<const mandarin::Lexicon> loadLexicon(const QString& file, std::FILE* errors);

// Prints on standard output what voice is given for each source ("-" for standard input),
// sentence by sentence: for a person, or one JSON object a line. Returns the exit status.
int show(const SpVoice& voice, const QStringList& sources, bool json);

} // namespace ShowReading
