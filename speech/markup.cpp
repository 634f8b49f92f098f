/*
 * Turns speech markup, with Speech API 5 tags and SSML freely mixed, into segments that are each a
 * run of text in one style or a silence, and maps each unit of the result back to the markup.
 * MarkupParser walks the text once, gathering plain runs and entities into a pending piece with
 * its SourceMap. Each tag first flushes that piece into the segments and then changes the current
 * style, pushing the outer style onto a stack that its end tag pops. Unreadable markup throws
 * Failure with a message and a character position.
 */
#include "markup.h"

#include "failure.h"

#include <QScopeGuard>
#include <QStringView>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {

// What a recognised tag does. An Unknown name is never read as a tag, so its '<' stays in the
// text.
enum class TagKind {
    Unknown,
    Container, // holds text and changes nothing about it
    Block,     // a paragraph or sentence: also keeps the words on either side apart
    Voice,
    Rate,
    Volume,
    Pitch,
    Emph,
    Spell,
    Silence,
    Bookmark,
    Prosody,
    Emphasis,
    SayAs,
    Sub,
    Break,
    Mark,
};

struct TagName {
    QStringView name;
    TagKind kind;
};

// Both dialects share one table and are matched case-insensitively and whole, so "speaker" is not
// "speak". Any name not listed here, a misspelling included, stays in the text as written.
constexpr TagName tagNames[] = {
    // Speech API 5
    {u"sapi", TagKind::Container},
    {u"voice", TagKind::Voice},
    {u"rate", TagKind::Rate},
    {u"volume", TagKind::Volume},
    {u"pitch", TagKind::Pitch},
    {u"emph", TagKind::Emph},
    {u"spell", TagKind::Spell},
    {u"silence", TagKind::Silence},
    {u"bookmark", TagKind::Bookmark},
    {u"context", TagKind::Container},
    {u"partofsp", TagKind::Container},
    {u"pron", TagKind::Container},
    {u"lang", TagKind::Container},
    // SSML
    {u"speak", TagKind::Container},
    {u"p", TagKind::Block},
    {u"s", TagKind::Block},
    {u"paragraph", TagKind::Block},
    {u"sentence", TagKind::Block},
    {u"prosody", TagKind::Prosody},
    {u"emphasis", TagKind::Emphasis},
    {u"say-as", TagKind::SayAs},
    {u"sub", TagKind::Sub},
    {u"break", TagKind::Break},
    {u"mark", TagKind::Mark},
    // Its content is the fallback for audio that cannot be played, which is always the case here.
    {u"audio", TagKind::Container},
    {u"phoneme", TagKind::Container},
};

// Linear scan over the short table. The size test skips the case-insensitive compare for names of
// another length.
TagKind tagKind(QStringView name) {
    for (const TagName& known : tagNames)
        if (name.size() == known.name.size() && name.compare(known.name, Qt::CaseInsensitive) == 0)
            return known.kind;
    return TagKind::Unknown;
}

// Tags that never hold anything; an end tag written for one of them has nothing to close.
bool isEmptyKind(TagKind kind) {
    // These kinds never go on the open-tag stack. close() ignores them, and readTag lets their end
    // tags through without a matching start.
    return kind == TagKind::Silence || kind == TagKind::Bookmark || kind == TagKind::Break ||
           kind == TagKind::Mark;
}

bool isNameStart(QChar c) {
    return c.isLetter() || c == u'_';
}

// Letters, digits, '-', '_', '.' and ':', so "say-as" and prefixed names such as "xml:lang" each
// read as one name.
bool isNameChar(QChar c) {
    return c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.' || c == u':';
}

// Also true for an empty view.
bool isBlank(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); });
}

// Engines take text as C strings, where a NUL ends it, and read other control characters
// out or stumble over them. Each becomes one space, so that positions in the text still hold.
void blankControls(QString& text) {
    // Replaces U+0000 to U+001F (except tab, newline and carriage return) and U+007F to U+009F in
    // place, one unit for one. The SourceMap built alongside therefore stays valid.
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || (u >= 0x7F && u <= 0x9F))
            c = u' ';
    }
}

// "&#x10FFFF;" with a few leading zeros is as long as an entity gets; looking no further keeps
// a text full of stray '&'s linear.
constexpr qsizetype entityReach = 16;

// The length of the entity that s starts with and the character it stands for; 0 when the '&'
// is just an ampersand.
qsizetype entityAt(QStringView s, char32_t& code) {
    // Looks for ';' only within the first entityReach units. A result below 2 rejects both "&;"
    // and a missing ';', for which indexOf gives -1. For "&lt;x" the semicolon is at 3 and the
    // body is "lt".
    const qsizetype semicolon = s.left(entityReach).indexOf(u';');
    if (semicolon < 2)
        return 0;
    const QStringView body = s.mid(1, semicolon - 1);
    // Only the five XML entities are known by name. "&nbsp;" and the like return 0 and stay as
    // written text.
    if (body.front() != u'#') {
        static constexpr std::pair<const char16_t*, char32_t> named[] = {
            {u"amp", U'&'}, {u"lt", U'<'}, {u"gt", U'>'}, {u"quot", U'"'}, {u"apos", U'\''}};
        for (const auto& [name, character] : named) {
            if (body == QStringView(name)) {
                code = character;
                return semicolon + 1;
            }
        }
        return 0;
    }
    // Only a lower-case 'x' marks hex. In "&#X41;" the 'X' is not a decimal digit, so the
    // reference is left as text.
    const bool hex = body.size() > 1 && body[1] == u'x';
    const QStringView digits = body.mid(hex ? 2 : 1);
    if (digits.isEmpty())
        return 0;
    char32_t value = 0;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        char32_t digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (hex && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else if (hex && u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else
            return 0;
        // Checking after every digit keeps value from overflowing. "&#x110000;" passes 0x10FFFF at
        // its last digit and is rejected. "&#65;" gives 'A' with a length of 5.
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF)
            return 0;
    }
    // NUL and surrogate code points cannot stand alone in the text, so such references are kept as
    // written.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    code = value;
    return semicolon + 1;
}

