/*
 * Tests parseSpeechMarkup, plainSpeech and spelledOut, which turn text into a list of
 * SpeechSegment, each holding text or a silence, plus a style. describe condenses segments into
 * one line that shows only the style fields that differ from the default, and spoken keeps just
 * the text. Rows compare these against expected strings. Malformed markup must throw a Failure
 * whose description carries a fixed prefix, a message and a position counted in characters. The
 * last tests check that each segment's SourceMap leads every spoken character back to the source
 * text it came from, and that a part taken from a map agrees with the whole.
 */
#include "failure.h"
#include "markup.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// One line per parse: each segment with the parts of its style that differ from the default.
QString describe(const QList<SpeechSegment>& segments) {
    QStringList parts;
    for (const SpeechSegment& segment : segments) {
        QString part;
        // The switch names both kinds. A segment of any other kind would show only its style
        // notes.
        switch (segment.kind) {
        case SpeechSegment::Kind::Text:
            part = u'"' + segment.text + u'"';
            break;
        case SpeechSegment::Kind::Silence:
            part = u"silence "_s + QString::number(segment.silenceMs);
            break;
        }
        const SpeechStyle& style = segment.style;
        QStringList notes;
        if (!style.voiceName.isEmpty())
            notes << u"voice="_s + style.voiceName;
        // The absolute rate is shown only when hasAbsoluteRate is set, because zero is itself a
        // valid absolute rate.
        if (style.hasAbsoluteRate)
            notes << u"rate="_s + QString::number(style.absoluteRate);
        // Signed deltas print with their sign, as "rate-2" or "pitch+5". A zero delta is the
        // default and prints nothing.
        if (style.rateDelta)
            notes << QString::asprintf("rate%+d", style.rateDelta);
        // The defaults taken here are speed 1.0 and volume 100. Anything else is noted.
        if (style.speedFactor != 1.0)
            notes << u"speed*"_s + QString::number(style.speedFactor);
        if (style.volume != 100)
            notes << u"volume="_s + QString::number(style.volume);
        if (style.pitchDelta)
            notes << QString::asprintf("pitch%+d", style.pitchDelta);
        if (style.spell)
            notes << u"spell"_s;
        if (style.emphasis)
            notes << u"emph"_s;
        if (!notes.isEmpty())
            part += u" ["_s + notes.join(u' ') + u']';
        parts << part;
    }
    return parts.join(u" | ");
}

// Joins the text of Text segments only, dropping silences and styles, for tests that care just
// about what gets said.
QString spoken(const QList<SpeechSegment>& segments) {
    QString text;
    for (const SpeechSegment& segment : segments)
        if (segment.kind == SpeechSegment::Kind::Text)
            text += segment.text;
    return text;
}

} // namespace

// Slots are declared here and defined below, each test next to the _data slot that fills its
// table.
class TestMarkup : public QObject {
    Q_OBJECT

  private slots:
    void textKeepsItsPlaceInTheSource_data();
    void textKeepsItsPlaceInTheSource();
    void tagsObeyed_data();
    void tagsObeyed();
    void stylesNest_data();
    void stylesNest();
    void voiceNames_data();
    void voiceNames();
    void silences_data();
    void silences();
    void literalText_data();
    void literalText();
    void entities_data();
    void entities();
    void errors_data();
    void errors();
    void plainText();
    void controlsBecomeSpaces_data();
    void controlsBecomeSpaces();
    void spelling_data();
    void spelling();
    void largeText_data();
    void largeText();
    void partOfAMap_data();
    void partOfAMap();
};

