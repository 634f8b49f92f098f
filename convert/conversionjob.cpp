/*
 * Checks a source and its planned outputs, reads the source as a book, and runs one Conversion
 * that turns its text into WAV and MP3, then writes LRC and SRT subtitles beside the MP3 when the
 * plan asks for them. start() runs begin(), which validates, reads, merges book tags into the plan
 * and starts the Conversion. The Conversion's finished signal comes back through
 * onConversionFinished, and each path ends in end(), which emits finished once. Progress is
 * emitted on the Conversion's own updates and on a timer, so it keeps moving while the encoder
 * works after the voice is done.
 */
#include "conversionjob.h"

#include "conversion.h"
#include "failure.h"
#include "names.h"
#include "outputfiles.h"
#include "spvoice.h"
#include "textfile.h"

#include <QSaveFile>
#include <algorithm>
#include <new>

namespace {

// Progress keeps moving while lame encodes after the voice is done.
constexpr int TickMs = 250;

using Code = Outcome::Code;

// Used both for blank pasted text in checkSource and for a read book whose text holds nothing to
// say in readBook.
Outcome noText() {
    return Outcome::failed(Code::NoText, QStringLiteral("没有要转换的文字"));
}

} // namespace

ConversionJob::ConversionJob(SpVoice& voice, Source source, Plan plan, QObject* parent)
    : QObject(parent), m_voice(voice), m_source(std::move(source)), m_plan(std::move(plan)) {
    // The timer is started only once begin() succeeds and is stopped in end(), so ticks never come
    // after finished.
    connect(&m_ticker, &QTimer::timeout, this, [this] { emit progressed(progress()); });
}

ConversionJob::~ConversionJob() {
    // A conversion still under way cancels as it goes, and must not report to a job that is
    // half gone.
    if (m_conversion)
        m_conversion->disconnect(this);
    m_conversion.reset();
}

QString ConversionJob::subtitlePath(const QString& mp3, const QString& extension) {
    // An audiobook's subtitles sit beside it the same way.
    const bool known = mp3.endsWith(QStringLiteral(".mp3"), Qt::CaseInsensitive) ||
                       mp3.endsWith(QStringLiteral(".m4b"), Qt::CaseInsensitive);
    // Only a known extension is cut: "Book.MP3" with ".lrc" gives "Book.lrc", but "book.ogg" gives
    // "book.ogg.lrc".
    const QString stem = known ? mp3.chopped(4) : mp3;
    return stem + extension;
}

QStringList ConversionJob::outputsOf(const Plan& plan) {
    // The MP3 always comes first, then the WAV when kept, then the subtitles; checkSource,
    // checkTargets and existingOutputs all walk this list.
    QStringList outputs{plan.mp3};
    if (plan.keepWav)
        outputs << plan.wav;
    if (plan.lrc)
        outputs << subtitlePath(plan.mp3, QStringLiteral(".lrc"));
    if (plan.srt)
        outputs << subtitlePath(plan.mp3, QStringLiteral(".srt"));
    return outputs;
}

Outcome ConversionJob::checkSource(const Source& source, const Plan& plan) {
    for (const QString& output : outputsOf(plan))
        if (OutputNames::sameFile(output, source.file))
            return Outcome::failed(Code::OutputIsSource,
                                   QStringLiteral("输出文件不能覆盖源文本文件"), output);
    // Two sources of one name in different folders would meet in one output folder.
    for (const QString& earlier : plan.madeEarlier)
        if (OutputNames::sameFile(earlier, plan.mp3))
            return Outcome::failed(Code::OutputRepeated,
                                   QStringLiteral("输出文件 “%1” 已由前面的文件生成").arg(plan.mp3),
                                   plan.mp3);
    // Only pasted text can be judged before reading; files and standard input are judged after
    // reading, in readBook.
    if (source.from == Source::From::Text && source.text.trimmed().isEmpty())
        return noText();
    return {};
}