void appendCharacter(QString& to, char32_t code) {
    // A code point above U+FFFF is appended as a surrogate pair, so the text grows by one or two
    // units.
    to.append(QStringView(QChar::fromUcs4(code)));
}

// Used for attribute values, where no SourceMap is kept. A '&' that starts no entity is copied as
// it is.
QString decodeEntities(QStringView text) {
    QString decoded;
    decoded.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        char32_t code;
        const qsizetype length = text[i] == u'&' ? entityAt(text.mid(i), code) : 0;
        if (length) {
            appendCharacter(decoded, code);
            i += length;
        } else {
            decoded.append(text[i++]);
        }
    }
    return decoded;
}

// Values beyond this only come from typing mistakes, and converting them to int would overflow.
double bounded(double value) {
    return std::clamp(value, -1e9, 1e9);
}

// A number as attribute values write it: an optional sign, digits, then a unit such as
// "%", "ms" or "st".
struct Quantity {
    bool hasSign = false;
    double value = 0; // with its sign
    QString unit;     // lower case
};

// Only digits and dots follow the sign, so "1e3" reads as 1 with unit "e3", and "-.5s" reads as
// -0.5 with unit "s".
std::optional<Quantity> quantity(QStringView text) {
    text = text.trimmed();
    Quantity q;
    qsizetype i = 0;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        q.hasSign = true;
        ++i;
    }
    const qsizetype digitsStart = i;
    while (i < text.size() && ((text[i] >= u'0' && text[i] <= u'9') || text[i] == u'.'))
        ++i;
    bool ok = false;
    const double number = text.mid(digitsStart, i - digitsStart).toDouble(&ok);
    if (!ok || i == digitsStart)
        return std::nullopt;
    // The sign is read back from the first character. A '+' only sets hasSign, which callers use
    // to tell a change from an absolute value.
    q.value = bounded(text.front() == u'-' ? -number : number);
    q.unit = text.mid(i).trimmed().toString().toLower();
    return q;
}

int rounded(double value) {
    // Bounding first keeps the conversion to int in range. Halves round away from zero, so 2.5
    // gives 3 and -2.5 gives -3.
    return int(std::lround(bounded(value)));
}

// A prosody volume applied to the enclosing one, 0..100. Every step stays finite: silence
// times any gain is still silence, and no gain makes more than full scale.
int scaledVolume(int volume, const Quantity& q) {
    double result;
    // With no unit, "+10" adds to the enclosing volume and "30" replaces it. With other units the
    // enclosing volume is multiplied.
    if (q.unit.isEmpty()) {
        result = q.hasSign ? volume + q.value : q.value;
    } else if (q.unit == u"%") {
        // "+50%" multiplies by 1.5 and "50%" by 0.5. "-200%" gives a factor of -1, which is held
        // at 0 and so gives silence.
        result = volume * std::clamp(q.hasSign ? 1 + q.value / 100 : q.value / 100, 0.0, 100.0);
    } else {
        // Far beyond anything audible either way, and finite.
        result = volume * std::pow(10.0, std::clamp(q.value, -200.0, 200.0) / 20);
    }
    // For example, 80 with "+50%" gives 120, which is held at 100. "-6dB" on 60 multiplies by
    // about 0.501 and gives 30.
    return std::clamp(rounded(result), 0, 100);
}

// Names point into the text being parsed, which outlives the parse.
struct Attribute {
    QStringView name;
    // Already entity-decoded.
    QString value;
};

struct Tag {
    qsizetype start = 0; // where its '<' is
    QStringView name;    // as written, for messages
    TagKind kind = TagKind::Unknown;
    bool selfClosing = false;
    QList<Attribute> attributes;

    // Attribute names compare case-insensitively, so ABSSPEED finds absspeed.
    std::optional<QString> value(QStringView attribute) const {
        // The last one wins, as a person editing by hand would expect.
        for (auto it = attributes.crbegin(); it != attributes.crend(); ++it)
            if (it->name.compare(attribute, Qt::CaseInsensitive) == 0)
                return it->value;
        return std::nullopt;
    }
};

// One entry per tag still open: the style and quietness in force outside it, restored by its end
// tag. The name is kept as written, for matching and for messages.
struct OpenTag {
    QStringView name;
    SpeechStyle outerStyle;
    bool outerQuiet;
};

template <typename T> struct Keyword {
    const char16_t* word;
    T value;
};

template <typename T, size_t N>
std::optional<T> keyword(const Keyword<T> (&words)[N], QStringView text) {
    text = text.trimmed();
    for (const Keyword<T>& k : words)
        if (text.compare(QStringView(k.word), Qt::CaseInsensitive) == 0)
            return k.value;
    return std::nullopt;
}

// A typo must not tie the converter up for days.
constexpr double longestSilenceMs = 3600.0 * 1000;

// Keeps a reference to the text and a pointer into its data. The text must stay alive and
// unchanged while parsing, because every QStringView in tags, attributes and open tags points into
// it.
class MarkupParser {
  public:
    explicit MarkupParser(const QString& text) : m_text(text), m_s(text.constData()) {}