void TestMarkup::tagsObeyed_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << u""_s << u""_s;
    // Input that is only whitespace gives no segments at all, not a blank one.
    QTest::newRow("blank only") << u"  \n "_s << u""_s;
    // A change of style splits segments. The spaces around the tag stay in the neighbouring plain
    // segments.
    QTest::newRow("emph") << u"Say <emph>boo</emph> now"_s
                          << u"\"Say \" | \"boo\" [emph] | \" now\""_s;
    QTest::newRow("spell") << u"<spell>NASA</spell>"_s << u"\"NASA\" [spell]"_s;
    QTest::newRow("names ignore case") << u"<EMPH>a</Emph>"_s << u"\"a\" [emph]"_s;
    QTest::newRow("volume") << u"<volume level='50'>a</volume>"_s << u"\"a\" [volume=50]"_s;
    QTest::newRow("pitch") << u"<pitch absmiddle=\"-3\">a</pitch>"_s << u"\"a\" [pitch-3]"_s;
    // absspeed sets an absolute rate, while speed sets a relative delta.
    QTest::newRow("absspeed") << u"<Rate AbsSpeed=\"3\">a</rate>"_s << u"\"a\" [rate=3]"_s;
    QTest::newRow("speed") << u"<rate speed=\"-2\">a</rate>"_s << u"\"a\" [rate-2]"_s;
    // An unquoted value and an empty tag both work. The empty tag's rate lasts to the end of the
    // text.
    QTest::newRow("unquoted value") << u"<rate absspeed=3/>a"_s << u"\"a\" [rate=3]"_s;
    QTest::newRow("tag over lines")
        << u"<rate\n  absspeed = \"2\"\n>a</rate >"_s << u"\"a\" [rate=2]"_s;
    // A mark makes no sound, and splits no word.
    QTest::newRow("bookmark") << u"a<bookmark mark=\"m1\"/>b"_s << u"\"ab\""_s;
    QTest::newRow("mark") << u"a<mark name='here'/>b"_s << u"\"ab\""_s;
    // Elements with no effect on speech are dropped and their content is kept as it is.
    QTest::newRow("sapi root and context")
        << u"<SAPI><context id=\"date_mdy\">03/04/01</context></SAPI>"_s << u"\"03/04/01\""_s;
    QTest::newRow("pron dropped") << u"<pron sym=\"h eh l ow\"/>hello"_s << u"\"hello\""_s;
    // The XML declaration and the comment go, but the whitespace around them stays, so two spaces
    // are left where the comment was.
    QTest::newRow("ssml document")
        << u"<?xml version=\"1.0\"?>\n<speak version=\"1.0\" xml:lang=\"en-US\">\n"
           "  Hello <!-- greeting --> world\n</speak>"_s
        << u"\"\n  Hello  world\n\""_s;
    QTest::newRow("doctype") << u"<!DOCTYPE speak PUBLIC \"-//W3C//DTD SYNTHESIS 1.0//EN\" "
                                "\"synthesis.dtd\"><speak>Hi</speak>"_s
                             << u"\"Hi\""_s;
    QTest::newRow("cdata") << u"<speak><![CDATA[a<b & c]]></speak>"_s << u"\"a<b & c\""_s;
    // Keywords map to fixed values: x-slow halves the speed, soft sets volume 40 and high raises
    // pitch by 5.
    QTest::newRow("prosody keywords")
        << u"<prosody rate=\"x-slow\" volume=\"soft\" pitch=\"high\">a</prosody>"_s
        << u"\"a\" [speed*0.5 volume=40 pitch+5]"_s;
    QTest::newRow("prosody rate +%")
        << u"<prosody rate=\"+50%\">a</prosody>"_s << u"\"a\" [speed*1.5]"_s;
    QTest::newRow("prosody rate %")
        << u"<prosody rate=\"80%\">a</prosody>"_s << u"\"a\" [speed*0.8]"_s;
    QTest::newRow("prosody rate number")
        << u"<prosody rate=\"2\">a</prosody>"_s << u"\"a\" [speed*2]"_s;
    // -6 dB is an amplitude factor of about 0.5, so the volume becomes 50 of 100.
    QTest::newRow("prosody volume dB")
        << u"<prosody volume=\"-6dB\">a</prosody>"_s << u"\"a\" [volume=50]"_s;
    QTest::newRow("prosody pitch %")
        << u"<prosody pitch=\"+10%\">a</prosody>"_s << u"\"a\" [pitch+3]"_s;
    QTest::newRow("prosody pitch st")
        << u"<prosody pitch=\"-1st\">a</prosody>"_s << u"\"a\" [pitch-2]"_s;
    // A pitch change in Hz is accepted but changes nothing.
    QTest::newRow("prosody pitch Hz") << u"<prosody pitch=\"+20Hz\">a</prosody>"_s << u"\"a\""_s;
    QTest::newRow("emphasis") << u"<emphasis level=\"strong\">a</emphasis>"_s << u"\"a\" [emph]"_s;
    QTest::newRow("emphasis reduced")
        << u"<emphasis level=\"reduced\">a</emphasis>"_s << u"\"a\""_s;
    QTest::newRow("say-as characters")
        << u"<say-as interpret-as=\"characters\">abc</say-as>"_s << u"\"abc\" [spell]"_s;
    QTest::newRow("say-as date") << u"<say-as interpret-as=\"date\">1/2</say-as>"_s << u"\"1/2\""_s;
    // The alias is spoken in place of WWW and merges with the plain text after it.
    QTest::newRow("sub") << u"<sub alias=\"World Wide Web\">WWW</sub> page"_s
                         << u"\"World Wide Web page\""_s;
    // An audio element's content is spoken as its fallback, and an empty audio element adds
    // nothing.
    QTest::newRow("audio fallback")
        << u"<audio src=\"bell.wav\">ding</audio><audio src=\"x\"/>"_s << u"\"ding\""_s;
    // Paragraphs are separated by a newline. Sentences keep the source's own spacing.
    QTest::newRow("paragraphs") << u"<p>One</p><p>Two</p>"_s << u"\"One\nTwo\""_s;
    QTest::newRow("sentences") << u"<s>One.</s> <s>Two.</s>"_s << u"\"One. Two.\""_s;
    QTest::newRow("same style merges") << u"<emph>a</emph><emph>b</emph>"_s << u"\"ab\" [emph]"_s;
    // The blank before the voice element is dropped, while the newline after it joins the voice
    // segment.
    QTest::newRow("blank between tags")
        << u"<speak>\n <voice name=\"A\">Hi</voice>\n</speak>"_s << u"\"Hi\n\" [voice=A]"_s;
    QTest::newRow("newlines kept")
        << u"one\ntwo<emph>\nthree</emph>"_s << u"\"one\ntwo\" | \"\nthree\" [emph]"_s;
    // Unclosed elements end with the text. Notes follow describe's field order, not the nesting
    // order.
    QTest::newRow("unclosed at end")
        << u"<emph>a<spell>b"_s << u"\"a\" [emph] | \"b\" [spell emph]"_s;
    // An end tag for an element that isn't open stays as literal text.
    QTest::newRow("end tag of nothing open")
        << u"<emph>Write </p> after it</emph>"_s << u"\"Write </p> after it\" [emph]"_s;
    // An element written with an explicit end tag and no content behaves like the empty form.
    QTest::newRow("end tag of empty element")
        << u"a<break time=\"1s\"></break>b"_s << u"\"a\" | silence 1000 | \"b\""_s;
}

