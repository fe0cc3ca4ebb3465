# SPDX-License-Identifier: MIT
"""The fill recipes of the peers, shared by bench/compare and bench/placeholders."""
import os
import shutil
import subprocess

# python-docx has no call for this; the recipe its users share sets each
# paragraph's text, in the body, the tables and the headers (notes have no API).
PY_FILL = """import sys, json, docx
d = docx.Document(sys.argv[1])
values = json.load(open(sys.argv[2]))
def paragraphs(d):
    yield from d.paragraphs
    for t in d.tables:
        for r in t.rows:
            for c in r.cells:
                yield from c.paragraphs
    for s in d.sections:
        yield from s.header.paragraphs
        yield from s.footer.paragraphs
for p in paragraphs(d):
    text = p.text
    if any(k in text for k in values):
        for k, v in values.items():
            text = text.replace(k, v)
        p.text = text
d.save(sys.argv[3])"""

# docxtemplater reads {{name}} with these delimiters; the keys lose their braces.
JS_FILL = """const fs = require('fs');
const PizZip = require('pizzip');
const Docxtemplater = require('docxtemplater');
const [input, valuesPath, out] = process.argv.slice(2);
const values = JSON.parse(fs.readFileSync(valuesPath, 'utf8'));
const data = Object.fromEntries(Object.entries(values).map(([k, v]) => [k.slice(2, -2), v]));
const doc = new Docxtemplater(new PizZip(fs.readFileSync(input)), {
    delimiters: {start: '{{', end: '}}'}, paragraphLoop: true, linebreaks: true,
    nullGetter: () => ''});
doc.render(data);
fs.writeFileSync(out, doc.getZip().generate({type: 'nodebuffer', compression: 'DEFLATE'}));"""


def ensure_docxtemplater(bench):
    """Installs docxtemplater and pizzip into bench/node_modules (not committed) when missing;
    False when npm is absent or fails."""
    if os.path.isdir(os.path.join(bench, "node_modules", "docxtemplater")):
        return True
    if not shutil.which("npm"):
        return False
    r = subprocess.run(["npm", "install", "--no-save", "--no-package-lock", "--no-audit",
                        "--no-fund", "--prefix", bench, "docxtemplater", "pizzip"],
                       capture_output=True)
    return r.returncode == 0


def node_env(bench):
    return dict(os.environ, NODE_PATH=os.path.join(bench, "node_modules"))