    // Copies each run of plain text at once, then handles the '<' or '&' that ended it. A '<' that
    // readMarkup declines is copied as one character and the scan goes on after it, so "a < b"
    // survives unchanged.
    QList<SpeechSegment> parse() {
        const qsizetype n = m_text.size();
        while (m_pos < n) {
            qsizetype run = m_pos;
            while (run < n && m_s[run] != u'<' && m_s[run] != u'&')
                ++run;
            if (run > m_pos)
                addCopy(m_pos, run - m_pos);
            m_pos = run;
            if (m_pos == n)
                break;
            if (m_s[m_pos] == u'&') {
                readAmpersand();
            } else if (!readMarkup()) {
                addCopy(m_pos, 1);
                ++m_pos;
            }
        }
        // Hands over the text after the last tag. Tags still open at the end need no end tags, and
        // raise no error.
        flushPiece();
        return std::move(m_segments);
    }

  private:
    QStringView rest() const { return QStringView(m_text).mid(m_pos); }

    qsizetype skipSpace(qsizetype i) const {
        while (i < m_text.size() && m_s[i].isSpace())
            ++i;
        return i;
    }

    qsizetype skipName(qsizetype i) const {
        while (i < m_text.size() && isNameChar(m_s[i]))
            ++i;
        return i;
    }

    void readAmpersand() {
        char32_t code;
        if (const qsizetype length = entityAt(rest(), code)) {
            const qsizetype before = m_piece.size();
            appendCharacter(m_piece, code);
            m_pieceSource.appendStandIn(m_pos, length, m_piece.size() - before);
            m_pos += length;
        } else {
            addCopy(m_pos, 1);
            ++m_pos;
        }
    }

    // At a '<': reads what it opens when that is markup; false when the '<' is plain text.
    bool readMarkup() {
        // Anything not opening with "<!" or "<?" is tried as a tag. Comments, CDATA, the XML
        // declaration and DOCTYPE must be closed, or the whole parse fails.
        const QStringView r = rest();
        if (r.size() < 2 || (r[1] != u'!' && r[1] != u'?'))
            return readTag();
        // A comment yields nothing and flushes nothing, so "a<!--x-->b" becomes the one piece
        // "ab".
        if (r.startsWith(u"<!--")) {
            const qsizetype end = m_text.indexOf(u"-->", m_pos + 4);
            if (end < 0)
                fail(m_pos, QStringLiteral("注释缺少结束符 \"-->\""));
            m_pos = end + 3;
            return true;
        }
        if (r.startsWith(u"<![CDATA[")) {
            const qsizetype end = m_text.indexOf(u"]]>", m_pos + 9);
            if (end < 0)
                fail(m_pos, QStringLiteral("CDATA 段缺少结束符 \"]]>\""));
            // The content is copied with its own source positions and never parsed, so '<' and '&'
            // inside it are spoken as text.
            addCopy(m_pos + 9, end - m_pos - 9);
            m_pos = end + 3;
            return true;
        }
        if (r.startsWith(u"<?xml", Qt::CaseInsensitive)) {
            const qsizetype end = m_text.indexOf(u"?>", m_pos + 5);
            if (end < 0)
                fail(m_pos, QStringLiteral("XML 声明缺少结束符 \"?>\""));
            m_pos = end + 2;
            return true;
        }
        // Whitespace is required after the keyword. "<!DOCTYPEx" falls through to readTag, which
        // rejects it because '!' cannot start a name, so the '<' becomes text.
        if (r.startsWith(u"<!DOCTYPE", Qt::CaseInsensitive) && r.size() > 9 && r[9].isSpace()) {
            skipDoctype();
            return true;
        }
        return readTag();
    }

    void skipDoctype() {
        // Starts after "<!DOCTYPE". Brackets are counted, so a '>' inside "[ ... ]" does not end
        // the doctype, and a stray ']' never takes the depth below zero.
        int depth = 0; // inside an internal subset, '>' ends its declarations, not the doctype
        for (qsizetype i = m_pos + 9; i < m_text.size(); ++i) {
            if (m_s[i] == u'[') {
                ++depth;
            } else if (m_s[i] == u']') {
                depth = std::max(0, depth - 1);
            } else if (m_s[i] == u'>' && depth == 0) {
                m_pos = i + 1;
                return;
            }
        }
        fail(m_pos, QStringLiteral("<!DOCTYPE> 缺少结束符 \">\""));
    }

    // Whether a known name at i is followed by what a tag could go on with. "a <s and b>" is
    // text about a and b, while "<s and>" or "<emph" at the very end is a tag written wrong.
    bool continuesTag(qsizetype i, bool closing) const {
        // In "a <s and b>", the name "s" is followed by a space, then "and", then "b". That is
        // neither '>' nor '=', so the whole thing is text. In "<s and>" the name ends at '>', so
        // it is read as a tag and later fails for its missing attribute value. An end tag may only
        // have whitespace before its '>'.
        const qsizetype n = m_text.size();
        const auto ends = [&](qsizetype j) {
            return j >= n || m_s[j] == u'>' ||
                   (!closing && m_s[j] == u'/' && (j + 1 >= n || m_s[j + 1] == u'>'));
        };
        if (ends(i))
            return true;
        if (!m_s[i].isSpace())
            return false;
        i = skipSpace(i);
        if (ends(i))
            return true;
        if (closing || !isNameStart(m_s[i]))
            return false;
        i = skipSpace(skipName(i));
        return ends(i) || m_s[i] == u'=';
    }