void TestMarkup::tagsObeyed() {
    QFETCH(QString, markup);
    QFETCH(QString, expected);
    QCOMPARE(describe(parseSpeechMarkup(markup)), expected);
}

void TestMarkup::stylesNest_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expected");

    // Closing an absolute rate restores the enclosing one, so "c" returns to 5 and "d" to the
    // default.
    QTest::newRow("absolute rates restore")
        << u"<rate absspeed=\"5\">a<rate absspeed=\"-5\">b</rate>c</rate>d"_s
        << u"\"a\" [rate=5] | \"b\" [rate=-5] | \"c\" [rate=5] | \"d\""_s;
    // Relative speeds add up: +5 and -5 give 0, which prints no note.
    QTest::newRow("relative speeds add")
        << u"<rate speed=\"5\">a<rate speed=\"-5\">b</rate></rate>"_s
        << u"\"a\" [rate+5] | \"b\""_s;
    QTest::newRow("absolute inside relative")
        << u"<rate speed=\"2\"><rate absspeed=\"4\">a</rate>b</rate>"_s
        << u"\"a\" [rate=4] | \"b\" [rate+2]"_s;
    // A relative delta inside an absolute rate is kept beside it, not folded into it.
    QTest::newRow("relative inside absolute")
        << u"<rate absspeed=\"4\"><rate speed=\"2\">a</rate></rate>"_s
        << u"\"a\" [rate=4 rate+2]"_s;
    // An empty tag's style lasts until the end of its enclosing element, here emph.
    QTest::newRow("empty rate lasts to end of scope")
        << u"<emph><rate absspeed=\"3\"/>a</emph>b"_s << u"\"a\" [rate=3 emph] | \"b\""_s;
    QTest::newRow("empty volume lasts to the end")
        << u"a<volume level=\"80\"/>b<emph>c</emph>"_s
        << u"\"a\" | \"b\" [volume=80] | \"c\" [volume=80 emph]"_s;
    // middle adds to the pitch already in force: 2 + 3 gives +5.
    QTest::newRow("empty pitch middle adds")
        << u"<pitch absmiddle=\"2\"><pitch middle=\"3\"/>a</pitch>b"_s
        << u"\"a\" [pitch+5] | \"b\""_s;
    QTest::newRow("empty emph changes nothing") << u"a<emph/>b"_s << u"\"ab\""_s;
    // Values are clipped: the rate to at most 10, the volume to at least 0 and the pitch to at
    // most +10.
    QTest::newRow("out of range clipped")
        << u"<rate absspeed=\"15\">a</rate><volume level=\"-5\">b</volume>"
           "<pitch middle=\"40\">c</pitch>"_s
        << u"\"a\" [rate=10] | \"b\" [volume=0] | \"c\" [pitch+10]"_s;
    // A prosody volume is relative to the enclosing volume: 50 + 10 gives 60.
    QTest::newRow("prosody volume relative to enclosing")
        << u"<volume level=\"50\"><prosody volume=\"+10\">a</prosody>b</volume>"_s
        << u"\"a\" [volume=60] | \"b\" [volume=50]"_s;
    // Prosody rates multiply: 0.5 × 2.0 gives 1.0, the default.
    QTest::newRow("prosody rates scale")
        << u"<prosody rate=\"50%\"><prosody rate=\"+100%\">a</prosody>b</prosody>"_s
        << u"\"a\" | \"b\" [speed*0.5]"_s;
    // A rate keyword replaces the enclosing rate instead of scaling it: slow is 0.75, whatever
    // x-fast was.
    QTest::newRow("prosody keyword replaces")
        << u"<prosody rate=\"x-fast\"><prosody rate=\"slow\">a</prosody></prosody>"_s
        << u"\"a\" [speed*0.75]"_s;
    // silent is zero, so any gain multiplied by it stays zero.
    QTest::newRow("silence times any gain")
        << u"<prosody volume=\"silent\"><prosody volume=\"+99999dB\">a</prosody></prosody>"_s
        << u"\"a\" [volume=0]"_s;
    // Huge gains stop at full scale, volume 100, which is the default and prints no note. An
    // overlong percentage does not fail either.
    QTest::newRow("gains beyond full scale")
        << u"<prosody volume=\"x-soft\"><prosody volume=\"+99999dB\">a</prosody>"
           "<prosody volume=\"+999999999999999999999999%\">b</prosody></prosody>"_s
        << u"\"ab\""_s;
    // Clipping happens at each level: +99999dB reaches full scale, then -99999dB takes it down to
    // 0 rather than back to the start.
    QTest::newRow("gain up, then down")
        << u"<prosody volume=\"+99999dB\"><prosody volume=\"-99999dB\">a</prosody></prosody>"_s
        << u"\"a\" [volume=0]"_s;
    QTest::newRow("sub inside voice")
        << u"<voice name=\"A\"><sub alias=\"B\">C</sub></voice>D"_s << u"\"B\" [voice=A] | \"D\""_s;
}

