#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Lyrics (.lrc) and subtitle (.srt) files for a spoken text, one entry per sentence.
namespace Subtitles {

struct Cue {
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString text;
};

// Where the voice began a sentence or a word in its output: the frame of its sound and the
// span of the spoken text (markup included) it reads.
struct Sentence {
    qint64 frame = 0;
    int characterPosition = 0;
    int length = 0;
};

// A line holds 42 Latin letters or 16 Chinese characters: a Latin letter weighs 3, a wide
// character 8.
constexpr int LineWidth = 128;
int width(QStringView text);

// A stretch of spoken text that makes one cue, and the span of the markup it comes from.
struct Passage {
    qsizetype position = 0;
    qsizetype length = 0;
    QString text;
};

// The cues of speech markup as the listener hears it (tags left out, entities decoded), each
// a sentence as written, its quotes and brackets included. A line ends a cue too (a heading,
// a line of verse, a paragraph), unless the text is wrapped at a fixed width, where a line
// that the next word would not have fitted on goes on in the next. Abbreviations such as
// "Mr." end none.
QList<Passage> passages(const QString& spokenMarkup);

// Lines no wider than maxWidth and of about equal width, broken after punctuation, at
// spaces, else between words (Chinese ones found by a dictionary), and only inside a
// word that is itself too wide. No line starts with a closing mark or ends with an opening
// one.
QStringList wrap(const QString& text, int maxWidth = LineWidth);

// One cue per passage with something to hear, in order of time, each lasting until the next
// one begins or the audio ends. A cue starts when the first sentence or word the voice told of
// within it is heard, else at its share of the time between those around it. delayFrames is
// how much later than in the WAV the sound is heard in the MP3.
QList<Cue> cues(const QString& spokenMarkup, QList<Sentence> sentences, qint64 totalFrames,
                int sampleRate, qint64 delayFrames);

// Frames by which a player hears an MP3's sound later than the WAV lame was fed: none when
// the first frame is an information frame, from which players learn lame's delay and skip
// it; else lame's delay and the decoder's. Reads the file's first frame.
qint64 mp3DelayFrames(const QString& mp3Path);

// [mm:ss.xx]text, one line per cue.
QString lrc(const QList<Cue>& cues);
// Numbered cues of at most maxLines wrapped lines; a sentence that needs more lines goes
// over several cues, its time shared by their widths.
QString srt(const QList<Cue>& cues, int maxWidth = LineWidth, int maxLines = 2);

} // namespace Subtitles
