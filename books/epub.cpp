// EPUB 2 and 3: the package document names the parts in reading order (the spine), the
// navigation document (EPUB 3) or the NCX (EPUB 2) the chapters.
#include "formats.h"
#include "htmltext.h"

#include <QHash>
#include <QSet>

namespace BookReading {

namespace {

// One manifest entry. Its path is already resolved against the package document's folder, and
// properties is the space-separated list that can mark the nav document or the cover image.
struct ManifestItem {
    QString path; // inside the archive
    QString mediaType;
    QString properties;
};

// What readPackage gathers from the package document. spine holds resolved paths rather than ids
// and lists each part once. ncxId, navPath, tocPagePath and coverPath stay empty when the book
// names none.
struct Package {
    QString title;
    QString author;
    QHash<QString, ManifestItem> manifest; // by id
    QStringList spine;                     // paths in reading order
    QString ncxId;
    QString navPath;
    QString tocPagePath; // EPUB 2's page of contents, named in the guide
    QString coverPath;
    QString coverMediaType;
};

// One table-of-contents link: the part it points into, the fragment after '#' (empty when it
// points at the part's start), its title, and its nesting level, which is 1 at the top.
struct TocEntry {
    QString path;
    QString fragment;
    QString title;
    int level = 1;
};

// Finds the package document through container.xml. The first rootfile with a non-empty full-path
// wins and is resolved from the archive's root. A container without one gets the book refused.
QString packagePath(ZipArchive& zip, const Reading& reading) {
    const QString container = QStringLiteral("META-INF/container.xml");
    XmlReader xml(zip.read(container), container, reading);
    while (xml.next())
        if (xml.isStart() && xml.name() == u"rootfile") {
            const QString path = xml.attribute(u"full-path");
            if (!path.isEmpty())
                return resolvePart(QString(), path);
        }
    refuse(reading, QStringLiteral("不是完好的 EPUB：“%1” 没有指明书的内容。").arg(container));
}

// Reads the package document in one pass and settles ids only afterwards. Because of that,
// itemrefs and the cover meta may come before or after the items they name.
Package readPackage(ZipArchive& zip, const QString& path, const Reading& reading) {
    Package package;
    QString coverId;
    QStringList spineIds;
    XmlReader xml(zip.read(path), path, reading);
    while (xml.next()) {
        if (!xml.isStart())
            continue;
        const QStringView name = xml.name();
        // Only the first title and the first creator are kept; later ones are ignored.
        if (name == u"title" && package.title.isEmpty()) {
            package.title = simplifiedTitle(xml.elementText());
        } else if (name == u"creator" && package.author.isEmpty()) {
            package.author = simplifiedTitle(xml.elementText());
        } else if (name == u"meta" && xml.attribute(u"name") == u"cover") {
            // EPUB 2 names the cover by manifest id. That id is looked up once the whole manifest
            // is known.
            coverId = xml.attribute(u"content");
        } else if (name == u"item") {
            // An href is relative to the package document, so it is resolved against path. An id
            // given twice keeps its later item, because QHash::insert replaces.
            const QString href = xml.attribute(u"href");
            package.manifest.insert(xml.attribute(u"id"),
                                    ManifestItem{resolvePart(path, href),
                                                 xml.attribute(u"media-type"),
                                                 xml.attribute(u"properties")});
        } else if (name == u"spine") {
            package.ncxId = xml.attribute(u"toc");
        } else if (name == u"itemref") {
            // Ids are kept as written here and turned into paths after the manifest is complete.
            spineIds << xml.attribute(u"idref");
        } else if (name == u"reference" && xml.attribute(u"type") == u"toc") {
            package.tocPagePath = resolvePart(path, xml.attribute(u"href"));
        }
    }
    // An id missing from the manifest is dropped, and a part listed twice is read once. For
    // example, spine ids a, b, a give the paths of a and b.
    QSet<QString> inSpine;
    for (const QString& id : std::as_const(spineIds)) {
        const auto item = package.manifest.constFind(id);
        if (item != package.manifest.cend() && !inSpine.contains(item->path)) {
            package.spine << item->path;
            inSpine.insert(item->path);
        }
    }
    // When several items carry nav or cover-image, the last one the hash visits wins. QHash order
    // is not the file's order.
    for (const ManifestItem& item : std::as_const(package.manifest)) {
        const QStringList properties = item.properties.split(u' ', Qt::SkipEmptyParts);
        if (properties.contains(u"nav"_qs))
            package.navPath = item.path;
        if (properties.contains(u"cover-image"_qs)) {
            package.coverPath = item.path;
            package.coverMediaType = item.mediaType;
        }
    }
    // The EPUB 3 cover-image property comes first; the EPUB 2 meta is used only when no item
    // carries it.
    if (package.coverPath.isEmpty() && package.manifest.contains(coverId)) {
        package.coverPath = package.manifest.value(coverId).path;
        package.coverMediaType = package.manifest.value(coverId).mediaType;
    }
    // Without a toc attribute on the spine, an item of the NCX media type is used. If there are
    // several, the one the hash visits last is used.
    if (package.ncxId.isEmpty())
        for (auto item = package.manifest.cbegin(); item != package.manifest.cend(); ++item)
            if (item->mediaType == u"application/x-dtbncx+xml")
                package.ncxId = item.key();
    return package;
}

// Parts that DRM encrypts: the archive's encryption.xml names them. Fonts obfuscated by the
// publisher are listed there too and do not hinder reading.
QSet<QString> encryptedParts(ZipArchive& zip, const Reading& reading) {
    // An archive without encryption.xml has nothing encrypted, so the set stays empty.
    QSet<QString> parts;
    const QString name = QStringLiteral("META-INF/encryption.xml");
    if (!zip.contains(name))
        return parts;
    XmlReader xml(zip.read(name), name, reading);
    while (xml.next())
        if (xml.isStart() && xml.name() == u"CipherReference")
            parts.insert(resolvePart(QString(), xml.attribute(u"URI")));
    return parts;
}

// Resolves href against the document that holds it and splits off the fragment. For example, href
// text/ch2.xhtml#s1 gives the path resolvePart makes of it and the fragment s1. An href without
// '#' gets an empty fragment.
TocEntry entryAt(const QString& base, const QString& href, const QString& title, int level) {
    return TocEntry{resolvePart(base, href),
                    href.contains(u'#') ? href.section(u'#', 1) : QString(), simplifiedTitle(title),
                    level};
}

// EPUB 3's table of contents: nested lists of links in <nav epub:type="toc">.
QList<TocEntry> readNav(ZipArchive& zip, const QString& path) {
    // Only the first nav typed toc or doc-toc (in epub:type or role) is read, and only while no
    // entry has been taken. Links in the other navs are passed over.
    QList<TocEntry> entries;
    const QString html = decodeMarkup(zip.read(path));
    HtmlTokenizer tokenizer(html);
    HtmlToken token;
    int navDepth = 0; // open <nav> elements; the one of the table of contents is counted
    bool inToc = false;
    int listDepth = 0;
    QString href, title, linkTag;
    bool inLink = false;
    while (tokenizer.next(token)) {
        if (token.type == HtmlToken::StartTag && token.name == u"nav") {
            ++navDepth;
            const QStringList types =
                (token.attribute(u"epub:type") + u' ' + token.attribute(u"role"))
                    .split(u' ', Qt::SkipEmptyParts);
            if (!inToc && entries.isEmpty() &&
                (types.contains(u"toc"_qs) || types.contains(u"doc-toc"_qs))) {
                // Inside the table of contents, navDepth restarts at 1. Navs nested within it are
                // then counted, and the table ends only at its own </nav>.
                inToc = true;
                navDepth = 1;
            }
        } else if (token.type == HtmlToken::EndTag && token.name == u"nav") {
            if (inToc && --navDepth == 0)
                inToc = false;
        } else if (!inToc) {
            continue;
        } else if (token.name == u"ol" || token.name == u"ul") {
            // listDepth is the entry's level: a link in the outer list gets 1 and one in a list
            // within it gets 2. A link outside any list still gets 1.
            listDepth += token.type == HtmlToken::StartTag ? 1 : -1;
        } else if (token.name == u"a" || token.name == u"span") {
            // An entry is a link, or a span for a heading that links nowhere.
            if (token.type == HtmlToken::StartTag && !inLink) {
                // An a or span nested in an entry starts nothing. Only an end tag with the same
                // name as the opening tag closes the entry.
                inLink = true;
                linkTag = token.name;
                href = token.attribute(u"href");
                title.clear();
            } else if (token.type == HtmlToken::EndTag && inLink && token.name == linkTag) {
                inLink = false;
                // A span carries no href, so a heading that links nowhere gives no entry.
                if (!href.isEmpty())
                    entries << entryAt(path, href, title, std::max(1, listDepth));
            }
        } else if (token.type == HtmlToken::Text && inLink) {
            // Text of elements nested in the link joins its title.
            title += token.text;
        }
    }
    return entries;
}

// EPUB 2's table of contents: nested navPoints in the NCX.
QList<TocEntry> readNcx(ZipArchive& zip, const QString& path, const Reading& reading) {
    // Each navPoint becomes an entry when it opens, so parents come before their children. open
    // holds the indexes of the enclosing navPoints, so label text and content src go to the
    // innermost one.
    QList<TocEntry> entries;
    XmlReader xml(zip.read(path), path, reading);
    int depth = 0;
    QList<qsizetype> open; // the entry of each open navPoint
    while (xml.next()) {
        if (xml.isStart() && xml.name() == u"navPoint") {
            ++depth;
            entries << TocEntry{QString(), QString(), QString(), depth};
            open << entries.size() - 1;
        } else if (xml.isEnd() && xml.name() == u"navPoint") {
            --depth;
            open.removeLast();
        } else if (xml.isStart() && !open.isEmpty() && xml.name() == u"text") {
            TocEntry& entry = entries[open.back()];
            // Only the first text of a navPoint is its title. Texts of navPoints nested in it
            // reach their own entries, since those are innermost then.
            if (entry.title.isEmpty())
                entry.title = simplifiedTitle(xml.elementText());
        } else if (xml.isStart() && !open.isEmpty() && xml.name() == u"content") {
            TocEntry& entry = entries[open.back()];
            // entryAt serves only to resolve src against the NCX's path and split off the
            // fragment. The entry keeps the title and level it already has.
            const TocEntry target = entryAt(path, xml.attribute(u"src"), entry.title, depth);
            entry.path = target.path;
            entry.fragment = target.fragment;
        }
    }
    // navPoints whose content gave no path are dropped.
    entries.removeIf([](const TocEntry& entry) { return entry.path.isEmpty(); });
    return entries;
}

} // namespace

Book readEpub(ZipArchive& zip, const Reading& reading) {
    const QString opf = packagePath(zip, reading);
    Package package = readPackage(zip, opf, reading);
    if (package.spine.isEmpty())
        refuse(reading, QStringLiteral("不是完好的 EPUB：书中没有列出任何章节。"));
    const QSet<QString> encrypted = encryptedParts(zip, reading);
    // Any encrypted part in the spine refuses the whole book before anything is read. Encrypted
    // parts outside the spine do not.
    for (const QString& part : std::as_const(package.spine))
        if (encrypted.contains(part))
            refuse(reading, QStringLiteral("受数字版权保护（DRM）：书的内容已加密，无法读取。"));

    QList<TocEntry> toc;
    // The EPUB 3 nav is preferred. The NCX is read only when there is no nav or the nav gave no
    // entries.
    if (!package.navPath.isEmpty() && zip.contains(package.navPath))
        toc = readNav(zip, package.navPath);
    const QString ncxPath = package.manifest.value(package.ncxId).path;
    if (toc.isEmpty() && zip.contains(ncxPath))
        toc = readNcx(zip, ncxPath, reading);

    // Entries are grouped by part, and within a part they keep their table-of-contents order.
    QHash<QString, QList<TocEntry>> tocByPart;
    for (const TocEntry& entry : std::as_const(toc))
        tocByPart[entry.path] << entry;

    TextBuilder text(reading);
    for (const QString& part : std::as_const(package.spine)) {
        if (part == package.navPath || part == package.tocPagePath)
            continue; // the table of contents is navigation, not read
        QHash<QString, QList<PageMark>> marks;
        // An entry at a part's start opens its chapter before the part's text. An entry with a
        // fragment becomes a mark, and the page reader starts that chapter at the element with
        // that id. For example, ch1.xhtml and ch1.xhtml#s2 give one chapter at the top and another
        // at id s2.
        for (const TocEntry& entry : tocByPart.value(part)) {
            if (entry.fragment.isEmpty())
                text.startChapter(entry.level, entry.title);
            else
                marks[entry.fragment] << PageMark{entry.title, entry.level};
        }
        // Without a table of contents the headings make the chapters.
        readHtmlPage(decodeMarkup(zip.read(part)), text, toc.isEmpty(), marks);
    }

    Book book;
    book.kind = BookKind::Epub;
    book.title = package.title;
    book.author = package.author;
    // A cover that is missing from the archive or encrypted leaves cover and coverMimeType empty.
    if (!package.coverPath.isEmpty() && zip.contains(package.coverPath) &&
        !encrypted.contains(package.coverPath)) {
        book.cover = zip.read(package.coverPath, 32 << 20);
        book.coverMimeType = package.coverMediaType;
    }
    // The chapters are taken only after every spine part has been read into the one TextBuilder.
    book.chapters = text.takeChapters();
    return book;
}

} // namespace BookReading
