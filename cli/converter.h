#pragma once

#include <QStringList>

// lirrato-convert: lists voices, formats and devices, or converts text files to WAV and
// MP3. Takes the whole command line, program name first; returns the exit status.
namespace Converter {

constexpr int Success = 0;
constexpr int SomeFilesFailed = 1;
constexpr int UsageError = 2;

int run(const QStringList& arguments);

} // namespace Converter
