#pragma once

#include "conversionjob.h"

#include <QString>
#include <cstdio>
#include <optional>

// What lirrato-convert tells on its error stream while it converts: a progress line for the
// file under way (only on a terminal), and one line for each file that failed. A chapter's
// copy tells its parent in lines meant for the parent instead.
class Reporter {
  public:
    enum class Reader { Person, ParentProgram };

    Reporter(std::FILE* errors, bool showProgress, Reader reader = Reader::Person);

    void beginFile(qsizetype index, qsizetype count, const QString& source);
    // Writes the figures when they changed, or always when forced.
    void progress(const ConversionJob::Progress& progress, bool force = false);
    // Ends the progress line of the file.
    void endFile();
    void failed(const QString& name, const QString& message);
    // A chapter's copy is done: done of count, the chapter's MP3 last.
    void chapterDone(qsizetype done, qsizetype count, const QString& mp3);

    // The line a copy writes for its parent about a failed file, and the message in a
    // line of a copy's error stream, when it is one.
    static QString lineForParent(const QString& message);
    static std::optional<QString> messageFromCopy(const QString& line);

  private:
    std::FILE* m_errors;
    bool m_showProgress;
    Reader m_reader;
    QString m_prefix;
    QString m_shown;
};
