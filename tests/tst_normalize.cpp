// What a Mandarin newsreader says for numbers, symbols, units and letters in written Chinese.

#include "normalize.h"

#include <QTest>

#include <thread>

using mandarin::SaidAs;
using namespace Qt::Literals::StringLiterals;

// Each group of written forms has a _data slot that builds its table through table() and row(),
// and a test slot that calls check(). Every row compares spokenText of the written column against
// the spoken column.
class NormalizeTest : public QObject {
    Q_OBJECT

  private:
    // Every table: the written text and the whole of it as said.
    static void table() {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("spoken");
    }
    static void check() {
        QFETCH(QString, written);
        QFETCH(QString, spoken);
        // spokenText returns the whole text with each recognised form replaced by its reading.
        // Comparing the complete result means a change anywhere in the sentence fails the row.
        const QString said = mandarin::spokenText(written);
        // In characters rather than QCOMPARE's escapes, to be read at a glance.
        QVERIFY2(said == spoken, qPrintable(u"said %1, expected %2"_s.arg(said, spoken)));
    }
    // The written text doubles as the row name. Both columns are decoded from UTF-8 because the
    // literals are narrow strings.
    static void row(const char* written, const char* spoken) {
        QTest::newRow(written) << QString::fromUtf8(written) << QString::fromUtf8(spoken);
    }

  private slots:
    void wholeNumbers_data() {
        table();
        // A zero gap inside a number is read as one 零 per gap: 10086 gives 一万零八十六, and 100050000
        // gives 一亿零五万.
        row("本次共有10086名考生", "本次共有一万零八十六名考生");
        row("观众超过100000人", "观众超过十万人");
        row("总投资100050000元", "总投资一亿零五万元");
        row("预算105000000元", "预算一亿零五百万元");
        row("10010号文件已下发", "一万零一十号文件已下发");
        row("全长100010米", "全长十万零一十米");
        // Comma groups and single-space thousand groups are joined into one number: 16 000 is read
        // as 一万六千.
        row("人口1,234,567人", "人口一百二十三万四千五百六十七人");
        row("面积超过16 000公顷", "面积超过一万六千公顷");
        row("共1 500 000人", "共一百五十万人");
        // The last group has one digit, so these are not thousand groups. Each part is read as its
        // own number and the spaces are kept.
        row("分别是10 200 3", "分别是十 二百 三");
        row("分别是12 345 6", "分别是十二 三百四十五 六");
        // Beyond 亿 the count of 亿 is read in 万, giving 一万两千亿.
        row("资产达1200000000000元", "资产达一万两千亿元");
        row("1亿零5万", "一亿零五万");
        // A 2 before a measure word, or leading a 千 or 万, is read 两. In 200 it stays 二百, and
        // ordinals, months and grades keep 二.
        row("他买了2个苹果", "他买了两个苹果");
        row("约2000人参加", "约两千人参加");
        row("12000人", "一万两千人");
        row("200人", "二百人");
        row("220000人", "二十二万人");
        row("下午2点到", "下午两点到");
        row("12个人", "十二个人");
        row("第2名", "第二名");
        row("2月2日", "二月二日");
        row("读2年级", "读二年级");
        row("休息了2天", "休息了两天");
        row("2万元", "两万元");
        row("加入2勺糖", "加入两勺糖");
        row("0个错误", "零个错误");
        // Full-width digits are read like ASCII ones.
        row("２０２０个", "两千零二十个");
        row("第１２２章", "第一百二十二章");
    }
    void wholeNumbers() { check(); }