    // Returns false, consuming nothing, when the '<' is text. That happens with no name start, an
    // unknown name, a name not followed as a tag would be, or an end tag whose name is not open.
    // Once it goes past those tests, the pending piece is flushed and any syntax error throws.
    bool readTag() {
        const qsizetype n = m_text.size();
        const qsizetype start = m_pos;
        qsizetype i = start + 1;
        const bool closing = i < n && m_s[i] == u'/';
        if (closing)
            ++i;
        if (i >= n || !isNameStart(m_s[i]))
            return false;
        const qsizetype nameEnd = skipName(i);
        Tag tag;
        tag.start = start;
        tag.kind = tagKind(QStringView(m_s + i, nameEnd - i));
        if (tag.kind == TagKind::Unknown || !continuesTag(nameEnd, closing))
            return false;
        tag.name = QStringView(m_s + i, nameEnd - i);
        // "</p>" in a sentence about HTML closes nothing and is read as it stands.
        if (closing && !isEmptyKind(tag.kind) && !isOpen(tag.name))
            return false;
        // Every accepted tag ends the piece before it, so segments can split exactly where the
        // style may change.
        flushPiece();

        if (closing) {
            i = skipSpace(nameEnd);
            // Reached only when the text ends right after the name, as in a trailing "</p".
            // continuesTag has already sent anything else that is not '>' back as text.
            if (i >= n || m_s[i] != u'>')
                fail(start, QStringLiteral("</%1> 标签缺少结束符 \">\"").arg(tag.name));
            m_pos = i + 1;
            close(tag);
            return true;
        }

        i = nameEnd;
        for (;;) {
            i = skipSpace(i);
            // A '<' before the tag's '>' means it was never closed, as in "<emph <b>".
            if (i >= n || m_s[i] == u'<')
                failUnclosed(tag);
            if (m_s[i] == u'>') {
                ++i;
                break;
            }
            if (m_s[i] == u'/') {
                if (i + 1 >= n || m_s[i + 1] != u'>')
                    failUnclosed(tag);
                tag.selfClosing = true;
                i += 2;
                break;
            }
            if (!isNameStart(m_s[i]))
                fail(start, QStringLiteral("<%1> 标签的属性写法有误").arg(tag.name));
            const qsizetype attributeEnd = skipName(i);
            Attribute attribute{QStringView(m_s + i, attributeEnd - i), {}};
            i = skipSpace(attributeEnd);
            if (i >= n)
                failUnclosed(tag);
            if (m_s[i] != u'=')
                fail(start,
                     QStringLiteral("<%1> 标签的 %2 属性缺少值").arg(tag.name, attribute.name));
            i = skipSpace(i + 1);
            if (i >= n)
                failUnclosed(tag);
            // A quoted value runs to the next identical quote, even across '>' or a line break.
            // Its entities are decoded.
            if (m_s[i] == u'"' || m_s[i] == u'\'') {
                const qsizetype closingQuote = m_text.indexOf(m_s[i], i + 1);
                if (closingQuote < 0)
                    fail(start, QStringLiteral("<%1> 标签的 %2 属性缺少结束引号")
                                    .arg(tag.name, attribute.name));
                attribute.value = decodeEntities(QStringView(m_s + i + 1, closingQuote - i - 1));
                i = closingQuote + 1;
            } else {
                // Unquoted, as people write HTML.
                const qsizetype valueStart = i;
                // An unquoted value stops at whitespace, '>', '<' or "/>", so in "<break
                // time=2s/>" the value is "2s".
                while (i < n && !m_s[i].isSpace() && m_s[i] != u'>' && m_s[i] != u'<' &&
                       !(m_s[i] == u'/' && i + 1 < n && m_s[i + 1] == u'>'))
                    ++i;
                if (i == valueStart)
                    fail(start,
                         QStringLiteral("<%1> 标签的 %2 属性缺少值").arg(tag.name, attribute.name));
                attribute.value = decodeEntities(QStringView(m_s + valueStart, i - valueStart));
            }
            tag.attributes.append(std::move(attribute));
        }
        m_pos = i;
        open(tag);
        return true;
    }