void TestMarkup::stylesNest() {
    QFETCH(QString, markup);
    QFETCH(QString, expected);
    QCOMPARE(describe(parseSpeechMarkup(markup)), expected);
}

void TestMarkup::voiceNames_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("voice");

    // required and optional hold ";"-separated key=value pairs. Only the Name value is used, with
    // spaces trimmed.
    QTest::newRow("required") << u"<voice required=\"Name=Foo;Gender=Female\">x</voice>"_s
                              << u"Foo"_s;
    QTest::newRow("optional, spaced")
        << u"<voice optional=\"Gender=Male; Name = Microsoft Sam \">x</voice>"_s
        << u"Microsoft Sam"_s;
    QTest::newRow("any case") << u"<VOICE Required='NAME=Foo'>x</VOICE>"_s << u"Foo"_s;
    // Without a Name, the voice is left unchanged: empty at the top level, or the enclosing voice.
    QTest::newRow("no name") << u"<voice required=\"Gender=Female\">x</voice>"_s << u""_s;
    QTest::newRow("no name keeps current")
        << u"<voice name=\"A\"><voice required=\"Gender=Female\">x</voice></voice>"_s << u"A"_s;
    QTest::newRow("ssml") << u"<voice name=\"en-US-JennyNeural\">x</voice>"_s
                          << u"en-US-JennyNeural"_s;
    QTest::newRow("entity in name")
        << u"<voice name=\"AT&amp;T Crystal\">x</voice>"_s << u"AT&T Crystal"_s;
    // Unlike an empty rate tag, an empty voice tag does not change the voice of the text after it.
    QTest::newRow("empty voice tag") << u"<voice name=\"A\"/>x"_s << u""_s;
}