    void decimalsAndSigns_data() {
        table();
        // Digits after the point are read one by one, and 2.0 keeps its 零.
        row("共计6.42万人", "共计六点四二万人");
        row("圆周率约为3.14159", "圆周率约为三点一四一五九");
        row("厚度0.5厘米", "厚度零点五厘米");
        row("增加2.5倍", "增加二点五倍");
        row("2.0版", "二点零版");
        row("计算-2的绝对值", "计算负二的绝对值");
        row("可降至-4度俯角", "可降至负四度俯角");
        // A hyphen joining a name to a number is kept as written, and only the number is read.
        row("歼-20战机", "歼-二十战机");
        row("钴-56的半衰期", "钴-五十六的半衰期");
        row("结果是-0.75", "结果是负零点七五");
        row("误差±0.5", "误差正负零点五");
        row("指数+3.2", "指数正三点二");
        row("余额1,234.56", "余额一千二百三十四点五六");
        // Only the ℃ sign turns a minus into 零下. With the character 度 it stays 负.
        row("气温-5℃", "气温零下五摄氏度");
        row("气温-5度", "气温负五度");
    }
    void decimalsAndSigns() { check(); }

    void sharesAndFractions_data() {
        table();
        row("同比增长6.3%", "同比增长百分之六点三");
        row("同比下降0.8%", "同比下降百分之零点八");
        // 100% is read 百分之百, without 一.
        row("合格率100%", "合格率百分之百");
        row("增长200%", "增长百分之二百");
        row("利率为-0.5%", "利率为负百分之零点五");
        row("税率5 %", "税率百分之五");
        row("含量3‰", "含量千分之三");
        row("浓度2‱", "浓度万分之二");
        row("总量的1/5以上", "总量的五分之一以上");
        row("加3/4杯水", "加四分之三杯水");
        row("约½的人", "约二分之一的人");
        row("1½小时", "一又二分之一小时");
        // In a range the percent reading applies to both ends, whether % is written once or twice.
        row("占比10%-20%", "占比百分之十到百分之二十");
        row("占比10-20%", "占比百分之十到百分之二十");
        row("-1/2", "负二分之一");
        // The space before the hyphen stops the range. 1546 is read as a number, and -1610年 as a
        // year read digit by digit with its hyphen kept.
        row("在1546 -1610年", "在一千五百四十六 -一六一零年");
    }
    void sharesAndFractions() { check(); }

    void ordinalsAndRanges_data() {
        table();
        row("第3章", "第三章");
        row("第2次会议", "第二次会议");
        row("第10086位", "第一万零八十六位");
        // A hyphen, a tilde or an em dash between numbers is read 到, and years in a range are read
        // digit by digit.
        row("每天3-5次", "每天三到五次");
        row("3～5天", "三到五天");
        row("3~5天", "三到五天");
        row("3 ~ 5天", "三到五天");
        row("2-3个", "两到三个");
        row("2020-2025年", "二零二零到二零二五年");
        row("2020至2025年", "二零二零至二零二五年");
        row("2026年至2030年", "二零二六年至二零三零年");
        // A two-digit second year after a slash or hyphen is read on its own: 2016/17 gives
        // 二零一六到二零一七.
        row("2016/17赛季", "二零一六到二零一七赛季");
        row("2014-15赛季", "二零一四到二零一五赛季");
        row("2007/2008学年", "二零零七到二零零八学年");
        row("黄兴（1874-1916）", "黄兴（一八七四到一九一六）");
        row("萧照（1131—1162）", "萧照（一一三一到一一六二）");
        row("重3-5kg", "重三到五公斤");
        // A unit written only at the end applies to both ends. Different units, as in 5kg-8t, are
        // each read in place.
        row("5kg-8kg", "五到八公斤");
        row("5kg-8t", "五公斤到八吨");
        row("3-5万元", "三到五万元");
        // A currency sign moves to the end of the whole range.
        row("￥1.2万-1.5万", "一点二万到一点五万元");
        row("$3-$5", "三到五美元");
        row("$3-5", "三到五美元");
        row("1000-2000元", "一千到两千元");
        // The range ends in ℃, so the minus on its first end is read 零下.
        row("气温-5~3℃", "气温零下五到三摄氏度");
        row("气温-5至3℃", "气温零下五至三摄氏度");
        row("No.5", "第五号");
        row("3#楼", "三号楼");
    }
    void ordinalsAndRanges() { check(); }

