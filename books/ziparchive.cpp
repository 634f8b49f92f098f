/*
 * Opens a ZIP archive with libzip, from a path or from bytes held in memory, finds its parts by
 * name and inflates them under the Reading's limits. read checks a part's stated size and
 * encryption first. It then counts bytes as they inflate, both for the part and, in m_inflated,
 * for all parts read from this archive, so a part that inflates past its stated size still stops.
 * Every failure leaves through refuse, which throws. resolvePart turns an href into a path inside
 * the archive by joining it to the base part's folder and folding the dot segments.
 */
#include "ziparchive.h"

#include <QFile>
#include <QUrl>

#include <zip.h>

namespace BookReading {

namespace {

[[noreturn]] void refuseDamaged(const Reading& reading) {
    refuse(reading, QStringLiteral("不是完好的 ZIP 压缩包（已损坏或不完整），无法读取。"));
}

} // namespace

ZipArchive::ZipArchive(const QString& path, const Reading& reading) : m_reading(reading) {
    int error = 0;
    m_zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!m_zip)
        refuseDamaged(reading);
}

ZipArchive::ZipArchive(const QByteArray& bytes, const Reading& reading)
    : m_bytes(bytes), m_reading(reading) {
    zip_error_t error;
    zip_error_init(&error);
    // The buffer points into m_bytes and is not handed to libzip to free (last flag 0), so m_bytes
    // is kept as a member for the data to outlive the archive.
    zip_source_t* source =
        zip_source_buffer_create(m_bytes.constData(), zip_uint64_t(m_bytes.size()), 0, &error);
    if (source)
        m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!m_zip) {
        // On success the archive owns the source; only when the open failed must it be freed here.
        if (source)
            zip_source_free(source);
        refuseDamaged(reading);
    }
}

ZipArchive::~ZipArchive() {
    // zip_discard closes the archive without writing anything back, which fits an archive opened
    // read only.
    if (m_zip)
        zip_discard(m_zip);
}

qint64 ZipArchive::indexOf(const QString& name) const {
    const QByteArray encoded = name.toUtf8();
    zip_int64_t index = zip_name_locate(m_zip, encoded.constData(), ZIP_FL_ENC_GUESS);
    if (index < 0) // links written in another case than the file
        index = zip_name_locate(m_zip, encoded.constData(), ZIP_FL_ENC_GUESS | ZIP_FL_NOCASE);
    return index;
}

bool ZipArchive::contains(const QString& name) const {
    // An empty name is never a part, and no lookup is made for it.
    return !name.isEmpty() && indexOf(name) >= 0;
}

QStringList ZipArchive::names() const {
    QStringList names;
    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    // The listing stops at 100000 entries; an entry whose name libzip cannot give is skipped.
    for (zip_int64_t i = 0; i < count && i < 100000; ++i)
        if (const char* name = zip_get_name(m_zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS))
            names << QString::fromUtf8(name);
    return names;
}

QByteArray ZipArchive::read(const QString& name, qint64 largest) {
    const qint64 index = indexOf(name);
    if (index < 0)
        refuse(m_reading, QStringLiteral("不完整：缺少其中的 “%1”。").arg(name));
    // With largest 1 MiB and largestPart 64 MiB the limit is 1 MiB, and the message shows 1 (limit
    // >> 20); largest -1 leaves 64 MiB.
    const qint64 limit = largest >= 0 ? std::min(largest, m_reading.limits.largestPart)
                                      : m_reading.limits.largestPart;
    const auto tooLarge = [&] {
        refuse(m_reading, QStringLiteral("中的 “%1” 解压后太大（超过 %2 MiB），可能是恶意构造的"
                                         "压缩包（“ZIP 炸弹”），已停止读取。")
                              .arg(name)
                              .arg(limit >> 20));
    };
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_zip, zip_uint64_t(index), 0, &stat) != 0)
        refuseDamaged(m_reading);
    // The early refusal works only when the size is known; the reading loop checks again in any
    // case.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(limit))
        tooLarge();
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        refuse(m_reading, QStringLiteral("中的 “%1” 有密码保护，无法读取。").arg(name));

    zip_file_t* file = zip_fopen_index(m_zip, zip_uint64_t(index), 0);
    if (!file)
        refuse(m_reading, QStringLiteral("已损坏：其中的 “%1” 无法解压。").arg(name));
    // Closes the file on every way out, also when refuse throws.
    struct Closer {
        zip_file_t* file;
        ~Closer() { zip_fclose(file); }
    } closer{file};

    // The stated size is only a hint: a crafted archive may inflate far beyond it.
    QByteArray bytes;
    // The reservation is capped at 64 MiB, so a stated size cannot force a large allocation before
    // any byte arrives.
    bytes.reserve(qsizetype(std::min<zip_uint64_t>(stat.size, 64 << 20)));
    char chunk[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(file, chunk, sizeof chunk);
        if (got < 0)
            refuse(m_reading, QStringLiteral("已损坏：其中的 “%1” 无法解压。").arg(name));
        if (got == 0)
            break;
        m_inflated += got;
        // Checked before the append, so bytes never passes the limit; m_inflated caps the whole
        // archive at twice largestPart, so many parts each under the limit still stop.
        if (bytes.size() + got > limit || m_inflated > 2 * m_reading.limits.largestPart)
            tooLarge();
        bytes.append(chunk, qsizetype(got));
    }
    return bytes;
}

// Base "OEBPS/Text/c1.xhtml" with href "../Images/p%20q.png#top" gives "OEBPS/Text/../Images/p
// q.png", folded to "OEBPS/Images/p q.png". An href holding only a fragment returns base.
QString resolvePart(const QString& base, const QString& href) {
    QString path = href.section(u'#', 0, 0);
    path = QUrl::fromPercentEncoding(path.toUtf8());
    if (path.isEmpty())
        return base;
    const qsizetype slash = base.lastIndexOf(u'/');
    // A leading slash keeps the path from the archive's root; the empty part that the slash leaves
    // is skipped by the split.
    if (!path.startsWith(u'/') && slash >= 0)
        path = base.left(slash + 1) + path;
    QStringList parts;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u"..") {
            // A ".." with nothing left to remove is dropped, so the result never climbs above the
            // root.
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (part != u".") {
            parts << part;
        }
    }
    return parts.join(u'/');
}

} // namespace BookReading
