/*
 * Implements --show-reading. Each source's text is parsed for speech markup and split into
 * sentences the way a conversion splits it. For a Mandarin voice, each sentence is read through
 * the lexicon into spoken text, pinyin and pieces. The pieces' offsets are mapped from the
 * markup-free segment text back to the source and counted in code points. Each sentence is then
 * printed for a person or as one JSON line. A source that fails is reported on standard error, and
 * the others still go on.
 */
#include "showreading.h"

#include "converter.h"
#include "failure.h"
#include "lexicon.h"
#include "markup.h"
#include "options.h"
#include "reading.h"
#include "spvoice.h"
#include "terminal.h"
#include "textfile.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace ShowReading {

namespace {

QString jsonString(const QString& text) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            quoted += QStringLiteral("\\\"");
            break;
        case u'\\':
            quoted += QStringLiteral("\\\\");
            break;
        case u'\n':
            quoted += QStringLiteral("\\n");
            break;
        case u'\r':
            quoted += QStringLiteral("\\r");
            break;
        case u'\t':
            quoted += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                quoted += c;
        }
    }
    return quoted + u'"';
}

// A surrogate pair counts once, so "a😀", three UTF-16 units, counts 2; a low surrogate without a
// high one before it counts on its own.
qsizetype codePoints(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++count;
    return count;
}

// One sentence as the voice is given it; pieces count code points of text.
struct Sentence {
    // The sentence as it stands in the source text; spoken and pinyin stay empty without a
    // lexicon.
    QString text;
    QString spoken;
    QString pinyin;
    QList<mandarin::Piece> pieces;
};

QString asJson(const Sentence& sentence) {
    QStringList pieces;
    for (const mandarin::Piece& piece : sentence.pieces)
        pieces << QStringLiteral("{\"from\": %1, \"to\": %2, \"spoken\": %3, \"pinyin\": %4}")
                      .arg(piece.from)
                      .arg(piece.to)
                      .arg(jsonString(piece.spoken), jsonString(piece.pinyin));
    // Each sentence becomes exactly one line ending in a newline.
    return QStringLiteral("{\"text\": %1, \"spoken\": %2, \"pinyin\": %3, \"pieces\": [%4]}\n")
        .arg(jsonString(sentence.text), jsonString(sentence.spoken), jsonString(sentence.pinyin),
             pieces.join(QStringLiteral(", ")));
}

// The sentence, the syllables under it, and each piece said otherwise than written.
QString forPeople(const Sentence& sentence) {
    QString shown = sentence.text + u'\n';
    // With no pieces, as for a non-Mandarin voice, only the sentence is shown, with no blank line
    // after it.
    if (sentence.pieces.isEmpty())
        return shown;
    shown += QStringLiteral("    ") + sentence.pinyin + u'\n';
    // Piece offsets count code points, so the written form is cut from UCS-4 rather than UTF-16.
    const auto ucs4 = sentence.text.toUcs4();
    for (const mandarin::Piece& piece : sentence.pieces) {
        // Pieces read as written are skipped; only pieces with another origin are listed, and
        // those from the lexicon are marked.
        if (piece.origin == mandarin::Piece::Origin::Text)
            continue;
        const QString written =
            QString::fromUcs4(ucs4.constData() + piece.from, piece.to - piece.from);
        shown += QStringLiteral("    %1 → %2（%3）").arg(written, piece.spoken, piece.pinyin);
        if (piece.origin == mandarin::Piece::Origin::Lexicon)
            shown += QStringLiteral("〔读音词典〕");
        shown += u'\n';
    }
    return shown + u'\n';
}