    void open(const Tag& tag) {
        // Changes are made on copies. They take effect only when the tag is pushed onto m_open, or
        // for the empty Speech API 5 rate, volume and pitch forms.
        SpeechStyle style = m_style;
        bool quiet = m_quiet;
        switch (tag.kind) {
        case TagKind::Unknown:
        case TagKind::Container:
            break;
        // Marks a boundary, so that if the next text joins the same segment, a newline keeps it
        // apart from the word before.
        case TagKind::Block:
            m_boundary = true;
            break;
        case TagKind::Voice:
            if (const QString name = voiceName(tag); !name.isEmpty())
                style.voiceName = name;
            break;
        case TagKind::Rate:
        case TagKind::Volume:
        case TagKind::Pitch:
            if (tag.kind == TagKind::Rate)
                applyRate(tag, style);
            else if (tag.kind == TagKind::Volume)
                applyVolume(tag, style);
            else
                applyPitch(tag, style);
            // As in Speech API 5, the empty form holds until its enclosing tag ends.
            if (tag.selfClosing) {
                // The current style itself changes and nothing is pushed. The enclosing tag's end
                // restores what that tag held, and at top level the change lasts to the end.
                m_style = style;
                return;
            }
            break;
        case TagKind::Emph:
            style.emphasis = true;
            break;
        case TagKind::Spell:
            style.spell = true;
            break;
        case TagKind::Emphasis: {
            // A missing level counts as emphasis, as does every level except none and reduced, so
            // "strong" and "moderate" both set it.
            const QString level = tag.value(u"level").value_or(QString()).trimmed();
            style.emphasis = level.compare(u"none", Qt::CaseInsensitive) != 0 &&
                             level.compare(u"reduced", Qt::CaseInsensitive) != 0;
            break;
        }
        case TagKind::SayAs: {
            static constexpr Keyword<bool> spelled[] = {{u"characters", true},
                                                        {u"spell-out", true},
                                                        {u"letters", true},
                                                        {u"verbatim", true}};
            // An interpret-as value outside the list leaves the style alone. say-as never fails.
            if (keyword(spelled, tag.value(u"interpret-as").value_or(QString())))
                style.spell = true;
            break;
        }
        case TagKind::Prosody:
            applyProsody(tag, style);
            break;
        case TagKind::Sub:
            // The alias is flushed at once as its own text, under the outer quietness. quiet then
            // hides the replaced text until </sub>. A <sub> without an alias changes nothing, so
            // its content is spoken.
            if (const auto alias = tag.value(u"alias")) {
                m_piece = *alias;
                addAliasSource(tag, alias->size());
                flushPiece();
                quiet = true;
            }
            break;
        case TagKind::Silence:
            // These hold no content, so they return before the push, whether written "<break/>" or
            // "<break>".
            addSilence(silenceOf(tag));
            return;
        case TagKind::Break:
            addSilence(breakOf(tag));
            return;
        case TagKind::Bookmark:
        case TagKind::Mark:
            checkBookmark(tag, tag.kind == TagKind::Bookmark ? u"mark" : u"name");
            return;
        }
        if (tag.selfClosing)
            return;
        // m_open keeps the outer values. The new style and quietness govern until the matching end
        // tag.
        m_open.append({tag.name, m_style, m_quiet});
        m_style = style;
        m_quiet = quiet;
    }

    bool isOpen(QStringView name) const {
        // Searches the whole stack case-insensitively, so a "</p>" deep inside other tags still
        // counts as markup. close() then requires it to match the innermost tag.
        return std::any_of(m_open.cbegin(), m_open.cend(), [name](const OpenTag& open) {
            return open.name.compare(name, Qt::CaseInsensitive) == 0;
        });
    }

    void close(const Tag& tag) {
        if (isEmptyKind(tag.kind))
            return;
        // Only the innermost open tag may be closed. "<emph><voice></emph>" fails here rather than
        // closing both.
        if (m_open.last().name.compare(tag.name, Qt::CaseInsensitive) != 0)
            fail(tag.start, QStringLiteral("结束标签 </%1> 与尚未结束的 <%2> 不匹配")
                                .arg(tag.name, m_open.last().name));
        const OpenTag closed = m_open.takeLast();
        m_style = closed.outerStyle;
        m_quiet = closed.outerQuiet;
        // Ending a paragraph or sentence also separates the text that follows it.
        if (tag.kind == TagKind::Block)
            m_boundary = true;
    }

    // SSML names the voice outright; Speech API 5 lists what the voice must or may have.
    static QString voiceName(const Tag& tag) {
        // A non-blank SSML name wins. Otherwise the first Name= condition in required, then in
        // optional, is used: required="Gender=Female; Name = en-us" gives "en-us". All other
        // conditions are ignored.
        if (const auto name = tag.value(u"name"); name && !name->trimmed().isEmpty())
            return name->trimmed();
        for (const QStringView list : {QStringView(u"required"), QStringView(u"optional")}) {
            const QString attributes = tag.value(list).value_or(QString());
            for (const QStringView condition : QStringView(attributes).split(u';')) {
                const qsizetype equals = condition.indexOf(u'=');
                if (equals > 0 &&
                    condition.left(equals).trimmed().compare(u"name", Qt::CaseInsensitive) == 0) {
                    const QStringView name = condition.mid(equals + 1).trimmed();
                    if (!name.isEmpty())
                        return name.toString();
                }
            }
        }
        return {};
    }

    double number(const Tag& tag, QStringView attribute, const QString& text) const {
        // Only plain numbers pass: "+3" and "-2.5" are accepted, while "50%" or "fast" throw,
        // naming the tag and the attribute.
        const auto q = quantity(text);
        if (!q || !q->unit.isEmpty())
            fail(tag.start, QStringLiteral("<%1> 标签的 %2 属性应为数字，而不是 \"%3\"")
                                .arg(tag.name, attribute, text));
        return bounded(q->value);
    }

    [[noreturn]] void failValue(const Tag& tag, QStringView attribute, const QString& text) const {
        fail(
            tag.start,
            QStringLiteral("<%1> 标签的 %2 属性值 \"%3\" 无法识别").arg(tag.name, attribute, text));
    }

    void applyRate(const Tag& tag, SpeechStyle& style) const {
        // absspeed sets the rate to -10..10 and drops relative changes from enclosing tags. speed
        // then adds to the delta, so absspeed="5" speed="-2" on one tag gives absolute 5 with
        // delta -2.
        if (const auto text = tag.value(u"absspeed")) {
            style.hasAbsoluteRate = true;
            style.absoluteRate = std::clamp(rounded(number(tag, u"absspeed", *text)), -10, 10);
            // An absolute rate is just that, whatever relative ones enclose it.
            style.rateDelta = 0;
        }
        if (const auto text = tag.value(u"speed")) {
            // Room to go from one end of the scale to the other.
            style.rateDelta =
                std::clamp(style.rateDelta + rounded(number(tag, u"speed", *text)), -20, 20);
        }
    }