void TestMarkup::voiceNames() {
    QFETCH(QString, markup);
    QFETCH(QString, voice);
    const QList<SpeechSegment> segments = parseSpeechMarkup(markup);
    // Each row must give exactly one segment, holding "x".
    QCOMPARE(segments.size(), 1);
    QCOMPARE(segments.first().text, u"x"_s);
    QCOMPARE(segments.first().style.voiceName, voice);
}

void TestMarkup::silences_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QList<int>>("lengths");

    QTest::newRow("silence") << u"<silence msec=\"500\"/>"_s << QList<int>{500};
    QTest::newRow("break ms") << u"<break time=\"250ms\"/>"_s << QList<int>{250};
    QTest::newRow("break s") << u"<break time=\"2s\"/>"_s << QList<int>{2000};
    QTest::newRow("break fraction") << u"<break time=\"1.5S\"/>"_s << QList<int>{1500};
    // The strengths map to 0, 100, 200, 400, 700 and 1200 ms, from none to x-strong.
    QTest::newRow("strengths")
        << u"<break strength=\"none\"/><break strength=\"x-weak\"/><break strength=\"weak\"/>"
           "<break strength=\"medium\"/><break strength=\"strong\"/>"
           "<break strength=\"x-strong\"/>"_s
        << QList<int>{0, 100, 200, 400, 700, 1200};
    // A break with no attributes counts as medium, 400 ms, and tag names ignore case.
    QTest::newRow("plain break") << u"<break/><BREAK />"_s << QList<int>{400, 400};
    // When both are given, time overrides strength.
    QTest::newRow("time wins") << u"<break strength=\"weak\" time=\"3s\"/>"_s << QList<int>{3000};
    // Longer silences are cut to 3600000 ms, one hour.
    QTest::newRow("capped at an hour")
        << u"<silence msec=\"99999999999\"/>"_s << QList<int>{3600000};
}

void TestMarkup::silences() {
    QFETCH(QString, markup);
    QFETCH(QList<int>, lengths);
    QList<int> found;
    // Each row's markup is placed between the words "a" and "b", and only the silence lengths are
    // collected, in order.
    for (const SpeechSegment& segment : parseSpeechMarkup(u"a"_s + markup + u"b"_s)) {
        if (segment.kind == SpeechSegment::Kind::Silence)
            found << segment.silenceMs;
    }
    QCOMPARE(found, lengths);
}

void TestMarkup::literalText_data() {
    QTest::addColumn<QString>("text");

    // Each string must come back unchanged as one plain text segment. This covers unknown or
    // malformed tags, end tags with nothing open, bare ampersands, unknown names, numeric
    // references to zero, a surrogate or a value past U+10FFFF, a missing semicolon and upper-case
    // forms.
    for (const QString& text : {u"a<b && c>d"_s,
                                u"5 < 6"_s,
                                u"x <= y"_s,
                                u"<"_s,
                                u"<3"_s,
                                u"<unknown>"_s,
                                u"</unknown>"_s,
                                u"a<b>bold</b>"_s,
                                u"AT&T"_s,
                                u"&"_s,
                                u"Tom & Jerry; again"_s,
                                u"&nbsp;"_s,
                                u"&#;"_s,
                                u"&#xZZ;"_s,
                                u"&#0;"_s,
                                u"&#xD800;"_s,
                                u"&#1114112;"_s,
                                u"&amp"_s,
                                u"&AMP;"_s,
                                u"&#X41;"_s,
                                u"if a <s and b> c"_s,
                                u"if a<p, b"_s,
                                u"</ emph>"_s,
                                u"<emph3>"_s,
                                u"<1>"_s,
                                u"<!- no comment"_s,
                                u"<?php echo 1; ?>"_s,
                                u"x </p q> y"_s,
                                u"a</emph>"_s,
                                u"Close a paragraph with </p> in HTML."_s,
                                u"</speak>"_s})
        QTest::newRow(qPrintable(text)) << text;
}

void TestMarkup::literalText() {
    QFETCH(QString, text);
    QCOMPARE(describe(parseSpeechMarkup(text)), u'"' + text + u'"');
}