// The sentences of text as the voice tells of them, each with its reading.
QList<Sentence> sentencesOf(const QString& text, const mandarin::Lexicon* lexicon) {
    QList<Sentence> sentences;
    // Like a conversion: markup in the text is obeyed, not read aloud.
    for (const SpeechSegment& segment : parseSpeechMarkup(text)) {
        if (segment.kind != SpeechSegment::Kind::Text)
            continue;
        const QString& said = segment.text;
        for (qsizetype from = 0;;) {
            // Whitespace between sentences is skipped, so trailing blanks end the loop instead of
            // making an empty sentence.
            while (from < said.size() && said.at(from).isSpace())
                ++from;
            if (from >= said.size())
                break;
            // end indexes said, the markup-free text; sourceRange maps from..end back to a start
            // and length in the source.
            const qsizetype end = closedSentenceEnd(said, from);
            const auto [start, length] = segment.source.sourceRange(from, end);
            Sentence sentence;
            sentence.text = text.mid(start, length);
            // Without a lexicon, the sentence goes to the voice as written, with no pinyin and no
            // pieces.
            if (!lexicon) {
                sentence.spoken = sentence.text;
            } else {
                const mandarin::Reading reading =
                    mandarin::readingOf(said.mid(from, end - from), *lexicon);
                sentence.spoken = reading.spoken;
                sentence.pinyin = reading.pinyin;
                for (mandarin::Piece piece : reading.pieces) {
                    // Piece offsets index said. They are mapped into the source, measured from the
                    // sentence start and converted to code points, so that they match text.
                    const auto [pieceStart, pieceLength] =
                        segment.source.sourceRange(from + piece.from, from + piece.to);
                    const QStringView before = QStringView(text).mid(start, pieceStart - start);
                    piece.from = codePoints(before);
                    piece.to =
                        piece.from + codePoints(QStringView(text).mid(pieceStart, pieceLength));
                    sentence.pieces.append(piece);
                }
            }
            sentences.append(sentence);
            from = end;
        }
    }
    return sentences;
}

} // namespace

QCommandLineOption lexiconOption() {
    return {QStringLiteral("lexicon"),
            QStringLiteral("普通话语音的读音词典：每行 “写法<制表符>读音”，读音为带声调数字的拼音"
                           "（如 yin2 hang2）或改读的文字；代替 ~/.config/lirrato/lexicon.txt。"),
            QStringLiteral("文件")};
}

QCommandLineOption showReadingOption() {
    return {QStringLiteral("show-reading"),
            QStringLiteral("不转换，逐句列出交给语音的内容；普通话语音时为读法和拼音， "
                           "改读之处单独列出。")};
}

QCommandLineOption jsonOption() {
    return {QStringLiteral("json"),
            QStringLiteral("与 --show-reading 一起用：每句一行 JSON（text、spoken、pinyin、"
                           "pieces），位置按 Unicode 字符计。")};
}

std::shared_ptr<const mandarin::Lexicon> loadLexicon(const QString& file, std::FILE* errors) {
    // An empty file means the user's own lexicon; only a file named on the command line gets this
    // existence check.
    const QString path = file.isEmpty() ? mandarin::Lexicon::userFile() : file;
    QStringList problems;
    if (!file.isEmpty() && !QFileInfo::exists(file))
        problems << QStringLiteral("读音词典 “%1” 不存在").arg(file);
    // The lexicon is built even when problems were found, so the caller always gets one.
    auto lexicon =
        std::make_shared<const mandarin::Lexicon>(mandarin::Lexicon::fromFile(path, &problems));
    if (errors)
        for (const QString& problem : problems)
            print(errors,
                  QCoreApplication::applicationName() + QStringLiteral(": ") + problem + u'\n');
    return lexicon;
}

int show(const SpVoice& voice, const QStringList& sources, bool json) {
    const std::shared_ptr<const mandarin::Lexicon> lexicon =
        voice.lexicon() ? voice.lexicon() : std::make_shared<const mandarin::Lexicon>();
    const bool mandarin = voice.readsMandarin();
    int status = Converter::Success;
    for (const QString& source : sources) {
        try {
            const QString text = source == ConvertOptions::StandardStream ? readStandardInput()
                                                                          : readSourceText(source);
            // A heading is printed for each source only when several are shown for a person.
            if (sources.size() > 1 && !json)
                print(stdout, QStringLiteral("== %1 ==\n").arg(source));
            QString shown;
            for (const Sentence& sentence : sentencesOf(text, mandarin ? lexicon.get() : nullptr))
                shown += json ? asJson(sentence) : forPeople(sentence);
            print(stdout, shown);
        } catch (const Failure& failure) {
            print(stderr,
                  QStringLiteral("%1: %2: %3\n")
                      .arg(QCoreApplication::applicationName(), source, failure.description()));
            // One failed source sets the status, but the loop goes on with the rest.
            status = Converter::SomeFilesFailed;
        }
    }
    return status;
}

} // namespace ShowReading