    void applyVolume(const Tag& tag, SpeechStyle& style) const {
        // level replaces the enclosing volume outright and is held in 0..100. Nesting never scales
        // it.
        if (const auto text = tag.value(u"level"))
            style.volume = std::clamp(rounded(number(tag, u"level", *text)), 0, 100);
    }

    void applyPitch(const Tag& tag, SpeechStyle& style) const {
        // absmiddle sets the delta and middle then adds to it, each result held in -10..10.
        // absmiddle="4" middle="8" gives 10.
        if (const auto text = tag.value(u"absmiddle"))
            style.pitchDelta = std::clamp(rounded(number(tag, u"absmiddle", *text)), -10, 10);
        if (const auto text = tag.value(u"middle"))
            style.pitchDelta =
                std::clamp(style.pitchDelta + rounded(number(tag, u"middle", *text)), -10, 10);
    }

    // Keywords set a value outright; numbers scale what an enclosing tag set.
    void applyProsody(const Tag& tag, SpeechStyle& style) const {
        if (const auto text = tag.value(u"rate")) {
            static constexpr Keyword<double> rates[] = {{u"x-slow", 0.5}, {u"slow", 0.75},
                                                        {u"medium", 1.0}, {u"fast", 1.5},
                                                        {u"x-fast", 2.0}, {u"default", 1.0}};
            // Keywords replace the factor. "150%" and "1.5" multiply it by 1.5, and "+20%" by 1.2,
            // so "x-slow" nested around "200%" comes back to 1.0. A signed plain number such as
            // "+1" is refused.
            if (const auto factor = keyword(rates, *text)) {
                style.speedFactor = *factor;
            } else {
                const auto q = quantity(*text);
                if (q && q->unit == u"%")
                    style.speedFactor *= q->hasSign ? 1 + q->value / 100 : q->value / 100;
                else if (q && q->unit.isEmpty() && !q->hasSign)
                    style.speedFactor *= q->value;
                else
                    failValue(tag, u"rate", *text);
                // At a speed of zero the text would never end.
                style.speedFactor = std::clamp(style.speedFactor, 0.1, 10.0);
            }
        }
        if (const auto text = tag.value(u"volume")) {
            static constexpr Keyword<int> volumes[] = {
                {u"silent", 0}, {u"x-soft", 20},  {u"soft", 40},    {u"medium", 60},
                {u"loud", 80},  {u"x-loud", 100}, {u"default", 100}};
            // Keywords set 0..100 directly. Plain numbers, percentages and dB go through
            // scaledVolume against the enclosing volume, and any other unit, such as "em", fails.
            if (const auto level = keyword(volumes, *text)) {
                style.volume = *level;
            } else {
                const auto q = quantity(*text);
                if (!q || (!q->unit.isEmpty() && q->unit != u"%" && q->unit != u"db"))
                    failValue(tag, u"volume", *text);
                style.volume = scaledVolume(style.volume, *q);
            }
        }
        if (const auto text = tag.value(u"pitch")) {
            static constexpr Keyword<int> pitches[] = {{u"x-low", -10}, {u"low", -5},
                                                       {u"medium", 0},  {u"high", 5},
                                                       {u"x-high", 10}, {u"default", 0}};
            if (const auto named = keyword(pitches, *text)) {
                style.pitchDelta = *named;
            } else {
                // A pitch step is a quarter tone: 24 of them make an octave.
                const auto q = quantity(*text);
                double steps = 0;
                if (q && q->unit == u"%") {
                    const double ratio = q->hasSign ? 1 + q->value / 100 : q->value / 100;
                    // Percent becomes quarter tones through 24·log2(ratio). "+100%" doubles the
                    // pitch, giving 24 steps, held at 10. "50%" halves it, giving -24. A ratio of
                    // zero or less counts as a full octave down.
                    steps = ratio > 0 ? 24 * std::log2(ratio) : -24;
                } else if (q && q->unit == u"st") {
                    // A semitone is two quarter tones, so "+2st" adds 4 steps.
                    steps = 2 * q->value;
                } else if (!q || q->unit != u"hz") {
                    // Hertz are understood but ignored: without the voice's own pitch they
                    // cannot be turned into steps.
                    failValue(tag, u"pitch", *text);
                }
                // Numbers add to the enclosing delta, while keywords replace it. A delta of 5 with
                // "-3st" gives -1.
                style.pitchDelta = std::clamp(style.pitchDelta + rounded(steps), -10, 10);
            }
        }
    }

    int silenceOf(const Tag& tag) const {
        // Speech API 5 <silence> requires msec as a plain non-negative number. Anything above an
        // hour is cut to an hour.
        const auto text = tag.value(u"msec");
        if (!text)
            fail(tag.start, QStringLiteral("<%1> 标签缺少 msec 属性").arg(tag.name));
        const double ms = number(tag, u"msec", *text);
        if (ms < 0)
            failValue(tag, u"msec", *text);
        return int(std::lround(std::min(ms, longestSilenceMs)));
    }

