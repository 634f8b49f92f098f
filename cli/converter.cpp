/*
 * Parses the converter's command line and carries out what it asks for: listing formats, voices,
 * devices or a book's chapters, showing how text is read, or converting text files to MP3 through
 * a Batch. CommandLine::run checks every option first and reports any mistake found there as a
 * usage error; only afterwards does it call act, whose failures give SomeFilesFailed instead.
 * planBooks gathers the options that cut books into chapters and builds the argument list passed
 * to the copies of this program that convert each chapter; the hidden options are the ones those
 * copies receive. A run stopped by a signal re-raises that signal once the batch has ended.
 */
#include "converter.h"

#include "audioformat.h"
#include "batch.h"
#include "chapterplan.h"
#include "failure.h"
#include "interruptguard.h"
#include "mp3encoder.h"
#include "options.h"
#include "outcome.h"
#include "reporter.h"
#include "showreading.h"
#include "spvoice.h"
#include "terminal.h"
#include "textfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <new>
#include <unistd.h>

namespace {

// The hidden options are still parsed like any other option; they are only left out of the --help
// text.
QCommandLineOption hiddenOption(const QString& name, const QString& description,
                                const QString& valueName = QString()) {
    QCommandLineOption option(name, description, valueName);
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    return option;
}

// Prints the message and a hint to run --help, both under the application name, then gives the
// usage-error exit status.
int usageError(const QString& message) {
    const QString name = QCoreApplication::applicationName();
    print(stderr, QStringLiteral("%1: %2\n用 “%1 --help” 查看用法。\n").arg(name, message));
    return Converter::UsageError;
}

// Holds the parser together with every option it knows. run must be called once, because it parses
// the command line and then fills m_settings and m_jobs from the result.
class CommandLine {
  public:
    CommandLine();
    int run(const QStringList& arguments);

  private:
    // Runs only after every command-line check has passed. Failure and std::bad_alloc thrown from
    // here are turned by run into SomeFilesFailed.
    int act();
    // Returns false when no chapter option is set, leaving m_jobs for Jobs::plan to fill. It
    // returns true once m_jobs holds one job per book and the copies' settings are ready.
    bool planBooks(const QStringList& files);
    void readCover();
    int listChapters(const QStringList& files);
    static int failed(const QString& message);

