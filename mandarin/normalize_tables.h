#pragma once

// What normalize() recognises and the words it says for it: units, currencies, operators and
// the words about a number that decide how it is read. Included by normalize.cpp only.

#include <QStringView>

#include <array>

namespace mandarin::reading {

struct VulgarFraction {
    char16_t written;
    int numerator;
    int denominator;
};

constexpr std::array vulgarFractions{
    VulgarFraction{u'½', 1, 2}, VulgarFraction{u'⅓', 1, 3}, VulgarFraction{u'⅔', 2, 3},
    VulgarFraction{u'¼', 1, 4}, VulgarFraction{u'¾', 3, 4}, VulgarFraction{u'⅕', 1, 5},
    VulgarFraction{u'⅖', 2, 5}, VulgarFraction{u'⅗', 3, 5}, VulgarFraction{u'⅘', 4, 5},
    VulgarFraction{u'⅙', 1, 6}, VulgarFraction{u'⅚', 5, 6}, VulgarFraction{u'⅐', 1, 7},
    VulgarFraction{u'⅛', 1, 8}, VulgarFraction{u'⅜', 3, 8}, VulgarFraction{u'⅝', 5, 8},
    VulgarFraction{u'⅞', 7, 8}, VulgarFraction{u'⅑', 1, 9}, VulgarFraction{u'⅒', 1, 10},
};

enum class UnitKind {
    Measure,     // 两米, 两公斤
    Temperature, // 零下五摄氏度, never 两
    Plain,       // 三十度, 三号: never 两
};

struct Unit {
    QStringView written;
    QStringView spoken;
    UnitKind kind = UnitKind::Measure;
};

// Written after a number; the longest that fits is taken.
constexpr Unit units[] = {
    {u"km/h", u"公里每小时"},
    {u"km²", u"平方公里"},
    {u"km2", u"平方公里"},
    {u"km", u"公里"},
    {u"kg", u"公斤"},
    {u"kHz", u"千赫"},
    {u"kWh", u"千瓦时"},
    {u"kW", u"千瓦"},
    {u"KB", u"K B"},
    {u"m/s", u"米每秒"},
    {u"m²", u"平方米"},
    {u"m2", u"平方米"},
    {u"m³", u"立方米"},
    {u"m3", u"立方米"},
    {u"mm", u"毫米"},
    {u"mg", u"毫克"},
    {u"mL", u"毫升"},
    {u"ml", u"毫升"},
    {u"mAh", u"毫安时"},
    {u"mA", u"毫安"},
    {u"min", u"分钟"},
    {u"ms", u"毫秒"},
    {u"m", u"米"},
    {u"MHz", u"兆赫"},
    {u"MB", u"M B"},
    {u"cm²", u"平方厘米"},
    {u"cm³", u"立方厘米"},
    {u"cm", u"厘米"},
    {u"μm", u"微米"},
    {u"μg", u"微克"},
    {u"µg", u"微克"},
    {u"µm", u"微米"},
    {u"nm", u"纳米"},
    {u"g", u"克"},
    {u"GHz", u"吉赫"},
    {u"GB", u"G B"},
    {u"t", u"吨"},
    {u"TB", u"T B"},
    {u"L", u"升"},
    {u"l", u"升"},
    {u"Hz", u"赫兹"},
    {u"h", u"小时"},
    {u"W", u"瓦"},
    {u"V", u"伏"},
    {u"A", u"安"},
    {u"s", u"秒"},
    {u"k", u"千"}, // 月薪8k
    {u"w", u"万"}, // 粉丝10w
    {u"dB", u"分贝"},
    {u"ft", u"英尺"},
    {u"lbs", u"磅"},
    {u"lb", u"磅"},
    {u"oz", u"盎司"},
    {u"㎡", u"平方米"},
    {u"㎞", u"公里"},
    {u"㎏", u"公斤"},
    {u"㎎", u"毫克"},
    {u"㎝", u"厘米"},
    {u"㎜", u"毫米"},
    {u"℃", u"摄氏度", UnitKind::Temperature},
    {u"°C", u"摄氏度", UnitKind::Temperature},
    {u"℉", u"华氏度", UnitKind::Temperature},
    {u"°F", u"华氏度", UnitKind::Temperature},
    {u"°", u"度", UnitKind::Plain},
    {u"#", u"号", UnitKind::Plain},
};

struct Currency {
    QStringView written;
    QStringView spoken;
};

// Before the number; the symbols also fit glued to it, the codes with a space between.
constexpr Currency currencyPrefixes[] = {
    {u"HK$", u"港元"}, {u"US$", u"美元"}, {u"NT$", u"新台币"}, {u"S$", u"新加坡元"},
    {u"A$", u"澳元"},  {u"C$", u"加元"},  {u"$", u"美元"},     {u"¥", u"元"},
    {u"€", u"欧元"},   {u"£", u"英镑"},   {u"₩", u"韩元"},     {u"₹", u"卢比"},
    {u"₽", u"卢布"},
};

constexpr Currency currencyCodes[] = {
    {u"RMB", u"元"},     {u"CNY", u"元"},   {u"USD", u"美元"}, {u"EUR", u"欧元"},
    {u"GBP", u"英镑"},   {u"JPY", u"日元"}, {u"HKD", u"港元"}, {u"KRW", u"韩元"},
    {u"TWD", u"新台币"}, {u"AUD", u"澳元"}, {u"CAD", u"加元"}, {u"RUB", u"卢布"},
};

// Words after a number that make 2 read 两: 两个, 两倍, 两万, 两点 (of the clock).
constexpr QStringView measureWords =
    u"个只本件位名次天年岁种倍张条辆家块斤人元角毛根颗粒头匹间所股门步声眼口道集场轮届枚层"
    u"顿套批组架艘棵朵把副笔顶幅扇面排节季周遍趟句首篇份项台部支座双对片杯碗瓶盒袋千万亿百"
    u"点米克升吨户勺盘锅碟罐桶箱包捆串滴圈拳脚刀枪";
constexpr QStringView measurePhrases[] = {u"小时", u"分钟", u"秒钟", u"公里", u"公斤", u"星期",
                                          u"礼拜", u"毫升", u"厘米", u"毫米", u"千米", u"千克"};

// Written after a price.
constexpr QStringView moneyWords[] = {u"元", u"块", u"美元", u"欧元", u"日元", u"港元", u"英镑"};

// Words after which a hyphen before a number is a minus sign.
constexpr QStringView wordsBeforeMinus =
    u"为是至到算降低于达在得有了加减乘除值取约从由和与及或成变等即记";

// Words close before a number that make it a code read digit by digit.
constexpr QStringView codeWords[] = {u"电话", u"手机", u"热线",   u"拨打", u"致电",     u"号码",
                                     u"传真", u"分机", u"验证码", u"邮编", u"邮政编码", u"工号",
                                     u"房间", u"房号", u"学号",   u"编号", u"卡号",     u"账号",
                                     u"帐号", u"单号", u"密码",   u"代码", u"QQ",       u"身份证",
                                     u"报警", u"急救", u"车次",   u"航班", u"门牌",     u"车牌"};

// Rooms, numbered digit by digit: 1802室, 301会议室.
constexpr QStringView roomWords[] = {u"室", u"房", u"会议室", u"教室", u"办公室", u"病房"};

// Words after a four-digit number that make it a year: 2026年, 2015版, 2016赛季, 2023款.
constexpr QStringView yearWords[] = {u"年", u"版", u"赛季", u"财年", u"学年", u"届", u"级", u"款"};

// Words about a match that make 3:1 a score, not a time of day.
// Only the first six before 19:30 make it a score or a ratio: 决赛将于19:30开始 is a time.
constexpr QStringView scoreWordsBefore[] = {u"比分", u"比数", u"比例", u"比率", u"之比", u"配比",
                                            u"比赛", u"战胜", u"击败", u"对阵", u"决赛", u"半场",
                                            u"全场", u"主场", u"客场", u"总分"};
constexpr qsizetype scoreWordsBeforeClock = 6;
constexpr QStringView scoreWordsAfter[] = {u"战胜", u"击败",   u"获胜", u"取胜",  u"胜出", u"落败",
                                           u"告负", u"负于",   u"输给", u"赢下",  u"领先", u"落后",
                                           u"战平", u"逆转",   u"险胜", u"大胜",  u"完胜", u"胜",
                                           u"负",   u"的比分", u"比分", u"的比例"};

// All-capital words that are said as words rather than letter by letter.
constexpr QStringView capitalWords[] = {u"NASA", u"NATO",  u"OPEC", u"UNESCO", u"UNICEF",
                                        u"APEC", u"ASEAN", u"FIFA", u"SARS",   u"COVID",
                                        u"AIDS", u"IKEA",  u"LEGO", u"DOS"};

enum class OperatorKind {
    Joins,      // minus and slash alone make a range, a date or a fraction, not a sum
    Calculates, // 1+1
    Multiplies, // 4×100米 四乘一百米, but 3×4=12 三乘以四等于十二
    Relates,    // =, >, ≤
};

struct Operator {
    QStringView written;
    QStringView spoken;
    OperatorKind kind;
};

constexpr Operator operators[] = {
    {u"+", u"加", OperatorKind::Calculates},     {u"-", u"减", OperatorKind::Joins},
    {u"×", u"乘", OperatorKind::Multiplies},     {u"*", u"乘", OperatorKind::Multiplies},
    {u"÷", u"除以", OperatorKind::Calculates},   {u"/", u"除以", OperatorKind::Joins},
    {u"=", u"等于", OperatorKind::Relates},      {u"≠", u"不等于", OperatorKind::Relates},
    {u"≈", u"约等于", OperatorKind::Relates},    {u">=", u"大于等于", OperatorKind::Relates},
    {u"<=", u"小于等于", OperatorKind::Relates}, {u"≥", u"大于等于", OperatorKind::Relates},
    {u"≤", u"小于等于", OperatorKind::Relates},  {u"⩾", u"大于等于", OperatorKind::Relates},
    {u"⩽", u"小于等于", OperatorKind::Relates},  {u">", u"大于", OperatorKind::Relates},
    {u"<", u"小于", OperatorKind::Relates},
};
constexpr Operator timesX{u"x", u"乘", OperatorKind::Multiplies};

} // namespace mandarin::reading
