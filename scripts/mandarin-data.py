#!/usr/bin/python3
"""Builds the Mandarin reading data that mandarin/pinyin.cpp loads.

Reads the copies in mandarin/data/sources/ and writes two little-endian files:
  mandarin/data/readings.bin     every character's readings and the word readings, with
                                 costs from jieba's counts to cut text into words
  mandarin/data/polyphones.bin   the g2pM BiLSTM that picks a polyphone's reading

Needs python3-numpy (the g2pM weights are numpy arrays in a pickle). Run from anywhere:
  scripts/mandarin-data.py
"""
import math
import os
import pickle
import struct
import unicodedata

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SOURCES = os.path.join(ROOT, "mandarin", "data", "sources")
OUT = os.path.join(ROOT, "mandarin", "data")
MAX_WORD_CHARS = 8

TONE_MARKS = {"\u0304": 1, "\u0301": 2, "\u030c": 3, "\u0300": 4}


def numbered(syllable):
    """zhǎng -> zhang3, lǜ -> lv4, le -> le5, lu:4 -> lv4."""
    s = syllable.strip().lower().replace("u:", "v")
    if s in ("r", "r5"):  # CC-CEDICT's erhua: the 儿 of 点儿, 那儿
        return "er5"
    if s and s[-1].isdigit():
        return s
    tone, letters = 5, ""
    for ch in unicodedata.normalize("NFD", s):
        if ch in TONE_MARKS:
            tone = TONE_MARKS[ch]
        elif ch == "\u0308":  # the dots of ü
            letters = letters[:-1] + "v" if letters.endswith("u") else letters + "v"
        elif "a" <= ch <= "z":
            letters += ch
    return letters + str(tone) if letters else None


def base_reading(char, reading):
    """不 changes its tone by the next syllable and the lists sometimes write that change:
    store its own tone and let the rules apply it again. 一 stays as written, as its tone
    within a word tells whether it is counted."""
    if char == "不" and reading == "bu2":
        return "bu4"
    return reading


def is_han(ch):
    return unicodedata.name(ch, "").startswith("CJK UNIFIED IDEOGRAPH") or ch == "〇"


