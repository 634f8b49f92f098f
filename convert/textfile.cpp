#include "textfile.h"

#include "books.h"
#include "conversion.h"
#include "failure.h"
#include "markup.h"
#include "systemerror.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char16_t replacementChar = 0xFFFD;

bool startsWith(const QByteArray& bytes, const char* bom) {
    return bytes.startsWith(QByteArrayView(bom));
}

QString decodeWith(QStringConverter::Encoding encoding, QByteArrayView bytes) {
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

// glibc's converter; an unconvertible byte becomes U+FFFD and conversion goes on after it.
// Returns a null string when iconv has no GB18030.
QString gb18030WithIconv(const QByteArray& bytes) {
    const char* target = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";
    iconv_t cd = iconv_open(target, "GB18030");
    if (cd == iconv_t(-1))
        return QString();

    // One input byte never yields more than one UTF-16 unit (four bytes give at most a
    // surrogate pair), so this buffer is always big enough.
    QString out(bytes.size(), Qt::Uninitialized);
    char* in = const_cast<char*>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    char* outStart = reinterpret_cast<char*>(out.data());
    char* outPtr = outStart;
    size_t outLeft = size_t(out.size()) * sizeof(char16_t);

    auto putReplacement = [&] {
        *reinterpret_cast<char16_t*>(outPtr) = replacementChar;
        outPtr += sizeof(char16_t);
        outLeft -= sizeof(char16_t);
    };

    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != size_t(-1))
            break;
        if (errno == EILSEQ) {
            putReplacement();
            ++in;
            --inLeft;
        } else if (errno == EINVAL) { // a sequence cut off at the end of the file
            putReplacement();
            break;
        } else {
            iconv_close(cd);
            return QString();
        }
    }
    iconv_close(cd);
    out.truncate(qsizetype((outPtr - outStart) / sizeof(char16_t)));
    return out;
}

QString gb18030(const QByteArray& bytes) {
    QString text = gb18030WithIconv(bytes);
    if (!text.isNull())
        return text;
    QStringDecoder decoder("GB18030"); // ICU, when Qt was built with it
    if (decoder.isValid())
        return decoder.decode(bytes);
    return QString::fromUtf8(bytes);
}

// How the bytes fare as UTF-8: complete multi-byte characters and broken sequences, not
// counting one cut short by the end of the file.
struct Utf8Shape {
    qsizetype multiByte = 0;
    qsizetype errors = 0;
    bool cutAtEnd = false;
    qsizetype cutAt = 0; // where the cut sequence starts

    // A stray byte or a file cut mid-character among many good characters is still UTF-8;
    // text in another encoding breaks UTF-8 at nearly every non-ASCII character.
    bool isMostlyValid() const {
        return errors == 0 ? multiByte > 0 || !cutAtEnd : multiByte >= 8 * errors;
    }
};

// The length of the well-formed UTF-8 sequence at i, 0 when it is broken; cut is set when
// the bytes end in what would be a valid start.
qsizetype utf8SequenceAt(QByteArrayView bytes, qsizetype i, bool& cut) {
    const auto byte = [&](qsizetype at) { return uchar(bytes[at]); };
    const uchar lead = byte(i);
    if (lead < 0x80)
        return 1;
    qsizetype length;
    uchar low = 0x80, high = 0xBF; // the range of the second byte, narrower for some leads
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (qsizetype k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) {
            cut = true;
            return 0;
        }
        const uchar b = byte(i + k);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return 0;
    }
    return length;
}

