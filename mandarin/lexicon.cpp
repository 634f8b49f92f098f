/*
 * Loads a user's reading dictionary and finds its entries in text. fromFile opens the file and
 * passes its bytes to fromText, which parses each line into a written form and a reading, reports
 * each bad line with the path and line number, and gives every good entry to add. A reading is
 * either numbered pinyin, split into checked syllables, or plain replacement text. add keeps the
 * entries in m_entries and indexes them in m_byFirst by their first UTF-16 unit, each list longest
 * form first, so longestAt can stop at its first match.
 */
#include "lexicon.h"

#include <QFile>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>

#include <algorithm>

namespace mandarin {

namespace {

// Every syllable of Standard Mandarin, ü written "v", with the rare ones dictionaries hold.
const QSet<QString>& syllables() {
    // The set is built once, on the first call, from the space-separated list below.
    static const QSet<QString> all = [] {
        const QString list = QStringLiteral(
            "a ai an ang ao ba bai ban bang bao bei ben beng bi bian biang biao bie bin bing bo "
            "bong bu ca cai can cang cao ce cei cen ceng cha chai chan chang chao che chen cheng "
            "chi chong chou chu chua chuai chuan chuang chui chun chuo ci cong cou cu cuan cui cun "
            "cuo da dai dan dang dao de dei den deng di dia dian diao die din ding diu dong dou du "
            "duan dui dun duo e ei en eng er fa fan fang fei fen feng fiao fo fou fu ga gai gan "
            "gang gao ge gei gen geng gong gou gu gua guai guan guang gui gun guo ha hai han hang "
            "hao he hei hen heng hm hng hong hou hu hua huai huan huang hui hun huo ji jia jian "
            "jiang jiao jie jin jing jiong jiu ju juan jue jun ka kai kan kang kao ke kei ken keng "
            "kong kou ku kua kuai kuan kuang kui kun kuo la lai lan lang lao le lei len leng li "
            "lia "
            "lian liang liao lie lin ling liu lo long lou lu luan lun luo lv lve m ma mai man mang "
            "mao me mei men meng mi mian miao mie min ming miu mo mou mu n na nai nan nang nao ne "
            "nei nen neng ng ni nia nian niang niao nie nin ning niu nong nou nu nuan nun nuo nv "
            "nve o ou pa pai pan pang pao pei pen peng pi pian piao pie pin ping po pou pu qi qia "
            "qian qiang qiao qie qin qing qiong qiu qu quan que qun ran rang rao re ren reng ri "
            "rong rou ru rua ruan rui run ruo sa sai san sang sao se sei sen seng sha shai shan "
            "shang shao she shei shen sheng shi shou shu shua shuai shuan shuang shui shun shuo si "
            "song sou su suan sui sun suo ta tai tan tang tao te tei teng ti tian tiao tie ting "
            "tong tou tu tuan tui tun tuo wa wai wan wang wei wen weng wo wong wu xi xia xian "
            "xiang "
            "xiao xie xin xing xiong xiu xu xuan xue xun ya yan yang yao ye yi yin ying yo yong "
            "you yu yuan yue yun za zai zan zang zao ze zei zen zeng zha zhai zhan zhang zhao zhe "
            "zhei zhen zheng zhi zhong zhou zhu zhua zhuai zhuan zhuang zhui zhun zhuo zi zong zou "
            "zu zuan zui zun zuo");
        const QStringList words = list.split(u' ');
        return QSet<QString>(words.begin(), words.end());
    }();
    return all;
}

// The syllables of reading, or empty with the first one that is none in *bad.
QStringList parsePinyin(QStringView reading, QString* bad) {
    // Folding first makes "LU:4", "lü4" and "lv4" all read as "lv4", the spelling the syllable set
    // uses.
    QString folded = reading.toString().toLower();
    folded.replace(QStringLiteral("u:"), QStringLiteral("v")).replace(u'ü', u'v');
    QStringList result;
    QString syllable;
    const auto fail = [&](const QString& what) {
        if (bad)
            *bad = what;
        return QStringList();
    };
    // Letters gather into a syllable until a tone digit from 1 to 5 closes it, and the syllable
    // must then be in the set. "yin2 hang2" gives ["yin2", "hang2"]; "yin hang2" fails at the
    // space with "yin"; a digit with no letters before it fails, since "" is no syllable; 0 and 6
    // to 9 fail as other characters.
    for (const QChar c : folded) {
        if (c >= u'a' && c <= u'z') {
            syllable += c;
        } else if (c >= u'1' && c <= u'5') {
            if (!syllables().contains(syllable))
                return fail(syllable + c);
            result << syllable + c;
            syllable.clear();
        } else if (c == u' ' || c == u'\'' || c == u'\t') {
            if (!syllable.isEmpty()) // a syllable without its tone
                return fail(syllable);
        } else {
            return fail(syllable + c);
        }
    }
    // Letters left at the end had no tone.
    if (!syllable.isEmpty())
        return fail(syllable);
    return result;
}

// Written in the letters and digits of numbered pinyin, so meant as that.
bool looksLikePinyin(QStringView reading) {
    bool digit = false;
    for (const QChar c : reading) {
        // Only ASCII digits count, and at least one is needed, so "银行" or "abc" is taken as text.
        // "yin6" still counts as pinyin, and parsePinyin then rejects it.
        if (c.isDigit() && c.unicode() < 0x80)
            digit = true;
        else if (!(c.unicode() < 0x80 && (c.isLetter() || c == u' ' || c == u'\'' || c == u':')) &&
                 c != u'ü' && c != u'Ü')
            return false;
    }
    return digit;
}

QString located(const QString& path, int line, const QString& problem) {
    return QStringLiteral("读音词典 “%1” 第 %2 行：%3").arg(path).arg(line).arg(problem);
}

} // namespace

// Empty when the reading is not shaped like pinyin or holds a syllable that is none.
QStringList numberedPinyin(QStringView reading) {
    return looksLikePinyin(reading) ? parsePinyin(reading, nullptr) : QStringList();
}

QString Lexicon::userFile() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/lirrato/lexicon.txt");
}