void TestMarkup::entities_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expected");

    // The five named entities decode, and names are case-sensitive, as the literal &AMP; row
    // shows.
    QTest::newRow("named") << u"&amp;&lt;&gt;&quot;&apos;"_s << u"\"&<>\"'\""_s;
    // Numeric references may be decimal or hexadecimal, with leading zeros.
    QTest::newRow("numeric") << u"&#65;&#x42;&#x00043;"_s << u"\"ABC\""_s;
    // A code point beyond 16 bits decodes to a surrogate pair.
    QTest::newRow("beyond 16 bits") << u"&#x1F600;"_s << u"\"😀\""_s;
    // Decoding happens once, so "&amp;lt;" gives the literal "&lt;".
    QTest::newRow("not decoded twice") << u"&amp;lt;"_s << u"\"&lt;\""_s;
    QTest::newRow("escaped tag is text")
        << u"&lt;emph&gt;hi&lt;/emph&gt;"_s << u"\"<emph>hi</emph>\""_s;
    QTest::newRow("in attribute") << u"<voice name=\"a&amp;b&#33;\">x</voice>"_s
                                  << u"\"x\" [voice=a&b!]"_s;
    // Inside an attribute, an & that starts no entity stays literal.
    QTest::newRow("bare & in attribute")
        << u"<voice name=\"AT&T\">x</voice>"_s << u"\"x\" [voice=AT&T]"_s;
}

void TestMarkup::entities() {
    QFETCH(QString, markup);
    QFETCH(QString, expected);
    QCOMPARE(describe(parseSpeechMarkup(markup)), expected);
}

void TestMarkup::errors_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("description");

    // Positions count characters from 1 and point at the "<" of the tag at fault: here the third
    // character.
    QTest::newRow("no >") << u"ab<silence msec=\"500\""_s
                          << u"<silence> 标签缺少结束符 \">\"（位置 3）"_s;
    QTest::newRow("name at end") << u"Hi <emph"_s << u"<emph> 标签缺少结束符 \">\"（位置 4）"_s;
    // A tag that runs into the next "<" is reported at its own start, not at the second tag.
    QTest::newRow("runs into next tag")
        << u"<volume level=\"50\" <emph>x"_s << u"<volume> 标签缺少结束符 \">\"（位置 1）"_s;
    QTest::newRow("end tag without >")
        << u"<emph>a</emph"_s << u"</emph> 标签缺少结束符 \">\"（位置 8）"_s;
    QTest::newRow("open quote") << u"<rate speed=\"3>fast"_s
                                << u"<rate> 标签的 speed 属性缺少结束引号（位置 1）"_s;
    QTest::newRow("attribute without value")
        << u"<rate speed>x</rate>"_s << u"<rate> 标签的 speed 属性缺少值（位置 1）"_s;
    // The mismatch is reported where the end tag starts: "<emph>a<spell>b" is 15 characters, so
    // position 16.
    QTest::newRow("mismatched end tag")
        << u"<emph>a<spell>b</emph>"_s
        << u"结束标签 </emph> 与尚未结束的 <spell> 不匹配（位置 16）"_s;
    QTest::newRow("word for number")
        << u"<rate speed=\"fast\">x</rate>"_s
        << u"<rate> 标签的 speed 属性应为数字，而不是 \"fast\"（位置 1）"_s;
    QTest::newRow("empty number") << u"<silence msec=\"\"/>"_s
                                  << u"<silence> 标签的 msec 属性应为数字，而不是 \"\"（位置 1）"_s;
    QTest::newRow("unit on a plain number")
        << u"<silence msec=\"5s\"/>"_s
        << u"<silence> 标签的 msec 属性应为数字，而不是 \"5s\"（位置 1）"_s;
    // A negative length parses as a number but is rejected as a value, with a different message
    // from non-numbers.
    QTest::newRow("negative silence")
        << u"<silence msec=\"-5\"/>"_s
        << u"<silence> 标签的 msec 属性值 \"-5\" 无法识别（位置 1）"_s;
    QTest::newRow("silence without length")
        << u"<silence/>"_s << u"<silence> 标签缺少 msec 属性（位置 1）"_s;
    QTest::newRow("bookmark without name")
        << u"<bookmark/>"_s << u"<bookmark> 标签缺少 mark 属性（位置 1）"_s;
    QTest::newRow("break time") << u"<break time=\"soon\"/>"_s
                                << u"<break> 标签的 time 属性应为时长（如 500ms 或 2s），而不是 "
                                   "\"soon\"（位置 1）"_s;
    QTest::newRow("break strength")
        << u"<break strength=\"huge\"/>"_s
        << u"<break> 标签的 strength 属性值 \"huge\" 无法识别（位置 1）"_s;
    QTest::newRow("prosody rate") << u"<prosody rate=\"quick\">x</prosody>"_s
                                  << u"<prosody> 标签的 rate 属性值 \"quick\" 无法识别（位置 1）"_s;
    QTest::newRow("prosody pitch without unit")
        << u"<prosody pitch=\"+3\">x</prosody>"_s
        << u"<prosody> 标签的 pitch 属性值 \"+3\" 无法识别（位置 1）"_s;
    QTest::newRow("open comment") << u"a<!-- note"_s << u"注释缺少结束符 \"-->\"（位置 2）"_s;
    QTest::newRow("open cdata") << u"<![CDATA[x"_s << u"CDATA 段缺少结束符 \"]]>\"（位置 1）"_s;
    // 😀 is two QChar units but one character, so the "<" is at position 3.
    QTest::newRow("position in characters")
        << u"😀好<silence"_s << u"<silence> 标签缺少结束符 \">\"（位置 3）"_s;
}