Utf8Shape utf8Shape(QByteArrayView bytes) {
    Utf8Shape shape;
    for (qsizetype i = 0; i < bytes.size();) {
        if (uchar(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        bool cut = false;
        const qsizetype length = utf8SequenceAt(bytes, i, cut);
        if (cut) {
            shape.cutAtEnd = true;
            shape.cutAt = i;
            break;
        }
        if (length == 0) {
            ++shape.errors;
            ++i;
        } else {
            ++shape.multiByte;
            i += length;
        }
    }
    return shape;
}

// Characters that make up most of any text: line ends and tabs, ASCII, the Latin, Greek,
// Cyrillic, Hebrew, Arabic and Thai letters, punctuation, kana, CJK ideographs, Hangul and
// the full-width forms. A surrogate counts when it is one half of a pair.
bool isCommonInText(char16_t u) {
    struct Range {
        char16_t first, last;
    };
    static constexpr Range common[] = {
        {0x0009, 0x000A}, {0x000D, 0x000D}, {0x0020, 0x007E}, {0x00A0, 0x024F}, {0x0370, 0x052F},
        {0x0590, 0x06FF}, {0x0E00, 0x0E7F}, {0x2000, 0x206F}, {0x3000, 0x30FF}, {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0xFF01, 0xFF5E}};
    for (const Range& range : common)
        if (u >= range.first && u <= range.last)
            return true;
    return false;
}

struct Utf16Reading {
    qsizetype common = 0;    // units that are usual in text
    qsizetype highZeros = 0; // units below U+0100
};

Utf16Reading readAsUtf16(QByteArrayView bytes, bool bigEndian) {
    Utf16Reading reading;
    const qsizetype units = bytes.size() / 2;
    const auto unitAt = [&](qsizetype k) {
        const char16_t first = uchar(bytes[2 * k]), second = uchar(bytes[2 * k + 1]);
        return char16_t(bigEndian ? first << 8 | second : second << 8 | first);
    };
    for (qsizetype k = 0; k < units; ++k) {
        const char16_t u = unitAt(k);
        if (u < 0x100)
            ++reading.highZeros;
        if (QChar::isHighSurrogate(u) && k + 1 < units && QChar::isLowSurrogate(unitAt(k + 1))) {
            reading.common += 2;
            ++k;
        } else if (isCommonInText(u)) {
            ++reading.common;
        }
    }
    return reading;
}

// UTF-16 without a byte-order mark: the byte order under which the bytes read as text, if
// any. Valid UTF-8 with a few NULs stays UTF-8: UTF-16 that is valid UTF-8 can only be
// mostly ASCII, one NUL in every two bytes.
std::optional<QStringConverter::Encoding> utf16Order(QByteArrayView bytes, bool validUtf8) {
    const qsizetype units = bytes.size() / 2;
    if (units == 0)
        return std::nullopt;
    const Utf16Reading little = readAsUtf16(bytes, false);
    const Utf16Reading big = readAsUtf16(bytes, true);
    // Read in the wrong order, a text's characters scatter over the whole table; ASCII
    // alone lands among the ideographs too, and then the NULs tell.
    const bool useBig =
        big.common != little.common ? big.common > little.common : big.highZeros > little.highZeros;
    const Utf16Reading& chosen = useBig ? big : little;
    if (validUtf8 && chosen.highZeros * 4 < units * 3)
        return std::nullopt;
    if (chosen.common * 10 < units * 9)
        return std::nullopt;
    return useBig ? QStringConverter::Utf16BE : QStringConverter::Utf16LE;
}

// UTF-16 of text without a single ASCII character has no NULs. Such text is all ideographs
// and the like, so many of its bytes are high, and it seldom is clean GB18030 as well.
bool looksLikeNulFreeUtf16(QByteArrayView bytes, const QString& asGb18030) {
    if (bytes.size() % 2 != 0)
        return false;
    const qsizetype high =
        std::count_if(bytes.begin(), bytes.end(), [](char b) { return uchar(b) >= 0x80; });
    if (high * 4 < bytes.size())
        return false;
    const qsizetype broken = asGb18030.indexOf(QChar(replacementChar));
    return broken >= 0 && broken + 1 < asGb18030.size();
}

Failure tooLarge(const QString& shown, qint64 size) {
    return Failure(QStringLiteral("文件 “%1” 太大（%2 MiB）：能转换的文字最多约 %3 MiB。"
                                  "请把文字分成几个文件。")
                       .arg(shown)
                       .arg(size / (1024 * 1024))
                       .arg(largestSourceFile() / (1024 * 1024)));
}

// Decoded and joined text from an open file; size is what it holds when known, else -1.
// Waits until fd can be read; false when stopFd can be read first (or as well).
bool waitForInput(int fd, int stopFd) {
    if (stopFd < 0)
        return true;
    pollfd watched[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (::poll(watched, 2, -1) < 0)
        if (errno != EINTR)
            return true; // the read tells what is wrong
    return (watched[1].revents & POLLIN) == 0;
}

QString readAllOf(int fd, qsizetype size, const QString& shown, int stopFd = -1) {
    // One byte more than the size, so that the read which meets the end needs no growth.
    QByteArray bytes(size >= 0 ? size + 1 : 65536, Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size()) {
            // A file that grows while it is read, or endless input.
            if (used > largestSourceFile())
                throw tooLarge(shown, used);
            bytes.resize(std::min(bytes.size() * 2, qsizetype(largestSourceFile()) + 2));
        }
        if (!waitForInput(fd, stopFd))
            throw Failure(QStringLiteral("已取消"));
        const ssize_t got = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(
                QStringLiteral("读取文件 “%1” 时出错：%2").arg(shown, systemReason(errno)));
        }
        used += got;
    }
    bytes.truncate(used);
    return joinSourceLines(decodeText(bytes));
}

// Enough of a file's start to tell a book from plain text.
constexpr qsizetype BookHeadSize = 4096;

// Books are known by their first bytes, not by their names.
bool isBook(int fd) {
    char head[BookHeadSize];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    return got > 0 && looksLikeBook(QByteArrayView(head, got));
}

BookLimits sourceBookLimits() {
    BookLimits limits;
    limits.longestText = Conversion::longestText();
    limits.largestPart = largestSourceFile();
    return limits;
}

} // namespace