    // m_parser must be declared before m_help and m_version, because the constructor's initializer
    // list registers those two options on it.
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    const QCommandLineOption m_voice{
        QStringLiteral("voice"),
        QStringLiteral("用这个语音朗读：语音的名称或标识，也可只写其中一部分"
                       "（取 --list-voices 中第一个相符的）。"),
        QStringLiteral("语音")};
    const QCommandLineOption m_rate{QStringLiteral("rate"),
                                    QStringLiteral("语速，-10（最慢）到 10（最快），默认 0。"),
                                    QStringLiteral("语速"), QStringLiteral("0")};
    // The default value is the name of AudioFormats::DefaultCode, so --help shows a name rather
    // than a code.
    const QCommandLineOption m_format{
        QStringLiteral("format"),
        QStringLiteral("WAV 的格式：代码 4 到 39，或名称，如 SAFT22kHz16BitMono（默认）。"),
        QStringLiteral("格式"), AudioFormats::name(AudioFormats::DefaultCode)};
    // The value "-" means standard output. In chapter mode, this option must instead name a
    // folder.
    const QCommandLineOption m_output{
        QStringList{QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("MP3 文件名（只有一个文本文件时），或放所有 MP3 的已有文件夹。"),
        QStringLiteral("输出")};
    const QCommandLineOption m_chapters{
        QStringLiteral("chapters"),
        QStringLiteral("按章节标题把每本书分成几个 MP3：“NN 标题.mp3”，放在 -o 指定的文件夹里"
                       "（没有 -o 时放在文本文件旁边）。")};
    const QCommandLineOption m_chapterPattern{
        QStringLiteral("chapter-pattern"),
        QStringLiteral("用这个正则表达式代替默认的章节标题规则（相符的行开始新的一章）。"),
        QStringLiteral("正则")};
    // Only parsed in planBooks. The numbers it takes are the ones that listChapters prints.
    const QCommandLineOption m_chapterRange{
        QStringLiteral("chapter-range"),
        QStringLiteral("只转换这些章节，如 3-7 或 1,4,9-（编号见 --list-chapters）；"
                       "文件名和音轨号仍按全书的编号。"),
        QStringLiteral("范围")};
    const QCommandLineOption m_listChapters{
        QStringLiteral("list-chapters"), QStringLiteral("列出每本书的章节：编号和标题，不转换。")};
    // Setting this option alone switches on chapter mode, because the audiobook is joined from the
    // chapters.
    const QCommandLineOption m_m4b{
        QStringLiteral("m4b"),
        QStringLiteral("把一本书做成一个有声书文件（MP4，AAC 音频），每章开头一个章节标记，"
                       "带书名、作者和封面；需要 ffmpeg。加 --lrc、--srt 时旁边另有整本书的"
                       "歌词和字幕；加 --chapters 时也保留各章的 MP3。"),
        QStringLiteral("文件")};
    const QCommandLineOption m_cover{
        QStringLiteral("cover"),
        QStringLiteral("把这张图片（JPEG、PNG 等）作为封面写进 MP3 标签和有声书。"),
        QStringLiteral("图片")};
    const QCommandLineOption m_lrc{
        QStringLiteral("lrc"), QStringLiteral("在每个 MP3 旁边写歌词文件 NAME.lrc，每句一行。")};
    const QCommandLineOption m_srt{
        QStringLiteral("srt"), QStringLiteral("在每个 MP3 旁边写字幕文件 NAME.srt，每句一条。")};
    const QCommandLineOption m_title{
        QStringLiteral("title"),
        QStringLiteral("MP3 标签中的标题；默认取 MP3 的文件名（不含扩展名）。"),
        QStringLiteral("标题")};
    const QCommandLineOption m_artist{QStringLiteral("artist"),
                                      QStringLiteral("MP3 标签中的艺术家；默认取语音的名称。"),
                                      QStringLiteral("艺术家")};
    const QCommandLineOption m_album{QStringLiteral("album"), QStringLiteral("MP3 标签中的专辑。"),
                                     QStringLiteral("专辑")};
    const QCommandLineOption m_track{QStringLiteral("track"),
                                     QStringLiteral("MP3 标签中的音轨号，如 3 或 3/12。"),
                                     QStringLiteral("音轨号")};
    // Given by a book run to its chapters' copies, which share the cores between them.
    const QCommandLineOption m_encoderProcesses =
        hiddenOption(QStringLiteral("encoder-processes"), QStringLiteral("同时运行的编码进程数。"),
                     QStringLiteral("数目"));
    // Given by a book run to its chapters' copies, which tell it how far they are.
    const QCommandLineOption m_reportProgress = hiddenOption(
        QStringLiteral("report-progress"), QStringLiteral("在标准输出上报告进度。"), QString());
    // Given by a book run to its chapters' copies, which then report to it.
    const QCommandLineOption m_chapterCopy = hiddenOption(
        QStringLiteral("chapter-copy"), QStringLiteral("为上一级的转换进程报告失败。"));
    const QCommandLineOption m_keepWav{
        QStringLiteral("keep-wav"), QStringLiteral("MP3 之外也保留 WAV 文件（放在 MP3 旁边）。")};
    const QCommandLineOption m_force{
        QStringLiteral("force"),
        QStringLiteral("替换已有的输出文件（不加时，输出已存在的文件算作失败）。")};
    const QCommandLineOption m_listVoices{QStringLiteral("list-voices"),
                                          QStringLiteral("列出可用的语音：名称和标识。")};
    const QCommandLineOption m_listFormats{QStringLiteral("list-formats"),
                                           QStringLiteral("列出音频格式：代码和名称。")};
    const QCommandLineOption m_listDevices{QStringLiteral("list-devices"),
                                           QStringLiteral("列出音频输出设备。")};
    const QCommandLineOption m_lexicon = ShowReading::lexiconOption();
    const QCommandLineOption m_showReading = ShowReading::showReadingOption();
    const QCommandLineOption m_json = ShowReading::jsonOption();

    // Set only for --list-voices, --list-formats or --list-devices. --list-chapters takes its own
    // path before this flag matters.
    bool m_listing = false;
    int m_rateStep = 0;
    // Filled step by step across run, planBooks, readCover and act, then handed to Batch as a
    // whole.
    Batch::Settings m_settings;
    // Holds either one job per output from Jobs::plan, or one job per book whose only field is its
    // source. It stays empty when listing or showing readings.
    QList<Jobs::Job> m_jobs;
};

CommandLine::CommandLine()
    : m_help(m_parser.addHelpOption()), m_version(m_parser.addVersionOption()) {
    m_parser.setApplicationDescription(QStringLiteral(
        "朗读转换 Lirrato：把文本文件朗读成 MP3 文件。\n"
        "输出默认放在文本文件旁边：a.txt 生成 a.mp3（加 --keep-wav 时还有 a.wav）。\n"
        "已有的输出文件只在加 --force 时才被替换。\n"
        "退出状态：0 全部转换成功，1 有文件失败，2 命令行有误。"));
    // The hidden options must be registered too, or a chapter copy would fail parsing with an
    // unknown option.
    for (const QCommandLineOption& option : {m_voice,
                                             m_rate,
                                             m_format,
                                             m_output,
                                             m_keepWav,
                                             m_force,
                                             m_title,
                                             m_artist,
                                             m_album,
                                             m_track,
                                             m_cover,
                                             m_chapters,
                                             m_chapterPattern,
                                             m_chapterRange,
                                             m_m4b,
                                             m_lrc,
                                             m_srt,
                                             m_listChapters,
                                             m_listVoices,
                                             m_listFormats,
                                             m_listDevices,
                                             m_lexicon,
                                             m_showReading,
                                             m_json,
                                             m_encoderProcesses,
                                             m_reportProgress,
                                             m_chapterCopy})
        m_parser.addOption(option);
    m_parser.addPositionalArgument(QStringLiteral("文件"),
                                   QStringLiteral("要转换的文本文件；“-” 为标准输入（须有 -o）。"
                                                  "-o - 把 MP3 写到标准输出。"),
                                   QStringLiteral("文件..."));
}

int CommandLine::run(const QStringList& arguments) {
    if (!m_parser.parse(arguments)) {
        // A one-letter name gets a single dash and any longer name gets two, so "x" is shown as
        // "-x" and "keep" as "--keep".
        const QStringList unknown = m_parser.unknownOptionNames();
        if (!unknown.isEmpty())
            return usageError(
                QStringLiteral("未知选项 “%1%2”")
                    .arg(unknown.first().size() == 1 ? QStringLiteral("-") : QStringLiteral("--"),
                         unknown.first()));
        return usageError(m_parser.errorText());
    }
    if (m_parser.isSet(m_help)) {
        // Qt names the program as it was started; the manual page shows no build folder.
        QString help = m_parser.helpText();
        // Only the first occurrence of the started path is replaced. If that path does not appear
        // in the text, the help is printed unchanged.
        if (const qsizetype at = help.indexOf(arguments.first()); at >= 0)
            help.replace(at, arguments.first().size(), QCoreApplication::applicationName());
        print(stdout, help);
        return Converter::Success;
    }
    if (m_parser.isSet(m_version)) {
        print(stdout, QCoreApplication::applicationName() + u' ' +
                          QCoreApplication::applicationVersion() + u'\n');
        return Converter::Success;
    }

    m_listing = m_parser.isSet(m_listVoices) || m_parser.isSet(m_listFormats) ||
                m_parser.isSet(m_listDevices);
    const QStringList files = m_parser.positionalArguments();
    // Listing chapters is checked before the other option checks, so format, rate and voice are
    // never looked at here.
    if (m_parser.isSet(m_listChapters)) {
        if (m_listing)
            return usageError(QStringLiteral("--list-chapters 不能和其他列出选项一起用"));
        if (files.isEmpty())
            return usageError(QStringLiteral("没有给出要列出章节的文本文件"));
        return listChapters(files);
    }
    if (m_listing && !files.isEmpty())
        return usageError(QStringLiteral("列出时不能同时转换文件"));
    if (!m_listing && files.isEmpty())
        return usageError(QStringLiteral("没有给出要转换的文本文件"));
    if (m_parser.isSet(m_json) && !m_parser.isSet(m_showReading))
        return usageError(QStringLiteral("--json 只能与 --show-reading 一起用"));
    // Reading from "-" is refused up front when standard input was closed at start, before any
    // conversion begins.
    if (files.contains(ConvertOptions::StandardStream) && wasClosedAtStart(STDIN_FILENO))
        return usageError(QStringLiteral("标准输入已关闭，无法从中读取文字"));
    // Each list option prints to standard output, just as "-o -" writes the MP3 there, so both
    // need standard output to be open.
    if ((m_listing || m_parser.value(m_output) == ConvertOptions::StandardStream) &&
        wasClosedAtStart(STDOUT_FILENO))
        return usageError(QStringLiteral("标准输出已关闭，无法写到标准输出"));
    // Any Failure thrown in this block is a command-line mistake, so it gives a usage error. Only
    // running out of memory counts as a failed run here.
    try {
        m_settings.plan.formatCode = ConvertOptions::formatCodeFor(m_parser.value(m_format));
        // formatCodeFor returning 0 is taken to mean that the value named no format.
        if (m_settings.plan.formatCode == 0)
            return usageError(QStringLiteral("未知的格式 “%1”；用 --list-formats 查看可用的格式")
                                  .arg(m_parser.value(m_format)));
        m_rateStep = ConvertOptions::rateFrom(m_parser.value(m_rate));
        m_settings.plan.tags.title = m_parser.value(m_title);
        m_settings.plan.tags.artist = m_parser.value(m_artist);
        m_settings.plan.tags.album = m_parser.value(m_album);
        if (m_parser.isSet(m_track))
            ConvertOptions::setTrack(m_settings.plan.tags, m_parser.value(m_track));
        readCover();
        // Without the hidden option, every core gets an encoder process. A chapter copy is instead
        // given its share of the cores by the run that started it. Values such as "0" or "abc" are
        // rejected.
        m_settings.plan.encoderProcesses = QThread::idealThreadCount();
        if (m_parser.isSet(m_encoderProcesses)) {
            bool number = false;
            m_settings.plan.encoderProcesses = m_parser.value(m_encoderProcesses).toInt(&number);
            if (!number || m_settings.plan.encoderProcesses < 1)
                throw Failure(QStringLiteral("编码进程数须是正整数"));
        }
        // Short-circuiting means neither planBooks nor Jobs::plan runs when listing or showing
        // readings, so their checks, such as the --cover one, apply only to a conversion.
        if (!m_listing && !m_parser.isSet(m_showReading) && !planBooks(files))
            m_jobs = Jobs::plan(files, m_parser.value(m_output));
    } catch (const Failure& failure) {
        return usageError(failure.description());
    } catch (const std::bad_alloc&) {
        return failed(Outcome::outOfMemory().message);
    }

    // Failures from here on happen while acting, not while parsing, so they report a failed run
    // rather than a usage error.
    try {
        return act();
    } catch (const Failure& failure) {
        return failed(failure.description());
    } catch (const std::bad_alloc&) {
        return failed(Outcome::outOfMemory().message);
    }
}

int CommandLine::failed(const QString& message) {
    print(stderr, QCoreApplication::applicationName() + QStringLiteral(": ") + message + u'\n');
    return Converter::SomeFilesFailed;
}

// Books are cut into chapters only once they are read; here each is one job. Throws
// Failure for a pattern that is no regular expression or a folder that cannot be made.
bool CommandLine::planBooks(const QStringList& files) {
    // The lyrics and subtitle flags and the two stdout checks below apply to every conversion,
    // because they run before the early return for runs without chapters.
    m_settings.plan.lrc = m_parser.isSet(m_lrc);
    m_settings.plan.srt = m_parser.isSet(m_srt);
    if ((m_settings.plan.lrc || m_settings.plan.srt) &&
        m_parser.value(m_output) == ConvertOptions::StandardStream)
        throw Failure(QStringLiteral("MP3 写到标准输出时，没有地方放歌词和字幕文件"));
    if (m_parser.isSet(m_keepWav) && m_parser.value(m_output) == ConvertOptions::StandardStream)
        throw Failure(QStringLiteral("MP3 写到标准输出时，没有地方放 WAV 文件"));
    // Any chapter-related option implies chapter mode, so --chapter-range alone is enough to cut
    // the books.
    m_settings.chapters = m_parser.isSet(m_chapters) || m_parser.isSet(m_chapterPattern) ||
                          m_parser.isSet(m_chapterRange) || m_parser.isSet(m_m4b);
    if (!m_settings.chapters)
        return false;
    if (m_parser.isSet(m_chapterRange))
        m_settings.chapterRange = ChapterRange::parse(m_parser.value(m_chapterRange));
    if (m_parser.isSet(m_m4b)) {
        m_settings.m4b = m_parser.value(m_m4b);
        // An empty name or "-" is rejected, because the audiobook must be written to a named file.
        if (m_settings.m4b.isEmpty() || m_settings.m4b == ConvertOptions::StandardStream)
            throw Failure(QStringLiteral("--m4b 须给出有声书的文件名"));
        if (files.size() != 1)
            throw Failure(
                QStringLiteral("--m4b 只能用于一本书：给出了 %1 个文件").arg(files.size()));
        // With --m4b alone, the chapter MP3s and WAVs are not kept. --chapters keeps the MP3s and
        // --keep-wav keeps the WAVs.
        m_settings.keepChapterFiles = m_parser.isSet(m_chapters);
        m_settings.keepChapterWavs = m_parser.isSet(m_keepWav);
        if (!m_settings.keepChapterFiles && m_parser.isSet(m_output))
            throw Failure(
                QStringLiteral("只做有声书时不用 -o；要同时保留各章的 MP3，请加 --chapters"));
    }
    if (m_parser.isSet(m_chapterPattern)) {
        // The pattern is compiled here so that a bad expression becomes a usage error before any
        // book is read.
        const QRegularExpression pattern(m_parser.value(m_chapterPattern));
        if (!pattern.isValid())
            throw Failure(QStringLiteral("章节标题的正则表达式 “%1” 有误：%2")
                              .arg(m_parser.value(m_chapterPattern), pattern.errorString()));
        m_settings.chapterPattern = pattern;
    }
    // This is empty when -o is not given.
    m_settings.chapterFolder = m_parser.value(m_output);
    if (m_settings.chapterFolder == ConvertOptions::StandardStream)
        throw Failure(QStringLiteral("分章节时 -o 须是文件夹，不能是标准输出"));
    if (ConvertOptions::isFileNotFolder(m_settings.chapterFolder))
        throw Failure(QStringLiteral("分章节时 -o 须是放各章 MP3 的文件夹：“%1” 是文件")
                          .arg(m_settings.chapterFolder));
    // Tags like these are set for each chapter by argumentsFor, so values given for the whole run
    // would conflict with them.
    if (m_parser.isSet(m_title) || m_parser.isSet(m_track))
        throw Failure(
            QStringLiteral("分章节时每章的标题和音轨号取自章节，不能用 --title 或 --track"));
    // Each book is a single job for now, because its chapters are only known once the book has
    // been read.
    for (const QString& file : files)
        m_jobs.append(Jobs::Job{.source = file});

    // Each chapter's copy of this program is told what this run was, but where its output
    // goes and what its tag says.
    ChapterProcesses::Settings& copies = m_settings.chapterCopies;
    copies.program = QCoreApplication::applicationFilePath();
    copies.album = m_settings.plan.tags.album;
    copies.atOnce = QThread::idealThreadCount();
    // These options are left out of what a copy is told. argumentsFor supplies --album,
    // --encoder-processes, --report-progress and -o for each chapter itself, and the chapter
    // options would make the copy cut its text again.
    QStringList ownOnly;
    for (const QCommandLineOption& option : {m_output, m_chapters, m_chapterPattern, m_chapterRange,
                                             m_m4b, m_album, m_encoderProcesses,
                                             m_reportProgress})
        ownOnly += option.names();
    // optionNames repeats a name once for each time it was given, so seen counts those repeats and
    // pairs the nth repeat with the nth value. For example, "--lexicon a --lexicon b" is passed on
    // unchanged. Flags that take no value add only their name.
    QHash<QString, int> seen;
    for (const QString& name : m_parser.optionNames()) {
        if (ownOnly.contains(name))
            continue;
        // One-letter names get a single dash, matching the way they were parsed.
        const QString dashes = name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--");
        const QStringList values = m_parser.values(name);
        copies.arguments << dashes + name;
        if (!values.isEmpty())
            copies.arguments << values.value(seen[name]++);
    }
    // The audiobook is joined from the chapters' WAVs.
    if (!m_settings.m4b.isEmpty() && !m_parser.isSet(m_keepWav))
        copies.arguments << QStringLiteral("--keep-wav");
    return true;
}

// The picture of --cover, with its type told by its bytes. Throws Failure.
void CommandLine::readCover() {
    // Without --cover, the cover tags keep whatever they already hold.
    if (!m_parser.isSet(m_cover))
        return;
    QFile file(m_parser.value(m_cover));
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(
            QStringLiteral("无法读取封面图片 “%1”：%2").arg(file.fileName(), file.errorString()));
    // The size is checked before readAll, so an oversized file is never loaded into memory.
    if (file.size() > Id3Tag::LargestCover)
        throw Failure(QStringLiteral("封面图片 “%1” 太大：最多 16 MB").arg(file.fileName()));
    Mp3Tags& tags = m_settings.plan.tags;
    tags.cover = file.readAll();
    // The type comes from the file's bytes rather than its extension, so a misnamed PNG is still
    // accepted and a text file named .jpg is refused.
    const QMimeType type = QMimeDatabase().mimeTypeForData(tags.cover);
    if (!type.name().startsWith(QStringLiteral("image/")))
        throw Failure(QStringLiteral("“%1” 不是图片").arg(file.fileName()));
    tags.coverMimeType = type.name();
}

// The chapters each book would be cut into, numbered as --chapter-range takes them.
int CommandLine::listChapters(const QStringList& files) {
    // The pattern is built even when the option is unset, but it is only checked and used when the
    // option is set.
    const QRegularExpression pattern(m_parser.value(m_chapterPattern));
    if (m_parser.isSet(m_chapterPattern) && !pattern.isValid())
        return usageError(QStringLiteral("章节标题的正则表达式 “%1” 有误：%2")
                              .arg(m_parser.value(m_chapterPattern), pattern.errorString()));
    // A book that fails is reported on stderr and counted, and the loop goes on with the next
    // file.
    int failed = 0;
    for (const QString& file : files) {
        try {
            // Text from standard input becomes a book of one untitled chapter with no name to
            // serve as its album.
            const bool standardInput = file == ConvertOptions::StandardStream;
            Book book;
            if (standardInput)
                book.chapters.append({QString(), 1, readStandardInput()});
            else
                book = readSourceBook(file);
            if (book.text().trimmed().isEmpty())
                throw Failure(QStringLiteral("没有要转换的文字"));
            const QList<ChapterPlan::Chapter> chapters = ChapterPlan::planBook(
                book, standardInput ? QString() : QFileInfo(file).completeBaseName(), QString(),
                m_parser.isSet(m_chapterPattern) ? &pattern : nullptr);
            // A heading naming the file is printed only when there are several files, so a single
            // book prints bare lines.
            if (files.size() > 1)
                print(stdout, file + QStringLiteral(":\n"));
            // Each line is the track number and the title separated by a tab, which makes it easy
            // to cut with shell tools.
            for (const ChapterPlan::Chapter& chapter : chapters)
                print(stdout,
                      QStringLiteral("%1\t%2\n").arg(chapter.tags.track).arg(chapter.tags.title));
        } catch (const Failure& failure) {
            ++failed;
            print(stderr,
                  QStringLiteral("%1: %2: %3\n")
                      .arg(QCoreApplication::applicationName(), file, failure.description()));
        }
    }
    return failed == 0 ? Converter::Success : Converter::SomeFilesFailed;
}

int CommandLine::act() {
    // Formats need no voice, so a run that only lists formats ends below without creating an
    // SpVoice.
    if (m_parser.isSet(m_listFormats))
        for (int code = AudioFormats::FirstCode; code <= AudioFormats::LastCode; ++code)
            print(stdout, QStringLiteral("%1 %2\n").arg(code).arg(AudioFormats::name(code)));
    if (m_listing && !m_parser.isSet(m_listVoices) && !m_parser.isSet(m_listDevices))
        return Converter::Success;

    // The speech engine is created only for voices, devices, showing readings or converting.
    SpVoice voice;
    if (m_parser.isSet(m_listVoices))
        for (const SpObjectToken& token : voice.GetVoices())
            print(stdout, token.GetDescription() + u'\t' + token.Id() + u'\n');
    if (m_parser.isSet(m_listDevices)) {
        const SpObjectTokens outputs = voice.GetAudioOutputs();
        // No server is no device; a server that does not answer is a fault.
        if (outputs.Count() == 0 && !voice.audioOutputsFault().isEmpty())
            throw Failure(QStringLiteral("无法列出音频输出设备：") + voice.audioOutputsFault());
        for (const SpObjectToken& token : outputs)
            print(stdout, token.GetDescription() + u'\n');
    }
    if (m_listing)
        return Converter::Success;

    // The name may be a partial match. Although act is reached only after parsing, an unknown
    // voice still counts as a usage error.
    if (m_parser.isSet(m_voice)) {
        const QString name = m_parser.value(m_voice);
        const SpObjectToken token = ConvertOptions::findVoice(voice.GetVoices(), name);
        if (token.isNull())
            return usageError(
                QStringLiteral("没有语音 “%1”；用 --list-voices 查看可用的语音").arg(name));
        voice.setVoice(token);
    } else if (voice.Voice().isNull()) {
        throw Failure(QStringLiteral("没有可用的语音"));
    }
    voice.setRate(m_rateStep);
    // A book's chapters are spoken by copies of this program, which leave telling of the
    // lexicon's faults to the run that started them.
    voice.setLexicon(ShowReading::loadLexicon(
        m_parser.value(m_lexicon), m_parser.isSet(m_chapterCopy) ? nullptr : stderr));
    // Showing readings takes the positional arguments itself and returns its own status, so no
    // conversion happens.
    if (m_parser.isSet(m_showReading))
        return ShowReading::show(voice, m_parser.positionalArguments(), m_parser.isSet(m_json));

    // Like the window: markup in the text is obeyed, not read aloud.
    m_settings.plan.speakFlags = SpVoice::SVSFlagsAsync | SpVoice::SVSFIsXML;
    // The MP3 encoder is looked for relative to the directory of this executable.
    m_settings.plan.encoder = Mp3Encoder::locate(QCoreApplication::applicationDirPath());
    m_settings.plan.keepWav = m_parser.isSet(m_keepWav);
    m_settings.plan.replace = m_parser.isSet(m_force);
    m_settings.plan.tagsFromBook = true;
    // Progress is shown when stderr is a terminal, or when a parent run asked for it with the
    // hidden option even though the copy's stderr is a pipe.
    const bool showProgress = ::isatty(STDERR_FILENO) == 1 || m_parser.isSet(m_reportProgress);
    m_settings.chapterCopies.showProgress = showProgress;
    // A chapter copy writes its reports for the parent to read, while a direct run writes them for
    // a person.
    Reporter reporter(stderr, showProgress,
                      m_parser.isSet(m_chapterCopy) ? Reporter::Reader::ParentProgram
                                                    : Reporter::Reader::Person);
    // Only now that nothing on the command line is wrong.
    if (m_settings.chapters && !m_settings.chapterFolder.isEmpty())
        ConvertOptions::makeFolder(m_settings.chapterFolder);
    int failed = 0;
    int signal = 0;
    {
        InterruptGuard interrupts;
        Batch batch(voice, m_settings, reporter, interrupts);
        failed = batch.run(m_jobs);
        signal = interrupts.signal();
    }
    if (signal != 0) {
        // Dying of the signal, not exiting, is what tells a shell loop around us to stop.
        std::fflush(nullptr);
        // The default action is restored so that raise ends the process rather than being caught
        // again.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return failed == 0 ? Converter::Success : Converter::SomeFilesFailed;
}

} // namespace

namespace Converter {

// A new CommandLine is made for each call, so no parsed state carries over between calls.
int run(const QStringList& arguments) {
    CommandLine commandLine;
    return commandLine.run(arguments);
}

} // namespace Converter