void TestMarkup::errors() {
    QFETCH(QString, markup);
    QFETCH(QString, description);
    try {
        parseSpeechMarkup(markup);
        // Reached only if parsing returned instead of throwing.
        QFAIL("no failure");
    } catch (const Failure& failure) {
        // Every description starts with the same prefix, followed by the row's message.
        QCOMPARE(failure.description(), u"语音标记有误："_s + description);
    }
}

void TestMarkup::plainText() {
    const QString text = u"<emph>a &amp; b</emph>"_s;
    // plainSpeech treats tags and entities as literal text, giving one unstyled segment. Empty
    // input gives no segments.
    QCOMPARE(describe(plainSpeech(text)), u'"' + text + u'"');
    QVERIFY(plainSpeech(QString()).isEmpty());
}

void TestMarkup::controlsBecomeSpaces_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("expected");

    const QString controls = u"a\0b\u0001c\u001b\u007f\u0085\u009fd\te\nf\rg\u000bh\u000ci"_s;
    const QString spaced = u"a b c    d\te\nf\rg h i"_s;
    QTest::newRow("plain") << controls << false << spaced;
    QTest::newRow("markup") << controls << true << spaced;
    QTest::newRow("in a tag's text") << u"<emph>x\0y</emph>"_s << true << u"x y"_s;
    // Controls produced by entities are replaced too, while a decoded tab is kept.
    QTest::newRow("entities") << u"x&#1;&#x7F;&#9;y"_s << true << u"x  \ty"_s;
    QTest::newRow("cdata") << u"<![CDATA[x\0y]]>"_s << true << u"x y"_s;
    QTest::newRow("alone between tags") << u"<emph>a</emph>\0<emph>b</emph>"_s << true << u"a b"_s;
    // In the alias, &#0; stays literal because it is not a valid reference, while &#27; decodes to
    // a control and becomes a space.
    QTest::newRow("alias") << u"<sub alias=\"x&#0;&#27;y\">z</sub>"_s << true << u"x&#0; y"_s;
}

void TestMarkup::controlsBecomeSpaces() {
    QFETCH(QString, text);
    QFETCH(bool, markup);
    QFETCH(QString, expected);
    QCOMPARE(spoken(markup ? parseSpeechMarkup(text) : plainSpeech(text)), expected);
}

void TestMarkup::spelling_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Each character is followed by one space, including spaces themselves, so "a b" gives two
    // spaces between the letters.
    QTest::newRow("letters") << u"NASA"_s << u"N A S A "_s;
    QTest::newRow("spaces kept") << u"a b"_s << u"a  b "_s;
    // A surrogate pair is spelled as one character, and a lone surrogate as a character of its
    // own.
    QTest::newRow("beyond the basic plane") << u"𠀀😀中"_s << u"𠀀 😀 中 "_s;
    QTest::newRow("lone surrogates") << u"\xd800x\xdc00"_s << u"\xd800 x \xdc00 "_s;
}

void TestMarkup::spelling() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(spelledOut(text), expected);
}

void TestMarkup::largeText_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expected");

    // The inputs are about 10 MiB. Each repeat count divides by the pattern's length: 28 and 24
    // characters. The 22-character tag pattern divided by 220 gives about a tenth of that size.
    constexpr qsizetype size = 10 * 1024 * 1024;
    const QString plain = u"Lorem ipsum dolor sit amet.\n"_s.repeated(size / 28);
    QTest::newRow("plain") << plain << plain;
    const QString literal = u"a<b && c>d <s x AT&T <3 "_s.repeated(size / 24);
    QTest::newRow("literal < and &") << literal << literal;
    QTest::newRow("entities") << u"&amp;"_s.repeated(size / 5) << u"&"_s.repeated(size / 5);
    // Enough tags that work per tag growing with the text would show.
    QTest::newRow("tags") << u"<emph>word</emph> and "_s.repeated(size / 220)
                          << u"word and "_s.repeated(size / 220);
}