Outcome ConversionJob::checkTargets(const Plan& plan) {
    // A default Outcome is a success, so with no problem found the loop returns success.
    Outcome taken;
    for (const QString& target : outputsOf(plan)) {
        switch (OutputFiles::targetAt(target)) {
        case OutputFiles::Target::NotAFile:
            return Outcome::failed(
                Code::OutputNotAFile,
                QStringLiteral("“%1” 不是普通文件（是文件夹或设备），无法写入").arg(target),
                target);
        case OutputFiles::Target::File:
            // Only the first taken name is kept. A later output that is a folder or device still
            // returns at once, so it wins over a taken name.
            if (!plan.replace && taken.succeeded())
                taken = Outcome::failed(Code::OutputTaken,
                                        QStringLiteral("“%1” 已经存在").arg(target), target);
            break;
        case OutputFiles::Target::Free:
            break;
        }
    }
    return taken;
}

QStringList ConversionJob::existingOutputs(const Plan& plan) {
    QStringList existing;
    for (const QString& target : outputsOf(plan))
        if (OutputFiles::targetAt(target) == OutputFiles::Target::File)
            existing << target;
    return existing;
}

Outcome ConversionJob::readText(const Source& source, QString* text) {
    Book book;
    const Outcome outcome = readBook(source, &book);
    *text = book.text();
    return outcome;
}

Outcome ConversionJob::readBook(const Source& source, Book* book) {
    try {
        switch (source.from) {
        case Source::From::Text:
            *book = Book();
            // Pasted text and standard input become a book of a single chapter, so the rest of the
            // job treats every source alike.
            book->chapters.append({QString(), 1, source.text});
            break;
        case Source::From::File:
            *book = readSourceBook(source.file);
            break;
        case Source::From::StandardInput:
            *book = Book();
            book->chapters.append({QString(), 1, readStandardInput(source.stopFd)});
            break;
        }
    } catch (const Failure& failure) {
        // The failure names source.file, which may be empty for pasted text or standard input.
        return Outcome::failed(Code::SourceUnusable, failure.description(), source.file);
    } catch (const std::bad_alloc&) {
        return Outcome::outOfMemory(source.file);
    }
    // Markup alone would make a file of silence that players refuse.
    return holdsNothingToSay(book->text()) ? noText() : Outcome{};
}

void ConversionJob::start() {
    const Outcome begun = begin();
    // A failed begin ends the job at once, without starting the timer, so finished comes before
    // any progress.
    if (!begun.succeeded()) {
        end(begun);
        return;
    }
    m_ticker.start(TickMs);
    emit progressed(progress());
}

Outcome ConversionJob::begin() {
    // The checks run in order of cost: names first, then targets, and only then the reading of the
    // whole book.
    Outcome outcome = checkSource(m_source, m_plan);
    if (outcome.succeeded())
        outcome = checkTargets(m_plan);
    if (!outcome.succeeded())
        return outcome;
    Book book;
    outcome = readBook(m_source, &book);
    if (!outcome.succeeded())
        return outcome;
    m_text = book.text();
    // Book data fills only the tags left empty. The cover and its MIME type are taken together,
    // and only when no cover was given.
    if (m_plan.tagsFromBook) {
        Mp3Tags& tags = m_plan.tags;
        if (tags.album.isEmpty())
            tags.album = book.title;
        if (tags.artist.isEmpty())
            tags.artist = book.author;
        if (tags.cover.isEmpty()) {
            tags.cover = book.cover;
            tags.coverMimeType = book.coverMimeType;
        }
    }

    Conversion::Request request;
    request.text = m_text;
    request.speakFlags = m_plan.speakFlags;
    request.formatCode = m_plan.formatCode;
    request.wavPath = m_plan.wav;
    request.mp3Path = m_plan.mp3;
    request.encoder = m_plan.encoder;
    request.encoderProcesses = m_plan.encoderProcesses;
    request.tags = m_plan.tags;
    request.keepWav = m_plan.keepWav;
    request.replace = m_plan.replace;
    m_conversion = std::make_unique<Conversion>(m_voice, request);
    connect(m_conversion.get(), &Conversion::renderingDone, this, &ConversionJob::renderingDone);
    connect(m_conversion.get(), &Conversion::progressChanged, this,
            [this] { emit progressed(progress()); });
    connect(m_conversion.get(), &Conversion::finished, this, &ConversionJob::onConversionFinished);
    connect(m_conversion.get(), &Conversion::VoiceChange, this, &ConversionJob::VoiceChange);
    // Before the voice starts: it tells of sentences and words only while someone listens.
    // Words time the cues that start within a sentence of the voice's.
    if (m_plan.lrc || m_plan.srt)
        for (const auto told : {&Conversion::Sentence, &Conversion::Word})
            connect(m_conversion.get(), told, this,
                    [this, frameBytes = AudioFormats::fromCode(m_plan.formatCode).bytesPerFrame()](
                        int, const QVariant& position, int characterPosition, int length) {
                        // The voice gives its position in bytes of the WAV, so dividing by the
                        // frame size gives a frame. For example, with 4 bytes per frame, position
                        // 88200 becomes frame 22050. Sentences and words go into one list.
                        m_sentences.append(
                            {position.toLongLong() / frameBytes, characterPosition, length});
                    });
    try {
        m_conversion->start();
    } catch (const Failure& failure) {
        // The window takes up its device and format again after every attempt.
        emit renderingDone(false);
        // A Failure from start() means the Conversion refused to begin, as for a text surely too
        // long for the WAV limit; it has already removed its working files.
        return Outcome::failed(Code::Refused, failure.description());
    } catch (const std::bad_alloc&) {
        emit renderingDone(false);
        return Outcome::outOfMemory();
    }
    return {};
}

