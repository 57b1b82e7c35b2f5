import sys

from tembic_warm import main

sys.exit(main())
