"""A short demo of what the module does today: it loads, and it parses."""
import sys

import tembic_py

print(f"tembic_py loaded from {tembic_py.__file__}")
for name in sorted(n for n in dir(tembic_py) if not n.startswith("_")):
    print(" ", name)
if hasattr(tembic_py, "QzRoot"):
    root = tembic_py.QzRoot("def greet(name):\n    return 'hi ' + name\n", "python").root()
    print(root.kind(), "with", len(root.children()), "children")
sys.exit(0)