QString decodeText(const QByteArray& bytes) {
    if (startsWith(bytes, "\xEF\xBB\xBF"))
        return decodeWith(QStringConverter::Utf8, QByteArrayView(bytes).sliced(3));
    if (startsWith(bytes, "\xFF\xFE"))
        return decodeWith(QStringConverter::Utf16LE, QByteArrayView(bytes).sliced(2));
    if (startsWith(bytes, "\xFE\xFF"))
        return decodeWith(QStringConverter::Utf16BE, QByteArrayView(bytes).sliced(2));

    const Utf8Shape utf8 = utf8Shape(bytes);
    const bool hasNul = bytes.contains('\0');
    // Text in UTF-8 or GB18030 seldom holds a NUL byte, while UTF-16 holds one for every ASCII
    // character; so bytes with NULs are looked at as UTF-16 first.
    if (hasNul) {
        if (const auto encoding = utf16Order(bytes, utf8.errors == 0 && !utf8.cutAtEnd))
            return decodeWith(*encoding, bytes);
    }
    if (utf8.isMostlyValid()) {
        if (!utf8.cutAtEnd)
            return decodeWith(QStringConverter::Utf8, bytes);
        // One character cut short is one replacement, not one for each of its bytes.
        return decodeWith(QStringConverter::Utf8, QByteArrayView(bytes).first(utf8.cutAt)) +
               QChar(replacementChar);
    }
    QString text = gb18030(bytes);
    if (!hasNul && looksLikeNulFreeUtf16(bytes, text)) {
        if (const auto encoding = utf16Order(bytes, false))
            return decodeWith(*encoding, bytes);
    }
    return text;
}

QString joinSourceLines(const QString& decoded) {
    QString joined;
    joined.reserve(decoded.size() + 1);
    const QChar* const data = decoded.constData();
    const qsizetype size = decoded.size();
    qsizetype lineStart = 0;
    for (qsizetype i = 0; i <= size; ++i) {
        const bool atEnd = i == size;
        if (!atEnd && data[i] != u'\n' && data[i] != u'\r')
            continue;
        if (i > lineStart) {
            joined += u'\n';
            joined.append(data + lineStart, i - lineStart);
        }
        if (!atEnd && data[i] == u'\r' && i + 1 < size && data[i + 1] == u'\n')
            ++i;
        lineStart = i + 1;
    }
    return joined;
}

qint64 largestSourceFile() {
    // A character takes at most four bytes in any encoding the text may come in.
    return 4 * Conversion::longestText();
}

Book readSourceBook(const QString& path) {
    if (path.isEmpty())
        throw Failure(QStringLiteral("没有给出要读取的文件名。"));
    const QString shown = QFileInfo(path).absoluteFilePath();

    // POSIX calls rather than QFile: strerror gives the reason in the user's language.
    // O_NONBLOCK: a named pipe without a writer must not hang the program on open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw Failure(QStringLiteral("无法打开文件 “%1”：%2").arg(shown, systemReason(errno)));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw Failure(QStringLiteral("无法读取文件 “%1”：%2").arg(shown, systemReason(errno)));
    if (S_ISDIR(st.st_mode))
        throw Failure(QStringLiteral("“%1” 是文件夹，不是文本文件。").arg(shown));
    // A pipe or a device could go on for ever, or wait for a writer that never comes.
    if (!S_ISREG(st.st_mode))
        throw Failure(
            QStringLiteral("“%1” 不是普通文件（是管道或设备），无法作为文本读取。").arg(shown));
    if (isBook(fd))
        return readBook(path, sourceBookLimits(), shown);
    if (st.st_size > largestSourceFile())
        throw tooLarge(shown, st.st_size);

    Book book;
    book.chapters.append(BookChapter{QString(), 1, readAllOf(fd, qsizetype(st.st_size), shown)});
    return book;
}

QString readSourceText(const QString& path) {
    return readSourceBook(path).text();
}

QString readStandardInput(int stopFd) {
    return readAllOf(STDIN_FILENO, -1, QStringLiteral("标准输入"), stopFd);
}

bool holdsNothingToSay(const QString& text) {
    if (text.trimmed().isEmpty())
        return true;
    try {
        const QList<SpeechSegment> segments = parseSpeechMarkup(text);
        return std::none_of(segments.begin(), segments.end(), [](const SpeechSegment& segment) {
            return segment.kind == SpeechSegment::Kind::Text && !segment.text.trimmed().isEmpty();
        });
    } catch (const Failure&) {
        return false;
    }
}