void ConversionJob::onConversionFinished(Outcome::Code code, const QString& description) {
    switch (code) {
    // Only success goes on to the subtitles. A subtitle failure turns the job's outcome into
    // SubtitlesFailed, although the audio files were already placed.
    case Code::Succeeded:
        end(writeSubtitles());
        return;
    case Code::RenderingFailed:
        end(Outcome::failed(Code::RenderingFailed,
                            QStringLiteral("转换时发生错误：") + description));
        return;
    case Code::Cancelled:
        end(Outcome::failed(Code::Cancelled, QStringLiteral("已取消")));
        return;
    default:
        // Encoding and placement failures pass on with the Conversion's own description.
        end(Outcome::failed(code, description));
        return;
    }
}

Outcome ConversionJob::writeSubtitles() const {
    if (!m_plan.lrc && !m_plan.srt)
        return {};
    try {
        // This needs the Conversion still alive for its frame count; it is destroyed only with the
        // job.
        const QList<Subtitles::Cue> cues =
            Subtitles::cues(m_text, m_sentences, m_conversion->totalFrames(),
                            AudioFormats::fromCode(m_plan.formatCode).sampleRate,
                            Subtitles::mp3DelayFrames(m_plan.mp3));
        const auto write = [](const QString& path, const QString& content) {
            // QSaveFile replaces the file only on commit, so a failed write leaves an earlier
            // subtitle file as it was.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content.toUtf8()) < 0 ||
                !file.commit())
                return Outcome::failed(
                    Code::SubtitlesFailed,
                    QStringLiteral("无法写入字幕文件 “%1”：%2").arg(path, file.errorString()),
                    path);
            return Outcome{};
        };
        if (m_plan.lrc) {
            // The LRC is written first, and its failure returns before any SRT is written.
            const Outcome written =
                write(subtitlePath(m_plan.mp3, QStringLiteral(".lrc")), Subtitles::lrc(cues));
            if (!written.succeeded())
                return written;
        }
        if (m_plan.srt)
            return write(subtitlePath(m_plan.mp3, QStringLiteral(".srt")), Subtitles::srt(cues));
    } catch (const std::bad_alloc&) {
        return Outcome::outOfMemory();
    }
    return {};
}

void ConversionJob::cancel() {
    if (m_over)
        return;
    // Once a Conversion exists, the job ends only through its finished signal, carrying the
    // Cancelled outcome.
    if (m_conversion)
        m_conversion->cancel(); // ends through onConversionFinished
    else
        end(Outcome::failed(Code::Cancelled, QStringLiteral("已取消")));
}

void ConversionJob::end(const Outcome& outcome) {
    if (m_over)
        return;
    // Set before emitting, so a handler that calls cancel() or end() again is ignored and finished
    // is emitted only once.
    m_over = true;
    m_ticker.stop();
    emit finished(outcome);
}

ConversionJob::Progress ConversionJob::progress() const {
    // Before begin() has made a Conversion, both shares read as the default progress.
    if (!m_conversion)
        return {};
    return {m_conversion->renderedShare(), m_conversion->encodedShare()};
}

bool ConversionJob::isRendering() const {
    return m_conversion && m_conversion->isRendering();
}