    void dates_data() {
        table();
        row("2026年12月13日", "二零二六年十二月十三日");
        row("1998年", "一九九八年");
        row("2000年", "二零零零年");
        // 〇 among Chinese numerals becomes 零 even when no digit is present.
        row("二〇二六年", "二零二六年");
        row("2002-01-28", "二零零二年一月二十八日");
        row("2026-12-13", "二零二六年十二月十三日");
        row("2026/12/13", "二零二六年十二月十三日");
        row("2026.12.13", "二零二六年十二月十三日");
        // In the month/day/year order the year comes last in the written form but first when read.
        row("12/13/2026", "二零二六年十二月十三日");
        row("截至2026-03", "截至二零二六年三月");
        row("12月13日", "十二月十三日");
        row("8月16号", "八月十六号");
        row("上世纪80年代", "上世纪八十年代");
        row("1930年代", "一九三零年代");
        row("90后", "九零后");
        row("00后", "零零后");
        // After 公元前 the year is read as a cardinal.
        row("公元前221年", "公元前二百二十一年");
        row("工作了3年", "工作了三年");
        row("（2015版）", "（二零一五版）");
        row("2023款车型", "二零二三款车型");
        row("基斯林，1999）", "基斯林，一九九九）");
        // With 第 the year-like 2022 is read as a cardinal, 两千零二十二.
        row("第2022届", "第两千零二十二届");
    }
    void dates() { check(); }

    void times_data() {
        table();
        // A time with 00 minutes drops the minutes, and 2:00 is read 两点.
        row("8月16号12:00之前", "八月十六号十二点之前");
        row("12:30开始", "十二点三十分开始");
        row("5:02出发", "五点零二分出发");
        row("用时5:35:36", "用时五点三十五分三十六秒");
        row("2:00集合", "两点集合");
        row("00:30关门", "零点三十分关门");
        row("24:00", "二十四点");
        // Zero minutes are kept as 零分 when seconds follow.
        row("12:00:05", "十二点零分零五秒");
        row("9:30am", "上午九点三十分");
        row("8:15 p.m.", "下午八点十五分");
        // 12 PM is read with 中午, while am and pm give 上午 and 下午.
        row("12:00 PM", "中午十二点");
        row("3pm", "下午三点");
        row("１２：３０", "十二点三十分");
        row("营业时间9:00-17:30", "营业时间九点到十七点三十分");
        row("以12:00为准", "以十二点为准");
    }
    void times() { check(); }

    void money_data() {
        table();
        row("价格是￥13.5", "价格是十三点五元");
        row("¥2", "两元");
        row("￥13.5万", "十三点五万元");
        row("$100", "一百美元");
        row("US$2.5", "二点五美元");
        row("HK$300", "三百港元");
        row("€50", "五十欧元");
        row("£1,200", "一千二百英镑");
        row("100元", "一百元");
        row("RMB 500", "五百元");
        row("500 RMB", "五百元");
        row("1000JPY", "一千日元");
        row("USD 2", "两美元");
        row("₩5000", "五千韩元");
        // Trailing zeros after the point are dropped, so 1,299.00 gives 一千二百九十九 and 5.50 gives
        // 五点五.
        row("售价￥1,299.00", "售价一千二百九十九元");
        row("$5.50", "五点五美元");
        row("13.50元", "十三点五元");
        // A slash between a unit and what it is counted per is read 每.
        row("猪肉12元/斤", "猪肉十二元每斤");
        row("门票50元/人", "门票五十元每人");
        row("¥30/kg", "三十元每公斤");
        row("车速60公里/小时", "车速六十公里每小时");
        // A slash between words with no number before it is kept as written, ASCII or full-width.
        row("和/或", "和/或");
        row("桑孔人／布下人", "桑孔人／布下人");
        row("人口密度79人/平方公里", "人口密度七十九人每平方公里");
    }
    void money() { check(); }