// A file that does not exist gives an empty lexicon and no problem. A file that exists but cannot
// be opened is reported.
Lexicon Lexicon::fromFile(const QString& path, QStringList* problems) {
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly)) {
        if (problems)
            *problems << QStringLiteral("无法读取读音词典 “%1”：%2").arg(path, file.errorString());
        return {};
    }
    return fromText(file.readAll(), path, problems);
}

Lexicon Lexicon::fromText(const QByteArray& utf8, const QString& path, QStringList* problems) {
    Lexicon lexicon;
    const auto report = [&](int line, const QString& problem) {
        if (problems)
            *problems << located(path, line, problem);
    };
    int number = 0;
    // Each line is decoded by itself, so a bad byte rejects only its own line. Line numbers start
    // at 1 and count blank and comment lines too, and chopping the CR handles CR LF ends.
    for (QByteArray rawLine : utf8.split('\n')) {
        ++number;
        if (rawLine.endsWith('\r'))
            rawLine.chop(1);
        // Only the first line can carry the byte order mark.
        if (number == 1 && rawLine.startsWith("\xEF\xBB\xBF")) // a byte order mark
            rawLine.remove(0, 3);
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = decoder.decode(rawLine);
        if (decoder.hasError()) {
            report(number, QStringLiteral("不是有效的 UTF-8 文字"));
            continue;
        }
        if (line.trimmed().isEmpty() || line.trimmed().startsWith(u'#'))
            continue;
        // Only the first tab splits the line. Later tabs stay in the reading, where parsePinyin
        // takes them as separators.
        const qsizetype tab = line.indexOf(u'\t');
        if (tab < 0) {
            report(number, QStringLiteral("缺少制表符：每行应写成 “写法<制表符>读音”"));
            continue;
        }
        Entry entry;
        entry.written = line.left(tab).trimmed();
        const QString reading = line.mid(tab + 1).trimmed();
        if (entry.written.isEmpty()) {
            report(number, QStringLiteral("制表符前没有写法"));
            continue;
        }
        if (reading.isEmpty()) {
            report(number, QStringLiteral("制表符后没有读音"));
            continue;
        }
        // A reading that is pinyin-shaped but invalid is reported and dropped, never kept as text.
        if (looksLikePinyin(reading)) {
            QString bad;
            entry.syllables = parsePinyin(reading, &bad);
            if (entry.syllables.isEmpty()) {
                report(number, QStringLiteral("“%1” 不是带声调数字的拼音音节（应写成 yin2 hang2 "
                                              "这样，声调为 1 到 5）")
                                   .arg(bad));
                continue;
            }
        } else {
            entry.text = reading;
        }
        lexicon.add(entry);
    }
    return lexicon;
}

// The written form is never empty here, because fromText skips such lines. A repeated form
// replaces the earlier entry in place, so its index in candidates stays valid.
void Lexicon::add(const Entry& entry) {
    QList<qsizetype>& candidates = m_byFirst[entry.written.at(0).unicode()];
    for (qsizetype index : candidates) {
        if (m_entries.at(index).written == entry.written) { // a later line corrects an earlier
            m_entries[index] = entry;
            return;
        }
    }
    m_entries.append(entry);
    // The comparison finds the first entry shorter than the new one, so equal lengths keep their
    // insertion order. With lengths [4, 2, 2], a new form of length 3 goes in at index 1 and one
    // of length 2 goes at the end.
    const auto longer = std::upper_bound(candidates.begin(), candidates.end(), entry.written.size(),
                                         [this](qsizetype length, qsizetype index) {
                                             return length > m_entries.at(index).written.size();
                                         });
    candidates.insert(longer, m_entries.size() - 1);
}

// The returned pointer points into m_entries, and a later add that appends can move it.
const Lexicon::Entry* Lexicon::longestAt(QStringView text, qsizetype position) const {
    if (m_entries.isEmpty() || position >= text.size())
        return nullptr;
    const auto found = m_byFirst.constFind(text.at(position).unicode());
    if (found == m_byFirst.constEnd())
        return nullptr;
    const QStringView rest = text.mid(position);
    // The lists run longest first, so the first match is the longest. With entries "银行" and "银",
    // the text "银行卡" at 0 gives "银行".
    for (qsizetype index : *found)
        if (rest.startsWith(m_entries.at(index).written))
            return &m_entries.at(index);
    return nullptr;
}

} // namespace mandarin