void TestMarkup::largeText() {
    QFETCH(QString, markup);
    QFETCH(QString, expected);
    QCOMPARE(spoken(parseSpeechMarkup(markup)), expected);
}

// Each character of the text to say, as the source shows it: itself when copied, in
// brackets what it stands for otherwise.
QString placed(const QString& markup, const QList<SpeechSegment>& segments) {
    QStringList parts;
    for (const SpeechSegment& segment : segments) {
        if (segment.kind != SpeechSegment::Kind::Text)
            continue;
        QString part;
        for (qsizetype i = 0; i < segment.text.size(); ++i) {
            // sourceRange(i, i + 1) gives the start and length in the markup of the source of
            // character i of the segment.
            const auto [from, length] = segment.source.sourceRange(i, i + 1);
            const QString shown = markup.mid(from, length);
            // Bracketed when the source is not the character itself. &amp; shows as [&amp;], and
            // the two QChar units of 😀 both map to the whole entity, so it shows twice.
            part += shown == segment.text.at(i) ? shown : u'[' + shown + u']';
        }
        parts << part;
    }
    return parts.join(u" | ");
}

void TestMarkup::textKeepsItsPlaceInTheSource_data() {
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expected");
    QTest::newRow("entities") << u"a &amp; b &#x1F600;!"_s
                              << u"a [&amp;] b [&#x1F600;][&#x1F600;]!"_s;
    QTest::newRow("literal") << u"x < y && z"_s << u"x < y && z"_s;
    // Text copied from CDATA maps back character for character. The comment leaves no trace apart
    // from the spaces around it.
    QTest::newRow("CDATA and comment")
        << u"<speak>x<![CDATA[<y>]]>z <!-- c --> w</speak>"_s << u"x<y>z  w"_s;
    // The newline between paragraphs has no source text, so it shows as "[]".
    QTest::newRow("paragraphs") << u"<p>one</p><p>two</p>"_s << u"one[]two"_s;
    QTest::newRow("styles") << u"a <emph>b</emph> c"_s << u"a  | b |  c"_s;
    // Each of the three alias characters maps to "WWW", the content without its surrounding
    // spaces.
    QTest::newRow("alias") << u"We <sub alias=\"Web\"> WWW </sub>!"_s << u"We [WWW][WWW][WWW]!"_s;
    // With no content, each alias character maps to the whole empty tag.
    QTest::newRow("empty alias") << u"A <sub alias=\"B\"/>."_s << u"A [<sub alias=\"B\"/>]."_s;
}

void TestMarkup::textKeepsItsPlaceInTheSource() {
    QFETCH(QString, markup);
    QFETCH(QString, expected);
    QCOMPARE(placed(markup, parseSpeechMarkup(markup)), expected);
}

void TestMarkup::partOfAMap_data() {
    QTest::addColumn<QString>("markup");
    QTest::newRow("entities and a tag") << u"<speak>x &amp; y <emph>&#x1F600;</emph> z</speak>"_s;
    QTest::newRow("alias") << u"<speak>a <sub alias=\"World Wide Web\">WWW</sub> b</speak>"_s;
    QTest::newRow("plain") << u"plain text"_s;
}

// A part of a text's map places each of its characters where the whole map does.
void TestMarkup::partOfAMap() {
    QFETCH(QString, markup);
    // One map for the whole text, made by appending each segment's map in order.
    SourceMap whole;
    for (const SpeechSegment& segment : parseSpeechMarkup(markup))
        whole.append(segment.source);
    // Every contiguous range of every length is checked, both character by character and as a
    // whole range.
    for (qsizetype start = 0; start < whole.size(); ++start) {
        for (qsizetype count = 1; start + count <= whole.size(); ++count) {
            const SourceMap part = whole.mid(start, count);
            QCOMPARE(part.size(), count);
            for (qsizetype i = 0; i < count; ++i)
                QCOMPARE(part.sourceRange(i, i + 1), whole.sourceRange(start + i, start + i + 1));
            QCOMPARE(part.sourceRange(0, count), whole.sourceRange(start, start + count));
        }
    }
    // A default map is the identity, with character i at source i, so mid(3, 2) starts at source 3
    // with length 2.
    SourceMap identity;
    QCOMPARE(identity.mid(3, 2).sourceRange(0, 2), (std::pair<qsizetype, qsizetype>(3, 2)));
}

QTEST_GUILESS_MAIN(TestMarkup)
#include "tst_markup.moc"