    void measures_data() {
        table();
        row("最高气温38°C", "最高气温三十八摄氏度");
        row("最高气温38℃", "最高气温三十八摄氏度");
        row("体温98.6°F", "体温九十八点六华氏度");
        row("面积120m²", "面积一百二十平方米");
        row("面积120㎡", "面积一百二十平方米");
        row("面积120m2", "面积一百二十平方米");
        row("国土面积960万km²", "国土面积九百六十万平方公里");
        row("容积3m³", "容积三立方米");
        row("全程42km", "全程四十二公里");
        row("跑了10 km", "跑了十公里");
        row("身高180cm", "身高一百八十厘米");
        row("直径5mm", "直径五毫米");
        row("体重65kg", "体重六十五公斤");
        row("加盐5g", "加盐五克");
        row("维生素C 100mg", "维生素C 一百毫克");
        row("载重2t", "载重两吨");
        row("饮水2L", "饮水两升");
        row("牛奶250ml", "牛奶二百五十毫升");
        row("高度2m", "高度两米");
        row("时速120km/h", "时速一百二十公里每小时");
        row("风速10m/s", "风速十米每秒");
        // Byte sizes are not translated: their letters are spelled apart like other capital
        // abbreviations.
        row("内存8GB", "内存八G B");
        row("硬盘2TB", "硬盘两T B");
        row("主频3.2GHz", "主频三点二吉赫");
        row("频率50Hz", "频率五十赫兹");
        row("调频97.4MHz", "调频九十七点四兆赫");
        row("采样率44.1kHz", "采样率四十四点一千赫");
        row("文件大小512KB", "文件大小五百一十二K B");
        row("剩余300MB", "剩余三百M B");
        row("服用10mg", "服用十毫克");
        row("加水1.5L", "加水一点五升");
        row("加入5mL醋", "加入五毫升醋");
        row("每月用电50kWh", "每月用电五十千瓦时");
        row("噪音60dB", "噪音六十分贝");
        row("耗时500ms", "耗时五百毫秒");
        row("等待30s", "等待三十秒");
        row("充电2h", "充电两小时");
        row("电流500mA", "电流五百毫安");
        row("功率2000W", "功率两千瓦");
        row("5kW", "五千瓦");
        row("电池5000mAh", "电池五千毫安时");
        row("电压220V", "电压二百二十伏");
        row("电流10A", "电流十安");
        row("转角90°", "转角九十度");
        row("5A级景区", "五A级景区");
        row("iPhone 5s", "iPhone 五s");
        row("PM2.5浓度为75μg/m³", "P M二点五浓度为七十五微克每立方米");
        // The number is read as a cardinal with the s kept after it.
        row("the 1990s", "the 一千九百九十s");
        row("5G网络", "五G网络");
        // k is read as 千 and w as 万, and the + after it is kept.
        row("工资从5k涨到了8k", "工资从五千涨到了八千");
        row("粉丝10w+", "粉丝十万+");
        row("4K电视", "四K电视");
    }
    void measures() { check(); }