def char_readings():
    readings = {}
    with open(os.path.join(SOURCES, "pinyin-data", "pinyin.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            code, values = line.split(":", 1)
            cp = int(code.strip()[2:], 16)
            found = [base_reading(chr(cp), numbered(v)) for v in values.split(",")]
            found = list(dict.fromkeys(r for r in found if r))
            if found:
                readings[cp] = found
    return readings


def word_list(name):
    words = {}
    with open(os.path.join(SOURCES, "phrase-pinyin-data", name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if ":" not in line:
                continue
            word, values = line.split(":", 1)
            word = word.strip()
            syllables = [numbered(v) for v in values.split()]
            if not (2 <= len(word) <= MAX_WORD_CHARS) or len(syllables) != len(word):
                continue
            if None in syllables or not all(is_han(c) for c in word):
                continue
            words[word] = [base_reading(c, r) for c, r in zip(word, syllables)]
    return words


def word_costs():
    """jieba's counts as costs for cutting text into words: -ln(count / total) in 1/64ths."""
    counts = {}
    with open(os.path.join(SOURCES, "jieba", "dict.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2:
                counts[fields[0]] = int(fields[1])
    log_total = math.log(sum(counts.values()))

    def cost(word):
        counted = min(65535, round((log_total - math.log(counts.get(word, 1))) * 64))
        if len(word) == 1:
            return counted
        # A listed word beats its characters alone, however rare jieba finds it.
        return min(counted, round(0.9 * sum(cost(c) for c in word)))

    return cost


def load_pickle(name):
    with open(os.path.join(SOURCES, "g2pM", name), "rb") as f:
        return pickle.load(f)


class Writer:
    def __init__(self):
        self.parts = []

    def u8(self, v):
        self.parts.append(struct.pack("<B", v))

    def u16(self, v):
        self.parts.append(struct.pack("<H", v))

    def u32(self, v):
        self.parts.append(struct.pack("<I", v))

    def text(self, s):
        b = s.encode("ascii")
        self.u8(len(b))
        self.parts.append(b)

    def floats(self, array):
        self.parts.append(array.astype("<f4").tobytes())

    def save(self, path):
        data = b"".join(self.parts)
        with open(path, "wb") as f:
            f.write(data)
        print(f"{os.path.relpath(path, ROOT)}: {len(data)} bytes")


def utf16_units(word):
    raw = word.encode("utf-16-le")
    return [int.from_bytes(raw[i : i + 2], "little") for i in range(0, len(raw), 2)]


def model_candidates():
    cedict = load_pickle("digest_cedict.pkl")
    classes = load_pickle("class2idx.pkl")
    candidates = {}
    for char, readings in cedict.items():
        ids = [classes[r] for r in readings if r in classes]
        if len(char) == 1 and len(ids) >= 2:
            candidates[ord(char)] = ids
    return candidates


def write_readings(model_polyphones):
    chars = char_readings()
    phrases = word_list("pinyin.txt")
    phrases.update(word_list("di.txt"))
    phrases.update(word_list("overwrite.txt"))
    cedict = word_list("cc_cedict.txt")

    def default(c):
        return chars.get(ord(c), [None])[0]

    def useful(word, syllables):
        # Only words that say something the single characters do not.
        return "一" in word[1:] or any(
            ord(c) in model_polyphones or r != default(c) for c, r in zip(word, syllables)
        )

    words = {}
    for source, flag in ((phrases, 1), (cedict, 2)):
        for word, syllables in source.items():
            if useful(word, syllables):
                words.setdefault(word, {})[flag] = syllables

    cost = word_costs()
    syllables = sorted(
        {r for rs in chars.values() for r in rs}
        | {r for entry in words.values() for rs in entry.values() for r in rs}
        | {"yi2", "yi4", "bu2"}
    )
    index = {s: i for i, s in enumerate(syllables)}

    w = Writer()
    w.parts.append(b"LRRD")
    w.u32(2)
    w.u32(len(syllables))
    for s in syllables:
        w.text(s)
    cps = sorted(chars)
    w.u32(len(cps))
    first = 0
    for cp in cps:
        w.u32(cp)
        w.u32(first)
        first += len(chars[cp])
    w.u32(first)
    for cp in cps:
        for r in chars[cp]:
            w.u16(index[r])
    for cp in cps:
        w.u16(cost(chr(cp)))
    # Words sorted by their UTF-16 units, the order QStringView::compare() uses.
    ordered = sorted(words, key=utf16_units)
    blob, offsets = [], []
    for word in ordered:
        offsets.append(len(blob))
        units = utf16_units(word)
        entry = words[word]
        blob += [len(units)] + units + [sum(entry), cost(word)]
        for flag in (1, 2):
            if flag in entry:
                blob += [index[r] for r in entry[flag]]
    w.u32(len(ordered))
    for o in offsets:
        w.u32(o)
    w.u32(len(blob))
    for unit in blob:
        w.u16(unit)
    w.save(os.path.join(OUT, "readings.bin"))


def write_model(candidates):
    weights = load_pickle("np_ckpt.pkl")
    char2idx = load_pickle("char2idx.pkl")
    class2idx = load_pickle("class2idx.pkl")
    classes = sorted(class2idx, key=class2idx.get)
    embedding = weights["embedding.weight"]
    hidden = weights["lstm.weight_hh_l0"].shape[1]
    fc = weights["logit_layer.0.weight"].shape[0]

    w = Writer()
    w.parts.append(b"LRBL")
    w.u32(1)
    w.u32(embedding.shape[0])
    w.u32(embedding.shape[1])
    w.u32(hidden)
    w.u32(fc)
    w.u32(len(classes))
    # g2pM wraps each sentence in these two tokens (Korean for "start" and "end").
    w.u32(char2idx["<UNK>"])
    w.u32(char2idx["시"])
    w.u32(char2idx["끝"])
    for c in classes:
        w.text(numbered(c))
    vocab = sorted((ord(k), v) for k, v in char2idx.items() if len(k) == 1)
    w.u32(len(vocab))
    for cp, idx in vocab:
        w.u32(cp)
        w.u32(idx)
    w.u32(len(candidates))
    for cp in sorted(candidates):
        w.u32(cp)
        w.u8(len(candidates[cp]))
        for idx in candidates[cp]:
            w.u16(idx)
    names = [
        "embedding.weight",
        "lstm.weight_ih_l0", "lstm.weight_hh_l0", "lstm.bias_ih_l0", "lstm.bias_hh_l0",
        "lstm.weight_ih_l0_reverse", "lstm.weight_hh_l0_reverse",
        "lstm.bias_ih_l0_reverse", "lstm.bias_hh_l0_reverse",
        "logit_layer.0.weight", "logit_layer.0.bias",
        "logit_layer.2.weight", "logit_layer.2.bias",
    ]
    w.u32(len(names))
    for name in names:
        array = weights[name]
        rows, cols = (array.shape[0], array.shape[1]) if array.ndim == 2 else (array.shape[0], 1)
        w.text(name)
        w.u32(rows)
        w.u32(cols)
        w.floats(array)
    w.save(os.path.join(OUT, "polyphones.bin"))


def main():
    candidates = model_candidates()
    write_readings(set(candidates))
    write_model(candidates)


if __name__ == "__main__":
    main()
