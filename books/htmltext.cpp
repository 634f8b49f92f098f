/*
 * Turns HTML and XHTML into text for a TextBuilder. HtmlTokenizer splits the markup into text,
 * start-tag and end-tag tokens and decodes character references. PageReader walks those tokens
 * while keeping a stack of open elements. An unread element, or one marked hidden, as a page
 * break, back-link or table of contents, silences everything inside it until it closes. Elsewhere,
 * blocks and line breaks end lines, table cells add cell breaks, headings may start chapters, and
 * marks keyed by id start the chapters a table of contents points at.
 */
#include "htmltext.h"

#include <QSet>

namespace BookReading {

// The first attribute of that name wins, and the result is null when there is none. End tags never
// carry attributes, since readTag drops theirs.
QString HtmlToken::attribute(QStringView attributeName) const {
    for (const auto& [name, value] : attributes)
        if (name == attributeName)
            return value;
    return QString();
}

namespace {

// Characters of a tag name after its first letter; ':' keeps prefixed names such as epub:switch
// whole.
bool isNameChar(QChar c) {
    return c.isLetterOrNumber() || c == u':' || c == u'-' || c == u'_' || c == u'.';
}

bool isTagSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

} // namespace

// Each call yields one token. After a script, style, title or textarea start tag, the next call
// first returns its raw content. Empty content gives no token, and reading goes on with the end
// tag.
bool HtmlTokenizer::next(HtmlToken& token) {
    token = HtmlToken();
    const qsizetype size = m_html.size();
    if (!m_rawUntil.isEmpty()) {
        readRawText(token, m_rawUntil);
        m_rawUntil.clear();
        if (!token.text.isEmpty())
            return true;
        token = HtmlToken();
    }
    // The loop goes on when readTag skipped a comment, declaration or processing instruction
    // without making a token.
    while (m_at < size) {
        if (m_html[m_at] != u'<') {
            qsizetype end = m_html.indexOf(u'<', m_at);
            if (end < 0)
                end = size;
            token.type = HtmlToken::Text;
            // A text token runs up to the next '<', or to the end of the page.
            token.text = decodeEntities(QStringView(m_html).sliced(m_at, end - m_at));
            m_at = end;
            return true;
        }
        if (readTag(token))
            return true;
    }
    return false;
}

// At a '<': reads a tag into token and says true, or skips a comment, a declaration or a
// processing instruction and says false. A '<' that starts none of them is text.
bool HtmlTokenizer::readTag(HtmlToken& token) {
    const QStringView rest = QStringView(m_html).sliced(m_at);
    const auto skipPast = [&](QStringView end) {
        const qsizetype at = m_html.indexOf(end, m_at);
        m_at = at < 0 ? m_html.size() : at + end.size();
    };
    // A comment without "-->" runs to the end of the page.
    if (rest.startsWith(u"<!--")) {
        m_at += 4;
        skipPast(u"-->");
        return false;
    }
    // CDATA content is text as written, with no references decoded. Without "]]>" it runs to the
    // end, and std::min keeps m_at from passing the page's size.
    if (rest.startsWith(u"<![CDATA[")) {
        const qsizetype start = m_at + 9;
        qsizetype end = m_html.indexOf(u"]]>", start);
        if (end < 0)
            end = m_html.size();
        token.type = HtmlToken::Text;
        token.text = m_html.mid(start, end - start);
        m_at = std::min(end + 3, m_html.size());
        return true;
    }
    // A doctype or an XML declaration is skipped up to the next '>'.
    if (rest.startsWith(u"<!") || rest.startsWith(u"<?")) {
        skipPast(u">");
        return false;
    }
    const bool end = rest.startsWith(u"</");
    qsizetype at = m_at + (end ? 2 : 1);
    const qsizetype size = m_html.size();
    // A '<' not followed by a letter, as in "a < b" or "</ ", becomes a one-character text token,
    // and scanning resumes right after it.
    if (at >= size || !m_html[at].isLetter()) {
        token.type = HtmlToken::Text;
        token.text = QStringLiteral("<");
        ++m_at;
        return true;
    }
    const qsizetype nameStart = at;
    while (at < size && isNameChar(m_html[at]))
        ++at;
    token.type = end ? HtmlToken::EndTag : HtmlToken::StartTag;
    // Names are lowercased, so <P> and <p> compare alike.
    token.name = m_html.mid(nameStart, at - nameStart).toLower();

    // Attributes up to the closing '>': name, name=value, name="value", name='value'.
    while (at < size && m_html[at] != u'>') {
        const QChar c = m_html[at];
        if (isTagSpace(c)) {
            ++at;
            continue;
        }
        if (c == u'/') {
            // A '/' right before '>' makes the tag self-closing; a '/' anywhere else is stepped
            // over.
            token.selfClosing = at + 1 < size && m_html[at + 1] == u'>';
            ++at;
            continue;
        }
        const qsizetype attributeStart = at;
        while (at < size && !isTagSpace(m_html[at]) && m_html[at] != u'=' && m_html[at] != u'>' &&
               m_html[at] != u'/')
            ++at;
        if (at == attributeStart) { // a stray '='
            ++at;
            continue;
        }
        // Attribute names are lowercased; values keep their case.
        QString name = m_html.mid(attributeStart, at - attributeStart).toLower();
        while (at < size && isTagSpace(m_html[at]))
            ++at;
        QString value;
        if (at < size && m_html[at] == u'=') {
            ++at;
            while (at < size && isTagSpace(m_html[at]))
                ++at;
            if (at < size && (m_html[at] == u'"' || m_html[at] == u'\'')) {
                const QChar quote = m_html[at];
                // An unclosed quote makes the rest of the page the value.
                qsizetype close = m_html.indexOf(quote, at + 1);
                if (close < 0)
                    close = size;
                value = m_html.mid(at + 1, close - at - 1);
                at = std::min(close + 1, size);
            } else {
                // An unquoted value ends only at a space or '>'. So in <a href=x/> the value is
                // "x/", and the tag is not self-closing.
                const qsizetype valueStart = at;
                while (at < size && !isTagSpace(m_html[at]) && m_html[at] != u'>')
                    ++at;
                value = m_html.mid(valueStart, at - valueStart);
            }
        }
        // End tags' attributes are scanned past but not kept.
        if (!end)
            token.attributes.append({std::move(name), decodeEntities(value)});
    }
    // m_at goes past the '>', or to the end of the page when the tag never closes.
    m_at = std::min(at + 1, size);
    // The content of these elements is not tokenized, so a '<' inside a script is never taken for
    // a tag. A self-closing one has no content to read.
    if (!end && !token.selfClosing &&
        (token.name == u"script" || token.name == u"style" || token.name == u"title" ||
         token.name == u"textarea"))
        m_rawUntil = token.name;
    return true;
}

// The content of a script, style, title or textarea, up to its end tag, which comes next.
void HtmlTokenizer::readRawText(HtmlToken& token, const QString& endTag) {
    // The end tag is found case-insensitively. Without one, the rest of the page is the content.
    const QString end = u"</"_qs + endTag;
    qsizetype close = m_html.indexOf(end, m_at, Qt::CaseInsensitive);
    if (close < 0)
        close = m_html.size();
    token.type = HtmlToken::Text;
    const QStringView raw = QStringView(m_html).sliced(m_at, close - m_at);
    // Title and textarea content gets its references decoded; script and style content is kept as
    // written.
    token.text = endTag == u"title" || endTag == u"textarea" ? decodeEntities(raw) : raw.toString();
    // m_at stays at "</", so the next call reads the end tag.
    m_at = close;
}

namespace {

struct NamedEntity {
    const char16_t* name;
    char16_t character;
};

// The names books and saved pages use; others stay as written.
constexpr NamedEntity namedEntities[] = {
    {u"amp", u'&'},      {u"lt", u'<'},       {u"gt", u'>'},       {u"quot", u'"'},
    {u"apos", u'\''},    {u"nbsp", 0x00A0},   {u"ensp", 0x2002},   {u"emsp", 0x2003},
    {u"thinsp", 0x2009}, {u"shy", 0x00AD},    {u"zwnj", 0x200C},   {u"zwj", 0x200D},
    {u"ndash", 0x2013},  {u"mdash", 0x2014},  {u"lsquo", 0x2018},  {u"rsquo", 0x2019},
    {u"sbquo", 0x201A},  {u"ldquo", 0x201C},  {u"rdquo", 0x201D},  {u"bdquo", 0x201E},
    {u"hellip", 0x2026}, {u"laquo", 0x00AB},  {u"raquo", 0x00BB},  {u"lsaquo", 0x2039},
    {u"rsaquo", 0x203A}, {u"middot", 0x00B7}, {u"bull", 0x2022},   {u"copy", 0x00A9},
    {u"reg", 0x00AE},    {u"trade", 0x2122},  {u"deg", 0x00B0},    {u"times", 0x00D7},
    {u"divide", 0x00F7}, {u"para", 0x00B6},   {u"sect", 0x00A7},   {u"dagger", 0x2020},
    {u"Dagger", 0x2021}, {u"prime", 0x2032},  {u"Prime", 0x2033},  {u"euro", 0x20AC},
    {u"pound", 0x00A3},  {u"yen", 0x00A5},    {u"cent", 0x00A2},   {u"iexcl", 0x00A1},
    {u"iquest", 0x00BF}, {u"eacute", 0x00E9}, {u"egrave", 0x00E8}, {u"ecirc", 0x00EA},
    {u"aacute", 0x00E1}, {u"agrave", 0x00E0}, {u"acirc", 0x00E2},  {u"auml", 0x00E4},
    {u"ouml", 0x00F6},   {u"uuml", 0x00FC},   {u"Auml", 0x00C4},   {u"Ouml", 0x00D6},
    {u"Uuml", 0x00DC},   {u"szlig", 0x00DF},  {u"ccedil", 0x00E7}, {u"ntilde", 0x00F1},
    {u"iacute", 0x00ED}, {u"oacute", 0x00F3}, {u"uacute", 0x00FA}, {u"ocirc", 0x00F4},
    {u"icirc", 0x00EE},  {u"ucirc", 0x00FB},  {u"aring", 0x00E5},  {u"oslash", 0x00F8},
    {u"aelig", 0x00E6},  {u"oelig", 0x0153},  {u"frac12", 0x00BD}, {u"frac14", 0x00BC},
};

// The character a reference stands for, given what follows the '&'; length is set to the
// characters used, the ';' included. Null when it is no reference known here.
QString entityAt(QStringView rest, qsizetype& length) {
    // The name must be non-empty and end with ';' within 40 characters after the '&'. For example,
    // "#x41;" gives the name "#x41", hex 41, the character 'A', and a length of 5.
    const qsizetype semicolon = rest.left(40).indexOf(u';');
    if (semicolon <= 0)
        return QString();
    const QStringView name = rest.first(semicolon);
    length = semicolon + 1;
    if (name.startsWith(u'#')) {
        bool ok = false;
        const uint code = name.size() > 1 && (name[1] == u'x' || name[1] == u'X')
                              ? name.sliced(2).toUInt(&ok, 16)
                              : name.sliced(1).toUInt(&ok, 10);
        // A numeric reference that fails to parse, is zero, lies past U+10FFFF or falls among
        // surrogates gives U+FFFD. Its characters are still used up.
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return QString(QChar(0xFFFD));
        const char32_t character = code;
        return QString::fromUcs4(&character, 1);
    }
    // Names are compared case-sensitively, so Auml and auml are different entities.
    for (const NamedEntity& entity : namedEntities)
        if (name == QStringView(entity.name))
            return QString(QChar(entity.character));
    return QString();
}

} // namespace

// Text without '&' is copied as it is. Otherwise each known reference becomes its character: for
// "&amp;" i moves 4 and the loop's ++i passes the ';'. An unknown reference is kept character by
// character as written.
QString decodeEntities(QStringView text) {
    if (!text.contains(u'&'))
        return text.toString();
    QString decoded;
    decoded.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            qsizetype length = 0;
            const QString character = entityAt(text.sliced(i + 1), length);
            if (!character.isNull()) {
                decoded += character;
                i += length;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

namespace {

// Elements that end a line both where they open and where they close.
const QSet<QString>& blockElements() {
    static const QSet<QString> names{
        u"p"_qs,       u"div"_qs,        u"li"_qs,      u"ul"_qs,         u"ol"_qs,
        u"dl"_qs,      u"dt"_qs,         u"dd"_qs,      u"blockquote"_qs, u"section"_qs,
        u"article"_qs, u"header"_qs,     u"footer"_qs,  u"aside"_qs,      u"main"_qs,
        u"figure"_qs,  u"figcaption"_qs, u"table"_qs,   u"tr"_qs,         u"caption"_qs,
        u"hr"_qs,      u"address"_qs,    u"details"_qs, u"summary"_qs,    u"center"_qs,
        u"body"_qs,    u"pre"_qs,        u"h1"_qs,      u"h2"_qs,         u"h3"_qs,
        u"h4"_qs,      u"h5"_qs,         u"h6"_qs,      u"hgroup"_qs,     u"fieldset"_qs,
        u"legend"_qs,  u"form"_qs,       u"tbody"_qs,   u"thead"_qs,      u"tfoot"_qs};
    return names;
}

// Elements whose content is never read aloud.
const QSet<QString>& unreadElements() {
    // rt and rp hold ruby annotations, so only the base text of ruby is read.
    static const QSet<QString> names{u"head"_qs,   u"script"_qs, u"style"_qs,    u"nav"_qs,
                                     u"rt"_qs,     u"rp"_qs,     u"template"_qs, u"noscript"_qs,
                                     u"svg"_qs,    u"math"_qs,   u"select"_qs,   u"button"_qs,
                                     u"iframe"_qs, u"object"_qs, u"textarea"_qs};
    return names;
}

// Elements with no content. They never go on the open stack, so an end tag naming one finds
// nothing to close.
bool isVoidElement(const QString& name) {
    static const QSet<QString> names{u"br"_qs,    u"img"_qs,    u"hr"_qs,    u"meta"_qs, u"link"_qs,
                                     u"input"_qs, u"wbr"_qs,    u"area"_qs,  u"base"_qs, u"col"_qs,
                                     u"embed"_qs, u"source"_qs, u"track"_qs, u"param"_qs};
    return names.contains(name);
}

// Page numbers, footnote back-links and references, and hidden parts, whatever element
// carries them.
bool isUnreadPart(const HtmlToken& token) {
    // One attribute is enough to decide. That can be hidden, aria-hidden="true", or a word of
    // class, role or epub:type: class="toc chapter" matches by its word toc.
    for (const auto& [name, value] : token.attributes) {
        if (name == u"hidden" || (name == u"aria-hidden" && value == u"true"))
            return true;
        if (name == u"epub:type" || name == u"role" || name == u"class") {
            for (QStringView word : QStringView(value).split(u' ', Qt::SkipEmptyParts))
                if (word == u"pagebreak" || word == u"doc-pagebreak" || word == u"backlink" ||
                    word == u"doc-backlink" || word == u"noteref" || word == u"doc-noteref" ||
                    word == u"footnote-back" || word == u"footnote-ref" || word == u"toc" ||
                    word == u"doc-toc")
                    return true;
        }
    }
    return false;
}

int headingLevel(const QString& name) {
    // h1 to h6 give 1 to 6, and any other name gives 0.
    if (name.size() == 2 && name[0] == u'h' && name[1] >= u'1' && name[1] <= u'6')
        return name[1].unicode() - u'0';
    return 0;
}

// Reads one page's tokens in a single pass. Its state (the open stack, the skip and heading depths
// and the marks it consumes) is never reset, so each instance reads one page.
class PageReader {
  public:
    PageReader(TextBuilder& text, bool headingsMakeChapters,
               const QHash<QString, QList<PageMark>>& marks)
        : m_text(text), m_headingsMakeChapters(headingsMakeChapters), m_marks(marks) {}

    HtmlPage read(const QString& html) {
        HtmlTokenizer tokenizer(html);
        HtmlToken token;
        while (tokenizer.next(token)) {
            switch (token.type) {
            case HtmlToken::Text:
                onText(token.text);
                break;
            case HtmlToken::StartTag:
                onStart(token);
                break;
            case HtmlToken::EndTag:
                onEnd(token.name);
                break;
            }
        }
        // The page's last line is ended so that it does not run into the next page's text.
        m_text.endLine();
        return m_page;
    }

  private:
    bool skipping() const { return m_skipFrom >= 0; }

    void onText(const QString& text) {
        // The title is taken even while skipping, because <title> sits inside head, which is
        // unread.
        if (!m_open.isEmpty() && m_open.back() == u"title" && m_page.title.isEmpty())
            m_page.title = simplifiedTitle(text);
        if (skipping())
            return;
        // Text inside pre keeps its spacing.
        if (m_preDepth > 0)
            m_text.addPreformatted(text);
        else
            m_text.addText(text);
        // Heading text is both read and gathered for the chapter title.
        if (m_headingFrom >= 0)
            m_heading += text;
    }

    void onStart(const HtmlToken& token) {
        const QString& name = token.name;
        // Marks are checked before the element's line break, so the element's text is the first
        // text of the new chapter.
        if (!skipping())
            markChapters(token);
        if (name == u"br") {
            if (!skipping())
                m_text.endLine();
            return;
        }
        if (!skipping() && (name == u"td" || name == u"th"))
            m_text.addCellBreak();
        if (!skipping() && blockElements().contains(name))
            m_text.endLine();
        if (name == u"meta" && token.attribute(u"name").toLower() == u"author" &&
            m_page.author.isEmpty())
            m_page.author = simplifiedTitle(token.attribute(u"content"));
        // Void and self-closing elements are not pushed, so they need no end tag.
        if (isVoidElement(name) || token.selfClosing)
            return;
        closeImplied(name);
        // Pages that never close their elements must not make every end tag a long search.
        if (m_open.size() >= 1000)
            return;
        // Names go on the stack even while skipping, so the unread element's own end tag can be
        // found by position.
        m_open.append(name);
        if (skipping())
            return;
        if (unreadElements().contains(name) || isUnreadPart(token)) {
            // Everything from this depth down is silent until this element closes.
            m_skipFrom = m_open.size() - 1;
            return;
        }
        if (name == u"pre")
            ++m_preDepth;
        const int level = headingLevel(name);
        // Only the outermost heading counts; a heading opened inside another is read as plain
        // text.
        if (level > 0 && m_headingFrom < 0) {
            m_headingFrom = m_open.size() - 1;
            m_heading.clear();
            if (m_headingsMakeChapters)
                m_text.startChapter(level, QString());
        }
    }

    void onEnd(const QString& name) {
        // An end tag closes the innermost open element of its name and every element opened after
        // it. With p, b and i open, </b> closes both b and i.
        const qsizetype at = m_open.lastIndexOf(name);
        if (at < 0)
            return; // an end tag that closes nothing
        const bool wasSkipping = skipping();
        for (qsizetype i = m_open.size() - 1; i >= at; --i) {
            if (!wasSkipping && m_open[i] == u"pre")
                --m_preDepth;
        }
        m_open.resize(at);
        // Skipping ends when the unread element, or any element around it, closes.
        if (m_skipFrom >= at)
            m_skipFrom = -1;
        // Closing the unread element itself, or anything inside it, adds no line break.
        if (wasSkipping)
            return;
        // A heading ends when its element, or one around it, closes. Its gathered text then names
        // the chapter it started.
        if (m_headingFrom >= at) {
            m_headingFrom = -1;
            if (m_headingsMakeChapters)
                m_text.setTitle(simplifiedTitle(m_heading));
        }
        if (blockElements().contains(name))
            m_text.endLine();
        // The cell break at the cell's end keeps its text apart from the next cell.
        if (name == u"td" || name == u"th")
            m_text.addCellBreak();
    }

    // What HTML ends without an end tag: a paragraph at the next block, an item at the next.
    void closeImplied(const QString& name) {
        if (m_open.isEmpty())
            return;
        const QString top = m_open.back();
        // Only the innermost element is checked. So <p>one<p>two closes the first p, but in
        // <p><b>x<div> the p stays open.
        const bool closesTop =
            (top == u"p" && (blockElements().contains(name) || name == u"li")) ||
            (top == name && (name == u"li" || name == u"dt" || name == u"dd" || name == u"tr" ||
                             name == u"td" || name == u"th" || name == u"option"));
        // The implied close goes through onEnd, so skipping, headings and line breaks end just as
        // with a written end tag.
        if (closesTop)
            onEnd(top);
    }

    void markChapters(const HtmlToken& token) {
        if (m_marks.isEmpty())
            return;
        // Both id and name are checked, so an anchor named the old way is found too.
        for (const QStringView attribute : {u"id", u"name"}) {
            const QString id = token.attribute(attribute);
            if (id.isEmpty())
                continue;
            const auto found = m_marks.constFind(id);
            if (found == m_marks.cend())
                continue;
            // Several entries pointing at one id start their chapters in table-of-contents order.
            for (const PageMark& mark : *found)
                m_text.startChapter(mark.level, mark.title);
            m_marks.remove(id); // an id given twice starts its chapter once
        }
    }

    TextBuilder& m_text;
    bool m_headingsMakeChapters;
    // A copy, because entries are removed as their ids are met.
    QHash<QString, QList<PageMark>> m_marks;
    HtmlPage m_page;
    QStringList m_open;        // the elements open, outermost first
    qsizetype m_skipFrom = -1; // the unread element open at this depth
    // Depth of the open heading element, or -1 when no heading is open.
    qsizetype m_headingFrom = -1;
    QString m_heading;
    // Number of pre elements open outside unread parts; text inside any of them is added as
    // preformatted.
    int m_preDepth = 0;
};

} // namespace

// A new PageReader for every page, so nothing carries from page to page except what is in the
// TextBuilder.
HtmlPage readHtmlPage(const QString& html, TextBuilder& text, bool headingsMakeChapters,
                      const QHash<QString, QList<PageMark>>& marks) {
    return PageReader(text, headingsMakeChapters, marks).read(html);
}

} // namespace BookReading
