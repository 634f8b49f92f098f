#include "textfile.h"

#include "failure.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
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

QString osReason(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

// Decoded and joined text from an open file; size is what it holds when known, else -1.
QString readAllOf(int fd, qsizetype size, const QString& shown) {
    // One byte more than the size, so that the read which meets the end needs no growth.
    QByteArray bytes(size >= 0 ? size + 1 : 65536, Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == bytes.size())
            bytes.resize(bytes.size() * 2);
        const ssize_t got = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw Failure(QStringLiteral("读取文件 “%1” 时出错：%2").arg(shown, osReason(errno)));
        }
        used += got;
    }
    bytes.truncate(used);
    return joinSourceLines(decodeText(bytes));
}

} // namespace

QString decodeText(const QByteArray& bytes) {
    if (startsWith(bytes, "\xEF\xBB\xBF"))
        return decodeWith(QStringConverter::Utf8, QByteArrayView(bytes).sliced(3));
    if (startsWith(bytes, "\xFF\xFE"))
        return decodeWith(QStringConverter::Utf16LE, QByteArrayView(bytes).sliced(2));
    if (startsWith(bytes, "\xFE\xFF"))
        return decodeWith(QStringConverter::Utf16BE, QByteArrayView(bytes).sliced(2));

    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return gb18030(bytes);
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

QString readSourceText(const QString& path) {
    if (path.isEmpty())
        throw Failure(QStringLiteral("没有给出要读取的文件名。"));
    const QString shown = QFileInfo(path).absoluteFilePath();

    // POSIX calls rather than QFile: strerror gives the reason in the user's language.
    // O_NONBLOCK: a named pipe without a writer must not hang the program on open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw Failure(QStringLiteral("无法打开文件 “%1”：%2").arg(shown, osReason(errno)));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw Failure(QStringLiteral("无法读取文件 “%1”：%2").arg(shown, osReason(errno)));
    if (S_ISDIR(st.st_mode))
        throw Failure(QStringLiteral("“%1” 是文件夹，不是文本文件。").arg(shown));

    return readAllOf(fd, S_ISREG(st.st_mode) ? qsizetype(st.st_size) : -1, shown);
}

QString readStandardInput() {
    return readAllOf(STDIN_FILENO, -1, QStringLiteral("标准输入"));
}