    int breakOf(const Tag& tag) const {
        // time wins over strength. "2s" gives 2000, while "500ms" and a bare "500" give 500. A
        // negative value or any other unit throws.
        if (const auto text = tag.value(u"time")) {
            const auto q = quantity(*text);
            if (!q || q->value < 0 || (q->unit != u"ms" && q->unit != u"s" && !q->unit.isEmpty()))
                fail(
                    tag.start,
                    QStringLiteral("<%1> 标签的 time 属性应为时长（如 500ms 或 2s），而不是 \"%2\"")
                        .arg(tag.name, *text));
            const double ms = q->unit == u"s" ? bounded(q->value) * 1000 : bounded(q->value);
            return int(std::lround(std::min(ms, longestSilenceMs)));
        }
        static constexpr Keyword<int> strengths[] = {{u"none", 0},     {u"x-weak", 100},
                                                     {u"weak", 200},   {u"medium", 400},
                                                     {u"strong", 700}, {u"x-strong", 1200}};
        // Without time, the strength keyword picks the length, medium (400 ms) when absent. An
        // unknown strength throws.
        const QString strength = tag.value(u"strength").value_or(QStringLiteral("medium"));
        const auto ms = keyword(strengths, strength);
        if (!ms)
            failValue(tag, u"strength", strength);
        return *ms;
    }

    void addSilence(int ms) {
        SpeechSegment segment;
        segment.kind = SpeechSegment::Kind::Silence;
        segment.silenceMs = ms;
        // Silences are segments of their own and carry the current style. Text never merges into
        // them.
        segment.style = m_style;
        m_segments.append(std::move(segment));
    }

    // A mark is accepted and ends the piece before it, as it always has; the voice tells
    // nobody of it.
    void checkBookmark(const Tag& tag, QStringView attribute) {
        if (!tag.value(attribute))
            fail(tag.start, QStringLiteral("<%1> 标签缺少 %2 属性").arg(tag.name, attribute));
    }

    // An alias stands for the text it replaces, or for its tag when that is empty.
    void addAliasSource(const Tag& tag, qsizetype aliasLength) {
        qsizetype from = m_pos;
        qsizetype to = tag.selfClosing ? -1 : m_text.indexOf(u"</sub", m_pos, Qt::CaseInsensitive);
        while (from < to && m_s[from].isSpace())
            ++from;
        while (to > from && m_s[to - 1].isSpace())
            --to;
        if (to > from)
            m_pieceSource.appendStandIn(from, to - from, aliasLength);
        else
            m_pieceSource.appendStandIn(tag.start, m_pos - tag.start, aliasLength);
    }

    void addCopy(qsizetype from, qsizetype count) {
        // Text and map grow together, one source unit per text unit.
        m_piece.append(QStringView(m_s + from, count));
        m_pieceSource.appendCopy(from, count);
    }

    // Hands the text gathered since the last tag to the segments. Blank text only matters
    // where it keeps two words of one segment apart, so it never starts a segment of its own.
    void flushPiece() {
        if (m_piece.isEmpty())
            return;
        // Cleared by resizing, so the buffer is reused unless a new segment takes it over.
        const auto done = qScopeGuard([this] {
            m_piece.resize(0);
            m_pieceSource = {};
        });
        // Quiet text is dropped, but the guard still clears it.
        if (m_quiet)
            return;
        blankControls(m_piece);
        SpeechSegment* last =
            !m_segments.isEmpty() && m_segments.last().kind == SpeechSegment::Kind::Text
                ? &m_segments.last()
                : nullptr;
        // A blank piece joins the previous text segment even when that segment's style differs. It
        // is dropped when nothing precedes it or when the last segment is a silence.
        if (isBlank(m_piece)) {
            if (last) {
                last->text += m_piece;
                last->source.append(m_pieceSource);
            }
            return;
        }
        if (last && last->style == m_style) {
            // Across a block boundary, touching words get a newline between them. In
            // "<s>one</s><s>two</s>" this makes the one segment "one\ntwo", and the newline maps
            // with zero source length to the start of "two".
            if (m_boundary && !last->text.back().isSpace() && !m_piece.front().isSpace()) {
                last->text += u'\n';
                last->source.appendStandIn(m_pieceSource.sourceRange(0, 1).first, 0, 1);
            }
            last->text += m_piece;
            last->source.append(m_pieceSource);
        } else {
            // A change of style, or a silence in between, starts a new segment, which takes over
            // the piece's buffers.
            SpeechSegment segment;
            segment.text = std::exchange(m_piece, QString());
            segment.source = std::exchange(m_pieceSource, SourceMap());
            segment.style = m_style;
            m_segments.append(std::move(segment));
        }
        // Only non-blank text clears the boundary, so a space between two blocks does not use it
        // up.
        m_boundary = false;
    }

    [[noreturn]] void failUnclosed(const Tag& tag) const {
        fail(tag.start, QStringLiteral("<%1> 标签缺少结束符 \">\"").arg(tag.name));
    }

    [[noreturn]] void fail(qsizetype at, const QString& what) const {
        // Counted as a person counts characters: a surrogate pair is one.
        qsizetype position = 1;
        // The position is 1-based. In "😀<p" the '<' is at unit 2 and is reported as position 2.
        for (qsizetype i = 0; i < at; ++i)
            if (!m_s[i].isLowSurrogate())
                ++position;
        throw Failure(
            QStringLiteral("语音标记有误：%1（位置 %2）").arg(what, QString::number(position)));
    }

    const QString& m_text;
    const QChar* m_s;
    qsizetype m_pos = 0;
    QString m_piece; // text read since the last tag
    // Always maps exactly m_piece.size() text units.
    SourceMap m_pieceSource;
    SpeechStyle m_style;
    bool m_quiet = false;    // inside <sub>, whose alias is said instead
    bool m_boundary = false; // a paragraph or sentence ended or began since the last text
    // Innermost tag last.
    QList<OpenTag> m_open;
    QList<SpeechSegment> m_segments;
};

} // namespace

