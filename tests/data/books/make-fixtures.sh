#!/usr/bin/env bash
# Makes the fixture books of tst_books with the tools people make books with. The results are
# committed; the tests need none of these tools. Needs: pandoc, ghostscript, python3, apt-get.
#   pandoc       lighthouse.epub (EPUB 3), lighthouse-epub2.epub (EPUB 2), lighthouse.docx,
#                lighthouse.odt, lighthouse.html, lighthouse.fb2, changye.epub, alice.epub,
#                poems.epub
#   ghostscript  outline.pdf, no-text.pdf, locked.pdf
#   python3      cover.png (drawn here), lighthouse.fb2.zip (zipfile)
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 16x16 picture for the cover.
python3 - "$work/cover.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + bytes([200, 40, 40]) * 16 for _ in range(16))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
cp "$work/cover.png" cover.png

cat >"$work/lighthouse.md" <<'MD'
---
title: The Lighthouse Keeper
author: Ada Quill
lang: en
---

# Part One: The Shore

The shore was quiet that morning.

## The Storm

Rain came over the sea[^1] and the lamp burned all night.

| Hour | Wind |
|------|------|
| Nine | North |
| Ten  | East |

## The Calm

After the storm the water lay still.

- a boat
- a gull

# Part Two: The Town

The town woke late. Its last word was harbour.

[^1]: The sea was grey.
MD

cat >"$work/changye.md" <<'MD'
---
title: 长夜
author: 佚名
lang: zh-CN
---

# 第一章 风起

风从北方吹来。
夏天就要过去了。

# 第二章 月出

月亮升起来了。

# 尾声

天亮了。
MD

cd "$work"
pandoc lighthouse.md -o lighthouse.epub -t epub3 --toc --toc-depth=2 --epub-cover-image=cover.png
pandoc lighthouse.md -o lighthouse-epub2.epub -t epub2 --toc --toc-depth=2 --epub-cover-image=cover.png
pandoc lighthouse.md -o lighthouse.docx
pandoc lighthouse.md -o lighthouse.odt
pandoc lighthouse.md -o lighthouse.html -s -t html5 --toc
pandoc lighthouse.md -o lighthouse.fb2 -t fb2 -M cover-image=cover.png
pandoc changye.md -o changye.epub -t epub3 --toc
python3 -c 'import zipfile, sys
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z: z.write("lighthouse.fb2")' \
    lighthouse.fb2.zip

# Alice, public domain, its first chapters as Debian's flite ships them, made into a book.
python3 - /usr/share/doc/flite/examples/alice alice.md <<'PY'
import re, sys
text = open(sys.argv[1], encoding="latin-1").read().replace("`", "'")
out = ["---", "title: Alice's Adventures in Wonderland", "author: Lewis Carroll", "---", ""]
for block in re.split(r"\n\s*\n", text):
    line = " ".join(block.split())
    if not line or line.startswith("ALICE'S ADVENTURES"):
        continue
    out.append("# " + line if line.startswith("CHAPTER") else line)
    out.append("")
open(sys.argv[2], "w").write("\n".join(out))
PY
pandoc alice.md -o alice.epub -t epub3 --toc

# Real size: the Tang poems (唐诗三百首) and a hundred Song poems, public domain, as Debian's
# fortunes-zh keeps them (fetched as a .deb, not installed), made into one book in two parts.
(cd "$work" && apt-get download fortunes-zh >/dev/null && dpkg-deb -x fortunes-zh_*.deb fz)
python3 - "$work/fz/usr/share/games/fortunes" "$work/poems.md" <<'PY'
import re, sys
out = ["---", "title: 唐诗三百首 宋诗一百首", "author: 蘅塘退士 等", "lang: zh-CN", "---", ""]
for name, part in (("tang300", "唐诗三百首"), ("song100", "宋诗一百首")):
    out += ["# " + part, ""]
    text = re.sub(r"\x1b\[[0-9;]*m", "", open(sys.argv[1] + "/" + name, encoding="utf-8").read())
    for poem in re.split(r"\n%[ \t]*\n", text):
        lines = [l.strip() for l in poem.strip().splitlines() if l.strip()]
        if len(lines) < 3:
            continue
        out += ["## " + lines[0].removeprefix("题目:"), "", lines[1], ""]
        out += ["| " + l for l in lines[2:]] + [""]
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(out))
PY
(cd "$work" && pandoc poems.md -o poems.epub -t epub3 --toc --toc-depth=2)

# A PDF with a two-level outline, one without any text, and one locked by a password.
cat >outline.ps <<'PS'
%!PS
/Helvetica findfont 14 scalefont setfont
/line { 72 exch moveto show } def
[ /Title (Night Harbour) /Author (Ada Quill) /DOCINFO pdfmark
[ /Title (First Chapter) /Count 1 /Page 1 /View [/XYZ 0 792 null] /OUT pdfmark
[ /Title (A Section) /Page 1 /View [/XYZ 0 500 null] /OUT pdfmark
[ /Title (Second Chapter) /Page 2 /View [/XYZ 0 792 null] /OUT pdfmark
(First Chapter) 720 line
(The boats came home before dark.) 690 line
(A Section) 480 line
(Lamps were lit along the quay.) 450 line
showpage
(Second Chapter) 720 line
(Morning found the harbour empty.) 690 line
showpage
PS
cat >no-text.ps <<'PS'
%!PS
newpath 100 100 moveto 300 100 lineto 300 300 lineto closepath fill
showpage
PS
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile=outline.pdf outline.ps
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOutputFile=no-text.pdf no-text.ps
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -sOwnerPassword=owner \
    -sUserPassword=secret -sOutputFile=locked.pdf outline.ps
cd - >/dev/null
for f in lighthouse.epub lighthouse-epub2.epub lighthouse.docx lighthouse.odt lighthouse.html \
    lighthouse.fb2 lighthouse.fb2.zip changye.epub alice.epub poems.epub outline.pdf no-text.pdf \
    locked.pdf; do
    cp "$work/$f" .
done