    void digitStrings_data() {
        table();
        // Phone numbers and codes are read digit by digit with 幺 for 1. Hyphens and spaces between
        // groups become single spaces.
        row("手机13501234567", "手机幺三五零幺二三四五六七");
        row("电话010-12345678", "电话零幺零 幺二三四五六七八");
        row("客服400-800-1234", "客服四零零 八零零 幺二三四");
        row("138-1234-5678", "幺三八 幺二三四 五六七八");
        row("135 0123 4567", "幺三五 零幺二三 四五六七");
        row("+86 13501234567", "加八六 幺三五零幺二三四五六七");
        row("邮编100086", "邮编幺零零零八六");
        row("验证码：382910", "验证码：三八二九幺零");
        row("工号8011的员工", "工号八零幺幺的员工");
        row("房间号是1203", "房间号是幺二零三");
        // 18 before 楼 is a count, while 1802 before 室 is read digit by digit.
        row("他住在18楼1802室", "他住在十八楼幺八零二室");
        row("在301会议室", "在三零幺会议室");
        row("请拨打110", "请拨打幺幺零");
        // A price is read as a cardinal even with four digits.
        row("手机售价3999", "手机售价三千九百九十九");
        row("QQ号：123456789", "Q Q号：幺二三四五六七八九");
        row("身份证号码是110101", "身份证号码是幺幺零幺零幺");
        row("乘坐G1234次列车", "乘坐G幺二三四次列车");
        row("身份证号110101199003071234", "身份证号幺幺零幺零幺幺九九零零三零七幺二三四");
        row("编号0012345678901234", "编号零零幺二三四五六七八九零幺二三四");
        row("代号007", "代号零零七");
        row("车牌号是京A·12345", "车牌号是京A·幺二三四五");
        // IP addresses keep 一 rather than 幺 and read each dot as 点.
        row("IP地址192.168.1.1", "I P地址一九二点一六八点一点一");
    }
    void digitStrings() { check(); }

    void scoresAndArithmetic_data() {
        table();
        // A colon between numbers is read 比 in a score, and as a time before 开始.
        row("比分定格在78:96", "比分定格在七十八比九十六");
        row("主队以3:1战胜客队", "主队以三比一战胜客队");
        row("最终2:1获胜", "最终二比一获胜");
        row("比赛以12:10的比分结束", "比赛以十二比十的比分结束");
        row("决赛将于19:30开始", "决赛将于十九点三十分开始");
        row("比例尺1:1000", "比例尺一比一千");
        row("水泥和沙的比例为1:30", "水泥和沙的比例为一比三十");
        row("按1:10的比例兑水", "按一比十的比例兑水");
        row("1+1=2", "一加一等于二");
        // × and * are read 乘以 in an equation ending with =, and 乘 otherwise.
        row("3×4=12", "三乘以四等于十二");
        row("6÷2=3", "六除以二等于三");
        row("5-3=2", "五减三等于二");
        row("1 + 2 = 3", "一加二等于三");
        row("3*4", "三乘四");
        row("男子4×100米接力", "男子四乘一百米接力");
        row("3*4=12", "三乘以四等于十二");
        row("3>2", "三大于二");
        row("分数≥90分", "分数大于等于九十分");
        row("误差<5%", "误差小于百分之五");
        row("≤2.5", "小于等于二点五");
        row("分辨率1920x1080", "分辨率一千九百二十乘一千零八十");
        // With 落败 or 获得冠军 a hyphen is read as a score, while before 天 it is a range.
        row("以1-4落败", "以一比四落败");
        row("在决赛中4-3获得冠军", "在决赛中四比三获得冠军");
        row("比赛进行了3-4天", "比赛进行了三到四天");
        row("-2+3=1", "负二加三等于一");
        row("(2+3)×4=20", "(二加三)乘四等于二十");
        row("尺寸为300×200×150mm", "尺寸为三百乘二百乘一百五十毫米");
        row("a=5", "a等于五");
    }
    void scoresAndArithmetic() { check(); }