QList<SpeechSegment> parseSpeechMarkup(const QString& text) {
    // Throws Failure on markup it cannot read. Text that only looks like markup is kept as text.
    return MarkupParser(text).parse();
}

QList<SpeechSegment> plainSpeech(const QString& text) {
    // The whole text becomes one segment in the default style, with a one-to-one map and control
    // characters blanked as in markup. Empty text gives no segments.
    if (text.isEmpty())
        return {};
    SpeechSegment segment;
    segment.text = text;
    blankControls(segment.text);
    segment.source.appendCopy(0, text.size());
    return {segment};
}

QString spelledOut(const QString& text) {
    // Puts a space after every non-space character and keeps surrogate pairs together, so "ab c"
    // becomes "a b  c ".
    QString spelled;
    spelled.reserve(text.size() * 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        spelled.append(c);
        // A character beyond the basic plane is a surrogate pair, to be kept whole.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            spelled.append(text[++i]);
        if (!c.isSpace())
            spelled.append(u' ');
    }
    return spelled;
}

SourceMap spelledSource(const QString& text, const SourceMap& source) {
    SourceMap map;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype width =
            text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                ? 2
                : 1;
        const auto [from, length] = source.sourceRange(i, i + width);
        if (length == width)
            map.appendCopy(from, width);
        else
            map.appendStandIn(from, length, width);
        if (!text.at(i).isSpace())
            map.appendStandIn(from + length, 0, 1);
        i += width;
    }
    return map;
}

void SourceMap::appendCopy(qsizetype from, qsizetype count) {
    // Counts of zero or less add nothing. A copy that continues the last copy run in the source
    // extends that run, so plain text stays a single run.
    if (count <= 0)
        return;
    if (!m_runs.isEmpty()) {
        const Run& last = m_runs.last();
        // The last run's length is m_size minus its text start. A run at text 0 from source 10,
        // now 3 long, is extended by a copy from source 13.
        if (last.copy && last.source + (m_size - last.text) == from) {
            m_size += count;
            return;
        }
    }
    m_runs.append({qint32(m_size), qint32(from), qint32(count), true});
    m_size += count;
}

void SourceMap::appendStandIn(qsizetype from, qsizetype sourceLength, qsizetype count) {
    // Never merged. count text units stand for sourceLength source units starting at from, and
    // sourceLength may be zero for inserted text.
    if (count <= 0)
        return;
    m_runs.append({qint32(m_size), qint32(from), qint32(sourceLength), false});
    m_size += count;
}

void SourceMap::append(const SourceMap& other) {
    // A run's length is the distance to the next run's text start, or to m_size for the last.
    // Going through appendCopy lets a first copy run join this map's last run.
    for (qsizetype i = 0; i < other.m_runs.size(); ++i) {
        const Run& run = other.m_runs.at(i);
        const qsizetype end =
            i + 1 < other.m_runs.size() ? other.m_runs.at(i + 1).text : other.m_size;
        if (run.copy)
            appendCopy(run.source, end - run.text);
        else
            appendStandIn(run.source, run.sourceLength, end - run.text);
    }
}

SourceMap SourceMap::mid(qsizetype start, qsizetype count) const {
    SourceMap part;
    // An empty map is read as the identity, so the part is a plain copy of start..start+count.
    if (m_runs.isEmpty()) {
        part.appendCopy(start, count);
        return part;
    }
    const qsizetype end = std::min(start + count, m_size);
    for (qsizetype i = runAt(start); i < m_runs.size() && m_runs.at(i).text < end; ++i) {
        const Run& run = m_runs.at(i);
        const qsizetype runEnd = i + 1 < m_runs.size() ? m_runs.at(i + 1).text : m_size;
        const qsizetype from = std::max<qsizetype>(start, run.text);
        const qsizetype to = std::min(end, runEnd);
        if (run.copy)
            part.appendCopy(run.source + (from - run.text), to - from);
        else
            part.appendStandIn(run.source, run.sourceLength, to - from);
    }
    return part;
}

qsizetype SourceMap::runAt(qsizetype textPosition) const {
    // upper_bound finds the first run starting after the position, and the run before it holds the
    // position. The append functions keep runs in text order.
    const auto after = std::upper_bound(m_runs.begin(), m_runs.end(), textPosition,
                                        [](qsizetype p, const Run& run) { return p < run.text; });
    return std::max<qsizetype>(0, after - m_runs.begin() - 1);
}

qsizetype SourceMap::sourceStart(qsizetype textPosition) const {
    const Run& run = m_runs.at(runAt(textPosition));
    return run.copy ? run.source + (textPosition - run.text) : run.source;
}

qsizetype SourceMap::sourceEnd(qsizetype textPosition) const {
    const Run& run = m_runs.at(runAt(textPosition));
    return run.copy ? run.source + (textPosition - run.text) + 1 : run.source + run.sourceLength;
}

std::pair<qsizetype, qsizetype> SourceMap::sourceRange(qsizetype start, qsizetype end) const {
    // Gives the source start and length for text [start, end), with an empty map read as the
    // identity. The range is clamped to at least one unit inside the text. For "&amp;x", decoded
    // to "&x", the range 0..2 gives (0, 6).
    if (m_runs.isEmpty())
        return {start, end - start};
    start = std::clamp<qsizetype>(start, 0, m_size - 1);
    end = std::clamp<qsizetype>(end, start + 1, m_size);
    const qsizetype from = sourceStart(start);
    // The max keeps the length from going negative.
    return {from, std::max(from, sourceEnd(end - 1)) - from};
}
