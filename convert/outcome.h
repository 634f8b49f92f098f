#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

// How a conversion, or a step of one, ended: a code a caller can test, a message a user can
// read and, where one file is at fault, its name. Every layer of a conversion reports so.
struct Outcome {
    Q_GADGET
  public:
    enum class Code {
        Succeeded,
        Cancelled,
        NoText,          // the text holds nothing to read aloud
        SourceUnusable,  // the source could not be read
        OutputIsSource,  // an output would overwrite the source
        OutputNotAFile,  // a folder or a device stands where an output goes
        OutputTaken,     // an output is there already and may not be replaced
        OutputRepeated,  // an earlier conversion of the same run made this output
        OutOfMemory,     // the text is too large for the memory
        Refused,         // the rendering could not even begin
        RenderingFailed, // the voice failed while rendering
        EncodingFailed,  // the MP3 could not be made or put in place
        SubtitlesFailed, // the MP3 is made, its lyrics or subtitles are not
    };
    Q_ENUM(Code)

    Code code = Code::Succeeded;
    QString message; // empty only for Succeeded and Cancelled
    QString file;    // the output or the source concerned, when one is

    bool succeeded() const { return code == Code::Succeeded; }
    static Outcome failed(Code code, const QString& message, const QString& file = QString()) {
        return {code, message, file};
    }
    static Outcome outOfMemory(const QString& file = QString()) {
        return {Code::OutOfMemory, QStringLiteral("内存不足，无法转换这个文件"), file};
    }
};
Q_DECLARE_METATYPE(Outcome)