    void lettersAndVersions_data() {
        table();
        // Short capital abbreviations are spelled with spaces, while RESET, NASA and the capital
        // words in LOVE are kept whole.
        row("公司CEO表示", "公司C E O表示");
        row("GPU性能", "G P U性能");
        row("CCTV NEWS报道", "C C T V N E W S报道");
        row("按住RESET键", "按住RESET键");
        row("支持HTTPS协议", "支持H T T P S协议");
        row("他说：I LOVE YOU", "他说：I LOVE YOU");
        // Full-width letters become ASCII, and are then spelled or kept like other letters.
        row("ＡＢＣ", "A B C");
        row("ｉＰｈｏｎｅ", "iPhone");
        row("１２３", "一百二十三");
        // Circled, parenthesised and dotted numbers and Roman numerals become plain Chinese
        // numbers.
        row("①准备材料 ⑫装盘", "一准备材料 十二装盘");
        row("⑴总则", "一总则");
        row("⒉附则", "二附则");
        row("第Ⅳ卷", "第四卷");
        row("ⅱ", "二");
        row("零下五℃", "零下五摄氏度");
        row("Linux系统", "Linux系统");
        row("iPhone手机", "iPhone手机");
        row("连接Wi-Fi", "连接Wi-Fi");
        row("NASA宣布", "NASA宣布");
        // A version letter is written as capital V followed by a space before the number.
        row("v2.0", "V 二点零");
        row("V1.2.3", "V 一点二点三");
        row("版本2.0", "版本二点零");
        row("MP3播放器", "M P三播放器");
        row("PM2.5", "P M二点五");
        row("COVID-19", "COVID-十九");
    }
    void lettersAndVersions() { check(); }

    // Written forms that could be read two ways, read as a newsreader would.
    void ambiguity_data() {
        table();
        row("会议12:30开始", "会议十二点三十分开始");
        row("比分12:30", "比分十二比三十");
        row("3:0", "三比零");
        row("2000人", "两千人");
        row("2000年", "二零零零年");
        row("1949", "一千九百四十九");
        row("3-5", "三到五");
        // Alone, 5-3 is read 到 even though the first number is larger. 减 comes only in an equation
        // with =.
        row("5-3", "五到三");
        row("1/5", "五分之一");
        row("2026/12/13", "二零二六年十二月十三日");
        row("2.5", "二点五");
        row("共2.5万元", "共二点五万元");
        row("12点2分", "十二点二分");
        // Punctuation that does not join digits into one form is kept. 3，500 with a full-width
        // comma is two numbers, not thousands.
        row("3.", "三.");
        row("1,2,3", "一,二,三");
        row("3，500", "三，五百");
    }
    void ambiguity() { check(); }

    // Marks follow the written text: each span covers exactly what it stands for.
    void spansPointAtTheWrittenText_data() {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QList<SaidAs>>("spans");
        // from and to are UTF-16 offsets into written, with to exclusive. ￥13.5 covers 3 to 8,
        // from the ￥ through the 5, and the final 。 lies outside.
        QTest::newRow("money") << u"价格是￥13.5。"_s << QList<SaidAs>{{3, 8, u"十三点五元"_s}};
        // 8 is 0 to 1, 16 is 2 to 4 and 12:00 is 5 to 10. The 月 and 号 between the spans are not
        // part of any span.
        QTest::newRow("date and time")
            << u"8月16号12:00之前"_s
            << QList<SaidAs>{{0, 1, u"八"_s}, {2, 4, u"十六"_s}, {5, 10, u"十二点"_s}};
        // 😀 takes two UTF-16 units, so the 3 starts at offset 2.
        QTest::newRow("emoji around") << u"😀3个🍎"_s << QList<SaidAs>{{2, 3, u"三"_s}};
        // The space and the unit are inside the span: offsets 1 to 6 run from the 1 through the m.
        QTest::newRow("unit with space") << u"跑10 km"_s << QList<SaidAs>{{1, 6, u"十公里"_s}};
        QTest::newRow("letters") << u"CEO说"_s << QList<SaidAs>{{0, 3, u"C E O"_s}};
        QTest::newRow("nothing to say") << u"床前明月光，疑是地上霜。"_s << QList<SaidAs>{};
        QTest::newRow("empty") << QString() << QList<SaidAs>{};
    }
    void spansPointAtTheWrittenText() {
        QFETCH(QString, written);
        QFETCH(QList<SaidAs>, spans);
        const QList<SaidAs> found = mandarin::normalize(written);
        // Sizes are compared first, so the loop below never indexes past the end of found.
        QCOMPARE(found.size(), spans.size());
        for (qsizetype i = 0; i < spans.size(); ++i) {
            QCOMPARE(found[i].from, spans[i].from);
            QCOMPARE(found[i].to, spans[i].to);
            QCOMPARE(found[i].spoken, spans[i].spoken);
        }
    }

