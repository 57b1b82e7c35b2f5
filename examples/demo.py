"""A short demo of what the module does today: it loads, parses, searches a
text structurally and rewrites it."""
import sys

import tembic_py

print(f"tembic_py loaded from {tembic_py.__file__}")
for name in sorted(n for n in dir(tembic_py) if not n.startswith("_")):
    print(" ", name)

src = "def greet(name):\n    print('hi', name)\n    return 'hi ' + name\n"
root = tembic_py.QzRoot(src, "python").root()
print(root.kind(), "with", len(root.children()), "children")

call = root.find(pattern="print($$$ARGS)")
concat = root.find(pattern="$A + $B")
if call is None or concat is None:
    sys.exit("the demo text should hold a call and a concatenation")
args = [a.text() for a in call.get_multiple_matches("ARGS") if a.is_named()]
print("found", call.text(), "with arguments", args)
print("found", concat.text(), "adding", concat["A"].text(), "and", concat["B"].text())

edits = [call.replace(f"log.info({', '.join(args)})"), concat.replace(f"f'hi {{{concat['B'].text()}}}'")]
print("rewritten:")
print(root.commit_edits(edits), end="")
sys.exit(0)