    // What is not a number, a symbol or an abbreviation stays exactly as written.
    void textStaysAsWritten_data() {
        QTest::addColumn<QString>("written");
        QTest::newRow("poem") << u"白日依山尽，黄河入海流。"_s;
        QTest::newRow("English") << u"The quick brown fox jumps over the lazy dog."_s;
        QTest::newRow("Chinese numerals") << u"三千五百万人，第十二章"_s;
        QTest::newRow("emoji") << u"好的👍🏽！🇨🇳"_s;
        QTest::newRow("punctuation") << u"——“你好”……（注）《书》"_s;
        // A high surrogate with no partner, followed by a, must pass through unchanged.
        QTest::newRow("lone surrogate") << QString(QChar(0xD83D)) + u"a"_s;
        QTest::newRow("symbols alone") << u"% $ - + ~ / : × ="_s;
        QTest::newRow("mixed case") << u"McDonald's PhD iOS macOS"_s;
        QTest::newRow("English in capitals") << u"I LOVE YOU, THE END OF DAYS"_s;
    }
    void textStaysAsWritten() {
        QFETCH(QString, written);
        // Both checks are needed: no spans are found, and spokenText gives back the text
        // unchanged.
        QCOMPARE(mandarin::normalize(written), QList<SaidAs>{});
        QCOMPARE(mandarin::spokenText(written), written);
    }

    // The speech worker reads on its own thread while the window's thread may read too.
    void sameReadingOnEveryThread() {
        const QString text = u"2026-12-13 12:30，共计6.42万人，价格￥13.5，比分78:96，"
                             u"100050000，2000人，-5℃。"_s;
        // The expected reading is computed once on the test's own thread before any worker starts.
        const QString expected = mandarin::spokenText(text);
        // Each thread writes only its own element, and text is only read. The threads therefore
        // write nothing in common.
        QList<QString> results(4);
        std::vector<std::thread> threads;
        for (QString& result : results)
            threads.emplace_back([&text, &result] {
                for (int i = 0; i < 200; ++i)
                    result = mandarin::spokenText(text);
            });
        // Every thread is joined before any result is compared, so all writes are finished.
        for (std::thread& thread : threads)
            thread.join();
        for (const QString& result : results)
            QCOMPARE(result, expected);
    }

    // Spans come in order, do not overlap, and lie within the text, whatever the text.
    void spansAreOrderedOnAnyText() {
        const QString book = u"第1章 2026-12-13 12:30，他花了￥13.5万买了3台iPhone（v2.0），"
                             u"比分3:1，电话010-12345678，温度-5~3℃，增长6.3%。😀"_s;
        QString text;
        // Each of the 50 pieces is a suffix of book starting at a different offset, followed by up
        // to six leading characters. This cuts forms at many points, including inside numbers and
        // the emoji's surrogate pair.
        for (int i = 0; i < 50; ++i)
            text += book.mid(i % book.size()) + book.left(i % 7);
        // Holds the previous span's end. Requiring each from to be at least this value checks both
        // order and that no spans overlap.
        qsizetype end = 0;
        for (const SaidAs& span : mandarin::normalize(text)) {
            QVERIFY(span.from >= end);
            QVERIFY(span.to > span.from);
            QVERIFY(span.to <= text.size());
            QVERIFY(!span.spoken.isEmpty());
            end = span.to;
        }
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(NormalizeTest)
#include "tst_normalize.moc"
